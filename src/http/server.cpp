// Boost 1.74's Asio needs <utility> before its own headers under g++ 12.
#include <utility>

#include "http/server.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "http/error.hpp"
#include "http/websocket.hpp"
#include "http/websocket_stream.hpp"

namespace quorvel::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using tcp = net::ip::tcp;
using beast::error_code;
using Clock = std::chrono::steady_clock;

// Connections use the I/O context's own executor: a session has one chain of work at a time,
// so it needs no strand (see Session).
using IoExecutor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, IoExecutor>;
using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, IoExecutor>;

constexpr std::string_view kServerLogTarget = "cindral_backend::http::server";
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kFileChunk = 64 * 1024;
constexpr std::size_t kWriteChunk = 64 * 1024;  // the most one write call is given
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::uint64_t kBodyReserve = 64 * 1024;
// The body memory a connection keeps from one request for the next (Session::reset_request).
constexpr std::size_t kKeptBodyCapacity = 16 * 1024;
// And the memory of the request's header fields.
constexpr std::size_t kKeptHeadCapacity = 4 * 1024;
// An answer body up to this size is written from behind its head, in the head's memory.
constexpr std::size_t kJoinedBodyLimit = 4 * 1024;

// After answering a request whose body was not read: closing at once, with the body still
// arriving, would make the client's system reset the connection and drop the answer before the
// client read it. So our side is shut for writing and what the client still sends is read and
// thrown away, for a short while and up to a bound.
constexpr std::size_t kDiscardLimit = 16 * 1024 * 1024;
constexpr auto kDiscardTime = std::chrono::seconds(2);

// How long a new connection may stay silent before it counts as idle (Session::end_if_idle).
constexpr auto kSilentGrace = std::chrono::seconds(1);

spdlog::logger& server_logger() {
  static const auto logger = log::get(kServerLogTarget);
  return *logger;
}

bool is_http_error(const error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category();
}

// RFC 9112's reason-phrase: tab, space and visible characters. Bytes above ASCII are allowed
// there too, but no client needs them, and some would show them garbled.
bool is_reason_phrase(std::string_view reason) {
  return !reason.empty() && text::is_visible_ascii(reason);
}

bool status_has_body(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

// The head of an answer: the status line, the handler's fields, then the framing, which is
// always ours (the handler's framing fields are dropped, Headers::append_sendable_to), and the
// body when it is joined to the head. Written in three copies into memory reserved once: the
// status line, the fields (one copy of their text when every one of them may go out), the rest.
void append_head(std::string& out, unsigned version, unsigned status, std::string_view reason,
                 const Headers& headers, std::optional<std::uint64_t> content_length,
                 bool keep_alive, bool chunked = false, std::string_view joined_body = {}) {
  using namespace std::string_view_literals;
  std::string_view phrase = reason;
  if (!is_reason_phrase(reason)) {
    const auto standard = bhttp::obsolete_reason(bhttp::int_to_status(status));
    phrase = std::string_view(standard.data(), standard.size());
  }
  char status_digits[24];
  const auto status_end =
      std::to_chars(std::begin(status_digits), std::end(status_digits), status).ptr;
  const auto status_size = static_cast<std::size_t>(status_end - status_digits);
  char length_digits[24];
  std::size_t length_size = 0;
  if (content_length) {
    length_size = static_cast<std::size_t>(
        std::to_chars(std::begin(length_digits), std::end(length_digits), *content_length).ptr -
        length_digits);
  }
  // HTTP/1.1 keeps a connection unless told otherwise; HTTP/1.0 closes it unless told otherwise.
  std::string_view connection;
  if (version >= 11 && !keep_alive) connection = "Connection: close\r\n"sv;
  if (version < 11 && keep_alive) connection = "Connection: keep-alive\r\n"sv;
  constexpr auto kLength = "Content-Length: "sv;
  constexpr auto kChunked = "Transfer-Encoding: chunked\r\n"sv;

  const std::size_t line_size = 9 + status_size + 1 + phrase.size() + 2;  // "HTTP/1.1 200 OK\r\n"
  const std::size_t tail_size = (content_length ? kLength.size() + length_size + 2 : 0) +
                                (chunked ? kChunked.size() : 0) + connection.size() + 2 +
                                joined_body.size();
  out.reserve(out.size() + line_size + headers.wire_size() + tail_size);

  auto put = [](char* at, std::string_view text) {
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    return at + text.size();
  };
  const std::size_t line_at = out.size();
  out.resize_and_overwrite(line_at + line_size, [&](char* data, std::size_t) {
    char* at = put(data + line_at, "HTTP/"sv);
    *at++ = static_cast<char>('0' + version / 10 % 10);
    *at++ = '.';
    *at++ = static_cast<char>('0' + version % 10);
    *at++ = ' ';
    at = put(at, std::string_view(status_digits, status_size));
    *at++ = ' ';
    at = put(at, phrase);
    put(at, "\r\n"sv);
    return line_at + line_size;
  });
  headers.append_sendable_to(out);
  const std::size_t tail_at = out.size();
  out.resize_and_overwrite(tail_at + tail_size, [&](char* data, std::size_t) {
    char* at = data + tail_at;
    if (content_length) {
      at = put(at, kLength);
      at = put(at, std::string_view(length_digits, length_size));
      at = put(at, "\r\n"sv);
    }
    if (chunked) at = put(at, kChunked);
    at = put(at, connection);
    at = put(at, "\r\n"sv);
    put(at, joined_body);
    return tail_at + tail_size;
  });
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

// RFC 9112: the one transfer coding a request may carry is "chunked", alone, under HTTP/1.1 and
// without Content-Length. Anything else leaves the body's length in doubt, and a proxy in front
// may have read it differently, so such a request is refused and its connection closed.
std::optional<bhttp::status> framing_refusal(const Headers& headers, unsigned version) {
  const auto encodings = headers.get_all("Transfer-Encoding");
  if (encodings.empty()) return std::nullopt;
  if (version < 11 || headers.contains("Content-Length")) return bhttp::status::bad_request;
  std::vector<std::string_view> codings;
  for (std::string_view value : encodings) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      const auto element = text::trim(value.substr(0, comma));
      if (!element.empty()) codings.push_back(element);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  const auto is_chunked = [](std::string_view coding) {
    return text::iequals_ascii(coding, "chunked");
  };
  // Without chunked last, only the end of the connection could end the body.
  if (codings.empty() || !is_chunked(codings.back())) return bhttp::status::bad_request;
  if (std::count_if(codings.begin(), codings.end(), is_chunked) > 1) {
    return bhttp::status::bad_request;
  }
  // gzip, deflate and the like as transfer codings are not implemented.
  if (codings.size() > 1) return bhttp::status::not_implemented;
  return std::nullopt;
}

// A client address as the connection caps count it: an IPv4 address (also inside an IPv4-mapped
// IPv6 one) alone, an IPv6 address by its /64, which one holder usually has whole.
struct AddressKey {
  std::array<unsigned char, 9> bytes{};
  friend bool operator==(const AddressKey&, const AddressKey&) = default;
};

struct AddressKeyHash {
  std::size_t operator()(const AddressKey& key) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
  }
};

net::ip::address canonical_address(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address;
}

AddressKey address_key(const net::ip::address& canonical) {
  AddressKey key;
  if (canonical.is_v4()) {
    key.bytes[0] = 4;
    const auto bytes = canonical.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), key.bytes.begin() + 1);
  } else {
    key.bytes[0] = 6;
    const auto bytes = canonical.to_v6().to_bytes();
    std::copy_n(bytes.begin(), 8, key.bytes.begin() + 1);
  }
  return key;
}

