#include "support/integrations/fake_jira.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>

#include "crypto/base64.hpp"
#include "support/outbound_allow.hpp"

namespace quorvel::testing {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Generous: a client that never sends its request must not keep a thread forever.
constexpr int kFakeJiraSocketTimeoutSeconds = 30;

void set_socket_timeouts(int fd) {
  timeval timeout{.tv_sec = kFakeJiraSocketTimeoutSeconds, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

std::string header_text(const bhttp::request<bhttp::string_body>& request, bhttp::field field) {
  const auto found = request.find(field);
  return found == request.end() ? std::string() : std::string(found->value());
}

// What a Jira site answers to the write-back calls when nothing is scripted.
FakeJiraReply usual_answer(const FakeJiraCall& call) {
  static const std::regex issue_path(R"(^.*/rest/api/[23]/issue/[^/]+/(comment|remotelink)$)");
  static const std::regex myself_path(R"(^.*/rest/api/[23]/myself$)");
  std::smatch match;
  if (std::regex_match(call.path, match, issue_path)) {
    const bool comment = match[1] == "comment";
    if (call.method == "POST") {
      return FakeJiraReply::with_status(
          201, comment ? R"({"id":"10001"})" : R"({"id":10001,"self":"remotelink/10001"})");
    }
    if (!comment && call.method == "DELETE") return FakeJiraReply::with_status(204);
    return FakeJiraReply::with_status(405);
  }
  if (std::regex_match(call.path, myself_path)) {
    if (call.method != "GET") return FakeJiraReply::with_status(405);
    return FakeJiraReply::with_status(
        200, R"({"accountId":"5b10ac8d82e05b22cc7d4ef5","displayName":"Fake Jira User"})");
  }
  return FakeJiraReply::with_status(
      404, R"({"errorMessages":["Issue does not exist or you do not have permission to see it."],)"
           R"("errors":{}})");
}

std::string echoed_credential(const std::optional<std::string>& authorization) {
  nlohmann::json echo = {{"authorization", authorization.value_or("")}};
  if (authorization && authorization->starts_with("Bearer ")) {
    echo["credential"] = authorization->substr(7);
  } else if (authorization && authorization->starts_with("Basic ")) {
    echo["credential"] = crypto::base64_decode(authorization->substr(6)).value_or("");
  }
  return echo.dump();
}

}  // namespace

FakeJiraReply FakeJiraReply::with_status(unsigned status, std::string body) {
  FakeJiraReply reply;
  reply.status = status;
  reply.body = std::move(body);
  if (!reply.body.empty()) reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

FakeJiraReply FakeJiraReply::too_many(std::string retry_after) {
  FakeJiraReply reply = with_status(429, R"({"errorMessages":["Rate limit exceeded."]})");
  reply.headers.emplace_back("Retry-After", std::move(retry_after));
  return reply;
}

FakeJiraReply FakeJiraReply::redirect(unsigned status, std::string location) {
  FakeJiraReply reply = with_status(status, "moved");
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

FakeJiraReply FakeJiraReply::large(std::size_t bytes, std::string head) {
  FakeJiraReply reply = with_status(200);
  reply.body = std::move(head);
  if (reply.body.size() < bytes) reply.body.append(bytes - reply.body.size(), 'x');
  return reply;
}

FakeJiraReply FakeJiraReply::stalled() {
  FakeJiraReply reply;
  reply.stall = true;
  return reply;
}

FakeJiraReply FakeJiraReply::echo() {
  FakeJiraReply reply;
  reply.echo_credential = true;
  return reply;
}

struct FakeJira::State {
  mutable std::mutex mutex;
  std::condition_variable stopped_changed;
  bool stopped = false;
  std::deque<FakeJiraReply> script;
  std::vector<FakeJiraCall> calls;
  std::vector<int> open_sockets;
  std::vector<std::thread> connections;
  std::optional<ssl::context> tls;

  // The reply for a call just read, recorded first.
  FakeJiraReply take_reply(FakeJiraCall call) {
    std::lock_guard lock(mutex);
    FakeJiraReply reply;
    if (!script.empty()) {
      reply = std::move(script.front());
      script.pop_front();
    } else {
      reply = usual_answer(call);
    }
    if (reply.echo_credential) {
      reply.body = echoed_credential(call.authorization);
      reply.headers = {{"Content-Type", "application/json"}};
    }
    calls.push_back(std::move(call));
    return reply;
  }

  void wait_until_stopped() {
    std::unique_lock lock(mutex);
    stopped_changed.wait(lock, [&] { return stopped; });
  }

  // Serves the requests of one connection until it closes, fails or the fake stops.
  template <class Stream>
  void serve(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(16 * 1024 * 1024);
      beast::error_code ec;
      bhttp::read(stream, buffer, parser, ec);
      if (ec) return;
      auto request = parser.release();
      const std::string target(request.target());
      const auto question = target.find('?');
      FakeJiraCall call{
          .method = std::string(request.method_string()),
          .path = target.substr(0, question),
          .query = question == std::string::npos ? std::string() : target.substr(question + 1),
          .authorization = std::nullopt,
          .content_type = std::nullopt,
          .body = request.body()};
      if (request.find(bhttp::field::authorization) != request.end()) {
        call.authorization = header_text(request, bhttp::field::authorization);
      }
      if (request.find(bhttp::field::content_type) != request.end()) {
        call.content_type = header_text(request, bhttp::field::content_type);
      }
      FakeJiraReply reply = take_reply(std::move(call));
      if (reply.stall) {
        wait_until_stopped();
        return;
      }
      bhttp::response<bhttp::string_body> response;
      response.version(11);
      response.result(reply.status);
      for (const auto& [name, value] : reply.headers) response.insert(name, value);
      response.body() = std::move(reply.body);
      response.keep_alive(request.keep_alive());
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

FakeJira::FakeJira(FakeJiraOptions options) : state_(std::make_shared<State>()) {
  allow_loopback_outbound();
  tls_ = !options.cert_file.empty();
  if (tls_) {
    state_->tls.emplace(ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(options.cert_file);
    state_->tls->use_private_key_file(options.key_file, ssl::context::pem);
  }
  auto io = std::make_shared<net::io_context>();
  auto listener =
      std::make_shared<tcp::acceptor>(*io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  port_ = listener->local_endpoint().port();
  io_ = io;
  acceptor_ = std::thread([state = state_, io, listener] {
    const int fd = listener->native_handle();
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->stopped) break;
      }
      pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      beast::error_code ec;
      tcp::socket socket(*io);
      listener->accept(socket, ec);
      if (ec) continue;
      set_socket_timeouts(socket.native_handle());
      std::lock_guard lock(state->mutex);
      if (state->stopped) break;
      state->open_sockets.push_back(socket.native_handle());
      state->connections.emplace_back(
          [state, socket = std::move(socket)]() mutable { state->serve_connection(socket); });
    }
    beast::error_code ignored;
    listener->close(ignored);
  });
}

FakeJira::~FakeJira() { stop(); }

std::string FakeJira::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeJira::script(FakeJiraReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->script.push_back(std::move(reply));
}

std::vector<FakeJiraCall> FakeJira::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

void FakeJira::stop() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped && !acceptor_.joinable()) return;
    state_->stopped = true;
    // Unblocks every read and write in progress; the sockets are closed by their threads.
    for (const int fd : state_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  state_->stopped_changed.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(state_->mutex);
    connections = std::move(state_->connections);
  }
  for (auto& connection : connections) connection.join();
}

}  // namespace quorvel::testing
