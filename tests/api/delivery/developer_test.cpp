// The developer status endpoint over HTTP: behind sign-in, URLs as the caller reached the
// server (through a proxy or not), and a database that does not answer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/frame_fixture.hpp"
#include "core/time.hpp"
#include "database/pool.hpp"
#include "rest/delivery/developer.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"
#include "support/test_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::developer_test {
namespace {

using namespace std::chrono_literals;

// The full path is used even by the probe fixture below, which mounts the developer routes without
// the rest of the application.
constexpr std::string_view kStatusPath = "/api/v1/developer/ofrep-status";

// The order counts: the list is compared as a vector, so a member that is added, dropped, renamed
// or moved in the answer fails the test.
const std::vector<std::string> kDocumentKeys = {
    "status",         "generatedAt",    "restEvaluateUrl",          "metricsIngestUrl",
    "grpcEvaluation", "authentication", "supportedEvaluationTypes", "capabilities",
    "examples"};

// Takes an ordered_json because nlohmann's plain json sorts object members by name, which would
// hide the order the server wrote.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Compares the whole body byte for byte, so database text that slipped into `message` or `details`
// would fail here too.
void expect_generic_500(const HttpReply& reply) {
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body,
            R"({"error":"internal","message":"Internal server error","code":null,"details":null})");
}

TEST(OfrepStatusOverHttp, AnswersSignedInCallersWithUrlsAsTheyReachedTheServer) {
  TestApp app;
  app.create_user("dev", "dev-password-1");
  const auto token = app.token("dev", "dev-password-1");
  // The port is read from the running server, because the expected URLs must repeat the Host
  // header exactly as the client sends it.
  const std::string own_host = "127.0.0.1:" + std::to_string(app.server().port());

  struct Case {
    std::string name;
    Headers headers;
    std::string base_url;
  };
  // Each case gives the headers and the base URL they must lead to. In the third, `Forwarded`
  // names https and public.example:8443 while the X-Forwarded pair names http and inner.example;
  // the first wins for scheme and host alike, and its port is kept.
  const std::vector<Case> cases = {
      {"no forwarding headers: the Host header as sent, port included",
       {},
       "http://" + own_host + "/api/v1"},
      {"X-Forwarded-*",
       {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "flags.example.com"}},
       "https://flags.example.com/api/v1"},
      {"Forwarded, ahead of X-Forwarded-*",
       {{"Forwarded", "for=198.51.100.7;proto=https;host=public.example:8443"},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Host", "inner.example"}},
       "https://public.example:8443/api/v1"},
      {"only the scheme forwarded: the host from Host",
       {{"X-Forwarded-Proto", "https"}},
       "https://" + own_host + "/api/v1"},
  };
  auto client = app.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    headers.emplace_back("Authorization", "Bearer " + token);
    // The two readings bracket the request, so `generatedAt` must lie between them. That also
    // demands the fraction of the second: a stamp cut from 12:00:00.400 to 12:00:00 would fall
    // before the first reading.
    const auto before = now();
    const auto reply = client.get(kStatusPath, headers);
    const auto after = now();
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    const auto body = nlohmann::ordered_json::parse(reply.body);
    EXPECT_EQ(keys_of(body), kDocumentKeys);
    EXPECT_EQ(body["status"], "healthy");
    EXPECT_EQ(body["restEvaluateUrl"], c.base_url + "/evaluate");
    EXPECT_EQ(body["metricsIngestUrl"], c.base_url + "/metrics/track/system");
    // The example carries a shell variable in place of the token, so the caller's own credential
    // does not appear in it.
    EXPECT_EQ(body["examples"][0], "curl -H 'Authorization: Bearer $QUORVEL_TOKEN' " + c.base_url +
                                       "/developer/ofrep-status");
    EXPECT_NE(body["examples"][1].get<std::string>().find(c.base_url + "/evaluate -d '"),
              std::string::npos);

    const auto generated = body["generatedAt"].get<std::string>();
    EXPECT_TRUE(generated.ends_with("+00:00")) << generated;
    const auto at = parse_rfc3339(generated);
    ASSERT_TRUE(at.has_value()) << generated;
    EXPECT_GE(*at, before);
    EXPECT_LE(*at, after);
  }

  // Like every API route, it is for signed-in callers only.
  for (const auto& headers : {Headers{}, Headers{{"Authorization", "Bearer not-a-token"}},
                              Headers{{"X-Forwarded-Host", "flags.example.com"}}}) {
    const auto reply = client.get(kStatusPath, headers);
    EXPECT_EQ(reply.status, 401u) << reply.body;
    EXPECT_EQ(reply.body.find("healthy"), std::string::npos);
  }
}

