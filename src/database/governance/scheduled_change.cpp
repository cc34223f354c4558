/*
 * Runs the statements that take a scheduled flag change from its insert through claim, start and
 * final status, all on the caller's executor. Each move names the state it expects in its WHERE
 * clause, so a row that another writer has moved on yields no row instead of being overwritten. A
 * claim has to be followed by a start that presents the claim's `updated_at`, and only then by the
 * execution. Recovery relies on the same stamps to tell claims that never started from executions
 * that did. Results pass through a few shared decoders that keep a database error apart from a
 * missing row.
 */
#include "database/governance/scheduled_change.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"

namespace quorvel::db {
namespace {

// Indexed by the value of ScheduledChangeStatus, so the order must match the enum: Blocked is 5
// and gives "BLOCKED". The statements below spell several of these words out as literals, so a
// changed word has to be changed there too.
constexpr std::array<std::string_view, 6> kScheduledChangeStatusWords = {
    "PENDING", "EXECUTING", "EXECUTED", "CANCELLED", "FAILED", "BLOCKED"};

// The columns of a scheduled change, in the order the decoder reads them.
constexpr std::string_view kScheduledChangeColumns =
    "id, team_id, feature_id, stage_id, environment_id, action, requested_status, payload, "
    "reason, scheduled_at, timezone, status, requested_by, created_at, updated_at, executed_at, "
    "cancelled_at, result_message, failure_message";

// Formatted once during static initialization. The column list is constexpr and therefore ready
// before that.
const std::string kFeatureScheduledChangesSql = fmt::format(
    R"(
  SELECT {}
  FROM scheduled_feature_changes
  WHERE feature_id = $1
  ORDER BY scheduled_at DESC)",
    kScheduledChangeColumns);

constexpr std::string_view kScheduledChangeFeatureSql = R"(
  SELECT id, key, team_id FROM features WHERE id = $1)";

constexpr std::string_view kFeatureStageEnvironmentSql = R"(
  SELECT environment_id FROM features_pipeline_stages WHERE id = $1 AND feature_id = $2)";

// Parameters are bound by position, so the column list, $1 to $11 and the arguments in
// insert_scheduled_change must keep the same order.
const std::string kInsertScheduledChangeSql = fmt::format(
    R"(
  INSERT INTO scheduled_feature_changes (
    team_id, feature_id, stage_id, environment_id, action, requested_status, payload, reason,
    scheduled_at, timezone, requested_by)
  VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8, $9, $10, $11)
  RETURNING {})",
    kScheduledChangeColumns);

// FOR UPDATE makes a second transaction that wants to lock or change the row wait until the first
// ends. Run outside a transaction, the lock would be gone as soon as the statement finished.
constexpr std::string_view kLockScheduledChangeTimeSql = R"(
  SELECT scheduled_at FROM scheduled_feature_changes WHERE id = $1 FOR UPDATE)";

const std::string kLockScheduledChangeSql = fmt::format(
    R"(
  SELECT {}
  FROM scheduled_feature_changes
  WHERE id = $1
  FOR UPDATE)",
    kScheduledChangeColumns);

// The status and the permission are checked by the statement that moves the row, under the
// lock its transaction holds.
const std::string kRescheduleScheduledChangeSql = fmt::format(
    R"(
  UPDATE scheduled_feature_changes
  SET scheduled_at = $2,
      timezone = COALESCE($3, timezone),
      reason = COALESCE($4, reason),
      updated_at = NOW()
  WHERE id = $1
    AND status = 'PENDING'
    AND (requested_by = $5 OR $6 = TRUE)
  RETURNING {})",
    kScheduledChangeColumns);

