// Requests that keep arriving while the database refuses every connection: each is answered as
// before, and the log holds each failure once rather than once per request.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "support/log_capture.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::database_outage_test {
namespace {

TEST(DatabaseOutageTest, RequestsAreAnsweredAsBeforeAndEachFailureIsLoggedOnce) {
  TestApp app;
  const std::string token = app.admin_token();
  ASSERT_EQ(app.request("GET", "/api/v1/teams", token).status, 200u);

  LogCapture logs;
  app.database().refuse_connections(true);
  const auto first = app.request("GET", "/api/v1/teams", token);
  for (int i = 0; i < 10; ++i) {
    const auto again = app.request("GET", "/api/v1/teams", token);
    EXPECT_EQ(again.status, first.status);
    EXPECT_EQ(again.body, first.body);
  }
  app.database().refuse_connections(false);
  EXPECT_EQ(first.status, 500u);
  EXPECT_EQ(first.body.find("accepting"), std::string::npos) << first.body;
  EXPECT_EQ(app.request("GET", "/api/v1/teams", token).status, 200u);

  std::map<std::pair<std::string, std::string>, int> repeats;
  int recoveries = 0;
  for (const auto& record : logs.records()) {
    if (record.level < spdlog::level::warn) continue;
    ++repeats[{record.target, record.message}];
    recoveries += record.message.starts_with("Database reachable again after ");
  }
  EXPECT_FALSE(repeats.empty());
  for (const auto& [line, times] : repeats) {
    EXPECT_EQ(times, 1) << line.first << " - " << line.second;
  }
  EXPECT_EQ(recoveries, 1);
}

}  // namespace
}  // namespace quorvel::testing::database_outage_test
