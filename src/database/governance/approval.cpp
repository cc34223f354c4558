// Policies, requests and votes of the approval store.
#include "database/governance/approval.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <pqxx/pqxx>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/query_builder.hpp"
#include "database/row_results.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

// Both column lists are spliced into the SELECT and the RETURNING clauses below, so a row has the
// same columns whether it was just written or merely read, and one decoder per record type serves
// both. A column added to a record has to be added here too. The lists are compile-time constants,
// so they are ready when the formatted statements are built during static initialisation.
constexpr std::string_view kApprovalPolicyColumns =
    "id, team_id, name, description, applies_to, environment_ids, required_approvers, "
    "approver_role_ids, approver_user_ids, allow_admin_override, fallback_to_roles, "
    "auto_approve_after_hours, enabled, created_at, ai_risk_mode, deleted_at";

// The paged listing does not use this list but selects `r.*`, and its rows go through the same
// decoder, so the decoder has to cope with both shapes.
constexpr std::string_view kApprovalRequestColumns =
    "id, policy_id, feature_id, environment_id, change_type, change_payload, "
    "change_description, requested_by, eligible_approver_ids, routing_reason, "
    "admin_override_enabled, status, approved_count, rejected_count, executed_at, created_at, "
    "updated_at, required_approvers_override, external_ref, request_reason, approval_source, "
    "external_approver";

// The placeholders are positional: $1 to $13 must stay in step with the argument list in
// insert_policy. The id, created_at and deleted_at are not supplied here, and RETURNING hands back
// what the database stored for them.
const std::string kInsertApprovalPolicySql = fmt::format(
    "INSERT INTO approval_policies (team_id, name, description, applies_to, environment_ids, "
    "required_approvers, approver_role_ids, approver_user_ids, allow_admin_override, "
    "fallback_to_roles, auto_approve_after_hours, enabled, ai_risk_mode) "
    "VALUES ($1, $2, $3, $4, $5::uuid[], $6, $7::uuid[], $8::uuid[], $9, $10, $11, $12, $13) "
    "RETURNING {}",
    kApprovalPolicyColumns);

// Here $1 is the id and $2 to $13 are the changeable columns, in the order write_policy binds
// them. The team is not among them, so an update never moves a policy to another team.
const std::string kUpdateApprovalPolicySql = fmt::format(
    "UPDATE approval_policies SET name = $2, description = $3, applies_to = $4, "
    "environment_ids = $5::uuid[], required_approvers = $6, approver_role_ids = $7::uuid[], "
    "approver_user_ids = $8::uuid[], allow_admin_override = $9, fallback_to_roles = $10, "
    "auto_approve_after_hours = $11, enabled = $12, ai_risk_mode = $13 "
    "WHERE id = $1 AND deleted_at IS NULL RETURNING {}",
    kApprovalPolicyColumns);

// FOR UPDATE conflicts with the FOR SHARE lock taken by the request insert, so inside a
// transaction the holder also keeps new requests for this policy waiting until it ends.
const std::string kLockLiveApprovalPolicySql =
    fmt::format("SELECT {} FROM approval_policies WHERE id = $1 AND deleted_at IS NULL FOR UPDATE",
                kApprovalPolicyColumns);

// The deleted_at guard keeps the time of the first deletion: a repeated delete matches no row
// instead of moving the timestamp.
constexpr std::string_view kSoftDeleteApprovalPolicySql =
    "UPDATE approval_policies SET deleted_at = NOW() WHERE id = $1 AND deleted_at IS NULL";

// The window count is computed before LIMIT applies, so every returned row carries the full
// number. With 7 pending requests and a limit of 2, two rows come back and each says 7. The id in
// the ordering settles equal creation times.
constexpr std::string_view kPendingPolicyRequestsSql =
    "SELECT id, COUNT(*) OVER () FROM approval_requests WHERE policy_id = $1 "
    "AND status = 'pending' ORDER BY created_at, id LIMIT $2";

constexpr std::string_view kCountPolicyRequestsSql =
    "SELECT COUNT(*) FROM approval_requests WHERE policy_id = $1";

const std::string kListTeamApprovalPoliciesSql = fmt::format(
    "SELECT {} FROM approval_policies WHERE team_id = $1 AND deleted_at IS NULL "
    "ORDER BY created_at DESC",
    kApprovalPolicyColumns);

