// The decisions no person takes: the auto-approval loop's passes (due requests, the AI gate,
// counted failures, reconciliation, switched-off policies) and approvals from outside.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/approval_decision_fixture.hpp"
#include "scheduler/auto_approval.hpp"

namespace quorvel::approval_automation_test {
namespace {

using testing::kFixtureApproverRole;

// Tests store policies and requests, shift their age or state with SQL, and then run passes by
// hand, so no timer is involved. The scheduler and the direct calls in the tests go through the
// same service_.
class ApprovalAutomationTest : public testing::ApprovalDecisionTest {
 protected:
  void SetUp() override {
    ApprovalDecisionTest::SetUp();
    // The scheduler is built after the base SetUp has run. It gets a repository of its own but
    // shares service_, so its decisions show up on the same event streams the tests subscribe to.
    scheduler_ = std::make_unique<scheduler::AutoApprovalScheduler>(
        std::make_unique<db::ApprovalRepository>(pool_), service_);
  }

  // The waiting time is one hour, so a request aged two hours is due and what remains to decide is
  // the policy's state or the AI gate.
  db::ApprovalPolicy auto_policy(std::string_view ai_risk_mode = "advisory") {
    auto input = policy_input();
    input.auto_approve_after_hours = 1;
    input.ai_risk_mode = std::string(ai_risk_mode);
    return add_policy(input);
  }

  // The waiting time runs from created_at, so moving it back stands in for waiting. The request
  // struct held by the test keeps its old timestamp.
  void age(const db::ApprovalRequest& request, std::string_view interval) {
    run("UPDATE approval_requests SET created_at = now() - $1::interval WHERE id = $2", interval,
        request.id);
  }

  // The judgment is stored as if the runner had produced it. The cast on the level is needed
  // because jsonb_build_object takes arguments of any type, which leaves PostgreSQL nothing to
  // infer the parameter's type from.
  void add_risk_judgment(const db::ApprovalRequest& request, std::string_view status,
                         std::string_view level) {
    run("INSERT INTO ai_judgments (id, team_id, subject_type, subject_id, kind, status, input, "
        "input_hash, derived) VALUES ($1, $2, 'approval_request', $3, 'approval_risk', $4, "
        "'{}'::jsonb, 'h', jsonb_build_object('level', $5::text))",
        Uuid::v4(), team_, request.id, status, level);
  }

  std::string status_of(const db::ApprovalRequest& request) {
    return scalar("SELECT status FROM approval_requests WHERE id = $1", request.id);
  }

