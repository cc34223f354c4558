// Cancelling approval requests: who may, what happens to the stage, and cancels that lose to
// another decision.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/approval_decision_fixture.hpp"

namespace quorvel::approval_cancel_test {
namespace {

using testing::kFixtureApproverRole;
using testing::kFixtureTeamAdminRole;

// The tests compare these texts with the whole error text, so a reworded message in the service
// must be reworded here too. The first goes to actors with no standing in the team, the second to
// members who lack the right to cancel.
constexpr std::string_view kNotMember =
    "User is not a member of the team that owns this approval request";
constexpr std::string_view kNotPermitted =
    "Only the requester, a Team Admin of the team or an administrator can cancel this approval "
    "request";

class ApprovalCancelTest : public testing::ApprovalDecisionTest {
 protected:
  // The base class is constructed first, so make_service() can use its state. GoogleTest builds a
  // new fixture for each test, which gives each test its own service.
  std::unique_ptr<logic::ApprovalLogic> service_ = make_service();
};

// Each row gets its own stage and request, so a successful cancel in one row cannot change what
// the next one finds.
TEST_F(ApprovalCancelTest, TheRequesterATeamAdminOrAnAdministratorMayCancel) {
  const Uuid team_admin = add_member("team-admin", {kFixtureTeamAdminRole});
  const Uuid colleague = add_member("colleague", {kFixtureApproverRole});
  const Uuid admin = add_user("admin");
  run("UPDATE users SET is_admin = TRUE WHERE id = $1", admin);
  const Uuid disabled_admin = add_user("disabled-admin");
  // Only the enabled flag separates this account from the administrator above. Without the
  // administrator's right it is judged like any other user and fails on membership.
  run("UPDATE users SET is_admin = TRUE, enabled = FALSE WHERE id = $1", disabled_admin);
  const Uuid foreign_team_admin = add_user("foreign-team-admin");
  // The role is granted without joining the fixture's team, so the refusal has to come from the
  // missing membership and not from a missing role.
  grant_role(foreign_team_admin, kFixtureTeamAdminRole);
  const Uuid departed = add_member("departed", {kFixtureApproverRole});
  auto policy = add_policy(policy_input());

  struct Case {
    std::string name;
    Uuid actor;
    std::optional<Uuid> requester;  // the fixture's requester when absent
    // This also picks the branch in the loop: a non-empty text means the cancel must fail with
    // exactly that text.
    std::string refusal;            // empty: allowed
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"requester", requester_, std::nullopt, "", ""},
      {"Team Admin of the team", team_admin, std::nullopt, "", ""},
      {"administrator outside the team", admin, std::nullopt, "", ""},
      {"member who is neither", colleague, std::nullopt, std::string(kNotPermitted),
       "team_admin_role_required"},
      {"disabled administrator", disabled_admin, std::nullopt, std::string(kNotMember),
       "team_membership_required"},
      {"Team Admin of another team", foreign_team_admin, std::nullopt, std::string(kNotMember),
       "team_membership_required"},
      {"requester who left the team", departed, departed, std::string(kNotMember),
       "team_membership_required"},
  };
  // The membership goes before the loop makes the request, so this actor is its requester but no
  // longer a member. Having made the request does not replace membership.
  run("DELETE FROM user_teams WHERE user_id = $1", departed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid stage = fresh_stage("DEPLOYMENT_REQUESTED");
    auto request = add_stage_request(policy, stage_payload(stage), {}, c.requester);

    auto cancelled = service_->cancel_request(request.id, c.actor);
    if (c.refusal.empty()) {
      ASSERT_TRUE(cancelled.has_value()) << cancelled.error().debug();
      EXPECT_EQ(cancelled->status, db::ApprovalRequestStatus::Cancelled);
      EXPECT_EQ(stage_status(stage), "NOT_DEPLOYED");
      // An allowed cancel leaves no denial behind. A refused one records the action and the
      // reason, for example "approval_cancel:team_admin_role_required".
      EXPECT_EQ(deny_reasons(request.id), "");
    } else {
      ASSERT_FALSE(cancelled.has_value());
      EXPECT_EQ(cancelled.error().text(), c.refusal);
      EXPECT_EQ(deny_reasons(request.id), "approval_cancel:" + c.reason);
      // Comparing the whole stored request with the one made before the call shows that a refusal
      // changes none of its fields.
      EXPECT_EQ(stored_request(request.id), request);
      EXPECT_EQ(stage_status(stage), "DEPLOYMENT_REQUESTED");
    }
  }
}

TEST_F(ApprovalCancelTest, CancelRestoresTheStageRecordsItAndCannotBeRepeated) {
  auto policy = add_policy(policy_input());
  // All four columns are filled first. Otherwise the NULL checks after the cancel would pass even
  // if it cleared nothing.
  run("UPDATE features_pipeline_stages SET requested_user = $1, requested_time = now(), "
      "approved_user = $1, approved_time = now() WHERE id = $2",
      requester_, stage_);
  // The payload's previous status differs from the NOT_DEPLOYED seen in the test above, so the
  // restored value must come from the payload and not from a fixed default.
  auto request = add_stage_request(policy, stage_payload(stage_, false, "DEPLOYMENT_REJECTED"));
  // Both receivers are opened before the cancel, because the checks below read what it sends.
  auto events = events_.subscribe();
  auto updates = updates_.subscribe();

  auto cancelled = service_->cancel_request(request.id, requester_);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().debug();
  EXPECT_EQ(stored_request(request.id), *cancelled);
  // The four booleans are joined without blanks, so a column that was not cleared shows up as
  // "false" at its place in the string.
  EXPECT_EQ(scalar("SELECT status || ' ' || (requested_user IS NULL) || (requested_time IS NULL) "
                   "|| (approved_user IS NULL) || (approved_time IS NULL) "
                   "FROM features_pipeline_stages WHERE id = $1",
                   stage_),
            "DEPLOYMENT_REJECTED truetruetruetrue");
  // The query names no request, so it relies on this test writing a single cancellation entry. The
  // status in the metadata is the restored one, not the status of the request.
  EXPECT_EQ(scalar("SELECT description || ' / ' || (metadata->>'status') || ' / ' || actor_name "
                   "FROM activity_log WHERE activity_type = 'approval_request_cancelled'"),
            "Cancelled the deployment request for feature 'checkout' in environment "
            "'production' / DEPLOYMENT_REJECTED / requester");
  auto event = testing::next_item(events);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->request.status, db::ApprovalRequestStatus::Cancelled);
  EXPECT_EQ(event->team_id, team_);
  // A cancel is announced to listeners of approval events only; the feature update channel stays
  // silent even though the stage row changed.
  EXPECT_FALSE(testing::next_item(updates).has_value());

