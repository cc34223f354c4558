// A dashboard's live stream opened from Node.js with the `ws` package, as the web UI opens one:
// its first document counts nothing, and an evaluation pushed over gRPC brings a new document
// that counts it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

namespace quorvel::testing::dashboard_stream_e2e_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Applies to each wait on its own, so a run that keeps stalling can last several times this long
// before it fails.
constexpr auto kTimeout = 60s;

// Gives one JSON value per non-empty line. With exceptions turned off, a line that is not JSON
// becomes a discarded value instead of throwing, and it still counts towards the size, so stray
// output from the client fails the check for exactly two documents.
std::vector<json> lines_of(const std::string& output) {
  std::vector<json> lines;
  std::istringstream text(output);
  for (std::string line; std::getline(text, line);) {
    if (!line.empty()) lines.push_back(json::parse(line, nullptr, false));
  }
  return lines;
}

TEST(DashboardStreamFromNode, AnEvaluationBringsANewDocument) {
  TestDatabase database;
  ServerProcess server(QUORVEL_SERVER_BINARY, database.url());
  ASSERT_TRUE(server.wait_for_http(kTimeout)) << server.output();
  auto set_up = set_up_evaluating_team(server, "Payments");
  ASSERT_TRUE(set_up) << set_up.error();
  const std::string& admin = set_up->admin_token;
  const std::string& team_id = set_up->team_id;

  const auto environment = server.send("POST", "/api/v1/teams/" + team_id + "/environments",
                                       json{{"name", "prod"}, {"active", true}}, admin);
  ASSERT_EQ(environment.status, 201u) << environment.body;
  const std::string environment_id = environment.json()["id"];
  const auto client = server.send(
      "POST", "/api/v1/teams/" + team_id + "/clients",
      json{{"name", "node sdk"}, {"environmentId", environment_id}, {"clientType", "BACKEND"}},
      admin);
  ASSERT_EQ(client.status, 201u) << client.body;

  // The port is read back from what the server printed, and 0 is taken to mean that none was
  // found.
  const auto port = http_listening_port(server.output());
  ASSERT_NE(port, 0) << server.output();
  // The team and the administrator's token travel in the query string here, while the REST calls
  // above pass the token to send().
  ChildProcess stream(ProcessOptions{
      .program = "/usr/bin/env",
      .args = {"node", std::string(QUORVEL_NODE_CLIENT_DIR) + "/dashboard_stream.mjs",
               fmt::format("ws://127.0.0.1:{}/api/v1/ws?stream=evaluation-summary&period=24H"
                           "&teamId={}&token={}",
                           port, team_id, admin),
               "2"},
      .working_dir = QUORVEL_NODE_CLIENT_DIR,
      .env = {}});
  // The push must wait for this. If the evaluation came in before the first document was made,
  // that document could already count it, and no document with a zero count would appear.
  ASSERT_TRUE(stream.wait_for_output("\"totalEvaluations\":0", kTimeout))
      << stream.output() << "\n(the client's packages come from scripts/setup: npm ci in "
      << QUORVEL_NODE_CLIENT_DIR << ")";

  // A batch of one event. The explicit json::array calls keep the lists as arrays whatever their
  // elements look like. The secret is the apiKey from the reply that created the client.
  const json push =
      json::array({{{"method", "PushEvaluationEvents"},
                    {"request",
                     {{"events", json::array({{{"feature_key", "new-checkout"},
                                               {"environment_id", environment_id},
                                               {"client_id", client.json()["id"]},
                                               {"client_secret", client.json()["apiKey"]},
                                               {"evaluation_result", true},
                                               {"user_context", "user-1"},
                                               {"source", 1}}})}}}}});
  ChildProcess sdk(ProcessOptions{
      .program = "/usr/bin/env",
      .args = {"node", std::string(QUORVEL_NODE_CLIENT_DIR) + "/sdk_client.mjs", QUORVEL_PROTO_FILE,
               fmt::format("127.0.0.1:{}", grpc_listening_port(server.output())), push.dump()},
      .working_dir = QUORVEL_NODE_CLIENT_DIR,
      .env = {}});
  // A clean exit is not enough: this script also exits with 0 when a call is refused and reports
  // the refusal in its output. The next check therefore looks for code 0, which is OK in gRPC.
  ASSERT_EQ(sdk.wait_for_exit(kTimeout), 0) << sdk.output();
  ASSERT_NE(sdk.output().find("\"code\":0"), std::string::npos) << sdk.output();

  // The test never stops the stream, so the script has to end by itself within the limit.
  ASSERT_EQ(stream.wait_for_exit(kTimeout), 0) << stream.output();
  const auto documents = lines_of(stream.output());
  // Stops the test here on any other count, since the checks below index the second document.
  ASSERT_EQ(documents.size(), 2u) << stream.output();
  // One event with a true result from one user makes all three counts 1.
  EXPECT_EQ(documents[1]["totalEvaluations"], 1) << stream.output();
  EXPECT_EQ(documents[1]["successfulEvaluations"], 1);
  EXPECT_EQ(documents[1]["uniqueUsers"], 1);
  EXPECT_EQ(documents[1]["topFeatureKey"], "new-checkout");
}

}  // namespace
}  // namespace quorvel::testing::dashboard_stream_e2e_test
