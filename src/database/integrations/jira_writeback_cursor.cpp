/*
 * Each function here runs one statement on the caller's executor and turns its outcome into a
 * value or an error. The position has to be created before it can move: the advance is a plain
 * UPDATE, which on an empty table changes nothing and still succeeds.
 */
#include "database/integrations/jira_writeback_cursor.hpp"

#include <string_view>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kReadWritebackCursorSql =
    "SELECT last_created_at FROM jira_writeback_cursor";

// The id is the constant TRUE, so a second insert conflicts with the existing row and counts zero
// rows instead of failing.
constexpr std::string_view kCreateWritebackCursorSql = R"(
  INSERT INTO jira_writeback_cursor (id, last_created_at) VALUES (TRUE, now())
  ON CONFLICT DO NOTHING)";

// With 10:05 stored, an `at` of 10:03 writes 10:05 again, so captures that finish out of order
// cannot rewind the position.
constexpr std::string_view kAdvanceWritebackCursorSql = R"(
  UPDATE jira_writeback_cursor SET last_created_at = GREATEST(last_created_at, $1))";

constexpr std::string_view kDatabaseTimeBeforeSql =
    "SELECT now() - make_interval(secs => $1) AS at";

constexpr std::string_view kJiraShadowUsersSql = "SELECT actor_user_id FROM jira_integrations";

}  // namespace

Result<std::optional<Timestamp>> read_writeback_cursor(Executor& executor) {
  return row_results::first<Timestamp>(
      executor.exec(kReadWritebackCursorSql),
      [](const pqxx::row& row) { return read_timestamp(row["last_created_at"]); });
}

Result<void> create_writeback_cursor(Executor& executor) {
  auto created = affected_rows(executor.exec(kCreateWritebackCursorSql));
  if (!created) return fail(std::move(created).error());
  return {};
}

Result<void> advance_writeback_cursor(Executor& executor, Timestamp at) {
  auto moved = affected_rows(executor.exec(kAdvanceWritebackCursorSql, at));
  if (!moved) return fail(std::move(moved).error());
  return {};
}

Result<Timestamp> database_time_before(Executor& executor, std::chrono::microseconds lag) {
  // make_interval takes fractional seconds, so a lag of 1,500,000 microseconds is bound as 1.5.
  const double seconds = std::chrono::duration<double>(lag).count();
  auto row = one_row(executor.exec(kDatabaseTimeBeforeSql, seconds));
  if (!row) return fail(std::move(row).error());
  return decoded([&] { return read_timestamp((*row)["at"]); });
}

Result<std::vector<Uuid>> list_jira_shadow_user_ids(Executor& executor) {
  return row_results::all<Uuid>(executor.exec(kJiraShadowUsersSql), [](const pqxx::row& row) {
    return read_uuid(row["actor_user_id"]);
  });
}

}  // namespace quorvel::db
