/*
 * Runs the administrative changes to a scanned repository on the executor it is handed, and
 * answers the affected row through RETURNING, so no second read is needed. A settings change
 * expects its row to exist, so lock_repository goes first in the same transaction; the two
 * deletions check the team inside their WHERE and answer none when nothing matched.
 */
#include "database/insight/code_refs/admin_statements.hpp"

#include <string_view>
#include <utility>

#include "database/error_mapping.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

// Only the id selects the row, with no team check, so the caller must have settled whose
// repository it is.
constexpr std::string_view kUpdateRepositorySettingsSql = R"(
  UPDATE code_ref_repositories
  SET default_branch = $2, browse_url_template = $3, settings_pinned = $4
  WHERE id = $1
  RETURNING *)";

constexpr std::string_view kDeleteRepositorySql = R"(
  DELETE FROM code_ref_repositories WHERE id = $1 AND team_id = $2 RETURNING *)";

// RETURNING b.* leaves out the joined repository's columns: both tables have an id and a name, and
// the decoder finds columns by name.
constexpr std::string_view kDeleteBranchSql = R"(
  DELETE FROM code_ref_branches b
   USING code_ref_repositories r
   WHERE b.repository_id = r.id AND r.id = $1 AND r.team_id = $2 AND b.name = $3
   RETURNING b.*)";

}  // namespace

Result<CodeRefRepositoryRow> update_repository_settings(
    Executor& executor, const Uuid& repository_id, const std::string& default_branch,
    const std::optional<std::string>& browse_url_template, bool settings_pinned) {
  // An empty result is an error here, where the deletions below answer none.
  auto row = one_row(executor.exec(kUpdateRepositorySettingsSql, repository_id, default_branch,
                                   browse_url_template, settings_pinned));
  if (!row) return std::unexpected(std::move(row).error());
  return decoded([&] { return decode_code_ref_repository(*row); });
}

Result<std::optional<CodeRefRepositoryRow>> delete_code_ref_repository_row(
    Executor& executor, const Uuid& repository_id, const Uuid& team_id) {
  return row_results::first<CodeRefRepositoryRow>(
      executor.exec(kDeleteRepositorySql, repository_id, team_id), decode_code_ref_repository);
}

Result<std::optional<CodeRefBranchRow>> delete_code_ref_branch_row(Executor& executor,
                                                                   const Uuid& repository_id,
                                                                   const Uuid& team_id,
                                                                   std::string_view branch) {
  return row_results::first<CodeRefBranchRow>(
      executor.exec(kDeleteBranchSql, repository_id, team_id, branch), decode_code_ref_branch);
}

}  // namespace quorvel::db
