// A requested stage change becomes a pending approval request: the governing policy, the
// eligible approvers, the flag before and after the change with their difference, and a risk
// summary of what the change reaches, all kept in the request's change payload.
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "database/flags/feature_snapshot.hpp"
#include "database/targeting/environment.hpp"
#include "logic/flags/stage_change_vocabulary.hpp"
#include "logic/governance/approval.hpp"
#include "logic/judgment/approval_risk.hpp"
#include "logic/targeting/snapshot_diff.hpp"
#include "logic/targeting/targeting_activity.hpp"

namespace quorvel::logic {
namespace {

// Turns a requested deployment or rollback into a stored approval request, or gives an empty
// optional when the status or the policies call for none. The overload that takes a transaction
// does the reads, the risk summary, the approver check and the insert, and neither commits nor
// publishes. The other overload wraps it in its own transaction, commits, and then announces the
// request, which may also queue an AI risk assessment. A caller that brings its own transaction
// therefore has to commit first and call announce_created_request afterwards.
constexpr std::string_view kApprovalEngineLogTarget = "cindral_backend::logic::approval";
// Compared with a strict greater-than, so two dependencies add nothing and the third one does.
constexpr std::int64_t kHeavyDependencyRows = 2;
// Compared inclusively: exactly 10000 evaluations count as high traffic, 9999 do not.
constexpr std::int64_t kHighTrafficEvaluations = 10000;
constexpr std::string_view kNoTrafficWarning =
    "No recent traffic data is available; impact estimate may be incomplete";

// The statuses the stage takes once the request is decided. The views point at string literals, so
// copies of this struct stay valid.
struct StageChangeTargets {
  std::string_view approval;
  std::string_view rejection;
};

// The gate for the whole creation: a status not listed here needs no approval request, and the
// caller gets an empty optional before any read is made.
std::optional<StageChangeTargets> stage_change_targets(std::string_view requested) {
  if (requested == "DEPLOYMENT_REQUESTED")
    return StageChangeTargets{"DEPLOYMENT_APPROVED", "DEPLOYMENT_REJECTED"};
  if (requested == "ROLLBACK_REQUESTED")
    return StageChangeTargets{"ROLLBACK_APPROVED", "ROLLBACK_REJECTED"};
  return std::nullopt;
}

// Ids are stored as text in the payload; an empty list stays an empty array rather than null.
nlohmann::json uuid_texts(const std::vector<Uuid>& ids) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& id : ids) out.push_back(id.to_string());
  return out;
}

// The risk summary of a change to one stage: a score from production, dependencies, traffic and
// rollback, its level and markers, and what the environment holds.
nlohmann::json blast_radius_of(const db::Feature& feature, const db::EnvironmentRow& environment,
                               std::string_view requested, const db::ApprovalImpactCounts& counts) {
  const auto dependencies = static_cast<std::int64_t>(feature.dependencies.size());
  const std::int64_t evaluations = feature.evaluation_count_7d;
  // The points add up to at most 3 + 2 + 2 + 1 = 8, and each rule that adds points also adds its
  // marker, so the markers explain the score.
  int score = 0;
  std::vector<std::string> markers;
  if (text::iequals_ascii(environment.environment_type, "production")) {
    score += 3;
    markers.emplace_back("production-impact");
  }
  if (dependencies > kHeavyDependencyRows) {
    score += 2;
    markers.emplace_back("dependency-heavy");
  }
  if (evaluations >= kHighTrafficEvaluations) {
    score += 2;
    markers.emplace_back("high-traffic");
  }
  // A substring test, so it relies on rollback statuses carrying that word, as ROLLBACK_REQUESTED
  // does.
  if (requested.find("ROLLBACK") != std::string_view::npos) {
    score += 1;
    markers.emplace_back("rollback-impact");
  }
  // A rollback alone scores 1 and is low; production alone scores 3 and is medium; production with
  // many dependencies scores 5 and is high. Without production, high needs all three others: 2 + 2
  // + 1 = 5.
  const std::string_view level = score >= 5 ? "high" : score >= 2 ? "medium" : "low";
  nlohmann::json warnings = nlohmann::json::array();
  // Zero evaluations leave the score as it is and only add the warning, so a low level may rest on
  // absent traffic data.
  if (evaluations == 0) warnings.push_back(kNoTrafficWarning);
  // The summary's single environment is fixed text, because this function is given exactly one;
  // the list of affected environments holds that same one.
  return nlohmann::json{
      {"riskLevel", level},
      {"summary", fmt::format("{} risk: 1 environment, {} client(s), {} context(s), {} dependent "
                              "feature link(s), {} evaluations in 7d",
                              level, counts.clients, counts.contexts, dependencies, evaluations)},
      {"affectedEnvironments", nlohmann::json::array({nlohmann::json{
                                   {"id", environment.id.to_string()},
                                   {"name", environment.name},
                                   {"environmentType", environment.environment_type},
                               }})},
      {"affectedClients", counts.clients},
      {"affectedContexts", counts.contexts},
      {"dependencyCount", dependencies},
      {"evaluationVolume7d", evaluations},
      {"warnings", std::move(warnings)},
      {"riskMarkers", std::move(markers)},
  };
}

