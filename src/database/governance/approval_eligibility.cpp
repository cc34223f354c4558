// Who may still approve a request, and the selections of the approval automation jobs.
#include <utility>

#include <fmt/format.h>
#include <pqxx/pqxx>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/governance/approval.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

// Both status updates below return these columns, and decode_approval_request looks each of them
// up by name. A column added to that decoder has to be added here too, or the lookup throws after
// the UPDATE has run.
constexpr std::string_view kPlainApprovalRequestColumns =
    "id, policy_id, feature_id, environment_id, change_type, change_payload, "
    "change_description, requested_by, eligible_approver_ids, routing_reason, "
    "admin_override_enabled, status, approved_count, rejected_count, executed_at, created_at, "
    "updated_at, required_approvers_override, external_ref, request_reason, approval_source, "
    "external_approver";

// The approver condition over a request `r` and its policy `p`. A function-local static, as
// other files build their statements from it while their own statics are initialised.
const std::string& stored_approver_condition() {
  // The fragment also refers to `u`, so a statement that embeds it must bring in users as `u`
  // beside `r` and `p`.
  static const std::string sql = approver_condition_sql({
      .team_id = "p.team_id",
      .requester = "r.requested_by",
      .approver_user_ids = "p.approver_user_ids",
      .fallback_to_roles = "p.fallback_to_roles",
      .approver_role_ids = "p.approver_role_ids",
  });
  return sql;
}

// Bound to the function-local static of remaining_eligible_approvers_sql, so the text is complete
// before kCountReachableApprovalsSql below is built from it.
const std::string& kRemainingEligibleVoters = remaining_eligible_approvers_sql();

// Only an enabled, live policy lets a request be approved without a person: switching a
// policy off or deleting it stops its automatic approvals.
const std::string kListDueAutoApprovalsSql = fmt::format(
    "SELECT r.* FROM approval_requests r JOIN approval_policies p ON p.id = r.policy_id "
    "WHERE r.status = 'pending' "
    "AND p.enabled AND p.deleted_at IS NULL "
    "AND p.auto_approve_after_hours IS NOT NULL "
    "AND r.created_at + make_interval(hours => p.auto_approve_after_hours) <= NOW() "
    "AND r.auto_approve_failures < $1 "
    "AND NOT (p.ai_risk_mode IN ('gate_auto_approve', 'require_extra_approver') "
    "AND EXISTS (SELECT 1 FROM ai_judgments j "
    "JOIN team_ai_settings s ON s.team_id = j.team_id AND s.approval_risk "
    "WHERE j.subject_type = 'approval_request' AND j.subject_id = r.id "
    "AND j.kind = 'approval_risk' AND j.status = 'done' AND j.derived->>'level' = 'high')) "
    "ORDER BY r.created_at ASC");

// The IS NULL test makes the override a one-time write: a second call for the same request changes
// no row and leaves the first number in place.
constexpr std::string_view kSetRequiredApproversOverrideSql =
    "UPDATE approval_requests SET required_approvers_override = $2, updated_at = NOW() "
    "WHERE id = $1 AND status = 'pending' AND required_approvers_override IS NULL";

// Approvals already given plus listed people who could still vote. With approved_count 1, three
// listed approvers and one of them having voted, reachable is 1 + 2 = 3. Requests with an empty
// approver list are left out of the result instead of being reported as 0.
const std::string kCountReachableApprovalsSql = fmt::format(
    "SELECT r.id, r.approved_count::BIGINT + {} AS reachable "
    "FROM approval_requests r JOIN approval_policies p ON p.id = r.policy_id "
    "WHERE r.id = ANY($1::uuid[]) AND cardinality(r.eligible_approver_ids) > 0",
    kRemainingEligibleVoters);

// Two tests must both hold: the user is in the list stored on the request, and still meets the
// policy's condition now. Someone who was listed but has since been disabled or has left the team
// gets false, and so does an unknown request or user.
const std::string kIsEligibleApproverSql = fmt::format(
    "SELECT EXISTS (SELECT 1 FROM approval_requests r "
    "JOIN approval_policies p ON p.id = r.policy_id JOIN users u ON u.id = $2 "
    "WHERE r.id = $1 AND u.id = ANY(r.eligible_approver_ids) AND {})",
    stored_approver_condition());

