// The approval store's eligibility and automation queries: who may approve, what is due for
// auto-approval, what reconciliation picks, and the guarded writes of the automation jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/approval_fixture.hpp"

namespace quorvel::approval_eligibility_test {
namespace {

using db::ApprovalRequestStatus;
using testing::kFixtureApproverRole;

// The tests set up rows through the fixture and plain SQL, then ask the store directly, without
// the approval service. The helpers reduce its answers to ids or a boolean and report a store
// error as a test failure. Lists keep the store's order, so comparisons check order as well as
// content.
class ApprovalEligibilityTest : public testing::ApprovalDatabaseTest {
 protected:
  // Passing no requester excludes nobody. After a store error the test is already marked as
  // failed, and the empty list only lets it run on to its other checks.
  std::vector<Uuid> eligible(const db::ApprovalPolicy& policy, std::optional<Uuid> requester) {
    auto ids = store_.eligible_approver_ids(*pool_, policy, requester);
    EXPECT_TRUE(ids.has_value()) << ids.error().debug();
    return ids.value_or(std::vector<Uuid>{});
  }

  // An error yields false, but a test that expects false cannot pass because of it: the
  // EXPECT_TRUE has recorded the failure by then.
  bool eligible_now(const db::ApprovalRequest& request, const Uuid& user) {
    auto answer = store_.is_eligible_approver(request.id, user);
    EXPECT_TRUE(answer.has_value()) << answer.error().debug();
    return answer.value_or(false);
  }

  std::vector<Uuid> ids_of(const std::vector<db::ApprovalRequest>& requests) {
    std::vector<Uuid> out;
    for (const auto& request : requests) out.push_back(request.id);
    return out;
  }

  std::vector<Uuid> due() {
    auto listed = store_.list_due_auto_approvals();
    EXPECT_TRUE(listed.has_value()) << listed.error().debug();
    return ids_of(listed.value_or(std::vector<db::ApprovalRequest>{}));
  }

  std::vector<Uuid> to_reconcile() {
    auto listed = store_.list_requests_to_reconcile();
    EXPECT_TRUE(listed.has_value()) << listed.error().debug();
    return ids_of(listed.value_or(std::vector<db::ApprovalRequest>{}));
  }

