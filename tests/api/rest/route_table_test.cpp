/*
 * Checks the route table as plain data, through the lists that configure_routes,
 * application_routes and api_routes return, and as behaviour, by sending requests to a server
 * built from app_settings. The helper application() makes a new state and server on each call, so
 * one test's requests leave nothing behind for another. Body limits and Allow values are read
 * straight from a built router, with no server running.
 */
#include <gtest/gtest.h>

#include "api/frame_fixture.hpp"
#include "rest/routes.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::route_table_test {
namespace {

// The application as start-up builds it, without a database and without the web UI.
std::unique_ptr<ApiServer> application() {
  // The state goes to the server as well as to app_settings, which sees it only by reference.
  // value() throws when the settings cannot be built, so a test stops there.
  auto state = std::make_shared<app::AppState>();
  return std::make_unique<ApiServer>(rest::app_settings(*state).value(), state);
}

TEST(RouteTable, HealthIsAnInlineGetOfTheApiScope) {
  const auto table = rest::configure_routes();
  ASSERT_FALSE(table.routes.empty());
  EXPECT_EQ(table.routes.front().pattern, "/api/v1/health");
  EXPECT_EQ(table.routes.front().method, "GET");
  EXPECT_TRUE(table.routes.front().runs_inline);
  EXPECT_EQ(table.routes[1].pattern, "/api/v1/openapi.json");
  for (const auto& route : table.routes) {
    SCOPED_TRACE(route.pattern);
    EXPECT_TRUE(route.pattern.starts_with("/api/v1/"));
  }
  // build reports a table it cannot accept through its result, so this covers the whole table and
  // not only the two patterns named above.
  EXPECT_TRUE(http::Router::build(rest::configure_routes()).has_value());
}

TEST(RouteTable, TheRootMetricPathComesFirstOutsideTheScopeAndOutOfTheDocument) {
  auto state = std::make_shared<app::AppState>();
  const auto table = rest::application_routes(*state);
  ASSERT_FALSE(table.routes.empty());
  EXPECT_EQ(table.routes.front().method, "POST");
  EXPECT_EQ(table.routes.front().pattern, "/metrics/track");
  EXPECT_EQ(table.routes.front().operation, "");
  // Operations are collected in table order, so the comparison below fixes their order and fails
  // if a third route appears under this prefix.
  std::vector<std::string> api_track;
  for (const auto& route : rest::api_routes()) {
    if (route.pattern.starts_with("/api/v1/metrics/track")) api_track.push_back(route.operation);
    EXPECT_NE(route.pattern, "/metrics/track");
  }
  EXPECT_EQ(api_track,
            (std::vector<std::string>{"track_metrics", "track_metrics_with_system_token"}));

  auto server = application();
  const auto document = server->client().get("/api/v1/openapi.json").json();
  EXPECT_TRUE(document["paths"].contains("/api/v1/metrics/track"));
  EXPECT_FALSE(document["paths"].contains("/metrics/track"));
}

TEST(RouteTable, TheApplicationAnswersHealthAndRefusesWhatItDoesNotKnow) {
  auto server = application();
  auto client = server->client();

  auto health = client.get("/api/v1/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.header("Content-Type"), "application/json");
  EXPECT_EQ(health.body, R"({"status":"ok","version":"2.0.1"})");

  // A known path with an unregistered method, such as DELETE on the OpenAPI document, is a plain
  // 404 here and not a 405.
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/health/extra"},
                                                        {"DELETE", "/api/v1/openapi.json"},
                                                        {"GET", "/api/v1/nothing"},
                                                        {"GET", "/"},  // no web UI configured
                                                        {"GET", "/config.js"},
                                                        {"GET", "/docsx"}}) {
    SCOPED_TRACE(method + " " + target);
    auto reply = client.request(method, target);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, "");
  }
}

TEST(RouteTable, TheScimScopeAndTheJiraResourceCarryTheirLimits) {
  http::RouteTable table = rest::configure_routes();
  auto router = http::Router::build(std::move(table));
  ASSERT_TRUE(router.has_value());
  EXPECT_EQ(router->match("POST", "/api/v1/integrations/jira/x/events").body_limit, 1024u * 1024u);
  EXPECT_EQ(router->match("POST", "/api/v1/scim/v2/Users").body_limit, 1024u * 1024u);
  // Neither method is registered for its path, so match reports the ones that are, in the form the
  // Allow header needs.
  EXPECT_EQ(router->match("GET", "/api/v1/integrations/jira/x/events").allow, "POST");
  EXPECT_EQ(router->match("PUT", "/api/v1/scim/v2/Users").allow, "GET, POST");
}

}  // namespace
}  // namespace quorvel::testing::route_table_test
