// The approval store: the only code that reads and writes the approval tables (policies,
// requests, votes), and the eligibility and automation queries the approval service and its
// background jobs ask.
//
// Every operation comes in two forms: on the pool (one borrowed connection per statement, or a
// transaction of its own where the operation needs one) and on an Executor the caller holds, so
// that a stage change can create its request, or a decision write its vote, in the caller's
// transaction. The Executor forms never commit or roll back.
//
// Failures: most statements pass through map_database_error (logged there); the ones the
// callers treat as plain database trouble (the vote insert, the counters' guards of the
// override, system_client_exists, obtaining a connection or a transaction) come back as the
// DatabaseError the client reported, unlogged. Every status change is guarded by the status it
// expects, so a request decided in between is left alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/governance/approval_records.hpp"
#include "database/pool.hpp"

namespace quorvel::db {

// What a stage change reaches in its environment, for the risk summary of its request.
struct ApprovalImpactCounts {
  std::int64_t clients = 0;   // SDK clients of the team in the environment
  std::int64_t contexts = 0;  // targeting contexts of the team
};

// Who an actor is, as deny records describe them.
struct ApprovalActorRow {
  std::string username;
  bool is_admin = false;
};

// Attempts of the automation jobs on one request before it waits for a person.
inline constexpr std::int32_t kApprovalAutomationAttempts = 3;

// The column expressions the approver condition is built over.
struct ApproverConditionColumns {
  std::string_view team_id;            // the policy's team
  std::string_view requester;          // the requesting user, may be NULL
  std::string_view approver_user_ids;  // the policy's named approvers (uuid[])
  std::string_view fallback_to_roles;  // the policy's fallback flag
  std::string_view approver_role_ids;  // the policy's approver roles (uuid[])
};

// The one SQL condition on `u` (a `users` row) that says whether that user may approve now: a
// member of the team, not a system client's shadow user, enabled, not the requester, holder of
// the predefined Approver role (by its fixed id, so that no look-alike name counts), and either
// named by the policy or holder of one of its approver roles when role fallback applies. Both
// routing of new requests and the vote-time checks use it, so nobody is routed who cannot vote.
std::string approver_condition_sql(const ApproverConditionColumns& columns);

// A count, over a request `r` and its policy `p`, of the users routed to the request at its
// creation who could still approve it: they pass the approver condition today and have not
// voted. Users who joined the team or a role later do not count.
const std::string& remaining_eligible_approvers_sql();

// The condition over `r` and `p` under which reconciliation approves a request: a pending
// request of an enabled, live policy whose own requirement is met while the raised one can no
// longer be reached, and whose reconciliation has not failed too often.
const std::string& reconcilable_request_sql();

// The stored policy with the members the update gives in place of its own; the scope, the
// environment list and the two approver lists are replaced independently of each other.
ApprovalPolicy merge_policy_update(ApprovalPolicy stored, const ApprovalPolicyUpdate& update);

class ApprovalRepository {
 public:
  explicit ApprovalRepository(std::shared_ptr<Pool> pool);

  // --- Policies ------------------------------------------------------------------------------

