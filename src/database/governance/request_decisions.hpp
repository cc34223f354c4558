// The two approvals of a pending request that the approval store's own writes do not cover:
// approval by reconciliation, guarded by the whole reconciliation rule, and approval from
// outside the system. Both run on the deciding transaction and change a request only while it
// is pending, so whichever decision commits first wins and the others find no row.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/governance/approval_records.hpp"

namespace quorvel::db {

// Approves the request when it still meets the reconciliation rule against its enabled, live
// policy: pending, a raised approval number that the approvals given do not reach while the
// policy's own number is met, eligible approvers routed, fewer than three failed attempts, and
// none of them left who could still vote. None when the rule no longer holds.
Result<std::optional<ApprovalRequest>> approve_reconciled_request(Executor& executor,
                                                                  const Uuid& request_id);

// Approves the pending request from outside: `source` becomes its `approval_source` and
// `external_approver` is stored as given. None when the request is no longer pending.
Result<std::optional<ApprovalRequest>> approve_request_externally(
    Executor& executor, const Uuid& request_id, std::string_view source,
    const nlohmann::json& external_approver);

}  // namespace quorvel::db
