#include "http/server.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>  // before Asio's coroutine headers, which use std::exchange without it

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "rest/error.hpp"

namespace quorvel::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using beast::error_code;

constexpr std::string_view kLogTarget = "cindral_backend::http::server";
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kFileChunk = 64 * 1024;

spdlog::logger& server_logger() {
  static const auto logger = log::get(kLogTarget);
  return *logger;
}

auto redirect(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

// The completion of the server's coroutines: an exception that ended one is logged.
void log_failure(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    server_logger().error("HTTP connection task failed: {}", e.what());
  } catch (...) {
    server_logger().error("HTTP connection task failed with an unknown exception");
  }
}

bool is_http_error(const error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category();
}

// A header name is a token; a value holds no CR, LF or NUL. Anything else in an answer could
// split it, so such fields are dropped.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}
bool is_safe_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_framing_field(std::string_view name) {
  auto same = [&](std::string_view other) {
    if (name.size() != other.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != other[i]) return false;
    }
    return true;
  };
  return same("content-length") || same("transfer-encoding") || same("connection");
}

bool status_has_body(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

template <class Fields>
void copy_fields(const Response& response, Fields& fields) {
  for (const auto& [name, value] : response.headers.fields()) {
    if (is_framing_field(name) || !is_token(name) || !is_safe_value(value)) continue;
    fields.insert(name, value);
  }
}

std::string address_text(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

struct HostPort {
  std::string host;
  std::string port;
};

std::expected<HostPort, std::string> split_host_port(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return std::unexpected(std::string("invalid socket address"));
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(std::string("invalid socket address"));
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return std::unexpected(std::string("invalid port value"));
  }
  return HostPort{std::string(host), std::string(port)};
}

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}

  void close() {
    if (closed) return;
    closed = true;
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
  }

  beast::tcp_stream stream;
  // The members below are touched on the connection's strand only.
  bool idle = true;      // waiting for the first byte of a request
  bool closing = false;  // close once the answer in progress is written
  bool closed = false;
};

struct Peer {
  std::optional<std::string> address;  // textual IP, IPv4-mapped IPv6 written as IPv4
  std::uint16_t port = 0;
};

struct Listener {
  explicit Listener(net::any_io_executor executor) : acceptor(std::move(executor)) {}
  tcp::acceptor acceptor;
};

// Writes the answer; for HEAD only its head. The body framing is always ours.
net::awaitable<error_code> write_response(beast::tcp_stream& stream, Response response,
                                          unsigned version, bool keep_alive, bool head_only,
                                          std::chrono::milliseconds idle_limit) {
  error_code ec;
  if (response.status < 100 || response.status > 999) {
    server_logger().error("A handler answered with the status {}, which HTTP cannot carry",
                          response.status);
    response = rest::ApiError::internal().to_response();
  }
  const bool has_body = status_has_body(response.status);

  if (response.file && has_body) {
    beast::file file;
    file.open(response.file->path.c_str(), beast::file_mode::scan, ec);
    if (!ec && response.file->offset > 0) file.seek(response.file->offset, ec);
    if (ec) {
      server_logger().error("Cannot open {} for an answer: {}", response.file->path, ec.message());
      response = rest::ApiError::internal().to_response();
    } else {
      bhttp::response<bhttp::buffer_body> res;
      res.version(version);
      res.result(response.status);
      copy_fields(response, res);
      res.content_length(response.file->length);
      res.keep_alive(keep_alive);
      res.body().data = nullptr;
      res.body().more = true;
      bhttp::response_serializer<bhttp::buffer_body> serializer{res};
      stream.expires_after(idle_limit);
      co_await bhttp::async_write_header(stream, serializer, redirect(ec));
      if (ec || head_only) co_return ec;

      std::vector<char> chunk(kFileChunk);
      std::uint64_t remaining = response.file->length;
      do {
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kFileChunk));
        std::size_t got = 0;
        if (wanted > 0) {
          got = file.read(chunk.data(), wanted, ec);
          // A file cut short under us cannot be answered any more; the connection ends.
          if (ec) co_return ec;
          if (got == 0) co_return bhttp::make_error_code(bhttp::error::partial_message);
        }
        remaining -= got;
        res.body().data = got ? chunk.data() : nullptr;
        res.body().size = got;
        res.body().more = remaining > 0;
        stream.expires_after(idle_limit);
        co_await bhttp::async_write(stream, serializer, redirect(ec));
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return ec;
      } while (remaining > 0);
      co_return ec;
    }
  }

  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(response.status);
  copy_fields(response, res);
  res.keep_alive(keep_alive);
  if (status_has_body(response.status)) {
    res.content_length(response.body.size());
    if (!head_only) res.body() = std::move(response.body);
  }
  stream.expires_after(idle_limit);
  if (head_only) {
    bhttp::response_serializer<bhttp::string_body> serializer{res};
    co_await bhttp::async_write_header(stream, serializer, redirect(ec));
  } else {
    co_await bhttp::async_write(stream, res, redirect(ec));
  }
  co_return ec;
}

