// The dependency graph of a team as the dependency checks read it: flags with their keys and
// the edges between them, read in two statements without the flags' other columns.
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/flags/feature_repository.hpp"

namespace quorvel::db {
namespace {

// A text of its own in front of the id keeps this lock apart from any other advisory lock
// keyed by a team.
constexpr std::string_view kLockTeamDependencyGraphSql = R"(
  SELECT pg_advisory_xact_lock(hashtextextended('feature_dependency_graph:' || $1::text, 0)))";

constexpr std::string_view kTeamFlagKeysSql = R"(
  SELECT id, key FROM features WHERE team_id = $1 ORDER BY key)";

constexpr std::string_view kTeamDependencyEdgesSql = R"(
  SELECT d.feature_id, d.depends_on_id
    FROM feature_dependencies d JOIN features f ON f.id = d.feature_id
   WHERE f.team_id = $1)";

}  // namespace

Result<void> lock_team_dependency_graph(Tx& tx, const Uuid& team_id) {
  auto locked = mapped(tx.exec(kLockTeamDependencyGraphSql, team_id));
  if (!locked) return std::unexpected(locked.error());
  return {};
}

Result<TeamDependencyGraph> load_team_dependency_graph(Executor& executor, const Uuid& team_id) {
  auto flag_rows = mapped(executor.exec(kTeamFlagKeysSql, team_id));
  if (!flag_rows) return std::unexpected(flag_rows.error());
  auto flags = decoded([&] {
    std::vector<TeamDependencyGraph::Flag> flags;
    flags.reserve(flag_rows->size());
    for (const auto& row : *flag_rows)
      flags.push_back({.id = read_uuid(row[0]), .key = row[1].as<std::string>()});
    return flags;
  });
  if (!flags) return std::unexpected(flags.error());
  auto edges = load_team_dependency_edges(executor, team_id);
  if (!edges) return std::unexpected(edges.error());
  return TeamDependencyGraph{.flags = std::move(*flags), .edges = std::move(*edges)};
}

Result<std::vector<FeatureDependency>> load_team_dependency_edges(Executor& executor,
                                                                  const Uuid& team_id) {
  auto edge_rows = mapped(executor.exec(kTeamDependencyEdgesSql, team_id));
  if (!edge_rows) return std::unexpected(edge_rows.error());
  return decoded([&] {
    std::vector<FeatureDependency> edges;
    edges.reserve(edge_rows->size());
    for (const auto& row : *edge_rows)
      edges.push_back({.feature_id = read_uuid(row[0]), .depends_on_id = read_uuid(row[1])});
    return edges;
  });
}

}  // namespace quorvel::db
