// Stage changes asked for by Jira status rules, through the real feature and approval services:
// the plan each action makes from the stage's status and the environment's trust, the freeze
// block and its record, approvals handed to the approval engine in Jira's name, a plan that stops
// half way, the flag published after a change, and which failures refuse and which are passed on.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "db/integrations/external_change_fixture.hpp"
#include "logic/integrations/jira/external_change.hpp"
#include "startup/wiring.hpp"

namespace quorvel::logic::external_change {

// Found by argument lookup for the outcome variant, whose alternatives live here.
void PrintTo(const ExternalChangeOutcome& outcome, std::ostream* out) {
  // GoogleTest calls this when a comparison fails, so the message shows the alternative and its
  // values.
  std::visit(
      [out](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // The last branch takes whatever is neither `Applied` nor `NoOp`, so a further alternative
        // without a `reason` member would fail to compile here and needs a branch of its own.
        if constexpr (std::is_same_v<T, Applied>) {
          *out << "Applied{" << value.from << " -> " << value.to << ", request "
               << (value.approval_request_id ? value.approval_request_id->to_string() : "none")
               << "}";
        } else if constexpr (std::is_same_v<T, NoOp>) {
          *out << "NoOp{" << value.status << "}";
        } else {
          *out << "Refused{" << value.reason << "}";
        }
      },
      outcome);
}

}  // namespace quorvel::logic::external_change

namespace quorvel::external_change_test {
namespace {

using logic::ExternalChangeOutcome;
using logic::JiraRuleAction;
using logic::external_change::Applied;
using logic::external_change::NoOp;
using logic::external_change::Refused;

// Every test gets a new fixture with one team, two environments, one flag without stages and a
// user that stands for Jira. Tests add the stages they need, call `apply`, and compare the
// returned outcome with what the database and the update channel then show.
class ExternalChangeTest : public testing::ExternalChangeDatabaseTest {
 protected:
  // Only the trust flag varies; the other values are fixed because the tests look for them again
  // in requests, activity records and freeze metadata.
  logic::JiraChangeContext context(bool trusted) const {
    return logic::JiraChangeContext{
        .issue_key = "PAY-42",
        .jira_status = "Ready for Prod",
        .reason = "Jira status 'Ready for Prod'",
        .actor = {.system = "jira", .account_id = "5b10ac8d", .display_name = "Ada Lovelace"},
        .actor_user_id = shadow_user_,
        .environment_trusted = trusted,
    };
  }

  // Acts on `prod_` unless another environment is named, always for the fixture's own flag.
  Result<ExternalChangeOutcome> apply(JiraRuleAction action, bool trusted,
                                      std::optional<Uuid> environment = std::nullopt) {
    return changes_->apply_jira_status_change(feature_, environment.value_or(prod_), action,
                                              context(trusted));
  }

  std::string stage_status(const Uuid& stage) {
    return scalar("SELECT status FROM features_pipeline_stages WHERE id = $1", stage);
  }

  // Returned oldest first, so the list can be compared with the steps of a plan in their order.
  std::vector<std::string> activity_types() {
    std::vector<std::string> types;
    auto rows = pool_->exec("SELECT activity_type FROM activity_log ORDER BY created_at, id");
    // An `EXPECT` is used because the `ASSERT` macros return without a value and so cannot stand
    // in a function that returns a vector; the check below keeps a failed query from being read.
    EXPECT_TRUE(rows) << rows.error().debug();
    if (rows) {
      for (const auto& row : *rows) types.emplace_back(row[0].c_str());
    }
    return types;
  }

  // The ids of the flags this service published itself since the last call.
  std::vector<std::string> published() { return testing::published_feature_ids(own_published_); }

  // Someone else decides every request just before Jira's approval reaches it: the engine's
  // update of the request then finds nothing pending.
  void decide_requests_elsewhere() {
    // A BEFORE row trigger that returns NULL makes PostgreSQL skip the row without an error, so
    // the UPDATE succeeds but affects no rows.
    run("CREATE FUNCTION decided_elsewhere() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RETURN NULL; END $$");
    // The condition limits this to updates that set the source to 'jira'. Inserting a request and
    // updating it for another source work as usual.
    run("CREATE TRIGGER decided_elsewhere BEFORE UPDATE ON approval_requests FOR EACH ROW "
        "WHEN (NEW.approval_source = 'jira') EXECUTE FUNCTION decided_elsewhere()");
  }

  // Writes of the stage status `status` fail in the database.
  void fail_stage_writes_to(std::string_view status) {
    // Raising an exception fails the whole statement, which the caller sees as a database error,
    // unlike the silent skip used for approval requests.
    run("CREATE FUNCTION refuse_stage_write() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'stage write refused'; END $$");
    // The status is put into the text because CREATE TRIGGER takes no bound parameters. Only
    // updates are caught, so a stage may still be inserted with that status.
    run(
        fmt::format("CREATE TRIGGER refuse_stage_write BEFORE UPDATE ON features_pipeline_stages "
                    "FOR EACH ROW WHEN (NEW.status = '{}') EXECUTE FUNCTION refuse_stage_write()",
                    status));
  }