// The inner query picks and locks the rows, and the outer one marks them. Locked rows are passed
// over without using up the limit: with a limit of 2 and changes due at 10:00, 10:01 and 10:02,
// the first locked elsewhere, the claim takes the other two. A change being moved or cancelled at
// that moment is thus left for a later claim. The ordering decides which rows are taken, not the
// order in which RETURNING lists them.
const std::string kClaimDueScheduledChangesSql = fmt::format(
    R"(
  WITH due AS (
    SELECT id
    FROM scheduled_feature_changes
    WHERE status = 'PENDING'
      AND scheduled_at <= NOW()
    ORDER BY scheduled_at ASC
    LIMIT $1
    FOR UPDATE SKIP LOCKED
  )
  UPDATE scheduled_feature_changes
  SET status = 'EXECUTING', updated_at = NOW()
  WHERE id IN (SELECT id FROM due)
  RETURNING {})",
    kScheduledChangeColumns);

// The claim stamps `updated_at` and nothing else touches an executing change before its start,
// so an unchanged stamp says the claim is still this one: a change put back to wait and claimed
// again carries the later claim's.
constexpr std::string_view kStartScheduledChangeSql = R"(
  UPDATE scheduled_feature_changes
  SET execution_started_at = NOW(), updated_at = NOW()
  WHERE id = $1
    AND status = 'EXECUTING'
    AND execution_started_at IS NULL
    AND updated_at = $2
  RETURNING id)";

// The ELSE branches keep a time already stored, so a move to a status outside both lists alters
// neither. The test on $5 is made by the update itself, which leaves no gap between checking the
// status and changing it.
const std::string kUpdateScheduledChangeStatusSql = fmt::format(
    R"(
  UPDATE scheduled_feature_changes
  SET status = $2,
      result_message = $3,
      failure_message = $4,
      executed_at = CASE WHEN $2 IN ('EXECUTED', 'FAILED', 'BLOCKED') THEN NOW() ELSE executed_at END,
      cancelled_at = CASE WHEN $2 = 'CANCELLED' THEN NOW() ELSE cancelled_at END,
      updated_at = NOW()
  WHERE id = $1 AND status = $5
  RETURNING {})",
    kScheduledChangeColumns);

// Before the start, `updated_at` still holds the time of the claim, so the age is counted from
// there. With $1 = 300, a change claimed at 10:00:00 and never started goes back to waiting from
// 10:05:00 on. The new stamp and status also make a late start by the old claim fail.
constexpr std::string_view kUnstartedInterruptedScheduledChangesSql = R"(
  UPDATE scheduled_feature_changes
  SET status = 'PENDING',
      updated_at = NOW()
  WHERE status = 'EXECUTING'
    AND execution_started_at IS NULL
    AND updated_at <= NOW() - make_interval(secs => $1)
  RETURNING id)";

// The age is counted from the start, not the claim: with $1 = 300, a change claimed at 10:00 and
// started at 10:04 fails from 10:09 on. A NULL start never satisfies the comparison, so unstarted
// claims are left to the statement above.
constexpr std::string_view kStartedInterruptedScheduledChangesSql = R"(
  UPDATE scheduled_feature_changes
  SET status = 'FAILED',
      result_message = NULL,
      failure_message = $2,
      executed_at = NOW(),
      updated_at = NOW()
  WHERE status = 'EXECUTING'
    AND execution_started_at <= NOW() - make_interval(secs => $1)
  RETURNING id)";

constexpr std::string_view kEnabledCreatorSql = R"(
  SELECT username, is_admin FROM users WHERE id = $1 AND enabled = TRUE)";

// Reads the client whether or not it is enabled or expired, so that the caller can judge both.
constexpr std::string_view kCreatorSystemClientSql = R"(
  SELECT team_id, enabled, expires_at FROM system_clients WHERE id = $1)";

constexpr std::string_view kFeatureStageEnvironmentIdsSql = R"(
  SELECT DISTINCT environment_id
  FROM features_pipeline_stages
  WHERE feature_id = $1)";

