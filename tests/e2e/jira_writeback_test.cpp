// The server binary writing back to a throwaway Jira site over plain HTTP (allowed by its
// configuration): a team's integration with write-back on and a credential, a flag linked to an
// issue, and the flag's deployment reaching the issue as a comment and a remote link, sent by
// the background loops with the credential as Basic authentication.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/uuid.hpp"
#include "crypto/base64.hpp"
#include "database/pool.hpp"
#include "support/integrations/fake_jira.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"
#include "support/eventually.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::jira_writeback_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs a real server process against a fake Jira that keeps the calls it receives, then compares
// those calls with what the setup put in. Setup goes partly through endpoints and partly through
// SQL, which supplies the rows the deployment starts from. The order matters: the cursor row must
// exist before the issue is linked and the stage deployed, and both Jira calls must have arrived
// before their contents are read. Delivery runs apart from the requests that cause it, so the test
// polls, each wait bounded by this time-out.
constexpr auto kTimeout = 60s;
constexpr std::string_view kRequesterRole = "00000000-0000-0000-0000-000000000002";
constexpr std::string_view kEmail = "bot@example.com";
constexpr std::string_view kToken = "cloud-token-e2e";

// Gives a copy of the first recorded call whose method and path both match exactly, or nothing
// while none has arrived, so it serves as a polling condition as well as a lookup. A later call to
// the same path is not looked at.
std::optional<FakeJiraCall> call_to(const FakeJira& jira, std::string_view method,
                                    std::string_view path) {
  for (const auto& call : jira.calls()) {
    if (call.method == method && call.path == path) return call;
  }
  return std::nullopt;
}

