/*
 * Deletes a repository or one branch scan in a single statement that also checks the team, and
 * answers the deleted row, or none when nothing matched. The branch statement is assembled on
 * first use from a fixed head and the shared column list of records.hpp.
 */
#include "database/insight/code_refs/deletion_statements.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ranges>
#include <string>
#include <vector>

#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kDeleteRepositorySql = R"(
  DELETE FROM code_ref_repositories WHERE id = $1 AND team_id = $2 RETURNING *)";

// Ends in RETURNING and a space because delete_branch_sql appends the columns directly.
constexpr std::string_view kDeleteBranchSql = R"(
  DELETE FROM code_ref_branches b
   USING code_ref_repositories r
   WHERE b.repository_id = r.id AND r.id = $1 AND r.team_id = $2 AND b.name = $3
   RETURNING )";

// The branch columns as the joined statement names them ("b.id, b.repository_id, ...").
std::string qualified_branch_columns() {
  std::vector<std::string> columns;
  // The prefix is required since id and name exist in both joined tables and would be ambiguous
  // without it. Splitting relies on exactly a comma and one space between the names in
  // kCodeRefBranchColumns.
  for (const auto column : kCodeRefBranchColumns | std::views::split(std::string_view(", "))) {
    columns.push_back(fmt::format("b.{}", std::string_view(column)));
  }
  return fmt::format("{}", fmt::join(columns, ", "));
}

const std::string& delete_branch_sql() {
  static const std::string sql = fmt::format("{}{}", kDeleteBranchSql, qualified_branch_columns());
  return sql;
}

}  // namespace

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
      executor.exec(delete_branch_sql(), repository_id, team_id, branch), decode_code_ref_branch);
}

}  // namespace quorvel::db