const std::string kGetApprovalPolicySql =
    fmt::format("SELECT {} FROM approval_policies WHERE id = $1", kApprovalPolicyColumns);

// The share lock makes a concurrent soft delete of the policy wait for the insert, or the
// insert find no live policy: no request is ever made for a policy whose deletion committed.
const std::string kInsertApprovalRequestSql = fmt::format(
    "WITH policy AS (SELECT id FROM approval_policies WHERE id = $1 AND deleted_at IS NULL "
    "FOR SHARE) "
    "INSERT INTO approval_requests (policy_id, feature_id, environment_id, change_type, "
    "change_payload, change_description, requested_by, eligible_approver_ids, routing_reason, "
    "admin_override_enabled, external_ref, request_reason) "
    "SELECT policy.id, $2::uuid, $3::uuid, $4::text, $5::jsonb, $6::text, $7::uuid, "
    "$8::uuid[], $9::text, $10::boolean, $11::text, $12::text FROM policy "
    "RETURNING {}",
    kApprovalRequestColumns);

constexpr std::string_view kApprovalPolicyGoneText =
    "The approval policy was deleted while the request was made. Request the change again.";
// Shared by voting and cancelling, which both find out that a request is closed by an UPDATE
// guarded on 'pending' that returns no row.
constexpr std::string_view kApprovalAlreadyResolvedText = "Request is already resolved";

const std::string kGetApprovalRequestSql =
    fmt::format("SELECT {} FROM approval_requests WHERE id = $1", kApprovalRequestColumns);

// The statement does not look for an earlier vote itself. A repeated vote shows up as a unique
// violation, which record_vote translates.
constexpr std::string_view kInsertApprovalVoteSql =
    "INSERT INTO approval_votes (request_id, approver_id, vote, comment) "
    "VALUES ($1, $2, $3, $4)";

// The counts and the comparison use the stored values plus this vote; the status guard makes
// concurrent votes serialise on the row, so at most one of them closes the request.
const std::string kCountApprovalVoteSql = fmt::format(
    "UPDATE approval_requests SET "
    "approved_count = approved_count + CASE WHEN $2::text = 'approve' THEN 1 ELSE 0 END, "
    "rejected_count = rejected_count + CASE WHEN $2::text = 'reject' THEN 1 ELSE 0 END, "
    "status = CASE WHEN $2::text = 'reject' THEN 'rejected' "
    "WHEN approved_count + CASE WHEN $2::text = 'approve' THEN 1 ELSE 0 END >= $3::int "
    "THEN 'approved' ELSE status END, "
    "updated_at = NOW() "
    "WHERE id = $1 AND status = 'pending' RETURNING {}",
    kApprovalRequestColumns);

constexpr std::string_view kListApprovalVotesSql =
    "SELECT id, request_id, approver_id, vote, comment, created_at FROM approval_votes "
    "WHERE request_id = $1 ORDER BY created_at ASC";

// The ordering runs over all the requests together, yet the votes of any one request still appear
// oldest first, which is what the grouping in list_votes_of_requests relies on.
constexpr std::string_view kListApprovalVotesOfRequestsSql =
    "SELECT id, request_id, approver_id, vote, comment, created_at FROM approval_votes "
    "WHERE request_id = ANY($1::uuid[]) ORDER BY created_at ASC";

// When $3 is NULL, COALESCE falls through to the stored column, so a later status change that
// passes no time does not erase an execution time already recorded.
const std::string kUpdateApprovalRequestStatusSql = fmt::format(
    "UPDATE approval_requests SET status = $2, executed_at = COALESCE($3::timestamptz, "
    "executed_at), updated_at = NOW() WHERE id = $1 RETURNING {}",
    kApprovalRequestColumns);

// Checking the status inside the UPDATE rather than in a SELECT before it leaves no gap in which a
// vote could close the request and then be overwritten by the cancellation.
const std::string kCancelApprovalRequestSql = fmt::format(
    "UPDATE approval_requests SET status = 'cancelled', updated_at = NOW() "
    "WHERE id = $1 AND status = 'pending' RETURNING {}",
    kApprovalRequestColumns);