constexpr std::string_view kSystemClientExistsSql =
    "SELECT EXISTS(SELECT 1 FROM system_clients WHERE id = $1)";

// Takes no parameters, because the attempt limit is already written into the text of
// reconcilable_request_sql.
const std::string kListRequestsToReconcileSql = fmt::format(
    "SELECT r.* FROM approval_requests r JOIN approval_policies p ON p.id = r.policy_id "
    "WHERE {} ORDER BY r.created_at ASC",
    reconcilable_request_sql());

// The addition happens in the database, so two concurrent failures count as two. A request that is
// no longer pending matches nothing and returns no row.
constexpr std::string_view kIncrementReconcileFailuresSql =
    "UPDATE approval_requests SET reconcile_failures = reconcile_failures + 1 "
    "WHERE id = $1 AND status = 'pending' RETURNING reconcile_failures";

// Feeds the `auto_approve_failures < $1` test of the due list. It leaves updated_at alone, as the
// reconcile counter does.
constexpr std::string_view kIncrementAutoApproveFailuresSql =
    "UPDATE approval_requests SET auto_approve_failures = auto_approve_failures + 1 "
    "WHERE id = $1 AND status = 'pending' RETURNING auto_approve_failures";

// The status test lets one caller win: once a request has left pending, a repeated or competing
// call updates nothing and gets no row back.
const std::string kMarkAutoApprovedSql = fmt::format(
    "UPDATE approval_requests SET status = 'auto_approved', approval_source = 'auto', "
    "executed_at = NOW(), updated_at = NOW() WHERE id = $1 AND status = 'pending' RETURNING {}",
    kPlainApprovalRequestColumns);

// Undoes the four columns that the marking wrote, and just for a request still in auto_approved.
// The failure counter is not touched, so attempts counted earlier still weigh on the next
// selection.
const std::string kRevertAutoApprovalSql = fmt::format(
    "UPDATE approval_requests SET status = 'pending', approval_source = 'quorvel', "
    "executed_at = NULL, updated_at = NOW() WHERE id = $1 AND status = 'auto_approved' "
    "RETURNING {}",
    kPlainApprovalRequestColumns);

// Routing of a new request: the policy's own values stand in for the columns.
const std::string kEligibleApproverIdsSql = fmt::format(
    "SELECT COALESCE(array_agg(DISTINCT u.id ORDER BY u.id), '{{}}'::uuid[]) AS ids "
    "FROM users u WHERE {}",
    approver_condition_sql({
        .team_id = "$1::uuid",
        .requester = "$2::uuid",
        .approver_user_ids = "$3::uuid[]",
        .fallback_to_roles = "$4::boolean",
        .approver_role_ids = "$5::uuid[]",
    }));

// Separates three outcomes: a database error, an empty optional when the UPDATE matched no pending
// request, and otherwise the counter's value after the increment.
Result<std::optional<std::int32_t>> approval_counter_after(Result<pqxx::result> outcome) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    if (rows->empty()) return std::optional<std::int32_t>();
    return std::optional<std::int32_t>((*rows)[0][0].as<std::int32_t>());
  });
}

// SELECT EXISTS yields exactly one row, whether the answer is true or false, so the row itself can
// be required here.
Result<bool> approval_exists_answer(Result<pqxx::result> outcome) {
  auto row = one_row(std::move(outcome));
  if (!row) return std::unexpected(std::move(row).error());
  return decoded([&] { return (*row)[0].as<bool>(); });
}

}  // namespace

// A parenthesised scalar subquery for use inside a statement that has `r` and `p` in scope. It
// counts listed users who still meet the condition and have no vote of either kind. With A, B and
// C listed, A having voted and B disabled, the count is 1.
const std::string& remaining_eligible_approvers_sql() {
  static const std::string sql = fmt::format(
      "(SELECT COUNT(*) FROM users u WHERE u.id = ANY(r.eligible_approver_ids) AND {} "
      "AND NOT EXISTS (SELECT 1 FROM approval_votes v WHERE v.request_id = r.id "
      "AND v.approver_id = u.id))",
      stored_approver_condition());
  return sql;
}

