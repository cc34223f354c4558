/*
 * Answers each question about a flag change's reach with a single SELECT on the executor the
 * caller passes in, so the caller decides on which connection or transaction the reads run. The
 * environment queries share one row decoder and the counting queries share another, while the
 * feature lookup decodes its own row because a missing feature is an ordinary answer there. Query
 * errors are handed back before any row is touched.
 */
#include "database/governance/blast_radius.hpp"

#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kBlastRadiusFeatureSql = R"(
  SELECT id, key, team_id, evaluation_count_7d
  FROM features
  WHERE id = $1)";

// The ids travel as one array parameter. An empty array matches no row, so an empty list gives an
// empty answer and not the whole team.
constexpr std::string_view kTeamEnvironmentsAmongSql = R"(
  SELECT id, name, environment_type
  FROM environments
  WHERE team_id = $1
  AND id = ANY($2::uuid[])
  ORDER BY name)";

// Several stages of a feature can share an environment, and the join gives one row per stage.
// DISTINCT folds them: stages in A, A and B give two rows.
constexpr std::string_view kFeatureStageEnvironmentsSql = R"(
  SELECT DISTINCT e.id, e.name, e.environment_type
  FROM features_pipeline_stages fs
  JOIN environments e ON e.id = fs.environment_id
  WHERE fs.feature_id = $1
  ORDER BY e.name)";

constexpr std::string_view kTeamClientsInSql = R"(
  SELECT COUNT(*) FROM clients WHERE team_id = $1 AND environment_id = ANY($2::uuid[]))";

constexpr std::string_view kTeamContextsSql = R"(
  SELECT COUNT(*) FROM contexts WHERE team_id = $1)";

// A row is counted once for either side of the link. For feature A, the rows A to B and C to A
// give 2.
constexpr std::string_view kFeatureDependencyLinksSql = R"(
  SELECT COUNT(*) FROM feature_dependencies WHERE feature_id = $1 OR depends_on_id = $1)";

// Both environment queries must keep returning columns named id, name and environment_type,
// because the rows are read by name here.
Result<std::vector<BlastRadiusEnvironment>> decode_blast_radius_environments(
    Result<pqxx::result> outcome) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    std::vector<BlastRadiusEnvironment> environments;
    environments.reserve(rows->size());
    for (const auto& row : *rows) {
      environments.push_back(BlastRadiusEnvironment{.id = read_uuid(row["id"]),
                                                    .name = read_text(row["name"]),
                                                    .environment_type =
                                                        read_text(row["environment_type"])});
    }
    return environments;
  });
}

// COUNT(*) without GROUP BY yields exactly one row, so "nothing matched" arrives as 0 and not as a
// missing row. The column has no alias and is read by position.
Result<std::int64_t> decode_blast_radius_count(Result<pqxx::result> outcome) {
  auto row = one_row(std::move(outcome));
  if (!row) return std::unexpected(std::move(row).error());
  return decoded([&] { return (*row)[0].as<std::int64_t>(); });
}

}  // namespace

Result<std::optional<BlastRadiusFeature>> find_blast_radius_feature(Executor& executor,
                                                                    const Uuid& feature_id) {
  auto rows = mapped(executor.exec(kBlastRadiusFeatureSql, feature_id));
  if (!rows) return std::unexpected(std::move(rows).error());
  // The return type is spelled out because the two returns, nullopt and a feature, would not
  // deduce to one type.
  return decoded([&]() -> std::optional<BlastRadiusFeature> {
    if (rows->empty()) return std::nullopt;
    const auto row = (*rows)[0];
    return BlastRadiusFeature{.id = read_uuid(row["id"]),
                              .key = read_text(row["key"]),
                              .team_id = read_uuid(row["team_id"]),
                              .evaluation_count_7d = row["evaluation_count_7d"].as<std::int64_t>()};
  });
}

Result<std::vector<BlastRadiusEnvironment>> list_team_environments_among(
    Executor& executor, const Uuid& team_id, const std::vector<Uuid>& ids) {
  return decode_blast_radius_environments(executor.exec(kTeamEnvironmentsAmongSql, team_id, ids));
}

Result<std::vector<BlastRadiusEnvironment>> list_feature_stage_environments(
    Executor& executor, const Uuid& feature_id) {
  return decode_blast_radius_environments(executor.exec(kFeatureStageEnvironmentsSql, feature_id));
}

Result<std::int64_t> count_team_clients_in(Executor& executor, const Uuid& team_id,
                                           const std::vector<Uuid>& environment_ids) {
  return decode_blast_radius_count(executor.exec(kTeamClientsInSql, team_id, environment_ids));
}

Result<std::int64_t> count_team_contexts(Executor& executor, const Uuid& team_id) {
  return decode_blast_radius_count(executor.exec(kTeamContextsSql, team_id));
}

Result<std::int64_t> count_feature_dependency_links(Executor& executor, const Uuid& feature_id) {
  return decode_blast_radius_count(executor.exec(kFeatureDependencyLinksSql, feature_id));
}

}  // namespace quorvel::db
