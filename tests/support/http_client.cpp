/*
 * Speaks HTTP/1.1 with blocking calls over one connection that is opened on demand and reused
 * while it is fresh. send() builds a well-formed request, reads one answer and passes it to
 * check_answer; raw() and write() put bytes on the wire as given, for what send() would not
 * produce. Both paths share the socket and the read buffer in Impl, which must be dropped
 * together. Transport failures come back as error text, which request() turns into an exception.
 */
#include "support/http_client.hpp"

#include "support/api_document_check.hpp"

#include <chrono>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <stdexcept>

namespace quorvel::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// A generous ceiling, so that a server that never answers fails the test instead of hanging it.
constexpr int kReceiveTimeoutSeconds = 60;

// Beast 1.74 speaks boost::string_view.
beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

// Names match without regard to case, and the first match wins; header_count tells whether a field
// was repeated.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (beast::iequals(field, bsv(name))) return value;
  }
  return std::nullopt;
}

std::size_t HttpReply::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& [field, value] : headers) {
    if (beast::iequals(field, bsv(name))) ++count;
  }
  return count;
}

// Throws nlohmann's parse_error when the body is not JSON, an empty body included.
nlohmann::json HttpReply::json() const { return nlohmann::json::parse(body); }

struct HttpClient::Impl {
  net::io_context io;
  std::optional<tcp::socket> socket;
  // A read may take in more than one answer. The surplus stays here for the next read_reply, so
  // the buffer has to live as long as the connection and be emptied with it.
  beast::flat_buffer buffer;
  // When the last answer arrived (or the connection was made): the server closes a keep-alive
  // connection after 5 s without a request, and a request written just as it does is lost with
  // the connection ("end of stream"). A request sent after a pause nearly that long (a slow step
  // on a loaded machine) therefore starts on a new connection.
  std::chrono::steady_clock::time_point last_answer;
  // After an answer at 10.0 s, a send at 13.9 s reuses the connection and one at 14.0 s opens a
  // new one.
  static constexpr auto kReuseWithin = std::chrono::seconds(4);