  Result<ApprovalPolicy> insert_policy(const NewApprovalPolicy& policy) const;
  Result<ApprovalPolicy> insert_policy(Executor& executor, const NewApprovalPolicy& policy) const;
  // The live policy, row-locked until the caller's transaction ends, so that two partial
  // changes cannot undo each other's members; none when it is missing or soft-deleted.
  Result<std::optional<ApprovalPolicy>> lock_live_policy(Executor& executor, const Uuid& id) const;
  // Writes every changeable column of a live policy from `policy`; NotFound with its id when it
  // is missing or soft-deleted.
  Result<ApprovalPolicy> write_policy(Executor& executor, const ApprovalPolicy& policy) const;
  // Lock, merge, write; a missing or soft-deleted policy answers NotFound with its id.
  Result<ApprovalPolicy> update_policy(const Uuid& id, const ApprovalPolicyUpdate& update) const;
  Result<ApprovalPolicy> update_policy(Executor& executor, const Uuid& id,
                                       const ApprovalPolicyUpdate& update) const;
  // The team's live policies, newest first.
  Result<std::vector<ApprovalPolicy>> list_team_policies(const Uuid& team_id) const;
  Result<std::vector<ApprovalPolicy>> list_team_policies(Executor& executor,
                                                         const Uuid& team_id) const;
  // Soft-deleted policies too.
  Result<std::optional<ApprovalPolicy>> get_policy(const Uuid& id) const;
  Result<std::optional<ApprovalPolicy>> get_policy(Executor& executor, const Uuid& id) const;
  // Marks the live policy deleted (row-locking it); false when it was missing or deleted.
  Result<bool> soft_delete_policy(Executor& executor, const Uuid& id) const;
  // The policy's pending requests: the oldest `limit` ids (by creation, then id) and how many
  // there are in all.
  Result<policy_blocker::PendingRequests> pending_policy_requests(Executor& executor,
                                                                  const Uuid& id,
                                                                  std::int64_t limit) const;
  // The policy's requests in every status.
  Result<std::int64_t> count_policy_requests(Executor& executor, const Uuid& id) const;

  // --- Requests and votes --------------------------------------------------------------------

  // Inserts only while the policy is live, under a share lock of its row; else InvalidInput
  // "The approval policy was deleted while the request was made. Request the change again."
  Result<ApprovalRequest> insert_request(const NewApprovalRequest& request) const;
  Result<ApprovalRequest> insert_request(Executor& executor,
                                         const NewApprovalRequest& request) const;
  Result<std::optional<ApprovalRequest>> get_request(const Uuid& id) const;
  Result<std::optional<ApprovalRequest>> get_request(Executor& executor, const Uuid& id) const;
  // Stores the vote and moves the counts and the status: one reject closes the request as
  // rejected, approvals approve it once they reach `required_approvals`. A second vote of the
  // voter answers RecordAlreadyExists "vote", a request no longer pending InvalidInput
  // "Request is already resolved"; nothing is kept then. The pool form runs its own
  // transaction; on the caller's transaction the caller rolls back after a failure.
  Result<ApprovalRequest> record_vote(const NewApprovalVote& vote,
                                      std::int32_t required_approvals) const;
  Result<ApprovalRequest> record_vote(Tx& tx, const NewApprovalVote& vote,
                                      std::int32_t required_approvals) const;
  // Oldest first.
  Result<std::vector<ApprovalVote>> list_votes(const Uuid& request_id) const;
  Result<std::vector<ApprovalVote>> list_votes(Executor& executor, const Uuid& request_id) const;
  // The votes of several requests in one statement, by request, each list oldest first; a
  // request without votes has no entry. No ids: no statement.
  Result<std::unordered_map<Uuid, std::vector<ApprovalVote>>> list_votes_of_requests(
      std::span<const Uuid> request_ids) const;
  // Unguarded: the caller decides which status may follow which. An absent time keeps the
  // stored `executed_at`. NotFound with the id when there is no such request.
  Result<ApprovalRequest> update_request_status(const Uuid& id, ApprovalRequestStatus status,
                                                std::optional<Timestamp> executed_at) const;
  Result<ApprovalRequest> update_request_status(Executor& executor, const Uuid& id,
                                                ApprovalRequestStatus status,
                                                std::optional<Timestamp> executed_at) const;
  // Pending only; else InvalidInput "Request is already resolved".
  Result<ApprovalRequest> cancel_request(const Uuid& id) const;
  Result<ApprovalRequest> cancel_request(Executor& executor, const Uuid& id) const;
  // Newest first. Page size defaults to 20 and is at least 1; pages count from 1.
  Result<ApprovalRequestPage> list_team_requests(
      const std::optional<Uuid>& team_id,
      const std::optional<std::vector<ApprovalRequestStatus>>& statuses,
      std::optional<std::int32_t> page, std::optional<std::int32_t> page_size) const;
  // Limit at least 1, offset at least 0.
  Result<ApprovalRequestPage> list_requests_filtered(
      const std::optional<Uuid>& team_id,
      const std::optional<std::vector<ApprovalRequestStatus>>& statuses, std::int64_t offset,
      std::int64_t limit) const;
  // The newest pending stage-change request whose payload names the stage.
  Result<std::optional<ApprovalRequest>> find_pending_stage_request(const Uuid& stage_id) const;
  Result<std::optional<ApprovalRequest>> find_pending_stage_request(Executor& executor,
                                                                    const Uuid& stage_id) const;

