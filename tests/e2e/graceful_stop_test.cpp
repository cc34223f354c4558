// The server binary stopped by SIGTERM right after a burst of requests: every access decision
// record and every last use that the requests left for writing is in the database once the
// process has ended.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::graceful_stop_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kTimeout = 60s;

TEST(GracefulStop, WritesEveryRecordTheRequestsLeftBehind) {
  TestDatabase database;
  ServerProcess server(QUORVEL_SERVER_BINARY, database.url());
  ASSERT_TRUE(server.wait_for_http(kTimeout)) << server.output();

  const auto made = set_up_evaluating_team(server, "Home");
  ASSERT_TRUE(made) << made.error();
  const std::string& admin = made->admin_token;
  const std::string& token = made->client_token;
  const std::string& client_id = made->client_id;

  // The system client's calls note its last use (no flag exists, which the guard does not
  // mind); the uses after the first wait to be written together.
  Timestamp last_call;
  for (int i = 0; i < 3; ++i) {
    last_call = now();
    const auto evaluated = server.send(
        "POST", "/api/v1/evaluate",
        json{
            {"featureKey", "missing"}, {"targetingKey", "user-1"}, {"environmentId", "production"}},
        token);
    ASSERT_EQ(evaluated.status, 404u) << evaluated.body;
  }

  // Each team creation is decided, and the decision recorded, by the access policy; the last
  // records are still waiting for their batch when the signal comes.
  constexpr int kTeams = 12;
  for (int i = 0; i < kTeams; ++i) {
    const auto team =
        server.send("POST", "/api/v1/teams", json{{"name", "Team " + std::to_string(i)}}, admin);
    ASSERT_EQ(team.status, 201u) << team.body;
  }

  server.process().send_signal(SIGTERM);
  ASSERT_EQ(server.process().wait_for_exit(kTimeout), 0) << server.output();

  auto pool = db::Pool::connect(database.url());
  ASSERT_TRUE(pool.has_value()) << pool.error().debug();
  const auto count = (*pool)->exec(
      "SELECT count(*) FROM activity_log WHERE activity_type = 'policy_allow' "
      "AND metadata->>'action' = 'create_team'");
  ASSERT_TRUE(count.has_value()) << count.error().debug();
  EXPECT_EQ((*count)[0][0].as<int>(), kTeams + 1);
  // The clocks of the test and the server are one machine's.
  const auto used = (*pool)->exec(
      "SELECT (c.last_used_at >= $2)::text || '/' || (t.last_used_at >= $2)::text "
      "FROM system_clients c JOIN system_client_tokens t ON t.system_client_id = c.id "
      "WHERE c.id = $1",
      Uuid::parse(client_id).value(), last_call);
  ASSERT_TRUE(used.has_value()) << used.error().debug();
  ASSERT_EQ(used->size(), 1u);
  EXPECT_EQ(std::string((*used)[0][0].c_str()), "true/true");
}

}  // namespace
}  // namespace quorvel::testing::graceful_stop_test
