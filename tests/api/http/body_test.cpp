/*
 * Sends real requests through a test server to pin down how request bodies are limited and decoded
 * before a handler sees them. The fixture's tests share one set of routes with different limits: a
 * body at the limit must be echoed, one past it must draw a 413, and a counting route shows that
 * refused requests ran no handler. Compressed bodies are judged by their decoded size as well. The
 * last test builds its own server, to compare a route that takes its body raw with an ordinary one
 * on the same path.
 */
#include <gtest/gtest.h>

#include <vector>

#include "api/frame_fixture.hpp"
#include "support/compression.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::body_test {
namespace {

constexpr std::size_t kSmallLimit = 1000;

class Bodies : public ::testing::Test {
 protected:
  Bodies() {
    auto settings = settings_with({
        route("POST", "/api/v1/small", echo_body(), kSmallLimit),
        route("POST", "/api/v1/default", echo_body()),
        route("POST", "/api/v1/scim/v2/Users", echo_body()),
        route("POST", "/api/v1/counted", answer("handled", &calls_), kSmallLimit),
    });
    // The Users route names no limit of its own, so this scope's 1 MiB is what bounds it. The
    // default route lies outside the prefix and keeps http::kDefaultBodyLimit.
    settings.routes.scopes.push_back({.prefix = "/api/v1/scim/v2", .body_limit = 1024 * 1024});
    server_ = std::make_unique<ApiServer>(std::move(settings));
  }

  static void expect_too_large(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 413u);
    const auto body = reply.json();
    EXPECT_EQ(body["error"], "payload_too_large");
    EXPECT_EQ(body["code"], "payload_too_large");
    EXPECT_TRUE(body["details"].is_null());
  }

  // Atomic because handlers run on the server's threads while the test reads it. It is declared
  // before server_ so that it is destroyed after it: the counted route holds a pointer to it for
  // as long as the server lives.
  std::atomic<int> calls_{0};
  std::unique_ptr<ApiServer> server_;
};

TEST_F(Bodies, ABodyOfExactlyTheLimitPassesAndOneByteMoreIs413) {
  auto client = server_->client();
  auto exact = client.request("POST", "/api/v1/small", {}, std::string(kSmallLimit, 'a'));
  EXPECT_EQ(exact.status, 200u);
  EXPECT_EQ(exact.header("X-Body-Size"), std::to_string(kSmallLimit));

  auto over = client.request("POST", "/api/v1/small", {}, std::string(kSmallLimit + 1, 'a'));
  expect_too_large(over);
  EXPECT_FALSE(over.keep_alive);  // the unread body must not be taken for a request

  // The refusal above ended keep-alive, so from here on the client has to open a new connection
  // after each 413.
  const std::string mib(1024 * 1024, 'm');
  EXPECT_EQ(client.request("POST", "/api/v1/scim/v2/Users", {}, mib).status, 200u);
  expect_too_large(client.request("POST", "/api/v1/scim/v2/Users", {}, mib + "m"));

  const std::string two_mib(http::kDefaultBodyLimit, 'd');
  EXPECT_EQ(client.request("POST", "/api/v1/default", {}, two_mib).status, 200u);
  expect_too_large(client.request("POST", "/api/v1/default", {}, two_mib + "d"));
}

TEST_F(Bodies, TheClientReadsThe413EvenWhileItIsStillSendingTheBody) {
  auto client = server_->client();
  // 8 MiB against a limit of 1000 bytes, so the refusal is due long before the client has finished
  // writing. Closing a socket with unread input can reset the connection and lose the reply, which
  // is why receiving the 413 at all is worth a test.
  auto reply = client.request("POST", "/api/v1/counted", {}, std::string(8 << 20, 'b'));
  expect_too_large(reply);
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(Bodies, AChunkedBodyOverTheLimitIsRefusedBeforeTheHandler) {
  auto client = server_->client();
  // A chunked body announces no total length, so these 1500 bytes can be found too many only by
  // counting them as they arrive.
  auto reply = client.request("POST", "/api/v1/counted", {{"Transfer-Encoding", "chunked"}},
                              std::string(kSmallLimit + 500, 'c'));
  expect_too_large(reply);
  EXPECT_EQ(calls_.load(), 0);

  // The limit applies to the payload alone: 1000 bytes pass although chunk sizes and line ends
  // make the transfer longer.
  auto fits = client.request("POST", "/api/v1/small", {{"Transfer-Encoding", "chunked"}},
                             std::string(kSmallLimit, 'c'));
  EXPECT_EQ(fits.status, 200u);
  EXPECT_EQ(fits.header("X-Body-Size"), std::to_string(kSmallLimit));
}

TEST_F(Bodies, ExpectContinueIsAnswered) {
  auto reply =
      server_->client().request("POST", "/api/v1/small", {{"Expect", "100-continue"}}, "payload");
  // This must be the final status, not the interim 100 that precedes it.
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "payload");
}

TEST_F(Bodies, CompressedBodiesReachTheHandlerDecoded) {
  const std::string text = R"({"hello":"brotli"})";
  struct Row {
    std::string coding;
    std::string body;
  };
  // Content-Encoding lists codings in the order they were applied, so "gzip, zstd" is gzip inside
  // zstd and has to be undone from the right. kBrotliHello is a ready-made body that must decode
  // to text; change the two together.
  const std::vector<Row> rows = {
      {"gzip", gzip(text)},
      {"zstd", zstd(text)},
      {"br", kBrotliHello},
      {"gzip, zstd", zstd(gzip(text))},
  };
  auto client = server_->client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.coding);
    auto reply =
        client.request("POST", "/api/v1/small", {{"Content-Encoding", row.coding}}, row.body);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, text);
  }
}

