// Where the approval engine hands a request to the AI risk assessment: queued once the request
// is committed (so the run finds it and a high level costs it an approval), announced again
// once queued; never for a policy in mode "off", a team with the switch off or a server without
// AI; a queueing failure only logged; and an assessment that has not run withdrawn when the
// request is approved from outside.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/approval_decision_fixture.hpp"
#include "db/judgment_fixture.hpp"
#include "support/integrations/scripted_tessaron.hpp"
#include "support/log_capture.hpp"

namespace quorvel::approval_risk_handoff_test {
namespace {

using nlohmann::json;
using testing::kFixtureApproverRole;

// Runs the approval logic with a judgment engine that talks to a scripted AI client, then reads
// the outcome from the database, the event channel and the captured log. The client, the engine
// and the judgment service form a chain, each built from the one before. A test sets the team's
// switch and adds its policy before it asks for a stage change, and subscribes before that request
// so that its announcements can be counted. The assessment runs apart from the request, so its
// results have to be waited for.
class ApprovalRiskHandoffTest : public testing::ApprovalDecisionTest {
 protected:
  void SetUp() override {
    ApprovalDecisionTest::SetUp();
    // Three approvers leave room for the extra approval that a high level demands: the override
    // becomes 2 in the first test.
    for (const auto* name : {"first", "second", "third"})
      approvers_.push_back(add_member(name, {kFixtureApproverRole}));
    // The service judges a request high: it turns a safety control off.
    tessaron_->answer("disables_safety_control", logic::judgment::NoulAnswer{0.9});
    tessaron_->answer("overall_risk",
                      logic::judgment::ScoreAnswer{.score = 2.5, .confidence = 0.9});
  }

  // Differs from make_service(), which the tests use for a server without AI, by handing
  // judgments_ to the logic.
  std::unique_ptr<logic::ApprovalLogic> judged_service() {
    return logic::new_approval_logic(pool_, features_, environments_, events_.sender(),
                                     updates_.sender(), notifications_.sender(), judgments_);
  }

  db::ApprovalPolicy risk_policy(std::string_view mode) {
    auto input = policy_input();
    input.ai_risk_mode = std::string(mode);
    return add_policy(input);
  }

  db::Feature feature_record() {
    return db::FeatureRepository(pool_).get_feature(feature_).value();
  }
  // The first value() opens the result, the second the optional row inside it, so the stage must
  // exist.
  db::FeatureStageRow stage_record(const Uuid& stage) {
    return db::FeatureRepository(pool_).get_stage(stage).value().value();
  }

  // A successful call may still hold no request, so both layers are tested, and the failure
  // message tells an empty answer from an error. The external reference and the reason given here
  // come back in the facts of the assessment.
  db::ApprovalRequest request_deployment(const logic::ApprovalLogic& service, const Uuid& stage) {
    auto created = service.create_stage_change_request(
        feature_record(), stage_record(stage), "DEPLOYMENT_REQUESTED", requester_,
        logic::StageChangeOptions{.external_ref = "CHG-1", .reason = "ship the new checkout"});
    EXPECT_TRUE(created && *created) << (created ? "no request" : created.error().debug());
    return created.value().value();
  }

  // Counts by taking the items out of the receiver, so a second call counts only what arrived
  // since the first.
  std::size_t events_of(logic::ApprovalEvents::Receiver& receiver) {
    std::size_t seen = 0;
    while (testing::next_item(receiver)) ++seen;
    return seen;
  }

  // Counts over all teams and requests, so a zero inside a loop also covers the rounds before it.
  long risk_judgments() {
    return count("SELECT COUNT(*) FROM ai_judgments WHERE kind = 'approval_risk'");
  }

