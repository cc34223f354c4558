// Two server processes on one database, as a deployment behind a load balancer runs them: for
// the same flag, environment and targeting keys both answer the same variants, so a caller
// whose requests land on either server sees one rollout.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::evaluation_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kTimeout = 60s;

TEST(TwoServers, AnswerTheSameVariantsForTheSameKeys) {
  TestDatabase database;
  ServerProcess first(QUORVEL_SERVER_BINARY, database.url());
  ASSERT_TRUE(first.wait_for_http(kTimeout)) << first.output();

  // An administrator, a team and a system client that may evaluate, made through the API.
  const auto made = set_up_evaluating_team(first, "Payments");
  ASSERT_TRUE(made) << made.error();
  const std::string& team_id = made->team_id;
  const std::string& token = made->client_token;

  // A three-way split behind a rule and a dependency, written straight into the tables.
  const std::string environment = Uuid::v4().to_string();
  const std::string flag = Uuid::v4().to_string();
  const std::string gate = Uuid::v4().to_string();
  const std::string stage = Uuid::v4().to_string();
  const std::string gate_stage = Uuid::v4().to_string();
  const std::string criterion = Uuid::v4().to_string();
  const std::string group = Uuid::v4().to_string();
  auto pool = db::Pool::connect(database.url());
  ASSERT_TRUE(pool.has_value()) << pool.error().debug();
  const auto setup = (*pool)->exec(fmt::format(
      R"(INSERT INTO environments (id, name, active, team_id) VALUES ('{env}', 'prod', TRUE, '{team}');
         INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) VALUES
           ('{flag}', 'checkout-layout', 'Contextual', '{team}', 'active'),
           ('{gate}', 'checkout-enabled', 'Simple', '{team}', 'active');
         INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES ('{flag}', '{gate}');
         INSERT INTO feature_variants (feature_id, control, value, value_type) VALUES
           ('{flag}', 'grid', '"grid"', 'string'), ('{flag}', 'list', '"list"', 'string'),
           ('{flag}', 'cards', '"cards"', 'string');
         INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index,
           position, status, enabled) VALUES
           ('{stage}', '{flag}', '{env}', 0, 'pos-0', 'DEPLOYED', TRUE),
           ('{gate_stage}', '{gate}', '{env}', 0, 'pos-0', 'DEPLOYED', TRUE);
         INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode)
           VALUES ('{criterion}', '{stage}', 0, 'WEIGHTED_SPLIT');
         INSERT INTO variant_allocations (criteria_id, variant_control, weight) VALUES
           ('{criterion}', 'grid', 34), ('{criterion}', 'list', 33), ('{criterion}', 'cards', 33);
         INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES ('{group}', '{criterion}', 'AND');
         INSERT INTO rule_conditions (group_id, context_key, operator, value, order_index) VALUES
           ('{group}', 'country', 'NOT_IN', '["us"]', 0))",
      fmt::arg("env", environment), fmt::arg("team", team_id), fmt::arg("flag", flag),
      fmt::arg("gate", gate), fmt::arg("stage", stage), fmt::arg("gate_stage", gate_stage),
      fmt::arg("criterion", criterion), fmt::arg("group", group)));
  ASSERT_TRUE(setup.has_value()) << setup.error().debug();

  ServerProcess second(QUORVEL_SERVER_BINARY, database.url());
  ASSERT_TRUE(second.wait_for_http(kTimeout)) << second.output();

  std::map<std::string, int> served;
  for (int i = 0; i < 120; ++i) {
    SCOPED_TRACE(i);
    const json body = {{"featureKey", "checkout-layout"},
                       {"context", {{"country", i % 10 == 0 ? "us" : "de"}}},
                       {"targetingKey", fmt::format("user-{}", i)},
                       {"environmentId", environment}};
    const auto on_first = first.send("POST", "/api/v1/evaluate", body, token);
    const auto on_second = second.send("POST", "/api/v1/evaluate", body, token);
    ASSERT_EQ(on_first.status, 200u) << on_first.body;
    EXPECT_EQ(on_second.status, 200u) << on_second.body;
    EXPECT_EQ(on_second.body, on_first.body);
    served[on_first.json()["variant"].is_null() ? "none" : on_first.json()["variant"]] += 1;
  }
  // Every variant of the split is served, and the excluded country gets none.
  EXPECT_EQ(served.size(), 4u);
  EXPECT_EQ(served["none"], 12);

  // A change committed by another process reaches both servers through the database's change
  // notifications: the gate closes on each of them.
  const auto closed =
      (*pool)->exec("UPDATE features SET kill_switch_enabled = FALSE WHERE id = $1", gate);
  ASSERT_TRUE(closed.has_value()) << closed.error().debug();
  const json body = {{"featureKey", "checkout-layout"},
                     {"targetingKey", "user-1"},
                     {"environmentId", environment}};
  const std::string blocked =
      R"({"flagKey":"checkout-layout","value":false,"variant":null,"reason":"DISABLED","errorCode":null})";
  // Generous against a loaded machine; the promptness itself is the two-process test's subject.
  const auto answers_blocked = [&](ServerProcess& server) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string answer;
    do {
      answer = server.send("POST", "/api/v1/evaluate", body, token).body;
      if (answer == blocked) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
    return answer;
  };
  EXPECT_EQ(answers_blocked(first), blocked);
  EXPECT_EQ(answers_blocked(second), blocked);
}

}  // namespace
}  // namespace quorvel::testing::evaluation_test