TEST_F(Bodies, DecompressionBombsAre413AndNeverReachTheHandler) {
  // 64 MiB of zeros shrink to well under the scope's 1 MiB, so only a check on the decoded size
  // can refuse them.
  const std::string zeros(64 << 20, '\0');
  const std::vector<std::pair<std::string, std::string>> bombs = {
      {"gzip", gzip(zeros)}, {"zstd", zstd(zeros)}, {"br", kBrotliZeros16M}};
  auto client = server_->client();
  for (const auto& [coding, body] : bombs) {
    SCOPED_TRACE(coding);
    // Sent to the 1 MiB scope: small enough on the wire, far too large once decoded.
    ASSERT_LT(body.size(), 1024u * 1024u);
    expect_too_large(
        client.request("POST", "/api/v1/scim/v2/Users", {{"Content-Encoding", coding}}, body));
  }
  // A compressed body just over a small limit once decoded.
  expect_too_large(client.request("POST", "/api/v1/counted", {{"Content-Encoding", "gzip"}},
                                  gzip(std::string(kSmallLimit + 1, 'z'))));
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(Bodies, UnknownOrBrokenEncodingsAre400) {
  auto client = server_->client();
  // The one-byte body is far below the limit, so the coding alone causes the refusal.
  auto unknown = client.request("POST", "/api/v1/counted", {{"Content-Encoding", "compress"}}, "x");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.json()["error"], "invalid_input");
  EXPECT_EQ(unknown.json()["message"], "Unsupported Content-Encoding: compress");

  // Here the coding is supported but the bytes are not gzip; the client gets the same 400 and
  // error code as for an unknown coding.
  auto broken =
      client.request("POST", "/api/v1/counted", {{"Content-Encoding", "gzip"}}, "not gzip at all");
  EXPECT_EQ(broken.status, 400u);
  EXPECT_EQ(broken.json()["error"], "invalid_input");
  EXPECT_EQ(calls_.load(), 0);
}

// A route that takes its body raw sees it as sent, coding and all, and learns of a body over
// its limit without receiving it; the other method of the same resource is judged and decoded
// by the frame as every route is.
TEST(RawBodies, OnlyTheRawRouteSkipsTheFramesLimitAndDecoding) {
  // Answers 200 even for a body over the limit and reports what it was given in header fields, so
  // each case can tell what the frame passed on. "-" stands for a missing Content-Encoding.
  const auto raw_echo = [](http::RequestContext& ctx) -> http::HandlerResult {
    const auto& request = ctx.request();
    auto response = http::Response::text(200, request.body, "application/octet-stream");
    response.headers.set("X-Body-Size", std::to_string(request.body.size()));
    response.headers.set("X-Over-Limit", request.body_over_limit ? "yes" : "no");
    response.headers.set("X-Coding",
                         std::string(request.headers.get("Content-Encoding").value_or("-")));
    return response;
  };
  auto raw = route("POST", "/api/v1/raw", raw_echo, kSmallLimit);
  // Must be set before raw is moved into the settings. The PUT route has the same path and limit
  // but not this flag, so differing results come from the flag.
  raw.takes_raw_body = true;
  auto settings =
      settings_with({std::move(raw), route("PUT", "/api/v1/raw", echo_body(), kSmallLimit)});
  settings.routes.resources = {{.pattern = "/api/v1/raw"}};
  ApiServer server(std::move(settings));
  auto client = server.client();

  const std::string text = R"({"raw":true})";
  const std::string big(kSmallLimit + 1, 'r');
  struct Case {
    std::string name;
    Headers headers;
    std::string body;
    // The last three members are the expected X-Body-Size, X-Over-Limit and X-Coding.
    std::string size;
    std::string over;
    std::string coding;
  };
  // The limit still matters on a raw route: 1000 bytes arrive whole, while 1001 leave the handler
  // an empty body and body_over_limit set, hence "0" and "yes", whether the length was declared or
  // the body came in chunks.
  const std::vector<Case> cases = {
      {"gzip left compressed",
       {{"Content-Encoding", "gzip"}},
       gzip(text),
       std::to_string(gzip(text).size()),
       "no",
       "gzip"},
      {"a coding the frame refuses",
       {{"Content-Encoding", "compress"}},
       text,
       std::to_string(text.size()),
       "no",
       "compress"},
      {"exactly the limit",
       {},
       std::string(kSmallLimit, 'r'),
       std::to_string(kSmallLimit),
       "no",
       "-"},
      {"declared over the limit", {}, big, "0", "yes", "-"},
      {"chunked over the limit", {{"Transfer-Encoding", "chunked"}}, big, "0", "yes", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = client.request("POST", "/api/v1/raw", c.headers, c.body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("X-Body-Size"), c.size);
    EXPECT_EQ(reply.header("X-Over-Limit"), c.over);
    EXPECT_EQ(reply.header("X-Coding"), c.coding);
    if (c.over == "yes") {
      EXPECT_FALSE(reply.keep_alive);  // the rest of the body is unread
    }
  }

  auto put_client = server.client();
  // The same gzip bytes that POST saw untouched reach the PUT handler decoded.
  auto decoded =
      put_client.request("PUT", "/api/v1/raw", {{"Content-Encoding", "gzip"}}, gzip(text));
  EXPECT_EQ(decoded.status, 200u);
  EXPECT_EQ(decoded.body, text);
  const auto too_large = put_client.request("PUT", "/api/v1/raw", {}, big);
  EXPECT_EQ(too_large.status, 413u);
  EXPECT_EQ(too_large.json()["error"], "payload_too_large");
  auto chunked =
      server.client().request("PUT", "/api/v1/raw", {{"Transfer-Encoding", "chunked"}}, big);
  EXPECT_EQ(chunked.status, 413u);
}

}  // namespace
}  // namespace quorvel::testing::body_test
