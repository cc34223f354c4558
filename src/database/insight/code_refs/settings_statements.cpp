/*
 * Locks a code-reference repository row, overwrites its settings and reads it back with its
 * branches. None of the functions commits or opens a transaction, so the lock taken by the first
 * covers the update and the final read only if all three get the same transaction as executor.
 */
#include "database/insight/code_refs/settings_statements.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "database/error_mapping.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

// The team is part of the condition, so another team's row is neither returned nor locked. Outside
// a transaction block the lock would end with the statement.
constexpr std::string_view kLockRepositorySql = R"(
  SELECT * FROM code_ref_repositories WHERE id = $1 AND team_id = $2 FOR UPDATE)";

// Filters on the id alone, so the team check rests on lock_repository having run first. All three
// settings are overwritten, and a caller that changes one must pass the current values of the
// others.
constexpr std::string_view kUpdateRepositorySettingsSql = R"(
  UPDATE code_ref_repositories
  SET default_branch = $2, browse_url_template = $3, settings_pinned = $4
  WHERE id = $1
  RETURNING *)";

constexpr std::string_view kRepositorySql = R"(
  SELECT * FROM code_ref_repositories WHERE id = $1)";

// The tail of a statement; read_repository_with_branches puts the SELECT and the column list in
// front.
constexpr std::string_view kRepositoryBranchesByNameSql = R"(
  FROM code_ref_branches WHERE repository_id = $1 ORDER BY name)";

}  // namespace

Result<std::optional<CodeRefRepositoryRow>> lock_repository(Executor& executor,
                                                            const Uuid& repository_id,
                                                            const Uuid& team_id) {
  return row_results::first<CodeRefRepositoryRow>(
      executor.exec(kLockRepositorySql, repository_id, team_id), decode_code_ref_repository);
}

Result<CodeRefRepositoryRow> update_repository_settings(
    Executor& executor, const Uuid& repository_id, const std::string& default_branch,
    const std::optional<std::string>& browse_url_template, bool settings_pinned) {
  auto row = one_row(executor.exec(kUpdateRepositorySettingsSql, repository_id, default_branch,
                                   browse_url_template, settings_pinned));
  if (!row) return std::unexpected(std::move(row).error());
  return decoded([&] { return decode_code_ref_repository(*row); });
}

Result<std::optional<CodeRefRepositoryWithBranches>> read_repository_with_branches(
    Executor& executor, const Uuid& repository_id) {
  auto repository = row_results::first<CodeRefRepositoryRow>(
      executor.exec(kRepositorySql, repository_id), decode_code_ref_repository);
  if (!repository) return std::unexpected(std::move(repository).error());
  // An unknown id is a success without a value, and the branches are not queried.
  if (!*repository) return std::optional<CodeRefRepositoryWithBranches>();
  static const std::string branches_sql =
      fmt::format("SELECT {}{}", kCodeRefBranchColumns, kRepositoryBranchesByNameSql);
  auto branches = row_results::all<CodeRefBranchRow>(executor.exec(branches_sql, repository_id),
                                                     decode_code_ref_branch);
  if (!branches) return std::unexpected(std::move(branches).error());
  return std::optional<CodeRefRepositoryWithBranches>(CodeRefRepositoryWithBranches{
      .repository = std::move(**repository), .branches = std::move(*branches)});
}

}  // namespace quorvel::db
