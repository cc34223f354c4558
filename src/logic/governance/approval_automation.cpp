// The decisions no person takes: approving a request once its policy's waiting time has passed,
// and approving one whose approval number was raised by an AI risk verdict once nobody who
// could still vote is left ("reconciliation"). Each attempt that fails is counted on the
// request; the third failure of a kind takes the request out of that job for good and tells
// people in the activity log that somebody has to decide it.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "database/audit/activity_log.hpp"
#include "database/governance/approval.hpp"
#include "database/governance/request_decisions.hpp"
#include "logic/governance/approval.hpp"
#include "logic/governance/approval_decision.hpp"

namespace quorvel::logic {
namespace {

// Approves pending requests without a voter, on two paths of the same shape: a lambda does the
// database work in one transaction and hands back the approved request with its team, then the
// code after it either counts the failure or announces the result. The approval, the stage change
// and the activity rows are committed together, and events go out only after that commit. The
// paths differ when the update finds nothing to approve: auto-approval treats that as an error,
// reconciliation as an ordinary empty result.
constexpr std::string_view kApprovalAutomationLogTarget = "cindral_backend::logic::approval";

// Used only in the log warnings below; any kind other than AutoApproval reads as reconciliation.
std::string_view automation_kind_word(AutomationKind kind) {
  return kind == AutomationKind::AutoApproval ? "auto-approval" : "reconciliation";
}

// The approvals the reconciliation judged against: the policy's number, raised to what the
// override asks as far as approvals were given.
std::int32_t required_approvals_effective(const db::ApprovalRequest& request,
                                          const db::ApprovalPolicy& policy) {
  // Without an override nothing was raised, so the policy's own number stands.
  if (!request.required_approvers_override) return policy.required_approvers;
  const std::int32_t given = std::max(request.approved_count, 0);
  // The inner min stops extra votes from counting above the override, the outer max keeps the
  // policy's number as the floor. With a policy of 1 and an override of 3, two approvals give
  // max(1, min(2, 3)) = 2, and no approvals give 1.
  return std::max(policy.required_approvers, std::min(given, *request.required_approvers_override));
}

}  // namespace

Result<db::ApprovalRequest> ApprovalLogic::auto_approve_due_request(
    const db::ApprovalRequest& request) const {
  // Running the steps in a lambda gives them one exit: whichever step fails, the error reaches the
  // failure counter below, and the transaction object is already gone when the count is made.
  auto decided = [&]() -> Result<std::pair<db::ApprovalRequest, Uuid>> {
    // The team is needed only for the events after the commit, but it is looked up first so that a
    // failed lookup stops the job before anything is changed.
    auto team_id = load_policy_team_id(request.policy_id);
    if (!team_id) return std::unexpected(std::move(team_id).error());
    auto tx = pool_->begin();
    if (!tx) return std::unexpected(std::move(tx).error());
    auto approved = approvals_->mark_auto_approved(*tx, request.id);
    if (!approved) return std::unexpected(std::move(approved).error());
    // An empty result means the update approved nothing. It leaves as an error, so unlike the
    // empty case in reconcile_requirements it goes through record_auto_approval_failure.
    if (!*approved) {
      return std::unexpected(ServiceError::invalid_input(std::string(kRequestAlreadyResolved)));
    }
    auto applied = apply_stage_decision(*tx, **approved, Uuid());
    if (!applied) return std::unexpected(std::move(applied).error());
    // No person decided this, so the actor id stays empty and the constant name stands in the
    // activity row instead.
    auto recorded = record_decision_activity(*tx, **approved, kStageApprovedActivity, *applied,
                                             std::nullopt, std::string(kAutoApprovalActor));
    if (!recorded) return std::unexpected(std::move(recorded).error());
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(std::move(committed).error());
    }
    return std::pair{std::move(**approved), *team_id};
  }();
  if (!decided) {
    // Counting comes before the return because the next line moves the error out of decided.
    record_auto_approval_failure(request, decided.error(), AutomationKind::AutoApproval);
    return std::unexpected(std::move(decided).error());
  }
  auto& [approved, team_id] = *decided;
  publish_approval_request_event(approved, team_id);
  publish_feature_update(approved.feature_id);
  notify_stage_change_approved(approved, team_id, std::nullopt);
  return std::move(approved);
}