  // The window runs from an hour ago to an hour ahead, so it is open throughout the test, and it
  // covers `prod_` only.
  Uuid add_freeze_window(const std::string& name) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO change_freeze_windows (id, team_id, name, environment_id, starts_at, ends_at) "
        "VALUES ($1, $2, $3, $4, now() - interval '1 hour', now() + interval '1 hour')",
        id, team_, name, prod_);
    return id;
  }

  // Members are initialised in the order written here: the environments and the flag need `team_`,
  // and the service at the end needs the channel. Keep that order when adding members.
  Uuid team_ = add_team("payments");
  Uuid prod_ = add_environment(team_, "prod");
  Uuid staging_ = add_environment(team_, "staging");
  Uuid feature_ = add_feature(team_, "checkout");
  Uuid shadow_user_ = add_user("jira-integration-1");
  logic::FeatureUpdates own_updates_{logic::kFeatureUpdatesCapacity};
  // Subscribed before the service exists, so nothing it sends can come before the subscription.
  logic::FeatureUpdates::Receiver own_published_ = own_updates_.subscribe();
  // Publishes on a channel of its own, so that a test sees what this service sends apart from
  // what the services it calls send.
  std::unique_ptr<logic::ExternalChangeLogic> changes_ =
      make_external_changes(own_updates_.sender());
};

// --- The plan ----------------------------------------------------------------------------------

struct PlanCase {
  // Used as the suffix of the generated test's name, so it must be unique and consist of letters,
  // digits and underscores.
  std::string name;
  JiraRuleAction action;
  std::string status;  // the stage's status before
  // Whether the environment accepts Jira's word as an approval.
  bool trusted;
  // For `Applied` the test also takes the expected final status from here, and expects the flag to
  // be published; for the other two it expects an unchanged stage and no publication.
  ExternalChangeOutcome outcome;
  std::vector<std::string> records;  // the activity records the changes made, in order
};

// Failure messages then show the case's name instead of a dump of the parameter's bytes.
void PrintTo(const PlanCase& plan, std::ostream* out) { *out << plan.name; }

// Covers the outcomes that name no approval request, which includes a request left waiting for its
// approvers. Where Jira's approval decides a stored request, the test spells out `Applied` with
// the id.
Applied applied(std::string from, std::string to) {
  return Applied{.from = std::move(from), .to = std::move(to), .approval_request_id = std::nullopt};
}

// These are strings and not character pointers so that `std::vector{kRequested}` deduces a vector
// of strings, which is what `activity_types()` returns.
const std::string kRequested = "stage_change_requested";
const std::string kDeployed = "stage_deployed";
const std::string kRollbacked = "stage_rollbacked";
const std::string kApprovedByJira = "approval_request_approved_externally";

// The base is already a GoogleTest fixture, so only the parameter interface is added. The leading
// `::` is needed because a plain `testing` would find `quorvel::testing` first.
class ExternalChangePlanTest : public ExternalChangeTest,
                               public ::testing::WithParamInterface<PlanCase> {};

// Without an approval policy every request is approved at once, so an approval that follows a
// request in the plan finds nothing left to approve.
TEST_P(ExternalChangePlanTest, MakesTheChangesOfItsPlan) {
  const auto& plan = GetParam();
  const Uuid stage = add_stage(feature_, prod_, 0, plan.status);
  // A second stage in another environment makes sure that the stage is chosen by environment and
  // not just because it is the only one.
  add_stage(feature_, staging_, 1, "NOT_DEPLOYED");

  auto outcome = apply(plan.action, plan.trusted);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_EQ(*outcome, plan.outcome);
  EXPECT_EQ(activity_types(), plan.records);
  // Null when the expected outcome is `NoOp` or `Refused`; the two checks below branch on that.
  const auto* done = std::get_if<Applied>(&plan.outcome);
  EXPECT_EQ(stage_status(stage), done ? done->to : plan.status);
  // One id is expected however many steps ran: a trusted rollback from DEPLOYED writes two records
  // but publishes the flag once.
  EXPECT_EQ(published(), done ? std::vector{feature_.to_string()} : std::vector<std::string>{});
}

