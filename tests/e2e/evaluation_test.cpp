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
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::evaluation_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kTimeout = 60s;
constexpr const char* kListening = kHttpListening;

// One server process in a folder of its own, over the given database.
class Server {
 public:
  explicit Server(const std::string& database_url) {
    dir_.write("logging.yaml", kServerLogging);
    dir_.write("config.toml", kServerConfig);
    process_ = std::make_unique<ChildProcess>(
        ProcessOptions{.program = QUORVEL_SERVER_BINARY,
                       .working_dir = dir_.path(),
                       .env = {{"DATABASE_URL", database_url},
                               {"QUORVEL_ENCRYPTION_KEY", kServerEncryptionKey},
                               {"QUORVEL_DISABLE_SCHEDULERS", "1"},
                               {"CINDRAL_CONFIG", std::nullopt}}});
  }

  // Waits for the HTTP listener (start-up has applied the migrations by then).
  bool ready() { return process_->wait_for_output(kListening, kTimeout); }

  HttpReply send(std::string_view method, std::string_view target, const json& body,
                 std::string_view token = {}) {
    if (!client_)
      client_ = std::make_unique<HttpClient>("127.0.0.1", http_listening_port(output()));
    Headers headers{{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
    return client_->request(method, target, headers, body.dump());
  }

  std::string output() const { return process_->output(); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<HttpClient> client_;
};

TEST(TwoServers, AnswerTheSameVariantsForTheSameKeys) {
  TestDatabase database;
  Server first(database.url());
  ASSERT_TRUE(first.ready()) << first.output();

  // An administrator, a team and a system client that may evaluate, made through the API.
  ASSERT_EQ(first.send("POST", "/api/v1/admins",
                       json{{"username", "root"},
                            {"password", "root-password"},
                            {"firstName", "Grace"},
                            {"lastName", "Hopper"},
                            {"email", "root@example.com"}})
                .status,
            201u);
  const auto login = first.send("POST", "/api/v1/auth/login",
                                json{{"username", "root"}, {"password", "root-password"}});
  ASSERT_EQ(login.status, 200u) << login.body;
  const std::string admin = login.json()["token"];
  const auto team = first.send("POST", "/api/v1/teams", json{{"name", "Payments"}}, admin);
  ASSERT_EQ(team.status, 201u) << team.body;
  const std::string team_id = team.json()["id"];
  const auto client = first.send("POST", "/api/v1/teams/" + team_id + "/system-clients",
                                 json{{"name", "sdk"},
                                      {"expiresAt", "2999-01-01T00:00:00Z"},
                                      {"scopes", {"evaluate"}}},
                                 admin);
  ASSERT_EQ(client.status, 201u) << client.body;
  const std::string token = client.json()["token"];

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

  Server second(database.url());
  ASSERT_TRUE(second.ready()) << second.output();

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
  const auto answers_blocked = [&](Server& server) {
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
