#include "rest/governance/approval_request_response.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/time.hpp"
#include "rest/governance/approval_change_diff.hpp"
#include "rest/governance/approval_policy_summary.hpp"

namespace quorvel::rest {
namespace {

using nlohmann::ordered_json;

ordered_json request_time_json(Timestamp at) { return format_rfc3339(at, Rfc3339Style::Z); }

ordered_json request_time_json(const std::optional<Timestamp>& at) {
  if (!at) return nullptr;
  return request_time_json(*at);
}

ordered_json request_text_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

std::string_view approval_source_word(std::string_view stored) {
  if (stored == "jira") return "jira";
  if (stored == "auto") return "auto";
  return "quorvel";
}

// The policy copy the approval service stores with the request, for a request whose policy row
// is gone: its "required_approvers" when that is an integer of 32 bits.
std::optional<std::int32_t> payload_required_approvers(const json::Json& payload) {
  const auto* policy = json::find(payload, "policy");
  if (policy == nullptr || !policy->is_object()) return std::nullopt;
  const auto* required = json::find(*policy, "required_approvers");
  if (required == nullptr || !required->is_number_integer()) return std::nullopt;
  if (required->is_number_unsigned()) {
    const auto value = required->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
  }
  const auto value = required->get<std::int64_t>();
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

ordered_json vote_json(const db::ApprovalVote& vote, const std::string& snapshot_id) {
  ordered_json json;
  json["id"] = vote.id.to_string();
  json["approverId"] = vote.approver_id.to_string();
  json["vote"] = std::string(db::approval_vote_text(vote.vote));
  json["comment"] = request_text_json(vote.comment);
  json["reviewedSnapshotId"] = snapshot_id;
  json["createdAt"] = request_time_json(vote.created_at);
  return json;
}

}  // namespace

std::int32_t required_approvals_effective(const db::ApprovalRequest& request,
                                          const db::ApprovalPolicy* policy,
                                          std::optional<std::int64_t> reachable) {
  const std::int32_t base = policy != nullptr
                                ? policy->required_approvers
                                : payload_required_approvers(request.change_payload).value_or(1);
  if (!request.required_approvers_override) return base;
  const std::int64_t override_count = *request.required_approvers_override;
  std::optional<std::int64_t> reached = reachable;
  if (request.status == db::ApprovalRequestStatus::Approved ||
      request.status == db::ApprovalRequestStatus::AutoApproved) {
    reached = request.approved_count;
  }
  std::int64_t wanted = override_count;
  if (reached) wanted = std::min(override_count, std::max<std::int64_t>(*reached, 0));
  // Both operands lie within 32 bits: `wanted` is at most the override.
  return static_cast<std::int32_t>(std::max<std::int64_t>(base, wanted));
}

ordered_json ai_risk_summary_json(const logic::AiRiskSummary& summary) {
  ordered_json json;
  json["status"] = std::string(logic::ai_risk_status_text(summary.status));
  json["level"] = request_text_json(summary.level);
  json["reasons"] = summary.reasons;
  json["signals"] = summary.signals ? ordered_json(*summary.signals) : ordered_json(nullptr);
  json["model"] = request_text_json(summary.model);
  json["assessedAt"] = request_time_json(summary.assessed_at);
  return json;
}

ordered_json build_approval_request_response(db::ApprovalRequest request,
                                             std::vector<db::ApprovalVote> votes,
                                             const std::optional<db::ApprovalPolicy>& policy,
                                             const std::optional<logic::AiRiskSummary>& ai_risk,
                                             std::optional<std::int64_t> reachable) {
  const db::ApprovalPolicy* policy_ptr = policy ? &*policy : nullptr;
  auto change_diff = build_approval_change_diff(request.change_payload, request.id, policy_ptr);
  const std::string snapshot_id = change_diff["snapshotId"].get<std::string>();

  ordered_json json;
  json["id"] = request.id.to_string();
  json["policyId"] = request.policy_id.to_string();
  json["featureId"] = request.feature_id.to_string();
  json["environmentId"] =
      request.environment_id ? ordered_json(request.environment_id->to_string()) : nullptr;
  json["changeType"] = request.change_type;
  json["changePayload"] = ordered_json(request.change_payload);
  json["changeDescription"] = request_text_json(request.change_description);
  json["requestedBy"] = request.requested_by.to_string();
  ordered_json eligible = ordered_json::array();
  for (const auto& id : request.eligible_approver_ids) eligible.push_back(id.to_string());
  json["eligibleApproverIds"] = std::move(eligible);
  json["routingReason"] = request_text_json(request.routing_reason);
  json["adminOverrideEnabled"] = request.admin_override_enabled;
  json["status"] = std::string(db::approval_status_text(request.status));
  json["approvedCount"] = request.approved_count;
  json["rejectedCount"] = request.rejected_count;
  json["executedAt"] = request_time_json(request.executed_at);
  json["createdAt"] = request_time_json(request.created_at);
  json["updatedAt"] = request_time_json(request.updated_at);
  ordered_json vote_list = ordered_json::array();
  for (const auto& vote : votes) vote_list.push_back(vote_json(vote, snapshot_id));
  json["votes"] = std::move(vote_list);
  json["changeDiff"] = std::move(change_diff);
  json["policy"] = policy ? approval_policy_summary_json(*policy) : ordered_json(nullptr);
  json["aiRisk"] = ai_risk ? ai_risk_summary_json(*ai_risk) : ordered_json(nullptr);
  json["requiredApprovalsEffective"] =
      required_approvals_effective(request, policy_ptr, reachable);
  json["externalRef"] = request_text_json(request.external_ref);
  json["requestReason"] = request_text_json(request.request_reason);
  json["approvalSource"] = std::string(approval_source_word(request.approval_source));
  json["externalApprover"] =
      request.external_approver ? ordered_json(*request.external_approver) : nullptr;
  return json;
}

}  // namespace quorvel::rest