// Reads by name, so each column used here must appear in kScheduledChangeColumns.
// `execution_started_at` is not among them, so a decoded change does not tell whether its
// execution has begun.
ScheduledFeatureChange decode_scheduled_change_row(const pqxx::row& row) {
  auto payload = read_optional_json(row["payload"]);
  // Keeps the dereference below from acting on an empty optional; a JSON null in the column is a
  // value and passes.
  if (!payload) throw pqxx::conversion_error("unexpected NULL in column payload");
  return ScheduledFeatureChange{
      .id = read_uuid(row["id"]),
      .team_id = read_uuid(row["team_id"]),
      .feature_id = read_uuid(row["feature_id"]),
      .stage_id = read_optional_uuid(row["stage_id"]),
      .environment_id = read_optional_uuid(row["environment_id"]),
      .action = read_text(row["action"]),
      .requested_status = read_optional_text(row["requested_status"]),
      .payload = std::move(*payload),
      .reason = read_text(row["reason"]),
      .scheduled_at = read_timestamp(row["scheduled_at"]),
      .timezone = read_text(row["timezone"]),
      .status = read_text(row["status"]),
      .requested_by = read_optional_uuid(row["requested_by"]),
      .created_at = read_timestamp(row["created_at"]),
      .updated_at = read_timestamp(row["updated_at"]),
      .executed_at = read_optional_timestamp(row["executed_at"]),
      .cancelled_at = read_optional_timestamp(row["cancelled_at"]),
      .result_message = read_optional_text(row["result_message"]),
      .failure_message = read_optional_text(row["failure_message"]),
  };
}

// No rows give an empty list, not an error. One row that cannot be decoded fails the whole call.
Result<std::vector<ScheduledFeatureChange>> decode_scheduled_change_rows(
    Result<pqxx::result> outcome) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    std::vector<ScheduledFeatureChange> changes;
    changes.reserve(rows->size());
    for (const auto& row : *rows) changes.push_back(decode_scheduled_change_row(row));
    return changes;
  });
}

// For statements that match on the id and so yield one row at most. An empty result becomes none,
// which callers can tell from a failed statement.
Result<std::optional<ScheduledFeatureChange>> decode_optional_scheduled_change(
    Result<pqxx::result> outcome) {
  auto changes = decode_scheduled_change_rows(std::move(outcome));
  if (!changes) return std::unexpected(std::move(changes).error());
  if (changes->empty()) return std::nullopt;
  return std::move(changes->front());
}

Result<std::vector<Uuid>> decode_scheduled_change_ids(Result<pqxx::result> outcome,
                                                      std::string_view column) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    std::vector<Uuid> ids;
    ids.reserve(rows->size());
    // The name is copied into a std::string because the row lookup wants zero-terminated text,
    // which a string_view does not promise.
    for (const auto& row : *rows) ids.push_back(read_uuid(row[std::string(column)]));
    return ids;
  });
}

// An insert has to give its row back, so this goes through one_row rather than treating an empty
// result as none.
Result<ScheduledFeatureChange> decode_one_scheduled_change(Result<pqxx::result> outcome) {
  auto row = one_row(std::move(outcome));
  if (!row) return std::unexpected(std::move(row).error());
  return decoded([&] { return decode_scheduled_change_row(*row); });
}

}  // namespace

std::string_view db_text(ScheduledChangeAction action) {
  // The index is not checked, so `action` must be one of the declared enumerators.
  return kScheduledChangeActionWords[static_cast<std::size_t>(action)];
}

std::string_view db_text(ScheduledChangeStatus status) {
  return kScheduledChangeStatusWords[static_cast<std::size_t>(status)];
}

std::optional<ScheduledChangeAction> parse_scheduled_change_action(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kScheduledChangeActionWords); ++i) {
    // The position in the array is the enumerator's value: "STAGE_CHANGE" is found at 2 and gives
    // StageChange, while "stage_change" matches nothing.
    if (kScheduledChangeActionWords[i] == word) return static_cast<ScheduledChangeAction>(i);
  }
  return std::nullopt;
}