// The payload names the stage in canonical text, which is what $1 carries.
const std::string kFindPendingStageRequestSql = fmt::format(
    "SELECT {} FROM approval_requests WHERE status = 'pending' AND change_type = 'stage_change' "
    "AND change_payload->>'stage_id' = $1::text ORDER BY created_at DESC LIMIT 1",
    kApprovalRequestColumns);

constexpr std::int32_t kApprovalDefaultPageSize = 20;

// Turns the statuses into their database words, so that the whole list can be bound as one text[]
// parameter instead of one placeholder per status.
std::vector<std::string> approval_status_words(const std::vector<ApprovalRequestStatus>& list) {
  std::vector<std::string> words;
  words.reserve(list.size());
  for (auto status : list) words.emplace_back(approval_status_text(status));
  return words;
}

// Both statements of a listing share their conditions; an empty status list filters nothing.
void push_approval_listing_conditions(
    QueryBuilder& query, const std::optional<Uuid>& team_id,
    const std::optional<std::vector<ApprovalRequestStatus>>& statuses) {
  // Remembers whether WHERE has been written, so the status condition knows which keyword to open
  // with. Team and statuses give "WHERE p.team_id = … AND r.status = ANY(…)", statuses alone give
  // "WHERE r.status = ANY(…)", and neither leaves the statement unfiltered.
  bool where = false;
  if (team_id) {
    query.push(" WHERE p.team_id = ").push_bind(*team_id);
    where = true;
  }
  // An empty list has to be skipped rather than bound, because `= ANY` of an empty array matches
  // no row and the listing would come back empty.
  if (statuses && !statuses->empty()) {
    query.push(where ? " AND " : " WHERE ")
        .push("r.status = ANY(")
        .push_bind(approval_status_words(*statuses))
        .push("::text[])");
  }
}

// Runs two statements over the same conditions: one page of rows, then the number of all matches
// regardless of offset and limit. A page beyond the end is therefore empty but still carries the
// full total. The team is taken from the policy through the join, and deleted_at is not checked,
// so requests of soft-deleted policies stay listed. Callers pass an offset and limit already
// brought into range.
Result<ApprovalRequestPage> list_approval_request_page(
    Executor& executor, const std::optional<Uuid>& team_id,
    const std::optional<std::vector<ApprovalRequestStatus>>& statuses, std::int64_t offset,
    std::int64_t limit) {
  QueryBuilder page;
  page.push("SELECT r.* FROM approval_requests r JOIN approval_policies p ON p.id = r.policy_id");
  push_approval_listing_conditions(page, team_id, statuses);
  page.push(" ORDER BY r.created_at DESC LIMIT ")
      .push_bind(limit)
      .push(" OFFSET ")
      .push_bind(offset);
  // The count needs the same join although it returns no policy column, since the shared team
  // condition refers to `p`.
  QueryBuilder count;
  count.push(
      "SELECT COUNT(*) FROM approval_requests r JOIN approval_policies p ON p.id = r.policy_id");
  push_approval_listing_conditions(count, team_id, statuses);

  auto requests = row_results::all<ApprovalRequest>(executor.exec_bound(page.sql, page.params),
                                                    decode_approval_request);
  // A failed page query returns here, before the count is sent.
  if (!requests) return std::unexpected(std::move(requests).error());
  auto total = one_row(executor.exec_bound(count.sql, count.params));
  if (!total) return std::unexpected(std::move(total).error());
  // libpqxx throws when a field cannot be converted, so the conversion runs inside `decoded`, as
  // the row decoding of the single-row methods does.
  return decoded([&] {
    return ApprovalRequestPage{.requests = std::move(*requests),
                               .total = (*total)[0].as<std::int64_t>()};
  });
}

}  // namespace

// The pool is the repository's only state and is shared, not copied. It must not be null: the
// forms without an executor dereference it unchecked.
ApprovalRepository::ApprovalRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

std::unique_ptr<ApprovalRepository> ApprovalRepository::rebind() const {
  return std::make_unique<ApprovalRepository>(pool_);
}

// --- Policies ----------------------------------------------------------------------------------

Result<ApprovalPolicy> ApprovalRepository::insert_policy(const NewApprovalPolicy& policy) const {
  return insert_policy(*pool_, policy);
}

