/*
 * Sends real requests through the CORS layer and checks what it answers itself and what it adds to
 * the answers of others. A fixture serves a few routes with an access log layer inside CORS, so a
 * handler counter and the number of log records show how far a request got. Preflights must stop
 * at the layer and leave both at zero, while other requests run through and get their headers on
 * the way back. The last test starts no server: it builds the application settings over different
 * configured origins and checks which of them are refused.
 */
#include "middleware/cors.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "api/frame_fixture.hpp"
#include "app/app_state.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "middleware/access_log.hpp"
#include "rest/routes.hpp"
#include "support/log_capture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::cors_test {
namespace {

// The value expected on preflight answers, refusals and ordinary answers alike, whether or not the
// origin is allowed.
const std::string kVary = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";

class Cors : public ::testing::Test {
 protected:
  // The routes cover a plain answer, an OPTIONS handler of its own, and handlers that already set
  // Vary or CORS fields, so that the layer has something to merge with or replace.
  Cors() {
    auto settings = settings_with({
        route("GET", "/api/v1/things", answer("things", &calls_)),
        route("OPTIONS", "/api/v1/things", answer("options route", &calls_)),
        route("GET", "/api/v1/varied",
              [](http::RequestContext&) -> http::HandlerResult {
                auto response = http::Response::text(200, "v");
                response.headers.set("Vary", "Accept-Encoding");
                return response;
              }),
        route("GET", "/api/v1/own-cors",
              [](http::RequestContext&) -> http::HandlerResult {
                auto response = http::Response::text(200, "own");
                // Written in lower case although the layer's field is checked in mixed case:
                // header names compare without regard to case, so this one must be replaced and
                // not sent beside the other.
                response.headers.set("access-control-allow-credentials", "false");
                response.headers.set("Access-Control-Expose-Headers", "x-own");
                response.headers.set("Access-Control-Allow-Origin", "https://elsewhere.example");
                return response;
              }),
    });
    // This record counter is the witness for preflights: one that the CORS layer answers does not
    // get as far as the log layer.
    settings.layers.push_back(middleware::make_access_log());
    server_ = std::make_unique<ApiServer>(std::move(settings));
  }

  std::size_t access_records() {
    std::size_t n = 0;
    // The comparison adds 1 for a matching record and 0 for any other.
    for (const auto& record : logs_.records()) n += record.target == middleware::kAccessLogTarget;
    return n;
  }

  LogCapture logs_;
  // Declared before the server, whose routes hold a pointer to it, so it is destroyed after the
  // server.
  std::atomic<int> calls_{0};
  std::unique_ptr<ApiServer> server_;
};

TEST_F(Cors, PreflightFromTheAllowedOriginIsAnsweredByTheLayer) {
  auto reply = server_->client().request(
      "OPTIONS", "/api/v1/things",
      {{"Origin", std::string(kOrigin)},
       {"Access-Control-Request-Method", "PATCH"},
       {"Access-Control-Request-Headers", "Content-Type, authorization"}});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), std::string(kOrigin));
  // The full list is answered, not just the PATCH that was asked for. The allowed request headers
  // come back in lower case.
  EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "content-type, authorization");
  EXPECT_EQ(reply.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(reply.header("Access-Control-Max-Age"), "3600");
  EXPECT_EQ(reply.header("Vary"), kVary);
  // The path has an OPTIONS route, and even that one must not run for a preflight.
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_EQ(access_records(), 0u);
}

// The first failed check decides the message: origin present, origin allowed, method, then
// headers. The row with a foreign origin and HEAD has two faults and must name the origin.
TEST_F(Cors, PreflightRefusalsInTheirOrder) {
  struct Row {
    std::string name;
    Headers headers;
    std::string message;
  };
  const std::string origin(kOrigin);
  // Origin and method are compared exactly, so one trailing slash or a lower-case `get` is enough
  // for a refusal.
  const std::vector<Row> rows = {
      {"no origin",
       {{"Access-Control-Request-Method", "GET"}},
       "Request header `Origin` is required but was not provided"},
      {"foreign origin",
       {{"Origin", "https://evil.example.com"}, {"Access-Control-Request-Method", "GET"}},
       "Origin is not allowed to make this request"},
      {"trailing slash",
       {{"Origin", origin + "/"}, {"Access-Control-Request-Method", "GET"}},
       "Origin is not allowed to make this request"},
      {"foreign origin before a bad method",
       {{"Origin", "https://evil.example.com"}, {"Access-Control-Request-Method", "HEAD"}},
       "Origin is not allowed to make this request"},
      {"HEAD",
       {{"Origin", origin}, {"Access-Control-Request-Method", "HEAD"}},
       "Requested method is not allowed"},
      {"lower-case get",
       {{"Origin", origin}, {"Access-Control-Request-Method", "get"}},
       "Requested method is not allowed"},
      {"other header",
       {{"Origin", origin},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "content-type, x-custom"}},
       "One or more request headers are not allowed"},
  };
  auto client = server_->client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = client.request("OPTIONS", "/api/v1/things", row.headers);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, row.message);
    EXPECT_EQ(reply.header("Vary"), kVary);
    EXPECT_FALSE(reply.header("Access-Control-Allow-Origin").has_value());
  }
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_EQ(access_records(), 0u);
}

