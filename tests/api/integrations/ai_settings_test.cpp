// A team's AI switches and the AI status over HTTP: who may read and who may change the
// switches (a refused change audited, with the team when the path names one), the order of the
// checks, what a change records, and what `available` says with and without a judgment client.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "http/route.hpp"
#include "rest/integrations/ai/ai_guards.hpp"
#include "support/integrations/scripted_tessaron.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::ai_settings_api_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::ordered_keys;

constexpr std::string_view kPassword = "member-password-1";
constexpr std::string_view kRefused =
    R"({"error":"forbidden","message":"Only system administrators can manage AI settings",)"
    R"("code":null,"details":null})";
constexpr std::string_view kDefaults =
    R"({"available":false,"approvalRisk":false,"justificationCheck":false,"flagKind":false,)"
    R"("nlSearch":false,"updatedAt":null})";

const json kAllOn = {{"approvalRisk", true},
                     {"justificationCheck", true},
                     {"flagKind", true},
                     {"nlSearch", true}};

std::string settings_path(std::string_view team) {
  return fmt::format("/api/v1/teams/{}/ai-settings", team);
}

class AiSettingsApiTest : public ::testing::Test {
 protected:
  AiSettingsApiTest()
      : team_(team_member_fixture::add_team(app_, "ai-team")),
        admin_(app_.admin_token()),
        member_(team_member_fixture::member_token(app_, "ai-member", team_, false)) {}

  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  // What the refusals of the change recorded: resource id and team of each, in order.
  std::string denials() {
    return value(
        "SELECT COALESCE(string_agg(entity_type || ' ' || entity_id || ' ' || "
        "COALESCE(metadata->>'team_id', '-') || ' ' || (metadata->>'reason') || ' ' || "
        "actor_name, '; ' ORDER BY created_at, id), '') FROM activity_log "
        "WHERE activity_type = 'policy_deny' AND metadata->>'action' = 'manage_ai_settings'");
  }
  std::string written() {
    return value(
        "SELECT (SELECT count(*) FROM team_ai_settings) || ' rows, ' || "
        "(SELECT count(*) FROM activity_log WHERE activity_type = 'ai_settings_updated') || "
        "' records'");
  }

  TestApp app_;
  Uuid team_;
  std::string admin_;
  std::string member_;
};

TEST_F(AiSettingsApiTest, TheReadAnswersTheDefaultsToWhomTheTeamsPolicyAdmits) {
  const auto team = team_.to_string();
  // The members of the answer in their order, the same for every form of the id.
  for (const auto& form : {team, "{" + team + "}", "urn:uuid:" + team}) {
    SCOPED_TRACE(form);
    const auto reply = app_.request("GET", settings_path(form), member_);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, kDefaults);
  }
  // An administrator reading a team that does not exist gets the defaults, never not found.
  EXPECT_EQ(app_.request("GET", settings_path(Uuid::v4().to_string()), admin_).body, kDefaults);

  app_.create_user("outsider", kPassword);
  const auto refused =
      app_.request("GET", settings_path(team), app_.token("outsider", kPassword));
  expect_error(refused, 403, "forbidden", "team_membership_required");
  EXPECT_EQ(refused.json()["code"], "policy_denied");

  expect_error(app_.request("GET", settings_path("not-a-uuid"), member_), 400, "invalid_input",
               "Invalid team_id");
  // Without a caller the frame refuses the request before the handler runs.
  EXPECT_EQ(app_.request("GET", settings_path(team)).status, 401u);
}

// The frame lets no request without a caller through; the guard still refuses one, unrecorded.
TEST_F(AiSettingsApiTest, TheGuardWithoutACallerAnswers401AndRecordsNothing) {
  http::Request request;
  request.method = "PUT";
  request.path = settings_path(team_.to_string());
  http::RequestContext context(request, app_.state());
  const auto anonymous = rest::require_manage_ai_settings(context, app_.state(), team_);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().status_code(), 401u);
  EXPECT_EQ(anonymous.error().message(), "User authentication not found");
  EXPECT_FALSE(anonymous.error().code());
  EXPECT_EQ(denials(), "");
}