// After answering a request whose body was not read: closing at once, with the body still
// arriving, would make the client's system reset the connection and drop the answer before the
// client read it. So our side is shut for writing and what the client still sends is read and
// thrown away, for a short while and up to a bound.
net::awaitable<void> discard_unread_body(beast::tcp_stream& stream) {
  constexpr std::size_t kDiscardLimit = 16 * 1024 * 1024;
  constexpr auto kDiscardTime = std::chrono::seconds(2);
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  std::vector<char> sink(kReadChunk);
  std::size_t discarded = 0;
  stream.expires_after(kDiscardTime);
  while (!ec && discarded < kDiscardLimit) {
    discarded += co_await stream.async_read_some(net::buffer(sink), redirect(ec));
  }
}

// An answer for a request the frame could not read; the connection closes after it.
net::awaitable<void> write_refusal(beast::tcp_stream& stream, bhttp::status status,
                                   std::chrono::milliseconds idle_limit) {
  bhttp::response<bhttp::empty_body> res{status, 11};
  res.keep_alive(false);
  res.content_length(0);
  error_code ec;
  stream.expires_after(idle_limit);
  co_await bhttp::async_write(stream, res, redirect(ec));
}

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<State> {
  State(Runtime& runtime, std::shared_ptr<const App> app, ServerSettings settings)
      : runtime(runtime),
        app(std::move(app)),
        settings(settings),
        max_connections(settings.connections_per_thread *
                        std::max<std::size_t>(1, runtime.io_thread_count())) {}

  Runtime& runtime;
  std::shared_ptr<const App> app;
  ServerSettings settings;
  std::size_t max_connections;

  std::vector<std::shared_ptr<Listener>> listeners;
  bool started = false;
  bool stopped = false;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable drained;
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t next_id = 0;

  std::size_t open_connections() {
    std::lock_guard lock(mutex);
    return connections.size();
  }

  net::awaitable<void> accept_loop(std::shared_ptr<Listener> listener);
  net::awaitable<bool> accept_one(Listener& listener);
  net::awaitable<void> session(std::uint64_t id, std::shared_ptr<Connection> connection);
  net::awaitable<bool> serve_one(Connection& connection, beast::flat_buffer& buffer,
                                 const Peer& peer, bool first);
  void forget(std::uint64_t id);
};

void HttpServer::State::forget(std::uint64_t id) {
  std::lock_guard lock(mutex);
  connections.erase(id);
  if (connections.empty()) drained.notify_all();
}

net::awaitable<void> HttpServer::State::accept_loop(std::shared_ptr<Listener> listener) {
  auto self = shared_from_this();
  for (;;) {
    const bool more = co_await accept_one(*listener);
    if (!more) co_return;
  }
}

net::awaitable<bool> HttpServer::State::accept_one(Listener& listener) {
  if (stopping) co_return false;
  error_code ec;
  if (open_connections() >= max_connections) {
    net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(redirect(ec));
    co_return true;
  }
  net::any_io_executor strand = net::make_strand(runtime.io_context());
  tcp::socket socket = co_await listener.acceptor.async_accept(strand, redirect(ec));
  if (ec == net::error::operation_aborted || !listener.acceptor.is_open() || stopping) {
    co_return false;
  }
  if (ec) {
    // Out of descriptors, or a connection reset before it was taken: wait a little so that a
    // lasting failure does not spin.
    server_logger().warn("Failed to accept a connection: {}", ec.message());
    net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(100));
    co_await pause.async_wait(redirect(ec));
    co_return true;
  }
  auto connection = std::make_shared<Connection>(std::move(socket));
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex);
    id = next_id++;
    connections.emplace(id, connection);
  }
  net::co_spawn(connection->stream.get_executor(), session(id, connection), log_failure);
  co_return true;
}