// The payload keeps the policy's values as they were at creation, so a later edit of the policy
// does not change what this request records. A policy without a waiting time is stored with null.
nlohmann::json policy_copy(const db::ApprovalPolicy& policy) {
  return nlohmann::json{
      {"id", policy.id.to_string()},
      {"name", policy.name},
      {"applies_to", policy.applies_to},
      {"required_approvers", policy.required_approvers},
      {"approver_role_ids", uuid_texts(policy.approver_role_ids)},
      {"approver_user_ids", uuid_texts(policy.approver_user_ids)},
      {"allow_admin_override", policy.allow_admin_override},
      {"fallback_to_roles", policy.fallback_to_roles},
      {"auto_approve_after_hours", policy.auto_approve_after_hours
                                       ? nlohmann::json(*policy.auto_approve_after_hours)
                                       : nlohmann::json(nullptr)},
  };
}

// The flag as it would be once approved: the requested stage in the approval target status.
nlohmann::json approved_snapshot(nlohmann::json snapshot, const Uuid& stage_id,
                                 std::string_view target) {
  // The snapshot came in by value, so the edit below leaves the caller's before version untouched.
  const std::string id = stage_id.to_string();
  auto stages = snapshot.find("stages");
  // A snapshot without a stages array is returned unchanged, and the difference then shows no
  // status change.
  if (stages != snapshot.end() && stages->is_array()) {
    for (auto& stage : *stages) {
      // The object check must come first, since value() throws on a JSON value that is not an
      // object.
      if (stage.is_object() && stage.value("id", std::string()) == id) stage["status"] = target;
    }
  }
  return snapshot;
}

}  // namespace

// The stage must still carry its status from before the change, because that is what is stored as
// previous_status. An empty optional means that no approval is needed; an error means the request
// was not created, and the caller decides what becomes of its transaction.
Result<std::optional<db::ApprovalRequest>> ApprovalLogic::create_stage_change_request(
    db::Tx& tx, const db::Feature& feature, const db::FeatureStageRow& stage,
    std::string_view requested_status, const Uuid& requested_by,
    const StageChangeOptions& details) const {
  const auto targets = stage_change_targets(requested_status);
  if (!targets) return std::optional<db::ApprovalRequest>();

  // Every read runs on the caller's transaction: the stage change holds one connection only.
  auto environment = db::get_environment_on(tx, stage.environment_id);
  if (!environment) return std::unexpected(std::move(environment).error());
  auto policies = approvals_->list_team_policies(tx, feature.team_id);
  if (!policies) return std::unexpected(std::move(policies).error());
  auto policy =
      choose_governing_policy(*policies, stage.environment_id, environment->environment_type);
  // No policy governs this environment, so the change needs no request and nothing has been
  // written.
  if (!policy) return std::optional<db::ApprovalRequest>();

  const Uuid snapshot_id = Uuid::v4();
  auto before = db::build_feature_config_snapshot(tx, feature.id);
  if (!before) return std::unexpected(std::move(before).error());
  // Passes a copy of the before snapshot, which is still needed for the difference and the
  // payload.
  nlohmann::json after = approved_snapshot(*before, stage.id, targets->approval);
  std::vector<FeatureVersionDiffEntry> differences;
  diff_json_snapshots("", *before, after, differences);

  auto counts = approvals_->count_impact(tx, feature.team_id, stage.environment_id);
  if (!counts) return std::unexpected(std::move(counts).error());
  nlohmann::json blast_radius = blast_radius_of(feature, *environment, requested_status, *counts);
  // The approval markers take the environment's type, as the risk summary does.
  auto markers =
      approval_risk_markers(policy->applies_to, environment->environment_type, requested_status);
  // Merges the summary's markers into the approval markers. This has to happen before blast_radius
  // is moved into the payload; get_ref is fine here because blast_radius_of fills the list from
  // strings.
  for (const auto& marker : blast_radius["riskMarkers"])
    push_unique_string(markers, marker.get_ref<const std::string&>());

  auto routing = resolve_eligible_approvers(tx, *policy, requested_by);
  if (!routing) return std::unexpected(std::move(routing).error());
  const auto eligible = routing->eligible_approver_ids.size();
  // cmp_greater compares the signed requirement with the unsigned count without converting a
  // negative number into a huge one. Two required with one eligible is refused, since the request
  // could not collect enough votes; two with two passes.
  if (std::cmp_greater(policy->required_approvers, eligible)) {
    return fail(ServiceError::invalid_input(
        fmt::format("Approval request cannot be created: only {} eligible approver(s) found for "
                    "{} required approval(s)",
                    eligible, policy->required_approvers)));
  }

  const std::string feature_id = feature.id.to_string();
  // The payload is the request's own record of the change. Withdrawing a request relies on the
  // stage and on the next and previous statuses kept here: the stage is set back only while it
  // still has the next status. The snapshots, difference and markers are moved in and must not be
  // used afterwards, while the routing is copied because the insert below still needs it.
  nlohmann::json payload{
      {"stage_id", stage.id.to_string()},
      {"next_status", requested_status},
      {"approval_target_status", targets->approval},
      {"rejection_target_status", targets->rejection},
      {"previous_status", stage.status},
      {"feature_id", feature_id},
      {"environment_id", stage.environment_id.to_string()},
      {"before", {{"status", stage.status}}},
      {"after", {{"status", targets->approval}}},
      {"snapshot_id", snapshot_id.to_string()},
      {"snapshot_schema_version", 1},
      {"before_snapshot", std::move(*before)},
      {"after_snapshot", std::move(after)},
      {"diff", serialize_targeting_change(std::move(differences))},
      {"risk_markers", std::move(markers)},
      {"blast_radius", std::move(blast_radius)},
      {"policy", policy_copy(*policy)},
      {"routing",
       {{"eligible_approver_ids", uuid_texts(routing->eligible_approver_ids)},
        {"reason", routing->routing_reason},
        {"admin_override_enabled", policy->allow_admin_override},
        {"fallback_to_roles", policy->fallback_to_roles}}},
      {"links",
       {{"feature", fmt::format("/features/{}/edit", feature_id)},
        {"metrics", fmt::format("/dashboard/metrics?featureId={}", feature_id)},
        {"audit_history", fmt::format("/features/{}/edit?tab=history", feature_id)}}},
  };

  // The approver ids and routing reason are moved only now, after the payload has taken its
  // copies, so the row and the payload name the same approvers.
  auto request = approvals_->insert_request(
      tx, db::NewApprovalRequest{
              .policy_id = policy->id,
              .feature_id = feature.id,
              .environment_id = stage.environment_id,
              .change_type = "stage_change",
              .change_payload = std::move(payload),
              .change_description = fmt::format("Stage {} -> {} for feature {}", stage.status,
                                                requested_status, feature.key),
              .requested_by = requested_by,
              .eligible_approver_ids = std::move(routing->eligible_approver_ids),
              .routing_reason = std::move(routing->routing_reason),
              .admin_override_enabled = policy->allow_admin_override,
              .external_ref = details.external_ref,
              .request_reason = details.reason,
          });
  if (!request) return std::unexpected(std::move(request).error());
  return std::optional<db::ApprovalRequest>(std::move(*request));
}