// As the auto-approvals, reconciliation approves only under an enabled, live policy.
const std::string& reconcilable_request_sql() {
  // Selects requests stuck on a raised threshold: the policy's own number is met, the override is
  // not, and nobody is left to vote. With required_approvers 2, an override of 3 and 2 approvals,
  // the request matches once the remaining count is 0; one remaining voter, or a third approval,
  // takes it out.
  static const std::string sql = fmt::format(
      "r.status = 'pending' "
      "AND p.enabled AND p.deleted_at IS NULL "
      "AND r.required_approvers_override IS NOT NULL "
      "AND cardinality(r.eligible_approver_ids) > 0 "
      "AND r.approved_count >= p.required_approvers "
      "AND r.approved_count < r.required_approvers_override "
      "AND r.reconcile_failures < {} "
      "AND {} = 0",
      kApprovalAutomationAttempts, remaining_eligible_approvers_sql());
  return sql;
}

// The fields of `c` are pasted in as SQL text, so they must be column expressions or cast
// placeholders, not values. Team membership, an enabled account, the Approver role and not being
// the requester or a system client apply to named users as well. Then, with users {A}, A
// qualifies, and role holders join if fallback is set; with no users, role holders qualify
// whatever the fallback says; with neither users nor roles, nobody does.
std::string approver_condition_sql(const ApproverConditionColumns& c) {
  // The Approver role is the predefined role seeded with this id; matching it by id keeps a
  // renamed or look-alike role from passing for it.
  return fmt::format(
      "(EXISTS (SELECT 1 FROM user_teams ut WHERE ut.user_id = u.id AND ut.team_id = {team}) "
      "AND NOT EXISTS (SELECT 1 FROM system_clients sc WHERE sc.id = u.id) "
      "AND u.enabled = TRUE "
      "AND ({requester} IS NULL OR u.id <> {requester}) "
      "AND EXISTS (SELECT 1 FROM user_roles approver_ur WHERE approver_ur.user_id = u.id "
      "AND approver_ur.role_id = '00000000-0000-0000-0000-000000000001'::uuid) "
      "AND ((cardinality({users}) > 0 AND u.id = ANY({users})) "
      "OR (({fallback} OR cardinality({users}) = 0) AND cardinality({roles}) > 0 "
      "AND EXISTS (SELECT 1 FROM user_roles policy_ur WHERE policy_ur.user_id = u.id "
      "AND policy_ur.role_id = ANY({roles})))))",
      fmt::arg("team", c.team_id), fmt::arg("requester", c.requester),
      fmt::arg("users", c.approver_user_ids), fmt::arg("fallback", c.fallback_to_roles),
      fmt::arg("roles", c.approver_role_ids));
}

// A request created at 10:00 under a 24-hour policy is due from 10:00 the next day. It stays out
// once its failures reach kApprovalAutomationAttempts, or while a finished high-risk judgment
// exists, the team has approval_risk switched on and the policy's ai_risk_mode is one of the two
// that hold back.
Result<std::vector<ApprovalRequest>> ApprovalRepository::list_due_auto_approvals() const {
  return row_results::all<ApprovalRequest>(
      pool_->exec(kListDueAutoApprovalsSql, kApprovalAutomationAttempts), decode_approval_request);
}

// False is not an error: it means the request is unknown, no longer pending, or already has an
// override.
Result<bool> ApprovalRepository::set_required_approvers_override(const Uuid& id,
                                                                 std::int32_t approvals) const {
  auto changed = pool_->exec(kSetRequiredApproversOverrideSql, id, approvals);
  if (!changed) return std::unexpected(std::move(changed).error());
  return changed->affected_rows() > 0;
}

// Runs the overload below on the pool; callers that need another executor pass it themselves.
Result<std::unordered_map<Uuid, std::int64_t>> ApprovalRepository::count_reachable_approvals(
    std::span<const Uuid> request_ids) const {
  return count_reachable_approvals(*pool_, request_ids);
}

