// The writes of approval policies on a transaction that the caller (the policy endpoints) began,
// each with its activity record as the last write on the same transaction. The routines never
// begin, commit or roll back: the caller commits only after success and drops the transaction
// after a failure, so a failed write leaves neither the policy change nor its record.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/governance/approval_records.hpp"
#include "database/transaction.hpp"
#include "logic/governance/approval.hpp"
#include "logic/identity/user.hpp"  // ActingUser

namespace quorvel::logic {

// Pending requests a refused deletion names; the count covers them all.
inline constexpr std::int64_t kListedPendingRequests = 10;

// Inserts the policy and records "approval_policy_created". A team id that names no team is
// NotFound carrying it.
Result<db::ApprovalPolicy> create_approval_policy_tx(db::Tx& tx, const ApprovalLogic& approvals,
                                                     const db::ActivityLogRepository& activity_log,
                                                     const db::NewApprovalPolicy& policy,
                                                     const std::optional<ActingUser>& actor);

// Locks the live policy (NotFound carrying the id when it is missing or soft-deleted), merges
// the update into it, checks the merged policy (check_merged_policy), writes it and records
// "approval_policy_updated".
Result<db::ApprovalPolicy> update_approval_policy_tx(db::Tx& tx, const ApprovalLogic& approvals,
                                                     const db::ActivityLogRepository& activity_log,
                                                     const Uuid& id,
                                                     const db::ApprovalPolicyUpdate& update,
                                                     const std::optional<ActingUser>& actor);

// Soft-deletes the live policy (NotFound carrying its id when another deletion came first),
// refuses while requests of it are pending (ApprovalPolicyDeleteBlocked naming the oldest ten)
// and records "approval_policy_deleted" with the number of requests that stay attached.
// `policy` is the policy as the caller read it before the transaction.
Result<void> delete_approval_policy_tx(db::Tx& tx, const ApprovalLogic& approvals,
                                       const db::ActivityLogRepository& activity_log,
                                       const db::ApprovalPolicy& policy,
                                       const std::optional<ActingUser>& actor);

}  // namespace quorvel::logic
