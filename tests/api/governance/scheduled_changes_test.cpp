// The scheduled-change endpoints over HTTP through the whole chain: a flag's list with its
// order and access.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::scheduled_changes_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

constexpr std::string_view kApproverRole = "00000000-0000-0000-0000-000000000001";
constexpr std::string_view kRequesterRole = "00000000-0000-0000-0000-000000000002";

class ScheduledChangesTest : public ::testing::Test {
 protected:
  struct Users {
    std::string admin, requester, approver, team_admin, member, outsider;
    Uuid requester_id, approver_id;
  };

  static void SetUpTestSuite() {
    app_ = new TestApp();
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Payments"));
    other_team_ = new Uuid(team_member_fixture::add_team(*app_, "Search"));
    users_ = new Users();
    users_->admin = app_->admin_token();
    users_->requester = member("requester", *team_, {kRequesterRole}, false, &users_->requester_id);
    users_->approver = member("approver", *team_, {kApproverRole}, false, &users_->approver_id);
    users_->team_admin = member("lead", *team_, {}, true);
    users_->member = member("dev", *team_, {}, false);
    users_->outsider = member("stranger", *other_team_, {kRequesterRole}, false);
  }
  static void TearDownTestSuite() {
    delete users_;
    delete other_team_;
    delete team_;
    delete app_;
  }

  static std::string member(std::string_view name, const Uuid& team,
                            std::vector<std::string_view> roles, bool team_admin,
                            Uuid* id = nullptr) {
    const auto user = app_->create_user(name, "member-password-1");
    if (id != nullptr) *id = user.id;
    app_->execute(fmt::format("INSERT INTO user_teams (user_id, team_id) VALUES ({}, {})",
                              quoted(user.id), quoted(team)));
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

  // A flag of `team` with one stage in a new environment of that team.
  struct Flag {
    Uuid feature = Uuid::v4();
    Uuid environment = Uuid::v4();
    Uuid stage = Uuid::v4();
    std::string key;
  };
  static Flag add_flag(std::string key, const Uuid& team = *team_) {
    Flag flag{.key = std::move(key)};
    app_->execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, '{}-env', TRUE, {})",
        quoted(flag.environment), flag.key, quoted(team)));
    app_->execute(
        fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                    "VALUES ({}, '{}', 'Simple', {}, 'active')",
                    quoted(flag.feature), flag.key, quoted(team)));
    app_->execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status, enabled) VALUES ({}, {}, {}, 0, 'pos-0', 'NOT_DEPLOYED', FALSE)",
        quoted(flag.stage), quoted(flag.feature), quoted(flag.environment)));
    return flag;
  }

  // A change written straight into the table, due `offset` from now.
  static Uuid add_change(const Flag& flag, std::string_view offset, std::string_view status,
                         std::string_view action = "ENABLE_FEATURE") {
    const Uuid id = Uuid::v4();
    app_->execute(fmt::format(
        "INSERT INTO scheduled_feature_changes (id, team_id, feature_id, action, reason, "
        "scheduled_at, status) SELECT {}, team_id, id, '{}', 'Planned change', "
        "now() + interval '{}', '{}' FROM features WHERE id = {}",
        quoted(id), action, offset, status, quoted(flag.feature)));
    return id;
  }

  HttpReply list(std::string_view feature, const std::string& token) {
    return app_->request("GET", fmt::format("/api/v1/features/{}/scheduled-changes", feature),
                         token);
  }

  std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }

  static TestApp* app_;
  static Uuid* team_;
  static Uuid* other_team_;
  static Users* users_;
};

TestApp* ScheduledChangesTest::app_ = nullptr;
Uuid* ScheduledChangesTest::team_ = nullptr;
Uuid* ScheduledChangesTest::other_team_ = nullptr;
ScheduledChangesTest::Users* ScheduledChangesTest::users_ = nullptr;

// Every change of the flag in every status, latest due time first; another flag's are not.
TEST_F(ScheduledChangesTest, ListHoldsEveryStatusLatestDueFirst) {
  const Flag flag = add_flag("listed");
  const Flag other = add_flag("elsewhere");
  EXPECT_EQ(list(flag.feature.to_string(), users_->member).json(),
            (json{{"items", json::array()}}));
  const Uuid cancelled = add_change(flag, "1 hour", "CANCELLED");
  const Uuid executed = add_change(flag, "-2 hours", "EXECUTED", "ARCHIVE_FEATURE");
  const Uuid pending = add_change(flag, "3 days", "PENDING", "DISABLE_FEATURE");
  const Uuid failed = add_change(flag, "-1 day", "FAILED");
  add_change(other, "1 hour", "PENDING");

  const auto reply = list(flag.feature.to_string(), users_->member);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json items = reply.json()["items"];
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{pending.to_string(), cancelled.to_string(),
                                           executed.to_string(), failed.to_string()}));
  EXPECT_EQ(reply.json()["items"][0]["action"], "DISABLE_FEATURE");
  EXPECT_EQ(reply.json()["items"][0]["teamId"], team_->to_string());
  EXPECT_EQ(reply.json()["items"][0].size(), 19u);
}

// Members of the flag's team and administrators read the list; a flag of no team is an empty
// list for an administrator and unresolved for everyone else.
TEST_F(ScheduledChangesTest, ListIsForTheFlagsTeam) {
  const Flag flag = add_flag("guarded");
  add_change(flag, "1 hour", "PENDING");
  EXPECT_EQ(list(flag.feature.to_string(), users_->admin).json()["items"].size(), 1u);
  expect_error(list(flag.feature.to_string(), users_->outsider), 403, "forbidden",
               "team_membership_required");
  EXPECT_EQ(list(flag.feature.to_string(), users_->outsider).json()["code"], "policy_denied");
  const std::string unknown = Uuid::v4().to_string();
  EXPECT_EQ(list(unknown, users_->admin).json(), (json{{"items", json::array()}}));
  expect_error(list(unknown, users_->member), 403, "forbidden", "team_scope_not_resolved");
  expect_error(list("not-a-flag", users_->member), 400, "invalid_input", "invalid feature_id");
  EXPECT_EQ(app_->request("GET",
                          fmt::format("/api/v1/features/{}/scheduled-changes",
                                      flag.feature.to_string()))
                .status,
            401u);
}

}  // namespace
}  // namespace quorvel::testing::scheduled_changes_test
