// The walk over a flag's dependencies, exposed with its state so that the result of every flag
// an evaluation met can be inspected. Callers evaluate through
// evaluate_feature_with_dependencies (model.hpp).
#pragma once

#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "evaluation/model.hpp"

namespace quorvel::evaluation {

// The state of one evaluation: created empty for it, discarded with it.
struct EvaluationState {
  explicit EvaluationState(const EvaluationInput& evaluated) : input(evaluated) {}

  const EvaluationInput& input;
  // The finished result of every flag evaluated so far, by flag id. The keys view the ids of
  // the model, which outlives the state.
  std::unordered_map<std::string_view, EvaluationResult> results;
  // The flags under evaluation, outermost first; their ids are the ids in progress.
  std::vector<const EvaluationFlag*> path;
  // The answer for a flag that is already on the path when it is entered: not a result of the
  // flag, so it is not kept among them.
  std::optional<EvaluationResult> entry_cycle;

  bool on_path(const EvaluationFlag& flag) const;
};

// Evaluates `flag`, deciding weighted splits by `bucket_key` (the requested flag key for the
// requested flag, a dependency's own key for a dependency). The reference stays valid while
// the state lives; a flag evaluated before is answered from the state.
const EvaluationResult& evaluate_flag_recursive(const EvaluationFlag& flag,
                                                std::string_view bucket_key,
                                                EvaluationState& state);

}  // namespace quorvel::evaluation