  std::shared_ptr<const logic::ApprovalLogic> service_ = make_service();
  std::unique_ptr<scheduler::AutoApprovalScheduler> scheduler_;
};

// One pass meets five requests that differ in age or policy, and exactly one may change. The
// summary and the per-request statuses are both checked, so an approval of the wrong request
// cannot hide behind a correct total.
TEST_F(ApprovalAutomationTest, APassApprovesOnlyDueRequestsUnderEnabledLivePolicies) {
  auto policy = auto_policy();
  auto disabled = auto_policy();
  auto deleted = auto_policy();
  auto manual = add_policy(policy_input());

  struct Case {
    std::string name;
    const db::ApprovalPolicy* policy;
    std::string age;
    bool approved;
  };
  // The hour is inclusive: the pass runs after the update, so a request aged 60 minutes has waited
  // at least the hour. The one aged 59 minutes stays short as long as the test gets to the pass
  // within a minute.
  const std::vector<Case> cases = {
      {"waited the hour", &policy, "60 minutes", true},
      {"a minute short", &policy, "59 minutes", false},
      {"policy without waiting time", &manual, "5 days", false},
      {"policy switched off", &disabled, "2 hours", false},
      {"policy deleted", &deleted, "2 hours", false},
  };
  // The pairs point into cases, which is const and never resized, so the pointers stay valid until
  // the end of the test.
  std::vector<std::pair<const Case*, db::ApprovalRequest>> requests;
  for (const auto& c : cases) {
    // Each request gets its own stage, so approving one cannot change what another is waiting for.
    const Uuid stage = fresh_stage("DEPLOYMENT_REQUESTED");
    auto request = add_stage_request(*c.policy, stage_payload(stage));
    age(request, c.age);
    requests.emplace_back(&c, request);
  }
  // The two policies are changed after their requests exist, so the pass meets pending requests
  // that are old enough but whose policy no longer counts.
  run("UPDATE approval_policies SET enabled = FALSE WHERE id = $1", disabled.id);
  run("UPDATE approval_policies SET deleted_at = now() WHERE id = $1", deleted.id);
  // The subscription has to exist before the pass, since the event checked further down is
  // published during it.
  auto events = events_.subscribe();

  EXPECT_EQ(scheduler_->run_pass(), (scheduler::AutoApprovalPassSummary{.auto_approved = 1}));
  for (const auto& [c, request] : requests) {
    SCOPED_TRACE(c->name);
    EXPECT_EQ(status_of(request), c->approved ? "auto_approved" : "pending");
  }
  const auto& approved = requests.front().second;
  const auto stored = stored_request(approved.id);
  EXPECT_EQ(stored.approval_source, "auto");
  EXPECT_TRUE(stored.executed_at.has_value());
  // No person stands behind an automatic approval, so the stage moves on with approved_user left
  // null. Joining the boolean with || turns it into text, hence "true" and not "t".
  EXPECT_EQ(scalar("SELECT s.status || ' ' || (s.approved_user IS NULL) FROM "
                   "features_pipeline_stages s WHERE s.id = ($1::jsonb->>'stage_id')::uuid",
                   approved.change_payload.tree().dump()),
            "DEPLOYMENT_APPROVED true");
  EXPECT_EQ(scalar("SELECT (actor_id IS NULL) || ' ' || actor_name FROM activity_log "
                   "WHERE activity_type = 'stage_approved'"),
            "true Auto-approval");
  auto event = testing::next_item(events);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->request.status, db::ApprovalRequestStatus::AutoApproved);

