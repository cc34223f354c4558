// The walk over a flag's dependencies, exposed with its state so that the result of every flag
// an evaluation met can be inspected. Callers evaluate through
// evaluate_feature_with_dependencies (model.hpp).
#pragma once

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "evaluation/model.hpp"

namespace quorvel::evaluation {

// The finished results of one evaluation by flag id. Most closures hold few flags: those are
// kept in a flat list whose first entries live inside it, so that an evaluation allocates nothing
// for them; past a handful an index by id keeps a long chain from costing the square of its
// length. Appending may move the entries: a reference to one lasts until the next insertion.
class EvaluationResults {
 public:
  using Entry = std::pair<std::string_view, EvaluationResult>;

  const EvaluationResult* find(std::string_view id) const;
  EvaluationResult* find(std::string_view id);
  bool contains(std::string_view id) const { return find(id) != nullptr; }
  // Throws std::out_of_range when there is no result for `id`.
  const EvaluationResult& at(std::string_view id) const;
  // Sets the result for `id`.
  EvaluationResult& insert(std::string_view id, EvaluationResult&& result);
  // Adds the result for `id`, which has none yet: the walk decides each flag once, and so spares
  // the search that insert() makes first.
  EvaluationResult& append(std::string_view id, EvaluationResult&& result);
  // The same with a result as default-constructed, to be filled in where it is kept.
  EvaluationResult& append(std::string_view id);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  // Entries past this many are found through an index rather than a scan.
  static constexpr std::size_t kScannedEntries = 16;

 private:
  // Inline: every evaluation looks up each dependency, mostly among a few entries.
  std::optional<std::size_t> place_of(std::string_view id) const {
    if (index_) return indexed_place_of(id);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == id) return i;
    }
    return std::nullopt;
  }
  std::optional<std::size_t> indexed_place_of(std::string_view id) const;

  boost::container::small_vector<Entry, 4> entries_;
  // Place in `entries_` by id; made once there are more entries than a scan finds quickly, so
  // that a short evaluation neither makes nor destroys it.
  std::unique_ptr<std::unordered_map<std::string_view, std::size_t>> index_;
};

// The flags under evaluation, outermost first. The same: a scan while it is short, an index of
// the ids once a long chain makes it deep.
class EvaluationPath {
 public:
  // Inline, as the walk does these for every flag it enters.
  bool contains(std::string_view id) const {
    if (ids_) return ids_->contains(id);
    return std::any_of(flags_.begin(), flags_.end(),
                       [&](const EvaluationFlag* entry) { return entry->id == id; });
  }
  void push(const EvaluationFlag& flag) {
    flags_.push_back(&flag);
    if (ids_ || flags_.size() > EvaluationResults::kScannedEntries) index_pushed();
  }
  void pop() {
    if (ids_) ids_->erase(flags_.back()->id);
    flags_.pop_back();
  }

  std::size_t size() const { return flags_.size(); }
  bool empty() const { return flags_.empty(); }
  std::span<const EvaluationFlag* const> flags() const { return {flags_.data(), flags_.size()}; }

 private:
  // Indexes the id just pushed, or every id once the path has grown past a scan.
  void index_pushed();

  boost::container::small_vector<const EvaluationFlag*, 8> flags_;
  // The ids of `flags_` once it has grown past a scan; a flag is on the path at most once.
  std::unique_ptr<std::unordered_set<std::string_view>> ids_;
};

// The state of one evaluation: created empty for it, discarded with it.
struct EvaluationState {
  explicit EvaluationState(const EvaluationInput& evaluated) : input(evaluated) {}

  const EvaluationInput& input;
  // The finished result of every flag evaluated so far, by flag id. The keys view the ids of
  // the model, which outlives the state.
  EvaluationResults results;
  // The flags under evaluation; their ids are the ids in progress.
  EvaluationPath path;
  // The answer for a flag that is already on the path when it is entered: not a result of the
  // flag, so it is not kept among them.
  std::optional<EvaluationResult> entry_cycle;
  // Whether every result carries the input's flag key. A caller that hands out only the
  // requested flag's result gives it the key itself and spares a copy of it in every other.
  bool keyed_results = true;

  // The flag key the results are made with: the input's, or none when they are not keyed.
  std::string_view result_key() const {
    return keyed_results ? std::string_view(input.flag_key) : std::string_view();
  }
};

// Evaluates `flag`, deciding weighted splits by `bucket_key` (the requested flag key for the
// requested flag, a dependency's own key for a dependency), and every dependency it needs first,
// depth first. The walk keeps its own stack, so a chain of any depth uses none of the thread's.
// The reference stays valid while the state lives and nothing else is evaluated with it; a flag
// evaluated before is answered from the state.
const EvaluationResult& evaluate_flag_recursive(const EvaluationFlag& flag,
                                                std::string_view bucket_key,
                                                EvaluationState& state);

}  // namespace quorvel::evaluation
