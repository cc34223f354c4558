/*
 * Runs the HTTP server on real connections and checks how it keeps, answers and closes them, which
 * threads run its handlers, and how it stops and binds. The connection and stop tests start an
 * ApiServer from a list of routes and talk to it through its clients, sending raw bytes where the
 * request must be malformed, pipelined or unfinished. The stop tests hold a request open with
 * SlowHandler: they wait until the handler has started, stop the server, and release the handler
 * at a chosen moment. The binding test works on HttpServer directly and sends no request.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "api/frame_fixture.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Generous: these waits only bound a test that would otherwise hang; nothing is timed.
constexpr auto kPatience = 30s;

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
  // Counting the connects backs up the port comparison, since a new connection could by chance get
  // the same port.
  EXPECT_EQ(client.connects(), 1u);
}

TEST(Connections, CloseRequestsAndHttp10EndTheConnection) {
  ApiServer server(settings_with({route("GET", "/api/v1/x", answer("x"))}));
  auto client = server.client();
  auto closing = client.request("GET", "/api/v1/x", {{"Connection", "close"}});
  EXPECT_EQ(closing.body, "x");
  EXPECT_FALSE(closing.keep_alive);

  auto raw = server.client();
  // HTTP/1.0 closes by default, so the connection has to end although the request carries no
  // Connection header.
  auto replies = raw.raw("GET /api/v1/x HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(replies.has_value());
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ(replies->front().body, "x");
  EXPECT_TRUE(raw.wait_closed());
}

// The first route sleeps while the third could answer at once on an I/O thread, so an early answer
// would show as a wrong order. The GET after the echo starts right behind the fifth body byte;
// misjudging the body's length would spoil the third request.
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

  // `zz` is not a hexadecimal chunk size. The path has only a GET route, yet the unreadable body
  // decides the status.
  auto bad_chunk = server.client();
  replies = bad_chunk.raw(
      "POST /api/v1/x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n");
  ASSERT_TRUE(replies.has_value());
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ(replies->front().status, 400u);
}

TEST(Connections, SilentAndStalledClientsAreClosed) {
  // Short limits let the server give up on each client below quickly. Each client stops at a
  // different point: before the first byte, inside the head, between requests and inside a body.
  http::ServerSettings quick;
  quick.head_limit = 200ms;
  quick.keep_alive = 200ms;
  quick.io_idle_limit = 200ms;
  ApiServer server(settings_with({route("GET", "/api/v1/x", answer("x")),
                                  route("POST", "/api/v1/echo", echo_body())}),
                   std::make_shared<const app::AppState>(), quick);

  auto silent = server.client();
  // The empty write sends no byte, so the server is left waiting for a request.
  ASSERT_TRUE(silent.write("").has_value());
  EXPECT_TRUE(silent.wait_closed());

  auto stalled = server.client();
  // The blank line that ends the head is missing, so the request never becomes complete.
  ASSERT_TRUE(stalled.write("GET /api/v1/x HTTP/1.1\r\nHost: t\r\n").has_value());
  EXPECT_TRUE(stalled.wait_closed());  // closed without an answer

  auto idle = server.client();
  EXPECT_EQ(idle.get("/api/v1/x").body, "x");
  EXPECT_TRUE(idle.wait_closed());

  // A body that stops arriving, on a connection that already served a request.
  auto stalled_body = server.client();
  EXPECT_EQ(stalled_body.get("/api/v1/x").body, "x");
  // Three of the ten announced bytes arrive, and the server waits for the other seven.
  ASSERT_TRUE(
      stalled_body.write("POST /api/v1/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc")
          .has_value());
  EXPECT_TRUE(stalled_body.wait_closed());  // closed without an answer
}

TEST(Connections, InlineRoutesRunOnIoThreadsAndOthersOnTheBlockingPool) {
  // The routes are needed to build the server, but the blocking pool exists only once the server
  // does. The handler therefore looks through a shared pointer that is null at first and must be
  // filled before the first request.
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

// A handler that tells when it has started and finishes when released.
struct SlowHandler {
  // A promise can be set only once, so one SlowHandler serves a single request.
  std::promise<void> entered;
  std::promise<void> release;
  // Initialised from `release`, so it has to be declared after it.
  std::shared_future<void> released = release.get_future().share();

  http::Handler handler() {
    // The handler keeps a pointer to this object, which must therefore outlive the server; the
    // tests declare it first.
    return [this](http::RequestContext&) -> http::HandlerResult {
      entered.set_value();
      // The bounded wait lets the handler end even if a test fails before releasing it.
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
  // Stopping earlier could catch the request before it reached the handler, and nothing would be
  // in progress.
  ASSERT_EQ(slow.entered.get_future().wait_for(kPatience), std::future_status::ready);

  // A graceful stop blocks until the running request is done, so it needs its own thread while
  // this one releases the handler.
  auto stopped =
      std::async(std::launch::async, [&] { server.server().stop(http::StopMode::Graceful); });
  // The idle keep-alive connection is closed at once; the busy one is not.
  EXPECT_TRUE(idle.wait_closed());
  // The handler is still held, so stop() must not have returned.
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

  // Called on the test's own thread while the handler is still held, so it has to return without
  // waiting for it.
  server.server().stop(http::StopMode::Immediate);
  ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(answer.get().has_value());  // the connection ended without an answer
  // Frees the handler's thread; otherwise it would sit out the full 30 seconds.
  slow.release.set_value();
}

TEST(Binding, AddressesResolveBindAndFailAsDescribed) {
  Runtime runtime(RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  auto app = http::build_app(settings_with({}), std::make_shared<const app::AppState>());
  ASSERT_TRUE(app.has_value());

  http::HttpServer first(runtime, *app);
  // Port 0 lets the system pick a free port, which port() then reports.
  ASSERT_TRUE(first.bind("127.0.0.1:0").has_value());
  ASSERT_NE(first.port(), 0);
  EXPECT_EQ(first.local_addresses().front(), "127.0.0.1:" + std::to_string(first.port()));

  http::HttpServer by_name(runtime, *app);
  EXPECT_TRUE(by_name.bind("localhost:0").has_value());

  struct Row {
    std::string address;
    std::string error;  // empty: any text
  };
  // 70000 exceeds the largest port, 65535, and `.invalid` is a reserved domain that never
  // resolves. The last row relies on `first` staying bound throughout the loop.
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
    // Resolver and bind errors are worded by the system, so for those rows only a non-empty text
    // is required.
    if (!row.error.empty()) {
      EXPECT_EQ(bound.error(), row.error);
    } else {
      EXPECT_FALSE(bound.error().empty());
    }
  }
}

}  // namespace
}  // namespace quorvel::testing
