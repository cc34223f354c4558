// Stage-change requests over HTTP: the body's words, the role each move needs (with the deny
// record of a refusal), the free texts, an unknown stage, the freeze windows with the override
// of administrators and Team Admins, and the moves that go through, with what they store and
// what the update stream receives.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "logic/delivery/channels.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::feature_stage_request_test {
namespace {

using nlohmann::json;
using team_member_fixture::quoted;

constexpr std::string_view kApproverRole = "00000000-0000-0000-0000-000000000001";
constexpr std::string_view kRequesterRole = "00000000-0000-0000-0000-000000000002";

class FeatureStageRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new TestApp();
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Payments"));
    tokens_ = new Tokens{
        .admin = member("root", {}, true),
        .requester = member("req", {kRequesterRole}),
        .approver = member("appr", {kApproverRole}),
        .both = member("both", {kRequesterRole, kApproverRole}, true),
        .lead = member("lead", {kApproverRole, kRequesterRole}, false, true),
        .plain = member("plain", {}),
    };
  }
  static void TearDownTestSuite() {
    delete tokens_;
    delete team_;
    delete app_;
  }

  // A member of the team with the given predefined roles (and Team Admin), signed in.
  static std::string member(std::string_view name, std::vector<std::string_view> roles,
                            bool admin = false, bool team_admin = false) {
    const auto user = app_->create_user(name, "member-password-1", admin);
    app_->execute(fmt::format("INSERT INTO user_teams (user_id, team_id) VALUES ({}, {})",
                              quoted(user.id), quoted(*team_)));
    for (const auto role : roles) {
      app_->execute(fmt::format("INSERT INTO user_roles (user_id, role_id) VALUES ({}, '{}')",
                                quoted(user.id), role));
    }
    if (team_admin) {
      app_->execute(fmt::format("INSERT INTO user_roles (user_id, role_id) VALUES ({}, '{}')",
                                quoted(user.id), team_member_fixture::kTeamAdminRole));
    }
    return app_->token(name, "member-password-1");
  }

  struct Flag {
    Uuid feature = Uuid::v4();
    Uuid environment = Uuid::v4();
    Uuid stage = Uuid::v4();
  };

  // A served flag with one stage of the given status in an environment of the given type.
  Flag add_flag(std::string_view key, std::string_view environment_type = "development",
                std::string_view stage_status = "NOT_DEPLOYED") {
    Flag flag;
    app_->execute(
        fmt::format("INSERT INTO environments (id, name, active, team_id, environment_type) "
                    "VALUES ({}, '{}-env', TRUE, {}, '{}')",
                    quoted(flag.environment), key, quoted(*team_), environment_type));
    app_->execute(
        fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                    "VALUES ({}, '{}', 'Simple', {}, 'active')",
                    quoted(flag.feature), key, quoted(*team_)));
    app_->execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status) VALUES ({}, {}, {}, 0, 'pos-0', '{}')",
        quoted(flag.stage), quoted(flag.feature), quoted(flag.environment), stage_status));
    return flag;
  }

  HttpReply ask(const Uuid& stage, const json& body, const std::string& token) {
    return ask_at(stage.to_string(), body, token);
  }
  HttpReply ask_at(std::string_view stage, const json& body, const std::string& token) {
    return app_->request("POST", "/api/v1/stages/" + std::string(stage) + "/request-change", token,
                         body);
  }

  std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }
  std::string status(const Flag& flag) {
    return value(fmt::format("SELECT status FROM features_pipeline_stages WHERE id = {}",
                             quoted(flag.stage)));
  }
  std::string activities(std::string_view type, const Flag& flag) {
    return value(fmt::format(
        "SELECT count(*) FROM activity_log WHERE activity_type = '{}' AND entity_id = '{}'", type,
        flag.feature.to_string()));
  }

  // The keys of the UPSERTs sent since the last call.
  std::vector<std::string> upserts() {
    std::vector<std::string> keys;
    for (;;) {
      auto item = updates_.try_recv();
      auto* update = std::get_if<cindral::FeatureUpdate>(&item);
      if (update == nullptr) break;
      EXPECT_EQ(update->action(), 0);
      keys.push_back(update->feature().key());
    }
    return keys;
  }

  struct Tokens {
    std::string admin, requester, approver, both, lead, plain;
  };
  static TestApp* app_;
  static Uuid* team_;
  static Tokens* tokens_;
  logic::FeatureUpdates::Receiver updates_ = app_->state().channels.feature_updates.subscribe();
};

