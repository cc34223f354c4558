/*
 * Reads the uploaded scans, counts and groups references per flag, and purges stale branch scans.
 * Nested answers are put together in memory from one query per level. read_feature_references
 * streams a flag's references through a cursor, then loads their branches and repositories into a
 * FeatureReferenceScans, which list_feature_references uses to form its groups. The free functions
 * take an Executor, so the same query can serve the pool or a caller's transaction.
 */
#include "database/insight/code_refs/code_refs.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/insight/code_refs/upload_statements.hpp"
#include "database/pool.hpp"
#include "database/row_results.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

// The existence question comes first so that a team that never uploaded does not pay for the
// join: the lateral count only runs when it is true. Without a repository the one row carries
// `scanned` false and no flag; with one, a row per referenced flag (or one row of NULLs when
// none of the flags is referenced).
constexpr std::string_view kCountFeatureReferencesSql = R"(
  SELECT repos.scanned, counts.feature_id, counts.reference_count
    FROM (SELECT EXISTS (SELECT 1 FROM code_ref_repositories WHERE team_id = $1) AS scanned) repos
    LEFT JOIN LATERAL (
      SELECT r.feature_id, COUNT(*)::BIGINT AS reference_count
        FROM code_references r
        JOIN code_ref_branches b ON b.id = r.branch_id
        JOIN code_ref_repositories p ON p.id = b.repository_id
       WHERE repos.scanned AND p.team_id = $1 AND b.name = p.default_branch
         AND r.feature_id = ANY($2::uuid[])
       GROUP BY r.feature_id) counts ON TRUE)";

constexpr std::string_view kTeamRepositoriesSql = R"(
  SELECT * FROM code_ref_repositories WHERE team_id = $1 ORDER BY name)";

// Starts at FROM because code_ref_branch_select puts the column list before it. The sort runs
// across all the repositories asked for, so each one's branches are still in name order after they
// are dealt out by repository.
constexpr std::string_view kRepositoryBranchesSql = R"(
  FROM code_ref_branches WHERE repository_id = ANY($1::uuid[]) ORDER BY name)";

// With $2 false the NOT makes the condition hold for each branch; with $2 true only a branch named
// like its repository's default passes. Sorting by repository and branch before path serves to
// bring a scan's references together, which list_feature_references depends on because it compares
// a reference with the last group only.
constexpr std::string_view kFeatureReferencesSql = R"(
  SELECT cr.id, cr.branch_id, cr.feature_id, cr.feature_key, cr.path, cr.line, cr.kind,
         cr.alias, cr.project, cr.is_test, cr.context
    FROM code_references cr
    JOIN code_ref_branches b ON b.id = cr.branch_id
    JOIN code_ref_repositories r ON r.id = b.repository_id
   WHERE cr.feature_id = $1 AND (NOT $2::bool OR b.name = r.default_branch)
   ORDER BY r.name, b.name, cr.path, cr.line)";

// The references to one flag are read through a cursor this many rows at a time.
constexpr std::size_t kFeatureReferencesPerFetch = 5000;

constexpr std::string_view kBranchesByIdSql = R"(
  FROM code_ref_branches WHERE id = ANY($1::uuid[]))";

constexpr std::string_view kRepositoriesByIdSql = R"(
  SELECT * FROM code_ref_repositories WHERE id = ANY($1::uuid[]))";

// lock_repository appends FOR UPDATE to this text, so it has to remain a plain row query: with an
// aggregate or DISTINCT, PostgreSQL would refuse the lock.
constexpr std::string_view kTeamRepositorySql = R"(
  SELECT * FROM code_ref_repositories WHERE id = $1 AND team_id = $2)";

constexpr std::string_view kFeatureTeamSql = R"(
  SELECT team_id FROM features WHERE id = $1)";

// Only scans of a branch other than the default go; the default branch's scan stays however
// old it is. References follow through the cascade, last-seen marks stay.
constexpr std::string_view kDeleteStaleBranchesSql = R"(
  DELETE FROM code_ref_branches b
   USING code_ref_repositories p
   WHERE p.id = b.repository_id
     AND b.name <> p.default_branch
     AND b.scanned_at < NOW() - make_interval(days => $1::int))";

// Nothing separates the column list from `rest` but the newline that opens each raw string; a
// fragment starting directly with FROM would run into truncated_count.
std::string code_ref_branch_select(std::string_view rest) {
  return fmt::format("SELECT {}{}", kCodeRefBranchColumns, rest);
}

}  // namespace