config::IpAddress config_address(const net::ip::address& canonical) {
  if (canonical.is_v4()) return config::IpAddress::v4(canonical.to_v4().to_bytes());
  return config::IpAddress::v6(canonical.to_v6().to_bytes());
}

// A warning about refused connections, written at once and then at most every 10 s, counting
// the refusals in between: a flood must not flood the log as well.
class ThrottledWarning {
 public:
  template <class Format>
  void report(Format&& format) {
    std::unique_lock lock(mutex_);
    ++count_;
    const auto now = Clock::now();
    if (last_ && now - *last_ < kInterval) return;
    const auto count = std::exchange(count_, 0);
    last_ = now;
    lock.unlock();
    // Written on I/O threads, which must not wait for a sink.
    static const auto logger = log::get_async(kFrameLogTarget);
    logger->warn("{}", format(count));
  }

 private:
  static constexpr auto kInterval = std::chrono::seconds(10);
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;
  std::uint64_t count_ = 0;
};

// Beast's HTTP/1 parser, writing the request line, the fields and the body straight into a
// Request.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

  bhttp::verb method() const { return method_; }
  unsigned version() const { return version_; }

 private:
  void on_request_impl(bhttp::verb method, beast::string_view method_text,
                       beast::string_view target, int version, error_code&) override {
    method_ = method;
    version_ = static_cast<unsigned>(version);
    request_.method.assign(method_text.data(), method_text.size());
    request_.target.assign(target.data(), target.size());
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    request_.headers.add_received(std::string_view(name.data(), name.size()),
                                  std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  // Only called once the length passed the route's limit (Session::on_head). What is reserved
  // up front is bounded: a length announced is not a body received, and a client announcing
  // megabytes on many connections must not make the server hold them.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) request_.body.reserve(static_cast<std::size_t>(std::min(*length, kBodyReserve)));
  }
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& request_;
  bhttp::verb method_ = bhttp::verb::unknown;
  unsigned version_ = 11;
};

class Session;

// A completion handler of a session's own chain of work. It tells Asio that it continues the
// handler that started its operation: an operation that is complete at once (the next request
// had already arrived) then waits in the running thread's own queue instead of waking another
// thread for it.
template <class Step>
struct Continuation {
  std::shared_ptr<Session> session;
  Step step;

  template <class... Args>
  void operator()(Args&&... args) {
    step(*session, std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(Continuation*) { return true; }
};

std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(limit.rlim_cur);
}

// How a connection was taken: within the caps, or beyond them for one inline request.
struct ConnectionSlot {
  AddressKey key;
  bool overflow = false;
};

struct AddressCount {
  std::size_t open = 0;
  std::size_t overflow = 0;
};

// What the sessions of one server share; it lives as long as the last of them.
struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(Runtime& runtime, std::shared_ptr<const App> app, ServerSettings server_settings)
      : runtime(runtime),
        app(std::move(app)),
        settings(std::move(server_settings)),
        max_connections(settings.max_connections > 0
                            ? settings.max_connections
                            : connection_cap_for_descriptors(descriptor_limit())),
        pressure_on(max_connections - max_connections / 10),
        pressure_off(max_connections - max_connections / 4) {}