Result<ApprovalPolicy> ApprovalRepository::insert_policy(Executor& executor,
                                                         const NewApprovalPolicy& policy) const {
  // The argument order is the placeholder order of kInsertApprovalPolicySql. Swapping two
  // arguments of the same type, such as the two approver lists, would compile and store them in
  // each other's columns.
  auto row = one_row(executor.exec(
      kInsertApprovalPolicySql, policy.team_id, policy.name, policy.description, policy.applies_to,
      policy.environment_ids, policy.required_approvers, policy.approver_role_ids,
      policy.approver_user_ids, policy.allow_admin_override, policy.fallback_to_roles,
      policy.auto_approve_after_hours, policy.enabled, policy.ai_risk_mode));
  if (!row) return std::unexpected(std::move(row).error());
  return decoded([&] { return decode_approval_policy(*row); });
}

Result<ApprovalPolicy> ApprovalRepository::update_policy(const Uuid& id,
                                                         const ApprovalPolicyUpdate& update) const {
  return update_policy(*pool_, id, update);
}

// Reads the live policy with a row lock, overlays the given members and writes the whole row back.
// In a caller's transaction the lock is held from the read to the end of that transaction, so a
// second partial update waits and then merges into the values this one committed.
Result<ApprovalPolicy> ApprovalRepository::update_policy(Executor& executor, const Uuid& id,
                                                         const ApprovalPolicyUpdate& update) const {
  auto locked = lock_live_policy(executor, id);
  if (!locked) return std::unexpected(std::move(locked).error());
  // The outer Result tells whether the statement worked, the inner optional whether a live policy
  // was found. Both must be checked before the double dereference below.
  if (!*locked) return fail(ServiceError::not_found(id));
  return write_policy(executor, merge_policy_update(std::move(**locked), update));
}

Result<std::optional<ApprovalPolicy>> ApprovalRepository::lock_live_policy(Executor& executor,
                                                                           const Uuid& id) const {
  return row_results::first<ApprovalPolicy>(executor.exec(kLockLiveApprovalPolicySql, id),
                                            decode_approval_policy);
}

// Overwrites every changeable column, not just the differing ones, so `policy` should come from a
// row read under lock_live_policy in the same transaction. Values from an older read would
// silently undo changes made since.
Result<ApprovalPolicy> ApprovalRepository::write_policy(Executor& executor,
                                                        const ApprovalPolicy& policy) const {
  auto written = row_results::first<ApprovalPolicy>(
      executor.exec(kUpdateApprovalPolicySql, policy.id, policy.name, policy.description,
                    policy.applies_to, policy.environment_ids, policy.required_approvers,
                    policy.approver_role_ids, policy.approver_user_ids, policy.allow_admin_override,
                    policy.fallback_to_roles, policy.auto_approve_after_hours, policy.enabled,
                    policy.ai_risk_mode),
      decode_approval_policy);
  if (!written) return std::unexpected(std::move(written).error());
  // The statement repeats the deleted_at condition, so a caller that did not lock the row first
  // still cannot write to a policy deleted in the meantime and gets NotFound instead.
  if (!*written) return fail(ServiceError::not_found(policy.id));
  return std::move(**written);
}

// Works on its own copy of the stored policy and returns it, touching no database. Members the
// update leaves out keep their stored value, and so do the id and the team, which it never
// assigns.
ApprovalPolicy merge_policy_update(ApprovalPolicy stored, const ApprovalPolicyUpdate& update) {
  // Each test asks whether a member was given, not what it holds. An `enabled` or
  // `allow_admin_override` given as false is therefore written, and a list given empty replaces
  // the stored one.
  if (update.name) stored.name = *update.name;
  if (update.description) stored.description = *update.description;
  if (update.applies_to) stored.applies_to = *update.applies_to;
  if (update.environment_ids) stored.environment_ids = *update.environment_ids;
  if (update.required_approvers) stored.required_approvers = *update.required_approvers;
  if (update.approver_role_ids) stored.approver_role_ids = *update.approver_role_ids;
  if (update.approver_user_ids) stored.approver_user_ids = *update.approver_user_ids;
  if (update.allow_admin_override) stored.allow_admin_override = *update.allow_admin_override;
  if (update.fallback_to_roles) stored.fallback_to_roles = *update.fallback_to_roles;
  if (update.auto_approve_after_hours)
    stored.auto_approve_after_hours = *update.auto_approve_after_hours;
  if (update.enabled) stored.enabled = *update.enabled;
  if (update.ai_risk_mode) stored.ai_risk_mode = *update.ai_risk_mode;
  return stored;
}