TestApp* FeatureStageRequestTest::app_ = nullptr;
Uuid* FeatureStageRequestTest::team_ = nullptr;
FeatureStageRequestTest::Tokens* FeatureStageRequestTest::tokens_ = nullptr;

// Every refusal before the change, in the order the checks run; nothing moves the stage.
TEST_F(FeatureStageRequestTest, RefusalsBeforeTheChangeComeInOrderAndMoveNothing) {
  const Flag flag = add_flag("refusals");
  const std::string stage = flag.stage.to_string();
  const std::string requester_only =
      "Invalid input: Only users with 'Requester' role can request deployments or rollbacks";
  const std::string approver_only =
      "Invalid input: Only users with 'Approver' role can approve or reject requests";
  const std::string executor_only =
      "Invalid input: Only users with 'Requester' or 'Approver' role can execute deployments or "
      "rollbacks";
  // A role that passes is shown by the text check that follows it.
  const json too_long_ref = std::string(101, 'r');
  const std::string unknown_word =
      "Failed to deserialize the JSON body into the target type: unknown variant `deployed`, "
      "expected one of `DEPLOYMENT_REQUESTED`, `DEPLOYMENT_REJECTED`, `DEPLOYED`, "
      "`ROLLBACK_REQUESTED`, `ROLLBACK_REJECTED`, `ROLLBACKED`";
  struct Case {
    std::string stage;
    json body;
    const std::string* token;
    unsigned status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {stage, json{{"request", "deployed"}}, &tokens_->approver, 400, unknown_word},
      // The object form of a word carries null and nothing else.
      {stage, json{{"request", {{"DEPLOYED", 1}}}}, &tokens_->approver, 400,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `1`, "
       "expected unit variant"},
      {stage, json{{"request", {{"deployed", nullptr}}}}, &tokens_->approver, 400, unknown_word},
      {stage, json{{"request", "NOT_DEPLOYED"}}, &tokens_->approver, 400, ""},
      {stage, json{{"reason", "no request"}}, &tokens_->approver, 400, ""},
      {stage, json{{"request", "DEPLOYED"}, {"reason", 7}}, &tokens_->approver, 400, ""},
      {"abc", json{{"request", "DEPLOYED"}}, &tokens_->both, 400, "invalid stage id"},
      // The role table; the administrator flag does not stand in for a role.
      {stage, json{{"request", "DEPLOYED"}}, &tokens_->admin, 403, executor_only},
      {stage, json{{"request", "ROLLBACKED"}}, &tokens_->plain, 403, executor_only},
      {stage, json{{"request", "DEPLOYMENT_REQUESTED"}}, &tokens_->approver, 403, requester_only},
      {stage, json{{"request", {{"ROLLBACK_REQUESTED", nullptr}}}}, &tokens_->approver, 403,
       requester_only},
      {stage, json{{"request", "DEPLOYMENT_REJECTED"}}, &tokens_->requester, 403, approver_only},
      {stage, json{{"request", "ROLLBACK_REJECTED"}}, &tokens_->admin, 403, approver_only},
      {stage, json{{"request", "DEPLOYED"}, {"externalRef", too_long_ref}}, &tokens_->requester,
       400, "externalRef must be at most 100 characters"},
      {stage, json{{"request", "ROLLBACKED"}, {"externalRef", too_long_ref}}, &tokens_->approver,
       400, "externalRef must be at most 100 characters"},
      {stage, json{{"request", "DEPLOYMENT_REJECTED"}, {"externalRef", too_long_ref}},
       &tokens_->approver, 400, "externalRef must be at most 100 characters"},
      {stage, json::array({"DEPLOYMENT_REQUESTED", nullptr, too_long_ref, nullptr}),
       &tokens_->requester, 400, "externalRef must be at most 100 characters"},
      // The texts: characters, not bytes; the line feed is the one control character a reason
      // may hold; the reference is checked first.
      {stage, json{{"request", "DEPLOYED"}, {"externalRef", "CHG\u00e9\t1"}}, &tokens_->both, 400,
       "externalRef must not contain control characters"},
      {stage, json{{"request", "DEPLOYED"}, {"reason", "a\tb"}, {"externalRef", "x\u0090y"}},
       &tokens_->both, 400, "externalRef must not contain control characters"},
      {stage, json{{"request", "DEPLOYED"}, {"reason", "a\tb"}}, &tokens_->both, 400,
       "reason must not contain control characters other than newlines"},
      {stage, json{{"request", "DEPLOYED"}, {"reason", std::string(1001, 'x')}}, &tokens_->both,
       400, "reason must be at most 1000 characters"},
      // Texts at their limits pass on to the stage lookup (an unknown stage has no team, which
      // the access policy lets only administrators past).
      {Uuid::v4().to_string(),
       json{{"request", "DEPLOYED"},
            {"externalRef", std::string(100, 'r')},
            {"reason", "line one\nline two" + std::string(983, 'x')}},
       &tokens_->both, 404, "stage not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const auto reply = ask_at(c.stage, c.body, *c.token);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.message.empty()) {
      EXPECT_EQ(reply.json()["message"], c.message) << reply.body;
    }
  }
  EXPECT_EQ(status(flag), "NOT_DEPLOYED");
  EXPECT_TRUE(upserts().empty());
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM activity_log WHERE activity_type = "
                              "'policy_deny' AND entity_id = '{}' AND metadata->>'action' = "
                              "'stage_change_role' AND metadata->>'reason' = "
                              "'role_not_permitted'",
                              stage)),
            "4");  // one per caller, action and stage a minute: the admin was refused twice
}

