// Loading a flag for evaluation: the team's flag with a given key and every flag it depends on,
// directly or not, as the flat definitions from which the evaluation model is built. The stored
// records move into the definitions; their texts are not copied again.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/delivery/evaluation_definitions.hpp"
#include "evaluation/model.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

// The read that failed, for the log line of the answer. The flag's lookup reads the closure's
// stages and variants too, so their failures are the lookup's.
enum class EvaluationLoadStep { Feature, Dependency, Criteria };

struct EvaluationLoadFailure {
  EvaluationLoadStep step;
  ServiceError error;

  // "Failed to load feature: ", "Failed to load dependency: " or "Failed to load stage
  // criteria: ".
  std::string_view prefix() const;
  // The prefix and the error's text.
  std::string message() const;
};

struct LoadedEvaluationFlag {
  Uuid id;
  std::string key;  // as stored
  evaluation::FlagDefinitions definitions;  // the requested flag's and its whole closure's
};

// The flat definition of a stored flag; its stages take their criteria out of `criteria`.
evaluation::FlagDefinition to_flag_definition(db::EvaluationFlagRow&& flag,
                                              db::CriteriaByStage& criteria);

// None when the team has no flag with exactly this key (case-sensitive). All reads run on one
// borrowed connection: the flag with its closure, stages and variants in one statement, then the
// stages' criteria (one statement when the stages have none, three when they have some, one more
// when a rule may name a context), however large the closure. The first failing read ends the load. A dependency that names no flag of the team fails it (step
// Dependency, NotFound carrying that id).
std::expected<std::optional<LoadedEvaluationFlag>, EvaluationLoadFailure>
load_evaluation_definitions(db::Pool& pool, const Uuid& team_id, std::string_view key);

}  // namespace quorvel::logic