  // The declaration order of these three matters: members are initialised from top to bottom, and
  // each initialiser uses the one above.
  std::shared_ptr<testing::ScriptedTessaron> tessaron_ =
      std::make_shared<testing::ScriptedTessaron>();
  std::shared_ptr<logic::judgment::JudgmentEngine> engine_ =
      testing::make_judgment_engine(pool_, tessaron_);
  std::shared_ptr<const logic::judgment::JudgmentService> judgments_ =
      std::make_shared<logic::judgment::JudgmentService>(engine_);
  std::vector<Uuid> approvers_;
};

TEST_F(ApprovalRiskHandoffTest, ANewRequestIsAssessedOnceCommittedAndMayCostAnApproval) {
  testing::set_team_ai_switches(*pool_, team_, {.approval_risk = true});
  risk_policy("require_extra_approver");
  const Uuid stage = fresh_stage("NOT_DEPLOYED");
  // Stored with a capital letter, while the facts below must name it in lower case, so the change
  // of case is covered too.
  run("UPDATE environments SET environment_type = 'Production'");
  auto events = events_.subscribe();
  const auto service = judged_service();
  const auto request = request_deployment(*service, stage);
  // Announced when created, and again once its assessment is queued.
  EXPECT_EQ(events_of(events), 2u);

  const auto done = testing::wait_for_judgment(
      engine_->judgments(), "approval_request", request.id, "approval_risk",
      [](const db::AiJudgmentRow& row) { return row.status == "done"; });
  ASSERT_TRUE(done);
  // The status is asserted once more with the stored error as the message, so a run that ended
  // badly says why.
  ASSERT_EQ(done->status, "done") << done->error.value_or("");
  EXPECT_EQ(done->team_id, team_);
  EXPECT_EQ(done->derived->at("level"), "high");
  const json& facts = done->input;
  EXPECT_EQ(facts["feature"]["key"], "checkout");
  EXPECT_EQ(facts["change"]["from_status"], "NOT_DEPLOYED");
  EXPECT_EQ(facts["change"]["to_status"], "DEPLOYMENT_REQUESTED");
  EXPECT_EQ(facts["change"]["external_ref"], "CHG-1");
  EXPECT_EQ(facts["change"]["reason"], "ship the new checkout");
  EXPECT_EQ(facts["impact"]["affected_environment_types"], json::array({"production"}));
  ASSERT_EQ(tessaron_->call_count(), 1u);
  // The facts kept in the row must be exactly the state sent to the AI service, so the stored
  // input explains the answer.
  EXPECT_EQ(tessaron_->calls()[0].state, facts);

  // The run found the committed request: one approval more, as the policy asks.
  bool assessed = false;
  // A finished judgment does not yet mean that its effect on the request is written. This polls up
  // to 500 times with 20 ms between tries, about 10 seconds, and reads the override only after the
  // activity has appeared.
  for (int i = 0; i < 500 && !assessed; ++i) {
    assessed = activities("approval_risk_assessed") == 1;
    if (!assessed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(assessed);
  EXPECT_EQ(stored_request(request.id).required_approvers_override, 2);
}

// Each case takes away exactly one of the three conditions and keeps the other two, so each is
// shown to be enough to stop the queueing.
TEST_F(ApprovalRiskHandoffTest, NothingIsQueuedUnlessPolicyTeamAndServerAllAskForIt) {
  const struct {
    std::string name;
    std::string mode;
    bool switch_on;
    bool with_ai;
  } cases[] = {
      {"policy mode off", "off", true, true},
      {"switch off", "require_extra_approver", false, true},
      {"no AI on the server", "require_extra_approver", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::set_team_ai_switches(*pool_, team_, {.approval_risk = c.switch_on});
    const auto policy = risk_policy(c.mode);
    auto events = events_.subscribe();
    const auto service = c.with_ai ? judged_service() : make_service();
    const auto request = request_deployment(*service, fresh_stage("NOT_DEPLOYED"));
    // Shows that this round's policy was the one applied; otherwise the missing assessment could
    // be due to another policy's mode.
    EXPECT_EQ(request.policy_id, policy.id);
    // Only the creation is announced. A second event would mean that an assessment had been
    // queued.
    EXPECT_EQ(events_of(events), 1u);
    EXPECT_EQ(risk_judgments(), 0);
    // The policy is retired before the next round, so that the next request cannot fall under this
    // one.
    run("UPDATE approval_policies SET deleted_at = NOW() WHERE id = $1", policy.id);
  }
  EXPECT_EQ(tessaron_->call_count(), 0u);
}

TEST_F(ApprovalRiskHandoffTest, AQueueingFailureOnlyLogsAndTheRequestStands) {
  testing::set_team_ai_switches(*pool_, team_, {.approval_risk = true});
  risk_policy("advisory");
  auto events = events_.subscribe();
  testing::LogCapture logs;
  // With the table renamed, queueing has nowhere to write, while the request's own tables stay
  // intact. The name is put back before the checks.
  run("ALTER TABLE ai_judgments RENAME TO ai_judgments_away");
  const auto request = request_deployment(*judged_service(), fresh_stage("NOT_DEPLOYED"));
  run("ALTER TABLE ai_judgments_away RENAME TO ai_judgments");
  EXPECT_EQ(stored_request(request.id).status, db::ApprovalRequestStatus::Pending);
  EXPECT_EQ(events_of(events), 1u);
  bool warned = false;
  for (const auto& record : logs.records()) {
    // Only the start of the message is compared, because the text after the colon depends on the
    // error.
    warned = warned || (record.level == spdlog::level::warn &&
                        record.target == "cindral_backend::logic::approval" &&
                        record.message.starts_with("Could not queue AI risk assessment of "
                                                   "approval request " +
                                                   request.id.to_string() + ": "));
  }
  EXPECT_TRUE(warned);
}

TEST_F(ApprovalRiskHandoffTest, AnOutsideApprovalWithdrawsAnAssessmentThatHasNotRun) {
  const auto policy = add_policy(policy_input());
  const auto service = judged_service();
  const struct {
    std::string status;
    // A failed assessment is withdrawn like a pending one; a finished one keeps its status.
    std::string after;
  } cases[] = {{"pending", "skipped"}, {"failed", "skipped"}, {"done", "done"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const Uuid stage = fresh_stage("DEPLOYMENT_REQUESTED");
    const auto request = add_stage_request(policy, stage_payload(stage));
    // The row is written straight into the table in the status under test, so no run has to be
    // caught at the right moment.
    run("INSERT INTO ai_judgments (id, team_id, subject_type, subject_id, kind, status, input, "
        "input_hash) VALUES ($1, $2, 'approval_request', $3, 'approval_risk', $4, '{}', 'h')",
        Uuid::v4(), team_, request.id, c.status);
    auto outcome = service->approve_externally(
        stage, logic::ExternalApproval{.approver_name = "Jane Ops",
                                       .source = "jira",
                                       .external_approver = {{"account_id", "a-1"}},
                                       .details = json::object(),
                                       .actor_id = requester_});
    ASSERT_TRUE(outcome) << outcome.error().debug();
    ASSERT_EQ(outcome->kind, logic::ExternalApprovalOutcome::Kind::RequestApproved);
    auto row = engine_->judgments()
                   .find_for_subject("approval_request", request.id, "approval_risk")
                   .value()
                   .value();
    EXPECT_EQ(row.status, c.after);
    if (c.after == "skipped") {
      // The reason names the source given with the outside approval, here jira.
      EXPECT_EQ(row.error, "skipped: approval request approved by jira before the assessment ran");
      EXPECT_TRUE(row.completed_at);
    }
  }
}

}  // namespace
}  // namespace quorvel::approval_risk_handoff_test
