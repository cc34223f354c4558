/*
 * Marks approval requests as approved, each through a single conditional UPDATE that tests the
 * request's state and writes it in one step, with no separate read between. Both entry points pass
 * their outcome to decided_request, which separates a database error from an update that matched
 * no row.
 */
#include "database/governance/request_decisions.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/governance/approval.hpp"

namespace quorvel::db {
namespace {

// Reconciliation approves only while the whole rule still holds at the moment of writing.
const std::string kApproveReconciledRequestSql = fmt::format(
    "UPDATE approval_requests r SET status = 'approved', executed_at = NOW(), updated_at = NOW() "
    "FROM approval_policies p WHERE r.id = $1 AND p.id = r.policy_id AND {} RETURNING r.*",
    reconcilable_request_sql());

// The pending condition lets one approval win: a second call matches no row and leaves the first
// source and approver untouched.
constexpr std::string_view kApproveRequestExternallySql = R"(
  UPDATE approval_requests
     SET status = 'approved', approval_source = $2, external_approver = $3::jsonb,
         executed_at = NOW(), updated_at = NOW()
   WHERE id = $1 AND status = 'pending'
  RETURNING *)";

// An empty optional is a success that changed nothing. After an external approval it covers both
// an unknown id and a request no longer pending.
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
  return decided_request(
      executor.exec(kApproveRequestExternallySql, request_id, source, external_approver.dump()));
}

}  // namespace quorvel::db