// An id missing from the map is either unknown or has no stored approver list, so callers must not
// read its absence as zero reachable approvals. Repeated ids are harmless, as ANY matches a
// request's row once.
Result<std::unordered_map<Uuid, std::int64_t>> ApprovalRepository::count_reachable_approvals(
    Executor& executor, std::span<const Uuid> request_ids) const {
  std::unordered_map<Uuid, std::int64_t> reachable;
  // No ids means an empty map without a round trip to the database.
  if (request_ids.empty()) return reachable;
  // The span is copied into a vector so that the ids are bound together as the single array
  // parameter $1.
  auto rows = mapped(executor.exec(kCountReachableApprovalsSql,
                                   std::vector<Uuid>(request_ids.begin(), request_ids.end())));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    for (const auto& row : *rows)
      reachable.emplace(read_uuid(row["id"]), row["reachable"].as<std::int64_t>());
    return reachable;
  });
}

Result<bool> ApprovalRepository::is_eligible_approver(const Uuid& request_id,
                                                      const Uuid& user_id) const {
  return is_eligible_approver(*pool_, request_id, user_id);
}

// The answer reflects the moment of the query, since roles, teams and the policy are read afresh.
Result<bool> ApprovalRepository::is_eligible_approver(Executor& executor, const Uuid& request_id,
                                                      const Uuid& user_id) const {
  return approval_exists_answer(executor.exec(kIsEligibleApproverSql, request_id, user_id));
}

Result<bool> ApprovalRepository::system_client_exists(const Uuid& id) const {
  return system_client_exists(*pool_, id);
}

Result<bool> ApprovalRepository::system_client_exists(Executor& executor, const Uuid& id) const {
  auto rows = executor.exec(kSystemClientExistsSql, id);
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] { return !rows->empty() && (*rows)[0][0].as<bool>(); });
}

// Oldest first. Each failed attempt should be recorded through increment_reconcile_failures,
// because that counter is what ends the repeated selection of a request.
Result<std::vector<ApprovalRequest>> ApprovalRepository::list_requests_to_reconcile() const {
  return row_results::all<ApprovalRequest>(pool_->exec(kListRequestsToReconcileSql),
                                           decode_approval_request);
}

// Returns the new count, or an empty optional if the request has left pending in the meantime.
Result<std::optional<std::int32_t>> ApprovalRepository::increment_reconcile_failures(
    const Uuid& id) const {
  return approval_counter_after(pool_->exec(kIncrementReconcileFailuresSql, id));
}

Result<std::optional<std::int32_t>> ApprovalRepository::increment_auto_approve_failures(
    const Uuid& id) const {
  return approval_counter_after(pool_->exec(kIncrementAutoApproveFailuresSql, id));
}

Result<std::optional<ApprovalRequest>> ApprovalRepository::mark_auto_approved(
    const Uuid& id) const {
  return mark_auto_approved(*pool_, id);
}

// Returns the row as it stands after the update, so the caller sees status auto_approved and the
// new executed_at.
Result<std::optional<ApprovalRequest>> ApprovalRepository::mark_auto_approved(
    Executor& executor, const Uuid& id) const {
  return row_results::first<ApprovalRequest>(executor.exec(kMarkAutoApprovedSql, id),
                                             decode_approval_request);
}

Result<std::optional<ApprovalRequest>> ApprovalRepository::revert_auto_approval(
    const Uuid& id) const {
  return revert_auto_approval(*pool_, id);
}

// Takes the request back to pending, which makes it selectable by the automation again if the
// other conditions still hold.
Result<std::optional<ApprovalRequest>> ApprovalRepository::revert_auto_approval(
    Executor& executor, const Uuid& id) const {
  return row_results::first<ApprovalRequest>(executor.exec(kRevertAutoApprovalSql, id),
                                             decode_approval_request);
}

// Computes the approver list from the policy object passed in, not from its stored row. Without a
// requester, $2 is NULL and nobody is excluded on that ground. The ids come back distinct and
// sorted; if nobody qualifies, COALESCE turns the NULL of array_agg into an empty array, so the
// result is an empty vector.
Result<std::vector<Uuid>> ApprovalRepository::eligible_approver_ids(
    Executor& executor, const ApprovalPolicy& policy,
    const std::optional<Uuid>& requester_id) const {
  auto row = one_row(executor.exec(kEligibleApproverIdsSql, policy.team_id, requester_id,
                                   policy.approver_user_ids, policy.fallback_to_roles,
                                   policy.approver_role_ids));
  if (!row) return std::unexpected(std::move(row).error());
  return decoded([&] { return read_uuid_array((*row)["ids"]); });
}

}  // namespace quorvel::db
