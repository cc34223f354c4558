/*
 * Moves a pending approval request to approved in one guarded UPDATE, either because its remaining
 * voters have run out or because an outside source decided it. Each statement tests the conditions
 * and changes the row together, so the caller needs no earlier read. The row it returns then
 * passes through a shared step that maps failures and decodes the record.
 */
#include "database/request_decisions.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "database/approval.hpp"
#include "database/columns.hpp"
#include "database/error_mapping.hpp"

namespace quorvel::db {
namespace {

// Users routed to request `r` at its creation who could still approve it under policy `p`:
// they pass the approver condition today and have not voted.
const std::string kReconcileRemainingVotersSql = fmt::format(
    "(SELECT COUNT(*) FROM users u WHERE u.id = ANY(r.eligible_approver_ids) AND {} "
    "AND NOT EXISTS (SELECT 1 FROM approval_votes v WHERE v.request_id = r.id "
    "AND v.approver_id = u.id))",
    approver_condition_sql({
        .team_id = "p.team_id",
        .requester = "r.requested_by",
        .approver_user_ids = "p.approver_user_ids",
        .fallback_to_roles = "p.fallback_to_roles",
        .approver_role_ids = "p.approver_role_ids",
    }));

// Settles a request whose raised approver count can no longer be reached. With a policy minimum of
// 2, an override of 3, 2 approvals and no eligible voter left, it is approved; with one voter left
// it stays pending. The cardinality test matters because an empty approver list would also count
// zero remaining voters. This string embeds the one above, so it must be initialised after it.
const std::string kApproveReconciledRequestSql = fmt::format(
    "UPDATE approval_requests r SET status = 'approved', executed_at = NOW(), updated_at = NOW() "
    "FROM approval_policies p "
    "WHERE r.id = $1 AND p.id = r.policy_id AND r.status = 'pending' "
    "AND p.enabled AND p.deleted_at IS NULL "
    "AND r.required_approvers_override IS NOT NULL "
    "AND cardinality(r.eligible_approver_ids) > 0 "
    "AND r.approved_count >= p.required_approvers "
    "AND r.approved_count < r.required_approvers_override "
    "AND r.reconcile_failures < {} AND {} = 0 "
    "RETURNING r.*",
    kApprovalAutomationAttempts, kReconcileRemainingVotersSql);

// Neither votes nor the policy are consulted here; the pending test alone keeps a second decision
// from overwriting the first.
constexpr std::string_view kApproveRequestExternallySql = R"(
  UPDATE approval_requests
     SET status = 'approved', approval_source = $2, external_approver = $3::jsonb,
         executed_at = NOW(), updated_at = NOW()
   WHERE id = $1 AND status = 'pending'
  RETURNING *)";

// No row is a normal outcome, returned as an empty optional: the id is unknown or a condition of
// the UPDATE did not hold, and the caller cannot tell which.
Result<std::optional<ApprovalRequest>> decided_request(Result<pqxx::result> outcome) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    if (rows->empty()) return std::optional<ApprovalRequest>();
    return std::optional<ApprovalRequest>(decode_approval_request((*rows)[0]));
  });
}

}  // namespace

Result<std::optional<ApprovalRequest>> approve_reconciled_request(Executor& executor,
                                                                  const Uuid& request_id) {
  return decided_request(executor.exec(kApproveReconciledRequestSql, request_id));
}

Result<std::optional<ApprovalRequest>> approve_request_externally(
    Executor& executor, const Uuid& request_id, std::string_view source,
    const nlohmann::json& external_approver) {
  return decided_request(executor.exec(kApproveRequestExternallySql, request_id, source,
                                       external_approver.dump()));
}

}  // namespace quorvel::db
