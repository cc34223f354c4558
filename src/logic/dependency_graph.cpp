/*
 * Checks the dependencies proposed for a flag with two separate tests, each reporting a refusal as
 * an invalid-input error. validate_dependency_graph runs in the caller's transaction: it loads the
 * team's stored flags and edges, puts the proposed list in place of the changed flag's edges, and
 * searches the numbered result for a cycle. validate_boolean_dependencies looks at newly added
 * dependencies and refuses those with a non-boolean variant, unless the flag is a simple one.
 * Neither stores the proposed list.
 */
#include "logic/dependency_graph.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "database/feature_repository.hpp"

namespace quorvel::logic {
namespace {

// The graph with its flags numbered, so that the search works on plain vectors.
struct NumberedDependencyGraph {
  // ids[i] and edges[i] both describe flag i, and index_of is the way back from id to i; number()
  // grows all three together.
  std::vector<Uuid> ids;
  std::vector<std::vector<std::size_t>> edges;
  std::unordered_map<Uuid, std::size_t> index_of;

  // Returns the number an id already has, or gives it the next one. A new id may reallocate edges,
  // so both ends of an edge are numbered before edges is indexed.
  std::size_t number(const Uuid& id) {
    auto [slot, added] = index_of.try_emplace(id, ids.size());
    if (added) {
      ids.push_back(id);
      edges.emplace_back();
    }
    return slot->second;
  }
};

// Depth-first with an explicit stack, so that a chain of any length cannot exhaust the thread's
// stack. Answers the first cycle met, starting and ending with the same flag.
std::optional<std::vector<std::size_t>> find_dependency_cycle(
    const NumberedDependencyGraph& graph) {
  // InProgress flags are on the open path, so an edge to one closes a cycle. From a Done flag
  // every edge has been followed without meeting one, so it is not entered again: with A -> B -> D
  // and A -> C -> D, D is Done when C reaches it, and no cycle is reported.
  enum class Mark : std::uint8_t { Unvisited, InProgress, Done };
  std::vector<Mark> marks(graph.ids.size(), Mark::Unvisited);
  // The open path: each flag with the index of its next edge to follow.
  std::vector<std::pair<std::size_t, std::size_t>> path;
  std::vector<std::size_t> place_on_path(graph.ids.size(), 0);

  for (std::size_t start = 0; start < graph.ids.size(); ++start) {
    if (marks[start] != Mark::Unvisited) continue;
    marks[start] = Mark::InProgress;
    place_on_path[start] = 0;
    path.emplace_back(start, 0);
    while (!path.empty()) {
      // These refer into path, and the emplace_back below can invalidate them. The edge counter is
      // therefore advanced before it, and neither is used after it.
      auto& [node, next_edge] = path.back();
      if (next_edge == graph.edges[node].size()) {
        marks[node] = Mark::Done;
        path.pop_back();
        continue;
      }
      const std::size_t target = graph.edges[node][next_edge++];
      if (marks[target] == Mark::InProgress) {
        std::vector<std::size_t> cycle;
        // With the path A, B, C and an edge C -> B, B's place is 1: the loop yields B, C and the
        // last push adds B again. A only leads to the cycle and is left out.
        for (std::size_t i = place_on_path[target]; i < path.size(); ++i)
          cycle.push_back(path[i].first);
        cycle.push_back(target);
        return cycle;
      }
      if (marks[target] == Mark::Unvisited) {
        marks[target] = Mark::InProgress;
        place_on_path[target] = path.size();
        path.emplace_back(target, 0);
      }
    }
  }
  return std::nullopt;
}

std::vector<Uuid> unique_in_order(const std::vector<Uuid>& ids) {
  std::vector<Uuid> kept;
  std::unordered_set<Uuid> seen;
  for (const auto& id : ids)
    if (seen.insert(id).second) kept.push_back(id);
  return kept;
}

}  // namespace

Result<void> validate_dependency_graph(db::Tx& tx, std::string_view feature_key,
                                       const std::vector<Uuid>& dependency_ids,
                                       const Uuid& team_id, const Uuid& feature_id) {
  // Locked before loading, since edges read ahead of the lock could miss those a concurrent change
  // stores.
  if (auto locked = db::lock_team_dependency_graph(tx, team_id); !locked)
    return fail(std::move(locked).error());
  auto stored = db::load_team_dependency_graph(tx, team_id);
  if (!stored) return fail(std::move(stored).error());

  std::unordered_map<Uuid, std::string> key_of;
  key_of.reserve(stored->flags.size() + 1);
  for (auto& flag : stored->flags) key_of.emplace(flag.id, std::move(flag.key));
  // Gives a flag that is not stored yet a name for the messages; a key already loaded is kept.
  key_of.try_emplace(feature_id, std::string(feature_key));

  for (const auto& dependency : dependency_ids) {
    // Has to be tested by itself, because key_of contains the changed flag by now and the
    // membership test below would let it through.
    if (dependency == feature_id)
      return fail(ServiceError::invalid_input(
          fmt::format("Feature '{}' cannot depend on itself", feature_key)));
    if (!key_of.contains(dependency))
      return fail(ServiceError::invalid_input(
          fmt::format("Dependency '{}' is not part of team '{}' for feature '{}'",
                      dependency.to_string(), team_id.to_string(), feature_key)));
  }

  NumberedDependencyGraph graph;
  graph.index_of.reserve(key_of.size());
  // Numbered first, the changed flag is 0 and the search starts from it. If A -> B and B -> C are
  // stored and C is to depend on A, the message reads "C -> A -> B -> C".
  const std::size_t changed = graph.number(feature_id);
  for (const auto& edge : stored->edges) {
    // The list being checked replaces what is stored for the changed flag.
    if (edge.feature_id == feature_id) continue;
    const std::size_t from = graph.number(edge.feature_id);
    const std::size_t to = graph.number(edge.depends_on_id);
    graph.edges[from].push_back(to);
  }
  for (const auto& dependency : unique_in_order(dependency_ids)) {
    const std::size_t to = graph.number(dependency);
    graph.edges[changed].push_back(to);
  }

  const auto cycle = find_dependency_cycle(graph);
  if (!cycle) return {};
  std::vector<std::string> names;
  names.reserve(cycle->size());
  for (const std::size_t node : *cycle) {
    const Uuid& id = graph.ids[node];
    const auto key = key_of.find(id);
    // An edge may name a flag that is not among the loaded ones; its id then stands in for the
    // key.
    names.push_back(key != key_of.end() ? key->second : id.to_string());
  }
  return fail(ServiceError::invalid_input(
      fmt::format("Dependency cycle detected: {}", fmt::join(names, " -> "))));
}

Result<void> validate_boolean_dependencies(db::Executor& executor, std::string_view feature_key,
                                           const std::vector<Uuid>& existing_dependency_ids,
                                           const std::vector<Uuid>& dependency_ids) {
  const std::unordered_set<Uuid> existing(existing_dependency_ids.begin(),
                                          existing_dependency_ids.end());
  std::vector<Uuid> added;
  // Dependencies the flag already has are not examined again, so one with non-boolean variants
  // does not block a later change that keeps it.
  for (const auto& id : unique_in_order(dependency_ids))
    if (!existing.contains(id)) added.push_back(id);
  if (added.empty()) return {};

  auto variants = db::list_variants_of_features_in(executor, added);
  if (!variants) return fail(std::move(variants).error());
  for (const auto& id : added) {
    const auto found = variants->find(id);
    // A dependency with no entry in the result has no variant to object to and is accepted.
    if (found == variants->end()) continue;
    // One non-boolean variant is enough: with the values true, false and "x", the error names the
    // variant serving "x".
    const auto non_boolean = std::ranges::find_if(
        found->second, [](const db::FeatureVariantRow& variant) { return !variant.value.is_boolean(); });
    if (non_boolean == found->second.end()) continue;
    // Fetched only once a non-boolean variant has turned up, for the flag's type and for the key
    // shown in the message.
    auto dependency = db::fetch_features_with_dependencies(executor, id);
    if (!dependency) return fail(std::move(dependency).error());
    // A simple flag evaluates to on or off whatever its variants hold.
    if (dependency->feature_type == db::FeatureType::Simple) continue;
    return fail(ServiceError::invalid_input(fmt::format(
        "Feature '{}' cannot depend on '{}': it is a non-boolean flag (variant '{}' serves {}). "
        "A dependency passes only when it evaluates to true, so features can only depend on "
        "boolean flags",
        feature_key, dependency->key, non_boolean->control, non_boolean->value.dump())));
  }
  return {};
}

}  // namespace quorvel::logic
