// The checks that every change of a flag's dependency list passes before it is stored: the
// dependencies belong to the flag's team, none is the flag itself, the team's graph stays free
// of cycles, and a new dependency serves booleans. Callers run the graph check first and the
// boolean check second, both on the transaction that then stores the list.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/transaction.hpp"

namespace quorvel::logic {

// The most links a dependency chain may have (a flag, the flag it depends on, that flag's
// dependency, ...: 33 flags at most). Far above what flags need, and low enough that the work of
// evaluating a chain stays small. Chains stored before the limit stay as they are.
inline constexpr std::size_t kMaxDependencyDepth = 32;

// `feature_id` is the flag being changed; a flag being created is checked under a fresh id
// that stands for it. Takes the team's dependency-graph lock in `tx` before reading the graph,
// so that two transactions that each add one half of a cycle cannot both pass: the second
// waits for the first to end and then sees its edges. Refusals (InvalidInput):
//   "Feature '<key>' cannot depend on itself"
//   "Dependency '<id>' is not part of team '<team id>' for feature '<key>'"
//   "Dependency cycle detected: <key> -> <key> -> ... -> <first key again>"
//   "Dependency chain too deep for feature '<key>': <n> levels, at most 32 allowed"
// The first failing dependency of the list decides; duplicates count once. The depth is checked
// only when the list adds a dependency the flag does not have yet: the longest chain through
// the flag, from the furthest flag that depends on it down to the furthest flag it depends on.
Result<void> validate_dependency_graph(db::Tx& tx, std::string_view feature_key,
                                       const std::vector<Uuid>& dependency_ids,
                                       const Uuid& team_id, const Uuid& feature_id);

// Only dependencies not among `existing_dependency_ids` are checked: a contextual flag with a
// variant that serves anything but a boolean is refused ("Feature '<key>' cannot depend on
// '<dependency key>': it is a non-boolean flag (variant '<control>' serves <value as JSON>).
// ..."); a simple flag passes whatever its variants hold.
Result<void> validate_boolean_dependencies(db::Executor& executor, std::string_view feature_key,
                                           const std::vector<Uuid>& existing_dependency_ids,
                                           const std::vector<Uuid>& dependency_ids);

// Whether a stage may move from `current` to `requested` (exact words): "Unknown current status:
// <current>" or "Invalid transition: <current> -> <requested>" (InvalidInput) when not.
Result<void> validate_stage_transition(std::string_view current, std::string_view requested);

// Whether the flag may roll out into the environment: no dependency cycle that the flag reaches,
// and every flag it depends on, directly or further down, is a flag of its team that is served
// (switched on, kill switch off) and has an enabled stage in that environment. Refusals are
// InvalidInput "Rollout blocked..." naming the first dependency that fails, in breadth-first
// order.
Result<void> check_dependency_rollout(const db::FeatureRepository& features,
                                      const Uuid& feature_id, const Uuid& environment_id);

}  // namespace quorvel::logic
