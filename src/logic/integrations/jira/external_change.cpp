/*
 * Carries a status change of a Jira issue over to the stage of a flag in one environment. The
 * stage's current status, the rule's action and the trust in the environment are first turned into
 * a plan: steps to run, nothing to do, or a refusal. A plan with steps must then pass the freeze
 * windows, after which its steps run one by one through the feature and approval services. No
 * transaction spans the steps here, so those done before a refusal stay done and the answer
 * reports where the stage ended up.
 */
#include "logic/integrations/jira/external_change.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/time.hpp"
#include "database/flags/feature_vocabulary.hpp"
#include "logic/delivery/feature_updates.hpp"
#include "logic/governance/approval_decision.hpp"
#include "logic/governance/freeze.hpp"

namespace quorvel::logic {
namespace {

using external_change::Applied;
using external_change::NoOp;
using external_change::Refused;

// Both directions of the translation read this table, so a new action needs a row here and a
// larger array size; without a row its text is empty and its word is not parsed.
constexpr std::array<std::pair<JiraRuleAction, std::string_view>, 4> kJiraRuleActionWords = {{
    {JiraRuleAction::Request, "request"},
    {JiraRuleAction::Approve, "approve"},
    {JiraRuleAction::Deploy, "deploy"},
    {JiraRuleAction::Rollback, "rollback"},
}};

constexpr std::string_view kNoStageHere = "feature has no stage in this environment";
constexpr std::string_view kNotTrusted = "environment not approved by Jira";
constexpr std::string_view kNotApproved = "not approved";
constexpr std::string_view kAlreadyResolved = "approval request already resolved";

// The comparisons with these words are exact, which is why a status read from the store is
// upper-cased before it is compared.
std::string_view status_word(db::StageStatus status) { return db::db_text(status); }

// Statuses from which a deployment may be asked for again.
bool is_off(std::string_view status) {
  return status == status_word(db::StageStatus::NotDeployed) ||
         status == status_word(db::StageStatus::Rollbacked) ||
         status == status_word(db::StageStatus::DeploymentRejected);
}

// Statuses in which the flag is served in the environment.
bool is_on(std::string_view status) {
  return status == status_word(db::StageStatus::Deployed) ||
         status == status_word(db::StageStatus::RollbackRejected);
}

// One change of a plan: a stage-change request, or an approval that must leave the stage in
// `approved`.
struct PlanStep {
  // The kind tells which of the other two members counts: a request step reads `request`, an
  // approval step reads `approved`, and the unused one keeps its default.
  enum class Kind { Request, Approve } kind;
  db::RequestedStageStatus request = db::RequestedStageStatus::DeploymentRequested;
  db::StageStatus approved = db::StageStatus::DeploymentApproved;
};

PlanStep request_step(db::RequestedStageStatus status) {
  return PlanStep{.kind = PlanStep::Kind::Request, .request = status};
}

PlanStep approve_step(db::StageStatus approved) {
  return PlanStep{.kind = PlanStep::Kind::Approve, .approved = approved};
}

const PlanStep kApproveDeployment = approve_step(db::StageStatus::DeploymentApproved);
const PlanStep kApproveRollback = approve_step(db::StageStatus::RollbackApproved);

// Steps to run, or the answer that needs none.
using Plan = std::variant<std::vector<PlanStep>, NoOp, Refused>;

// Decides from its arguments alone and changes nothing. `from` must already be upper-cased, or no
// status would match and a deployment would be refused as not approved.
Plan plan_change(JiraRuleAction action, const std::string& from, bool trusted) {
  using Requested = db::RequestedStageStatus;
  switch (action) {
    case JiraRuleAction::Request:
      // A stage that is already requested, approved or deployed is left as it is, so a repeated
      // Jira event does not ask twice.
      if (is_off(from)) return std::vector{request_step(Requested::DeploymentRequested)};
      return NoOp{from};
    case JiraRuleAction::Approve:
      // Trust is tested before the status, so an untrusted environment is refused even when the
      // stage is approved already.
      if (!trusted) return Refused{std::string(kNotTrusted)};
      // An approval needs a request to act on, so a stage that is off gets both steps; one already
      // waiting for its deployment approval gets the second alone.
      if (is_off(from)) {
        return std::vector{request_step(Requested::DeploymentRequested), kApproveDeployment};
      }
      if (from == status_word(db::StageStatus::DeploymentRequested)) {
        return std::vector{kApproveDeployment};
      }
      return NoOp{from};
    case JiraRuleAction::Deploy:
      // Trust plays no part here: the approval must already stand, whoever gave it. A deployment
      // still waiting for approval is therefore refused, not treated as nothing to do.
      if (from == status_word(db::StageStatus::DeploymentApproved)) {
        return std::vector{request_step(Requested::Deployed)};
      }
      if (is_on(from)) return NoOp{from};
      return Refused{std::string(kNotApproved)};
    case JiraRuleAction::Rollback:
      // The trusted case must come before the plain one below, which would otherwise catch it and
      // stop at the request. A served flag thus takes three steps when trusted and one when not.
      if (is_on(from) && trusted) {
        return std::vector{request_step(Requested::RollbackRequested), kApproveRollback,
                           request_step(Requested::Rollbacked)};
      }
      if (is_on(from)) return std::vector{request_step(Requested::RollbackRequested)};
      // These two cases pick up a rollback that was begun earlier and run just the steps it still
      // lacks: one when approved, two when merely requested.
      if (trusted && from == status_word(db::StageStatus::RollbackApproved)) {
        return std::vector{request_step(Requested::Rollbacked)};
      }
      if (trusted && from == status_word(db::StageStatus::RollbackRequested)) {
        return std::vector{kApproveRollback, request_step(Requested::Rollbacked)};
      }
      // Reached for a stage that is not served and has no rollback to finish, and for a begun
      // rollback in an untrusted environment, which is left to be approved elsewhere.
      return NoOp{from};
  }
  return NoOp{from};
}

// The actor is written twice on purpose of shape: flat in the approver, next to the issue key and
// status, and nested under its own member in the details.
ExternalApproval jira_external_approval(const JiraChangeContext& context) {
  const ExternalActor& actor = context.actor;
  // The actor's three members, and what the issue was and where it moved.
  nlohmann::json approver = to_json(actor);
  approver["issue_key"] = context.issue_key;
  approver["status"] = context.jira_status;
  return ExternalApproval{
      .approver_name = external_actor_name(actor),
      .source = text::to_lower_ascii(actor.system),
      .external_approver = std::move(approver),
      .details =
          nlohmann::json{
              {"issue_key", context.issue_key},
              {"external_status", context.jira_status},
              {"external_actor", to_json(actor)},
          },
      .actor_id = context.actor_user_id,
  };
}

db::NewActivity freeze_blocked_activity(const db::Feature& feature, const Uuid& environment_id,
                                        const db::FreezeWindowRow& window,
                                        const JiraChangeContext& context) {
  return db::NewActivity{
      .activity_type = "freeze_blocked",
      .entity_type = "feature",
      .entity_id = feature.id.to_string(),
      .actor_id = context.actor_user_id,
      .actor_name = external_actor_name(context.actor),
      .description = fmt::format("Change blocked for feature '{}' during freeze '{}'", feature.key,
                                 window.name),
      .metadata =
          nlohmann::json{
              {"team_id", feature.team_id.to_string()},
              {"feature_id", feature.id.to_string()},
              {"feature_key", feature.key},
              {"environment_id", environment_id.to_string()},
              {"freeze_window_id", window.id.to_string()},
              {"freeze_window_name", window.name},
              {"external_ref", context.issue_key},
              {"external_status", context.jira_status},
          },
  };
}

// How one step ended when it did not fail the whole call.
struct StepDone {
  // Empty when a request left no readable pending id or the stage was found approved already. The
  // loop uses that to decide whether a following approval must look at the stage first.
  std::optional<Uuid> request_id;
};
struct StepRefused {
  std::string reason;
};
using StepOutcome = std::variant<StepDone, StepRefused>;

// A database failure ends the whole call; any other refusal of a service ends only the plan.
Result<StepOutcome> refused_step(ServiceError error) {
  // The outer error means the call itself failed, while a StepRefused is a normal answer whose
  // reason ends up in the Refused outcome.
  if (error.kind() == ErrorKind::DatabaseError) return fail(std::move(error));
  if (error.kind() == ErrorKind::InvalidInput) return StepRefused{error.text()};
  return StepRefused{error.message()};
}

}  // namespace

std::string_view jira_rule_action_text(JiraRuleAction action) {
  for (const auto& [value, word] : kJiraRuleActionWords) {
    if (value == action) return word;
  }
  return {};
}

std::optional<JiraRuleAction> parse_jira_rule_action(std::string_view text) {
  // The match is exact, so "Approve" or " approve" gives none.
  for (const auto& [value, word] : kJiraRuleActionWords) {
    if (word == text) return value;
  }
  return std::nullopt;
}

// Both optional members are written as null when absent, so the object has the same three members
// for any actor.
nlohmann::json to_json(const ExternalActor& actor) {
  return nlohmann::json{
      {"system", actor.system},
      {"account_id", actor.account_id ? nlohmann::json(*actor.account_id) : nullptr},
      {"display_name", actor.display_name ? nlohmann::json(*actor.display_name) : nullptr},
  };
}

// "JIRA" with the display name "Release Bot" becomes "Jira (Release Bot)", and plain "Jira"
// without one. Another system keeps its own spelling.
std::string external_actor_name(const ExternalActor& actor) {
  std::string system =
      text::to_lower_ascii(actor.system) == "jira" ? std::string("Jira") : actor.system;
  if (!actor.display_name) return system;
  return fmt::format("{} ({})", system, *actor.display_name);
}

ExternalChangeLogic::ExternalChangeLogic(std::shared_ptr<db::Pool> pool,
                                         std::unique_ptr<FeatureLogic> features,
                                         std::unique_ptr<ApprovalLogic> approvals,
                                         std::unique_ptr<db::FeatureRepository> feature_repository,
                                         db::ActivityLogRepository activities,
                                         FeatureUpdates::Sender updates)
    : pool_(std::move(pool)),
      features_(std::move(features)),
      approvals_(std::move(approvals)),
      feature_repository_(std::move(feature_repository)),
      activities_(std::move(activities)),
      updates_(std::move(updates)) {}

// The copy shares the pool, but the services and the feature repository are held by unique
// pointers and so need fresh instances of their own.
std::unique_ptr<ExternalChangeLogic> ExternalChangeLogic::clone_box() const {
  return std::make_unique<ExternalChangeLogic>(pool_, features_->rebind(), approvals_->rebind(),
                                               feature_repository_->clone_boxed(), activities_,
                                               updates_);
}

Result<ExternalChangeOutcome> ExternalChangeLogic::apply_jira_status_change(
    const Uuid& feature_id, const Uuid& environment_id, JiraRuleAction action,
    const JiraChangeContext& context) const {
  auto stages = feature_repository_->list_feature_stages(feature_id);
  // A NotFound is no failure here: it ends in the same refusal as a flag that has stages but none
  // in this environment.
  if (!stages && stages.error().kind() != ErrorKind::NotFound) {
    return fail(std::move(stages).error());
  }
  const db::FeatureStageRow* stage = nullptr;
  if (stages) {
    for (const auto& candidate : *stages) {
      if (candidate.environment_id == environment_id) {
        stage = &candidate;
        break;
      }
    }
  }
  if (stage == nullptr) return Refused{std::string(kNoStageHere)};
  const Uuid stage_id = stage->id;
  const std::string from = text::to_upper_ascii(stage->status);

  // Planned before the freeze check, so an event that would change nothing is answered without
  // reading the windows or logging a blocked change.
  auto plan = plan_change(action, from, context.environment_trusted);
  if (auto* no_op = std::get_if<NoOp>(&plan)) return std::move(*no_op);
  if (auto* refused = std::get_if<Refused>(&plan)) return std::move(*refused);
  const auto& steps = std::get<std::vector<PlanStep>>(plan);

  auto feature = feature_repository_->get_feature(feature_id);
  if (!feature) return fail(std::move(feature).error());
  auto window = load_active_freeze_windows(*pool_, feature->team_id, environment_id, now());
  if (!window) return fail(std::move(window).error());
  // The blocked change is logged before the refusal is returned; if the log cannot be written, the
  // caller gets that error instead of the refusal.
  if (*window) {
    auto recorded = activities_.log_activity(
        freeze_blocked_activity(*feature, environment_id, **window, context));
    if (!recorded) return fail(std::move(recorded).error());
    return Refused{fmt::format("freeze window {}", (*window)->name)};
  }

  const StageChangeOptions options{.external_ref = context.issue_key,
                                   .reason = context.reason,
                                   .justification_check_requested = false};
  const std::string stage_text = stage_id.to_string();
  auto run_step = [&](const PlanStep& step, bool check_before_approval) -> Result<StepOutcome> {
    if (step.kind == PlanStep::Kind::Request) {
      auto changed =
          features_->request_stage_change(stage_text, step.request, context.actor_user_id, options);
      if (!changed) return refused_step(std::move(changed).error());
      std::optional<Uuid> request_id;
      // An id that does not parse counts as none, which makes a following approval check the stage
      // before it acts.
      if (const auto& pending = changed->pending_approval_request_id) {
        if (auto parsed = Uuid::parse(*pending)) request_id = *parsed;
      }
      return StepDone{request_id};
    }
    if (check_before_approval) {
      // The request before this step may have needed no approval and be approved already.
      auto current = feature_repository_->get_stage(stage_id);
      if (!current) return refused_step(std::move(current).error());
      if (!*current) return refused_step(ServiceError::not_found(stage_id));
      // The wanted approval already stands, so the step is done without calling the approval
      // service. It carries no id, and the last known request id stays in place.
      if (text::to_upper_ascii((*current)->status) == status_word(step.approved)) {
        return StepDone{};
      }
    }
    auto approved = approvals_->approve_externally(stage_id, jira_external_approval(context));
    if (!approved) return refused_step(std::move(approved).error());
    // Someone else settled the request in the meantime, perhaps by rejecting it, so the plan stops
    // instead of assuming the approval it needs.
    if (approved->kind == ExternalApprovalOutcome::Kind::AlreadyResolved) {
      return StepRefused{std::string(kAlreadyResolved)};
    }
    return StepDone{approved->request_id};
  };
  auto publish = [&] { send_feature_update(*feature_repository_, updates_, feature_id); };
  auto stage_status_now = [&]() -> Result<std::string> {
    auto current = feature_repository_->get_stage(stage_id);
    if (!current) return fail(std::move(current).error());
    if (!*current) return fail(ServiceError::not_found(stage_id));
    return text::to_upper_ascii((*current)->status);
  };

  bool applied = false;
  bool check_before_approval = false;
  std::optional<Uuid> last_request_id;
  for (const auto& step : steps) {
    auto outcome = run_step(step, check_before_approval);
    if (!outcome) return fail(std::move(outcome).error());
    if (auto* refused = std::get_if<StepRefused>(&*outcome)) {
      // Refused at the first step, the stage was not moved by this plan and the bare reason is
      // enough. After a completed step the flag has changed, so the update is sent and the reason
      // gains the status reached.
      if (!applied) return Refused{std::move(refused->reason)};
      publish();
      auto status = stage_status_now();
      if (!status) return fail(std::move(status).error());
      return Refused{fmt::format("{} (stage now {})", refused->reason, *status)};
    }
    const auto& done = std::get<StepDone>(*outcome);
    applied = true;
    if (done.request_id) last_request_id = done.request_id;
    // Approving a stage that is off shows the effect: if the request returns a pending id, the
    // approval follows directly; if it returns none, the stage is reread first, since it may be
    // approved already.
    check_before_approval = !done.request_id;
  }

  // Sent once after the last step instead of after each, and before the reread, so a failing read
  // does not hold the update back.
  publish();
  // Read back instead of taken from the plan, because a request may end in another status than the
  // one asked for, such as approved at once.
  auto to = stage_status_now();
  if (!to) return fail(std::move(to).error());
  return Applied{.from = from, .to = std::move(*to), .approval_request_id = last_request_id};
}

}  // namespace quorvel::logic
