// The evaluation of one flag with its dependencies: a depth-first walk over the model in which
// every flag is evaluated at most once, a dependency that does not serve JSON true blocks
// its dependent, and a flag met again on its own path is a cycle.
#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/short_search.hpp"
#include "evaluation/dependencies.hpp"
#include "evaluation/matcher.hpp"

namespace quorvel::evaluation {

namespace {

// A result blocked by `blocking`: value false, reason DISABLED, and the dependencyBlock object
// that tells the dependents why.
EvaluationResult build_evaluation_result(std::string_view flag_key,
                                         const EvaluationFlag& blocking,
                                         EvaluationReason dependency_reason,
                                         std::optional<EvaluationErrorCode> dependency_error_code,
                                         DependencyBlockCode code, std::string message,
                                         std::optional<std::vector<std::string>> cycle_path) {
  // An object's members are kept in byte order of their names, the order they are written in.
  Json block = Json::object();
  block["dependencyId"] = blocking.id;
  block["dependencyKey"] = blocking.key;
  block["code"] = wire_text(code);
  block["message"] = std::move(message);
  block["dependencyReason"] = wire_text(dependency_reason);
  if (dependency_error_code) block["dependencyErrorCode"] = wire_text(*dependency_error_code);
  if (cycle_path) block["cyclePath"] = std::move(*cycle_path);

  EvaluationResult result;
  if (!flag_key.empty()) result.flag_key = flag_key;
  result.reason = EvaluationReason::Disabled;
  result.metadata.emplace();
  result.metadata->emplace(kDependencyBlockKey, std::move(block));
  return result;
}

// The keys from the first flag of `path` with `flag`'s id onwards, then `flag`'s own key.
std::optional<std::vector<std::string>> find_cycle_path(
    std::span<const EvaluationFlag* const> path, const EvaluationFlag& flag) {
  const auto first = std::find_if(path.begin(), path.end(), [&](const EvaluationFlag* entry) {
    return entry->id == flag.id;
  });
  if (first == path.end()) return std::nullopt;
  std::vector<std::string> keys;
  keys.reserve(static_cast<std::size_t>(path.end() - first) + 1);
  for (auto entry = first; entry != path.end(); ++entry) keys.push_back((*entry)->key);
  keys.push_back(flag.key);
  return keys;
}

std::string join_cycle_path(const std::vector<std::string>& keys) {
  return fmt::format("{}", fmt::join(keys, " -> "));
}

// `dependency` is already on the evaluation path.
EvaluationResult cycle_result(const EvaluationState& state, const EvaluationFlag& dependency) {
  auto keys = find_cycle_path(state.path.flags(), dependency);
  if (!keys) keys = std::vector<std::string>{dependency.key, dependency.key};
  std::string message = "Dependency cycle detected: " + join_cycle_path(*keys);
  return build_evaluation_result(state.result_key(), dependency, EvaluationReason::Disabled,
                                 std::nullopt, DependencyBlockCode::DependencyCycleDetected,
                                 std::move(message), std::move(keys));
}

DependencyBlockCode block_code_for(const EvaluationResult& dependency_result) {
  if (dependency_result.metadata && dependency_result.metadata->contains(kDependencyBlockKey)) {
    return DependencyBlockCode::DependencyChainBlocked;
  }
  switch (dependency_result.reason) {
    case EvaluationReason::Static:
      return DependencyBlockCode::DependencyDisabled;
    case EvaluationReason::Disabled:
      return DependencyBlockCode::DependencyStageDisabled;
    case EvaluationReason::Unknown:
      return dependency_result.error_code == EvaluationErrorCode::FlagNotFound
                 ? DependencyBlockCode::DependencyFlagNotFound
                 : DependencyBlockCode::DependencyTargetingMismatch;
    case EvaluationReason::TargetingMatch:
    case EvaluationReason::Split:
      break;
  }
  return DependencyBlockCode::DependencyEvaluationFailed;
}

EvaluationResult dependency_blocked_result(const EvaluationState& state,
                                           const EvaluationFlag& dependency,
                                           const EvaluationResult& dependency_result) {
  std::string message =
      dependency_result.error_code
          ? fmt::format("Dependency '{}' blocked evaluation: reason={}, error={}", dependency.key,
                        wire_text(dependency_result.reason),
                        wire_text(*dependency_result.error_code))
          : fmt::format("Dependency '{}' blocked evaluation: reason={}", dependency.key,
                        wire_text(dependency_result.reason));
  return build_evaluation_result(state.result_key(), dependency, dependency_result.reason,
                                 dependency_result.error_code, block_code_for(dependency_result),
                                 std::move(message), std::nullopt);
}

bool serves_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// What a flag's own stage decides for the input, once its dependencies have passed: the one
// decision that both a result and the answer of whether the flag serves true are read from.
struct StageDecision {
  const EvaluationStage* stage = nullptr;  // the first naming the input's environment, if any
  CriteriaChoice choice;                   // made only for an enabled stage
  // The variant of the chosen control, when the flag has one (else JSON true is served).
  const EvaluationVariant* variant = nullptr;
};

StageDecision decide_stage(const EvaluationFlag& flag, std::string_view bucket_key,
                           const EvaluationInput& input) {
  StageDecision decision;
  const EvaluationStage* const stage = short_search::first_of(
      flag.stages,
      [&](const EvaluationStage& entry) { return entry.environment_id == input.environment_id; });
  if (stage == nullptr) return decision;
  decision.stage = stage;
  if (!stage->enabled) return decision;
  decision.choice = choose_stage_variant(input, bucket_key, stage->criteria);
  if (decision.choice.matched && decision.choice.variant != nullptr) {
    decision.variant = find_variant(flag.variants, *decision.choice.variant);
  }
  return decision;
}

// The result of a flag whose dependencies have all passed, decided by its own stage into `out`,
// a result as default-constructed.
void decide_own_stage(const EvaluationFlag& flag, std::string_view bucket_key,
                      const EvaluationInput& input, std::string_view flag_key,
                      EvaluationResult& out) {
  if (!flag_key.empty()) out.flag_key = flag_key;
  const StageDecision decision = decide_stage(flag, bucket_key, input);
  if (decision.stage == nullptr) {
    out.error_code = EvaluationErrorCode::FlagNotFound;
    return;  // value false, reason UNKNOWN
  }
  if (!decision.stage->enabled) {
    out.reason = EvaluationReason::Disabled;
    return;
  }

  // The chosen control and its value are copied once, straight into the result.
  const CriteriaChoice& choice = decision.choice;
  out.reason = choice.reason;
  if (!choice.matched) return;
  if (choice.variant == nullptr) {
    out.value = true;
    return;
  }
  out.variant = *choice.variant;
  if (decision.variant == nullptr) {
    out.value = true;
  } else {
    out.value = decision.variant->value;
  }
}

// A flag on the path, with the place of the dependency it waits for.
struct EnteredFlag {
  const EvaluationFlag* flag;
  std::string_view bucket_key;
  std::size_t next_dependency = 0;
  // The result of the dependency at `next_dependency` when the walk has just come back from
  // deciding it: the flag reads it here rather than looking it up again.
  const EvaluationResult* decided_dependency = nullptr;
};

// The flags on the path, innermost last; a short walk needs no allocation.
using EvaluationWalk = boost::container::small_vector<EnteredFlag, 8>;

// Where the result of the flag on top of the walk is decided: a new result of the state, or the
// caller's own `root` for the requested flag when the caller takes it away (then it is not among
// the state's results, which no flag reads once the requested one is decided). A flag is entered
// only while it has no result, so it is decided once.
EvaluationResult& result_place(EvaluationState& state, const EvaluationWalk& walk,
                               EvaluationResult* root) {
  if (root != nullptr && walk.size() == 1) return *root;
  return state.results.append(walk.back().flag->id);
}

EvaluationResult* keep(EvaluationState& state, const EvaluationWalk& walk, EvaluationResult* root,
                       EvaluationResult&& result) {
  EvaluationResult& place = result_place(state, walk, root);
  place = std::move(result);
  return &place;
}

// One step of the flag on top of the walk: its result once it is decided, or nullptr when a
// dependency not yet evaluated has been entered above it.
EvaluationResult* advance(EvaluationState& state, EvaluationWalk& walk, EvaluationResult* root) {
  EnteredFlag& entered = walk.back();
  const EvaluationFlag& flag = *entered.flag;
  if (!flag.is_on) {
    EvaluationResult& place = result_place(state, walk, root);
    const std::string_view flag_key = state.result_key();
    if (!flag_key.empty()) place.flag_key = flag_key;
    place.reason = EvaluationReason::Static;
    return &place;
  }

  // The first dependency that does not serve JSON true decides; later ones are not evaluated.
  while (entered.next_dependency < flag.dependencies.size()) {
    const EvaluationFlag& dependency = *flag.dependencies[entered.next_dependency];
    // A dependency just decided above this flag is off the path and has its result.
    const EvaluationResult* result = std::exchange(entered.decided_dependency, nullptr);
    if (result == nullptr) {
      if (state.path.contains(dependency.id)) {
        return keep(state, walk, root, cycle_result(state, dependency));
      }
      result = state.results.find(dependency.id);
    }
    if (result != nullptr) {
      if (!serves_true(result->value)) {
        // Built before it is kept: keeping may move the result it reads.
        return keep(state, walk, root, dependency_blocked_result(state, dependency, *result));
      }
      ++entered.next_dependency;
      continue;
    }
    // Evaluated above this flag (which ends the use of `entered`); its result is handed back
    // when the walk comes back.
    state.path.push(dependency);
    walk.push_back({.flag = &dependency, .bucket_key = dependency.key});
    return nullptr;
  }
  EvaluationResult& place = result_place(state, walk, root);
  decide_own_stage(flag, entered.bucket_key, state.input, state.result_key(), place);
  return &place;
}

}  // namespace

std::optional<std::size_t> EvaluationResults::indexed_place_of(std::string_view id) const {
  const auto found = index_->find(id);
  if (found == index_->end()) return std::nullopt;
  return found->second;
}

const EvaluationResult* EvaluationResults::find(std::string_view id) const {
  const auto place = place_of(id);
  return place ? &entries_[*place].second : nullptr;
}

EvaluationResult* EvaluationResults::find(std::string_view id) {
  const auto place = place_of(id);
  return place ? &entries_[*place].second : nullptr;
}

const EvaluationResult& EvaluationResults::at(std::string_view id) const {
  if (const EvaluationResult* found = find(id)) return *found;
  throw std::out_of_range("no evaluation result for this flag");
}

EvaluationResult& EvaluationResults::insert(std::string_view id, EvaluationResult&& result) {
  if (EvaluationResult* found = find(id)) return *found = std::move(result);
  return append(id, std::move(result));
}

EvaluationResult& EvaluationResults::append(std::string_view id, EvaluationResult&& result) {
  return append(id) = std::move(result);
}

EvaluationResult& EvaluationResults::append(std::string_view id) {
  EvaluationResult& inserted =
      entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(id), std::tuple<>())
          .second;
  if (index_) {
    index_->emplace(id, entries_.size() - 1);
  } else if (entries_.size() > kScannedEntries) {
    index_ = std::make_unique<std::unordered_map<std::string_view, std::size_t>>();
    index_->reserve(entries_.size() * 2);
    for (std::size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].first, i);
  }
  return inserted;
}