  Runtime& runtime;
  std::shared_ptr<const App> app;
  const ServerSettings settings;
  const std::size_t max_connections;
  // From `pressure_on` open connections on, idle connections are closed and answers end their
  // connection, until the count is back below `pressure_off`.
  const std::size_t pressure_on;
  const std::size_t pressure_off;
  std::atomic<bool> stopping{false};
  std::atomic<bool> pressure{false};

  std::mutex mutex;
  std::condition_variable drained;
  // Of both kinds, and the WebSocket connections that sessions became (under the session's id
  // and slot, which they keep taking up).
  std::unordered_map<std::uint64_t, std::weak_ptr<ServerConnection>> sessions;
  std::unordered_map<AddressKey, AddressCount, AddressKeyHash> per_address;
  std::size_t open_count = 0;      // taken within the caps
  std::size_t overflow_count = 0;  // taken beyond them
  std::uint64_t next_id = 0;

  ThrottledWarning address_warning;
  ThrottledWarning total_warning;
  ThrottledWarning accept_warning;

  // Takes an accepted connection within the caps, beyond them, or not at all, and serves it.
  void open(Socket socket);
  void forget(std::uint64_t id, const ConnectionSlot& slot);
  // The session `id` goes on as `connection`, which forgets the id when it closes.
  void hand_over(std::uint64_t id, const std::shared_ptr<ServerConnection>& connection);
  // Ends the connections that wait for a request (see Session::end_if_idle).
  void close_idle();
  std::vector<std::shared_ptr<ServerConnection>> live_sessions();

  bool is_uncapped(const net::ip::address& canonical) const {
    if (settings.uncapped_peers.empty()) return false;
    const auto address = config_address(canonical);
    return std::ranges::any_of(settings.uncapped_peers, [&](const config::IpNetwork& network) {
      return network.contains(address);
    });
  }
};

