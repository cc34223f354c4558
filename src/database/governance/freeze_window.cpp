/*
 * Reads and writes change freeze windows, each function sending one statement through the caller's
 * executor. Every window statement returns the same fourteen columns, so one row decoder serves
 * them all, wrapped in three forms: a list, a window that may be absent, and a window that must be
 * there. The row locks taken here last until the surrounding transaction ends, so the locking
 * calls need the same transaction as the writes they protect.
 */
#include "database/governance/freeze_window.hpp"

#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"

namespace quorvel::db {
namespace {

// The environment enters through the join, so an unknown environment id finds no window.
constexpr std::string_view kActiveFreezeWindowsSql = R"(
  SELECT fw.id, fw.team_id, fw.name, fw.environment_id, fw.environment_type, fw.starts_at,
         fw.ends_at, fw.timezone, fw.recurrence, fw.reason, fw.active, fw.created_by,
         fw.created_at, fw.updated_at
  FROM change_freeze_windows fw
  JOIN environments e ON e.id = $2
  WHERE fw.team_id = $1
    AND fw.active = TRUE
    AND (fw.environment_id = $2
         OR (fw.environment_id IS NULL AND fw.environment_type IS NOT NULL
             AND LOWER(fw.environment_type) = LOWER(e.environment_type)))
  ORDER BY fw.starts_at ASC)";

// The id and both times are left to the database and come back through RETURNING, so the caller
// gets the complete stored row.
constexpr std::string_view kInsertFreezeWindowSql = R"(
  INSERT INTO change_freeze_windows (
    team_id, name, environment_id, environment_type, starts_at, ends_at,
    timezone, recurrence, reason, active, created_by)
  VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)
  RETURNING id, team_id, name, environment_id, environment_type, starts_at, ends_at,
    timezone, recurrence, reason, active, created_by, created_at, updated_at)";

// The lock keeps others from changing the window between this read and an update or delete later
// in the same transaction. Outside a transaction it is released as soon as the statement ends.
constexpr std::string_view kLockFreezeWindowSql = R"(
  SELECT id, team_id, name, environment_id, environment_type, starts_at, ends_at,
    timezone, recurrence, reason, active, created_by, created_at, updated_at
  FROM change_freeze_windows
  WHERE id = $1
  FOR UPDATE)";

// A NULL parameter keeps the stored value, so this statement cannot set environment_id,
// environment_type or reason back to NULL. An `active` of false is not NULL and is written. Giving
// an environment_id to a window that had only a type leaves the type in the row, yet
// list_active_freeze_windows then matches that window by its id alone.
constexpr std::string_view kUpdateFreezeWindowSql = R"(
  UPDATE change_freeze_windows
  SET name = COALESCE($2, name),
      environment_id = COALESCE($3, environment_id),
      environment_type = COALESCE($4, environment_type),
      starts_at = COALESCE($5, starts_at),
      ends_at = COALESCE($6, ends_at),
      timezone = COALESCE($7, timezone),
      recurrence = COALESCE($8, recurrence),
      reason = COALESCE($9, reason),
      active = COALESCE($10, active),
      updated_at = NOW()
  WHERE id = $1
  RETURNING id, team_id, name, environment_id, environment_type, starts_at, ends_at,
    timezone, recurrence, reason, active, created_by, created_at, updated_at)";

// RETURNING hands back the window as it was when deleted, so the caller need not read it first to
// know what went.
constexpr std::string_view kDeleteFreezeWindowSql = R"(
  DELETE FROM change_freeze_windows
  WHERE id = $1
  RETURNING id, team_id, name, environment_id, environment_type, starts_at, ends_at,
    timezone, recurrence, reason, active, created_by, created_at, updated_at)";

// PostgreSQL sorts true above false, so DESC puts the active windows first, and within each group
// the latest start comes first.
constexpr std::string_view kTeamFreezeWindowsSql = R"(
  SELECT id, team_id, name, environment_id, environment_type, starts_at, ends_at,
    timezone, recurrence, reason, active, created_by, created_at, updated_at
  FROM change_freeze_windows
  WHERE team_id = $1
  ORDER BY active DESC, starts_at DESC)";

// FOR KEY SHARE blocks the environment's deletion, not its other changes.
constexpr std::string_view kHoldTeamEnvironmentSql = R"(
  SELECT 1 FROM environments WHERE id = $2 AND team_id = $1 FOR KEY SHARE)";

