// The rollout figures over HTTP: counts of stage rows by status, distinct flags deployed per
// calendar week (Monday 00:00 UTC), the slowest waiting environment, one team or all of them,
// and who may ask (the team id checked before the caller).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::rollout_metrics_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

class RolloutMetricsTest : public ::testing::Test {
 protected:
  RolloutMetricsTest()
      : team_(team_member_fixture::add_team(app_, "Payments")),
        other_team_(team_member_fixture::add_team(app_, "Search")),
        admin_(app_.admin_token()),
        member_(team_member_fixture::member_token(app_, "dev", team_, false)) {}

  Uuid add_environment(const Uuid& team, std::string_view name) {
    const Uuid id = Uuid::v4();
    app_.execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, '{}', TRUE, {})",
        quoted(id), name, quoted(team)));
    return id;
  }

  Uuid add_flag(const Uuid& team, std::string_view lifecycle = "active") {
    const Uuid id = Uuid::v4();
    app_.execute(
        fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                    "VALUES ({}, 'flag-{}', 'Simple', {}, '{}')",
                    quoted(id), id.to_string().substr(0, 8), quoted(team), lifecycle));
    return id;
  }

  // `requested` and `approved` are SQL expressions (or NULL).
  void add_stage(const Uuid& flag, const Uuid& environment, std::string_view status,
                 std::string_view requested = "NULL", std::string_view approved = "NULL") {
    app_.execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status, requested_time, approved_time) "
        "VALUES (gen_random_uuid(), {}, {}, {}, 'p', '{}', {}, {})",
        quoted(flag), quoted(environment), next_order_++, status, requested, approved));
  }

  HttpReply metrics(std::string_view query, std::optional<std::string> token = std::nullopt) {
    return app_.request("GET", "/api/v1/features/rollout-metrics" + std::string(query),
                        token.value_or(admin_));
  }

  json metrics_of(const Uuid& team) {
    auto reply = metrics("?teamId=" + team.to_string());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  TestApp app_;
  int next_order_ = 0;
  Uuid team_;
  Uuid other_team_;
  std::string admin_;
  std::string member_;
};

TEST_F(RolloutMetricsTest, ATeamWithoutStagesAnswersZerosInTheDocumentedOrder) {
  add_flag(team_);
  auto reply = metrics("?teamId=" + team_.to_string(), member_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json body = reply.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // json (not ordered) sorts its keys: compare against the body text instead.
  std::vector<std::string> order = {"averageTimeInPipeline",    "approvalRate",
                                    "featuresDeployedThisWeek", "featuresDeployedLastWeek",
                                    "deploymentChange",         "bottleneckStage",
                                    "bottleneckDuration",       "totalPendingApprovals"};
  std::size_t at = 0;
  for (const auto& key : order) {
    const auto found = reply.body.find('"' + key + '"');
    ASSERT_NE(found, std::string::npos) << key;
    EXPECT_GT(found, at) << key;
    at = found;
  }
  EXPECT_EQ(keys.size(), order.size());
  EXPECT_EQ(body, (json{{"averageTimeInPipeline", 0.0},
                        {"approvalRate", 0.0},
                        {"featuresDeployedThisWeek", 0},
                        {"featuresDeployedLastWeek", 0},
                        {"deploymentChange", 0.0},
                        {"bottleneckStage", "None"},
                        {"bottleneckDuration", 0.0},
                        {"totalPendingApprovals", 0}}));
}

// Stage rows count per row, weekly deployments per flag, and the slowest environment by its
// average wait; another team's rows stay out.
TEST_F(RolloutMetricsTest, FiguresCountTheTeamsStageRows) {
  const Uuid prod = add_environment(team_, "production");
  const Uuid staging = add_environment(team_, "staging");
  const Uuid twice = add_flag(team_);
  add_stage(twice, prod, "DEPLOYED", "NULL", "now()");
  add_stage(twice, staging, "DEPLOYED", "NULL", "now()");  // one flag, two rows
  const Uuid archived = add_flag(team_, "archived");
  add_stage(archived, prod, "DEPLOYED");  // archived flags count; no approval time
  const Uuid rejected = add_flag(team_);
  add_stage(rejected, prod, "DEPLOYMENT_REJECTED");
  const Uuid waiting = add_flag(team_);
  add_stage(waiting, prod, "DEPLOYMENT_REQUESTED", "now() - interval '10 hours'");
  add_stage(waiting, staging, "DEPLOYMENT_REQUESTED", "now() - interval '2 hours'");
  const Uuid waiting_more = add_flag(team_);
  add_stage(waiting_more, prod, "DEPLOYMENT_REQUESTED", "now() - interval '20 hours'");
  add_stage(waiting_more, staging, "DEPLOYMENT_REQUESTED");  // no request time: not averaged
  add_stage(add_flag(team_), staging, "ROLLBACK_REQUESTED", "now() - interval '90 hours'");

  const Uuid foreign_env = add_environment(other_team_, "production");
  add_stage(add_flag(other_team_), foreign_env, "ROLLBACK_REJECTED");
  add_stage(add_flag(other_team_), foreign_env, "DEPLOYMENT_REQUESTED",
            "now() - interval '100 hours'");

  const json body = metrics_of(team_);
  EXPECT_EQ(body["approvalRate"], 75.0);
  EXPECT_EQ(body["featuresDeployedThisWeek"], 1);
  EXPECT_EQ(body["featuresDeployedLastWeek"], 0);
  EXPECT_EQ(body["deploymentChange"], 100.0);
  EXPECT_EQ(body["bottleneckStage"], "production");
  EXPECT_EQ(body["bottleneckDuration"], 15.0);
  EXPECT_EQ(body["totalPendingApprovals"], 4);
  EXPECT_EQ(body["averageTimeInPipeline"], 0.0);

  // Without a team, both teams' "production" environments are one group:
  // (10 + 20 + 100) / 3 = 43.33 hours.
  auto all = metrics("");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.json()["bottleneckStage"], "production");
  EXPECT_EQ(all.json()["bottleneckDuration"], 43.33);
  EXPECT_EQ(all.json()["approvalRate"], 60.0);
  EXPECT_EQ(all.json()["totalPendingApprovals"], 5);
}