// One connection: its requests, one after the other, until one of them ends the connection.
//
// The session is a chain of completion handlers, and only one link of it is ever pending, so its
// state needs no strand. A preflight or a route marked inline runs in the handler that read its
// request, which also starts writing the answer (send()); a handler on the blocking pool
// resumes the chain with one post back.
//
// Two things reach a session from other threads, and both only end its transport (shutdown),
// under `guard_`, so that the session's own chain sees its pending read or write fail and closes
// the socket itself:
//  - stop(), for graceful and immediate stops;
//  - the watchdog, one timer per connection enforcing the time limits. Each phase stores its
//    deadline in `deadline_`; the timer is not re-armed per request but wakes at the deadline
//    it was armed for, and then either finds the connection past its current deadline or sleeps
//    again until that deadline. Only a deadline earlier than the armed one re-arms it at once.
class Session final : public ServerConnection, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<ServerCore> core, std::uint64_t id, Socket socket, ConnectionSlot slot,
          const net::ip::address& peer, std::uint16_t peer_port)
      : core_(std::move(core)),
        settings_(core_->settings),
        id_(id),
        slot_(slot),
        socket_(std::move(socket)),
        peer_address_(peer.to_string()),
        peer_port_(peer_port),
        watchdog_(socket_.get_executor()) {}

  ~Session() override {
    close();
    if (!handed_over_) core_->forget(id_, slot_);
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    head_deadline_ = Clock::now() +
                     (slot_.overflow ? std::min(settings_.head_limit, settings_.overflow_head_limit)
                                     : settings_.head_limit);
    {
      std::lock_guard lock(guard_);
      deadline_ = rep(head_deadline_);
      arm(deadline_);
    }
    next_request();
  }

  // Graceful (only_idle): a connection waiting for a request is ended, any other one is ended
  // after the answer in progress. Immediate: the connection is ended now; an answer still being
  // prepared is not sent.
  void stop(bool only_idle) override {
    closing_ = true;
    if (only_idle && !idle_) return;
    if (!only_idle) aborted_ = true;
    end_transport();
  }

  // Near the connection cap or out of descriptors: a connection waiting for its next request
  // makes room, and so does one that has sent nothing for a while since it was accepted. One
  // just accepted is spared: its first request is usually on its way.
  void end_if_idle() override {
    if (!idle_) return;
    if (!served_ && Clock::now() - accepted_at_ < kSilentGrace) return;
    end_transport();
  }

 private:
  using Rep = Clock::rep;
  using Then = void (Session::*)();
  static constexpr Rep kNoDeadline = std::numeric_limits<Rep>::max();

  static Rep rep(Clock::time_point when) { return when.time_since_epoch().count(); }

  template <class Step>
  Continuation<Step> then(Step step) {
    return {shared_from_this(), std::move(step)};
  }

  // Between requests.
  void next_request() {
    if (aborted_) return close();
    if (buffer_.size() > 0) {  // pipelined
      head_deadline_ = Clock::now() + settings_.head_limit;
      return read_head();
    }
    idle_ = true;
    if (core_->stopping || closing_) return close();
    // The first request's head limit runs from the accept (see start()).
    if (!first_) set_deadline(Clock::now() + settings_.keep_alive);
    socket_.async_read_some(
        buffer_.prepare(kReadChunk),
        then([](Session& self, error_code ec, std::size_t n) { self.on_request_start(ec, n); }));
  }

  void on_request_start(error_code ec, std::size_t n) {
    if (ec) return close();
    buffer_.commit(n);
    if (!first_) head_deadline_ = Clock::now() + settings_.head_limit;
    read_head();
  }

  void read_head() {
    idle_ = false;
    reset_request();
    parser_.emplace(request_);
    parser_->header_limit(static_cast<std::uint32_t>(settings_.head_size_limit));
    // The route decides, once the head is known. (Not boost::none: Beast 1.74 compares the
    // Content-Length against an empty optional as if it were a limit below every length.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    set_deadline(head_deadline_);
    parse_head();
  }

  // The next request is read into the last one's texts: on a keep-alive connection their
  // memory serves again instead of being given back and taken anew on every request. A large
  // body's is given back, so that an idle connection holds no more than a small request needs.
  // The peer and the time of arrival are set once the head is read.
  void reset_request() {
    request_.method.clear();
    request_.target.clear();
    request_.path.clear();
    request_.query.clear();
    if (request_.headers.capacity_bytes() > kKeptHeadCapacity) {
      request_.headers = Headers();
    } else {
      request_.headers.clear();
    }
    if (request_.body.capacity() > kKeptBodyCapacity) {
      std::string().swap(request_.body);
    } else {
      request_.body.clear();
    }
    request_.body_over_limit = false;
  }

  void parse_head() {
    if (buffer_.size() > 0) {
      error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (!ec) return on_head();  // the parser stops after a complete head
      if (ec == bhttp::error::header_limit) {
        return refuse(bhttp::status::request_header_fields_too_large);
      }
      if (ec != bhttp::error::need_more) {
        return is_http_error(ec) ? refuse(bhttp::status::bad_request) : close();
      }
    }
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            then([](Session& self, error_code ec, std::size_t n) {
                              // A head cut short or late has no answer.
                              if (ec) return self.close();
                              self.buffer_.commit(n);
                              self.parse_head();
                            }));
  }

  void on_head() {
    if (auto parts = split_target(request_.target)) {
      request_.path.assign(parts->path);
      request_.query.assign(parts->query);
    } else {
      request_.path.assign(request_.target);  // refused as a path without a canonical form
    }
    // The same for every request of the connection: copied once, unless something changed it.
    if (request_.peer_address != peer_address_) request_.peer_address = peer_address_;
    request_.peer_port = peer_port_;
    version_ = parser_->version();
    head_only_ = parser_->method() == bhttp::verb::head;
    keep_alive_ = parser_->keep_alive();
    must_close_ = false;
    if (const auto refusal = framing_refusal(request_.headers, version_)) return refuse(*refusal);
    prepared_ = core_->app->prepare(request_);
    // Beyond the connection caps only what runs inline and brings no body is served: health
    // checks.
    if (slot_.overflow && !(prepared_.runs_inline && parser_->is_done())) {
      return refuse(bhttp::status::service_unavailable);
    }
    if (parser_->is_done()) return run_chain();

    // A request refused on its head, or with a body over the route's limit: the body is not
    // read, and the connection ends after the answer, since what is left of the body would be
    // taken for the next request.
    const auto length = parser_->content_length();
    if (prepared_.refusal || (length && *length > prepared_.body_limit)) {
      prepared_.body_too_large = !prepared_.refusal;
      must_close_ = true;
      return run_chain();
    }
    parser_->body_limit(prepared_.body_limit);
    parser_->eager(true);
    body_started_ = Clock::now();
    body_received_ = 0;
    const auto expect = request_.headers.get("Expect");
    if (version_ >= 11 && expect && text::iequals_ascii(*expect, "100-continue")) {
      out_ = {net::buffer(kContinue.data(), kContinue.size()), net::const_buffer()};
      return send(&Session::read_body);
    }
    read_body();
  }

  void read_body() {
    while (!parser_->is_done()) {
      if (buffer_.size() == 0) return read_body_bytes();
      error_code ec;
      const auto used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more || (!ec && used == 0)) return read_body_bytes();
      if (ec == bhttp::error::body_limit) {
        prepared_.body_too_large = true;
        must_close_ = true;
        request_.body.clear();
        return run_chain();
      }
      if (ec) return is_http_error(ec) ? refuse(bhttp::status::bad_request) : close();
    }
    run_chain();
  }

  void read_body_bytes() {
    set_deadline(std::min(Clock::now() + settings_.io_idle_limit, body_deadline()));
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            then([](Session& self, error_code ec, std::size_t n) {
                              // A body cut short or late has no answer.
                              if (ec) return self.close();
                              self.body_received_ += n;
                              self.buffer_.commit(n);
                              self.read_body();
                            }));
  }

  // The body's overall deadline, which what has arrived pushes out: a client sending at least
  // `body_min_rate` bytes a second never reaches it.
  Clock::time_point body_deadline() const {
    auto deadline = body_started_ + settings_.body_time_limit;
    if (settings_.body_min_rate > 0) {
      deadline += std::chrono::microseconds(body_received_ * 1'000'000 / settings_.body_min_rate);
    }
    return deadline;
  }

  void run_chain() {
    if (prepared_.runs_inline) {
      core_->app->handle_into(request_, prepared_, response_);
      return answer();
    }
    if (prepared_.tries_inline &&
        core_->app->try_without_blocking(request_, prepared_, response_)) {
      return answer();
    }
    set_deadline(kNoDeadline);
    core_->runtime.blocking().post([self = shared_from_this()] {
      self->core_->app->handle_into(self->request_, self->prepared_, self->response_);
      net::post(self->socket_.get_executor(), [self] { self->answer(); });
    });
  }

  void answer() {
    if (aborted_) return close();  // stopped at once meanwhile
    keep_alive_ = keep_alive_ && !must_close_ && !closing_ && !core_->stopping &&
                  !core_->pressure && !slot_.overflow;
    auto& response = response_;
    if (response.status < 100 || response.status > 999) {
      server_logger().error("A handler answered with the status {}, which HTTP cannot carry",
                            response.status);
      response = ApiError::internal().to_response();
    }
    if (response.websocket || response.status == 101) {
      if (can_upgrade()) return upgrade();
      server_logger().error(
          "A handler answered {} {} with a WebSocket upgrade that the request does not allow",
          request_.method, request_.path);
      response = ApiError::internal().to_response();
    }
    const bool has_body = status_has_body(response.status);
    if (response.stream) {
      if (has_body) return send_stream_head();
      response.stream.reset();
    }
    if (response.file && has_body) {
      if (open_file()) return send_file_head();
      response = ApiError::internal().to_response();
    }
    head_.clear();
    const bool body_sent = has_body && !head_only_;
    // One piece of memory for the socket to copy from: for an answer this small the copy here
    // costs less than the kernel's walk over a second piece.
    const bool joined = body_sent && response.body.size() <= kJoinedBodyLimit;
    append_head(head_, version_, response.status, response.reason, response.headers,
                has_body ? std::optional<std::uint64_t>(response.body.size()) : std::nullopt,
                keep_alive_, /*chunked=*/false,
                joined ? std::string_view(response.body) : std::string_view());
    if (joined) {
      out_ = {net::buffer(head_), net::const_buffer()};
    } else {
      out_ = {net::buffer(head_), body_sent ? net::buffer(response.body) : net::const_buffer()};
    }
    send(&Session::after_answer);
  }

  // The handler checked the upgrade headers (check_websocket_upgrade); so does this, since the
  // handshake is built from them. A body the server did not read would be taken for frames.
  bool can_upgrade() const {
    return response_.status == 101 && response_.websocket && !must_close_ && !head_only_ &&
           request_.method == "GET" && !check_websocket_upgrade(request_.headers);
  }

  // The connection leaves the HTTP session: its socket, with what the client sent after the
  // request head, goes to a WebSocket connection that keeps this session's place among the
  // server's connections until it closes.
  void upgrade() {
    WebSocketUpgrade upgrade;
    {
      std::lock_guard lock(guard_);
      error_code ec;
      const auto local = socket_.local_endpoint(ec);
      if (!ec) upgrade.socket = socket_.release(ec);
      if (ec) return;  // the destructor closes the socket
      upgrade.protocol = local.protocol();
      // From here on stop() and the watchdog leave this session alone.
      closed_ = true;
      handed_over_ = true;
      watchdog_.cancel();
    }
    upgrade.io = &core_->runtime.io_context();
    upgrade.early_bytes = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    upgrade.target = request_.target;
    upgrade.host = std::string(request_.headers.get("host").value_or(""));
    upgrade.key = std::string(request_.headers.get("sec-websocket-key").value_or(""));
    upgrade.acceptor = std::move(response_.websocket);
    upgrade.write_stall_limit = settings_.io_idle_limit;
    upgrade.on_closed = [core = core_, id = id_, slot = slot_] { core->forget(id, slot); };
    auto connection = make_websocket_connection(std::move(upgrade));
    core_->hand_over(id_, connection);
    // A stop that began meanwhile may have looked for this session before it became the
    // connection.
    if (core_->stopping) connection->stop(/*only_idle=*/!aborted_);
    connection->start();
  }

  bool open_file() {
    const auto& file = *response_.file;
    error_code ec;
    file_ = beast::file();
    file_.open(file.path.c_str(), beast::file_mode::scan, ec);
    if (!ec && file.offset > 0) file_.seek(file.offset, ec);
    if (ec) {
      server_logger().error("Cannot open {} for an answer: {}", file.path, ec.message());
      return false;
    }
    file_remaining_ = file.length;
    return true;
  }

  void send_file_head() {
    head_.clear();
    append_head(head_, version_, response_.status, response_.reason, response_.headers,
                response_.file->length, keep_alive_);
    out_ = {net::buffer(head_), net::const_buffer()};
    send(head_only_ ? &Session::after_answer : &Session::send_file_body);
  }

  void send_file_body() {
    if (file_remaining_ == 0) {
      error_code ignored;
      file_.close(ignored);
      return after_answer();
    }
    chunk_.resize(kFileChunk);
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_remaining_, kFileChunk));
    error_code ec;
    const auto got = file_.read(chunk_.data(), wanted, ec);
    // A file cut short under us cannot be answered any more; the connection ends.
    if (ec || got == 0) return close();
    file_remaining_ -= got;
    out_ = {net::buffer(chunk_.data(), got), net::const_buffer()};
    send(&Session::send_file_body);
  }

  // A streamed body: the head, then one piece at a time, each produced on the blocking pool and
  // written before the next is asked for. The stream is dropped as soon as the body ends, fails
  // or the connection goes (close()), which is when its producer gives back what it holds.
  void send_stream_head() {
    stream_ = std::move(response_.stream);
    chunked_ = version_ >= 11;
    // Without chunks only the end of the connection can end the body.
    if (!chunked_) keep_alive_ = false;
    head_.clear();
    append_head(head_, version_, response_.status, response_.reason, response_.headers,
                std::nullopt, keep_alive_, chunked_);
    out_ = {net::buffer(head_), net::const_buffer()};
    if (head_only_) {
      stream_.reset();
      return send(&Session::after_answer);
    }
    send(&Session::produce_piece);
  }

  void produce_piece() {
    if (aborted_) return close();
    set_deadline(kNoDeadline);
    core_->runtime.blocking().post([self = shared_from_this()] {
      auto piece = self->pull_piece();
      net::post(self->socket_.get_executor(),
                [self, piece = std::move(piece)]() mutable { self->on_piece(std::move(piece)); });
    });
  }

  std::expected<std::optional<std::string>, std::string> pull_piece() {
    try {
      return stream_->next();
    } catch (const std::exception& error) {
      return std::unexpected(std::string(error.what()));
    } catch (...) {
      return std::unexpected(std::string("unknown exception"));
    }
  }

  void on_piece(std::expected<std::optional<std::string>, std::string> piece) {
    if (aborted_) return close();
    if (!piece) {
      // Ended without the last chunk (or, under HTTP/1.0, cut short), so the client cannot
      // take the part it got for the whole body.
      server_logger().error("A streamed answer ended early: {}", piece.error());
      return close();
    }
    if (!*piece) {
      stream_.reset();
      if (!chunked_) return after_answer();
      out_ = {net::buffer(kLastChunk.data(), kLastChunk.size()), net::const_buffer()};
      return send(&Session::after_answer);
    }
    if ((*piece)->empty()) return produce_piece();
    piece_ = std::move(**piece);
    head_.clear();
    if (chunked_) {
      char digits[24];
      const auto end = std::to_chars(std::begin(digits), std::end(digits), piece_.size(), 16).ptr;
      head_.append(digits, end);
      head_ += "\r\n";
      piece_ += "\r\n";
    }
    out_ = {net::buffer(head_), net::buffer(piece_)};
    send(&Session::produce_piece);
  }

  void after_answer() {
    if (must_close_) return discard_unread_body();
    if (!keep_alive_) return close();
    first_ = false;
    served_ = true;
    next_request();
  }

  void discard_unread_body() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    discarded_ = 0;
    chunk_.resize(kReadChunk);
    set_deadline(Clock::now() + kDiscardTime);
    discard_more();
  }

  void discard_more() {
    if (discarded_ >= kDiscardLimit) return close();
    socket_.async_read_some(net::buffer(chunk_),
                            then([](Session& self, error_code ec, std::size_t n) {
                              if (ec) return self.close();
                              self.discarded_ += n;
                              self.discard_more();
                            }));
  }

  // An answer for a request the frame could not read or will not serve; the connection closes
  // after it. What the client still sends is dropped meanwhile (see kDiscardTime).
  void refuse(bhttp::status status) {
    head_.clear();
    append_head(head_, 11, static_cast<unsigned>(status), {}, Headers(), 0,
                /*keep_alive=*/false);
    out_ = {net::buffer(head_), net::const_buffer()};
    send(&Session::discard_unread_body);
  }

  // Writes `out_`, then goes on with `next`. Each piece the socket takes restarts the I/O limit,
  // which so bounds a stall rather than the whole answer.
  //
  // The next step runs from the write's completion, never from here, even when the socket took
  // everything at once (as it does for most answers). Writing synchronously and starting the
  // next read right away was measured to cost a third of the throughput under keep-alive load:
  // with the read already waiting when the next request arrives, each request went through the
  // reactor and a wake-up of another I/O thread.
  void send(Then next) {
    auto progress = [this](error_code ec, std::size_t) -> std::size_t {
      if (ec) return 0;
      set_deadline(Clock::now() + settings_.io_idle_limit);
      return kWriteChunk;
    };
    net::async_write(socket_, out_, progress,
                     then([next](Session& self, error_code ec, std::size_t) {
                       if (ec) return self.close();
                       (self.*next)();
                     }));
  }

  void close() {
    // Only the session's own chain closes, and never while a piece is being produced.
    stream_.reset();
    std::lock_guard lock(guard_);
    if (closed_) return;
    closed_ = true;
    watchdog_.cancel();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // From any thread: makes the session's pending and next reads and writes fail.
  void end_transport() {
    std::lock_guard lock(guard_);
    if (closed_) return;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
  }

  void set_deadline(Clock::time_point when) { set_deadline(rep(when)); }
  void set_deadline(Rep when) {
    deadline_ = when;
    if (when >= armed_) return;  // the watchdog wakes in time and looks again
    std::lock_guard lock(guard_);
    const Rep deadline = deadline_;
    if (!closed_ && deadline < armed_) arm(deadline);
  }

  // With `guard_` held.
  void arm(Rep when) {
    armed_ = when;
    watchdog_.expires_at(Clock::time_point(Clock::duration(when)));
    watchdog_.async_wait([self = shared_from_this()](error_code ec) { self->on_watchdog(ec); });
  }

  void on_watchdog(error_code ec) {
    if (ec == net::error::operation_aborted) return;  // re-armed, or closed
    std::lock_guard lock(guard_);
    if (closed_) return;
    // Until this ends, a deadline set meanwhile is below armed_, so its setter waits for the
    // lock and arms for it if this did not.
    armed_ = kNoDeadline;
    const Rep deadline = deadline_;
    if (deadline == kNoDeadline) return;  // a handler is running
    if (rep(Clock::now()) >= deadline) {
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    arm(deadline);
  }

  const std::shared_ptr<ServerCore> core_;
  const ServerSettings& settings_;
  const std::uint64_t id_;
  const ConnectionSlot slot_;
  Socket socket_;
  const std::string peer_address_;  // textual IP, IPv4-mapped IPv6 written as IPv4
  const std::uint16_t peer_port_;

  // Shared with stop() and the watchdog.
  std::mutex guard_;
  bool closed_ = false;       // written under guard_, by the session's own chain only
  bool handed_over_ = false;  // became a WebSocket connection (upgrade())
  Timer watchdog_;            // under guard_
  std::atomic<Rep> deadline_{kNoDeadline};
  std::atomic<Rep> armed_{kNoDeadline};
  const Clock::time_point accepted_at_ = Clock::now();
  std::atomic<bool> idle_{true};      // waiting for the first byte of a request
  std::atomic<bool> served_{false};   // has answered a request and kept the connection
  std::atomic<bool> closing_{false};  // end once the answer in progress is written
  std::atomic<bool> aborted_{false};  // end now, answering nothing more

  // The session's own chain only.
  bool first_ = true;
  beast::flat_buffer buffer_;
  Clock::time_point head_deadline_;
  Request request_;
  std::optional<RequestParser> parser_;
  App::Prepared prepared_;
  unsigned version_ = 11;
  bool head_only_ = false;
  bool keep_alive_ = false;
  bool must_close_ = false;
  Clock::time_point body_started_;
  std::uint64_t body_received_ = 0;  // bytes read since the body began
  Response response_;
  std::string head_;
  std::array<net::const_buffer, 2> out_;
  beast::file file_;
  std::uint64_t file_remaining_ = 0;
  std::vector<char> chunk_;
  std::size_t discarded_ = 0;
  std::shared_ptr<BodyStream> stream_;  // the streamed body being sent
  bool chunked_ = false;
  std::string piece_;
};

void ServerCore::open(Socket socket) {
  error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return;  // gone before it was taken; the socket closes with this scope
  const auto peer = canonical_address(endpoint.address());
  ConnectionSlot slot{.key = address_key(peer)};
  const bool capped = settings.max_connections_per_address > 0 && !is_uncapped(peer);

  std::shared_ptr<Session> session;
  bool address_full = false;
  bool refused = false;
  bool relieve = false;
  std::size_t from_address = 0;
  std::size_t open_now = 0;
  {
    std::lock_guard lock(mutex);
    auto& count = per_address[slot.key];
    address_full = capped && count.open >= settings.max_connections_per_address;
    const bool total_full = open_count >= max_connections;
    if (!address_full && !total_full) {
      ++count.open;
      ++open_count;
      relieve = open_count >= pressure_on && !pressure.exchange(true);
    } else if (overflow_count < settings.overflow_connections &&
               count.overflow < settings.overflow_per_address) {
      slot.overflow = true;
      ++count.overflow;
      ++overflow_count;
    } else {
      refused = true;
    }
    from_address = count.open;
    open_now = open_count;
    if (count.open == 0 && count.overflow == 0) per_address.erase(slot.key);
    if (!refused) {
      const auto id = next_id++;
      session = std::make_shared<Session>(shared_from_this(), id, std::move(socket), slot, peer,
                                          endpoint.port());
      sessions.emplace(id, session);
    }
  }

  if (slot.overflow || refused) {
    if (address_full) {
      address_warning.report([&](std::uint64_t count) {
        return fmt::format(
            "Connection limit reached: {} connections open from {}, at most {} per address; "
            "further ones are closed or answered only for health checks ({} since the last such "
            "line)",
            from_address, peer.to_string(), settings.max_connections_per_address, count);
      });
    } else {
      total_warning.report([&](std::uint64_t count) {
        return fmt::format(
            "Connection limit reached: {} connections open, at most {} in all; further ones are "
            "closed or answered only for health checks ({} since the last such line)",
            open_now, max_connections, count);
      });
    }
  }
  if (relieve) close_idle();
  if (session) session->start();
}

void ServerCore::forget(std::uint64_t id, const ConnectionSlot& slot) {
  std::lock_guard lock(mutex);
  sessions.erase(id);
  if (auto found = per_address.find(slot.key); found != per_address.end()) {
    auto& count = found->second;
    --(slot.overflow ? count.overflow : count.open);
    if (count.open == 0 && count.overflow == 0) per_address.erase(found);
  }
  --(slot.overflow ? overflow_count : open_count);
  if (open_count < pressure_off) pressure = false;
  if (sessions.empty()) drained.notify_all();
}

void ServerCore::hand_over(std::uint64_t id, const std::shared_ptr<ServerConnection>& connection) {
  std::lock_guard lock(mutex);
  sessions[id] = connection;
}

std::vector<std::shared_ptr<ServerConnection>> ServerCore::live_sessions() {
  std::vector<std::shared_ptr<ServerConnection>> live;
  std::lock_guard lock(mutex);
  live.reserve(sessions.size());
  for (const auto& [id, session] : sessions) {
    if (auto alive = session.lock()) live.push_back(std::move(alive));
  }
  return live;
}

void ServerCore::close_idle() {
  // The last reference to a session may be dropped here, which takes `mutex`: so outside it.
  for (const auto& session : live_sessions()) session->end_if_idle();
}

struct Listener {
  explicit Listener(net::any_io_executor executor) : acceptor(executor), pause(executor) {}
  tcp::acceptor acceptor;
  net::steady_timer pause;
};

void accept_next(const std::shared_ptr<ServerCore>& core,
                 const std::shared_ptr<Listener>& listener);

void pause_accepting(const std::shared_ptr<ServerCore>& core,
                     const std::shared_ptr<Listener>& listener, std::chrono::milliseconds delay) {
  listener->pause.expires_after(delay);
  listener->pause.async_wait([core, listener](error_code ec) {
    if (!ec) accept_next(core, listener);
  });
}

void on_accept_failure(const std::shared_ptr<ServerCore>& core,
                       const std::shared_ptr<Listener>& listener, const error_code& ec) {
  core->accept_warning.report([&](std::uint64_t count) {
    return fmt::format("Failed to accept a connection: {} ({} since the last such line)",
                       ec.message(), count);
  });
  // A connection reset before it was taken costs nothing: on with the next one.
  if (ec == net::error::connection_aborted) return accept_next(core, listener);
  // Out of descriptors or kernel memory: idle connections make room, and accepting waits a
  // little, so that a lasting shortage neither spins nor stops the listener.
  const bool exhausted = ec == net::error::no_descriptors || ec.value() == ENFILE ||
                         ec == net::error::no_buffer_space || ec == net::error::no_memory;
  if (exhausted) core->close_idle();
  pause_accepting(core, listener, std::chrono::milliseconds(100));
}

void accept_next(const std::shared_ptr<ServerCore>& core,
                 const std::shared_ptr<Listener>& listener) {
  if (core->stopping) return;
  listener->acceptor.async_accept(core->runtime.io_context().get_executor(),
                                  [core, listener](error_code ec, Socket socket) {
                                    if (ec == net::error::operation_aborted ||
                                        !listener->acceptor.is_open() || core->stopping) {
                                      return;
                                    }
                                    if (ec) return on_accept_failure(core, listener, ec);
                                    core->open(std::move(socket));
                                    accept_next(core, listener);
                                  });
}

}  // namespace