  std::expected<HttpReply, std::string> read_reply(bool head) {
    // Interim answers (100 Continue) come before the real one.
    while (true) {
      // A parser handles a single message, so each pass needs a fresh one; the buffer carries
      // over.
      bhttp::response_parser<bhttp::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // none misbehaves in 1.74
      // The answer to HEAD may state the length of a body that is never sent. Without skip the
      // read would wait for those bytes.
      if (head) parser.skip(true);
      beast::error_code ec;
      bhttp::read(*socket, buffer, parser, ec);
      if (ec) return std::unexpected(ec.message());
      auto message = parser.release();
      if (message.result_int() >= 100 && message.result_int() < 200) continue;
      HttpReply reply;
      reply.status = message.result_int();
      for (const auto& field : message) {
        reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      reply.keep_alive = message.keep_alive();
      reply.body = std::move(message.body());
      last_answer = std::chrono::steady_clock::now();
      return reply;
    }
  }
};

HttpClient::HttpClient(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port), impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

// An open socket only means that this side has not closed it; a close by the server shows up at
// the next read or write. connects_ grows only when a new connection is made, so it stays the same
// across reuse.
std::expected<void, std::string> HttpClient::ensure_connected() {
  if (impl_->socket && impl_->socket->is_open()) return {};
  impl_->buffer.clear();
  beast::error_code ec;
  tcp::resolver resolver(impl_->io);
  auto endpoints = resolver.resolve(host_, std::to_string(port_), ec);
  if (ec) return std::unexpected(ec.message());
  tcp::socket socket(impl_->io);
  net::connect(socket, endpoints, ec);
  if (ec) return std::unexpected(ec.message());
  timeval timeout{kReceiveTimeoutSeconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  impl_->socket = std::move(socket);
  impl_->last_answer = std::chrono::steady_clock::now();
  ++connects_;
  return {};
}

// Errors are ignored because the other end may be gone already. Resetting the socket makes the
// next ensure_connected() open a new one, and calling this twice does no harm.
void HttpClient::disconnect() {
  if (impl_->socket) {
    beast::error_code ignored;
    impl_->socket->shutdown(tcp::socket::shutdown_both, ignored);
    impl_->socket->close(ignored);
    impl_->socket.reset();
  }
  impl_->buffer.clear();
}

std::expected<HttpReply, std::string> HttpClient::send(std::string_view method,
                                                       std::string_view target,
                                                       const Headers& headers,
                                                       std::string_view body) {
  // Only here, where every earlier answer has been read: raw writes may still await theirs.
  if (impl_->socket &&
      std::chrono::steady_clock::now() - impl_->last_answer >= Impl::kReuseWithin) {
    disconnect();
  }
  if (auto connected = ensure_connected(); !connected) return std::unexpected(connected.error());

  bhttp::request<bhttp::string_body> request;
  request.method_string(bsv(method));
  request.target(bsv(target));
  request.version(11);
  request.set(bhttp::field::host, host_ + ":" + std::to_string(port_));
  bool chunked = false;
  for (const auto& [name, value] : headers) {
    if (beast::iequals(bsv(name), "Transfer-Encoding") && beast::iequals(bsv(value), "chunked")) {
      // Left out of the copied fields, because request.chunked() below writes the header itself
      // and makes the serializer send the body in chunks.
      chunked = true;
      continue;
    }
    // insert adds a field beside those of the same name where set would replace them, so repeated
    // headers all go out, and a Host given by the caller joins the one set above.
    request.insert(bsv(name), bsv(value));
  }
  request.body() = std::string(body);
  if (chunked) {
    request.chunked(true);
  } else if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // An empty POST, PUT or PATCH says Content-Length: 0, while a GET without a body says nothing.
    // The real size replaces a Content-Length from the caller's headers; a false one has to go
    // through raw().
    request.content_length(body.size());
  }

  beast::error_code ec;
  bhttp::write(*impl_->socket, request, ec);
  if (ec) {
    disconnect();
    return std::unexpected(ec.message());
  }
  auto reply = impl_->read_reply(method == "HEAD");
  // After a failed read the position in the stream is unknown, and after an answer that ends the
  // connection no other will follow, so the next send starts anew.
  if (!reply || !reply->keep_alive) disconnect();
  if (reply) check_answer(port_, method, target, *reply);
  return reply;
}

HttpReply HttpClient::request(std::string_view method, std::string_view target,
                              const Headers& headers, std::string_view body) {
  auto reply = send(method, target, headers, body);
  if (!reply) {
    throw std::runtime_error("HTTP " + std::string(method) + " " + std::string(target) +
                             " failed: " + reply.error());
  }
  return std::move(*reply);
}

// Only a failed write is an error. A read that fails, or an answer that ends the connection, cuts
// the list short: asked for 3 answers when the second says close, it returns 2. With `answers` 0
// nothing is read, and the answers stay pending on the connection.
std::expected<std::vector<HttpReply>, std::string> HttpClient::raw(std::string_view bytes,
                                                                   std::size_t answers) {
  if (auto written = write(bytes); !written) return std::unexpected(written.error());
  std::vector<HttpReply> replies;
  while (replies.size() < answers) {
    auto reply = impl_->read_reply(false);
    if (!reply) break;
    const bool keep = reply->keep_alive;
    replies.push_back(std::move(*reply));
    if (!keep) break;
  }
  if (replies.size() < answers || (!replies.empty() && !replies.back().keep_alive)) disconnect();
  return replies;
}

// Unlike send(), this keeps a connection that has been idle for long, so one request can be
// written in pieces with pauses between them.
std::expected<void, std::string> HttpClient::write(std::string_view bytes) {
  if (auto connected = ensure_connected(); !connected) return std::unexpected(connected.error());
  beast::error_code ec;
  net::write(*impl_->socket, net::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Reads from the socket itself and does not look at bytes already buffered. A byte that arrives
// means the server is still talking: the result is false, the connection stays open and that byte
// is lost to later reads.
bool HttpClient::wait_closed() {
  if (!impl_->socket) return true;
  char byte = 0;
  beast::error_code ec;
  const auto n = impl_->socket->read_some(net::buffer(&byte, 1), ec);
  if (n > 0) return false;
  // A reset counts as closed just as an orderly end does; any other error gives false, though the
  // connection is dropped either way.
  const bool closed = ec == net::error::eof || ec == net::error::connection_reset;
  disconnect();
  return closed;
}

}  // namespace quorvel::testing
