#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/frame_fixture.hpp"
#include "core/inline_attempt.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::connection_test {
namespace {

using namespace std::chrono_literals;

// Generous: these waits only bound a test that would otherwise hang; nothing is timed.
constexpr auto kPatience = 30s;

// A connection of its own that speaks raw bytes, from any loopback address: the server counts
// connections per client address, and 127.0.0.2 is another client than 127.0.0.1.
class RawConnection {
 public:
  RawConnection(std::uint16_t port, const char* from = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything the server sends until it ends the connection.
  std::string read_to_end() {
    std::string out;
    char buffer[4096];
    while (true) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Whether the server has answered or ended the connection by now; does not wait.
  bool ended() {
    char byte = 0;
    const auto n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The answers in what a connection received, by status line.
std::vector<unsigned> statuses_in(std::string_view received) {
  std::vector<unsigned> out;
  for (auto at = received.find("HTTP/1."); at != std::string_view::npos;
       at = received.find("HTTP/1.", at + 1)) {
    out.push_back(
        static_cast<unsigned>(std::atoi(std::string(received.substr(at + 9, 3)).c_str())));
  }
  return out;
}

bool logged_starting_with(const LogCapture& logs, std::string_view prefix) {
  for (const auto& record : logs.records()) {
    if (record.level == spdlog::level::warn && record.message.starts_with(prefix)) return true;
  }
  return false;
}

TEST(Connections, KeepAliveServesSeveralRequestsOnOneConnection) {
  ApiServer server(settings_with(
      {route("GET", "/api/v1/peer", [](http::RequestContext& ctx) -> http::HandlerResult {
        return http::Response::text(200, std::to_string(ctx.request().peer_port));
      })}));
  auto client = server.client();
  const auto first = client.get("/api/v1/peer");
  for (int i = 0; i < 3; ++i) {
    const auto next = client.get("/api/v1/peer");
    EXPECT_TRUE(next.keep_alive);
    EXPECT_EQ(next.body, first.body);  // the same client port: the same connection
  }
  EXPECT_EQ(client.connects(), 1u);
}

// A connection reads each request into what the one before left: nothing of it may show
// through in the next (its query, its body, its fields), whatever their sizes.
TEST(Connections, NothingOfARequestShowsInTheNextOnTheSameConnection) {
  const auto describe = [](http::RequestContext& ctx) -> http::HandlerResult {
    const auto& request = ctx.request();
    return http::Response::text(
        200, request.method + " " + request.path + " ?" + request.query + " fields=" +
                 std::to_string(request.headers.get_all("X-Extra").size()) +
                 " body=" + std::to_string(request.body.size()));
  };
  ApiServer server(settings_with({route("GET", "/api/v1/seen", describe),
                                  route("POST", "/api/v1/seen/long-path-segment", describe)}));
  auto client = server.client();
  struct Case {
    std::string method, target;
    Headers headers;
    std::string body, expected;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/seen/long-path-segment?a=1&b=" + std::string(40, 'q'),
       {{"X-Extra", "one"}, {"X-Extra", std::string(100, 'x')}}, std::string(20000, 'b'),
       "POST /api/v1/seen/long-path-segment ?a=1&b=" + std::string(40, 'q') +
           " fields=2 body=20000"},
      {"GET", "/api/v1/seen", {}, "", "GET /api/v1/seen ? fields=0 body=0"},
      {"POST", "/api/v1/seen/long-path-segment", {{"X-Extra", "1"}}, "xy",
       "POST /api/v1/seen/long-path-segment ? fields=1 body=2"},
      {"GET", "/api/v1/seen?z", {}, "", "GET /api/v1/seen ?z fields=0 body=0"},
  };
  for (const Case& c : cases) {
    const auto reply = client.request(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(reply.status, 200u) << c.target;
    EXPECT_EQ(reply.body, c.expected);
  }
  EXPECT_EQ(client.connects(), 1u);
}

TEST(Connections, CloseRequestsAndHttp10EndTheConnection) {
  ApiServer server(settings_with({route("GET", "/api/v1/x", answer("x"))}));
  auto client = server.client();
  auto closing = client.request("GET", "/api/v1/x", {{"Connection", "close"}});
  EXPECT_EQ(closing.body, "x");
  EXPECT_FALSE(closing.keep_alive);

  auto raw = server.client();
  auto replies = raw.raw("GET /api/v1/x HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(replies.has_value());
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ(replies->front().body, "x");
  EXPECT_TRUE(raw.wait_closed());
}

// A field of a handler's answer goes out only when its name is a token and its value cannot end
// the line; the framing fields are always the server's own.
TEST(Connections, AnswerFieldsThatCouldSplitTheHeadAreDropped) {
  ApiServer server(settings_with(
      {route("GET", "/api/v1/fields", [](http::RequestContext&) -> http::HandlerResult {
        auto response = http::Response::text(200, "ok");
        response.headers.add("X-Kept", "a value; with \t tabs and !#$%&'*+-.^_`|~");
        response.headers.add("X-Kept-Too", "");
        response.headers.add("X-Split", "a\r\nInjected: yes");
        response.headers.add("X-Newline", "a\nInjected: yes");
        response.headers.add("X-Return", "a\rb");
        response.headers.add("X-Nul", std::string("a\0b", 3));
        response.headers.add("Bad Name", "x");
        response.headers.add("Bad:Name", "x");
        response.headers.add("", "x");
        response.headers.add("X-Ünicode", "x");
        response.headers.add("Content-Length", "999");
        response.headers.add("connection", "close");
        return response;
      })}));
  RawConnection raw(server.port());
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.send("GET /api/v1/fields HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  const std::string received = raw.read_to_end();
  const std::string head = received.substr(0, received.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("\r\nX-Kept: a value; with \t tabs and !#$%&'*+-.^_`|~\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("\r\nX-Kept-Too: \r\n"), std::string::npos) << head;
  for (const std::string_view absent : {"Injected", "X-Split", "X-Newline", "X-Return", "X-Nul",
                                        "Bad", "\r\n: x", "nicode", "999", "connection: close"}) {
    EXPECT_EQ(head.find(absent), std::string::npos) << absent << " in " << head;
  }
  EXPECT_NE(head.find("\r\nContent-Length: 2\r\n"), std::string::npos) << head;
  EXPECT_TRUE(received.ends_with("\r\n\r\nok")) << received;
}

// Small answers go out with their head in one piece of memory, larger ones in two: on one
// connection, bodies on both sides of that line, a HEAD answer and one without a body arrive
// byte for byte, each right after its own head and nothing of one in the next.
TEST(Connections, AnswersOfEverySizeArriveWholeAfterTheirHead) {
  const auto sized = [](http::RequestContext& ctx) -> http::HandlerResult {
    const auto size = static_cast<std::size_t>(std::stoul(ctx.request().query));
    if (size == 0) return http::Response::empty(204);
    std::string body(size, 'a');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    return http::Response::text(200, std::move(body));
  };
  ApiServer server(settings_with({route("GET", "/api/v1/sized", sized),
                                  route("HEAD", "/api/v1/sized", sized)}));
  RawConnection raw(server.port());
  ASSERT_TRUE(raw.connected());
  const std::vector<std::pair<std::string, std::size_t>> requests = {
      {"GET", 1}, {"GET", 4095}, {"GET", 4096}, {"GET", 4097}, {"HEAD", 300},
      {"GET", 0}, {"GET", 20000}, {"GET", 2}};
  std::string sent;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& [method, size] = requests[i];
    sent += method + " /api/v1/sized?" + std::to_string(size) + " HTTP/1.1\r\nHost: t\r\n";
    if (i + 1 == requests.size()) sent += "Connection: close\r\n";
    sent += "\r\n";
  }
  ASSERT_TRUE(raw.send(sent));
  const std::string received = raw.read_to_end();
  std::string_view received_view = received;
  for (const auto& [method, size] : requests) {
    const auto head_end = received_view.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string_view::npos) << method << " " << size;
    const std::string_view head = received_view.substr(0, head_end + 4);
    received_view.remove_prefix(head.size());
    if (size == 0) {
      EXPECT_TRUE(head.starts_with("HTTP/1.1 204 ")) << head;
      EXPECT_EQ(head.find("Content-Length"), std::string_view::npos) << head;
      continue;
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"),
              std::string_view::npos)
        << head;
    if (method == "HEAD") continue;
    ASSERT_GE(received_view.size(), size) << size;
    std::string expected(size, 'a');
    for (std::size_t i = 0; i < size; ++i) expected[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(received_view.substr(0, size), expected) << size;
    received_view.remove_prefix(size);
  }
  EXPECT_TRUE(received_view.empty()) << received_view.substr(0, 200);
}

TEST(Connections, PipelinedRequestsAreAnsweredInOrder) {
  ApiServer server(settings_with({
      route("GET", "/api/v1/slow",
            [](http::RequestContext&) -> http::HandlerResult {
              std::this_thread::sleep_for(200ms);
              return http::Response::text(200, "slow");
            }),
      route("GET", "/api/v1/fast", answer("fast"), http::kDefaultBodyLimit, /*runs_inline=*/true),
      route("POST", "/api/v1/echo", echo_body()),
  }));
  auto client = server.client();
  auto replies = client.raw(
      "GET /api/v1/slow HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /api/v1/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
      "GET /api/v1/fast HTTP/1.1\r\nHost: t\r\n\r\n",
      3);
  ASSERT_TRUE(replies.has_value());
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[0].body, "slow");
  EXPECT_EQ((*replies)[1].body, "hello");
  EXPECT_EQ((*replies)[2].body, "fast");
}

TEST(Connections, UnreadableRequestsAreRefusedAndTheConnectionClosed) {
  ApiServer server(settings_with({route("GET", "/api/v1/x", answer("x"))}));

  auto garbage = server.client();
  auto replies = garbage.raw("NOT A REQUEST\r\n\r\n");
  ASSERT_TRUE(replies.has_value());
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ(replies->front().status, 400u);
  EXPECT_TRUE(garbage.wait_closed());

  auto huge_head = server.client();
  replies = huge_head.raw(
      "GET /api/v1/x HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(40 * 1024, 'h') + "\r\n\r\n");
  ASSERT_TRUE(replies.has_value());
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ(replies->front().status, 431u);

  auto bad_chunk = server.client();
  replies = bad_chunk.raw(
      "POST /api/v1/x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n");
  ASSERT_TRUE(replies.has_value());
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ(replies->front().status, 400u);
}

TEST(Connections, SilentAndStalledClientsAreClosed) {
  http::ServerSettings quick;
  quick.head_limit = 200ms;
  quick.keep_alive = 200ms;
  quick.io_idle_limit = 200ms;
  ApiServer server(settings_with({route("GET", "/api/v1/x", answer("x")),
                                  route("POST", "/api/v1/echo", echo_body())}),
                   std::make_shared<const app::AppState>(), quick);

  auto silent = server.client();
  ASSERT_TRUE(silent.write("").has_value());
  EXPECT_TRUE(silent.wait_closed());

  auto stalled = server.client();
  ASSERT_TRUE(stalled.write("GET /api/v1/x HTTP/1.1\r\nHost: t\r\n").has_value());
  EXPECT_TRUE(stalled.wait_closed());  // closed without an answer

  auto idle = server.client();
  EXPECT_EQ(idle.get("/api/v1/x").body, "x");
  EXPECT_TRUE(idle.wait_closed());

  // A body that stops arriving, on a connection that already served a request.
  auto stalled_body = server.client();
  EXPECT_EQ(stalled_body.get("/api/v1/x").body, "x");
  ASSERT_TRUE(
      stalled_body.write("POST /api/v1/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc")
          .has_value());
  EXPECT_TRUE(stalled_body.wait_closed());  // closed without an answer
}

TEST(Connections, InlineRoutesRunOnIoThreadsAndOthersOnTheBlockingPool) {
  auto pool = std::make_shared<std::atomic<BlockingPool*>>(nullptr);
  auto where = [pool](http::RequestContext&) -> http::HandlerResult {
    const bool on_pool = (*pool).load()->get_executor().running_in_this_thread();
    return http::Response::text(200, on_pool ? "pool" : "io");
  };
  ApiServer server(settings_with({
      route("GET", "/api/v1/inline", where, http::kDefaultBodyLimit, /*runs_inline=*/true),
      route("GET", "/api/v1/blocking", where),
  }));
  pool->store(&server.runtime().blocking());
  auto client = server.client();
  EXPECT_EQ(client.get("/api/v1/inline").body, "io");
  EXPECT_EQ(client.get("/api/v1/blocking").body, "pool");
}

// A route tried on the I/O thread first runs again on the blocking pool when the attempt needs
// something that is not in memory, and the second run sees the path parameters the first took.
TEST(Connections, AnAbandonedInlineAttemptRunsAgainWithItsPathParameters) {
  struct Runs {
    std::mutex mutex;
    std::vector<std::string> seen;
  };
  auto runs = std::make_shared<Runs>();
  auto tried = [runs](http::RequestContext& ctx) -> http::HandlerResult {
    {
      std::lock_guard lock(runs->mutex);
      runs->seen.push_back(std::string(ctx.param("id").value_or("(none)")) +
                           (inline_attempt::may_block() ? " blocking" : " inline"));
    }
    inline_attempt::ensure_may_block();
    return http::Response::text(200, std::string(ctx.param("id").value_or("(none)")));
  };
  auto settings = settings_with({route("GET", "/api/v1/tried/{id}", tried)});
  settings.routes.routes.back().tries_inline = true;
  ApiServer server(std::move(settings));
  auto client = server.client();
  for (const std::string id : {"first", "second"}) {
    const auto reply = client.get("/api/v1/tried/" + id);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, id);
  }
  std::lock_guard lock(runs->mutex);
  EXPECT_EQ(runs->seen, (std::vector<std::string>{"first inline", "first blocking",
                                                  "second inline", "second blocking"}));
}

// A handler that tells when it has started and finishes when released.
struct SlowHandler {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  http::Handler handler() {
    return [this](http::RequestContext&) -> http::HandlerResult {
      entered.set_value();
      released.wait_for(kPatience);
      return http::Response::text(200, "finished");
    };
  }
};

TEST(Stopping, GracefulStopLetsTheRequestInProgressFinish) {
  SlowHandler slow;
  ApiServer server(settings_with(
      {route("GET", "/api/v1/slow", slow.handler()), route("GET", "/api/v1/x", answer("x"))}));
  auto idle = server.client();
  EXPECT_EQ(idle.get("/api/v1/x").body, "x");

  auto answer = std::async(std::launch::async, [&] {
    auto client = server.client();
    return client.send("GET", "/api/v1/slow");
  });
  ASSERT_EQ(slow.entered.get_future().wait_for(kPatience), std::future_status::ready);

  auto stopped =
      std::async(std::launch::async, [&] { server.server().stop(http::StopMode::Graceful); });
  // The idle keep-alive connection is closed at once; the busy one is not.
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  slow.release.set_value();

  ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
  auto reply = answer.get();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, "finished");
  EXPECT_FALSE(reply->keep_alive);
  ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);

  // Nothing is accepted any more.
  auto late = server.client();
  EXPECT_FALSE(late.send("GET", "/api/v1/x").has_value());
}

TEST(Stopping, ImmediateStopDoesNotWaitForTheRequestInProgress) {
  SlowHandler slow;
  ApiServer server(settings_with({route("GET", "/api/v1/slow", slow.handler())}));
  auto answer = std::async(std::launch::async, [&] {
    auto client = server.client();
    return client.send("GET", "/api/v1/slow");
  });
  ASSERT_EQ(slow.entered.get_future().wait_for(kPatience), std::future_status::ready);

  server.server().stop(http::StopMode::Immediate);
  ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(answer.get().has_value());  // the connection ended without an answer
  slow.release.set_value();
}

// RFC 9112: only "chunked" alone, under HTTP/1.1 and without Content-Length, frames a body.
// Each request below carries a chunked body and is followed by a second request on the same
// connection; had the server framed the first body differently from a proxy in front of it,
// those bytes would be answered as a request of their own.
TEST(Framing, AnyOtherTransferEncodingIsRefusedAndEndsTheConnection) {
  std::atomic<int> calls{0};
  ApiServer server(settings_with({route("POST", "/api/v1/echo",
                                        [&calls](http::RequestContext& ctx) -> http::HandlerResult {
                                          ++calls;
                                          return http::Response::text(200, ctx.request().body);
                                        }),
                                  route("GET", "/api/v1/x", answer("x", &calls))}));
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  const std::string next = "GET /api/v1/x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  const std::string post = "POST /api/v1/echo HTTP/1.1\r\nHost: t\r\n";

  struct Row {
    std::string name;
    std::string head;
    unsigned status;
  };
  const std::vector<Row> rows = {
      {"an unknown coding", post + "Transfer-Encoding: xchunked\r\n", 400},
      {"an unknown coding with a length",
       post + "Transfer-Encoding: xchunked\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n",
       400},
      {"a coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"codings on two lines", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       501},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"chunked with a parameter", post + "Transfer-Encoding: chunked;x=1\r\n", 400},
      {"chunked and a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"a length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked under HTTP/1.0",
       "POST /api/v1/echo HTTP/1.0\r\nHost: t\r\nConnection: keep-alive\r\n"
       "Transfer-Encoding: chunked\r\n",
       400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(row.head + "\r\n" + body + next));
    // One answer, then the end of the connection: nothing of the body was taken for a request.
    const auto received = connection.read_to_end();
    EXPECT_EQ(statuses_in(received), std::vector<unsigned>{row.status}) << received;
    EXPECT_NE(received.find("Connection: close"), std::string::npos);
  }
  EXPECT_EQ(calls.load(), 0);

  // The sound form, in any letter case and with spaces around it: the body reaches the handler
  // and the request after it is answered on the same connection.
  for (const std::string coding : {"chunked", " Chunked "}) {
    SCOPED_TRACE(coding);
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(post + "Transfer-Encoding:" + coding + "\r\n\r\n" + body + next));
    const auto received = connection.read_to_end();
    EXPECT_EQ(statuses_in(received), (std::vector<unsigned>{200, 200})) << received;
    EXPECT_NE(received.find("hello"), std::string::npos);
  }
}

// Clients that announce a body and trickle it. One address holds at most its cap of
// connections; further ones are closed or, for health checks, answered; and the body's overall
// deadline ends the held ones although bytes keep coming.
TEST(Connections, ASlowBodyFloodIsBoundedPerAddressWhileHealthStillAnswers) {
  http::ServerSettings settings;
  settings.max_connections_per_address = 20;
  settings.overflow_per_address = 2;
  settings.body_time_limit = 3s;
  ApiServer server(
      settings_with({route("POST", "/api/v1/echo", echo_body()),
                     route("GET", "/api/v1/health", answer("ok"), http::kDefaultBodyLimit,
                           /*runs_inline=*/true)}),
      std::make_shared<const app::AppState>(), settings);
  LogCapture logs;

  const std::string slow_head =
      "POST /api/v1/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nab";
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 100; ++i) {
    flood.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(flood.back()->connected());
    flood.back()->send(slow_head);
  }
  auto held = [&] {
    return std::count_if(flood.begin(), flood.end(), [](auto& c) { return !c->ended(); });
  };
  ASSERT_TRUE(eventually([&] { return held() <= 20; }, kPatience));
  EXPECT_EQ(held(), 20);
  EXPECT_TRUE(logged_starting_with(
      logs,
      "Connection limit reached: 20 connections open from 127.0.0.1, at most 20 per address"));

  const std::string health = "GET /api/v1/health HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string last_health =
      "GET /api/v1/health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  RawConnection other(server.port(), "127.0.0.2");
  ASSERT_TRUE(other.send(health + last_health));
  EXPECT_EQ(statuses_in(other.read_to_end()), (std::vector<unsigned>{200, 200}));
  // From the flooding address too, one request per connection, once a slot beyond the cap is
  // free (the refused connections still sending are read for a moment before they close).
  EXPECT_TRUE(eventually([&] {
    RawConnection same(server.port());
    return same.send(last_health) && statuses_in(same.read_to_end()) == std::vector<unsigned>{200};
  }, kPatience));

  // Trickling the body does not keep a connection: all held ones end, none answered.
  ASSERT_TRUE(eventually([&] {
    for (auto& connection : flood) connection->send("x");
    std::this_thread::sleep_for(100ms);
    return held() == 0;
  }, kPatience));
}

// Near the total cap idle keep-alive connections make room; at the cap new connections are
// taken only for health checks, and once the flood is gone connections are kept alive again.
TEST(Connections, AtTheTotalCapIdleConnectionsCloseAndHealthStillAnswers) {
  http::ServerSettings settings;
  settings.max_connections = 20;
  settings.max_connections_per_address = 0;
  ApiServer server(
      settings_with({route("POST", "/api/v1/echo", echo_body()),
                     route("GET", "/api/v1/x", answer("x")),
                     route("GET", "/api/v1/health", answer("ok"), http::kDefaultBodyLimit,
                           /*runs_inline=*/true)}),
      std::make_shared<const app::AppState>(), settings);
  LogCapture logs;
  auto idle = server.client();
  ASSERT_TRUE(idle.get("/api/v1/x").keep_alive);

  // Slow bodies until the cap is reached. Connections still silent when the server closes idle
  // ones are ended with them, so the flood goes on until 20 are held.
  std::vector<std::unique_ptr<RawConnection>> flood;
  auto held = [&] {
    return std::count_if(flood.begin(), flood.end(), [](auto& c) { return !c->ended(); });
  };
  ASSERT_TRUE(eventually([&] {
    if (held() == 20 && flood.size() > 30) return true;
    flood.push_back(std::make_unique<RawConnection>(server.port()));
    flood.back()->send("POST /api/v1/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nab");
    return false;
  }, kPatience));
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_TRUE(logged_starting_with(
      logs, "Connection limit reached: 20 connections open, at most 20 in all"));

  RawConnection other(server.port(), "127.0.0.2");
  ASSERT_TRUE(other.send("GET /api/v1/health HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto received = other.read_to_end();
  EXPECT_EQ(statuses_in(received), std::vector<unsigned>{200});
  EXPECT_NE(received.find("Connection: close"), std::string::npos);
  RawConnection refused(server.port(), "127.0.0.3");
  ASSERT_TRUE(refused.send("GET /api/v1/x HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(statuses_in(refused.read_to_end()), std::vector<unsigned>{503});

  flood.clear();
  EXPECT_TRUE(eventually([&] {
    auto client = server.client();
    const auto reply = client.send("GET", "/api/v1/x");
    return reply && reply->status == 200 && reply->keep_alive;
  }, kPatience));
}

// Out of descriptors, accepting fails: the server closes idle connections to make room, says so
// once rather than once per try, and accepts again once descriptors are back.
TEST(Connections, OutOfDescriptorsIdleConnectionsCloseAndAcceptingGoesOn) {
  ApiServer server(settings_with({route("GET", "/api/v1/health", answer("ok"),
                                        http::kDefaultBodyLimit, /*runs_inline=*/true)}));
  LogCapture logs;
  auto idle = server.client();
  ASSERT_TRUE(idle.get("/api/v1/health").keep_alive);

  DescriptorShortage shortage(server.port(), 3);
  EXPECT_TRUE(idle.wait_closed());
  std::this_thread::sleep_for(500ms);  // several tries of the acceptor
  std::size_t failures = 0;
  for (const auto& record : logs.records()) {
    failures += record.message.starts_with("Failed to accept a connection: Too many open files");
  }
  EXPECT_EQ(failures, 1u);

  shortage.end();
  const std::string health = "GET /api/v1/health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  for (const int fd : shortage.sockets()) {
    ASSERT_EQ(::send(fd, health.data(), health.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(health.size()));
    timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string received;
    char buffer[1024];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(statuses_in(received), std::vector<unsigned>{200});
  }
}

TEST(Binding, AddressesResolveBindAndFailAsDescribed) {
  Runtime runtime(RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  auto app = http::build_app(settings_with({}), std::make_shared<const app::AppState>());
  ASSERT_TRUE(app.has_value());

  http::HttpServer first(runtime, *app);
  ASSERT_TRUE(first.bind("127.0.0.1:0").has_value());
  ASSERT_NE(first.port(), 0);
  EXPECT_EQ(first.local_addresses().front(), "127.0.0.1:" + std::to_string(first.port()));

  http::HttpServer by_name(runtime, *app);
  EXPECT_TRUE(by_name.bind("localhost:0").has_value());

  struct Row {
    std::string address;
    std::string error;  // empty: any text
  };
  const std::vector<Row> rows = {
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:http", "invalid port value"},
      {"127.0.0.1:70000", "invalid port value"},
      {"[::1", "invalid socket address"},
      {"no-such-host.invalid:8080", ""},
      {"127.0.0.1:" + std::to_string(first.port()), ""},  // already in use
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    http::HttpServer server(runtime, *app);
    auto bound = server.bind(row.address);
    ASSERT_FALSE(bound.has_value());
    if (!row.error.empty()) {
      EXPECT_EQ(bound.error(), row.error);
    } else {
      EXPECT_FALSE(bound.error().empty());
    }
  }
}

}  // namespace
}  // namespace quorvel::testing::connection_test
