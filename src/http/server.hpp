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
// answer written. A body over the limit is not read: the chain answers it 413 and the
// connection is closed after the answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/app.hpp"

namespace quorvel {
class Runtime;
}

namespace quorvel::http {

struct ServerSettings {
  int backlog = 1024;
  std::chrono::milliseconds head_limit{5000};
  std::chrono::milliseconds keep_alive{5000};
  // Longest wait for the next piece of a body being read, or for a write to make progress.
  std::chrono::milliseconds io_idle_limit{30000};
  std::chrono::milliseconds graceful_stop_limit{30000};
  // Open connections per I/O thread; at the limit, accepting pauses until one closes.
  std::size_t connections_per_thread = 25600;
  std::size_t head_size_limit = 32 * 1024;
};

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
  // Blocks until done; must not be called from an I/O thread.
  void stop(StopMode mode);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::http