// During a covering window only administrators and Team Admins pass, with a reason of at least
// five characters; both outcomes are recorded. Outside a daily window's span nothing is asked.
TEST_F(FeatureStageRequestTest, FreezeWindowsBlockOrAreOverriddenWithAReason) {
  const Flag flag = add_flag("frozen", "Production", "DEPLOYMENT_APPROVED");
  app_->execute(fmt::format(
      "INSERT INTO change_freeze_windows (team_id, name, environment_type, starts_at, ends_at) "
      "VALUES ({}, 'Year end', 'production', now() - interval '1 hour', "
      "now() + interval '1 hour')",
      quoted(*team_)));

  auto reply = ask(flag.stage, json{{"request", "DEPLOYED"}, {"freezeOverrideReason", "please"}},
                   tokens_->approver);
  EXPECT_EQ(reply.status, 403) << reply.body;
  EXPECT_EQ(reply.json()["message"], "Change blocked by active freeze window 'Year end'");
  EXPECT_EQ(activities("freeze_blocked", flag), "1");

  reply = ask(flag.stage, json{{"request", "DEPLOYED"}, {"freezeOverrideReason", "  fix "}},
              tokens_->lead);
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(reply.json()["message"], "freeze override reason must be at least 5 characters");
  EXPECT_EQ(status(flag), "DEPLOYMENT_APPROVED");

  reply = ask(flag.stage, json{{"request", "DEPLOYED"}, {"freezeOverrideReason", " hotfix "}},
              tokens_->lead);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(status(flag), "DEPLOYED");
  EXPECT_EQ(activities("freeze_override", flag), "1");
  EXPECT_EQ(value(fmt::format("SELECT metadata->>'override_reason' FROM activity_log WHERE "
                              "activity_type = 'freeze_override' AND entity_id = '{}'",
                              flag.feature.to_string())),
            "hotfix");
  EXPECT_EQ(upserts(), std::vector<std::string>{"frozen"});

  // A daily window whose span is not now blocks nothing.
  const Flag nightly = add_flag("nightly", "staging", "DEPLOYMENT_APPROVED");
  app_->execute(fmt::format(
      "INSERT INTO change_freeze_windows (team_id, name, environment_id, starts_at, ends_at, "
      "recurrence) VALUES ({}, 'Nightly', {}, now() - interval '2 days' + interval '3 hours', "
      "now() - interval '2 days' + interval '4 hours', 'DAILY')",
      quoted(*team_), quoted(nightly.environment)));
  reply = ask(nightly.stage, json{{"request", "DEPLOYED"}}, tokens_->approver);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(activities("freeze_blocked", nightly), "0");
}

