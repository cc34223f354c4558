// The HTTP/1.1 server: listeners bound to every address of `http_addr`, one session per
// connection on the runtime's I/O threads, handlers on the blocking pool.
//
// Per connection, requests are served strictly one after the other (a pipelined request waits
// in the buffer until the answer before it is written). A session reads the head and the body
// on an I/O thread, runs the chain on the blocking pool (or on the I/O thread for preflights
// and routes marked inline), and writes the answer back on an I/O thread.
//
// Limits: 5 s to receive a request head (counted from the first byte, or from the accept for a
// new connection), 5 s of keep-alive between requests, a request head of at most 32 KiB, the
// route's body limit (App::Prepared), and 30 s without progress while a body is read or an
// answer written. A body also has an overall deadline that grows with what arrives, so a client
// that sends a byte now and then cannot hold a connection for long. A body over the limit, or
// of a request refused on its head (App::Prepared::refusal), is not read: the chain answers it
// and the connection is closed after the answer.
//
// Framing follows RFC 9112: a Transfer-Encoding other than exactly "chunked" is answered 501
// (a coding before chunked) or 400 (chunked not last, repeated, or missing), and so is a
// Transfer-Encoding together with Content-Length or under HTTP/1.0 (400); the connection is
// closed after the answer, so that no byte of such a body is ever taken for a request.
//
// An answer with status 101 that carries a WebSocket acceptor (http/websocket.hpp) ends the HTTP
// session: the connection, with whatever the client sent after the request head, becomes a
// WebSocket connection on a strand of its own, which has no time limit but a write that makes no
// progress for the I/O limit, and which keeps its place under the caps below until it closes.
//
// Connections are capped in all and per client address (an IPv6 /64 counts as one address;
// trusted reverse proxies are exempt). Beyond a cap, a few more connections per address are
// still taken for one request each to a route that runs inline (health checks) and answered
// 503 otherwise; the rest are closed at once, and a warning says so at most every 10 s. Near
// the total cap, idle keep-alive connections are closed and answers end their connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/ip_network.hpp"
#include "http/app.hpp"

namespace quorvel {
class Runtime;
}

namespace quorvel::http {

// The log target of the frame and of the application it serves.
inline constexpr std::string_view kFrameLogTarget = "cindral_backend::http";

struct ServerSettings {
  int backlog = 1024;
  std::chrono::milliseconds head_limit{5000};
  std::chrono::milliseconds keep_alive{5000};
  // Longest wait for the next piece of a body being read, or for a write to make progress.
  std::chrono::milliseconds io_idle_limit{30000};
  // The overall deadline of a body: this long from its start, plus one second for every
  // `body_min_rate` bytes received (0: no extension).
  std::chrono::milliseconds body_time_limit{20000};
  std::size_t body_min_rate = 4096;
  std::chrono::milliseconds graceful_stop_limit{30000};
  // Open connections in all; 0 derives the cap from the process's descriptor limit
  // (connection_cap_for_descriptors).
  std::size_t max_connections = 0;
  // Open connections per client address; 0: no cap.
  std::size_t max_connections_per_address = 1024;
  // Peers exempt from the per-address cap: reverse proxies, whose one address carries many
  // clients.
  std::vector<config::IpNetwork> uncapped_peers;
  // Connections taken beyond a cap, in all and per address, each for one request to a route
  // that runs inline (health), with this long to send its head.
  std::size_t overflow_connections = 64;
  std::size_t overflow_per_address = 4;
  std::chrono::milliseconds overflow_head_limit{1000};
  std::size_t head_size_limit = 32 * 1024;
};

// The total connection cap for a descriptor limit: three quarters of it, leaving the rest for
// the database, files and logs, and at most 16384 (each open connection holds buffers).
std::size_t connection_cap_for_descriptors(std::uint64_t descriptor_limit);

class HttpServer {
 public:
  HttpServer(Runtime& runtime, std::shared_ptr<const App> app, ServerSettings settings = {});
  // Stops at once if still serving.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Resolves `address` ("host:port"; a host name, an IPv4 address or a bracketed IPv6 address)
  // and opens a listener (address reuse, backlog 1024) on every address it yields; an address
  // that cannot be bound is passed over. Fails with the resolver's error when the text does
  // not resolve, "Could not bind to address" when it yields none, and the error of the last
  // address when none could be bound. May be called more than once before start().
  std::expected<void, std::string> bind(std::string_view address);

  // "ip:port" (IPv6 in brackets) of each listener, in the order bound.
  std::vector<std::string> local_addresses() const;
  // The port of the first listener; 0 when none is bound.
  std::uint16_t port() const;

  // Starts accepting on every listener; the runtime's I/O threads must be running.
  void start();

  // Graceful: stops accepting, closes idle connections, lets requests in progress finish and
  // answer (with Connection: close) for up to the graceful limit, then closes what remains.
  // Immediate: stops accepting and closes every connection at once; handlers still running on
  // the blocking pool finish there, but their answers are not sent.
  // WebSocket connections end without a close frame: gracefully once their queued frames are
  // written, immediately at once.
  // Blocks until done; must not be called from an I/O thread.
  void stop(StopMode mode);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::http
