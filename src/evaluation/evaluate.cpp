// The evaluation of one flag with its dependencies: a depth-first walk over the model in which
// every flag is evaluated at most once, a dependency that does not serve JSON true blocks
// its dependent, and a flag met again on its own path is a cycle.
#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "evaluation/dependencies.hpp"
#include "evaluation/matcher.hpp"

namespace quorvel::evaluation {

namespace {

// Results and paths longer than this are searched through an index rather than scanned.
constexpr std::size_t kScannedEntries = 16;

EvaluationResult unblocked_result(std::string_view flag_key, Json value, EvaluationReason reason,
                                  std::optional<EvaluationErrorCode> error_code = std::nullopt) {
  EvaluationResult result;
  if (!flag_key.empty()) result.flag_key = flag_key;
  result.value = std::move(value);
  result.reason = reason;
  result.error_code = error_code;
  return result;
}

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

// The result of a flag whose dependencies have all passed: its own stage decides.
EvaluationResult own_stage_result(const EvaluationFlag& flag, std::string_view bucket_key,
                                  const EvaluationInput& input, std::string_view flag_key) {
  const auto stage = std::find_if(
      flag.stages.begin(), flag.stages.end(),
      [&](const EvaluationStage& entry) { return entry.environment_id == input.environment_id; });
  if (stage == flag.stages.end()) {
    return unblocked_result(flag_key, false, EvaluationReason::Unknown,
                            EvaluationErrorCode::FlagNotFound);
  }
  if (!stage->enabled) return unblocked_result(flag_key, false, EvaluationReason::Disabled);

  CriteriaMatch match = match_stage_criteria(input, bucket_key, stage->criteria);
  if (!match.matched) return unblocked_result(flag_key, false, match.reason);
  EvaluationResult result =
      unblocked_result(flag_key, resolve_variant_value(flag.variants, match.variant), match.reason);
  result.variant = std::move(match.variant);
  return result;
}

// A flag on the path, with the place of the dependency it waits for.
struct EnteredFlag {
  const EvaluationFlag* flag;
  std::string_view bucket_key;
  std::size_t next_dependency = 0;
};

// The flags on the path, innermost last; a short walk needs no allocation.
using EvaluationWalk = boost::container::small_vector<EnteredFlag, 8>;

// Keeps `result` as the result of `flag`, built straight in the call rather than handed through
// the walk. A flag is entered only while it has no result, so it is decided once.
EvaluationResult* keep(EvaluationState& state, const EvaluationFlag& flag,
                       EvaluationResult&& result) {
  return &state.results.append(flag.id, std::move(result));
}

// One step of the flag on top of the walk: its kept result once it is decided, or nullptr when a
// dependency not yet evaluated has been entered above it (which ends the use of `entered`).
EvaluationResult* advance(EnteredFlag& entered, EvaluationState& state, EvaluationWalk& walk) {
  const EvaluationFlag& flag = *entered.flag;
  if (!flag.is_on) {
    return keep(state, flag,
                unblocked_result(state.result_key(), false, EvaluationReason::Static));
  }

  // The first dependency that does not serve JSON true decides; later ones are not evaluated.
  while (entered.next_dependency < flag.dependencies.size()) {
    const EvaluationFlag& dependency = *flag.dependencies[entered.next_dependency];
    if (state.path.contains(dependency.id)) {
      return keep(state, flag, cycle_result(state, dependency));
    }
    if (const EvaluationResult* result = state.results.find(dependency.id)) {
      if (!serves_true(result->value)) {
        return keep(state, flag, dependency_blocked_result(state, dependency, *result));
      }
      ++entered.next_dependency;
      continue;
    }
    // Evaluated above this flag; its result is read here when the walk comes back.
    state.path.push(dependency);
    walk.push_back({.flag = &dependency, .bucket_key = dependency.key});
    return nullptr;
  }
  return keep(state, flag,
              own_stage_result(flag, entered.bucket_key, state.input, state.result_key()));
}

}  // namespace

std::optional<std::size_t> EvaluationResults::place_of(std::string_view id) const {
  if (!index_.empty()) {
    const auto found = index_.find(id);
    if (found == index_.end()) return std::nullopt;
    return found->second;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == id) return i;
  }
  return std::nullopt;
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
  EvaluationResult& inserted = entries_.emplace_back(id, std::move(result)).second;
  if (!index_.empty()) {
    index_.emplace(id, entries_.size() - 1);
  } else if (entries_.size() > kScannedEntries) {
    index_.reserve(entries_.size() * 2);
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }
  return inserted;
}

bool EvaluationPath::contains(std::string_view id) const {
  if (indexed_) return ids_.contains(id);
  return std::any_of(flags_.begin(), flags_.end(),
                     [&](const EvaluationFlag* entry) { return entry->id == id; });
}

void EvaluationPath::push(const EvaluationFlag& flag) {
  flags_.push_back(&flag);
  if (indexed_) {
    ids_.insert(flag.id);
  } else if (flags_.size() > kScannedEntries) {
    for (const EvaluationFlag* entry : flags_) ids_.insert(entry->id);
    indexed_ = true;
  }
}

void EvaluationPath::pop() {
  if (indexed_) ids_.erase(flags_.back()->id);
  flags_.pop_back();
}

namespace {

// The walk behind evaluate_flag_recursive; the result it names is one of the state's own.
EvaluationResult& decide(const EvaluationFlag& flag, std::string_view bucket_key,
                         EvaluationState& state) {
  if (EvaluationResult* cached = state.results.find(flag.id)) return *cached;
  // Dependents answer a dependency on the path themselves; only a caller that enters a flag
  // twice gets here.
  if (state.path.contains(flag.id)) return state.entry_cycle.emplace(cycle_result(state, flag));

  // Depth first over the dependencies, each flag left with its result kept as it is decided.
  EvaluationWalk walk;
  walk.push_back({.flag = &flag, .bucket_key = bucket_key});
  state.path.push(flag);
  for (;;) {
    EvaluationResult* kept = advance(walk.back(), state, walk);
    if (kept == nullptr) continue;
    walk.pop_back();
    state.path.pop();
    if (walk.empty()) return *kept;
  }
}

}  // namespace

const EvaluationResult& evaluate_flag_recursive(const EvaluationFlag& flag,
                                                std::string_view bucket_key,
                                                EvaluationState& state) {
  return decide(flag, bucket_key, state);
}

EvaluationResult evaluate_feature_with_dependencies(const EvaluationInput& input,
                                                    const EvaluationFlag& flag) {
  EvaluationState state(input);
  // Only the root's result leaves the state, so only it is given the key.
  state.keyed_results = false;
  // The state ends here, so the root's result is handed out rather than copied.
  EvaluationResult result = std::move(decide(flag, input.flag_key, state));
  result.flag_key = input.flag_key;
  return result;
}

}  // namespace quorvel::evaluation
