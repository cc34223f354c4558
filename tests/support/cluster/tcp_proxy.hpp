// A loopback TCP proxy that a test puts in front of a server to break the connections through
// it on demand: it listens on an ephemeral port of 127.0.0.1, joins every connection it accepts
// to the target and passes the bytes on both ways, an end of stream included, until one side
// closes. Its sockets run on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace quorvel::testing {

class TcpProxy {
 public:
  // In front of 127.0.0.1:`target_port`; listening when the constructor returns.
  explicit TcpProxy(std::uint16_t target_port);
  // Closes every connection and the listener, then ends its thread.
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;

  // Closes both ends of every connection passing through, and from now on closes each new one
  // as soon as it is accepted, before anything is passed on. Returns once the closing is done.
  void cut();
  // Passes new connections on again. Returns once they are.
  void heal();

  // How many accepted connections have been joined to the target so far.
  std::size_t joined() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace quorvel::testing