// The number of changed rows is the answer: zero means the policy was missing or already deleted,
// which is reported as false rather than as an error.
Result<bool> ApprovalRepository::soft_delete_policy(Executor& executor, const Uuid& id) const {
  auto changed = affected_rows(executor.exec(kSoftDeleteApprovalPolicySql, id));
  if (!changed) return std::unexpected(std::move(changed).error());
  return *changed > 0;
}

Result<policy_blocker::PendingRequests> ApprovalRepository::pending_policy_requests(
    Executor& executor, const Uuid& id, std::int64_t limit) const {
  auto rows = mapped(executor.exec(kPendingPolicyRequestsSql, id, limit));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    policy_blocker::PendingRequests pending;
    // Each row repeats the same window count, so assigning it on every pass is harmless. Without
    // rows the loop does not run, `ids` stays empty and `count` keeps its initial value.
    for (const auto& row : *rows) {
      pending.ids.push_back(read_uuid(row[0]));
      pending.count = row[1].as<std::int64_t>();
    }
    return pending;
  });
}

Result<std::int64_t> ApprovalRepository::count_policy_requests(Executor& executor,
                                                               const Uuid& id) const {
  auto row = one_row(executor.exec(kCountPolicyRequestsSql, id));
  if (!row) return std::unexpected(std::move(row).error());
  return decoded([&] { return (*row)[0].as<std::int64_t>(); });
}

Result<std::vector<ApprovalPolicy>> ApprovalRepository::list_team_policies(
    const Uuid& team_id) const {
  return list_team_policies(*pool_, team_id);
}

Result<std::vector<ApprovalPolicy>> ApprovalRepository::list_team_policies(
    Executor& executor, const Uuid& team_id) const {
  return row_results::all<ApprovalPolicy>(executor.exec(kListTeamApprovalPoliciesSql, team_id),
                                          decode_approval_policy);
}

Result<std::optional<ApprovalPolicy>> ApprovalRepository::get_policy(const Uuid& id) const {
  return get_policy(*pool_, id);
}

Result<std::optional<ApprovalPolicy>> ApprovalRepository::get_policy(Executor& executor,
                                                                     const Uuid& id) const {
  return row_results::first<ApprovalPolicy>(executor.exec(kGetApprovalPolicySql, id),
                                            decode_approval_policy);
}

// --- Requests and votes ------------------------------------------------------------------------

Result<ApprovalRequest> ApprovalRepository::insert_request(
    const NewApprovalRequest& request) const {
  return insert_request(*pool_, request);
}

// The insert selects from the locked policy, so a missing or soft-deleted policy yields zero
// inserted rows rather than a database error. The new request's status and vote counts are not
// bound here; they come back through RETURNING as the database set them.
Result<ApprovalRequest> ApprovalRepository::insert_request(
    Executor& executor, const NewApprovalRequest& request) const {
  // The payload is serialised to JSON text here and cast to jsonb by the statement. The order of
  // the arguments has to follow $1 to $12.
  auto inserted = row_results::first<ApprovalRequest>(
      executor.exec(kInsertApprovalRequestSql, request.policy_id, request.feature_id,
                    request.environment_id, request.change_type, request.change_payload.dump(),
                    request.change_description, request.requested_by, request.eligible_approver_ids,
                    request.routing_reason, request.admin_override_enabled, request.external_ref,
                    request.request_reason),
      decode_approval_request);
  if (!inserted) return std::unexpected(std::move(inserted).error());
  // No returned row can only mean that no live policy was found, so the caller is told to request
  // the change again instead of receiving a bare not-found.
  if (!*inserted) return fail(ServiceError::invalid_input(std::string(kApprovalPolicyGoneText)));
  return std::move(**inserted);
}

Result<std::optional<ApprovalRequest>> ApprovalRepository::get_request(const Uuid& id) const {
  return get_request(*pool_, id);
}

