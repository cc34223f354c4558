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

// A loopback port that nothing had bound at the time of the call, for a server that must be
// told its port before it starts. It lies below the kernel's range of ephemeral ports, so no
// socket bound to port 0 (another test's listener, an outgoing connection) takes it before the
// server binds it.
std::uint16_t unused_fixed_port();

}  // namespace quorvel::testing
