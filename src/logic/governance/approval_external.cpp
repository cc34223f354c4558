// Approvals from outside the system: a stage change approved elsewhere (a Jira issue reaching a
// status the team trusts) either approves the stage's pending request, or, when the stage waits
// without one, marks the stage approved directly.
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "database/audit/activity_log.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/flags/feature_vocabulary.hpp"
#include "database/governance/approval.hpp"
#include "database/governance/request_decisions.hpp"
#include "logic/flags/stage_change_vocabulary.hpp"
#include "logic/governance/approval.hpp"
#include "logic/governance/approval_decision.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kExternalApprovalLogTarget = "cindral_backend::logic::approval";

// Reads, for example, "Ada approved the deployment of feature 'checkout' in environment 'prod'";
// without an environment name the sentence ends after the feature key.
std::string external_approval_description(const ExternalApproval& approval,
                                          const ExternalApprovalFacts& facts,
                                          std::string_view kind) {
  std::string description = fmt::format("{} approved the {} of feature '{}'",
                                        approval.approver_name, kind, facts.feature.key);
  if (facts.environment_name) {
    description += fmt::format(" in environment '{}'", *facts.environment_name);
  }
  return description;
}

// Shared by both ways of approving, so their rows differ only in kind and metadata. The entity is
// the feature, whereas record_decision_activity files its rows under the stage; to find these by
// stage, use stage_id in the metadata.
db::NewActivity external_approval_activity(const ExternalApproval& approval,
                                           const ExternalApprovalFacts& facts,
                                           std::string_view kind, nlohmann::json metadata) {
  return db::NewActivity{
      .activity_type = std::string(kApprovedExternallyActivity),
      .entity_type = "feature",
      .entity_id = facts.feature.id.to_string(),
      .actor_id = approval.actor_id,
      .actor_name = approval.approver_name,
      .description = external_approval_description(approval, facts, kind),
      .metadata = std::move(metadata),
  };
}

}  // namespace

// Gathers what it needs first, then either decides the stage's pending request in one transaction
// or hands over to approve_waiting_stage. An approval that comes too late is a normal outcome,
// AlreadyResolved, while a missing stage or policy is an error.
Result<ExternalApprovalOutcome> ApprovalLogic::approve_externally(const Uuid& stage_id,
                                                                  ExternalApproval approval) const {
  auto stage = features_->get_stage(stage_id);
  if (!stage) return std::unexpected(std::move(stage).error());
  if (!*stage) return std::unexpected(ServiceError::not_found(stage_id));
  auto feature = features_->get_feature((*stage)->feature_id);
  if (!feature) return std::unexpected(std::move(feature).error());

  // facts.feature is a reference to the local feature, so facts must not outlive this call;
  // approve_waiting_stage uses it only while this call is still running.
  ExternalApprovalFacts facts{.feature = *feature, .environment_name = std::nullopt, .details = {}};
  // A failed environment lookup does not block the approval; the name becomes null in the metadata
  // and drops out of the description.
  if (auto environment = environments_->get_environment((*stage)->environment_id.to_string())) {
    facts.environment_name = std::move(environment->name);
  }
  facts.details = nlohmann::json{
      {"feature_id", feature->id.to_string()},
      {"feature_key", feature->key},
      {"team_id", feature->team_id.to_string()},
      {"stage_id", stage_id.to_string()},
      {"environment_id", (*stage)->environment_id.to_string()},
      {"environment_name",
       facts.environment_name ? nlohmann::json(*facts.environment_name) : nullptr},
      {"approval_source", approval.source},
  };
  if (approval.details.is_object()) {
    // A key present in both takes the outside value, so details can replace members such as
    // environment_name. The approval_request_id and status are set later and therefore override
    // whatever details held under those keys.
    for (const auto& [key, value] : approval.details.items()) facts.details[key] = value;
  }

  auto pending = approvals_->find_pending_stage_request(stage_id);
  if (!pending) return std::unexpected(std::move(pending).error());
  if (!*pending) return approve_waiting_stage(stage_id, approval, facts);
  // Refers into pending and shows the request as it was before the decision. Only its ids are used
  // below; anything that depends on the status must use the row in approved.
  const db::ApprovalRequest& request = **pending;

  // Read before the transaction begins, so a missing policy stops the approval with nothing
  // written. Its team and AI risk mode are needed further down.
  auto policy = approvals_->get_policy(request.policy_id);
  if (!policy) return std::unexpected(std::move(policy).error());
  if (!*policy) return std::unexpected(ServiceError::not_found(request.policy_id));

  auto tx = pool_->begin();
  if (!tx) return std::unexpected(std::move(tx).error());
  auto approved =
      db::approve_request_externally(*tx, request.id, approval.source, approval.external_approver);
  if (!approved) return std::unexpected(std::move(approved).error());
  // The request was decided by someone else between the lookup and this update. The default
  // outcome is AlreadyResolved, and leaving here skips the stage, the activity and all the
  // messages.
  if (!*approved) return ExternalApprovalOutcome{};
  // Takes the updated row on purpose: with the earlier pending one, apply_stage_decision would
  // find no decided status and leave the stage alone. An error, such as a stage that has moved on,
  // returns before the commit, so the request's approval is dropped too.
  auto applied = apply_stage_decision(*tx, **approved, Uuid());
  if (!applied) return std::unexpected(std::move(applied).error());

  nlohmann::json metadata = facts.details;
  metadata["approval_request_id"] = request.id.to_string();
  const auto target = read_stage_decision_payload(**approved);
  metadata["status"] = target && target->approval_target_status
                           ? nlohmann::json(*target->approval_target_status)
                           : nlohmann::json(nullptr);
  // With the mode "off" neither key is written, so their presence shows that an assessment was
  // configured and this approval went ahead without it.
  if ((*policy)->ai_risk_mode != "off") {
    metadata["ai_risk_mode_skipped"] = (*policy)->ai_risk_mode;
    metadata["ai_risk_assessment"] = "skipped";
  }
  const auto kind = stage_change_kind((*approved)->change_type, (*approved)->change_payload.tree());
  auto recorded = db::insert_activity_row(
      *tx, external_approval_activity(approval, facts, kind ? *kind : "stage change",
                                      std::move(metadata)));
  if (!recorded) return std::unexpected(std::move(recorded).error());
  // The request, the stage and the activity become permanent together here. The steps after this
  // return nothing, so a failure in one of them cannot turn a stored approval into an error for
  // the caller.
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(std::move(committed).error());
  }
  // Decided before its AI risk assessment ran: the assessment has nothing left to change.
  apply_ai_risk_assessment(request.id, approval.source);
  publish_approval_request_event(**approved, (*policy)->team_id);
  publish_feature_update(feature->id);
  // No approver is passed because the outside person is not looked up as a user here; the message
  // therefore names nobody, and the activity carries the approver's name instead.
  notify_stage_change_approved(**approved, (*policy)->team_id, std::nullopt);
  return ExternalApprovalOutcome{.kind = ExternalApprovalOutcome::Kind::RequestApproved,
                                 .request_id = request.id};
}

