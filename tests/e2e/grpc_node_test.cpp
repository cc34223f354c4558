// The built server spoken to over gRPC by a Node.js client (@grpc/grpc-js) that loads
// proto/cindral.proto at run time, as an SDK written in another language does: the contract,
// the messages and the compression agree beyond our own grpc++ code on both sides.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::grpc_node_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Bounds each wait separately: the server's start, each Node process and the stream's first
// updates.
constexpr auto kTimeout = 60s;

// The Node client running `calls` against the gRPC port; it prints one JSON line per outcome
// (and per update of a stream).
std::unique_ptr<ChildProcess> start_node_client(int grpc_port, const json& calls) {
  // Hands back the process while it is still running, so a caller can watch its output and act in
  // between, as the stream part does, before finished_lines() collects the rest. All calls go in
  // as a single JSON argument.
  return std::make_unique<ChildProcess>(ProcessOptions{
      .program = "/usr/bin/env",
      .args = {"node", std::string(QUORVEL_NODE_CLIENT_DIR) + "/sdk_client.mjs",
               QUORVEL_PROTO_FILE, fmt::format("127.0.0.1:{}", grpc_port), calls.dump()},
      .working_dir = QUORVEL_NODE_CLIENT_DIR,
      .env = {}});
}

// Its lines, once it has ended.
std::vector<json> finished_lines(ChildProcess& node) {
  // The output is read only after the exit, so no line is missing or cut short. A timeout gives an
  // empty optional, which does not equal 0 and so fails the check below as well.
  const auto status = node.wait_for_exit(kTimeout);
  // An expectation rather than an assertion: the lines are still parsed and returned after a bad
  // exit, and the caller's check on their number decides whether the test goes on.
  EXPECT_EQ(status, 0) << node.output()
                       << "\n(the client's packages come from scripts/setup: npm ci in "
                       << QUORVEL_NODE_CLIENT_DIR << ")";
  std::vector<json> lines;
  std::istringstream text(node.output());
  for (std::string line; std::getline(text, line);) {
    // A line that is not JSON is kept as a discarded value, so it shows up as a wrong number of
    // lines or a failed comparison instead of an exception.
    if (!line.empty()) lines.push_back(json::parse(line, nullptr, false));
  }
  return lines;
}

