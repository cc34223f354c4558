// Votes on approval requests: the eligibility rules with their deny records, the counts and the
// decision they bring, and the decision carried to the stage in the vote's transaction.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/approval_decision_fixture.hpp"

namespace quorvel::approval_vote_test {
namespace {

using testing::kFixtureApproverRole;
using testing::kFixtureTeamAdminRole;

// Casts votes through the approval service on requests stored in a real database, then compares
// the returned request with the rows read back by SQL. A test adds members with roles, stores a
// policy, raises a request that ties the policy to a stage and a list of eligible voters, and
// votes. The request carries the status and the counts, while the stage row, the activity log and
// the two event feeds show how far a decision went. Policy, stage and voters come before the
// request, and a feed is subscribed before the votes it should report.
class ApprovalVoteTest : public testing::ApprovalDecisionTest {
 protected:
  // GoogleTest builds a new fixture object for each test, so no service is shared between tests.
  // The initializer runs after the base class is constructed, so make_service() can use the base's
  // state.
  std::unique_ptr<logic::ApprovalLogic> service_ = make_service();
};

// Each refusal: the error, its deny record, and nothing stored.
TEST_F(ApprovalVoteTest, RefusedVotesLeaveADenyRecordAndNothingElse) {
  // Each of these voters breaks one rule and meets the ones checked before it, so the error tells
  // which rule refused the vote. This one is a member with the role, and is refused only where the
  // request is routed to someone else.
  const Uuid approver = add_member("approver", {kFixtureApproverRole});
  const Uuid routed = add_member("routed", {kFixtureApproverRole});
  const Uuid no_role = add_member("no-role", {});
  const Uuid client = add_system_client_member("deploy-bot");
  const Uuid outsider = add_user("outsider");
  // With the Approver role granted, the missing team membership is what is left to refuse this
  // user.
  grant_role(outsider, kFixtureApproverRole);
  const Uuid other_role = add_role("Release manager");
  const Uuid wrong_role = add_member("wrong-role", {kFixtureApproverRole});
  const Uuid left = add_member("left", {kFixtureApproverRole});

  auto policy = add_policy(policy_input());
  auto strict_input = policy_input();
  // No voter in this test holds this role, so a member with the ordinary Approver role passes the
  // general role check and fails on the policy's own list.
  strict_input.approver_role_ids = {other_role};
  auto strict = add_policy(strict_input);

  struct Case {
    std::string name;
    // Points at one of the two local policies above, which outlive the table and the loop.
    const db::ApprovalPolicy* policy;
    // The voters the request is routed to. Cases about another rule mostly leave it empty, and an
    // empty list does not itself cause the "not eligible" refusal: the outsider and wrong-role
    // cases get past it to their own errors.
    std::vector<Uuid> eligible;
    Uuid voter;
    bool approve;
    // Runs between storing the request and voting. An empty function tests as false, so cases
    // given {} skip it.
    std::function<void()> before;
    ErrorKind kind;
    std::string message;  // InvalidInput only
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"system client", &policy, {}, client, true, {}, ErrorKind::SystemClientVoteNotPermitted,
       "", "system_client_vote_not_permitted"},
      {"requester approving", &policy, {approver}, requester_, true, {},
       ErrorKind::SelfApprovalNotAllowed, "", "self_approval_not_allowed"},
      {"no Approver role", &policy, {}, no_role, true, {}, ErrorKind::InvalidInput,
       "User does not have 'Approver' role required to vote on approval requests",
       "approver_role_required"},
      {"not routed", &policy, {routed}, approver, false, {}, ErrorKind::InvalidInput,
       "User is not an eligible approver for this approval request", "not_eligible_approver"},
      {"routed but left the team", &policy, {left}, left, true,
       [&] { run("DELETE FROM user_teams WHERE user_id = $1", left); }, ErrorKind::InvalidInput,
       "User is not an eligible approver for this approval request", "not_eligible_approver"},
      {"not a member", &policy, {}, outsider, true, {}, ErrorKind::InvalidInput,
       "User is not a member of the team that owns this approval request",
       "team_membership_required"},
      {"none of the policy's roles", &strict, {}, wrong_role, true, {}, ErrorKind::InvalidInput,
       "User does not have any of the required roles specified in this approval policy",
       "required_roles_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stage of its own for each case keeps the status check below independent of the other
    // cases.
    const Uuid stage = fresh_stage("DEPLOYMENT_REQUESTED");
    auto request = add_stage_request(*c.policy, stage_payload(stage), c.eligible);
    // The change has to come after the request is stored: the voter who leaves was still a member
    // when the request was routed, and has lost the team by the time of the vote.
    if (c.before) c.before();

    auto voted = c.approve ? service_->approve_request(request.id, c.voter, std::nullopt)
                           : service_->reject_request(request.id, c.voter, std::nullopt);
    // The error is read next, which makes sense only on a refusal, so this is an ASSERT. A failure
    // here ends the whole test, not just the case.
    ASSERT_FALSE(voted.has_value());
    EXPECT_EQ(voted.error().kind(), c.kind);
    if (c.kind == ErrorKind::InvalidInput) {
      EXPECT_EQ(voted.error().text(), c.message);
    }
    // The stored reason carries a prefix naming the action, for example
    // "approval_vote:not_eligible_approver".
    EXPECT_EQ(deny_reasons(request.id), "approval_vote:" + c.reason);
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_votes WHERE request_id = $1", request.id), 0);
    // Compares the whole record, so a changed count, status or time stamp would show as well.
    EXPECT_EQ(stored_request(request.id), request);
    EXPECT_EQ(stage_status(stage), "DEPLOYMENT_REQUESTED");
  }
}

// Two approvals are required: the first leaves the request at 1 of 2 and pending, the second makes
// it 2 of 2 and decides it. Only the deciding vote may touch the stage.
TEST_F(ApprovalVoteTest, ApprovalsDecideAtTheRequiredCountAndReachTheStageWithTheirActivity) {
  const Uuid first = add_member("first", {kFixtureApproverRole});
  const Uuid second = add_member("second", {kFixtureApproverRole});
  auto input = policy_input();
  input.required_approvers = 2;
  auto policy = add_policy(input);
  auto request = add_stage_request(policy, stage_payload(stage_), {first, second});
  // Both feeds are opened after the setup and before the first vote, so that they cover both
  // votes.
  auto events = events_.subscribe();
  auto updates = updates_.subscribe();

  auto pending = service_->approve_request(request.id, first, "fine by me");
  ASSERT_TRUE(pending.has_value()) << pending.error().debug();
  EXPECT_EQ(pending->status, db::ApprovalRequestStatus::Pending);
  EXPECT_EQ(pending->approved_count, 1);
  // While the request is pending, neither the stage nor the activity log shows anything of the
  // vote.
  EXPECT_EQ(stage_status(stage_), "DEPLOYMENT_REQUESTED");
  EXPECT_EQ(activities("stage_approved"), 0);

  auto approved = service_->approve_request(request.id, second, std::nullopt);
  ASSERT_TRUE(approved.has_value()) << approved.error().debug();
  EXPECT_EQ(approved->status, db::ApprovalRequestStatus::Approved);
  EXPECT_EQ(approved->approved_count, 2);
  EXPECT_TRUE(approved->executed_at.has_value());
  // The answer must already include the execution stamp; a copy taken before stamping would differ
  // from the stored row.
  EXPECT_EQ(stored_request(request.id), *approved);

  EXPECT_EQ(stage_status(stage_), "DEPLOYMENT_APPROVED");
  // The stage records the voter whose vote decided, not the one who approved first.
  EXPECT_EQ(scalar("SELECT approved_user FROM features_pipeline_stages WHERE id = $1", stage_),
            second.to_string());
  // "f" is PostgreSQL's text for false: the approval moves the stage's status but does not switch
  // the stage on.
  EXPECT_EQ(scalar("SELECT enabled FROM features_pipeline_stages WHERE id = $1", stage_), "f");
  EXPECT_EQ(scalar("SELECT description FROM activity_log WHERE activity_type = 'stage_approved'"),
            "Approved the deployment request for feature 'checkout' in environment 'production'");
  // Joins three values into one text so that a single query checks them all. In SQL a NULL part
  // makes the whole result NULL, so a missing key fails the comparison too.
  EXPECT_EQ(scalar("SELECT metadata->>'status' || ' ' || (metadata->>'approval_request_id') || ' ' "
                   "|| actor_id FROM activity_log WHERE activity_type = 'stage_approved'"),
            "DEPLOYMENT_APPROVED " + request.id.to_string() + " " + second.to_string());
  // The ? operator asks whether the key exists, so "f" means the key is absent, not present with a
  // null value.
  EXPECT_EQ(scalar("SELECT metadata ? 'external_ref' FROM activity_log WHERE activity_type = "
                   "'stage_approved'"),
            "f");

  // One event for the first vote, then the decided request twice (as voted, as stamped).
  std::vector<db::ApprovalRequestStatus> seen;
  while (auto event = testing::next_item(events)) seen.push_back(event->request.status);
  // The loop above drains the feed until nothing is left, so an extra event would fail this check
  // just as a missing one would.
  EXPECT_EQ(seen, (std::vector{db::ApprovalRequestStatus::Pending,
                               db::ApprovalRequestStatus::Approved,
                               db::ApprovalRequestStatus::Approved}));
  auto update = testing::next_item(updates);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->feature().key(), "checkout");
}

// With two approvals required, one approval followed by one rejection ends as rejected. The
// earlier approval stays counted, giving 1 approved and 1 rejected.
TEST_F(ApprovalVoteTest, OneRejectionRejectsWhateverTheApprovalsSoFar) {
  const Uuid first = add_member("first", {kFixtureApproverRole});
  const Uuid second = add_member("second", {kFixtureApproverRole});
  auto input = policy_input();
  input.required_approvers = 2;
  auto policy = add_policy(input);
  auto request = add_stage_request(policy, stage_payload(stage_), {first, second});

  ASSERT_TRUE(service_->approve_request(request.id, first, std::nullopt).has_value());
  auto rejected = service_->reject_request(request.id, second, "not now");
  ASSERT_TRUE(rejected.has_value()) << rejected.error().debug();
  EXPECT_EQ(rejected->status, db::ApprovalRequestStatus::Rejected);
  EXPECT_EQ(rejected->approved_count, 1);
  EXPECT_EQ(rejected->rejected_count, 1);
  // The execution stamp belongs to approvals: it stays empty here although the stage does move to
  // its rejected status.
  EXPECT_FALSE(rejected->executed_at.has_value());
  EXPECT_EQ(stage_status(stage_), "DEPLOYMENT_REJECTED");
  // In spite of its name, the column also takes the voter who rejected.
  EXPECT_EQ(scalar("SELECT approved_user FROM features_pipeline_stages WHERE id = $1", stage_),
            second.to_string());
  EXPECT_EQ(activities("stage_rejected"), 1);

  // The requester may turn down a request routed to others.
  const Uuid stage = fresh_stage("ROLLBACK_REQUESTED");
  // The requester gets the Approver role before rejecting, and is left out of the eligible list,
  // so the acceptance below shows that routing does not bind a requester who turns the request
  // down.
  grant_role(requester_, kFixtureApproverRole);
  auto own = add_stage_request(policy, stage_payload(stage, true), {first});
  auto withdrawn = service_->reject_request(own.id, requester_, std::nullopt);
  ASSERT_TRUE(withdrawn.has_value()) << withdrawn.error().debug();
  // One rejection is enough under the policy that asks for two approvals, and a rollback request
  // ends in the rollback's own rejected status.
  EXPECT_EQ(stage_status(stage), "ROLLBACK_REJECTED");
}

// The policy allows the override in all four cases; what varies is the voter and the flag stored
// on the request. The last case repeats the administrator of the first with only that flag off.
TEST_F(ApprovalVoteTest, AdminOverrideNeedsBothTheRequestAndThePolicy) {
  const Uuid routed = add_member("routed", {kFixtureApproverRole});
  // Neither a team member nor an Approver, so an accepted vote can only come from the override.
  const Uuid admin = add_user("admin");
  run("UPDATE users SET is_admin = TRUE WHERE id = $1", admin);
  const Uuid team_admin = add_member("team-admin", {kFixtureTeamAdminRole});
  const Uuid foreign_admin = add_user("foreign-admin");
  // Holds the Team Admin role without being added to the flag's team, which is not enough for the
  // override.
  grant_role(foreign_admin, kFixtureTeamAdminRole);
  auto input = policy_input();
  input.allow_admin_override = true;
  auto policy = add_policy(input);

  struct Case {
    std::string name;
    Uuid voter;
    bool request_override;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"enabled administrator", admin, true, true},
      {"Team Admin of the flag's team", team_admin, true, true},
      {"Team Admin of another team", foreign_admin, true, false},
      {"request made before the policy allowed it", admin, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid stage = fresh_stage("DEPLOYMENT_REQUESTED");
    auto request = add_stage_request(policy, stage_payload(stage), {routed}, std::nullopt,
                                     c.request_override);
    auto voted = service_->approve_request(request.id, c.voter, std::nullopt);
    EXPECT_EQ(voted.has_value(), c.accepted);
    if (voted) {
      EXPECT_EQ(voted->status, db::ApprovalRequestStatus::Approved);
      // An overriding vote is counted like an ordinary approval, and here that single one
      // completes the request.
      EXPECT_EQ(voted->approved_count, 1);
    } else {
      // Without the override the ordinary rules apply again. Both refused voters are outside the
      // team and lack the role, and the role is what the error names, so it is checked before
      // membership.
      EXPECT_EQ(voted.error().text(),
                "User does not have 'Approver' role required to vote on approval requests");
    }
  }
  // The requester is never let through to approve, administrator or not.
  run("UPDATE users SET is_admin = TRUE WHERE id = $1", requester_);
  // The override is on for both the request and the policy, so the ban on self-approval must hold
  // ahead of it.
  auto own = add_stage_request(policy, stage_payload(stage_), {routed}, std::nullopt, true);
  auto self = service_->approve_request(own.id, requester_, std::nullopt);
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().kind(), ErrorKind::SelfApprovalNotAllowed);
}