void EvaluationPath::index_pushed() {
  if (ids_) {
    ids_->insert(flags_.back()->id);
    return;
  }
  ids_ = std::make_unique<std::unordered_set<std::string_view>>();
  for (const EvaluationFlag* entry : flags_) ids_->insert(entry->id);
}

namespace {

// Depth first over the dependencies of `flag`, which has no result yet and is not on the path,
// each flag left with its result kept as it is decided; `flag`'s own in `root` when there is one.
EvaluationResult& walk_from(const EvaluationFlag& flag, std::string_view bucket_key,
                            EvaluationState& state, EvaluationResult* root) {
  EvaluationWalk walk;
  walk.push_back({.flag = &flag, .bucket_key = bucket_key});
  state.path.push(flag);
  for (;;) {
    EvaluationResult* kept = advance(state, walk, root);
    if (kept == nullptr) continue;
    walk.pop_back();
    state.path.pop();
    if (walk.empty()) return *kept;
    walk.back().decided_dependency = kept;
  }
}

// The walk behind evaluate_flag_recursive; the result it names is one of the state's own.
EvaluationResult& decide(const EvaluationFlag& flag, std::string_view bucket_key,
                         EvaluationState& state) {
  if (EvaluationResult* cached = state.results.find(flag.id)) return *cached;
  // Dependents answer a dependency on the path themselves; only a caller that enters a flag
  // twice gets here.
  if (state.path.contains(flag.id)) return state.entry_cycle.emplace(cycle_result(state, flag));
  return walk_from(flag, bucket_key, state, nullptr);
}

}  // namespace