  auto again = service_->cancel_request(request.id, requester_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "Request is already resolved");
  // The count is still 1, so the refused repeat wrote no second log entry.
  EXPECT_EQ(activities("approval_request_cancelled"), 1);
}

// Whatever cancels cannot restore, it still cancels.
TEST_F(ApprovalCancelTest, RequestsWhoseStageCannotBeRestoredAreCancelledAlone) {
  auto policy = add_policy(policy_input());
  auto no_previous = stage_payload(stage_);
  no_previous.erase("previous_status");
  auto bad_stage = stage_payload(stage_);
  bad_stage["stage_id"] = "not-a-stage";

  struct Case {
    std::string name;
    nlohmann::json payload;
    std::string change_type;
    // Serves twice: it is the status given to the stage before the cancel and the one expected
    // afterwards.
    std::string stage_now;
  };
  const std::vector<Case> cases = {
      {"no previous status", no_previous, "stage_change", "DEPLOYMENT_REQUESTED"},
      {"stage id that is no UUID", bad_stage, "stage_change", "DEPLOYMENT_REQUESTED"},
      {"another change type", stage_payload(stage_), "policy_change", "DEPLOYMENT_REQUESTED"},
      {"stage moved on meanwhile", stage_payload(stage_), "stage_change", "DEPLOYED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one stage, so its status is set anew each round.
    run("UPDATE features_pipeline_stages SET status = $1 WHERE id = $2", c.stage_now, stage_);
    auto request = add_stage_request(policy, c.payload);
    // The type is changed in the row while the payload stays a normal stage payload, so in the
    // "another change type" row only the type can prevent the restore.
    run("UPDATE approval_requests SET change_type = $1 WHERE id = $2", c.change_type, request.id);
    // A new receiver each round keeps an event from an earlier round from satisfying the check
    // below.
    auto events = events_.subscribe();

    auto cancelled = service_->cancel_request(request.id, requester_);
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error().debug();
    EXPECT_EQ(cancelled->status, db::ApprovalRequestStatus::Cancelled);
    EXPECT_EQ(stage_status(stage_), c.stage_now);
    EXPECT_TRUE(testing::next_item(events).has_value());
  }
  // The activity entry belongs to a cancel that restores its stage. These four cancels sent their
  // events but logged no such entry.
  EXPECT_EQ(activities("approval_request_cancelled"), 0);

  // A stage deleted after the request was made, and a policy deleted softly meanwhile.
  auto orphan = add_stage_request(policy, stage_payload(Uuid::v4()));
  // The policy row stays in the table with deleted_at set, and a request that refers to it can
  // still be cancelled.
  run("UPDATE approval_policies SET deleted_at = now() WHERE id = $1", policy.id);
  auto cancelled = service_->cancel_request(orphan.id, requester_);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().debug();
  EXPECT_EQ(cancelled->status, db::ApprovalRequestStatus::Cancelled);

  auto unknown = Uuid::v4();
  auto missing = service_->cancel_request(unknown, requester_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // The error carries the id that was asked for, so the caller can tell which request was missing.
  EXPECT_EQ(missing.error().id(), unknown);
}

}  // namespace
}  // namespace quorvel::approval_cancel_test