// Marks a stage that waits without a request, doing the check, the status change and the activity
// in one transaction. The caller's earlier read of the stage is not relied on; the status is
// judged again under the lock.
Result<ExternalApprovalOutcome> ApprovalLogic::approve_waiting_stage(
    const Uuid& stage_id, const ExternalApproval& approval,
    const ExternalApprovalFacts& facts) const {
  auto tx = pool_->begin();
  if (!tx) return std::unexpected(std::move(tx).error());
  // Locked until the commit, so that two outside approvals of one stage cannot both mark it.
  auto stage = db::lock_stage_row(*tx, stage_id);
  if (!stage) return std::unexpected(std::move(stage).error());
  // The caller found this stage a moment ago, so a missing row means it has gone since; that
  // counts as nothing left to approve, not as an error.
  if (!*stage) return ExternalApprovalOutcome{};
  std::string_view target;
  std::string_view kind;
  // Without a request there is no payload to name a target, so it follows from the waiting status:
  // a requested deployment becomes approved, and so does a requested rollback. In every other
  // status the stage is left untouched and the outcome is AlreadyResolved.
  if ((*stage)->status == db::db_text(db::StageStatus::DeploymentRequested)) {
    target = db::db_text(db::StageStatus::DeploymentApproved);
    kind = "deployment";
  } else if ((*stage)->status == db::db_text(db::StageStatus::RollbackRequested)) {
    target = db::db_text(db::StageStatus::RollbackApproved);
    kind = "rollback";
  } else {
    return ExternalApprovalOutcome{};
  }
  auto marked = db::mark_stage_approved_in(*tx, stage_id, target, approval.actor_id);
  if (!marked) return std::unexpected(std::move(marked).error());

  nlohmann::json metadata = facts.details;
  // The key is kept with null, so rows from both ways of approving have it and the null marks an
  // approval that had no request.
  metadata["approval_request_id"] = nullptr;
  metadata["status"] = target;
  auto recorded = db::insert_activity_row(
      *tx, external_approval_activity(approval, facts, kind, std::move(metadata)));
  if (!recorded) return std::unexpected(std::move(recorded).error());
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(std::move(committed).error());
  }
  // Only the feature update follows the commit: with no request there is no request event to
  // publish and no risk assessment to withdraw.
  publish_feature_update(facts.feature.id);
  return ExternalApprovalOutcome{.kind = ExternalApprovalOutcome::Kind::StageApproved,
                                 .request_id = std::nullopt};
}

// Withdraws the request's risk judgment and assesses nothing itself. The approver is only wording
// for the stored reason: approve_externally passes the source, so "jira" gives "skipped: approval
// request approved by jira before the assessment ran".
void ApprovalLogic::apply_ai_risk_assessment(const Uuid& request_id,
                                             std::string_view approver) const {
  if (!judgments_) return;
  auto skipped = judgments_->withdraw_approval_risk(
      request_id,
      fmt::format("skipped: approval request approved by {} before the assessment ran", approver));
  // The approval is already committed when approve_externally calls this, so a failed withdrawal
  // is logged as a warning and goes no further.
  if (!skipped) {
    log::get(kExternalApprovalLogTarget)
        ->warn("Could not skip the AI risk assessment of approval request {}: {}", request_id,
               skipped.error());
  }
}

}  // namespace quorvel::logic