const EvaluationResult& evaluate_flag_recursive(const EvaluationFlag& flag,
                                                std::string_view bucket_key,
                                                EvaluationState& state) {
  return decide(flag, bucket_key, state);
}

namespace {

// Whether the value decide_own_stage would give `flag` is JSON true.
bool own_stage_serves_true(const EvaluationFlag& flag, std::string_view bucket_key,
                           const EvaluationInput& input) {
  const StageDecision decision = decide_stage(flag, bucket_key, input);
  if (decision.stage == nullptr || !decision.stage->enabled || !decision.choice.matched) {
    return false;
  }
  return decision.variant == nullptr || serves_true(decision.variant->value);
}

// Most flags depend on nothing, or on a few flags that depend on nothing themselves: for those
// the walk below is a plain loop. Each dependency is looked for among the ones before it, so
// the loop takes only a few.
constexpr std::size_t kPlainDependencies = 8;

bool has_plain_dependencies(const EvaluationFlag& flag) {
  const auto depends_on_nothing = [](const EvaluationFlag* dependency) {
    return dependency->dependencies.empty();
  };
  return flag.dependencies.size() <= kPlainDependencies &&
         short_search::all_of(flag.dependencies, depends_on_nothing);
}

// What the walk answers for an `is_on` flag with plain dependencies, with the same flags decided
// in the same order: each dependency once, then the flag's own stage.
bool plain_evaluates_true(const EvaluationInput& input, const EvaluationFlag& flag) {
  const std::span<const EvaluationFlag* const> dependencies = flag.dependencies;
  for (std::size_t i = 0; i < dependencies.size(); ++i) {
    const EvaluationFlag& dependency = *dependencies[i];
    if (dependency.id == flag.id) return false;  // the flag itself, met again: a cycle
    // One named earlier has passed, or the loop would have ended there.
    const auto same_flag = [&](const EvaluationFlag* earlier) {
      return earlier->id == dependency.id;
    };
    if (short_search::any_of(dependencies.first(i), same_flag)) continue;
    if (!dependency.is_on || !own_stage_serves_true(dependency, dependency.key, input)) {
      return false;
    }
  }
  return own_stage_serves_true(flag, input.flag_key, input);
}

}  // namespace