// For callers without a transaction of their own: creates, commits and announces in one call.
Result<std::optional<db::ApprovalRequest>> ApprovalLogic::create_stage_change_request(
    const db::Feature& feature, const db::FeatureStageRow& stage, std::string_view requested_status,
    const Uuid& requested_by, const StageChangeOptions& details) const {
  auto tx = pool_->begin();
  if (!tx) return std::unexpected(std::move(tx).error());
  auto request =
      create_stage_change_request(*tx, feature, stage, requested_status, requested_by, details);
  // An error and an unneeded request both leave without a commit or an announcement.
  if (!request || !*request) return request;
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  announce_created_request(**request, feature, stage);
  return request;
}

void ApprovalLogic::announce_created_request(const db::ApprovalRequest& request,
                                             const db::Feature& feature,
                                             const db::FeatureStageRow& stage) const {
  // This event goes out for each created request; a second one follows only if an assessment was
  // queued.
  publish_approval_request_event(request, feature.team_id);
  // Only after the commit: the assessment's run reads the stored request.
  if (queue_ai_risk_assessment(request, feature, stage))
    publish_approval_request_event(request, feature.team_id);
}

// Returns true only when the assessment was queued. Failures are logged and not returned as
// errors, because the request is already stored and remains valid without an assessment.
bool ApprovalLogic::queue_ai_risk_assessment(const db::ApprovalRequest& request,
                                             const db::Feature& feature,
                                             const db::FeatureStageRow& stage) const {
  // Without a judgment service there is nothing to queue, which is not worth a warning.
  if (!judgments_) return false;
  const auto logger = log::get(kApprovalEngineLogTarget);
  auto policy = approvals_->get_policy(request.policy_id);
  if (!policy) {
    logger->warn("Skipping AI risk assessment of approval request {}: {}", request.id,
                 policy.error());
    return false;
  }
  // A missing policy, the mode "off" and a team without the feature are ordinary reasons to skip,
  // so they return without logging.
  if (!*policy || (*policy)->ai_risk_mode == "off") return false;
  if (!judgments_->approval_risk_enabled(feature.team_id)) return false;
  // Reads through the pool, since the transaction that created the request is finished by now.
  auto environment = db::get_environment_on(*pool_, stage.environment_id);
  if (!environment) {
    logger->warn("Skipping AI risk assessment of approval request {}: {}", request.id,
                 environment.error());
    return false;
  }
  // The facts are built from the stored payload, so the assessment judges the same snapshots and
  // risk summary that the request holds.
  auto facts = judgment::build_approval_risk_facts(feature, stage.status, *environment,
                                                   request.change_payload.tree(),
                                                   request.external_ref, request.request_reason);
  auto queued = judgments_->queue_approval_risk(feature.team_id, request.id, std::move(facts));
  if (!queued) {
    logger->warn("Could not queue AI risk assessment of approval request {}: {}", request.id,
                 queued.error());
    return false;
  }
  return true;
}

}  // namespace quorvel::logic