  // Nothing is left to do.
  EXPECT_EQ(scheduler_->run_pass(), scheduler::AutoApprovalPassSummary{});
}

// Four things must come together to hold a request back: a gating mode, a finished judgment, the
// level high and the team's setting switched on. The first two cases have them all, and the others
// each lack one.
TEST_F(ApprovalAutomationTest, OnlyAHighRiskVerdictOfAGatingPolicyHoldsAutoApprovalBack) {
  struct Case {
    std::string name;
    std::string mode;
    std::string judgment_status;
    std::string level;
    bool team_setting;
    bool approved;
  };
  const std::vector<Case> cases = {
      {"gate, high, setting on", "gate_auto_approve", "done", "high", true, false},
      {"extra approver, high, setting on", "require_extra_approver", "done", "high", true, false},
      {"gate, high, setting off", "gate_auto_approve", "done", "high", false, true},
      {"gate, medium", "gate_auto_approve", "done", "medium", true, true},
      {"gate, judgment pending", "gate_auto_approve", "pending", "high", true, true},
      {"advisory, high", "advisory", "done", "high", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one team and so one settings row, which is why later iterations must update
    // it instead of inserting another.
    run("INSERT INTO team_ai_settings (team_id, approval_risk) VALUES ($1, $2) "
        "ON CONFLICT (team_id) DO UPDATE SET approval_risk = $2",
        team_, c.team_setting);
    const Uuid stage = fresh_stage("DEPLOYMENT_REQUESTED");
    auto request = add_stage_request(auto_policy(c.mode), stage_payload(stage));
    age(request, "2 hours");
    add_risk_judgment(request, c.judgment_status, c.level);

    scheduler_->run_pass();
    // Requests held back in earlier cases stay in the table and may be picked up by a later pass,
    // for example once the setting is off. Each case therefore looks at its own request and not at
    // the pass's summary.
    EXPECT_EQ(status_of(request), c.approved ? "auto_approved" : "pending");
  }
}

TEST_F(ApprovalAutomationTest, ThreeFailedAttemptsStopTheJobWithOneActivity) {
  auto policy = auto_policy();
  // The stage has moved on, so the approval cannot be applied.
  run("UPDATE features_pipeline_stages SET status = 'NOT_DEPLOYED' WHERE id = $1", stage_);
  auto request = add_stage_request(policy, stage_payload(stage_));
  age(request, "2 hours");

  // The first three passes each fail and raise the counter to 3. The fourth must leave the request
  // alone, so the counter stays at 3 and no second stop activity appears.
  for (int pass = 0; pass < 4; ++pass) scheduler_->run_pass();
  EXPECT_EQ(scalar("SELECT auto_approve_failures FROM approval_requests WHERE id = $1",
                   request.id),
            "3");
  // Giving up decides nothing: the request stays pending and the stage keeps its status, so a
  // person can still resolve it.
  EXPECT_EQ(status_of(request), "pending");
  EXPECT_EQ(stage_status(stage_), "NOT_DEPLOYED");
  EXPECT_EQ(activities("auto_approval_stopped"), 1);
  EXPECT_EQ(scalar("SELECT description || ' / ' || (metadata->>'failures') || ' / ' || "
                   "(metadata->>'last_error') FROM activity_log "
                   "WHERE activity_type = 'auto_approval_stopped'"),
            "Approval request could not be auto-approved after 3 attempts; an admin override or "
            "cancel is needed / 3 / Invalid input: The stage is no longer waiting for this decision");
  EXPECT_EQ(activities("stage_approved"), 0);

  // A request decided meanwhile is not counted.
  auto decided = add_stage_request(policy, stage_payload(stage_));
  run("UPDATE approval_requests SET status = 'cancelled' WHERE id = $1", decided.id);
  // The struct passed in still says pending while the table says cancelled, so the answer has to
  // come from the stored row. The error names the resolved request rather than the stage, which
  // could not be approved either.
  auto late = service_->auto_approve_due_request(decided);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "Request is already resolved");
  EXPECT_EQ(scalar("SELECT auto_approve_failures FROM approval_requests WHERE id = $1",
                   decided.id),
            "0");
}

// The policy asks for 2 approvals and the override raises that to 3. With 2 votes in, the request
// is stuck between the two numbers, and reconciliation may fall back to the policy's 2 once nobody
// is left to give the third.
TEST_F(ApprovalAutomationTest, ReconciliationApprovesOnceNobodyLeftCanReachTheRaisedNumber) {
  const Uuid first = add_member("first", {kFixtureApproverRole});
  const Uuid second = add_member("second", {kFixtureApproverRole});
  const Uuid third = add_member("third", {kFixtureApproverRole});
  auto input = policy_input();
  input.required_approvers = 2;
  auto policy = add_policy(input);
  auto request = add_stage_request(policy, stage_payload(stage_), {first, second, third});
  ASSERT_TRUE(store_.set_required_approvers_override(request.id, 3).value());
  // The counter and the votes are stored separately, so both are written here to keep them in
  // agreement.
  run("UPDATE approval_requests SET approved_count = 2 WHERE id = $1", request.id);
  run("INSERT INTO approval_votes (request_id, approver_id, vote) VALUES ($1, $2, 'approve'), "
      "($1, $3, 'approve')",
      request.id, first, second);

  // The third approver could still vote.
  EXPECT_EQ(scheduler_->run_pass(), scheduler::AutoApprovalPassSummary{});
  EXPECT_EQ(status_of(request), "pending");

  // Switched off, the policy approves nothing on its own, even when nobody is left.
  run("DELETE FROM user_roles WHERE user_id = $1", third);
  run("UPDATE approval_policies SET enabled = FALSE WHERE id = $1", policy.id);
  EXPECT_EQ(scheduler_->run_pass(), scheduler::AutoApprovalPassSummary{});
  EXPECT_EQ(status_of(request), "pending");

  run("UPDATE approval_policies SET enabled = TRUE WHERE id = $1", policy.id);
  // Nothing but the enabled flag changed since the last pass, so it alone kept the request
  // pending. The approval is counted as reconciled, not as auto_approved.
  EXPECT_EQ(scheduler_->run_pass(), (scheduler::AutoApprovalPassSummary{.reconciled = 1}));
  const auto stored = stored_request(request.id);
  EXPECT_EQ(stored.status, db::ApprovalRequestStatus::Approved);
  // The source differs from the "auto" of a timed approval, because here people did vote and just
  // the raised number was dropped.
  EXPECT_EQ(stored.approval_source, "quorvel");
  EXPECT_EQ(stage_status(stage_), "DEPLOYMENT_APPROVED");
  EXPECT_EQ(scalar("SELECT actor_name FROM activity_log WHERE activity_type = 'stage_approved'"),
            "Approval reconciliation");
  EXPECT_EQ(scalar("SELECT description FROM activity_log "
                   "WHERE activity_type = 'approval_requirement_reconciled'"),
            "Approval request approved with 2 approval(s): no remaining eligible approver can "
            "vote for the 3 the AI risk assessment asked for, and the policy requires 2");
  EXPECT_EQ(scalar("SELECT (metadata->>'required_approvals_effective') || ' ' || "
                   "(metadata->>'required_approvers_override') FROM activity_log "
                   "WHERE activity_type = 'approval_requirement_reconciled'"),
            "2 3");

  // The policy's own number unmet: never reconciled.
  auto short_request = add_stage_request(policy, stage_payload(stage_), {first});
  ASSERT_TRUE(store_.set_required_approvers_override(short_request.id, 3).value());
  // One approval is below the policy's own 2, so there is no number to fall back to, even though
  // the approver loses the role in the next step.
  run("UPDATE approval_requests SET approved_count = 1 WHERE id = $1", short_request.id);
  run("DELETE FROM user_roles WHERE user_id = $1", first);
  auto none = service_->reconcile_requirements(short_request);
  ASSERT_TRUE(none.has_value()) << none.error().debug();
  // Nothing to reconcile is a success holding an empty optional, not an error, so the two levels
  // are checked separately.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(status_of(short_request), "pending");
}

// These tests call the service directly with a stage id. The inherited scheduler is built but
// never run.
class ExternalApprovalTest : public ApprovalAutomationTest {
 protected:
  // The details carry a stage_id of their own, which lets a test see that the caller's value is
  // the one that ends up in the activity's metadata.
  logic::ExternalApproval jira_approval() {
    return logic::ExternalApproval{
        .approver_name = "Jane Ops",
        .source = "jira",
        .external_approver = {{"account_id", "a-1"}, {"issue_key", "OPS-7"}},
        .details = {{"issue_key", "OPS-7"}, {"stage_id", "overridden"}},
        .actor_id = integration_,
    };
  }