bool evaluates_true(const EvaluationInput& input, const EvaluationFlag& flag) {
  // A flag serves true only when each of its dependencies does, so the first flag of the walk
  // found not to blocks the flag below it on the path, and so on down to the requested one: the
  // answer is false from there, and the walk ends. Until then it enters and decides the flags in
  // the order evaluate_feature_with_dependencies does, each stage with the same work.
  struct Entered {
    const EvaluationFlag* flag;
    std::string_view bucket_key;
    std::size_t next_dependency = 0;
  };
  if (!flag.is_on) return false;
  if (has_plain_dependencies(flag)) return plain_evaluates_true(input, flag);
  boost::container::small_vector<Entered, 8> walk;
  EvaluationPath path;
  // The flags decided so far, all of them serving true: a path that only grows, for its lookup
  // by id (a scan while short, an index past that).
  EvaluationPath passed;
  walk.push_back({.flag = &flag, .bucket_key = input.flag_key});
  path.push(flag);
  for (;;) {
    Entered& entered = walk.back();
    const EvaluationFlag& current = *entered.flag;
    if (entered.next_dependency < current.dependencies.size()) {
      const EvaluationFlag& dependency = *current.dependencies[entered.next_dependency++];
      if (path.contains(dependency.id)) return false;  // a cycle blocks `current`
      if (passed.contains(dependency.id)) continue;
      if (!dependency.is_on) return false;
      path.push(dependency);
      walk.push_back({.flag = &dependency, .bucket_key = dependency.key});
      continue;
    }
    if (!own_stage_serves_true(current, entered.bucket_key, input)) return false;
    walk.pop_back();
    path.pop();
    if (walk.empty()) return true;
    passed.push(current);
  }
}

EvaluationResult evaluate_feature_with_dependencies(const EvaluationInput& input,
                                                    const EvaluationFlag& flag) {
  EvaluationState state(input);
  // Only the root's result leaves the state, so only it is given the key.
  state.keyed_results = false;
  // A new state holds no result and no path, and the root's result is decided straight into
  // the one handed out.
  EvaluationResult result;
  walk_from(flag, input.flag_key, state, &result);
  result.flag_key = input.flag_key;
  return result;
}

}  // namespace quorvel::evaluation