Result<std::optional<ApprovalRequest>> ApprovalRepository::get_request(Executor& executor,
                                                                       const Uuid& id) const {
  return row_results::first<ApprovalRequest>(executor.exec(kGetApprovalRequestSql, id),
                                             decode_approval_request);
}

// Runs the vote insert and the count update in one transaction, so that a stored vote and the
// request's counters cannot drift apart.
Result<ApprovalRequest> ApprovalRepository::record_vote(const NewApprovalVote& vote,
                                                        std::int32_t required_approvals) const {
  auto tx = pool_->begin();
  if (!tx) return std::unexpected(std::move(tx).error());
  auto request = record_vote(*tx, vote, required_approvals);
  if (!request) return request;  // the transaction rolls back as it goes
  // The request in hand was read before the commit. If the commit fails it describes changes that
  // were not confirmed, so the error is returned in its place.
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return request;
}

// Inserts the vote first and then moves the request's counters, both on the caller's transaction.
// The order lets a repeated vote fail before any counter is touched. This form does not undo
// anything itself: after any failure the caller has to roll back.
Result<ApprovalRequest> ApprovalRepository::record_vote(Tx& tx, const NewApprovalVote& vote,
                                                        std::int32_t required_approvals) const {
  const std::string_view word = approval_vote_text(vote.vote);
  // The result is examined directly, without `mapped`, because the SQLSTATE is needed below to
  // tell a repeated vote from other database trouble.
  auto inserted =
      tx.exec(kInsertApprovalVoteSql, vote.request_id, vote.approver_id, word, vote.comment);
  if (!inserted) {
    const ServiceError& error = inserted.error();
    // 23505 is PostgreSQL's unique_violation. The error kind is tested first, so the database
    // details are read only from an error of that kind. Any other failure is passed on unchanged.
    if (error.kind() == ErrorKind::DatabaseError && error.database_failure().sqlstate == "23505")
      return fail(ServiceError::already_exists("vote"));
    return std::unexpected(error);
  }
  // The right-hand sides of an UPDATE see the old column values, which is why the statement adds
  // the vote again when comparing. With one approval stored and two required, an approve computes
  // 1 + 1 >= 2 and sets 'approved'; with three required the status stays 'pending'. A reject sets
  // 'rejected' whatever the counts are.
  auto counted = row_results::first<ApprovalRequest>(
      tx.exec(kCountApprovalVoteSql, vote.request_id, word, required_approvals),
      decode_approval_request);
  if (!counted) return std::unexpected(std::move(counted).error());
  // The request was no longer pending or does not exist. The vote row has already been inserted at
  // this point, and only the rollback removes it again.
  if (!*counted)
    return fail(ServiceError::invalid_input(std::string(kApprovalAlreadyResolvedText)));
  return std::move(**counted);
}

Result<std::vector<ApprovalVote>> ApprovalRepository::list_votes(const Uuid& request_id) const {
  return list_votes(*pool_, request_id);
}

Result<std::vector<ApprovalVote>> ApprovalRepository::list_votes(Executor& executor,
                                                                 const Uuid& request_id) const {
  return row_results::all<ApprovalVote>(executor.exec(kListApprovalVotesSql, request_id),
                                        decode_approval_vote);
}

// Fetches the votes of many requests in a single statement and groups them by request, so that a
// listing need not call list_votes once per request. Callers should look entries up with `find`,
// as a request without votes is absent from the map.
Result<std::unordered_map<Uuid, std::vector<ApprovalVote>>>
ApprovalRepository::list_votes_of_requests(std::span<const Uuid> request_ids) const {
  std::unordered_map<Uuid, std::vector<ApprovalVote>> votes;
  if (request_ids.empty()) return votes;
  // The span is copied into a vector so that the ids can be bound as one uuid[] parameter. An id
  // given twice does no harm, because ANY returns each matching vote once.
  auto listed = row_results::all<ApprovalVote>(
      pool_->exec(kListApprovalVotesOfRequestsSql,
                  std::vector<Uuid>(request_ids.begin(), request_ids.end())),
      decode_approval_vote);
  if (!listed) return std::unexpected(std::move(listed).error());
  // The map entry is looked up by the vote's request_id before push_back moves the vote, so the
  // key is still intact when it is read. Appending in row order keeps each list oldest first.
  for (auto& vote : *listed) votes[vote.request_id].push_back(std::move(vote));
  return votes;
}

