// What the blast-radius preview of a flag change reads: the flag's team and traffic, the
// environments a change would reach, and the clients, contexts and dependency links behind them.
// Every read runs on its own; nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

struct BlastRadiusFeature {
  Uuid id;
  std::string key;
  Uuid team_id;
  std::int64_t evaluation_count_7d = 0;
};

struct BlastRadiusEnvironment {
  Uuid id;
  std::string name;
  std::string environment_type;
  bool operator==(const BlastRadiusEnvironment&) const = default;
};

Result<std::optional<BlastRadiusFeature>> find_blast_radius_feature(Executor& executor,
                                                                    const Uuid& feature_id);

// The team's environments among `ids`, by name; other ids drop out and repeats collapse.
Result<std::vector<BlastRadiusEnvironment>> list_team_environments_among(
    Executor& executor, const Uuid& team_id, const std::vector<Uuid>& ids);

// The environments of the flag's stages, each once, by name.
Result<std::vector<BlastRadiusEnvironment>> list_feature_stage_environments(
    Executor& executor, const Uuid& feature_id);

Result<std::int64_t> count_team_clients_in(Executor& executor, const Uuid& team_id,
                                           const std::vector<Uuid>& environment_ids);

Result<std::int64_t> count_team_contexts(Executor& executor, const Uuid& team_id);

// Links in which the flag depends on another and links in which another depends on it.
Result<std::int64_t> count_feature_dependency_links(Executor& executor, const Uuid& feature_id);

}  // namespace quorvel::db