// The cases show how trust and status choose the steps. A request starts only from a stage that is
// not deployed, rolled back or rejected. An untrusted approval is refused. A deployment needs
// DEPLOYMENT_APPROVED but no trust. A trusted rollback goes on to ROLLBACKED: from DEPLOYED it
// requests, which is approved at once, and then rolls back, giving two records; from
// ROLLBACK_REQUESTED it approves first. Untrusted, it stops after the request, or does nothing
// where one already waits or is approved.
INSTANTIATE_TEST_SUITE_P(
    Actions, ExternalChangePlanTest,
    ::testing::Values(
        PlanCase{"RequestFromNotDeployed",
                 JiraRuleAction::Request,
                 "NOT_DEPLOYED",
                 false,
                 applied("NOT_DEPLOYED", "DEPLOYMENT_APPROVED"),
                 {kRequested}},
        PlanCase{"RequestFromRollbacked",
                 JiraRuleAction::Request,
                 "ROLLBACKED",
                 false,
                 applied("ROLLBACKED", "DEPLOYMENT_APPROVED"),
                 {kRequested}},
        PlanCase{"RequestFromRejected",
                 JiraRuleAction::Request,
                 "DEPLOYMENT_REJECTED",
                 true,
                 applied("DEPLOYMENT_REJECTED", "DEPLOYMENT_APPROVED"),
                 {kRequested}},
        PlanCase{"RequestWhileRequested",
                 JiraRuleAction::Request,
                 "DEPLOYMENT_REQUESTED",
                 true,
                 NoOp{"DEPLOYMENT_REQUESTED"},
                 {}},
        PlanCase{"RequestWhileDeployed",
                 JiraRuleAction::Request,
                 "DEPLOYED",
                 false,
                 NoOp{"DEPLOYED"},
                 {}},
        PlanCase{"RequestWhileRollbackApproved",
                 JiraRuleAction::Request,
                 "ROLLBACK_APPROVED",
                 false,
                 NoOp{"ROLLBACK_APPROVED"},
                 {}},
        PlanCase{"ApproveUntrusted",
                 JiraRuleAction::Approve,
                 "DEPLOYMENT_REQUESTED",
                 false,
                 Refused{"environment not approved by Jira"},
                 {}},
        PlanCase{"ApproveUntrustedFromNotDeployed",
                 JiraRuleAction::Approve,
                 "NOT_DEPLOYED",
                 false,
                 Refused{"environment not approved by Jira"},
                 {}},
        PlanCase{"ApproveFromNotDeployedSkipsTheApproval",
                 JiraRuleAction::Approve,
                 "NOT_DEPLOYED",
                 true,
                 applied("NOT_DEPLOYED", "DEPLOYMENT_APPROVED"),
                 {kRequested}},
        PlanCase{"ApproveWaitingStage",
                 JiraRuleAction::Approve,
                 "DEPLOYMENT_REQUESTED",
                 true,
                 applied("DEPLOYMENT_REQUESTED", "DEPLOYMENT_APPROVED"),
                 {kApprovedByJira}},
        PlanCase{"ApproveWhileApproved",
                 JiraRuleAction::Approve,
                 "DEPLOYMENT_APPROVED",
                 true,
                 NoOp{"DEPLOYMENT_APPROVED"},
                 {}},
        PlanCase{"ApproveWhileDeployed",
                 JiraRuleAction::Approve,
                 "DEPLOYED",
                 true,
                 NoOp{"DEPLOYED"},
                 {}},
        PlanCase{"DeployApproved",
                 JiraRuleAction::Deploy,
                 "DEPLOYMENT_APPROVED",
                 false,
                 applied("DEPLOYMENT_APPROVED", "DEPLOYED"),
                 {kDeployed}},
        PlanCase{
            "DeployWhileDeployed", JiraRuleAction::Deploy, "DEPLOYED", true, NoOp{"DEPLOYED"}, {}},
        PlanCase{"DeployWhileRollbackRejected",
                 JiraRuleAction::Deploy,
                 "ROLLBACK_REJECTED",
                 true,
                 NoOp{"ROLLBACK_REJECTED"},
                 {}},
        PlanCase{"DeployNotDeployed",
                 JiraRuleAction::Deploy,
                 "NOT_DEPLOYED",
                 true,
                 Refused{"not approved"},
                 {}},
        PlanCase{"DeployRequested",
                 JiraRuleAction::Deploy,
                 "DEPLOYMENT_REQUESTED",
                 true,
                 Refused{"not approved"},
                 {}},
        PlanCase{"RollbackTrusted",
                 JiraRuleAction::Rollback,
                 "DEPLOYED",
                 true,
                 applied("DEPLOYED", "ROLLBACKED"),
                 {kRequested, kRollbacked}},
        PlanCase{"RollbackUntrustedOnlyRequests",
                 JiraRuleAction::Rollback,
                 "DEPLOYED",
                 false,
                 applied("DEPLOYED", "ROLLBACK_APPROVED"),
                 {kRequested}},
        PlanCase{"RollbackTrustedFromRollbackRejected",
                 JiraRuleAction::Rollback,
                 "ROLLBACK_REJECTED",
                 true,
                 applied("ROLLBACK_REJECTED", "ROLLBACKED"),
                 {kRequested, kRollbacked}},
        PlanCase{"RollbackTrustedFromRollbackApproved",
                 JiraRuleAction::Rollback,
                 "ROLLBACK_APPROVED",
                 true,
                 applied("ROLLBACK_APPROVED", "ROLLBACKED"),
                 {kRollbacked}},
        PlanCase{"RollbackUntrustedFromRollbackApproved",
                 JiraRuleAction::Rollback,
                 "ROLLBACK_APPROVED",
                 false,
                 NoOp{"ROLLBACK_APPROVED"},
                 {}},
        PlanCase{"RollbackTrustedFromRollbackRequested",
                 JiraRuleAction::Rollback,
                 "ROLLBACK_REQUESTED",
                 true,
                 applied("ROLLBACK_REQUESTED", "ROLLBACKED"),
                 {kApprovedByJira, kRollbacked}},
        PlanCase{"RollbackUntrustedFromRollbackRequested",
                 JiraRuleAction::Rollback,
                 "ROLLBACK_REQUESTED",
                 false,
                 NoOp{"ROLLBACK_REQUESTED"},
                 {}},
        PlanCase{"RollbackWhileNotDeployed",
                 JiraRuleAction::Rollback,
                 "NOT_DEPLOYED",
                 true,
                 NoOp{"NOT_DEPLOYED"},
                 {}}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

TEST_F(ExternalChangeTest, AStageStatusInLowerCaseCountsAsItsUpperCaseWord) {
  // The schema admits only the upper-case words; older rows are not bound by it.
  run("ALTER TABLE features_pipeline_stages DROP CONSTRAINT features_pipeline_stages_status_check");
  // The row is written in lower case, which the dropped constraint would have rejected.
  const Uuid stage = add_stage(feature_, prod_, 0, "rollback_approved");

  // The outcome names the status in upper case, not as the row spells it.
  EXPECT_EQ(apply(JiraRuleAction::Rollback, false),
            ExternalChangeOutcome(NoOp{"ROLLBACK_APPROVED"}));
  // An approved rollback is no approval to deploy, so the deployment is refused, just as it is for
  // a stage that was never approved.
  EXPECT_EQ(apply(JiraRuleAction::Deploy, true), ExternalChangeOutcome(Refused{"not approved"}));
  run("UPDATE features_pipeline_stages SET status = 'deployed' WHERE id = $1", stage);
  EXPECT_EQ(apply(JiraRuleAction::Request, true), ExternalChangeOutcome(NoOp{"DEPLOYED"}));
  // Reading the status in upper case does not rewrite the row; a plan without steps leaves it as
  // it was.
  EXPECT_EQ(stage_status(stage), "deployed");
}

// Three ways to have no stage give the same refusal: a flag without stages, a flag with a stage
// only in another environment, and a flag id that does not exist.
TEST_F(ExternalChangeTest, AFlagWithoutAStageInTheEnvironmentIsRefused) {
  const auto refused = ExternalChangeOutcome(Refused{"feature has no stage in this environment"});
  EXPECT_EQ(apply(JiraRuleAction::Request, true), refused);  // no stages at all

  add_stage(feature_, staging_, 0, "DEPLOYMENT_REQUESTED");
  // The environment is trusted here, so the missing stage is the only ground for refusal.
  EXPECT_EQ(apply(JiraRuleAction::Approve, true), refused);
  EXPECT_EQ(
      changes_->apply_jira_status_change(Uuid::v4(), prod_, JiraRuleAction::Request, context(true)),
      refused);
  // No filter is needed because this is the only stage in the table. It shows that the request
  // waiting in staging was not approved in place of the missing one.
  EXPECT_EQ(scalar("SELECT status FROM features_pipeline_stages"), "DEPLOYMENT_REQUESTED");
  EXPECT_TRUE(activity_types().empty());
}

// --- Approvals in Jira's name ------------------------------------------------------------------

TEST_F(ExternalChangeTest, UnderAPolicyJirasApprovalDecidesTheWaitingRequest) {
  // With an approver required, the request no longer passes at once, so the plan needs both steps:
  // request the deployment, then approve that request in Jira's name.
  add_approval_policy(team_);
  const Uuid stage = add_stage(feature_, prod_, 0);

  auto outcome = apply(JiraRuleAction::Approve, true);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  // The only request in the table is the one the plan made, so its id can be read without a filter
  // and then expected in the outcome.
  const Uuid request = Uuid::parse(scalar("SELECT id FROM approval_requests")).value();
  EXPECT_EQ(*outcome, ExternalChangeOutcome(Applied{.from = "NOT_DEPLOYED",
                                                    .to = "DEPLOYMENT_APPROVED",
                                                    .approval_request_id = request}));
  EXPECT_EQ(stage_status(stage), "DEPLOYMENT_APPROVED");

  // The request carries Jira's reference and reason, and who approved it over there.
  EXPECT_EQ(scalar("SELECT status FROM approval_requests"), "approved");
  // The source tells this decision apart from one made by an approver of the policy, who played no
  // part here.
  EXPECT_EQ(scalar("SELECT approval_source FROM approval_requests"), "jira");
  EXPECT_EQ(scalar("SELECT external_ref FROM approval_requests"), "PAY-42");
  EXPECT_EQ(scalar("SELECT request_reason FROM approval_requests"), "Jira status 'Ready for Prod'");
  // Compared as parsed JSON, so the order of keys and the spacing of the database's text do not
  // matter.
  EXPECT_EQ(nlohmann::json::parse(scalar("SELECT external_approver::text FROM approval_requests")),
            (nlohmann::json{{"system", "jira"},
                            {"account_id", "5b10ac8d"},
                            {"display_name", "Ada Lovelace"},
                            {"issue_key", "PAY-42"},
                            {"status", "Ready for Prod"}}));

  // The record is tied to the local user that stands for Jira, while its name shows the person who
  // acted there.
  EXPECT_EQ(scalar("SELECT actor_id FROM activity_log WHERE activity_type = $1", kApprovedByJira),
            shadow_user_.to_string());
  EXPECT_EQ(scalar("SELECT actor_name FROM activity_log WHERE activity_type = $1", kApprovedByJira),
            "Jira (Ada Lovelace)");
  const auto metadata = nlohmann::json::parse(
      scalar("SELECT metadata::text FROM activity_log WHERE activity_type = $1", kApprovedByJira));
  EXPECT_EQ(metadata.value("issue_key", ""), "PAY-42");
  EXPECT_EQ(metadata.value("external_status", ""), "Ready for Prod");
  // Only the three members of the actor are nested here; the issue key and Jira's status are
  // members of the metadata itself, whereas the request's `external_approver` holds all five
  // together.
  EXPECT_EQ(metadata.at("external_actor"),
            (nlohmann::json{
                {"system", "jira"}, {"account_id", "5b10ac8d"}, {"display_name", "Ada Lovelace"}}));
  EXPECT_EQ(metadata.value("approval_request_id", ""), request.to_string());
  // This is the status the stage reached, not the request's own "approved".
  EXPECT_EQ(metadata.value("status", ""), "DEPLOYMENT_APPROVED");
  // Two steps changed the stage, yet the flag is published once.
  EXPECT_EQ(published(), std::vector{feature_.to_string()});
}

// The rollback takes three steps here: the request waits because of the policy, Jira's approval
// decides it, and the stage is then rolled back. Without a policy the middle step falls away, as
// the plan cases show.
TEST_F(ExternalChangeTest, UnderAPolicyATrustedRollbackRunsToTheEnd) {
  add_approval_policy(team_);
  const Uuid stage = add_stage(feature_, prod_, 0, "DEPLOYED", true);

  auto outcome = apply(JiraRuleAction::Rollback, true);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  const Uuid request = Uuid::parse(scalar("SELECT id FROM approval_requests")).value();
  // `from` is the status before the first step and `to` the one after the last; the statuses in
  // between do not appear.
  EXPECT_EQ(*outcome, ExternalChangeOutcome(Applied{
                          .from = "DEPLOYED", .to = "ROLLBACKED", .approval_request_id = request}));
  EXPECT_EQ(stage_status(stage), "ROLLBACKED");
  EXPECT_EQ(activity_types(), (std::vector{kRequested, kApprovedByJira, kRollbacked}));
}

TEST_F(ExternalChangeTest, UnderAPolicyARequestWaitsForItsApprovers) {
  add_approval_policy(team_);
  const Uuid stage = add_stage(feature_, prod_, 0);

  // Trust makes no difference to this action: it only asks, so the stage stops at
  // DEPLOYMENT_REQUESTED, and the outcome names no request although one is pending.
  EXPECT_EQ(apply(JiraRuleAction::Request, true),
            ExternalChangeOutcome(applied("NOT_DEPLOYED", "DEPLOYMENT_REQUESTED")));
  EXPECT_EQ(scalar("SELECT status FROM approval_requests"), "pending");
  // The stage records the user standing for Jira as the one who asked.
  EXPECT_EQ(scalar("SELECT requested_user FROM features_pipeline_stages WHERE id = $1", stage),
            shadow_user_.to_string());
}

TEST_F(ExternalChangeTest, AnApprovalDecidedElsewhereIsRefused) {
  add_approval_policy(team_);
  const Uuid stage = add_stage(feature_, prod_, 0);
  // The request is made directly through the stage service, so Jira's plan has only the approval
  // left to do.
  ASSERT_TRUE(service_->request_stage_change(
      stage.to_string(), logic::StageChangeRequest::DeploymentRequested, shadow_user_, {}));
  decide_requests_elsewhere();
  (void)published();

  // No step of this plan succeeded before the refusal, so the reason carries no note about where
  // the stage stands now.
  EXPECT_EQ(apply(JiraRuleAction::Approve, true),
            ExternalChangeOutcome(Refused{"approval request already resolved"}));
  // The stage keeps waiting: it does not move when the update of its request finds nothing to
  // decide.
  EXPECT_EQ(stage_status(stage), "DEPLOYMENT_REQUESTED");
  EXPECT_TRUE(published().empty());
}

// The approval source is the system's name in lower case, whatever case the caller used; without
// a display name the records carry the bare display form.
TEST_F(ExternalChangeTest, AnApprovalInTheNameOfAnUpperCaseSystemIsStoredAsJira) {
  add_approval_policy(team_);
  const Uuid stage = add_stage(feature_, prod_, 0);
  // A waiting request must exist first, so that the call below consists of the approval alone.
  ASSERT_TRUE(service_->request_stage_change(
      stage.to_string(), logic::StageChangeRequest::DeploymentRequested, shadow_user_, {}));
  // Only the actor is replaced; the issue key, the Jira status and the trust stay as in the other
  // tests.
  auto jira = context(true);
  jira.actor = {.system = "JIRA", .account_id = std::nullopt, .display_name = std::nullopt};

  auto outcome = changes_->apply_jira_status_change(feature_, prod_, JiraRuleAction::Approve, jira);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_EQ(stage_status(stage), "DEPLOYMENT_APPROVED");
  EXPECT_EQ(scalar("SELECT approval_source FROM approval_requests"), "jira");
  // The approver details keep the system's name as the caller wrote it, unlike the source above,
  // and the absent values are stored as null instead of being left out.
  EXPECT_EQ(nlohmann::json::parse(scalar("SELECT external_approver::text FROM approval_requests")),
            (nlohmann::json{{"system", "JIRA"},
                            {"account_id", nullptr},
                            {"display_name", nullptr},
                            {"issue_key", "PAY-42"},
                            {"status", "Ready for Prod"}}));
  EXPECT_EQ(scalar("SELECT actor_name FROM activity_log WHERE activity_type = $1", kApprovedByJira),
            "Jira");
}

// A refusal that is neither invalid input nor a database failure is told by the error's display
// text; here the waiting request's policy has gone, which the approval engine reports as not found.
TEST_F(ExternalChangeTest, AnotherRefusalOfAServiceIsToldByTheErrorsDisplayText) {
  add_approval_policy(team_);
  const Uuid stage = add_stage(feature_, prod_, 0);
  ASSERT_TRUE(service_->request_stage_change(
      stage.to_string(), logic::StageChangeRequest::DeploymentRequested, shadow_user_, {}));
  // Read before the policies are deleted, because the expected message ends with this id.
  const std::string policy = scalar("SELECT policy_id FROM approval_requests");
  // While the foreign key stands, the database would not let the request keep an id whose policy
  // is gone.
  run("ALTER TABLE approval_requests DROP CONSTRAINT approval_requests_policy_id_fkey");
  run("DELETE FROM approval_policies");
  (void)published();

  // The error's text becomes the reason as it is, so the caller gets a refusal and not an error.
  EXPECT_EQ(apply(JiraRuleAction::Approve, true),
            ExternalChangeOutcome(Refused{"Record does not exists for the id " + policy}));
  EXPECT_EQ(stage_status(stage), "DEPLOYMENT_REQUESTED");
  EXPECT_TRUE(published().empty());
}

// The request is stored before its approval is refused: the refusal says where the stage stands,
// and the flag is published all the same.
TEST_F(ExternalChangeTest, APlanStoppedAfterAStepReportsTheStagesStatus) {
  add_approval_policy(team_);
  // Set up before the plan starts and still harmless to its first step, since that inserts the
  // request and the trigger acts only on updates made for Jira.
  decide_requests_elsewhere();
  const Uuid stage = add_stage(feature_, prod_, 0);

  // The part in brackets is added because a step had already succeeded. The same refusal on the
  // first step of a plan comes without it.
  EXPECT_EQ(apply(JiraRuleAction::Approve, true),
            ExternalChangeOutcome(
                Refused{"approval request already resolved (stage now DEPLOYMENT_REQUESTED)"}));
  EXPECT_EQ(stage_status(stage), "DEPLOYMENT_REQUESTED");
  // The finished step keeps its record and is not undone; the approval that found nothing to
  // decide leaves none.
  EXPECT_EQ(activity_types(), std::vector{kRequested});
  EXPECT_EQ(published(), std::vector{feature_.to_string()});
}

// --- Freeze windows ----------------------------------------------------------------------------

TEST_F(ExternalChangeTest, AFreezeWindowBlocksThePlanAndIsRecordedOnce) {
  const Uuid window = add_freeze_window("Black Friday");
  // A trusted rollback of a deployed stage would take more than one step, so a check repeated for
  // each step would show up as more than one record.
  const Uuid stage = add_stage(feature_, prod_, 0, "DEPLOYED", true);

  // The window's name is part of the reason, which tells the caller what is in the way.
  EXPECT_EQ(apply(JiraRuleAction::Rollback, true),
            ExternalChangeOutcome(Refused{"freeze window Black Friday"}));
  EXPECT_EQ(stage_status(stage), "DEPLOYED");
  EXPECT_TRUE(published().empty());

  // Read with a plain query because the test checks several columns of the same row; the casts to
  // text make the id and the metadata comparable as strings.
  auto rows = pool_->exec(
      "SELECT activity_type, entity_type, entity_id, actor_id::text, actor_name, description, "
      "metadata::text FROM activity_log");
  ASSERT_TRUE(rows) << rows.error().debug();
  // A single row also shows that no step left a record of its own.
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = (*rows)[0];
  EXPECT_STREQ(row[0].c_str(), "freeze_blocked");
  EXPECT_STREQ(row[1].c_str(), "feature");
  EXPECT_EQ(row[2].c_str(), feature_.to_string());
  // The block is recorded under the user standing for Jira, with the same display name that an
  // approval gets.
  EXPECT_EQ(row[3].c_str(), shadow_user_.to_string());
  EXPECT_STREQ(row[4].c_str(), "Jira (Ada Lovelace)");
  EXPECT_STREQ(row[5].c_str(),
               "Change blocked for feature 'checkout' during freeze 'Black Friday'");
  // The whole object is compared, so a member added to or removed from the freeze record must be
  // changed here as well.
  EXPECT_EQ(nlohmann::json::parse(row[6].c_str()),
            (nlohmann::json{{"team_id", team_.to_string()},
                            {"feature_id", feature_.to_string()},
                            {"feature_key", "checkout"},
                            {"environment_id", prod_.to_string()},
                            {"freeze_window_id", window.to_string()},
                            {"freeze_window_name", "Black Friday"},
                            {"external_ref", "PAY-42"},
                            {"external_status", "Ready for Prod"}}));
}

// The window covers this very stage, but a freeze counts only once there is a step to take. Both
// calls end earlier, the first because the stage is already deployed, the second because the
// environment is not trusted.
TEST_F(ExternalChangeTest, WithoutStepsAFreezeWindowIsNeverMet) {
  add_freeze_window("Black Friday");
  add_stage(feature_, prod_, 0, "DEPLOYED", true);

  EXPECT_EQ(apply(JiraRuleAction::Request, true), ExternalChangeOutcome(NoOp{"DEPLOYED"}));
  EXPECT_EQ(apply(JiraRuleAction::Approve, false),
            ExternalChangeOutcome(Refused{"environment not approved by Jira"}));
  // Neither call leaves a `freeze_blocked` record, so rules that have nothing to do add nothing to
  // the log during a freeze.
  EXPECT_TRUE(activity_types().empty());
}

TEST_F(ExternalChangeTest, AFreezeWindowOfAnotherEnvironmentLetsTheChangeThrough) {
  add_freeze_window("Black Friday");
  const Uuid stage = add_stage(feature_, staging_, 0, "DEPLOYMENT_APPROVED");

  // The window is open but belongs to `prod_`, and this call names staging, so the deployment goes
  // ahead without trust as it does outside a freeze.
  EXPECT_EQ(apply(JiraRuleAction::Deploy, false, staging_),
            ExternalChangeOutcome(applied("DEPLOYMENT_APPROVED", "DEPLOYED")));
  EXPECT_EQ(stage_status(stage), "DEPLOYED");
}

// --- Refusals and errors of the services called -------------------------------------------------

TEST_F(ExternalChangeTest, ARefusalOfTheStageChangeServiceRefusesWithItsOwnSentence) {
  const Uuid dependency = add_feature(team_, "ledger");
  // The dependency has a stage in the same environment that is still NOT_DEPLOYED, which is the
  // status quoted in the refusal.
  add_stage(dependency, prod_, 0);
  add_dependency(feature_, dependency);
  const Uuid stage = add_stage(feature_, prod_, 0);

  // The service's sentence is passed on unchanged as the reason, with both flags' keys, the
  // environment's id and the dependency's status.
  EXPECT_EQ(apply(JiraRuleAction::Request, true),
            ExternalChangeOutcome(
                Refused{"Rollout blocked: 'checkout' depends on 'ledger' which is not deployed in "
                        "environment '" +
                        prod_.to_string() + "' (status 'NOT_DEPLOYED')"}));
  // The refusal came on the first step, so the stage has not moved and there is nothing to
  // publish.
  EXPECT_EQ(stage_status(stage), "NOT_DEPLOYED");
  EXPECT_TRUE(published().empty());
}

TEST_F(ExternalChangeTest, ADatabaseFailureOfAStepIsPassedOn) {
  // The trigger catches updates to DEPLOYED only, so the stage can still be inserted as approved
  // and the deployment step is what fails.
  fail_stage_writes_to("DEPLOYED");
  const Uuid stage = add_stage(feature_, prod_, 0, "DEPLOYMENT_APPROVED");

  auto outcome = apply(JiraRuleAction::Deploy, true);
  // A database failure comes back as an error and not as `Refused`, so a caller can tell a broken
  // store from a change that was turned down.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::DatabaseError);
  // The failed statement leaves no partial change behind.
  EXPECT_EQ(stage_status(stage), "DEPLOYMENT_APPROVED");
}

TEST_F(ExternalChangeTest, AFailureToRecordTheFreezeBlockIsPassedOn) {
  add_freeze_window("Black Friday");
  add_stage(feature_, prod_, 0);
  run("CREATE FUNCTION refuse_activity() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'activity refused'; END $$");
  // Created after the window and the stage, so that only what the call itself records can run into
  // it.
  run("CREATE TRIGGER refuse_activity BEFORE INSERT ON activity_log FOR EACH ROW "
      "EXECUTE FUNCTION refuse_activity()");

  // The freeze would normally give a refusal. Since the block could not be recorded, the caller
  // gets the database error instead, and so does not take the change for one that was blocked and
  // logged.
  auto outcome = apply(JiraRuleAction::Request, true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::DatabaseError);
}

// --- Start-up ----------------------------------------------------------------------------------

TEST_F(ExternalChangeTest, StartUpBuildsOneInstanceThatPublishesOnTheServersChannel) {
  // A default configuration is enough here. The repositories are wired first and the services are
  // then built on that same wiring.
  startup::Wiring wiring = startup::wire_repositories(std::make_shared<const config::Config>(), pool_);
  startup::wire_services(wiring);
  ASSERT_TRUE(wiring.services->external_changes);
  // Subscribed before the deployment, so that its update is there to be received; this is the
  // server's own channel and not the fixture's separate one.
  auto server_updates = wiring.services->feature_updates.subscribe();
  const Uuid stage = add_stage(feature_, prod_, 0, "DEPLOYMENT_APPROVED");

  // Called through the wired instance and not `changes_`, so the test covers the start-up code's
  // choice of pool and channel.
  EXPECT_EQ(wiring.services->external_changes->apply_jira_status_change(
                feature_, prod_, JiraRuleAction::Deploy, context(false)),
            ExternalChangeOutcome(applied("DEPLOYMENT_APPROVED", "DEPLOYED")));
  EXPECT_EQ(stage_status(stage), "DEPLOYED");
  // Does not wait: the update must already be in the channel when the call returns.
  auto received = server_updates.try_recv();
  // The received value can also be something other than an update, so the alternative is checked
  // before `std::get`, which would throw otherwise.
  ASSERT_TRUE(std::holds_alternative<cindral::FeatureUpdate>(received));
  EXPECT_EQ(std::get<cindral::FeatureUpdate>(received).feature().id(), feature_.to_string());

  // A copy acts alike, on the same store.
  const Uuid staging = add_stage(feature_, staging_, 1, "DEPLOYMENT_APPROVED");
  // The copy gets a second stage to deploy, since the first is already DEPLOYED and would only
  // give a `NoOp`.
  auto copy = wiring.services->external_changes->clone_box();
  EXPECT_EQ(
      copy->apply_jira_status_change(feature_, staging_, JiraRuleAction::Deploy, context(false)),
      ExternalChangeOutcome(applied("DEPLOYMENT_APPROVED", "DEPLOYED")));
  // Read through the fixture's pool, which shows that the copy wrote to the same database.
  EXPECT_EQ(stage_status(staging), "DEPLOYED");
}

// --- Names and words ---------------------------------------------------------------------------

TEST(ExternalActorNameTest, NamesJiraByItsDisplayFormAndOthersAsTheyAre) {
  struct Case {
    logic::ExternalActor actor;
    std::string name;
  };
  // Jira is recognised in any case and always shown as "Jira"; another system keeps its own
  // spelling, so "ServiceNow" and "servicenow" stay different. The display name follows in
  // brackets if there is one, and the account id never appears.
  const std::vector<Case> cases = {
      {{.system = "jira", .account_id = "1", .display_name = "Ada Lovelace"},
       "Jira (Ada Lovelace)"},
      {{.system = "jira", .account_id = "1", .display_name = std::nullopt}, "Jira"},
      {{.system = "JIRA", .account_id = std::nullopt, .display_name = std::nullopt}, "Jira"},
      {{.system = "JiRa", .account_id = std::nullopt, .display_name = "Bob"}, "Jira (Bob)"},
      {{.system = "servicenow", .account_id = std::nullopt, .display_name = std::nullopt},
       "servicenow"},
      {{.system = "ServiceNow", .account_id = "7", .display_name = "Bob"}, "ServiceNow (Bob)"},
  };
  for (const auto& c : cases) {
    // The system's name is added to a failure message, because the loop alone would not tell which
    // case failed.
    EXPECT_EQ(logic::external_actor_name(c.actor), c.name) << c.actor.system;
  }
}

// Absent values keep their key and hold null, so a reader of the stored JSON finds the same three
// keys for each actor.
TEST(ExternalActorNameTest, TheActorAsJsonHasItsThreeKeysWithNullForAnAbsentValue) {
  EXPECT_EQ(logic::to_json(logic::ExternalActor{
                .system = "jira", .account_id = std::nullopt, .display_name = "Ada"}),
            (nlohmann::json{{"system", "jira"}, {"account_id", nullptr}, {"display_name", "Ada"}}));
}

TEST(JiraRuleActionTest, ReadsOnlyTheFourStoredWords) {
  // Writing an action as text and reading it back must give the same action. A new action has to
  // be added to this list by hand, since nothing here goes through the enum by itself.
  for (const auto action : {JiraRuleAction::Request, JiraRuleAction::Approve,
                            JiraRuleAction::Deploy, JiraRuleAction::Rollback}) {
    EXPECT_EQ(logic::parse_jira_rule_action(logic::jira_rule_action_text(action)), action);
  }
  EXPECT_EQ(logic::jira_rule_action_text(JiraRuleAction::Rollback), "rollback");
  // The match is exact: a capital letter, a trailing space, an empty word and a longer word that
  // starts with "rollback" are all turned down and not mapped to the nearest action.
  for (const std::string_view word : {"Approve", "deploy ", "", "rollbacked"}) {
    EXPECT_FALSE(logic::parse_jira_rule_action(word)) << word;
  }
}

}  // namespace
}  // namespace quorvel::external_change_test
