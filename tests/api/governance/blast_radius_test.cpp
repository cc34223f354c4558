// The blast-radius preview over HTTP: the environments of the flag's stages or of an explicit
// list (other teams' and unknown ids dropping out), the counts behind them, markers, warnings
// and summary, the refusals, and callers outside the flag's team.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::blast_radius_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

// Every test gets its own application and two teams. The helpers write rows straight into the
// tables, so a test decides exactly what the preview has to count, and the preview itself goes
// through HTTP.
class BlastRadiusTest : public ::testing::Test {
 protected:
  BlastRadiusTest()
      : team_(team_member_fixture::add_team(app_, "Payments")),
        other_team_(team_member_fixture::add_team(app_, "Search")),
        admin_(app_.admin_token()) {}

  // The name and type go into the SQL as they are, between plain quotes, so neither may contain a
  // single quote. The type is stored in the letter case given, which the tests rely on.
  Uuid add_environment(const Uuid& team, std::string_view name, std::string_view type) {
    const Uuid id = Uuid::v4();
    app_.execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id, environment_type) "
        "VALUES ({}, '{}', TRUE, {}, '{}')",
        quoted(id), name, quoted(team), type));
    return id;
  }
  // The evaluation count is written directly into the flag's row, so no traffic has to be
  // produced. Left at 0, it makes a flag that the preview warns about as having no recent traffic.
  Uuid add_flag(const Uuid& team, std::string_view key, long evaluations = 0) {
    const Uuid id = Uuid::v4();
    app_.execute(fmt::format(
        "INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage, "
        "evaluation_count_7d) VALUES ({}, '{}', 'Simple', {}, 'active', {})",
        quoted(id), key, quoted(team), evaluations));
    return id;
  }
  // The order fills both order_index and the position text, so order 1 gives 'pos-1'. Stages of
  // one flag should be given different orders.
  void add_stage(const Uuid& feature, const Uuid& environment, int order) {
    app_.execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status) VALUES ({}, {}, {}, {}, 'pos-{}', 'NOT_DEPLOYED')",
        quoted(Uuid::v4()), quoted(feature), quoted(environment), order, order));
  }
  // Fresh UUIDs in the name and the key hash keep clients distinct, so a test can add several to
  // the same environment.
  void add_client(const Uuid& team, const Uuid& environment) {
    app_.execute(fmt::format(
        "INSERT INTO clients (id, team_id, name, client_type, api_key_hash, environment_id) VALUES "
        "({}, {}, 'c-{}', 'Backend', 'k-{}', {})",
        quoted(Uuid::v4()), quoted(team), Uuid::v4().to_string(), Uuid::v4().to_string(),
        quoted(environment)));
  }
  void add_context(const Uuid& team) {
    app_.execute(fmt::format("INSERT INTO contexts (id, key, team_id) VALUES ({}, 'ctx-{}', {})",
                             quoted(Uuid::v4()), Uuid::v4().to_string(), quoted(team)));
  }
  // The first flag is the one that depends, the second the one depended on. Swapping them would
  // turn the link round.
  void depend(const Uuid& feature, const Uuid& on) {
    app_.execute(fmt::format(
        "INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES ({}, {})",
        quoted(feature), quoted(on)));
  }

  // The flag id is taken as text rather than as a Uuid, so a test can also send one that does not
  // parse.
  HttpReply preview(std::string_view feature, const json& body, const std::string& token) {
    return app_.request("POST", fmt::format("/api/v1/features/{}/impact-preview", feature), token,
                        body);
  }

  // Members are initialised in the order they are declared. The teams and the token are made
  // through app_, so it has to stay first.
  TestApp app_;
  Uuid team_;
  Uuid other_team_;
  std::string admin_;
};