// Gives the approved request, an empty optional when the request was left alone, or an error. Only
// the error counts as a failed attempt.
Result<std::optional<db::ApprovalRequest>> ApprovalLogic::reconcile_requirements(
    const db::ApprovalRequest& request) const {
  using Decided = std::optional<std::pair<db::ApprovalRequest, Uuid>>;
  auto decided = [&]() -> Result<Decided> {
    // This copy of the policy supplies the team and the numbers for the activity text; it does not
    // decide whether the request may be approved, which is left to the update below.
    auto policy = approvals_->get_policy(request.policy_id);
    if (!policy) return std::unexpected(std::move(policy).error());
    if (!*policy) return std::unexpected(ServiceError::not_found(request.policy_id));
    auto tx = pool_->begin();
    if (!tx) return std::unexpected(std::move(tx).error());
    // The whole rule is judged again in the update, so a vote, a role change or a policy
    // switched off meanwhile leaves the request alone.
    auto approved = db::approve_reconciled_request(*tx, request.id);
    if (!approved) return std::unexpected(std::move(approved).error());
    // Returning here skips the commit, and the code after the lambda then skips the events as
    // well.
    if (!*approved) return Decided();
    auto applied = apply_stage_decision(*tx, **approved, Uuid());
    if (!applied) return std::unexpected(std::move(applied).error());
    auto recorded = record_decision_activity(*tx, **approved, kStageApprovedActivity, *applied,
                                             std::nullopt, std::string(kReconciliationActor));
    if (!recorded) return std::unexpected(std::move(recorded).error());

    const auto& stored = **approved;
    // Worked out from the row as the update returned it, not from the caller's request, whose
    // approval count may be older.
    const std::int32_t effective = required_approvals_effective(stored, **policy);
    // With no override on the row, the text names the effective number as the one asked for.
    const std::int32_t raised = stored.required_approvers_override.value_or(effective);
    // A second row beside the stage approval, explaining why fewer votes than the override were
    // enough. It uses the same transaction, so a failure here also keeps the approval from being
    // committed.
    auto reconciled = db::insert_activity_row(
        *tx,
        db::NewActivity{
            .activity_type = "approval_requirement_reconciled",
            .entity_type = "feature",
            .entity_id = stored.feature_id.to_string(),
            .actor_id = std::nullopt,
            .actor_name = std::string(kReconciliationActor),
            .description = fmt::format(
                "Approval request approved with {} approval(s): no remaining eligible approver "
                "can vote for the {} the AI risk assessment asked for, and the policy requires {}",
                stored.approved_count, raised, (*policy)->required_approvers),
            .metadata =
                nlohmann::json{
                    {"approval_request_id", stored.id.to_string()},
                    {"reason", "no_remaining_eligible_approver"},
                    {"approved_count", stored.approved_count},
                    {"required_approvers_override",
                     stored.required_approvers_override
                         ? nlohmann::json(*stored.required_approvers_override)
                         : nlohmann::json(nullptr)},
                    {"policy_required_approvers", (*policy)->required_approvers},
                    {"required_approvals_effective", effective},
                },
        });
    if (!reconciled) return std::unexpected(std::move(reconciled).error());
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(std::move(committed).error());
    }
    // The move empties the object that stored refers to, so stored must not be read from here on.
    return Decided(std::pair{std::move(**approved), (*policy)->team_id});
  }();
  if (!decided) {
    record_auto_approval_failure(request, decided.error(), AutomationKind::Reconciliation);
    return std::unexpected(std::move(decided).error());
  }
  // Nothing was approved and nothing went wrong: no failure is counted and no event is sent.
  if (!*decided) return std::optional<db::ApprovalRequest>();
  auto& [approved, team_id] = **decided;
  publish_approval_request_event(approved, team_id);
  publish_feature_update(approved.feature_id);
  notify_stage_change_approved(approved, team_id, std::nullopt);
  return std::optional<db::ApprovalRequest>(std::move(approved));
}

// Returns nothing because the caller already holds the error it will report; trouble while
// counting or writing the activity is only logged.
void ApprovalLogic::record_auto_approval_failure(const db::ApprovalRequest& request,
                                                 const ServiceError& error,
                                                 AutomationKind kind) const {
  auto logger = log::get(kApprovalAutomationLogTarget);
  const bool auto_approval = kind == AutomationKind::AutoApproval;
  // Each kind has its own counter, so failed auto-approvals do not use up the attempts of the
  // reconciliation.
  auto counted = auto_approval ? approvals_->increment_auto_approve_failures(request.id)
                               : approvals_->increment_reconcile_failures(request.id);
  if (!counted) {
    logger->warn("Could not count {} failure for approval request {}: {}",
                 automation_kind_word(kind), request.id, counted.error().message());
    return;
  }
  // An empty count ends here too. With a limit of 3, counts 1 and 2 return at this line, 3 goes on
  // to write the activity, and 4 would return at the next check.
  if (!*counted || **counted < db::kApprovalAutomationAttempts) return;
  // Written once: the request leaves the job's selection at this count.
  if (**counted != db::kApprovalAutomationAttempts) return;

  const std::string_view actor = auto_approval ? kAutoApprovalActor : kReconciliationActor;
  auto written = db::ActivityLogRepository(pool_).log_activity(db::NewActivity{
      .activity_type = auto_approval ? "auto_approval_stopped" : "approval_reconciliation_stopped",
      .entity_type = "feature",
      .entity_id = request.feature_id.to_string(),
      .actor_id = std::nullopt,
      .actor_name = std::string(actor),
      .description = fmt::format(
          "Approval request could not be {} after {} attempts; an admin override or cancel is "
          "needed",
          auto_approval ? "auto-approved" : "approved", **counted),
      .metadata =
          nlohmann::json{
              {"approval_request_id", request.id.to_string()},
              {"failures", **counted},
              {"last_error", error.message()},
          },
  });
  if (!written) {
    logger->warn("Could not record stopped {} for approval request {}: {}",
                 automation_kind_word(kind), request.id, written.error().message());
  }
}

}  // namespace quorvel::logic