std::size_t connection_cap_for_descriptors(std::uint64_t descriptor_limit) {
  constexpr std::uint64_t kMost = 16384;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptor_limit / 4 * 3, 1, kMost));
}

struct HttpServer::State {
  State(Runtime& runtime, std::shared_ptr<const App> app, ServerSettings settings)
      : core(std::make_shared<ServerCore>(runtime, std::move(app), settings)) {}

  std::shared_ptr<ServerCore> core;
  std::vector<std::shared_ptr<Listener>> listeners;
  bool started = false;
  bool stopped = false;
};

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

  auto& runtime = state_->core->runtime;
  error_code ec;
  tcp::resolver resolver(runtime.io_context());
  const auto results = resolver.resolve(host_port->host, host_port->port, ec);
  if (ec) return std::unexpected(ec.message());

  std::optional<std::string> last_error;
  std::size_t bound = 0;
  for (const auto& entry : results) {
    const auto endpoint = entry.endpoint();
    auto listener = std::make_shared<Listener>(net::make_strand(runtime.io_context()));
    auto& acceptor = listener->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(state_->core->settings.backlog, ec);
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
    net::post(listener->acceptor.get_executor(),
              [core = state_->core, listener] { accept_next(core, listener); });
  }
}

void HttpServer::stop(StopMode mode) {
  auto& state = *state_;
  if (state.stopped) return;
  state.stopped = true;
  auto& core = *state.core;
  core.stopping = true;

  for (const auto& listener : state.listeners) {
    net::post(listener->acceptor.get_executor(), [listener] {
      error_code ignored;
      listener->acceptor.close(ignored);
    });
  }

  auto stop_sessions = [&core](bool only_idle) {
    for (const auto& session : core.live_sessions()) session->stop(only_idle);
  };

  if (mode == StopMode::Graceful) {
    stop_sessions(/*only_idle=*/true);
    std::unique_lock lock(core.mutex);
    core.drained.wait_for(lock, core.settings.graceful_stop_limit,
                          [&core] { return core.sessions.empty(); });
  }
  stop_sessions(/*only_idle=*/false);
}

}  // namespace quorvel::http