// The route alone over a pool of one connection, so that the test can take the database away
// from it; the sign-in guard would need the database itself.
class OfrepStatusProbeTest : public ::testing::Test {
 protected:
  OfrepStatusProbeTest() {
    // With a single connection, one held by the test exhausts the pool, and the 300 ms limit keeps
    // the probe's wait for it short.
    auto pool =
        db::Pool::connect(database_.url(), {.max_connections = 1, .acquire_timeout = 300ms});
    // GoogleTest's fatal assertions cannot be used in a constructor; an exception thrown here is
    // reported as a failure of the test instead.
    if (!pool) throw std::runtime_error("pool: " + pool.error().debug());
    pool_ = *pool;
    auto state = std::make_shared<app::AppState>();
    state->pool = pool_;
    server_ = std::make_unique<ApiServer>(settings_with(rest::developer_routes()), state);
  }

  HttpReply status() { return server_->client().get(kStatusPath); }

  // The error lines of the failed probes.
  static std::vector<std::string> probe_failures(const LogCapture& logs) {
    std::vector<std::string> lines;
    for (const auto& record : logs.records()) {
      if (record.message.starts_with("database health check failed: ")) {
        // The level is checked here, so each test that collects the lines also checks that they
        // were logged as errors.
        EXPECT_EQ(record.level, spdlog::level::err);
        lines.push_back(record.message);
      }
    }
    return lines;
  }

  // Declared first and so destroyed last, after the server and the pool that hold connections to
  // it.
  TestDatabase database_;
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<ApiServer> server_;
};

TEST_F(OfrepStatusProbeTest, AnExhaustedPoolIsLoggedAndAnsweredWithoutTheDatabaseText) {
  // A good answer first shows that the failure further down comes from the held connection and not
  // from the setup.
  ASSERT_EQ(status().status, 200u);
  LogCapture logs;
  {
    // Held only to the end of this block, whose closing brace gives the connection back before the
    // last probe.
    auto held = pool_->acquire();
    ASSERT_TRUE(held.has_value());
    expect_generic_500(status());
  }
  EXPECT_EQ(probe_failures(logs),
            std::vector<std::string>{
                "database health check failed: timed out waiting for a database connection"});
  // Given back, the connection serves the next probe.
  EXPECT_EQ(status().status, 200u);
}

TEST_F(OfrepStatusProbeTest, ADatabaseThatRefusesConnectionsIsLoggedWithItsOwnText) {
  ASSERT_EQ(status().status, 200u);
  LogCapture logs;
  database_.refuse_connections(true);
  // The reply is kept and the database opened again before anything is asserted, so a failed
  // assertion cannot leave it refusing connections.
  const auto refused = status();
  database_.refuse_connections(false);

  expect_generic_500(refused);
  const auto lines = probe_failures(logs);
  ASSERT_EQ(lines.size(), 1u);
  // The server's reason belongs in the log alone; the next check looks for a word of it in the
  // body the caller got.
  EXPECT_NE(lines[0].find("is not currently accepting connections"), std::string::npos) << lines[0];
  EXPECT_EQ(refused.body.find("accepting"), std::string::npos);
  // Once the database takes connections again, so does the probe.
  EXPECT_EQ(status().status, 200u);
}

}  // namespace
}  // namespace quorvel::testing::developer_test