// Weeks begin on Monday 00:00 UTC: the minute before belongs to last week.
TEST_F(RolloutMetricsTest, DeploymentsFallIntoTheirCalendarWeek) {
  const Uuid env = add_environment(team_, "production");
  const std::string monday = "date_trunc('week', now(), 'UTC')";
  auto deploy = [&](const std::string& approved) {
    add_stage(add_flag(team_), env, "DEPLOYED", "NULL", approved);
  };
  deploy(monday);                                    // this week, first instant
  deploy(monday + " + interval '6 days 23 hours'");  // this week, Sunday
  deploy(monday + " - interval '1 minute'");         // last week, Sunday 23:59
  deploy(monday + " - interval '1 week'");           // last week, first instant
  deploy(monday + " - interval '1 week 1 minute'");  // the week before: neither
  deploy(monday + " + interval '1 week'");           // next week: neither
  json body = metrics_of(team_);
  EXPECT_EQ(body["featuresDeployedThisWeek"], 2);
  EXPECT_EQ(body["featuresDeployedLastWeek"], 2);
  EXPECT_EQ(body["deploymentChange"], 0.0);

  deploy(monday + " + interval '1 hour'");  // 3 against 2
  EXPECT_EQ(metrics_of(team_)["deploymentChange"], 50.0);

  // Only last week's: -100.
  const Uuid other_env = add_environment(other_team_, "production");
  for (int i = 0; i < 4; ++i) {
    add_stage(add_flag(other_team_), other_env, "DEPLOYED", "NULL",
              monday + " - interval '2 days'");
  }
  body = metrics_of(other_team_);
  EXPECT_EQ(body["featuresDeployedThisWeek"], 0);
  EXPECT_EQ(body["featuresDeployedLastWeek"], 4);
  EXPECT_EQ(body["deploymentChange"], -100.0);
}

TEST_F(RolloutMetricsTest, TheTeamIdIsCheckedBeforeTheCallerAndScopesAccess) {
  const auto outsider = team_member_fixture::member_token(app_, "stranger", other_team_, true);
  // Malformed ids answer 400 even to callers the policy would refuse.
  for (const auto* query : {"?teamId=nope", "?teamId=", "?teamId"}) {
    SCOPED_TRACE(query);
    expect_error(metrics(query, outsider), 400, "invalid_input", "invalid team_id");
  }
  expect_error(metrics("?teamId=" + team_.to_string() + "&teamId=" + team_.to_string()), 400,
               "invalid_input", "Failed to deserialize query string: duplicate field `teamId`");

  auto denied = metrics("?teamId=" + team_.to_string(), outsider);
  expect_error(denied, 403, "forbidden", "team_membership_required");
  EXPECT_EQ(denied.json()["code"], "policy_denied");
  // Without a team only administrators may ask.
  expect_error(metrics("", member_), 403, "forbidden", "team_scope_not_resolved");
  EXPECT_EQ(app_.request("GET", "/api/v1/features/rollout-metrics").status, 401);

  // Any usual UUID form names the team; unknown query keys are ignored.
  std::string compact;
  for (const char c : team_.to_string()) {
    if (c != '-') compact += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(metrics("?teamId=" + compact + "&page=2", member_).status, 200);
  // A team that does not exist is no error for an administrator: nothing is counted.
  auto none = metrics("?teamId=" + Uuid::v4().to_string());
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json()["bottleneckStage"], "None");
}

}  // namespace
}  // namespace quorvel::testing::rollout_metrics_test