// The request asks for 3 approvals but only 2 voters are eligible, so the number needed becomes 2:
// the first approval leaves it pending and the second approves it. Without that limit it could
// never be decided.
TEST_F(ApprovalVoteTest, RaisedRequirementAsksNoMoreThanCanStillBeReached) {
  const Uuid first = add_member("first", {kFixtureApproverRole});
  const Uuid second = add_member("second", {kFixtureApproverRole});
  auto policy = add_policy(policy_input());
  auto request = add_stage_request(policy, stage_payload(stage_), {first, second});
  // The raised number is set on this one request, leaving the policy as it was.
  ASSERT_TRUE(store_.set_required_approvers_override(request.id, 3).value());

  auto pending = service_->approve_request(request.id, first, std::nullopt);
  ASSERT_TRUE(pending.has_value()) << pending.error().debug();
  // Still pending after one vote, which shows that the raised number counts: the same policy input
  // lets a single approval decide in the override test.
  EXPECT_EQ(pending->status, db::ApprovalRequestStatus::Pending);
  auto approved = service_->approve_request(request.id, second, std::nullopt);
  ASSERT_TRUE(approved.has_value()) << approved.error().debug();
  EXPECT_EQ(approved->status, db::ApprovalRequestStatus::Approved);
}

TEST_F(ApprovalVoteTest, SecondVotesAndVotesOnDecidedRequestsAreRefused) {
  const Uuid first = add_member("first", {kFixtureApproverRole});
  const Uuid second = add_member("second", {kFixtureApproverRole});
  auto input = policy_input();
  input.required_approvers = 2;
  auto policy = add_policy(input);
  auto request = add_stage_request(policy, stage_payload(stage_), {first, second});
  ASSERT_TRUE(service_->approve_request(request.id, first, std::nullopt).has_value());

  // Tries both directions, because a voter may neither approve twice nor turn an earlier approval
  // into a rejection.
  for (bool approve : {true, false}) {
    auto again = approve ? service_->approve_request(request.id, first, std::nullopt)
                         : service_->reject_request(request.id, first, std::nullopt);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), ErrorKind::RecordAlreadyExists);
    EXPECT_EQ(again.error().text(), "vote");
  }
  // The refused votes must leave both counts as the first vote made them.
  EXPECT_EQ(stored_request(request.id).approved_count, 1);
  EXPECT_EQ(stored_request(request.id).rejected_count, 0);

  ASSERT_TRUE(service_->reject_request(request.id, second, std::nullopt).has_value());
  // This voter is not on the request's eligible list, yet the error below speaks of a resolved
  // request, so that check comes before eligibility.
  const Uuid late = add_member("late", {kFixtureApproverRole});
  auto after = service_->approve_request(request.id, late, std::nullopt);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "Request is already resolved");

  auto unknown = Uuid::v4();
  auto missing = service_->approve_request(unknown, first, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // The error carries the id that was asked for, which tells the caller what was not found.
  EXPECT_EQ(missing.error().id(), unknown);
}

