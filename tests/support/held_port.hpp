// A loopback TCP port held by a listening socket of the test, the way another program would
// hold it: a server told to listen there cannot bind it.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::testing {

class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quorvel::testing