// Unlike a preflight, an ordinary request from a foreign origin is served with 200; what it lacks
// is Access-Control-Allow-Origin. The other CORS fields are there in every row.
TEST_F(Cors, EveryAnswerCarriesTheHeadersAndOnlyTheAllowedOriginIsEchoed) {
  struct Row {
    std::string name;
    Headers headers;
    bool echoed;
  };
  const std::string origin(kOrigin);
  const std::vector<Row> rows = {
      {"allowed origin", {{"Origin", origin}}, true},
      {"trailing slash", {{"Origin", origin + "/"}}, false},
      {"other scheme", {{"Origin", "http://flags.example.com"}}, false},
      {"no origin", {}, false},
  };
  auto client = server_->client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = client.get("/api/v1/things", row.headers);
    EXPECT_EQ(reply.status, 200u);  // never refused for its origin
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"),
              row.echoed ? std::optional<std::string>(origin) : std::nullopt);
    EXPECT_EQ(reply.header("Access-Control-Expose-Headers"), "retry-after");
    EXPECT_EQ(reply.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(reply.header("Vary"), kVary);
  }
  // Also the router's own answers.
  auto missing = client.get("/api/v1/nothing", {{"Origin", origin}});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.header("Access-Control-Allow-Origin"), origin);
}

// The handler's value stays in front and the layer's names follow in the same field, so the count
// must be one.
TEST_F(Cors, VaryIsMergedWithTheHandlersOwn) {
  auto reply = server_->client().get("/api/v1/varied", {{"Origin", std::string(kOrigin)}});
  EXPECT_EQ(reply.header("Vary"), "Accept-Encoding, " + kVary);
  EXPECT_EQ(reply.header_count("Vary"), 1u);
}

// A handler's own CORS fields give way to the layer's, once each; from another origin the
// handler's origin stays, as the layer names none then.
TEST_F(Cors, TheLayersFieldsReplaceTheHandlersOwn) {
  struct Row {
    std::string origin;
    std::string allow_origin;
  };
  const std::vector<Row> rows = {{std::string(kOrigin), std::string(kOrigin)},
                                 {"https://other.example", "https://elsewhere.example"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.origin);
    auto reply = server_->client().get("/api/v1/own-cors", {{"Origin", row.origin}});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("Access-Control-Allow-Credentials"), "true");
    // Counted as well as compared, since a second field of the same name would not have to show in
    // the value looked up.
    EXPECT_EQ(reply.header_count("Access-Control-Allow-Credentials"), 1u);
    EXPECT_EQ(reply.header("Access-Control-Expose-Headers"), "retry-after");
    EXPECT_EQ(reply.header_count("Access-Control-Expose-Headers"), 1u);
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), row.allow_origin);
    EXPECT_EQ(reply.header_count("Access-Control-Allow-Origin"), 1u);
    EXPECT_EQ(reply.header("Vary"), kVary);
  }
}

// Without Access-Control-Request-Method an OPTIONS request is no preflight: it passes the layer,
// reaches the route and is logged, yet still gets the CORS headers.
TEST_F(Cors, OptionsWithoutRequestMethodIsRoutedAndLogged) {
  auto reply =
      server_->client().request("OPTIONS", "/api/v1/things", {{"Origin", std::string(kOrigin)}});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "options route");
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), std::string(kOrigin));
  EXPECT_EQ(access_records(), 1u);
}

TEST(CorsOrigin, UnusableOriginsStopTheBuild) {
  LogCapture logs;
  // The application's settings over a configuration with the origin, as start-up builds them.
  auto build = [](std::string origin) {
    // Starts from a default configuration and changes the origin alone, so a refusal can be put
    // down to it.
    auto config = std::make_shared<config::Config>();
    config->allowed_origin = std::move(origin);
    app::AppState state;
    state.config = std::move(config);
    return rest::app_settings(state);
  };

  auto wildcard = build("*");
  ASSERT_FALSE(wildcard.has_value());
  EXPECT_TRUE(logs.contains(spdlog::level::err,
                            "Wildcard in `allowed_origin` is not allowed. Use `send_wildcard`."));

  // Apart from the first, each value breaks a different part of an origin: a space or quote in the
  // host, no host, no scheme, a broken percent escape.
  for (const std::string origin :
       {"", "https://flags example.com", "http://", "https://a\"b", "://host", "https://bad%zz"}) {
    SCOPED_TRACE(origin);
    // Drops the records of earlier builds, so the one found below belongs to this origin.
    logs.clear();
    auto built = build(origin);
    ASSERT_FALSE(built.has_value());
    EXPECT_FALSE(logs.records().empty());
  }

  // Ports, a plain host name and a bracketed IPv6 address are all accepted.
  for (const std::string origin :
       {"https://flags.example.com", "http://localhost:5173", "http://[::1]:8080"}) {
    SCOPED_TRACE(origin);
    EXPECT_TRUE(build(origin).has_value());
  }
}

}  // namespace
}  // namespace quorvel::testing::cors_test