Result<std::optional<ScheduledChangeFeature>> find_scheduled_change_feature(
    Executor& executor, const Uuid& feature_id) {
  auto rows = mapped(executor.exec(kScheduledChangeFeatureSql, feature_id));
  if (!rows) return std::unexpected(std::move(rows).error());
  // The return type is spelled out because the two returns, nullopt and a feature, have different
  // types and could not be deduced.
  return decoded([&]() -> std::optional<ScheduledChangeFeature> {
    if (rows->empty()) return std::nullopt;
    const auto& row = (*rows)[0];
    return ScheduledChangeFeature{.id = read_uuid(row["id"]),
                                  .key = read_text(row["key"]),
                                  .team_id = read_uuid(row["team_id"])};
  });
}

Result<std::optional<Uuid>> find_feature_stage_environment(Executor& executor, const Uuid& stage_id,
                                                           const Uuid& feature_id) {
  auto rows = mapped(executor.exec(kFeatureStageEnvironmentSql, stage_id, feature_id));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&]() -> std::optional<Uuid> {
    if (rows->empty()) return std::nullopt;
    return read_uuid((*rows)[0]["environment_id"]);
  });
}

Result<ScheduledFeatureChange> insert_scheduled_change(Executor& executor,
                                                       const NewScheduledChange& change) {
  // dump() turns the payload into the text that the jsonb cast parses. A JSON null payload is sent
  // as the word null, not as SQL NULL, so the decoder still accepts the returned row.
  return decode_one_scheduled_change(executor.exec(
      kInsertScheduledChangeSql, change.team_id, change.feature_id, change.stage_id,
      change.environment_id, db_text(change.action), change.requested_status, change.payload.dump(),
      change.reason, change.scheduled_at, change.timezone, change.requested_by));
}

Result<std::vector<ScheduledFeatureChange>> list_feature_scheduled_changes(Executor& executor,
                                                                           const Uuid& feature_id) {
  return decode_scheduled_change_rows(executor.exec(kFeatureScheduledChangesSql, feature_id));
}

Result<std::optional<Timestamp>> lock_scheduled_change_time(Executor& executor, const Uuid& id) {
  auto rows = mapped(executor.exec(kLockScheduledChangeTimeSql, id));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&]() -> std::optional<Timestamp> {
    if (rows->empty()) return std::nullopt;
    return read_timestamp((*rows)[0]["scheduled_at"]);
  });
}

Result<std::optional<ScheduledFeatureChange>> lock_scheduled_change(Executor& executor,
                                                                    const Uuid& id) {
  return decode_optional_scheduled_change(executor.exec(kLockScheduledChangeSql, id));
}

Result<std::optional<ScheduledFeatureChange>> reschedule_scheduled_change(
    Executor& executor, const Uuid& id, Timestamp scheduled_at,
    const std::optional<std::string>& timezone, const std::optional<std::string>& reason,
    const Uuid& caller_id, bool any_creator) {
  // Absent options are bound as NULL, which COALESCE replaces with the stored value. A change
  // without `requested_by` equals no caller, so only `any_creator` can move it. None covers a
  // missing, a no longer pending and a forbidden change alike; a caller that locked the row first
  // in the same transaction can tell them apart.
  return decode_optional_scheduled_change(executor.exec(
      kRescheduleScheduledChangeSql, id, scheduled_at, timezone, reason, caller_id, any_creator));
}

// The returned changes already carry the claim's new `updated_at`. Pass them to
// start_scheduled_change as they are, since that stamp identifies the claim.
Result<std::vector<ScheduledFeatureChange>> claim_due_scheduled_changes(Executor& executor,
                                                                        std::int64_t limit) {
  return decode_scheduled_change_rows(executor.exec(kClaimDueScheduledChangesSql, limit));
}

// The stamp is compared exactly. If a change claimed at 10:00 is put back at 10:05 and claimed
// again at 10:06, the first holder still presents 10:00, matches no row and gets false. A second
// start of the same claim is refused too, because the first one set `execution_started_at`.
Result<bool> start_scheduled_change(Executor& executor, const ScheduledFeatureChange& claimed) {
  auto rows =
      mapped(executor.exec(kStartScheduledChangeSql, claimed.id, claimed.updated_at));
  if (!rows) return std::unexpected(std::move(rows).error());
  return !rows->empty();
}

