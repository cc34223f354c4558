// What an evaluation reads of the flag tables: the requested flag and every flag it depends on,
// directly or not (its closure), each with its stages, the stages' criteria and, for contextual
// flags, its variants.
//
// Evaluation is the hot path of the server, so the closure is read in a fixed number of
// statements whatever its size or depth, all on the one executor the caller passes (a single
// borrowed connection: the pool tests a connection on every hand-out). The reads of one closure
// are kept prepared on the connection, since planning them anew would cost as much as running
// them. The statements run outside a transaction, one after the other, so a flag changed
// meanwhile may be seen partly before and partly after the change.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/flags/feature_vocabulary.hpp"

namespace quorvel::db {

// A stage as evaluation reads it.
struct EvaluationStageRow {
  Uuid id;
  Uuid environment_id;
  bool enabled = false;
  bool operator==(const EvaluationStageRow&) const = default;
};

// A variant as evaluation reads it.
struct EvaluationVariantRow {
  std::string control;
  nlohmann::json value;
  bool operator==(const EvaluationVariantRow&) const = default;
};

// A flag of the closure: the columns evaluation reads, the flags it depends on, its stages and,
// for a contextual flag, its variants.
struct EvaluationFlagRow {
  Uuid id;
  std::string key;
  FeatureType feature_type = FeatureType::Simple;
  bool active = false;
  // True while the flag is served; false means its kill switch is on.
  bool kill_switch_enabled = false;
  std::vector<Uuid> depends_on;                // by id
  std::vector<EvaluationStageRow> stages;      // by id
  std::vector<EvaluationVariantRow> variants;  // by control; none for a simple flag
  bool operator==(const EvaluationFlagRow&) const = default;
};

struct EvaluationClosure {
  // The requested flag first, then the rest of the closure (each flag once) in no defined order.
  std::vector<EvaluationFlagRow> flags;
  // A flag of the closure depends on this id, which names no flag of the team (the flag went
  // away while the closure was read). The rows of such ids are missing from `flags`.
  std::optional<Uuid> missing_dependency;
};

// The team's flag with exactly this key (case-sensitive) and its whole closure, each flag with
// its stages and variants, in one statement; none when the team has no such flag. A cycle ends
// where it meets a flag already read. Flags of other teams are never read: a dependency on one
// counts as missing.
Result<std::optional<EvaluationClosure>> load_evaluation_closure(Executor& executor,
                                                                 const Uuid& team_id,
                                                                 std::string_view key);

// Every flag of the team with its stages and variants, as the closure's rows are (dependencies
// on flags outside the team are kept as ids: the caller finds them missing), in one statement.
Result<std::vector<EvaluationFlagRow>> load_team_evaluation_flags(Executor& executor,
                                                                  const Uuid& team_id);

// Those of these flags that are flags of the team, in the same shape and one statement; an id
// that names no flag of the team (any more) is left out.
Result<std::vector<EvaluationFlagRow>> load_named_evaluation_flags(Executor& executor,
                                                                   const Uuid& team_id,
                                                                   std::span<const Uuid> flag_ids);

// The criteria of those of these stages that belong to flags of the team, as the feature store
// loads them for evaluation (an IN condition naming a context of the team holds the context's
// values), reading only the contexts that some condition names.
Result<CriteriaByStage> load_evaluation_criteria(Executor& executor, const Uuid& team_id,
                                                 std::span<const Uuid> stage_ids);

}  // namespace quorvel::db