  // Moves the creation time back on the database's own clock, so the test never has to wait. Only
  // the row changes; the request object held by the caller keeps its old creation time.
  void age(const db::ApprovalRequest& request, int minutes) {
    run("UPDATE approval_requests SET created_at = NOW() - make_interval(mins => $2) "
        "WHERE id = $1",
        request.id, minutes);
  }
};

// Each person except "able" misses one condition, so a name that wrongly appears in the result
// points at the check that failed.
TEST_F(ApprovalEligibilityTest, OnlyEnabledTeamMembersWithTheApproverRoleOtherThanTheRequester) {
  const Uuid policy_role = add_role("Release managers");
  const Uuid able = add_member("able", {kFixtureApproverRole, policy_role});
  const Uuid disabled = add_member("disabled", {kFixtureApproverRole, policy_role});
  run("UPDATE users SET enabled = FALSE WHERE id = $1", disabled);
  // Holds both roles but is not joined to the team.
  const Uuid outsider = add_user("outsider");
  grant_role(outsider, kFixtureApproverRole);
  grant_role(outsider, policy_role);
  const Uuid without_approver = add_member("without-approver", {policy_role});
  const Uuid robot = add_system_client_member("robot");
  grant_role(robot, policy_role);
  // A custom role cannot pass for the Approver role, whatever it is called.
  const Uuid look_alike = add_member("look-alike", {add_role("approver-ish"), policy_role});
  // The subquery must give a single row: the person's role other than the policy role. Renaming it
  // afterwards gives a custom role the Approver name, so a check by name would wrongly let this
  // person in.
  run("UPDATE roles SET name = 'APPROVER' WHERE id = (SELECT role_id FROM user_roles "
      "WHERE user_id = $1 AND role_id <> $2)",
      look_alike, policy_role);
  // With both roles and the membership, the requester is kept out by nothing except having made
  // the request.
  grant_role(requester_, kFixtureApproverRole);
  grant_role(requester_, policy_role);

  auto input = policy_input();
  // People are routed both by role and by name, with the fallback on, so nobody is missing merely
  // because the policy did not route to them.
  input.approver_role_ids = {policy_role};
  input.approver_user_ids = {disabled, outsider, without_approver, robot, requester_};
  input.fallback_to_roles = true;
  const auto policy = add_policy(input);

  EXPECT_EQ(eligible(policy, requester_), std::vector<Uuid>{able});
  // Without a requester to exclude, the same person counts as eligible. The expected ids are
  // sorted because either one may be the smaller.
  auto with_requester = std::vector<Uuid>{able, requester_};
  std::sort(with_requester.begin(), with_requester.end());
  EXPECT_EQ(eligible(policy, std::nullopt), with_requester);

  // Routed at creation, then judged again: losing the role, the team or the enabled state ends
  // eligibility; joining later never starts it.
  const auto request =
      add_request(policy, {able, disabled, outsider, without_approver, robot, requester_});
  for (const Uuid& user : {disabled, outsider, without_approver, robot, requester_, look_alike})
    EXPECT_FALSE(eligible_now(request, user));
  EXPECT_TRUE(eligible_now(request, able));
  // Meets every condition now but is not in the list stored with the request.
  const Uuid late = add_member("late", {kFixtureApproverRole, policy_role});
  EXPECT_FALSE(eligible_now(request, late));
  run("DELETE FROM user_teams WHERE user_id = $1", able);
  EXPECT_FALSE(eligible_now(request, able));
  // An id with no request behind it gives false and not an error.
  EXPECT_FALSE(eligible_now(db::ApprovalRequest{.id = Uuid::v4()}, late));
}

// Names come first: a policy that names people uses its roles only when the fallback is on, while
// a policy without names uses its roles in any case.
TEST_F(ApprovalEligibilityTest, NamedApproversAndRoleFallbackRouteAsThePolicySays) {
  const Uuid policy_role = add_role("Release managers");
  const Uuid named = add_member("named", {kFixtureApproverRole});
  const Uuid role_holder = add_member("role-holder", {kFixtureApproverRole, policy_role});
  // Could approve, but is neither named nor holder of the policy role, and so must not turn up in
  // any row.
  add_member("approver-only", {kFixtureApproverRole});
  auto sorted = [](std::vector<Uuid> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };

  struct RoutingCase {
    std::vector<Uuid> users;
    std::vector<Uuid> roles;
    bool fallback;
    std::vector<Uuid> expected;
  };
  // In the first row the role holder is left out because a name is present and the fallback is
  // off; the second row turns it on and gets both. The third has no names, so the role counts
  // without the fallback. The last two show that the fallback adds nobody when the policy lists no
  // roles.
  const std::vector<RoutingCase> cases{
      {{named}, {policy_role}, false, {named}},
      {{named}, {policy_role}, true, sorted({named, role_holder})},
      {{}, {policy_role}, false, {role_holder}},
      {{named}, {}, true, {named}},
      {{}, {}, true, {}},
  };
  for (const auto& c : cases) {
    auto input = policy_input();
    input.approver_user_ids = c.users;
    input.approver_role_ids = c.roles;
    input.fallback_to_roles = c.fallback;
    // The policy is passed in explicitly, so those left over from earlier rounds have no effect on
    // the answer.
    EXPECT_EQ(eligible(add_policy(input), requester_), c.expected)
        << c.users.size() << " users, " << c.roles.size() << " roles, fallback " << c.fallback;
  }
}

// The number is votes already given plus eligible people who have not voted. Here that is 1 for
// "voted", 0 for the disabled person and 1 for "waiting", so 2.
TEST_F(ApprovalEligibilityTest, ReachableApprovalsCountGivenVotesAndWhoCanStillVote) {
  const Uuid voted = add_member("voted", {kFixtureApproverRole});
  const Uuid disabled = add_member("disabled", {kFixtureApproverRole});
  const Uuid waiting = add_member("waiting", {kFixtureApproverRole});
  const auto policy = add_policy(policy_input());
  const auto request = add_request(policy, {voted, disabled, waiting});
  ASSERT_TRUE(
      store_.record_vote(db::NewApprovalVote{.request_id = request.id, .approver_id = voted}, 5)
          .has_value());
  run("UPDATE users SET enabled = FALSE WHERE id = $1", disabled);
  // Has neither votes nor routed approvers, so nothing can be counted for it.
  const auto unrouted = add_request(policy);

  // Asking about no requests is valid and gives an empty map.
  auto empty = store_.count_reachable_approvals(std::vector<Uuid>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  const std::vector<Uuid> asked{request.id, unrouted.id, Uuid::v4()};
  auto reachable = store_.count_reachable_approvals(asked);
  ASSERT_TRUE(reachable.has_value()) << reachable.error().debug();
  // Three ids go in and one entry comes out. A request with nothing to count is absent, just like
  // an unknown id, so a caller must read a missing key as no reachable approvals.
  ASSERT_EQ(reachable->size(), 1u);
  EXPECT_EQ(reachable->at(request.id), 2);  // one given, one who can still vote
}

TEST_F(ApprovalEligibilityTest, AutoApprovalIsDueAfterTheWaitUnlessAttemptsOrAHighRiskStopIt) {
  auto input = policy_input();
  // The wait is 180 minutes. The requests below are aged 120, 181 and 300 minutes around that
  // limit.
  input.auto_approve_after_hours = 3;
  const auto policy = add_policy(input);
  const auto young = add_request(policy);
  age(young, 2 * 60);
  const auto old_enough = add_request(policy);
  age(old_enough, 3 * 60 + 1);
  const auto oldest = add_request(policy);
  age(oldest, 5 * 60);
  // Two failed attempts still leave a request due; the third, set on the next request, takes it
  // out.
  run("UPDATE approval_requests SET auto_approve_failures = 2 WHERE id = $1", oldest.id);
  const auto given_up = add_request(policy);
  age(given_up, 5 * 60);
  run("UPDATE approval_requests SET auto_approve_failures = 3 WHERE id = $1", given_up.id);
  const auto decided = add_request(policy);
  age(decided, 5 * 60);
  run("UPDATE approval_requests SET status = 'rejected' WHERE id = $1", decided.id);
  // Its policy sets no waiting time, so even 100 hours do not make it due.
  const auto never = add_request(add_policy(policy_input()));
  age(never, 100 * 60);

  // The oldest comes first: 300 minutes before 181, although it was inserted later.
  EXPECT_EQ(due(), (std::vector<Uuid>{oldest.id, old_enough.id}));
}

TEST_F(ApprovalEligibilityTest, AHighRiskVerdictHoldsBackAutoApprovalOnlyWhereItsModeAndTeamSaySo) {
  struct RiskCase {
    std::string mode;
    bool team_setting;
    std::string status;
    std::string level;
    bool held;
  };
  // The first two rows meet all conditions: a gating mode, the team setting on, a finished
  // judgment and a high level. Each later row breaks one of them, and the request becomes due
  // again.
  const std::vector<RiskCase> cases{
      {"gate_auto_approve", true, "done", "high", true},
      {"require_extra_approver", true, "done", "high", true},
      {"gate_auto_approve", false, "done", "high", false},
      {"gate_auto_approve", true, "pending", "high", false},
      {"gate_auto_approve", true, "failed", "high", false},
      {"gate_auto_approve", true, "done", "medium", false},
      {"advisory", true, "done", "high", false},
      {"off", true, "done", "high", false},
  };
  for (const auto& c : cases) {
    // The check asks whether anything at all is due, so a request left from an earlier round would
    // spoil it. The settings row is removed because the next round inserts its own for the same
    // team.
    run("DELETE FROM approval_requests");
    run("DELETE FROM ai_judgments");
    run("DELETE FROM team_ai_settings");
    run("INSERT INTO team_ai_settings (team_id, approval_risk) VALUES ($1, $2)", team_,
        c.team_setting);
    auto input = policy_input();
    input.auto_approve_after_hours = 1;
    input.ai_risk_mode = c.mode;
    const auto request = add_request(add_policy(input));
    // Two hours against a wait of one: the request is due unless the verdict holds it back.
    age(request, 120);
    // The judgment belongs to the request through its subject id, and the level is read from the
    // derived JSON. The cast on $5 is needed because jsonb_build_object accepts values of any
    // type, which leaves PostgreSQL unable to infer the parameter's type.
    run("INSERT INTO ai_judgments (id, team_id, subject_type, subject_id, kind, status, input, "
        "input_hash, derived) VALUES ($1, $2, 'approval_request', $3, 'approval_risk', $4, "
        "'{}', 'h', jsonb_build_object('level', $5::text))",
        Uuid::v4(), team_, request.id, c.status, c.level);
    EXPECT_EQ(due().empty(), c.held)
        << c.mode << " setting " << c.team_setting << " " << c.status << " " << c.level;
  }
}

// A switched-off or deleted policy approves nothing by itself: neither the auto-approval nor
// the reconciliation selects its requests.
TEST_F(ApprovalEligibilityTest, OnlyAnEnabledLivePolicyApprovesWithoutAPerson) {
  const Uuid voter = add_member("voter", {kFixtureApproverRole});
  // The last statement changes nothing. It takes the same parameter as the others and serves as
  // the control that shows both requests are selected while the policy is live.
  for (std::string_view change :
       {"UPDATE approval_policies SET enabled = FALSE WHERE id = $1",
        "UPDATE approval_policies SET deleted_at = NOW() WHERE id = $1", "SELECT $1::uuid"}) {
    run("DELETE FROM approval_requests");
    auto input = policy_input();
    input.auto_approve_after_hours = 1;
    const auto policy = add_policy(input);
    const auto waiting = add_request(policy);
    // Both ages exceed the one-hour wait. The ten minutes between them fix the order expected from
    // the due list.
    age(waiting, 130);
    const auto raised = add_request(policy, {voter});
    ASSERT_TRUE(
        store_.record_vote(db::NewApprovalVote{.request_id = raised.id, .approver_id = voter}, 2)
            .has_value());
    // One vote is in, two are now required and the only routed approver has voted, which makes
    // this request a case for reconciliation.
    ASSERT_TRUE(store_.set_required_approvers_override(raised.id, 2).value_or(false));
    age(raised, 120);
    run(change, policy.id);
    const bool live = change.starts_with("SELECT");
    // The raised request is in this list as well: a higher number of approvers does not stop the
    // timed approval.
    const std::vector<Uuid> all_due{waiting.id, raised.id};
    const std::vector<Uuid> all_raised{raised.id};
    EXPECT_EQ(due(), live ? all_due : std::vector<Uuid>()) << change;
    EXPECT_EQ(to_reconcile(), live ? all_raised : std::vector<Uuid>()) << change;
  }
}

// A request is picked when its number of approvers was raised, votes are missing and nobody who
// could still vote is left. Each request below meets all of this or fails one part.
TEST_F(ApprovalEligibilityTest, ReconciliationPicksRaisedRequestsNobodyLeftCanComplete) {
  const Uuid first = add_member("first", {kFixtureApproverRole});
  const Uuid second = add_member("second", {kFixtureApproverRole});
  const auto policy = add_policy(policy_input());
  // An ASSERT inside a lambda leaves only the lambda, which must return void for it. After a
  // failure here the test goes on, already marked as failed.
  auto approve = [&](const db::ApprovalRequest& request, const Uuid& voter) {
    ASSERT_TRUE(
        store_.record_vote(db::NewApprovalVote{.request_id = request.id, .approver_id = voter}, 3)
            .has_value());
  };
  auto raise = [&](const db::ApprovalRequest& request) {
    ASSERT_TRUE(store_.set_required_approvers_override(request.id, 3).value_or(false));
  };

  // Two votes of three, and both routed people have voted.
  const auto stuck = add_request(policy, {first, second});
  approve(stuck, first);
  approve(stuck, second);
  raise(stuck);
  // Not picked, although one vote and one open voter can only reach 2 of 3. What counts is that
  // somebody can still vote, not whether the total can be met.
  const auto someone_left = add_request(policy, {first, second});
  approve(someone_left, first);
  raise(someone_left);
  const auto left_team = add_request(policy, {first, second});
  approve(left_team, first);
  raise(left_team);
  // One vote and no voter left as well, but without an override it is not a matter for
  // reconciliation.
  const auto not_raised = add_request(policy, {first});
  approve(not_raised, first);
  const auto failing = add_request(policy, {first});
  approve(failing, first);
  raise(failing);
  // The counter returns its new value, 1, 2 and then 3. After the third failure the request is no
  // longer picked.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto counted = store_.increment_reconcile_failures(failing.id);
    ASSERT_TRUE(counted.has_value()) << counted.error().debug();
    EXPECT_EQ(*counted, std::optional<std::int32_t>(attempt));
  }
  const Uuid third = add_member("third", {kFixtureApproverRole});
  // The unvoted place passes from "second" to "third", who then leaves the team. Being in the
  // stored list is thus not enough to count as an open voter.
  run("UPDATE approval_requests SET eligible_approver_ids = ARRAY[$1::uuid, $2::uuid] "
      "WHERE id = $3",
      first, third, left_team.id);
  run("DELETE FROM user_teams WHERE user_id = $1", third);

  EXPECT_EQ(to_reconcile(), (std::vector<Uuid>{stuck.id, left_team.id}));
}

// A write whose condition does not hold changes nothing and reports that as false or an empty
// optional, not as an error. That lets a job tell a lost race from a failed database call.
TEST_F(ApprovalEligibilityTest, AutomationWritesTouchOnlyRequestsInTheStatusTheyExpect) {
  const auto policy = add_policy(policy_input());
  const auto pending = add_request(policy);

  // The first override wins.
  EXPECT_EQ(store_.set_required_approvers_override(pending.id, 2), true);
  EXPECT_EQ(store_.set_required_approvers_override(pending.id, 4), false);
  // An unknown request gives the same false as one that already has an override.
  EXPECT_EQ(store_.set_required_approvers_override(Uuid::v4(), 4), false);
  auto read = store_.get_request(pending.id);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->required_approvers_override, 2);

