// The written reasons of flag changes handed to the justification check once the change is
// committed: the emergency switches, archiving with a cleanup reason, and the freeze overrides
// of updates and stage changes, each against the activity the change wrote; and nothing while
// the team's check is off.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/integrations/scripted_tessaron.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::feature_justification_test {
namespace {

using nlohmann::json;
using team_member_fixture::quoted;

// Drives the flag endpoints through a test app with a scripted Tessaron service, then reads the
// database to see which reasons became justification judgments. Each test sets the team's check
// with switch_on, adds a freeze window where one is needed, and sends its requests as an
// administrator unless another token is passed. The activity that a change wrote is looked up
// first, because its id is what links a judgment to the change. The app, team, flag and stage are
// built anew for each test, so whole-table counts hold.
class FeatureJustificationTest : public ::testing::Test {
 protected:
  FeatureJustificationTest() {
    app_.execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, 'prod', TRUE, {})",
        quoted(environment_), quoted(team_)));
    app_.execute(
        fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                    "VALUES ({}, 'checkout', 'Simple', {}, 'active')",
                    quoted(flag_), quoted(team_)));
    app_.execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status) VALUES ({}, {}, {}, 0, 'rollout', 'NOT_DEPLOYED')",
        quoted(stage_), quoted(flag_), quoted(environment_)));
  }

  // An upsert, so it works whether or not the team already has a settings row; {0} and {1} are
  // numbered because the value is used in both the insert and the update.
  void switch_on(bool on) {
    app_.execute(
        fmt::format("INSERT INTO team_ai_settings (team_id, justification_check) VALUES ({0}, {1}) "
                    "ON CONFLICT (team_id) DO UPDATE SET justification_check = {1}",
                    quoted(team_), on ? "TRUE" : "FALSE"));
  }

  // The window reaches an hour to either side of the database's own now(), so requests made during
  // the test fall inside it.
  void freeze() {
    app_.execute(fmt::format(
        "INSERT INTO change_freeze_windows (team_id, name, environment_id, starts_at, ends_at) "
        "VALUES ({}, 'release week', {}, now() - interval '1 hour', now() + interval '1 hour')",
        quoted(team_), quoted(environment_)));
  }

  // Repeats the seeded key, type and single stage, so the fields a test adds to it are the change
  // under test.
  json update_body() {
    return {{"key", "checkout"},
            {"featureType", "SIMPLE"},
            {"dependencies", json::array()},
            {"relationships", json::array()},
            {"stages", json::array({json{{"environmentId", environment_.to_string()},
                                         {"orderIndex", 0},
                                         {"position", "rollout"}}})}};
  }

  HttpReply send(std::string_view method, const std::string& path, const json& body,
                 std::optional<std::string> token = std::nullopt) {
    return app_.request(method, path, token.value_or(admin_), body);
  }

  // The newest activity of that type about the flag.
  std::string activity(std::string_view type) {
    return app_
        .scalar(fmt::format("SELECT id FROM activity_log WHERE activity_type = '{}' "
                            "ORDER BY created_at DESC, id DESC LIMIT 1",
                            type))
        .value_or("<none>");
  }

  // The justification judgment of an activity as subject type, reason kind and stored
  // reason; none when there is no such judgment.
  std::optional<std::string> judged(const std::string& activity_id) {
    // concat_ws skips NULLs, so an absent field shortens the text instead of emptying it, and the
    // comparison still fails with the remaining parts visible.
    return app_.scalar(fmt::format(
        "SELECT concat_ws(' | ', subject_type, input->>'reason_kind', input->>'reason', "
        "input->>'feature_key') FROM ai_judgments WHERE kind = 'justification' AND "
        "subject_id = '{}'",
        activity_id));
  }

  // Counts judgments of every kind, so a stray one of another kind is noticed too.
  std::string judgments() { return app_.scalar("SELECT COUNT(*) FROM ai_judgments").value(); }

  // Members are initialised in declaration order: the scripted service must exist before the app
  // that receives it, and the app before the team and the admin token that are made through it.
  std::shared_ptr<ScriptedTessaron> tessaron_ = std::make_shared<ScriptedTessaron>();
  TestApp app_{TestAppOptions{.tessaron = tessaron_}};
  Uuid team_ = team_member_fixture::add_team(app_, "payments");
  Uuid environment_ = Uuid::v4();
  Uuid flag_ = Uuid::v4();
  Uuid stage_ = Uuid::v4();
  std::string admin_ = app_.admin_token();
};