TEST(JiraWriteback, ALinkedFlagsDeploymentReachesTheIssueAsACommentAndARemoteLink) {
  TestDatabase database;
  FakeJira jira;
  // Loopback is refused as an outbound target unless listed, and Jira over plain http needs its
  // own switch, so the calls awaited below depend on both settings.
  ServerProcess server(QUORVEL_SERVER_BINARY, database.url(),
                       ServerOptions{.extra_config = "[jira]\nallow_insecure_http = true\n"
                                                     "[network]\noutbound_allow = [\"127.0.0.1\"]\n",
                                     .env = {{"QUORVEL_DISABLE_SCHEDULERS", std::nullopt}}});
  ASSERT_TRUE(server.wait_for_http(kTimeout)) << server.output();
  auto admin = sign_in_first_admin(server);
  ASSERT_TRUE(admin) << admin.error();

  const auto team = server.send("POST", "/api/v1/teams", json{{"name", "Payments"}}, *admin);
  ASSERT_EQ(team.status, 201u) << team.body;
  const std::string team_id = team.json()["id"];

  // A flag whose production stage is approved, and a requester of the team who deploys it.
  const std::string environment = Uuid::v4().to_string();
  // Chosen here rather than read back, because the SQL inserts the row under this id and the
  // request path and the expected remote link name it again.
  const std::string flag = Uuid::v4().to_string();
  const std::string stage = Uuid::v4().to_string();
  const auto deployer = server.send("POST", "/api/v1/users",
                                    json{{"username", "dana"},
                                         {"password", "dana-password-1"},
                                         {"firstName", "Dana"},
                                         {"lastName", "Scully"},
                                         {"email", "dana@example.com"},
                                         {"isAdmin", false}},
                                    *admin);
  ASSERT_EQ(deployer.status, 201u) << deployer.body;
  const std::string deployer_id = deployer.json()["id"];
  auto pool = db::Pool::connect(database.url());
  ASSERT_TRUE(pool.has_value()) << pool.error().debug();
  // The environment and the flag go in before the stage that refers to them. The stage starts as
  // DEPLOYMENT_APPROVED, the state from which the DEPLOYED request is made below. The user gets
  // both the team and the requester role, and the temporary-password mark is cleared before the
  // login that follows.
  const auto setup = (*pool)->exec(fmt::format(
      R"(INSERT INTO environments (id, name, active, team_id) VALUES ('{env}', 'production', TRUE, '{team}');
         INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) VALUES
           ('{flag}', 'new-checkout', 'Simple', '{team}', 'active');
         INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index,
           position, status) VALUES ('{stage}', '{flag}', '{env}', 0, 'pos-0', 'DEPLOYMENT_APPROVED');
         INSERT INTO user_teams (user_id, team_id) VALUES ('{user}', '{team}');
         INSERT INTO user_roles (user_id, role_id) VALUES ('{user}', '{role}');
         UPDATE users SET is_temporary_password = FALSE WHERE id = '{user}')",
      fmt::arg("env", environment), fmt::arg("team", team_id), fmt::arg("flag", flag),
      fmt::arg("stage", stage), fmt::arg("user", deployer_id), fmt::arg("role", kRequesterRole)));
  ASSERT_TRUE(setup.has_value()) << setup.error().debug();
  // Signing in as dana rather than reusing the administrator's token matters later: the Jira
  // comment is expected to name her as the one who deployed.
  const auto login = server.send("POST", "/api/v1/auth/login",
                                 json{{"username", "dana"}, {"password", "dana-password-1"}});
  ASSERT_EQ(login.status, 200u) << login.body;
  const std::string dana = login.json()["token"];

  // The integration, with write-back to the fake Jira over http.
  const auto integration = server.send(
      "POST", "/api/v1/teams/" + team_id + "/jira-integrations",
      json{{"name", "Jira"}, {"environmentField", "labels"}, {"jiraBaseUrl", jira.base_url()}},
      *admin);
  ASSERT_EQ(integration.status, 201u) << integration.body;
  const std::string integration_id = integration.json()["integration"]["id"];
  const auto writeback =
      server.send("PUT", "/api/v1/jira-integrations/" + integration_id + "/writeback",
                  json{{"enabled", true},
                       {"comments", true},
                       {"remoteLink", true},
                       {"authKind", "cloud_basic"},
                       {"accountEmail", kEmail},
                       {"credential", kToken}},
                  *admin);
  ASSERT_EQ(writeback.status, 200u) << writeback.body;

  // The capture reads only what follows its first pass.
  ASSERT_TRUE(eventually([&] {
    // A link or deployment made before this row exists could be passed over and never reach Jira.
    // A failed query counts as "not yet" and is tried again.
    const auto rows = (*pool)->exec("SELECT count(*) FROM jira_writeback_cursor");
    return rows && std::string((*rows)[0][0].c_str()) == "1";
  }, kTimeout)) << server.output();

  const auto link = server.send("POST", "/api/v1/features/" + flag + "/external-links",
                                json{{"system", "jira"}, {"externalKey", "OPS-42"}}, *admin);
  ASSERT_EQ(link.status, 201u) << link.body;
  // Comes after the link, so that the flag already has OPS-42 to report to when its deployment is
  // captured.
  const auto deployed = server.send("POST", "/api/v1/stages/" + stage + "/request-change",
                                    json{{"request", "DEPLOYED"}}, dana);
  ASSERT_EQ(deployed.status, 200u) << deployed.body;

  const std::string comment_path = "/rest/api/3/issue/OPS-42/comment";
  const std::string link_path = "/rest/api/3/issue/OPS-42/remotelink";
  ASSERT_TRUE(eventually([&] {
    // The two calls may arrive in either order. The dereferences further down rely on this wait,
    // since a time-out ends the test before them.
    return call_to(jira, "POST", comment_path) && call_to(jira, "POST", link_path);
  }, kTimeout)) << server.output();

  // Basic authentication encodes the account e-mail and the token joined by a colon, so this ties
  // both values from the write-back settings to what was sent.
  const std::string basic =
      "Basic " + crypto::base64_encode(std::string(kEmail) + ":" + std::string(kToken));
  const auto comment = *call_to(jira, "POST", comment_path);
  EXPECT_EQ(comment.authorization, basic);
  // Searched for as a substring because the body is a JSON document around the text. "production"
  // is the environment's name from the SQL, and "dana" the username.
  EXPECT_NE(comment.body.find("Deployed to production by dana"), std::string::npos) << comment.body;
  const auto remote_link = *call_to(jira, "POST", link_path);
  EXPECT_EQ(remote_link.authorization, basic);
  const json link_body = json::parse(remote_link.body);
  // Jira recognises a remote link by its globalId, so it is built from the flag's id, which stays
  // the same if the flag is renamed.
  EXPECT_EQ(link_body["globalId"], "quorvel:feature:" + flag);
  EXPECT_EQ(link_body["object"]["url"], "http://localhost:5173/features/" + flag);
  EXPECT_TRUE(link_body["object"]["title"].get<std::string>().starts_with("Quorvel: new-checkout"))
      << link_body;

  // Every job the deployment and the link gave is recorded as sent.
  EXPECT_TRUE(eventually([&] {
    // The first count must be 0 and the second must not. With one of two jobs still waiting the
    // row is 1 and 2, so polling goes on; an empty table gives 0 and 0, which the second condition
    // rejects.
    const auto rows = (*pool)->exec(
        "SELECT count(*) FILTER (WHERE status <> 'sent'), count(*) FROM jira_outbound_jobs");
    return rows && std::string((*rows)[0][0].c_str()) == "0" &&
           std::string((*rows)[0][1].c_str()) != "0";
  }, kTimeout));
  // Checked last, so the output searched covers both storing the credential and sending with it.
  EXPECT_EQ(server.output().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing::jira_writeback_test