  // The request is still pending, so there is no automatic approval to take back.
  auto not_auto = store_.revert_auto_approval(pending.id);
  ASSERT_TRUE(not_auto.has_value());
  EXPECT_FALSE(not_auto->has_value());
  auto marked = store_.mark_auto_approved(pending.id);
  ASSERT_TRUE(marked.has_value() && marked->has_value()) << marked.error().debug();
  EXPECT_EQ((*marked)->status, ApprovalRequestStatus::AutoApproved);
  EXPECT_EQ((*marked)->approval_source, "auto");
  EXPECT_TRUE((*marked)->executed_at.has_value());
  // The first call moved the row out of pending, so a second job that comes to the same request
  // gets nothing.
  auto twice = store_.mark_auto_approved(pending.id);
  ASSERT_TRUE(twice.has_value());
  EXPECT_FALSE(twice->has_value());
  // Reverting undoes the three fields checked above: the status, the source and the execution
  // time.
  auto reverted = store_.revert_auto_approval(pending.id);
  ASSERT_TRUE(reverted.has_value() && reverted->has_value());
  EXPECT_EQ((*reverted)->status, ApprovalRequestStatus::Pending);
  EXPECT_EQ((*reverted)->approval_source, "quorvel");
  EXPECT_EQ((*reverted)->executed_at, std::nullopt);
  auto counted = store_.increment_auto_approve_failures(pending.id);
  ASSERT_TRUE(counted.has_value());
  // The first count is 1, so neither the marking nor the revert touched the failure counter. A job
  // has to count its failure separately.
  EXPECT_EQ(*counted, 1);

