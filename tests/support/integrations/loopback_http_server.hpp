// The socket plumbing of the fake outside services that speak HTTP/1.1 (the fake Jira, the fake
// AI service): a listener on 127.0.0.1, in clear or over TLS with a certificate the test hands
// it, one thread per connection, keep-alive, and a handler that turns each request read into
// its reply. It stops when the object goes, ending any reply it keeps stalled or delayed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::testing {

using LoopbackHeaders = std::vector<std::pair<std::string, std::string>>;

struct LoopbackRequest {
  std::string method;
  std::string target;  // path and query, as sent
  LoopbackHeaders headers;
  std::string body;

  // The first header of that name, in any letter case.
  std::optional<std::string> header(std::string_view name) const;
};

struct LoopbackReply {
  unsigned status = 200;
  LoopbackHeaders headers;
  std::string body;  // Content-Length is set from it
  // Waited before the reply goes out; ends early when the server stops.
  std::chrono::milliseconds delay{0};
  // Bytes written as they are instead of an answer built from the fields above; the
  // connection is closed after them (or held, with `stall`).
  std::optional<std::string> raw;
  // Nothing more is written (after `raw`, when given) until the server stops.
  bool stall = false;
};

struct LoopbackTls {
  // Both set: TLS with this certificate and key (PEM files); both empty: plain HTTP.
  std::string cert_file;
  std::string key_file;
};

class LoopbackHttpServer {
 public:
  // Called on the connection's thread for every request read, from several threads at once.
  using Handler = std::function<LoopbackReply(LoopbackRequest)>;

  // Listening when the constructor returns; throws when it cannot. Allows loopback to the
  // process's outgoing calls (outbound_allow.hpp).
  explicit LoopbackHttpServer(Handler handler, LoopbackTls tls = {});
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;

  // No new connection is taken: the port refuses them from now on. Connections already open
  // are served on.
  void close_listener();
  // Closes the listener and every connection; a stalled or delayed reply ends. Called by the
  // destructor.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  // The sockets' I/O context, held here so that it outlives every connection thread: stop()
  // joins them all before it can go.
  std::shared_ptr<void> io_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::thread acceptor_;
};

}  // namespace quorvel::testing