// Runs two Node processes against one server. The first makes a batch of single calls, whose
// outcomes are compared by position; the second holds a stream open while the test changes a flag
// over REST.
TEST(GrpcFromNode, EvaluatesLooksUpAndStreamsFlags) {
  TestDatabase database;
  TempDir dir;
  // Both files have to exist before the server is started below with this directory as its working
  // directory.
  dir.write("logging.yaml", kServerLogging);
  dir.write("config.toml", kServerConfig);
  ChildProcess server(ProcessOptions{.program = QUORVEL_SERVER_BINARY,
                                     .working_dir = dir.path(),
                                     .env = {{"DATABASE_URL", database.url()},
                                             {"QUORVEL_ENCRYPTION_KEY", kServerEncryptionKey},
                                             {"QUORVEL_DISABLE_SCHEDULERS", "1"},
                                             {"CINDRAL_CONFIG", std::nullopt}}});
  ASSERT_TRUE(server.wait_for_output(kHttpListening, kTimeout)) << server.output();
  // The HTTP line alone does not show that the gRPC line has been printed, and the gRPC port is
  // parsed from this output next.
  ASSERT_TRUE(server.wait_for_output("gRPC server listening on ", kTimeout)) << server.output();
  const int grpc_port = grpc_listening_port(server.output());
  ASSERT_NE(grpc_port, 0) << server.output();
  HttpClient http("127.0.0.1", http_listening_port(server.output()));
  // Without a token no Authorization header is sent, which is how the administrator is created and
  // logs in. The later calls pass the token from that login.
  auto send = [&](std::string_view method, std::string_view target, const json& body,
                  std::string_view token = {}) {
    Headers headers{{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
    return http.request(method, target, headers, body.dump());
  };

  // An administrator and a team through the API; the environment and flags in the tables.
  ASSERT_EQ(send("POST", "/api/v1/admins",
                 json{{"username", "root"},
                      {"password", "root-password"},
                      {"firstName", "Grace"},
                      {"lastName", "Hopper"},
                      {"email", "root@example.com"}})
                .status,
            201u);
  const auto login =
      send("POST", "/api/v1/auth/login", json{{"username", "root"}, {"password", "root-password"}});
  ASSERT_EQ(login.status, 200u) << login.body;
  const std::string admin = login.json()["token"];
  const auto team = send("POST", "/api/v1/teams", json{{"name", "Payments"}}, admin);
  ASSERT_EQ(team.status, 201u) << team.body;
  const std::string team_id = team.json()["id"];

  // new-checkout: for country nz or au, once checkout-open (no criteria) lets it.
  const std::string environment = Uuid::v4().to_string();
  // The ids are made here rather than by the database, so the rows below can refer to each other
  // in one go and the test can compare them with the replies later.
  const std::string flag = Uuid::v4().to_string();
  const std::string gate = Uuid::v4().to_string();
  const std::string stage = Uuid::v4().to_string();
  const std::string gate_stage = Uuid::v4().to_string();
  const std::string criterion = Uuid::v4().to_string();
  const std::string group = Uuid::v4().to_string();
  auto pool = db::Pool::connect(database.url());
  ASSERT_TRUE(pool.has_value()) << pool.error().debug();
  // PostgreSQL takes several statements in one call only without bound parameters, so the ids are
  // formatted into the text. Rows come before the rows that refer to them. A literal brace added
  // to this SQL would have to be doubled for fmt.
  const auto setup = (*pool)->exec(fmt::format(
      R"(INSERT INTO environments (id, name, active, team_id) VALUES ('{env}', 'prod', TRUE, '{team}');
         INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) VALUES
           ('{flag}', 'new-checkout', 'Simple', '{team}', 'active'),
           ('{gate}', 'checkout-open', 'Simple', '{team}', 'active');
         INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES ('{flag}', '{gate}');
         INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index,
           position, status, enabled) VALUES
           ('{stage}', '{flag}', '{env}', 0, 'pos-0', 'DEPLOYED', TRUE),
           ('{gate_stage}', '{gate}', '{env}', 0, 'pos-0', 'DEPLOYED', TRUE);
         INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode)
           VALUES ('{criterion}', '{stage}', 0, 'WEIGHTED_SPLIT');
         INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES ('{group}', '{criterion}', 'AND');
         INSERT INTO rule_conditions (group_id, context_key, operator, value, order_index) VALUES
           ('{group}', 'country', 'IN', '["nz", "au"]', 0))",
      fmt::arg("env", environment), fmt::arg("team", team_id), fmt::arg("flag", flag),
      fmt::arg("gate", gate), fmt::arg("stage", stage), fmt::arg("gate_stage", gate_stage),
      fmt::arg("criterion", criterion), fmt::arg("group", group)));
  ASSERT_TRUE(setup.has_value()) << setup.error().debug();

  // The SDK client through the API: its key is shown once, here.
  const auto client = send("POST", "/api/v1/teams/" + team_id + "/clients",
                           json{{"name", "node sdk"},
                                {"environmentId", environment},
                                {"clientType", "BACKEND"}},
                           admin);
  ASSERT_EQ(client.status, 201u) << client.body;
  const std::string client_id = client.json()["id"];
  // What the REST API calls apiKey is sent as client_secret in the gRPC requests.
  const std::string secret = client.json()["apiKey"];

  // Builds one call for the script. The context turns from an object into a list of entries:
  // {"country": "nz"} becomes [{"key": "country", "value": "nz"}], and an empty object becomes an
  // empty list.
  auto evaluate = [&](std::string key, json context, bool gzip = false) {
    json entries = json::array();
    for (const auto& [name, value] : context.items()) {
      entries.push_back({{"key", name}, {"value", value}});
    }
    return json{{"method", "Evaluate"},
                {"gzip", gzip},
                {"request",
                 {{"feature_key", key},
                  {"environment_id", environment},
                  {"context", entries},
                  {"client_id", client_id},
                  {"client_secret", secret}}}};
  };
  // Each of these two starts as a valid request and has one field replaced, so a refusal can be
  // put down to that field alone.
  json wrong_secret = evaluate("new-checkout", json::object());
  wrong_secret["request"]["client_secret"] = "not the key";
  json other_environment = evaluate("new-checkout", json::object());
  other_environment["request"]["environment_id"] = Uuid::v4().to_string();

  // The order matters: outcomes[i] below is read as the answer to calls[i], so a call added in the
  // middle shifts the indexes after it. The elements are objects, not pairs that start with a
  // string, so the braces make an array of eight.
  const json calls = {
      evaluate("new-checkout", {{"country", "nz"}}),
      evaluate("new-checkout", {{"country", "us"}}),
      evaluate("new-checkout", {{"country", "au"}}, true),
      evaluate("missing", json::object()),
      wrong_secret,
      other_environment,
      {{"method", "GetFeatureByKey"},
       {"request",
        {{"feature_key", "new-checkout"}, {"client_id", client_id}, {"client_secret", secret}}}},
      {{"method", "GetClientInfo"},
       {"gzip", true},
       {"request", {{"client_id", client_id}, {"client_secret", secret}}}},
  };
  auto node = start_node_client(grpc_port, calls);
  const std::vector<json> outcomes = finished_lines(*node);
  // Guards the indexing below; a missing or extra line would also pair outcomes with the wrong
  // calls.
  ASSERT_EQ(outcomes.size(), calls.size());

  // Yields the reply only for code 0, and null for a refusal or a line without a code, so a failed
  // call cannot pass for enabled = false.
  auto answered = [](const json& outcome) {
    return outcome.value("code", -1) == 0 ? outcome["reply"] : json(nullptr);
  };
  // The rule lists nz and au, and the gate has no criteria of its own: nz gives true, us gives
  // false, and au gives true again, this time with gzip asked for.
  EXPECT_EQ(answered(outcomes[0]), (json{{"enabled", true}})) << outcomes[0];
  EXPECT_EQ(answered(outcomes[1]), (json{{"enabled", false}})) << outcomes[1];
  EXPECT_EQ(answered(outcomes[2]), (json{{"enabled", true}})) << outcomes[2];
  // The refusals are compared whole, so a change to the server's wording fails here too. The codes
  // are gRPC's own: 5 is NOT_FOUND, 16 UNAUTHENTICATED and 7 PERMISSION_DENIED.
  EXPECT_EQ(outcomes[3], (json{{"code", 5},
                               {"message", "feature with given key not found for client's team"},
                               {"reply", nullptr}}));
  EXPECT_EQ(outcomes[4],
            (json{{"code", 16}, {"message", "invalid client_secret"}, {"reply", nullptr}}));
  EXPECT_EQ(outcomes[5], (json{{"code", 7},
                               {"message", "environment_id does not match the client's environment"},
                               {"reply", nullptr}}));
  // The lookup wraps the flag in a "feature" object. Its id has to be the one inserted above,
  // which shows that the key was resolved within the client's team.
  const json feature = answered(outcomes[6]).value("feature", json());
  EXPECT_EQ(feature.value("id", ""), flag) << outcomes[6];
  EXPECT_EQ(feature.value("key", ""), "new-checkout");
  EXPECT_EQ(feature.value("team_id", ""), team_id);
  EXPECT_EQ(answered(outcomes[7]).value("name", ""), "node sdk") << outcomes[7];

  // An update stream: the team's two flags as a snapshot, then a change made through the API
  // arrives as an UPSERT, after which the client ends the call itself.
  const json subscribe = {{"method", "StreamUpdates"},
                          {"until_upsert", "new-checkout"},
                          {"request",
                           {{"client_id", client_id},
                            {"client_secret", secret},
                            {"environment_id", environment}}}};
  auto streaming = start_node_client(grpc_port, json::array({subscribe}));
  // The change has to wait for this line, which follows the two snapshot entries. Made earlier, it
  // could already be part of the snapshot, and no separate UPSERT would arrive to end the client.
  // The match is on raw text, so it relies on "action" being printed first.
  ASSERT_TRUE(streaming->wait_for_output(R"({"action":5)", kTimeout)) << streaming->output();
  const auto changed = send("PUT", "/api/v1/stages/" + stage + "/criteria",
                            json::array({{{"priority", 0}}}), admin);
  // Integer division accepts any 2xx status: 200 and 204 both give 2, while 404 gives 4.
  ASSERT_EQ(changed.status / 100, 2u) << changed.body;
  const std::vector<json> updates = finished_lines(*streaming);
  // Two snapshot entries, the action 5 line, the UPSERT and the closing status make five.
  ASSERT_EQ(updates.size(), 5u) << streaming->output();
  // The snapshot's order is the server's; both flags are in it once.
  std::set<std::string> snapshot = {updates[0].value("key", ""), updates[1].value("key", "")};
  EXPECT_EQ(updates[0].value("action", -1), 2);
  EXPECT_EQ(updates[1].value("action", -1), 2);
  // As a set, the keys match in either order, while the same flag sent twice would leave one
  // element and fail.
  EXPECT_EQ(snapshot, (std::set<std::string>{"new-checkout", "checkout-open"}));
  EXPECT_EQ(updates[2].value("action", -1), 5);
  // Compared whole: the update names the dependent flag whose stage was changed, not its gate.
  EXPECT_EQ(updates[3], (json{{"action", 0}, {"key", "new-checkout"}}));
  // Cancelled by the client: grpc-js reports CANCELLED (1).
  EXPECT_EQ(updates[4].value("code", -1), 1) << updates[4];
}

}  // namespace
}  // namespace quorvel::testing::grpc_node_test