  // --- Eligibility and automation ------------------------------------------------------------

  // Pending requests whose policy's waiting time has passed, fewer than three failed attempts,
  // not held back by a high AI risk verdict; oldest first.
  Result<std::vector<ApprovalRequest>> list_due_auto_approvals() const;
  // The first override wins; false when the request is not pending, has one, or is missing.
  Result<bool> set_required_approvers_override(const Uuid& id, std::int32_t approvals) const;
  // Approvals given plus eligible users who could still approve, for the requests that have
  // eligible approvers; an empty list answers an empty map without a statement.
  Result<std::unordered_map<Uuid, std::int64_t>> count_reachable_approvals(
      std::span<const Uuid> request_ids) const;
  Result<std::unordered_map<Uuid, std::int64_t>> count_reachable_approvals(
      Executor& executor, std::span<const Uuid> request_ids) const;
  // Routed at creation and still passing the approver condition.
  Result<bool> is_eligible_approver(const Uuid& request_id, const Uuid& user_id) const;
  Result<bool> is_eligible_approver(Executor& executor, const Uuid& request_id,
                                    const Uuid& user_id) const;
  Result<bool> system_client_exists(const Uuid& id) const;
  Result<bool> system_client_exists(Executor& executor, const Uuid& id) const;
  // Pending requests whose raised approval number nobody left can reach; oldest first.
  Result<std::vector<ApprovalRequest>> list_requests_to_reconcile() const;
  // The new count, or none when the request is not pending.
  Result<std::optional<std::int32_t>> increment_reconcile_failures(const Uuid& id) const;
  Result<std::optional<std::int32_t>> increment_auto_approve_failures(const Uuid& id) const;
  // None when the request was no longer pending.
  Result<std::optional<ApprovalRequest>> mark_auto_approved(const Uuid& id) const;
  Result<std::optional<ApprovalRequest>> mark_auto_approved(Executor& executor,
                                                            const Uuid& id) const;
  // Back to pending; none when the request is not auto-approved.
  Result<std::optional<ApprovalRequest>> revert_auto_approval(const Uuid& id) const;
  Result<std::optional<ApprovalRequest>> revert_auto_approval(Executor& executor,
                                                              const Uuid& id) const;

  // The ids, ascending and without repeats, of the users who satisfy the approver condition
  // for the policy and requester (none: nobody is left out as requester).
  Result<std::vector<Uuid>> eligible_approver_ids(Executor& executor, const ApprovalPolicy& policy,
                                                  const std::optional<Uuid>& requester_id) const;

  // --- What the approval service asks about impact, people and teams --------------------------

  Result<ApprovalImpactCounts> count_impact(Executor& executor, const Uuid& team_id,
                                            const Uuid& environment_id) const;
  // The user's `is_admin` when the user exists and is enabled; else false.
  Result<bool> enabled_admin_flag(const Uuid& user_id) const;
  // Whether the flag exists and the actor belongs to its team: as a user through a membership,
  // or as a system client of that team.
  Result<bool> actor_in_feature_team(const Uuid& feature_id, const Uuid& actor_id) const;
  Result<std::optional<ApprovalActorRow>> find_actor(const Uuid& user_id) const;
  // The names of the user's roles, in no particular order.
  Result<std::vector<std::string>> actor_role_names(const Uuid& user_id) const;

  // A copy over the same pool.
  std::unique_ptr<ApprovalRepository> rebind() const;
  const std::shared_ptr<Pool>& pool() const { return pool_; }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
