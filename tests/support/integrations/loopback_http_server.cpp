/*
 * Serves HTTP or HTTPS on a loopback port with blocking calls: one thread accepts, and each
 * connection gets a thread of its own that reads a request, passes it to the handler and sends the
 * reply. The threads share a State, whose mutex guards the stop flags, the list of open sockets
 * and the list of connection threads. stop() sets the flag, shuts the open sockets down to wake
 * blocked threads, and then joins the acceptor before the connections.
 */
#include "support/integrations/loopback_http_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>

#include "core/text.hpp"
#include "support/outbound_allow.hpp"

namespace quorvel::testing {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Generous: a client that never sends its request must not keep a thread forever.
constexpr int kLoopbackSocketTimeoutSeconds = 30;
// 16 MiB, above Beast's default for requests. A larger body makes the read fail, and the
// connection ends without a reply.
constexpr std::size_t kLoopbackBodyLimit = 16 * 1024 * 1024;

void set_socket_timeouts(int fd) {
  timeval timeout{.tv_sec = kLoopbackSocketTimeoutSeconds, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace

// Returns the first match when a header was sent more than once.
std::optional<std::string> LoopbackRequest::header(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (text::iequals_ascii(header_name, name)) return value;
  }
  return std::nullopt;
}

struct LoopbackHttpServer::State {
  explicit State(Handler handler) : handler(std::move(handler)) {}

  // Called without the mutex held and from several connection threads at once, so it must do its
  // own locking. It must not call stop(), which would join the very thread it runs on.
  Handler handler;
  mutable std::mutex mutex;
  std::condition_variable stopped_changed;
  bool stopped = false;
  bool listener_closed = false;
  std::vector<int> open_sockets;
  std::vector<std::thread> connections;
  // Set before the acceptor thread starts and not changed afterwards, so connection threads read
  // it without the lock.
  std::optional<ssl::context> tls;

  void wait_until_stopped() {
    std::unique_lock lock(mutex);
    stopped_changed.wait(lock, [&] { return stopped; });
  }
  // False when the server stopped first.
  bool wait_for(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    return !stopped_changed.wait_for(lock, delay, [&] { return stopped; });
  }

  // Serves the requests of one connection until it closes, fails or the server stops.
  template <class Stream>
  void serve(Stream& stream) {
    // Lives across requests because a read may take in bytes of the next one. The parser is made
    // anew, as it handles a single message.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(kLoopbackBodyLimit);
      beast::error_code ec;
      bhttp::read(stream, buffer, parser, ec);
      if (ec) return;
      auto request = parser.release();
      LoopbackRequest read{.method = std::string(request.method_string()),
                           .target = std::string(request.target()),
                           .headers = {},
                           .body = request.body()};
      for (const auto& field : request) {
        read.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      LoopbackReply reply = handler(std::move(read));
      if (reply.delay.count() > 0 && !wait_for(reply.delay)) return;
      // Raw bytes go out with no HTTP framing added, so the connection cannot be reused and closes
      // afterwards. With stall as well, the client gets these bytes and then silence until the
      // server stops; stall alone sends nothing at all.
      if (reply.raw) {
        net::write(stream, net::buffer(*reply.raw), ec);
        if (!ec && reply.stall) wait_until_stopped();
        return;
      }
      if (reply.stall) {
        wait_until_stopped();
        return;
      }
      bhttp::response<bhttp::string_body> response;
      response.version(11);
      response.result(reply.status);
      // insert() adds a field instead of replacing one, so a reply can carry two Set-Cookie
      // headers.
      for (const auto& [name, value] : reply.headers) response.insert(name, value);
      response.body() = std::move(reply.body);
      response.keep_alive(request.keep_alive());
      // Sets Content-Length from the body, so it has to come after the body is in place.
      response.prepare_payload();
      bhttp::write(stream, response, ec);
      if (ec || !request.keep_alive()) return;
    }
  }

  void serve_connection(tcp::socket& socket) {
    if (tls) {
      ssl::stream<tcp::socket&> stream(socket, *tls);
      beast::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      // After a failed handshake nothing is served, but the socket is still shut down and
      // forgotten below.
      if (!ec) serve(stream);
    } else {
      serve(socket);
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    // Forgotten before the socket closes, so that stop() never shuts down a number that a
    // later socket may have taken over.
    std::lock_guard lock(mutex);
    std::erase(open_sockets, socket.native_handle());
  }
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler, LoopbackTls tls)
    : state_(std::make_shared<State>(std::move(handler))) {
  allow_loopback_outbound();
  // An empty cert_file means plain HTTP, and key_file is then ignored. A certificate or key that
  // cannot be loaded throws here, before there is a thread to join.
  tls_ = !tls.cert_file.empty();
  if (tls_) {
    state_->tls.emplace(ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(tls.cert_file);
    state_->tls->use_private_key_file(tls.key_file, ssl::context::pem);
  }
  auto io = std::make_shared<net::io_context>();
  // Port 0 lets the system pick a free port, read back below. The acceptor already listens once
  // constructed, so clients can connect before the thread runs.
  auto listener =
      std::make_shared<tcp::acceptor>(*io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  port_ = listener->local_endpoint().port();
  // Connection threads hold the state and their socket but not the io_context the socket belongs
  // to. io_ keeps that alive until stop() has joined them.
  io_ = io;
  acceptor_ = std::thread([state = state_, io, listener] {
    const int fd = listener->native_handle();
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->stopped || state->listener_closed) break;
      }
      pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
      // Waits at most 50 ms at a time, so that the flags above are looked at again even when no
      // client comes.
      if (::poll(&ready, 1, 50) <= 0) continue;
      beast::error_code ec;
      tcp::socket socket(*io);
      listener->accept(socket, ec);
      if (ec) continue;
      set_socket_timeouts(socket.native_handle());
      std::lock_guard lock(state->mutex);
      // Checked under the same lock that stop() takes to set the flag: a socket is either listed
      // in time to be shut down by stop(), or dropped here.
      if (state->stopped) break;
      state->open_sockets.push_back(socket.native_handle());
      state->connections.emplace_back(
          [state, socket = std::move(socket)]() mutable { state->serve_connection(socket); });
    }
    beast::error_code ignored;
    listener->close(ignored);
  });
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

std::string LoopbackHttpServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Leaves stopped unset, so connections already open go on being served while new ones are no
// longer accepted.
void LoopbackHttpServer::close_listener() {
  {
    std::lock_guard lock(state_->mutex);
    state_->listener_closed = true;
  }
  // The acceptor closes the listener on its way out.
  if (acceptor_.joinable()) acceptor_.join();
}

void LoopbackHttpServer::stop() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(state_->mutex);
    // Makes a repeated call harmless, such as the destructor's after an explicit stop().
    if (state_->stopped && !acceptor_.joinable() && state_->connections.empty()) return;
    state_->stopped = true;
    // Unblocks every read and write in progress; the sockets are closed by their threads.
    for (const int fd : state_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  state_->stopped_changed.notify_all();
  // Once the acceptor has ended, no further connection thread can be added, so the swap below
  // takes them all.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(state_->mutex);
    connections.swap(state_->connections);
  }
  // Joined without the lock, because each thread needs the mutex to remove its socket before it
  // can end.
  for (auto& connection : connections) connection.join();
}

}  // namespace quorvel::testing
