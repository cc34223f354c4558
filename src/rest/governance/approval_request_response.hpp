// The one JSON form of an approval request, shared by the listing and the answers of approve,
// reject and cancel: the stored request with its votes, the short form of its policy, its AI
// risk assessment, the approvals it needs now and the change it would make.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/json_text.hpp"
#include "database/governance/approval_records.hpp"
#include "logic/governance/approval_request_reads.hpp"

namespace quorvel::rest {

// The approvals that approve the request: the policy's number (without a policy, the copy of
// it in the change payload, else 1), raised by AI risk to the request's override, but never
// beyond the approvals it can still reach. A decided approval has reached its approvals; any
// other request reaches `reachable` when it is known.
std::int32_t required_approvals_effective(const db::ApprovalRequest& request,
                                          const db::ApprovalPolicy* policy,
                                          std::optional<std::int64_t> reachable);

// {status, level, reasons, signals, model, assessedAt}.
void write_ai_risk_summary(json::Writer& out, const logic::AiRiskSummary& summary);

// Every member always written, in the documented order. Performs no reads and cannot fail; a
// change payload of an unexpected shape shows in `changeDiff`.
void write_approval_request(json::Writer& out, const db::ApprovalRequest& request,
                            const std::vector<db::ApprovalVote>& votes,
                            const std::optional<db::ApprovalPolicy>& policy,
                            const std::optional<logic::AiRiskSummary>& ai_risk,
                            std::optional<std::int64_t> reachable);

}  // namespace quorvel::rest
