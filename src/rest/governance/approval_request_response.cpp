/*
 * Writes an approval request as JSON text from records the caller has already loaded.
 * write_approval_request derives the snapshot id and the payload text once, then passes them on to
 * the votes and the change diff so that these parts agree. The number of approvals needed is
 * worked out by required_approvals_effective while writing, from the request, the policy or its
 * stored copy, and the reachable count. Nothing is kept between calls.
 */
#include "rest/governance/approval_request_response.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/time.hpp"
#include "rest/governance/approval_change_diff.hpp"
#include "rest/governance/approval_policy_summary.hpp"

namespace quorvel::rest {
namespace {

std::string request_time(Timestamp at) { return format_rfc3339(at, Rfc3339Style::Z); }

void write_request_time(json::Writer& out, std::string_view key,
                        const std::optional<Timestamp>& at) {
  out.key(key);
  if (at) {
    out.string(request_time(*at));
  } else {
    out.null();
  }
}

// A stored source other than the two known words reads as "quorvel", so an unfamiliar row still
// gets a word from the fixed set.
std::string_view approval_source_word(std::string_view stored) {
  if (stored == "jira") return "jira";
  if (stored == "auto") return "auto";
  return "quorvel";
}

// The policy copy the approval service stores with the request, for a request whose policy row
// is gone: its "required_approvers" when that is an integer of 32 bits.
std::optional<std::int32_t> payload_required_approvers(const json::TextDocument& payload) {
  // Each step of the lookup may miss, and a miss yields nothing rather than an error; the caller
  // then falls back to its own default.
  const auto policy = payload.find(json::TextDocument::root(), "policy");
  if (!policy) return std::nullopt;
  const auto required = payload.find(*policy, "required_approvers");
  if (!required) return std::nullopt;
  using Kind = json::TextDocument::Kind;
  const Kind kind = payload.kind(*required);
  // A quoted "3" is a string, not an integer, and so counts as absent.
  if (kind != Kind::Integer && kind != Kind::Unsigned) return std::nullopt;
  // An integer's text is its digits, of 64 bits at most.
  const std::string_view digits = payload.source(*required);
  std::int32_t value = 0;
  // from_chars checks the range of the 32-bit target: 3000000000 reports an error and gives
  // nothing instead of a wrapped number. The end check also requires that the whole text was
  // consumed.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The snapshot id belongs to the request, not to the vote, so the votes of one request all carry
// the same one.
void write_vote(json::Writer& out, const db::ApprovalVote& vote, const std::string& snapshot_id) {
  out.begin_object();
  out.member("id", vote.id.to_string());
  out.member("approverId", vote.approver_id.to_string());
  out.member("vote", db::approval_vote_text(vote.vote));
  out.member("comment", vote.comment);
  out.member("reviewedSnapshotId", snapshot_id);
  out.member("createdAt", request_time(vote.created_at));
  out.end_object();
}

}  // namespace

// With a policy number of 1 and an override of 3, a reach of 2 gives min(3, 2) = 2, and a reach of
// 0 gives max(1, 0) = 1. An unknown reach leaves the full 3. The result is therefore never below
// the base, even when fewer approvals can be reached.
std::int32_t required_approvals_effective(const db::ApprovalRequest& request,
                                          const db::ApprovalPolicy* policy,
                                          std::optional<std::int64_t> reachable) {
  // A policy passed in wins over the payload copy, which is read only when the pointer is null.
  const std::int32_t base =
      policy != nullptr ? policy->required_approvers
                        : payload_required_approvers(request.change_payload.document()).value_or(1);
  if (!request.required_approvers_override) return base;
  const std::int64_t override_count = *request.required_approvers_override;
  std::optional<std::int64_t> reached = reachable;
  // For these two statuses the count on the request replaces whatever the caller passed. With base
  // 1, override 3 and two approvals given, the answer shows 2, not a 3 that an already approved
  // request did not meet.
  if (request.status == db::ApprovalRequestStatus::Approved ||
      request.status == db::ApprovalRequestStatus::AutoApproved) {
    reached = request.approved_count;
  }
  std::int64_t wanted = override_count;
  // A negative reach is treated as zero. The comparison stays in 64 bits, so a large reach is cut
  // down to the override before the result is narrowed.
  if (reached) wanted = std::min(override_count, std::max<std::int64_t>(*reached, 0));
  // Both operands lie within 32 bits: `wanted` is at most the override.
  return static_cast<std::int32_t>(std::max<std::int64_t>(base, wanted));
}

void write_ai_risk_summary(json::Writer& out, const logic::AiRiskSummary& summary) {
  out.begin_object();
  out.member("status", logic::ai_risk_status_text(summary.status));
  out.member("level", summary.level);
  out.key("reasons").begin_array();
  for (const auto& reason : summary.reasons) out.string(reason);
  out.end_array();
  out.member("signals", summary.signals);
  out.member("model", summary.model);
  write_request_time(out, "assessedAt", summary.assessed_at);
  out.end_object();
}

void write_approval_request(json::Writer& out, const db::ApprovalRequest& request,
                            const std::vector<db::ApprovalVote>& votes,
                            const std::optional<db::ApprovalPolicy>& policy,
                            const std::optional<logic::AiRiskSummary>& ai_risk,
                            std::optional<std::int64_t> reachable) {
  // Points into the caller's optional and is null when that is empty; it is used only during this
  // call.
  const db::ApprovalPolicy* policy_ptr = policy ? &*policy : nullptr;
  const json::TextDocument& payload_document = request.change_payload.document();
  const std::string snapshot_id = approval_snapshot_id(payload_document, request.id);

  out.begin_object();
  out.member("id", request.id.to_string());
  out.member("policyId", request.policy_id.to_string());
  out.member("featureId", request.feature_id.to_string());
  out.key("environmentId");
  if (request.environment_id) {
    out.string(request.environment_id->to_string());
  } else {
    out.null();
  }
  out.member("changeType", request.change_type);
  // raw() puts the text into the output as it stands, so it must already be a complete JSON value.
  // The same object goes to the diff below and has to stay alive until then.
  const ApprovalPayloadText payload(payload_document);
  out.key("changePayload").raw(payload.text());
  out.member("changeDescription", request.change_description);
  out.member("requestedBy", request.requested_by.to_string());
  out.key("eligibleApproverIds").begin_array();
  for (const auto& id : request.eligible_approver_ids) out.string(id.to_string());
  out.end_array();
  out.member("routingReason", request.routing_reason);
  out.member("adminOverrideEnabled", request.admin_override_enabled);
  out.member("status", db::approval_status_text(request.status));
  out.member("approvedCount", request.approved_count);
  out.member("rejectedCount", request.rejected_count);
  write_request_time(out, "executedAt", request.executed_at);
  out.member("createdAt", request_time(request.created_at));
  out.member("updatedAt", request_time(request.updated_at));
  out.key("votes").begin_array();
  for (const auto& vote : votes) write_vote(out, vote, snapshot_id);
  out.end_array();
  out.key("changeDiff");
  write_approval_change_diff(out, payload_document, payload, request.id, policy_ptr);
  out.key("policy");
  if (policy) {
    write_approval_policy_summary(out, *policy);
  } else {
    out.null();
  }
  out.key("aiRisk");
  if (ai_risk) {
    write_ai_risk_summary(out, *ai_risk);
  } else {
    out.null();
  }
  // Takes the same policy pointer as the diff, so a request without a policy falls back to its
  // payload copy here while `policy` shows null.
  out.member("requiredApprovalsEffective",
             required_approvals_effective(request, policy_ptr, reachable));
  out.member("externalRef", request.external_ref);
  out.member("requestReason", request.request_reason);
  out.member("approvalSource", approval_source_word(request.approval_source));
  out.member("externalApprover", request.external_approver);
  out.end_object();
}

}  // namespace quorvel::rest