CodeRefRepository::CodeRefRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<std::optional<CodeRefCounts>> CodeRefRepository::count_feature_references(
    const Uuid& team_id, std::span<const Uuid> feature_ids) const {
  auto rows = mapped(pool_->exec(kCountFeatureReferencesSql, team_id,
                                 std::vector<Uuid>(feature_ids.begin(), feature_ids.end())));
  if (!rows) return fail(std::move(rows.error()));
  // A team with a repository but no matching reference gets one row with scanned true and a NULL
  // flag, which becomes an empty map, not none. If one of two flags is referenced 3 times and the
  // other never, one row arrives and the map holds a single entry, 3.
  return decoded([&] {
    std::optional<CodeRefCounts> counts;
    for (const auto& row : *rows) {
      if (!row["scanned"].as<bool>()) return counts;
      if (!counts) counts.emplace();
      if (row["feature_id"].is_null()) continue;
      counts->emplace(read_uuid(row["feature_id"]), row["reference_count"].as<std::int64_t>());
    }
    return counts;
  });
}

Result<std::vector<CodeRefRepositoryWithBranches>> CodeRefRepository::list_team_repositories(
    const Uuid& team_id) const {
  auto repositories = row_results::all<CodeRefRepositoryRow>(
      pool_->exec(kTeamRepositoriesSql, team_id), decode_code_ref_repository);
  if (!repositories) return std::unexpected(std::move(repositories).error());
  std::vector<Uuid> ids;
  ids.reserve(repositories->size());
  for (const auto& repository : *repositories) ids.push_back(repository.id);
  auto branches = list_repository_branches(*pool_, ids);
  if (!branches) return std::unexpected(std::move(branches).error());

  std::unordered_map<Uuid, std::vector<CodeRefBranchRow>> by_repository;
  for (auto& branch : *branches) by_repository[branch.repository_id].push_back(std::move(branch));
  std::vector<CodeRefRepositoryWithBranches> out;
  out.reserve(repositories->size());
  for (auto& repository : *repositories) {
    // The repository is moved into the entry first, so the lookup below must use
    // entry.repository.id. A repository without scans finds nothing there and keeps its empty
    // list.
    CodeRefRepositoryWithBranches entry{.repository = std::move(repository), .branches = {}};
    if (auto it = by_repository.find(entry.repository.id); it != by_repository.end()) {
      entry.branches = std::move(it->second);
      by_repository.erase(it);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

FeatureReferenceScans::FeatureReferenceScans(std::vector<CodeRefBranchRow> branches,
                                             std::vector<CodeRefRepositoryRow> repositories)
    : branches_(std::move(branches)), repositories_(std::move(repositories)) {
  // The maps point into the member vectors, not the moved-from parameters, so neither vector may
  // change after this. Moving the object keeps the vectors' buffers and with them the pointers; a
  // copy would point into the original, hence the deleted copy constructor.
  for (const auto& branch : branches_) branch_by_id_.emplace(branch.id, &branch);
  for (const auto& repository : repositories_)
    repository_by_id_.emplace(repository.id, &repository);
}

std::optional<FeatureReferenceScans::Scan> FeatureReferenceScans::find(
    const Uuid& branch_id) const {
  const auto branch = branch_by_id_.find(branch_id);
  if (branch == branch_by_id_.end()) return std::nullopt;
  const auto repository = repository_by_id_.find(branch->second->repository_id);
  if (repository == repository_by_id_.end()) return std::nullopt;
  return Scan{.repository = repository->second, .branch = branch->second};
}

Result<std::vector<FeatureReferenceGroup>> CodeRefRepository::list_feature_references(
    const Uuid& feature_id, bool default_branch_only) const {
  // All references are held until the read ends, since their branch and repository rows are only
  // known after the last one.
  std::vector<CodeReferenceRow> references;
  auto scans = read_feature_references(
      feature_id, default_branch_only,
      [&](CodeReferenceRow reference) { references.push_back(std::move(reference)); });
  if (!scans) return std::unexpected(std::move(scans).error());
  std::vector<FeatureReferenceGroup> groups;
  for (auto& reference : references) {
    // Only a change of branch opens a group: branch ids A, A, B give groups of 2 and 1.
    if (!groups.empty() && groups.back().branch.id == reference.branch_id) {
      groups.back().references.push_back(std::move(reference));
      continue;
    }
    const auto scan = scans->find(reference.branch_id);
    // A reference whose scan has gone opens no group, so the next one of that scan fails the
    // comparison above and is skipped here too.
    if (!scan) continue;
    // The rows are copied because `scans` ends with this call, and its pointers with it.
    groups.push_back({.repository = *scan->repository, .branch = *scan->branch, .references = {}});
    groups.back().references.push_back(std::move(reference));
  }
  return groups;
}

Result<FeatureReferenceScans> CodeRefRepository::read_feature_references(
    const Uuid& feature_id, bool default_branch_only,
    const std::function<void(CodeReferenceRow)>& each) const {
  // A cursor declared without WITH HOLD lives only inside its transaction, so the DECLARE and each
  // FETCH run on `tx`, not on the pool. The fixed name causes no conflict between connections, as
  // cursor names belong to one database session.
  static const std::string declare_sql =
      fmt::format("DECLARE feature_references NO SCROLL CURSOR FOR {}", kFeatureReferencesSql);
  static const std::string fetch_sql =
      fmt::format("FETCH FORWARD {} FROM feature_references", kFeatureReferencesPerFetch);
  auto tx = mapped(pool_->begin());
  if (!tx) return std::unexpected(std::move(tx).error());
  if (auto declared = mapped(tx->exec(declare_sql, feature_id, default_branch_only)); !declared) {
    return std::unexpected(std::move(declared).error());
  }
  std::vector<Uuid> branch_ids;
  while (true) {
    auto rows = mapped(tx->exec(fetch_sql));
    if (!rows) return std::unexpected(std::move(rows).error());
    auto read = decoded([&] {
      for (const auto& row : *rows) {
        auto reference = decode_code_reference(row);
        // Comparing with the last id is enough to drop repeats that follow each other; it has to
        // happen before the reference is moved into `each`.
        if (branch_ids.empty() || branch_ids.back() != reference.branch_id) {
          branch_ids.push_back(reference.branch_id);
        }
        each(std::move(reference));
      }
      return rows->size();
    });
    if (!read) return std::unexpected(std::move(read).error());
    // A batch below 5000 is the last: 12000 references take fetches of 5000, 5000 and 2000, while
    // exactly 10000 need a third, empty one.
    if (*read < kFeatureReferencesPerFetch) break;
  }

  static const std::string branches_sql = code_ref_branch_select(kBranchesByIdSql);
  auto branches = row_results::all<CodeRefBranchRow>(tx->exec(branches_sql, branch_ids),
                                                     decode_code_ref_branch);
  if (!branches) return std::unexpected(std::move(branches).error());
  std::vector<Uuid> repository_ids;
  repository_ids.reserve(branches->size());
  // Several branches of one repository repeat its id here; = ANY still returns that row once.
  for (const auto& branch : *branches) repository_ids.push_back(branch.repository_id);
  auto repositories = row_results::all<CodeRefRepositoryRow>(
      tx->exec(kRepositoriesByIdSql, repository_ids), decode_code_ref_repository);
  if (!repositories) return std::unexpected(std::move(repositories).error());
  if (auto committed = mapped(tx->commit()); !committed) {
    return std::unexpected(std::move(committed).error());
  }
  return FeatureReferenceScans(std::move(*branches), std::move(*repositories));
}

Result<std::optional<CodeRefRepositoryRow>> get_code_ref_repository(Executor& executor,
                                                                    const Uuid& team_id,
                                                                    const Uuid& repository_id) {
  return row_results::first<CodeRefRepositoryRow>(
      executor.exec(kTeamRepositorySql, repository_id, team_id), decode_code_ref_repository);
}

Result<std::optional<CodeRefRepositoryRow>> lock_repository(Executor& executor,
                                                            const Uuid& repository_id,
                                                            const Uuid& team_id) {
  // FOR UPDATE waits for another transaction that holds the row, then keeps other writers of it
  // out until this one ends; ordinary reads go on.
  static const std::string sql = fmt::format("{} FOR UPDATE", kTeamRepositorySql);
  return row_results::first<CodeRefRepositoryRow>(executor.exec(sql, repository_id, team_id),
                                                  decode_code_ref_repository);
}

Result<std::vector<CodeRefBranchRow>> list_repository_branches(
    Executor& executor, std::span<const Uuid> repository_ids) {
  static const std::string sql = code_ref_branch_select(kRepositoryBranchesSql);
  return row_results::all<CodeRefBranchRow>(
      executor.exec(sql, std::vector<Uuid>(repository_ids.begin(), repository_ids.end())),
      decode_code_ref_branch);
}

Result<std::optional<CodeRefRepositoryRow>> CodeRefRepository::get_repository(
    const Uuid& team_id, const Uuid& repository_id) const {
  return get_code_ref_repository(*pool_, team_id, repository_id);
}

Result<std::optional<Uuid>> CodeRefRepository::get_feature_team(const Uuid& feature_id) const {
  auto rows = mapped(pool_->exec(kFeatureTeamSql, feature_id));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&]() -> std::optional<Uuid> {
    if (rows->empty()) return std::nullopt;
    return read_uuid((*rows)[0]["team_id"]);
  });
}

Result<std::uint64_t> CodeRefRepository::delete_stale_branches(std::int32_t retention_days) const {
  // The count covers branch rows only, since rows removed by a cascade are not part of a DELETE's
  // affected count. With 0 days, each non-default scan stamped before now goes.
  return affected_rows(pool_->exec(kDeleteStaleBranchesSql, retention_days));
}

Result<std::vector<DeletedFeatureKey>> CodeRefRepository::list_deleted_feature_keys(
    const Uuid& team_id, std::int32_t days) const {
  // The db:: is needed: inside the class the plain name finds this method, which hides the free
  // function.
  return db::list_deleted_feature_keys(*pool_, team_id, days);
}

std::unique_ptr<CodeRefRepository> CodeRefRepository::clone_box() const {
  return std::make_unique<CodeRefRepository>(pool_);
}

}  // namespace quorvel::db
