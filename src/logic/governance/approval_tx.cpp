/*
 * Creates, changes and soft-deletes approval policies inside a transaction handed in by the
 * caller, and writes an activity record for each success. Each routine runs its steps in sequence
 * and returns at the first error, so the record is reached only after the policy write and its
 * checks went through. All three records pass through one helper, which fixes the entity type and
 * the wording, while a second helper supplies the metadata they have in common. The routines keep
 * no state between calls; what orders concurrent changes to one policy is the row lock in the
 * transaction.
 */
#include "logic/governance/approval_tx.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/identity/team.hpp"
#include "logic/audit/activity_tx.hpp"
#include "logic/governance/approval_policy.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kApprovalPolicyEntityType = "approval_policy";

// Both ids are written as text. The object is returned by value, so the deletion can add a key of
// its own before handing it on.
nlohmann::json policy_activity_metadata(const db::ApprovalPolicy& policy) {
  return {{"policy_id", policy.id.to_string()},
          {"policy_name", policy.name},
          {"team_id", policy.team_id.to_string()}};
}

// `verb` opens the description and is therefore passed capitalised: "Deleted" and a policy named
// Prod give "Deleted approval policy 'Prod'".
Result<void> record_policy_activity(db::Tx& tx, const db::ActivityLogRepository& activity_log,
                                    std::string_view activity_type, std::string_view verb,
                                    const db::ApprovalPolicy& policy, nlohmann::json metadata,
                                    const std::optional<ActingUser>& actor) {
  return record_activity_in(tx, activity_log, kApprovalPolicyEntityType, activity_type, policy.id,
                            fmt::format("{} approval policy '{}'", verb, policy.name),
                            std::move(metadata), actor);
}

}  // namespace

Result<db::ApprovalPolicy> create_approval_policy_tx(db::Tx& tx, const ApprovalLogic& approvals,
                                                     const db::ActivityLogRepository& activity_log,
                                                     const db::NewApprovalPolicy& policy,
                                                     const std::optional<ActingUser>& actor) {
  // Tested ahead of the insert, so that an unknown team is reported as such and not as a failed
  // insert.
  if (auto team = db::hold_existing_team(tx, policy.team_id); !team) {
    return std::unexpected(std::move(team).error());
  }
  auto created = approvals.store().insert_policy(tx, policy);
  if (!created) return created;
  // Built from the row the insert returned, not from the request, so the id and name are those of
  // the policy as stored.
  if (auto recorded = record_policy_activity(tx, activity_log, "approval_policy_created", "Created",
                                             *created, policy_activity_metadata(*created), actor);
      !recorded) {
    return std::unexpected(std::move(recorded).error());
  }
  return created;
}

Result<db::ApprovalPolicy> update_approval_policy_tx(db::Tx& tx, const ApprovalLogic& approvals,
                                                     const db::ActivityLogRepository& activity_log,
                                                     const Uuid& id,
                                                     const db::ApprovalPolicyUpdate& update,
                                                     const std::optional<ActingUser>& actor) {
  // Locked from the read to the commit: two partial changes must not undo each other's members.
  auto stored = approvals.store().lock_live_policy(tx, id);
  // Two layers to unpack: the outer result fails when the lookup itself failed, the inner optional
  // is empty when no live policy has the id.
  if (!stored) return std::unexpected(std::move(stored).error());
  if (!*stored) return fail(ServiceError::not_found(id));
  // The locked row is moved into the merge, so `stored` must not be read after this point.
  const db::ApprovalPolicy merged = db::merge_policy_update(std::move(**stored), update);
  // The check gets the merged policy as well as the update, so it can judge new values in
  // combination with kept ones.
  if (auto valid = check_merged_policy(merged, update); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  auto written = approvals.store().write_policy(tx, merged);
  if (!written) return written;
  // A renamed policy is recorded under its new name, since the record takes the written row.
  if (auto recorded = record_policy_activity(tx, activity_log, "approval_policy_updated", "Updated",
                                             *written, policy_activity_metadata(*written), actor);
      !recorded) {
    return std::unexpected(std::move(recorded).error());
  }
  return written;
}

Result<void> delete_approval_policy_tx(db::Tx& tx, const ApprovalLogic& approvals,
                                       const db::ActivityLogRepository& activity_log,
                                       const db::ApprovalPolicy& policy,
                                       const std::optional<ActingUser>& actor) {
  // The row lock comes first: a request inserted meanwhile either committed before it, and is
  // found pending below, or waits and then finds the policy gone.
  auto deleted = approvals.store().soft_delete_policy(tx, policy.id);
  if (!deleted) return std::unexpected(std::move(deleted).error());
  if (!*deleted) return fail(ServiceError::not_found(policy.id));
  auto pending = approvals.store().pending_policy_requests(tx, policy.id, kListedPendingRequests);
  if (!pending) return std::unexpected(std::move(pending).error());
  // Tested on the count, not on the list, which is cut off: with 14 pending requests the error
  // lists at most 10. The soft deletion has already run in this transaction, so the refusal relies
  // on the caller dropping it.
  if (pending->count > 0) {
    return fail(ServiceError::approval_policy_delete_blocked(
        std::vector<ApprovalPolicyDeleteBlocker>{std::move(*pending)}));
  }
  auto kept = approvals.store().count_policy_requests(tx, policy.id);
  if (!kept) return std::unexpected(std::move(kept).error());
  auto metadata = policy_activity_metadata(policy);
  metadata["requests_kept"] = *kept;
  // The record describes the policy by the caller's copy, because the soft deletion reports only
  // whether it found a live row.
  return record_policy_activity(tx, activity_log, "approval_policy_deleted", "Deleted", policy,
                                std::move(metadata), actor);
}

}  // namespace quorvel::logic