TEST_F(FeatureJustificationTest, TheEmergencySwitchesRecordTheirReasons) {
  switch_on(true);
  const std::string flag_path = "/api/v1/features/" + flag_.to_string();
  // The padding around the reason is deliberate: the judgment below must hold it trimmed.
  ASSERT_EQ(
      send("POST", flag_path + "/emergency-disable", {{"reason", "  payments are down "}}).status,
      200u);
  EXPECT_EQ(judged(activity("kill_switch_activated")),
            "activity | emergency_disable | payments are down | checkout");
  ASSERT_EQ(send("POST", flag_path + "/emergency-enable", {{"reason", "INC0042 resolved"}}).status,
            200u);
  const std::string released = activity("kill_switch_deactivated");
  EXPECT_EQ(judged(released), "activity | emergency_enable | INC0042 resolved | checkout");
  // Decided by the rule, its verdict reaches the activity without the service.
  std::optional<std::string> verdict;
  // The verdict arrives after the reply, so it is polled: up to 500 tries 20 ms apart, about ten
  // seconds in all, stopping at the first value.
  for (int i = 0; i < 500 && !verdict; ++i) {
    verdict = app_.scalar(
        "SELECT metadata->'ai_justification'->>'model' FROM activity_log "
        "WHERE id = '" +
        released + "'");
    if (!verdict) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // An empty optional differs from "rule", so running out of tries fails here as well.
  EXPECT_EQ(verdict, "rule");
}

TEST_F(FeatureJustificationTest, ArchivingRecordsItsCleanupReason) {
  switch_on(true);
  json body = update_body();
  body["lifecycleStage"] = "ARCHIVED";
  body["cleanupReason"] = "  replaced by checkout-v2 ";
  auto reply = send("PATCH", "/api/v1/features/" + flag_.to_string(), body);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(judged(activity("feature_lifecycle_updated")),
            "activity | archive_cleanup | replaced by checkout-v2 | checkout");
  // An update that does not archive records nothing.
  body.erase("lifecycleStage");
  // The cleanup reason is still in the body; only the lifecycle stage is gone, so the reason alone
  // must not lead to a judgment.
  body["description"] = "still archived";
  ASSERT_EQ(send("PATCH", "/api/v1/features/" + flag_.to_string(), body).status, 200u);
  // The one judgment is that of the archiving request.
  EXPECT_EQ(judgments(), "1");
}

TEST_F(FeatureJustificationTest, FreezeOverridesRecordTheirReasons) {
  switch_on(true);
  freeze();
  json body = update_body();
  body["freezeOverrideReason"] = "  customer outage ";
  auto updated = send("PATCH", "/api/v1/features/" + flag_.to_string(), body);
  ASSERT_EQ(updated.status, 200u) << updated.body;
  const std::string first = activity("freeze_override");
  EXPECT_EQ(judged(first), "activity | freeze_override | customer outage | checkout");

  // Asking for a deployment takes a role of its own; passing the freeze, Team Admin.
  const std::string lead = team_member_fixture::member_token(
      app_, "lead", team_, /*team_admin=*/true, {team_member_fixture::kRequesterRole});
  auto requested = send(
      "POST", "/api/v1/stages/" + stage_.to_string() + "/request-change",
      {{"request", "DEPLOYMENT_REQUESTED"}, {"freezeOverrideReason", "hotfix for OPS-77"}}, lead);
  ASSERT_EQ(requested.status, 200u) << requested.body;
  const std::string second = activity("freeze_override");
  // Had the stage change written no override activity, the lookup would return the update's row
  // again and the next check would be reading the wrong judgment.
  ASSERT_NE(second, first);
  EXPECT_EQ(judged(second), "activity | freeze_override | hotfix for OPS-77 | checkout");
}

TEST_F(FeatureJustificationTest, NothingIsRecordedWhileTheCheckIsOff) {
  // Stores an explicit FALSE instead of relying on what a team without a settings row gets.
  switch_on(false);
  freeze();
  const std::string flag_path = "/api/v1/features/" + flag_.to_string();
  ASSERT_EQ(
      send("POST", flag_path + "/emergency-disable", {{"reason", "payments are down"}}).status,
      200u);
  // One update carries both the archiving reason and the freeze override, so together with the
  // switch above three of the reasons are given while the check is off.
  json body = update_body();
  body["lifecycleStage"] = "ARCHIVED";
  body["cleanupReason"] = "replaced";
  body["freezeOverrideReason"] = "customer outage";
  body["archiveConfirmation"] = true;
  auto reply = send("PATCH", flag_path, body);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(judgments(), "0");
  // Beyond leaving no rows, the service must not have been called at all.
  EXPECT_EQ(tessaron_->call_count(), 0u);
}

}  // namespace
}  // namespace quorvel::testing::feature_justification_test
