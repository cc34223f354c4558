/*
 * Reads one flag by id to learn its team, then all flags of that team, each with a single
 * statement on the caller's executor. Both decode their rows by position, so the select lists and
 * the indexes must stay in step.
 */
#include "database/flags/dependency_impact.hpp"

#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"

namespace quorvel::db {
namespace {

// Not limited to a team, since the team is what the caller wants to learn from the id.
constexpr std::string_view kImpactSubjectSql =
    "SELECT id, key, team_id FROM features WHERE id = $1";

constexpr std::string_view kImpactTeamFlagsSql =
    "SELECT id, key, lifecycle_stage, active FROM features WHERE team_id = $1";

}  // namespace

Result<std::optional<DependencyImpactSubject>> load_dependency_impact_subject(Executor& executor,
                                                                              const Uuid& id) {
  auto rows = mapped(executor.exec(kImpactSubjectSql, id));
  if (!rows) return std::unexpected(rows.error());
  // The empty check sits inside the decoder so that both returns have the same optional type; no
  // row is a normal answer here, not NotFound.
  return decoded([&] {
    if (rows->empty()) return std::optional<DependencyImpactSubject>();
    const auto row = (*rows)[0];
    return std::optional<DependencyImpactSubject>(DependencyImpactSubject{
        .id = read_uuid(row[0]), .key = read_text(row[1]), .team_id = read_uuid(row[2])});
  });
}

// A team without flags and a team id that does not exist both give an empty list.
Result<std::vector<DependencyImpactFlag>> load_dependency_impact_flags(Executor& executor,
                                                                       const Uuid& team_id) {
  auto rows = mapped(executor.exec(kImpactTeamFlagsSql, team_id));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    std::vector<DependencyImpactFlag> flags;
    flags.reserve(rows->size());
    for (const auto& row : *rows) {
      flags.push_back(DependencyImpactFlag{.id = read_uuid(row[0]),
                                           .key = read_text(row[1]),
                                           .lifecycle_stage = read_text(row[2]),
                                           .active = row[3].as<bool>()});
    }
    return flags;
  });
}

}  // namespace quorvel::db