TEST_F(AiSettingsApiTest, AChangeIsRefusedInOrderBodyThenAdministratorThenTeamId) {
  const auto team = team_.to_string();
  // A body that cannot be read is refused first, whoever asks and whatever the path says.
  const json three = {{"approvalRisk", true}, {"justificationCheck", true}, {"nlSearch", true}};
  for (const auto& path : {settings_path(team), settings_path("not-a-uuid")}) {
    for (const auto& token : {member_, admin_}) {
      const auto reply = app_.request("PUT", path, token, three);
      expect_error(reply, 400, "invalid_input",
                   "Failed to deserialize the JSON body into the target type: missing field "
                   "`flagKind`");
    }
  }
  EXPECT_EQ(denials(), "");

  // Someone who is no administrator is refused and audited, with the team when there is one.
  auto reply = app_.request("PUT", settings_path(team), member_, kAllOn);
  EXPECT_EQ(reply.status, 403u);
  EXPECT_EQ(reply.body, kRefused);
  reply = app_.request("PUT", settings_path("not-a-uuid"), member_, kAllOn);
  EXPECT_EQ(reply.status, 403u);
  EXPECT_EQ(reply.body, kRefused);
  EXPECT_EQ(denials(), fmt::format("ai_settings {0} {0} admin_access_required ai-member; "
                                   "ai_settings n/a - admin_access_required ai-member",
                                   team));

  // An administrator learns that the team id is malformed.
  expect_error(app_.request("PUT", settings_path("not-a-uuid"), admin_, kAllOn), 400,
               "invalid_input", "Invalid team_id");
  // A well-formed id of no team is not found.
  const auto missing = Uuid::v4().to_string();
  expect_error(app_.request("PUT", settings_path(missing), admin_, kAllOn), 404, "not_found",
               "Record not found for id " + missing);
  EXPECT_EQ(written(), "0 rows, 0 records");
}

TEST_F(AiSettingsApiTest, AnAdministratorsChangeIsSavedWholeAndRecordedWithTheSwitchesBefore) {
  const auto team = team_.to_string();
  const json some = {{"approvalRisk", false},
                     {"justificationCheck", true},
                     {"flagKind", false},
                     {"nlSearch", true},
                     {"ignored", "yes"}};
  const auto saved = app_.request("PUT", settings_path(team), admin_, some);
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(ordered_keys(saved.body),
            (std::vector<std::string>{"available", "approvalRisk", "justificationCheck",
                                      "flagKind", "nlSearch", "updatedAt"}));
  const auto answer = saved.json();
  EXPECT_EQ(answer["available"], false);
  EXPECT_EQ(answer["justificationCheck"], true);
  EXPECT_EQ(answer["nlSearch"], true);
  EXPECT_EQ(answer["approvalRisk"], false);
  const auto updated_at = answer["updatedAt"].get<std::string>();
  EXPECT_TRUE(updated_at.ends_with("+00:00")) << updated_at;
  // What is read back is what the change answered.
  EXPECT_EQ(app_.request("GET", settings_path(team), member_).body, saved.body);

  ASSERT_EQ(app_.request("PUT", settings_path(team), admin_, kAllOn).status, 200u);
  EXPECT_EQ(value("SELECT string_agg(concat_ws(' ', entity_type, entity_id, actor_name, "
                  "description, metadata->'old'->>'nl_search', metadata->'new'->>'approval_risk'),"
                  " '; ' ORDER BY created_at, id) FROM activity_log "
                  "WHERE activity_type = 'ai_settings_updated'"),
            fmt::format("team {0} admin AI settings updated false false; "
                        "team {0} admin AI settings updated true true",
                        team));
  EXPECT_EQ(value("SELECT updated_by = (SELECT id FROM users WHERE username = 'admin') "
                  "FROM team_ai_settings"),
            "t");
  EXPECT_EQ(denials(), "");
}

TEST_F(AiSettingsApiTest, TheStatusSaysThatNoJudgmentsAreMadeWithoutAClient) {
  const auto reply = app_.request("GET", "/api/v1/ai/status", member_);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"available":false,"model":null})");
  EXPECT_EQ(app_.request("GET", "/api/v1/ai/status").status, 401u);
}

TEST(AiSettingsWithClientApiTest, TheAnswersSayAvailableWithTheConfiguredModel) {
  TestApp app({.configure = [](config::Config& config) { config.tessaron.model = "judge-7"; },
               .tessaron = std::make_shared<ScriptedTessaron>("judge-7")});
  const auto team = team_member_fixture::add_team(app, "ai-team");
  const auto admin = app.admin_token();

  const auto status = app.request("GET", "/api/v1/ai/status", admin);
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.body, R"({"available":true,"model":"judge-7"})");

  EXPECT_EQ(app.request("GET", settings_path(team.to_string()), admin).json()["available"], true);
  const auto saved = app.request("PUT", settings_path(team.to_string()), admin, kAllOn);
  EXPECT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(saved.json()["available"], true);
}

}  // namespace
}  // namespace quorvel::testing::ai_settings_api_test