// To finish an execution, `expected` is Executing. If recovery has already marked the change as
// failed, the late result finds no row and the failure stands.
Result<std::optional<ScheduledFeatureChange>> update_scheduled_change_status(
    Executor& executor, const Uuid& id, ScheduledChangeStatus status,
    const std::optional<std::string>& result_message,
    const std::optional<std::string>& failure_message, ScheduledChangeStatus expected) {
  return decode_optional_scheduled_change(executor.exec(kUpdateScheduledChangeStatusSql, id,
                                                        db_text(status), result_message,
                                                        failure_message, db_text(expected)));
}

// Age is the only sign of an interruption here, so `after_seconds` must exceed the longest time a
// change may wait in its batch or run. The two statements select on a missing and a present start,
// so no change is in both lists.
Result<InterruptedScheduledChanges> recover_interrupted_scheduled_changes(
    Executor& executor, std::int64_t after_seconds, std::string_view failure_message) {
  auto due_again = decode_scheduled_change_ids(
      executor.exec(kUnstartedInterruptedScheduledChangesSql, after_seconds), "id");
  if (!due_again) return std::unexpected(std::move(due_again).error());
  auto failed = decode_scheduled_change_ids(
      executor.exec(kStartedInterruptedScheduledChangesSql, after_seconds, failure_message), "id");
  // The ids already put back are not reported in this case. Whether their update lasts is decided
  // by the caller's transaction.
  if (!failed) return std::unexpected(std::move(failed).error());
  return InterruptedScheduledChanges{.due_again = std::move(*due_again),
                                     .failed = std::move(*failed)};
}

// Looks up the user first and stops there when none is enabled, so roles and client are read only
// for an enabled user. A failure in a later step fails the whole lookup rather than returning a
// creator with roles or client left out.
Result<std::optional<ScheduledChangeCreator>> find_scheduled_change_creator(Executor& executor,
                                                                            const Uuid& user_id) {
  auto users = mapped(executor.exec(kEnabledCreatorSql, user_id));
  if (!users) return std::unexpected(std::move(users).error());
  if (users->empty()) return std::nullopt;
  auto creator = decoded([&] {
    return ScheduledChangeCreator{.username = read_text((*users)[0]["username"]),
                                  .is_admin = (*users)[0]["is_admin"].as<bool>()};
  });
  if (!creator) return std::unexpected(std::move(creator).error());
  auto roles = roles_of_user_on_executor(executor, user_id);
  if (!roles) return std::unexpected(std::move(roles).error());
  creator->roles = std::move(*roles);
  // A system client shares its id with its user row, so the same id finds both.
  auto clients = mapped(executor.exec(kCreatorSystemClientSql, user_id));
  if (!clients) return std::unexpected(std::move(clients).error());
  if (!clients->empty()) {
    auto client = decoded([&] {
      const auto& row = (*clients)[0];
      return ScheduledChangeCreatorClient{.team_id = read_uuid(row["team_id"]),
                                          .enabled = row["enabled"].as<bool>(),
                                          .expires_at = read_timestamp(row["expires_at"])};
    });
    if (!client) return std::unexpected(std::move(client).error());
    // Set only when a client row exists; an empty `system_client` therefore means an ordinary
    // user, not a disabled client.
    creator->system_client = *client;
  }
  return std::optional<ScheduledChangeCreator>(std::move(*creator));
}

// A flag without stages and an id of no flag both give an empty list.
Result<std::vector<Uuid>> list_feature_environment_ids(Executor& executor, const Uuid& feature_id) {
  return decode_scheduled_change_ids(executor.exec(kFeatureStageEnvironmentIdsSql, feature_id),
                                     "environment_id");
}

}  // namespace quorvel::db