// Carrying out an approved deployment and an approved rollback: the stage moves, the whole flag
// is answered and the stream receives the flag once per change.
TEST_F(FeatureStageRequestTest, ApprovedMovesAreCarriedOutAnsweredAndAnnouncedOnce) {
  const Flag flag = add_flag("direct", "development", "DEPLOYMENT_APPROVED");
  auto reply =
      ask(flag.stage, json{{"request", "DEPLOYED"}, {"reason", "   "}, {"externalRef", " CHG-1 "}},
          tokens_->approver);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json body = reply.json();
  EXPECT_EQ(body["key"], "direct");
  ASSERT_EQ(body["stages"].size(), 1u);
  EXPECT_TRUE(body["variants"].is_array());
  EXPECT_EQ(status(flag), "DEPLOYED");
  EXPECT_EQ(upserts(), std::vector<std::string>{"direct"});

  app_->execute(
      fmt::format("UPDATE features_pipeline_stages SET status = 'ROLLBACK_APPROVED' WHERE id = {}",
                  quoted(flag.stage)));
  // The word in its object form.
  reply = ask(flag.stage, json{{"request", {{"ROLLBACKED", nullptr}}}}, tokens_->requester);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(status(flag), "ROLLBACKED");
  EXPECT_EQ(upserts(), std::vector<std::string>{"direct"});
}

// Requests through the approval engine with real policies: approved at once where no policy
// applies, a pending approval request carrying the change where one does (which then holds off a
// direct rejection), and a refusal with nothing written where the policy cannot be met.
TEST_F(FeatureStageRequestTest, RequestsGoThroughTheApprovalEngine) {
  const auto add_policy = [&](const Flag& flag, int required) {
    app_->execute(fmt::format(
        "INSERT INTO approval_policies (team_id, name, applies_to, environment_ids, "
        "required_approvers, approver_role_ids) VALUES ({}, 'two eyes {}', "
        "'specific_environments', ARRAY[{}]::uuid[], {}, ARRAY['{}']::uuid[])",
        quoted(*team_), flag.stage.to_string(), quoted(flag.environment), required, kApproverRole));
  };
  const auto requests = [&](const Flag& flag) {
    return value(fmt::format(
        "SELECT coalesce(string_agg(status || ':' || (change_payload->>'next_status') || ':' || "
        "(change_payload->>'stage_id'), ','), '') FROM approval_requests WHERE feature_id = {}",
        quoted(flag.feature)));
  };

  const Flag open = add_flag("unguarded");
  auto reply = ask(open.stage, json{{"request", "DEPLOYMENT_REQUESTED"}, {"reason", "ship it"}},
                   tokens_->requester);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(status(open), "DEPLOYMENT_APPROVED");
  EXPECT_EQ(requests(open), "");
  EXPECT_EQ(upserts(), std::vector<std::string>{"unguarded"});

  const Flag guarded = add_flag("guarded");
  add_policy(guarded, 1);
  reply = ask(guarded.stage, json{{"request", "DEPLOYMENT_REQUESTED"}}, tokens_->requester);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(status(guarded), "DEPLOYMENT_REQUESTED");
  EXPECT_EQ(requests(guarded), "pending:DEPLOYMENT_REQUESTED:" + guarded.stage.to_string());
  EXPECT_EQ(upserts(), std::vector<std::string>{"guarded"});
  reply = ask(guarded.stage, json{{"request", "DEPLOYMENT_REJECTED"}}, tokens_->approver);
  EXPECT_EQ(reply.status, 409) << reply.body;
  EXPECT_EQ(reply.json()["code"], "stage_approval_pending") << reply.body;
  EXPECT_EQ(status(guarded), "DEPLOYMENT_REQUESTED");

  const Flag strict = add_flag("strict");
  add_policy(strict, 50);
  reply = ask(strict.stage, json{{"request", "DEPLOYMENT_REQUESTED"}}, tokens_->requester);
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_TRUE(reply.json()["message"].get<std::string>().starts_with(
      "Approval request cannot be created: only "))
      << reply.body;
  EXPECT_EQ(status(strict), "NOT_DEPLOYED");
  EXPECT_EQ(requests(strict), "");
  EXPECT_TRUE(upserts().empty());
}

}  // namespace
}  // namespace quorvel::testing::feature_stage_request_test