// Per connection: requests one after the other until one of them ends the connection. Each
// request is served by serve_one, in a frame of its own, with no loop or try block around its
// co_await expressions (g++ 12 has destroyed locals twice in such shapes).
net::awaitable<void> HttpServer::State::session(std::uint64_t id,
                                                std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  // Runs however the coroutine ends, an escaping exception included.
  struct Cleanup {
    State* state;
    std::uint64_t id;
    Connection* connection;
    ~Cleanup() {
      connection->close();
      state->forget(id);
    }
  } cleanup{this, id, connection.get()};

  Peer peer;
  {
    error_code ec;
    const auto endpoint = connection->stream.socket().remote_endpoint(ec);
    if (!ec) {
      peer.address = address_text(endpoint.address());
      peer.port = endpoint.port();
    }
  }
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    const bool more = co_await serve_one(*connection, buffer, peer, first);
    if (!more) co_return;
    first = false;
  }
}

net::awaitable<bool> HttpServer::State::serve_one(Connection& connection,
                                                  beast::flat_buffer& buffer, const Peer& peer,
                                                  bool first) {
  auto& stream = connection.stream;
  if (connection.closed) co_return false;
  error_code ec;

  // Between requests: the keep-alive limit (for a new connection, the head limit).
  auto head_deadline = std::chrono::steady_clock::now() + settings.head_limit;
  if (buffer.size() == 0) {
    connection.idle = true;
    if (stopping || connection.closing) co_return false;
    stream.expires_after(first ? settings.head_limit : settings.keep_alive);
    const std::size_t n = co_await stream.async_read_some(buffer.prepare(kReadChunk), redirect(ec));
    if (ec) co_return false;
    buffer.commit(n);
    if (!first) head_deadline = std::chrono::steady_clock::now() + settings.head_limit;
  }
  connection.idle = false;

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(settings.head_size_limit));
  // The route decides, once the head is known. (Not boost::none: Beast 1.74 compares the
  // Content-Length against an empty optional as if it were a limit below every length.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  stream.expires_at(head_deadline);
  co_await bhttp::async_read_header(stream, buffer, parser, redirect(ec));
  if (ec == bhttp::error::header_limit) {
    co_await write_refusal(stream, bhttp::status::request_header_fields_too_large,
                           settings.io_idle_limit);
    co_return false;
  }
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) co_return false;
  if (ec && is_http_error(ec)) {
    co_await write_refusal(stream, bhttp::status::bad_request, settings.io_idle_limit);
    co_return false;
  }
  if (ec) co_return false;

  const auto& head = parser.get();
  auto request = std::make_shared<Request>();
  request->received_at = std::chrono::steady_clock::now();
  request->method = std::string(head.method_string());
  request->target = std::string(head.target());
  if (auto parts = split_target(request->target)) {
    request->path = std::string(parts->path);
    request->query = std::string(parts->query);
  } else {
    request->path = request->target;  // refused as a path without a canonical form
  }
  for (const auto& field : head) {
    request->headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  request->peer_address = peer.address;
  request->peer_port = peer.port;
  const unsigned version = head.version();
  const bool head_only = head.method() == bhttp::verb::head;
  bool keep_alive = head.keep_alive();

  auto prepared = std::make_shared<App::Prepared>(app->prepare(*request));

  // The body, within the route's limit.
  bool must_close = false;
  if (!parser.is_done()) {
    const auto length = parser.content_length();
    if (length && *length > prepared->body_limit) {
      prepared->body_too_large = true;
      must_close = true;  // the unread body would be taken for the next request
    } else {
      if (version >= 11 && beast::iequals(head[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.expires_after(settings.io_idle_limit);
        co_await net::async_write(stream, net::buffer(kContinue.data(), kContinue.size()),
                                  redirect(ec));
        if (ec) co_return false;
      }
      parser.body_limit(prepared->body_limit);
      while (!parser.is_done() && !ec) {
        stream.expires_after(settings.io_idle_limit);
        co_await bhttp::async_read_some(stream, buffer, parser, redirect(ec));
      }
      if (ec == bhttp::error::body_limit) {
        prepared->body_too_large = true;
        must_close = true;
      } else if (ec && is_http_error(ec) && ec != bhttp::error::partial_message) {
        co_await write_refusal(stream, bhttp::status::bad_request, settings.io_idle_limit);
        co_return false;
      } else if (ec) {
        co_return false;
      } else {
        request->body = std::move(parser.get().body());
      }
    }
  }

  Response response;
  if (prepared->runs_inline) {
    response = app->handle(*request, std::move(*prepared));
  } else {
    // Named before the co_await: see BlockingPool::async_run.
    auto task = [app = app, request, prepared] {
      return app->handle(*request, std::move(*prepared));
    };
    response = co_await runtime.blocking().async_run(std::move(task));
  }
  if (connection.closed) co_return false;  // closed by an immediate stop meanwhile

  keep_alive = keep_alive && !must_close && !connection.closing && !stopping;
  ec = co_await write_response(stream, std::move(response), version, keep_alive, head_only,
                               settings.io_idle_limit);
  if (!ec && must_close) co_await discard_unread_body(stream);
  co_return !ec && keep_alive;
}

HttpServer::HttpServer(Runtime& runtime, std::shared_ptr<const App> app, ServerSettings settings)
    : state_(std::make_shared<State>(runtime, std::move(app), settings)) {}

HttpServer::~HttpServer() {
  if (state_->started) {
    // The listeners are closed on their strands by stop().
    stop(StopMode::Immediate);
    return;
  }
  error_code ignored;
  for (auto& listener : state_->listeners) listener->acceptor.close(ignored);
}

std::expected<void, std::string> HttpServer::bind(std::string_view address) {
  auto host_port = split_host_port(address);
  if (!host_port) return std::unexpected(host_port.error());

  error_code ec;
  tcp::resolver resolver(state_->runtime.io_context());
  const auto results = resolver.resolve(host_port->host, host_port->port, ec);
  if (ec) return std::unexpected(ec.message());

  std::optional<std::string> last_error;
  std::size_t bound = 0;
  for (const auto& entry : results) {
    const auto endpoint = entry.endpoint();
    auto listener = std::make_shared<Listener>(net::make_strand(state_->runtime.io_context()));
    auto& acceptor = listener->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(state_->settings.backlog, ec);
    if (ec) {
      last_error = ec.message();
      error_code ignored;
      acceptor.close(ignored);
      continue;
    }
    state_->listeners.push_back(std::move(listener));
    ++bound;
  }
  if (bound > 0) return {};
  return std::unexpected(last_error.value_or("Could not bind to address"));
}

std::vector<std::string> HttpServer::local_addresses() const {
  std::vector<std::string> out;
  for (const auto& listener : state_->listeners) {
    error_code ec;
    const auto endpoint = listener->acceptor.local_endpoint(ec);
    if (ec) continue;
    const auto& address = endpoint.address();
    out.push_back(address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                                  : fmt::format("{}:{}", address.to_string(), endpoint.port()));
  }
  return out;
}

std::uint16_t HttpServer::port() const {
  if (state_->listeners.empty()) return 0;
  error_code ec;
  const auto endpoint = state_->listeners.front()->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void HttpServer::start() {
  if (state_->started) return;
  state_->started = true;
  for (const auto& listener : state_->listeners) {
    net::co_spawn(listener->acceptor.get_executor(), state_->accept_loop(listener), log_failure);
  }
}

void HttpServer::stop(StopMode mode) {
  auto& state = *state_;
  if (state.stopped) return;
  state.stopped = true;
  state.stopping = true;

  for (const auto& listener : state.listeners) {
    net::post(listener->acceptor.get_executor(), [listener] {
      error_code ignored;
      listener->acceptor.close(ignored);
    });
  }

  auto close_connections = [&state](bool only_idle) {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(state.mutex);
      for (const auto& [id, connection] : state.connections) open.push_back(connection);
    }
    for (auto& connection : open) {
      net::post(connection->stream.get_executor(), [connection, only_idle] {
        if (!only_idle || connection->idle) {
          connection->close();
        } else {
          connection->closing = true;
        }
      });
    }
  };

  if (mode == StopMode::Graceful) {
    close_connections(/*only_idle=*/true);
    std::unique_lock lock(state.mutex);
    state.drained.wait_for(lock, state.settings.graceful_stop_limit,
                           [&state] { return state.connections.empty(); });
  }
  close_connections(/*only_idle=*/false);
}

}  // namespace quorvel::http
