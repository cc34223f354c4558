#include "database/insight/code_refs.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/pool.hpp"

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

}  // namespace

CodeRefRepository::CodeRefRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<std::optional<CodeRefCounts>> CodeRefRepository::count_feature_references(
    const Uuid& team_id, std::span<const Uuid> feature_ids) const {
  auto rows = mapped(pool_->exec(kCountFeatureReferencesSql, team_id,
                                 std::vector<Uuid>(feature_ids.begin(), feature_ids.end())));
  if (!rows) return fail(std::move(rows.error()));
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

std::unique_ptr<CodeRefRepository> CodeRefRepository::clone_box() const {
  return std::make_unique<CodeRefRepository>(pool_);
}

}  // namespace quorvel::db