// A decision that cannot reach its stage takes the whole vote back with it: a counted vote
// left behind would let a later vote complete what this one could not.
TEST_F(ApprovalVoteTest, ADecisionThatCannotBeAppliedRollsTheWholeVoteBack) {
  // One approval decides under this policy, so each vote below goes straight on to applying the
  // decision, where it fails.
  const Uuid voter = add_member("voter", {kFixtureApproverRole});
  auto policy = add_policy(policy_input());
  auto no_stage = stage_payload(stage_);
  // Each payload loses exactly one key, so the error message can be tied to that key.
  no_stage.erase("stage_id");
  auto no_next = stage_payload(stage_);
  no_next.erase("next_status");

  struct Case {
    std::string name;
    nlohmann::json payload;
    std::string stage_now;  // the stage's status when the vote arrives
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no stage id", no_stage, "DEPLOYMENT_REQUESTED", "Missing stage_id in change_payload"},
      {"no next status", no_next, "DEPLOYMENT_REQUESTED",
       "Missing next_status in change_payload"},
      {"stage moved on", stage_payload(stage_), "NOT_DEPLOYED",
       "The stage is no longer waiting for this decision"},
      {"stage rolled back meanwhile", stage_payload(stage_), "ROLLBACKED",
       "The stage is no longer waiting for this decision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one stage, so each sets the status it needs first. The request is then
    // stored against a stage that may already have moved on.
    run("UPDATE features_pipeline_stages SET status = $1 WHERE id = $2", c.stage_now, stage_);
    auto request = add_stage_request(policy, c.payload, {voter});
    // Subscribed anew for each case, after the request is stored, so the feed covers only this
    // vote.
    auto events = events_.subscribe();

    auto voted = service_->approve_request(request.id, voter, std::nullopt);
    ASSERT_FALSE(voted.has_value());
    EXPECT_EQ(voted.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(voted.error().text(), c.message);
    // The vote was valid and would have decided the request, so an unchanged request and no vote
    // row show that the count and the decision were undone together.
    EXPECT_EQ(stored_request(request.id), request);
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_votes WHERE request_id = $1", request.id), 0);
    EXPECT_EQ(stage_status(stage_), c.stage_now);
    // Events must not announce a vote that was rolled back.
    EXPECT_FALSE(testing::next_item(events).has_value());
  }
  EXPECT_EQ(activities("stage_approved"), 0);

  // The payload still names the deleted stage. The NotFound error carries the stage's id, not the
  // request's, which sets it apart from a vote on an unknown request.
  run("DELETE FROM features_pipeline_stages WHERE id = $1", stage_);
  auto gone = add_stage_request(policy, stage_payload(stage_), {voter});
  auto voted = service_->approve_request(gone.id, voter, std::nullopt);
  ASSERT_FALSE(voted.has_value());
  EXPECT_EQ(voted.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(voted.error().id(), stage_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_votes WHERE request_id = $1", gone.id), 0);
}

}  // namespace
}  // namespace quorvel::approval_vote_test
