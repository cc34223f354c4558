// The walk over a flag's dependencies, exposed with its state so that the result of every flag
// an evaluation met can be inspected. Callers evaluate through
// evaluate_feature_with_dependencies (model.hpp).
#pragma once

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "evaluation/model.hpp"

namespace quorvel::evaluation {

// The finished results of one evaluation by flag id. A closure holds few flags, so they are kept
// in a flat list whose first entries live inside it: an evaluation allocates nothing for them.
// Appending may move the entries: a reference to one lasts until the next insertion.
class EvaluationResults {
 public:
  using Entry = std::pair<std::string_view, EvaluationResult>;

  const EvaluationResult* find(std::string_view id) const;
  EvaluationResult* find(std::string_view id);
  bool contains(std::string_view id) const { return find(id) != nullptr; }
  // Throws std::out_of_range when there is no result for `id`.
  const EvaluationResult& at(std::string_view id) const;
  // Sets the result for `id`.
  EvaluationResult& insert(std::string_view id, EvaluationResult result);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  boost::container::small_vector<Entry, 4> entries_;
};

// The state of one evaluation: created empty for it, discarded with it.
struct EvaluationState {
  explicit EvaluationState(const EvaluationInput& evaluated) : input(evaluated) {}

  const EvaluationInput& input;
  // The finished result of every flag evaluated so far, by flag id. The keys view the ids of
  // the model, which outlives the state.
  EvaluationResults results;
  // The flags under evaluation, outermost first; their ids are the ids in progress.
  boost::container::small_vector<const EvaluationFlag*, 8> path;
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