  // The query does not filter by stage or request, so it suits tests that have a single external
  // approval in the log. A missing member comes back as the text NULL.
  std::string external_metadata(std::string_view member) {
    return scalar("SELECT metadata->>$1 FROM activity_log "
                  "WHERE activity_type = 'approval_request_approved_externally'",
                  member);
  }

  // This initializer runs during construction, before SetUp, so the base fixture must already be
  // able to write users by then.
  Uuid integration_ = add_user("jira-integration");
};

TEST_F(ExternalApprovalTest, APendingRequestIsApprovedOnceWithTheOutsideApprover) {
  auto policy = add_policy(policy_input());
  auto request = add_stage_request(policy, stage_payload(stage_));
  auto events = events_.subscribe();
  auto updates = updates_.subscribe();

  auto outcome = service_->approve_externally(stage_, jira_approval());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
  // The caller passes just the stage, and the service finds the pending request for it and returns
  // its id.
  EXPECT_EQ(*outcome, (logic::ExternalApprovalOutcome{
                          .kind = logic::ExternalApprovalOutcome::Kind::RequestApproved,
                          .request_id = request.id}));
  const auto stored = stored_request(request.id);
  EXPECT_EQ(stored.status, db::ApprovalRequestStatus::Approved);
  EXPECT_EQ(stored.approval_source, "jira");
  EXPECT_EQ(stored.external_approver, jira_approval().external_approver);
  // An outside approval settles the request without passing through the vote count, so no vote row
  // appears and the counter stays at 0.
  EXPECT_EQ(stored.approved_count, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_votes"), 0);
  EXPECT_EQ(stage_status(stage_), "DEPLOYMENT_APPROVED");
  EXPECT_EQ(scalar("SELECT description FROM activity_log "
                   "WHERE activity_type = 'approval_request_approved_externally'"),
            "Jane Ops approved the deployment of feature 'checkout' in environment 'production'");
  EXPECT_EQ(external_metadata("approval_request_id"), request.id.to_string());
  EXPECT_EQ(external_metadata("status"), "DEPLOYMENT_APPROVED");
  EXPECT_EQ(external_metadata("stage_id"), "overridden");
  EXPECT_EQ(external_metadata("issue_key"), "OPS-7");
  // The policy's risk mode is noted together with the skipped assessment, so the log shows that
  // the approval did not wait for one.
  EXPECT_EQ(external_metadata("ai_risk_mode_skipped"), "advisory");
  EXPECT_EQ(external_metadata("ai_risk_assessment"), "skipped");
  EXPECT_TRUE(testing::next_item(events).has_value());
  EXPECT_TRUE(testing::next_item(updates).has_value());

  auto again = service_->approve_externally(stage_, jira_approval());
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  // Repeating the call is harmless to the caller: it returns a value, not an error, and writes no
  // second activity.
  EXPECT_EQ(again->kind, logic::ExternalApprovalOutcome::Kind::AlreadyResolved);
  EXPECT_EQ(activities("approval_request_approved_externally"), 1);
}

// With no request to resolve, the outcome depends on the stage's own status: waiting, not waiting,
// or no such stage.
TEST_F(ExternalApprovalTest, AStageWaitingWithoutARequestIsMarkedApprovedDirectly) {
  const Uuid rollback = fresh_stage("ROLLBACK_REQUESTED");
  const Uuid deployed = fresh_stage("DEPLOYED", true);

  auto outcome = service_->approve_externally(rollback, jira_approval());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
  EXPECT_EQ(outcome->kind, logic::ExternalApprovalOutcome::Kind::StageApproved);
  // There is no request to hold the outside approver, and the stage records the integration's user
  // as the one who approved. The approved status follows the kind of wait, so a requested rollback
  // becomes ROLLBACK_APPROVED.
  EXPECT_EQ(scalar("SELECT status || ' ' || approved_user FROM features_pipeline_stages "
                   "WHERE id = $1",
                   rollback),
            "ROLLBACK_APPROVED " + integration_.to_string());
  EXPECT_EQ(external_metadata("approval_request_id"), "NULL");
  EXPECT_EQ(external_metadata("status"), "ROLLBACK_APPROVED");
  // Without a request there is no policy whose risk mode could have been skipped, so the member is
  // absent rather than null. The ? operator tests for the key itself, and a bare boolean reads
  // back as "f".
  EXPECT_EQ(scalar("SELECT metadata ? 'ai_risk_assessment' FROM activity_log "
                   "WHERE activity_type = 'approval_request_approved_externally'"),
            "f");

  auto nothing = service_->approve_externally(deployed, jira_approval());
  ASSERT_TRUE(nothing.has_value()) << nothing.error().debug();
  // A deployed stage waits for no decision, which gives the same outcome as a repeated approval
  // and leaves both the stage and the log as they were.
  EXPECT_EQ(nothing->kind, logic::ExternalApprovalOutcome::Kind::AlreadyResolved);
  EXPECT_EQ(stage_status(deployed), "DEPLOYED");
  EXPECT_EQ(activities("approval_request_approved_externally"), 1);

  auto unknown = Uuid::v4();
  auto missing = service_->approve_externally(unknown, jira_approval());
  ASSERT_FALSE(missing.has_value());
  // An unknown stage is an error that carries the id asked for, unlike a known stage with nothing
  // to approve.
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().id(), unknown);
}

// With the mode "off" no assessment was due, so recording one as skipped would be wrong. The
// approval itself still resolves the request as usual.
TEST_F(ExternalApprovalTest, PolicyWithoutAiRiskModeAddsNoSkippedMembers) {
  auto input = policy_input();
  input.ai_risk_mode = "off";
  auto request = add_stage_request(add_policy(input), stage_payload(stage_));
  auto outcome = service_->approve_externally(stage_, jira_approval());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
  EXPECT_EQ(outcome->request_id, request.id);
  EXPECT_EQ(scalar("SELECT (metadata ? 'ai_risk_mode_skipped') || ' ' || "
                   "(metadata ? 'ai_risk_assessment') FROM activity_log "
                   "WHERE activity_type = 'approval_request_approved_externally'"),
            "false false");
}

}  // namespace
}  // namespace quorvel::approval_automation_test