TEST_F(BlastRadiusTest, StageEnvironmentsCountsMarkersAndSummary) {
  // The two types differ in letter case on purpose: "PRODUCTION" must still raise the production
  // marker, and both must come back spelled as stored.
  const Uuid prod = add_environment(team_, "prod", "PRODUCTION");
  const Uuid dev = add_environment(team_, "dev", "development");
  const Uuid flag = add_flag(team_, "checkout", 12000);
  add_stage(flag, prod, 0);
  add_stage(flag, dev, 1);
  add_client(team_, prod);
  add_client(team_, prod);
  add_client(team_, add_environment(team_, "qa", "qa"));  // not behind the flag's stages
  add_context(team_);
  add_context(team_);
  // Three new flags depend on "checkout", so the expected count of 3 is of links pointing at the
  // flag, not of links it has itself.
  for (const auto key : {"a", "b", "c"}) depend(add_flag(team_, key), flag);

  auto reply = preview(flag.to_string(), json::object(), admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The ordered variant keeps keys as they stand in the reply. The plain json type sorts them,
  // which would make the check of their order meaningless.
  const auto answer = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"riskLevel", "summary", "affectedEnvironments",
                                            "affectedClients", "affectedContexts",
                                            "dependencyCount", "evaluationVolume7d", "warnings",
                                            "riskMarkers"}));
  // Environments are sorted by name: dev comes before prod although prod is the earlier stage.
  EXPECT_EQ(answer["affectedEnvironments"],
            (nlohmann::ordered_json{
                {{"id", dev.to_string()}, {"name", "dev"}, {"environmentType", "development"}},
                {{"id", prod.to_string()}, {"name", "prod"}, {"environmentType", "PRODUCTION"}}}));
  // Three clients exist, but the one in qa is left out because the flag has no stage there.
  EXPECT_EQ(answer["affectedClients"], 2);
  EXPECT_EQ(answer["affectedContexts"], 2);
  EXPECT_EQ(answer["dependencyCount"], 3);
  EXPECT_EQ(answer["evaluationVolume7d"], 12000);
  EXPECT_EQ(answer["riskLevel"], "high");
  EXPECT_EQ(answer["riskMarkers"],
            (json{"production-impact", "dependency-heavy", "high-traffic"}));
  EXPECT_EQ(answer["warnings"], json::array());
  EXPECT_EQ(answer["summary"],
            "high risk: 2 environment(s), 2 client(s), 2 context(s), 3 dependent feature "
            "link(s), 12000 evaluations in 7d");

  // An explicit list: the team's own environments only, by name, each once.
  const Uuid foreign = add_environment(other_team_, "search-prod", "production");
  // Of four ids, dev appears twice, one belongs to the other team and one matches nothing, so a
  // single environment remains. The unfamiliar change type is accepted.
  reply = preview(flag.to_string(),
                  {{"environmentIds", {dev.to_string(), foreign.to_string(), dev.to_string(),
                                       Uuid::v4().to_string()}},
                   {"proposedEnabled", false},
                   {"rolloutPercentageDelta", -50},
                   {"changeType", "anything"}},
                  admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["affectedEnvironments"].size(), 1u);
  EXPECT_EQ(reply.json()["affectedClients"], 0);
  // Without prod the production marker goes, while three dependents and 12000 evaluations belong
  // to the flag and keep theirs. A delta of -50 shows that a large decrease counts as well as an
  // increase.
  EXPECT_EQ(reply.json()["riskMarkers"],
            (json{"dependency-heavy", "high-traffic", "large-rollout-delta", "disable-impact"}));
  EXPECT_EQ(reply.json()["warnings"],
            json{"No clients are currently mapped to affected environments"});
}

TEST_F(BlastRadiusTest, QuietFlagsWarnAndRefusalsComeInOrder) {
  const Uuid flag = add_flag(team_, "quiet");
  const Uuid foreign = add_environment(other_team_, "search-prod", "production");
  // A list holding nothing but another team's environment is not refused. It shrinks to nothing
  // and the answer is still 200, with zero counts and a warning about clients.
  auto reply = preview(flag.to_string(), {{"environmentIds", {foreign.to_string()}}}, admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["affectedEnvironments"], json::array());
  EXPECT_EQ(reply.json()["riskLevel"], "low");
  EXPECT_EQ(reply.json()["riskMarkers"], json::array());
  EXPECT_EQ(reply.json()["warnings"],
            (json{"No recent traffic data is available; impact estimate may be incomplete",
                  "No clients are currently mapped to affected environments"}));
  EXPECT_EQ(reply.json()["summary"],
            "low risk: 0 environment(s), 0 client(s), 0 context(s), 0 dependent feature link(s), "
            "0 evaluations in 7d");

  expect_error(preview("nope", json::object(), admin_), 400, "invalid_input",
               "invalid feature_id");
  // A well-formed id without a flag gives the administrator 404, while text that is no UUID is
  // turned down as invalid input.
  expect_error(preview(Uuid::v4().to_string(), json::object(), admin_), 404, "not_found",
               "feature not found");
  expect_error(preview(flag.to_string(), {{"environmentIds", {"x"}}}, admin_), 400,
               "invalid_input", "invalid environment_id");
  // A text where a number belongs is refused by the body's own parsing, so just the status is
  // checked here.
  reply = preview(flag.to_string(), {{"rolloutPercentageDelta", "big"}}, admin_);
  EXPECT_EQ(reply.status, 400) << reply.body;
}

// The guard lets anyone signed in reach this path; the preview tells of the team's environments,
// clients and traffic, so it answers members of the flag's team only.
TEST_F(BlastRadiusTest, OnlyTheFlagsTeamMaySeeThePreview) {
  const Uuid flag = add_flag(team_, "private", 500);
  const auto member = team_member_fixture::member_token(app_, "insider", team_, false);
  // The outsider is a Team Admin, to show that a role in another team gives no access to this
  // one's preview.
  const auto outsider = team_member_fixture::member_token(app_, "outsider", other_team_, true);
  EXPECT_EQ(preview(flag.to_string(), json::object(), member).status, 200);
  auto reply = preview(flag.to_string(), json::object(), outsider);
  expect_error(reply, 403, "forbidden", "team_membership_required");
  EXPECT_EQ(reply.json()["code"], "policy_denied");
  // For a caller who is not an administrator, an unknown flag has no team to check against, so the
  // answer is 403 where the administrator gets 404.
  expect_error(preview(Uuid::v4().to_string(), json::object(), outsider), 403, "forbidden",
               "team_scope_not_resolved");
}

}  // namespace
}  // namespace quorvel::testing::blast_radius_test
