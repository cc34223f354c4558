// What the flag list pages read beside the flags themselves: the stages of a whole page of flags
// with the environment each stage names, in one statement.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/flags/feature_records.hpp"
#include "database/targeting/environment.hpp"

namespace quorvel::db {

// A stage and its environment; none when no environment row has the stage's environment id.
struct StageWithEnvironment {
  FeatureStageRow stage;
  std::optional<EnvironmentRow> environment;
  bool operator==(const StageWithEnvironment&) const = default;
};

// Every stage of the flags, in no defined order; an empty list sends nothing.
Result<std::vector<StageWithEnvironment>> list_stages_with_environments(
    Executor& executor, std::span<const Uuid> feature_ids);

}  // namespace quorvel::db