// Lookup is by bare column name, which also fits the query that selects with the fw prefix, since
// the prefix is not part of the result's names. The columns read through the optional readers may
// be NULL.
FreezeWindowRow decode_freeze_window_row(const pqxx::row& row) {
  return FreezeWindowRow{
      .id = read_uuid(row["id"]),
      .team_id = read_uuid(row["team_id"]),
      .name = read_text(row["name"]),
      .environment_id = read_optional_uuid(row["environment_id"]),
      .environment_type = read_optional_text(row["environment_type"]),
      .starts_at = read_timestamp(row["starts_at"]),
      .ends_at = read_timestamp(row["ends_at"]),
      .timezone = read_text(row["timezone"]),
      .recurrence = read_text(row["recurrence"]),
      .reason = read_optional_text(row["reason"]),
      .active = row["active"].as<bool>(),
      .created_by = read_optional_uuid(row["created_by"]),
      .created_at = read_timestamp(row["created_at"]),
      .updated_at = read_timestamp(row["updated_at"]),
  };
}

Result<std::vector<FreezeWindowRow>> decode_freeze_window_rows(Result<pqxx::result> outcome) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    std::vector<FreezeWindowRow> windows;
    windows.reserve(rows->size());
    for (const auto& row : *rows) windows.push_back(decode_freeze_window_row(row));
    return windows;
  });
}

// For statements filtered by id, where the first row is the whole answer. No row is a success
// holding nothing, not an error.
Result<std::optional<FreezeWindowRow>> decode_optional_freeze_window(
    Result<pqxx::result> outcome) {
  auto windows = decode_freeze_window_rows(std::move(outcome));
  if (!windows) return std::unexpected(std::move(windows).error());
  if (windows->empty()) return std::nullopt;
  return std::move(windows->front());
}

// For statements that are expected to return a row: the result type has no way to say "none",
// unlike the optional form above.
Result<FreezeWindowRow> decode_one_freeze_window(Result<pqxx::result> outcome) {
  auto row = one_row(std::move(outcome));
  if (!row) return std::unexpected(std::move(row).error());
  return decoded([&] { return decode_freeze_window_row(*row); });
}

}  // namespace

Result<FreezeWindowRow> insert_freeze_window(Executor& executor, const NewFreezeWindow& window) {
  return decode_one_freeze_window(executor.exec(
      kInsertFreezeWindowSql, window.team_id, window.name, window.environment_id,
      window.environment_type, window.starts_at, window.ends_at, window.timezone,
      window.recurrence, window.reason, window.active, window.created_by));
}

Result<std::optional<FreezeWindowRow>> lock_freeze_window(Executor& executor, const Uuid& id) {
  return decode_optional_freeze_window(executor.exec(kLockFreezeWindowSql, id));
}

// An unknown id cannot be told apart through the return type here. lock_freeze_window can report a
// missing window, and its lock then holds the row until this update.
Result<FreezeWindowRow> update_freeze_window(Executor& executor, const Uuid& id,
                                             const FreezeWindowChange& change) {
  return decode_one_freeze_window(executor.exec(
      kUpdateFreezeWindowSql, id, change.name, change.environment_id, change.environment_type,
      change.starts_at, change.ends_at, change.timezone, change.recurrence, change.reason,
      change.active));
}

Result<std::optional<FreezeWindowRow>> delete_freeze_window(Executor& executor, const Uuid& id) {
  return decode_optional_freeze_window(executor.exec(kDeleteFreezeWindowSql, id));
}

Result<std::vector<FreezeWindowRow>> list_team_freeze_windows(Executor& executor,
                                                              const Uuid& team_id) {
  return decode_freeze_window_rows(executor.exec(kTeamFreezeWindowsSql, team_id));
}

// False covers both an unknown environment and one of another team. On true, the environment
// cannot be deleted until the transaction ends, so a window written in that transaction still
// finds it.
Result<bool> hold_team_environment(Executor& executor, const Uuid& team_id,
                                   const Uuid& environment_id) {
  auto rows = mapped(executor.exec(kHoldTeamEnvironmentSql, team_id, environment_id));
  if (!rows) return std::unexpected(std::move(rows).error());
  return !rows->empty();
}

// A window with an environment_id matches only that environment, whatever type it also stores. One
// without an id matches by type regardless of case: "Production" covers an environment of type
// "production". With neither, it matches nothing. Only the active flag is tested, not the times,
// so a window that is already over or has not begun is listed too.
Result<std::vector<FreezeWindowRow>> list_active_freeze_windows(Executor& executor,
                                                                const Uuid& team_id,
                                                                const Uuid& environment_id) {
  return decode_freeze_window_rows(
      executor.exec(kActiveFreezeWindowsSql, team_id, environment_id));
}

}  // namespace quorvel::db