  const auto cancelled = add_request(policy);
  run("UPDATE approval_requests SET status = 'cancelled' WHERE id = $1", cancelled.id);
  const auto rejected = add_request(policy);
  run("UPDATE approval_requests SET status = 'rejected' WHERE id = $1", rejected.id);
  auto not_counted = store_.increment_auto_approve_failures(cancelled.id);
  ASSERT_TRUE(not_counted.has_value());
  EXPECT_EQ(*not_counted, std::nullopt);
  // Reads the column itself, to show that the empty answer was not hiding a write.
  EXPECT_EQ(
      scalar("SELECT auto_approve_failures FROM approval_requests WHERE id = $1", cancelled.id),
      "0");
  auto not_reconciled = store_.increment_reconcile_failures(cancelled.id);
  ASSERT_TRUE(not_reconciled.has_value());
  EXPECT_EQ(*not_reconciled, std::nullopt);
  // A person's rejection that came first is not overwritten by the automatic approval.
  auto late = store_.mark_auto_approved(rejected.id);
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->has_value());
}

TEST_F(ApprovalEligibilityTest, SystemClientsAreKnownByTheirId) {
  const Uuid robot = add_system_client_member("robot");
  EXPECT_EQ(store_.system_client_exists(robot), true);
  // The requester is a user, and a user's id is not taken for a system client.
  EXPECT_EQ(store_.system_client_exists(requester_), false);
}

}  // namespace
}  // namespace quorvel::approval_eligibility_test