Result<ApprovalRequest> ApprovalRepository::update_request_status(
    const Uuid& id, ApprovalRequestStatus status, std::optional<Timestamp> executed_at) const {
  return update_request_status(*pool_, id, status, executed_at);
}

// Writes the status without looking at the current one, unlike voting and cancelling, so it can
// also reopen or overwrite a decided request. The caller has to have checked the transition.
Result<ApprovalRequest> ApprovalRepository::update_request_status(
    Executor& executor, const Uuid& id, ApprovalRequestStatus status,
    std::optional<Timestamp> executed_at) const {
  // Passing the id lets the failure for a missing row name the request that was asked for.
  auto row = one_row(
      executor.exec(kUpdateApprovalRequestStatusSql, id, approval_status_text(status), executed_at),
      id);
  if (!row) return std::unexpected(std::move(row).error());
  return decoded([&] { return decode_approval_request(*row); });
}

Result<ApprovalRequest> ApprovalRepository::cancel_request(const Uuid& id) const {
  return cancel_request(*pool_, id);
}

// A cancellation and a vote that arrive together compete for the same row. At PostgreSQL's default
// isolation level the later one waits, checks the status again, matches nothing and answers that
// the request is already resolved.
Result<ApprovalRequest> ApprovalRepository::cancel_request(Executor& executor,
                                                           const Uuid& id) const {
  auto cancelled = row_results::first<ApprovalRequest>(executor.exec(kCancelApprovalRequestSql, id),
                                                       decode_approval_request);
  if (!cancelled) return std::unexpected(std::move(cancelled).error());
  if (!*cancelled)
    return fail(ServiceError::invalid_input(std::string(kApprovalAlreadyResolvedText)));
  return std::move(**cancelled);
}

// Turns page numbers into an offset for the shared listing. Page 3 with a size of 20 gives index 2
// and offset 40.
Result<ApprovalRequestPage> ApprovalRepository::list_team_requests(
    const std::optional<Uuid>& team_id,
    const std::optional<std::vector<ApprovalRequestStatus>>& statuses,
    std::optional<std::int32_t> page, std::optional<std::int32_t> page_size) const {
  // Zero or negative sizes become 1. The arithmetic is done in 64 bits, so even the largest 32-bit
  // page and size multiply without overflow.
  const std::int64_t limit =
      std::max<std::int64_t>(page_size.value_or(kApprovalDefaultPageSize), 1);
  // An absent page, page 1 and anything below it all mean the first page, so the offset cannot
  // become negative.
  const std::int64_t index = page && *page >= 2 ? std::int64_t{*page} - 1 : 0;
  return list_approval_request_page(*pool_, team_id, statuses, limit * index, limit);
}

// Takes offset and limit directly instead of a page number. They are clamped because PostgreSQL
// rejects a negative OFFSET or LIMIT with an error; a limit of 0 becomes 1.
Result<ApprovalRequestPage> ApprovalRepository::list_requests_filtered(
    const std::optional<Uuid>& team_id,
    const std::optional<std::vector<ApprovalRequestStatus>>& statuses, std::int64_t offset,
    std::int64_t limit) const {
  return list_approval_request_page(*pool_, team_id, statuses, std::max<std::int64_t>(offset, 0),
                                    std::max<std::int64_t>(limit, 1));
}

Result<std::optional<ApprovalRequest>> ApprovalRepository::find_pending_stage_request(
    const Uuid& stage_id) const {
  return find_pending_stage_request(*pool_, stage_id);
}

Result<std::optional<ApprovalRequest>> ApprovalRepository::find_pending_stage_request(
    Executor& executor, const Uuid& stage_id) const {
  // The id is bound as text because `->>` extracts the payload member as text, so the match is
  // letter for letter. A payload without a stage_id yields NULL there and never matches.
  return row_results::first<ApprovalRequest>(
      executor.exec(kFindPendingStageRequestSql, stage_id.to_string()), decode_approval_request);
}

}  // namespace quorvel::db
