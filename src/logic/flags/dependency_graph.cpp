/*
 * Guards the dependencies between a team's flags, the stage status changes and the rollout of a
 * flag into an environment. Both graph checks number the flags, build adjacency lists and run the
 * same cycle search; the list check searches from every flag, the rollout check only from its own.
 * The depth measurement relies on the cycle search having passed first. The rollout check then
 * walks the dependencies breadth first and queries the stages of each one, while the boolean check
 * looks at variants and needs no graph.
 */
#include "logic/flags/dependency_graph.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <deque>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "database/flags/feature_repository.hpp"

namespace quorvel::logic {
namespace {

// The graph with its flags numbered, so that the search works on plain vectors.
struct NumberedDependencyGraph {
  // ids and edges run in parallel: position n holds the flag numbered n and the numbers of the
  // flags it depends on, and index_of maps ids[n] back to n.
  std::vector<Uuid> ids;
  std::vector<std::vector<std::size_t>> edges;
  std::unordered_map<Uuid, std::size_t> index_of;

  // Returns the flag's number, giving an unseen id the next free one. Adding a flag grows `edges`
  // and may move its elements, so callers obtain both numbers before they take a reference to an
  // edge list.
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
// stack. Searches from `starts` (every flag when absent) and answers the first cycle met,
// starting and ending with the same flag.
std::optional<std::vector<std::size_t>> find_dependency_cycle(
    const NumberedDependencyGraph& graph,
    const std::optional<std::vector<std::size_t>>& starts = std::nullopt) {
  // InProgress means the flag is on the open path, so meeting it again closes a cycle. Done means
  // that everything reachable from it was searched without finding one, so it is not entered
  // again; this keeps the search linear in flags and links.
  enum class Mark : std::uint8_t { Unvisited, InProgress, Done };
  std::vector<Mark> marks(graph.ids.size(), Mark::Unvisited);
  // The open path: each flag with the index of its next edge to follow.
  std::vector<std::pair<std::size_t, std::size_t>> path;
  // A flag's position in `path`, meaningful only while the flag is InProgress.
  std::vector<std::size_t> place_on_path(graph.ids.size(), 0);

  std::vector<std::size_t> every_flag;
  if (!starts) {
    every_flag.resize(graph.ids.size());
    for (std::size_t i = 0; i < every_flag.size(); ++i) every_flag[i] = i;
  }
  for (const std::size_t start : starts ? *starts : every_flag) {
    if (marks[start] != Mark::Unvisited) continue;
    marks[start] = Mark::InProgress;
    // The path is empty whenever a new start is taken, because the inner loop ends only once it
    // has been emptied.
    place_on_path[start] = 0;
    path.emplace_back(start, 0);
    while (!path.empty()) {
      auto& [node, next_edge] = path.back();
      if (next_edge == graph.edges[node].size()) {
        marks[node] = Mark::Done;
        path.pop_back();
        continue;
      }
      // The edge index advances before anything is pushed: the push may reallocate `path` and
      // invalidate `node` and `next_edge`, and the flag must resume at its following edge later.
      const std::size_t target = graph.edges[node][next_edge++];
      if (marks[target] == Mark::InProgress) {
        std::vector<std::size_t> cycle;
        // Only the part of the path from the repeated flag onward belongs to the cycle. With links
        // 0 -> 1, 1 -> 2 and 2 -> 1 the path is 0, 1, 2 and the target 1 sits at position 1, so
        // the answer is 1, 2, 1 without the lead-in 0.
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

// Links on the longest path that starts at `start` and follows `edges`, which hold no cycle.
// Depth first with an explicit stack, each flag measured once.
std::size_t longest_path_from(const std::vector<std::vector<std::size_t>>& edges,
                              std::size_t start) {
  constexpr std::size_t kUnmeasured = static_cast<std::size_t>(-1);
  std::vector<std::size_t> longest(edges.size(), kUnmeasured);
  std::vector<std::pair<std::size_t, std::size_t>> open{{start, 0}};
  while (!open.empty()) {
    auto& [node, next_edge] = open.back();
    if (next_edge < edges[node].size()) {
      // As in the cycle search, the index moves on before the push that may invalidate these
      // references.
      const std::size_t target = edges[node][next_edge++];
      if (longest[target] == kUnmeasured) open.emplace_back(target, 0);
      continue;
    }
    std::size_t deepest = 0;
    // Each target has been measured by now, since a pushed flag is finished before the one below
    // it resumes; otherwise kUnmeasured + 1 would wrap to 0. A flag without links gets 0.
    for (const std::size_t target : edges[node]) deepest = std::max(deepest, longest[target] + 1);
    longest[node] = deepest;
    open.pop_back();
  }
  return longest[start];
}

// Links on the longest chain through `node`: from the furthest flag that depends on it, through
// it, down to the furthest flag it depends on.
std::size_t chain_depth_through(const NumberedDependencyGraph& graph, std::size_t node) {
  // The links are reversed so that the same measurement also works upward. For D -> A -> B -> C
  // and node A, the upward part is 1 and the downward part 2, which makes 3.
  std::vector<std::vector<std::size_t>> dependents(graph.edges.size());
  for (std::size_t from = 0; from < graph.edges.size(); ++from) {
    for (const std::size_t to : graph.edges[from]) dependents[to].push_back(from);
  }
  return longest_path_from(dependents, node) + longest_path_from(graph.edges, node);
}

// A flag with no known key is shown by its id, so the message can still be built when a link leads
// to a flag outside the key map.
std::string cycle_text(const NumberedDependencyGraph& graph, const std::vector<std::size_t>& cycle,
                       const std::unordered_map<Uuid, std::string>& key_of) {
  std::vector<std::string> names;
  names.reserve(cycle.size());
  for (const std::size_t node : cycle) {
    const Uuid& id = graph.ids[node];
    const auto key = key_of.find(id);
    names.push_back(key != key_of.end() ? key->second : id.to_string());
  }
  return fmt::format("{}", fmt::join(names, " -> "));
}

// Keeps the first occurrence of each id, so {B, A, B} becomes {B, A} and errors still follow the
// caller's order.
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
  // Must come before the load: links read without the lock could be changed by another transaction
  // before this one stores its list.
  if (auto locked = db::lock_team_dependency_graph(tx, team_id); !locked)
    return fail(std::move(locked).error());
  auto stored = db::load_team_dependency_graph(tx, team_id);
  if (!stored) return fail(std::move(stored).error());

  std::unordered_map<Uuid, std::string> key_of;
  key_of.reserve(stored->flags.size() + 1);
  for (auto& flag : stored->flags) key_of.emplace(flag.id, std::move(flag.key));
  // A flag being created is not among the stored ones, so it is added for use in messages; a flag
  // already stored keeps its stored key, as try_emplace does not overwrite.
  key_of.try_emplace(feature_id, std::string(feature_key));

  for (const auto& dependency : dependency_ids) {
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
  // Numbered first, so the cycle search starts at the changed flag and reports a cycle reachable
  // from it before any other.
  const std::size_t changed = graph.number(feature_id);
  for (const auto& edge : stored->edges) {
    // The list being checked replaces what is stored for the changed flag.
    if (edge.feature_id == feature_id) continue;
    const std::size_t from = graph.number(edge.feature_id);
    const std::size_t to = graph.number(edge.depends_on_id);
    graph.edges[from].push_back(to);
  }
  // The stored list is left out of the graph but still needed to tell a new dependency from one
  // that was already there.
  std::unordered_set<Uuid> stored_dependencies;
  for (const auto& edge : stored->edges) {
    if (edge.feature_id == feature_id) stored_dependencies.insert(edge.depends_on_id);
  }
  bool adds_dependency = false;
  for (const auto& dependency : unique_in_order(dependency_ids)) {
    const std::size_t to = graph.number(dependency);
    graph.edges[changed].push_back(to);
    adds_dependency = adds_dependency || !stored_dependencies.contains(dependency);
  }

  // Covers the whole team graph, so a cycle among other flags also causes a refusal, even when the
  // new list is empty. It also establishes the acyclic graph that the depth measurement below
  // needs.
  if (const auto cycle = find_dependency_cycle(graph)) {
    return fail(ServiceError::invalid_input(
        fmt::format("Dependency cycle detected: {}", cycle_text(graph, *cycle, key_of))));
  }
  // Without a new dependency no chain through the flag grows, so one stored deeper than the limit
  // before it existed does not stop the flag's other changes.
  if (!adds_dependency) return {};
  // The limit counts links, not flags: a chain of 33 flags has 32 links and passes, one of 34 is
  // refused.
  if (const std::size_t depth = chain_depth_through(graph, changed); depth > kMaxDependencyDepth) {
    return fail(ServiceError::invalid_input(
        fmt::format("Dependency chain too deep for feature '{}': {} levels, at most {} allowed",
                    feature_key, depth, kMaxDependencyDepth)));
  }
  return {};
}

// Statuses are compared exactly, case included. Staying in the same status is refused because no
// entry lists itself, and an unknown requested word is reported as an invalid transition, not as
// an unknown status.
Result<void> validate_stage_transition(std::string_view current, std::string_view requested) {
  // The views point at string literals, which live as long as the program, so the static table can
  // hold them.
  static const std::unordered_map<std::string_view, std::vector<std::string_view>> kAllowed{
      {"NOT_DEPLOYED", {"DEPLOYMENT_REQUESTED"}},
      {"DEPLOYMENT_REQUESTED", {"DEPLOYMENT_APPROVED", "DEPLOYMENT_REJECTED"}},
      {"DEPLOYMENT_APPROVED", {"DEPLOYED"}},
      {"DEPLOYMENT_REJECTED", {"DEPLOYMENT_REQUESTED"}},
      {"DEPLOYED", {"ROLLBACK_REQUESTED"}},
      {"ROLLBACK_REQUESTED", {"ROLLBACK_APPROVED", "ROLLBACK_REJECTED"}},
      {"ROLLBACK_APPROVED", {"ROLLBACKED"}},
      {"ROLLBACK_REJECTED", {"ROLLBACK_REQUESTED"}},
      {"ROLLBACKED", {"DEPLOYMENT_REQUESTED"}},
  };
  const auto allowed = kAllowed.find(current);
  if (allowed == kAllowed.end())
    return fail(ServiceError::invalid_input(fmt::format("Unknown current status: {}", current)));
  if (std::ranges::find(allowed->second, requested) == allowed->second.end())
    return fail(ServiceError::invalid_input(
        fmt::format("Invalid transition: {} -> {}", current, requested)));
  return {};
}

Result<void> check_dependency_rollout(const db::FeatureRepository& features,
                                      const Uuid& feature_id, const Uuid& environment_id) {
  auto feature = features.get_feature(feature_id);
  if (!feature) return fail(std::move(feature).error());
  // The whole team is loaded at once, so the walk below can look up dependencies at any distance
  // without a query for each flag.
  auto team = features.list_team_features(feature->team_id, std::nullopt, std::nullopt);
  if (!team) return fail(std::move(team).error());

  // Points into `team`, which therefore must stay alive and unmodified until the walk ends.
  std::unordered_map<Uuid, const db::Feature*> by_id;
  std::unordered_map<Uuid, std::string> key_of;
  NumberedDependencyGraph graph;
  for (const auto& flag : *team) {
    by_id.emplace(flag.id, &flag);
    key_of.emplace(flag.id, flag.key);
    const std::size_t from = graph.number(flag.id);
    for (const auto& edge : flag.dependencies) {
      // May add a flag the team list does not contain; the walk below then refuses the rollout if
      // it reaches that flag. The number is taken before edges[from] is touched, as adding can
      // move the lists.
      const std::size_t to = graph.number(edge.depends_on_id);
      graph.edges[from].push_back(to);
    }
  }
  const auto self = by_id.find(feature_id);
  // The flag can be absent from the team list although it was just read, as the two reads are
  // separate calls; the index lookup below depends on its presence.
  if (self == by_id.end()) return fail(ServiceError::not_found(feature_id));

  // Only a cycle this rollout would run into blocks it; one between other flags of the team
  // is theirs to mend.
  const auto cycle = find_dependency_cycle(
      graph, std::vector<std::size_t>{graph.index_of.at(feature_id)});
  if (cycle)
    return fail(ServiceError::invalid_input(fmt::format(
        "Rollout blocked due to dependency cycle: {}", cycle_text(graph, *cycle, key_of))));

  const std::string environment_text = environment_id.to_string();
  // Each entry pairs a dependency with the flag that asked for it, so a refusal can name both. The
  // flag itself is not queued, so its own switches and stage are not examined.
  std::deque<std::pair<const db::Feature*, Uuid>> queue;
  for (const auto& edge : self->second->dependencies) queue.emplace_back(self->second, edge.depends_on_id);
  std::unordered_set<Uuid> checked;
  while (!queue.empty()) {
    // Copied, not referenced, because pop_front destroys the entry.
    const auto [dependent, dependency_id] = queue.front();
    queue.pop_front();
    // A dependency shared by several flags is examined once, which saves a stage query; a refusal
    // names the flag that queued it first. If A needs B and C and both need D, D is reported as a
    // dependency of B.
    if (!checked.insert(dependency_id).second) continue;
    const auto found = by_id.find(dependency_id);
    if (found == by_id.end())
      return fail(ServiceError::invalid_input(
          fmt::format("Rollout blocked: '{}' depends on missing feature '{}'", dependent->key,
                      dependency_id.to_string())));
    const db::Feature& dependency = *found->second;
    if (!dependency.active || !dependency.kill_switch_enabled)
      return fail(ServiceError::invalid_input(fmt::format(
          "Rollout blocked: '{}' depends on '{}' which is disabled", dependent->key,
          dependency.key)));
    auto stages = features.list_feature_stages(dependency_id);
    if (!stages) return fail(std::move(stages).error());
    const auto stage = std::ranges::find_if(*stages, [&](const db::FeatureStageRow& row) {
      return row.environment_id == environment_id;
    });
    if (stage == stages->end())
      return fail(ServiceError::invalid_input(fmt::format(
          "Rollout blocked: '{}' depends on '{}' which has no stage in environment '{}'",
          dependent->key, dependency.key, environment_text)));
    // The enabled field alone decides; the status only goes into the message.
    if (!stage->enabled)
      return fail(ServiceError::invalid_input(fmt::format(
          "Rollout blocked: '{}' depends on '{}' which is not deployed in environment '{}' "
          "(status '{}')",
          dependent->key, dependency.key, environment_text, stage->status)));
    // Queued only after this dependency has passed, so nearer dependencies are judged before those
    // further down.
    for (const auto& edge : dependency.dependencies) queue.emplace_back(&dependency, edge.depends_on_id);
  }
  return {};
}

// Dependencies that the flag already has are left out, so an old link to a non-boolean flag does
// not block an unrelated edit. With existing {A} and a requested list of {A, B, B}, only B is
// examined, and with nothing added no query runs.
Result<void> validate_boolean_dependencies(db::Executor& executor, std::string_view feature_key,
                                           const std::vector<Uuid>& existing_dependency_ids,
                                           const std::vector<Uuid>& dependency_ids) {
  const std::unordered_set<Uuid> existing(existing_dependency_ids.begin(),
                                          existing_dependency_ids.end());
  std::vector<Uuid> added;
  for (const auto& id : unique_in_order(dependency_ids))
    if (!existing.contains(id)) added.push_back(id);
  if (added.empty()) return {};

  auto variants = db::list_variants_of_features_in(executor, added);
  if (!variants) return fail(std::move(variants).error());
  for (const auto& id : added) {
    const auto found = variants->find(id);
    // No entry means there are no variants to object to, so the dependency passes.
    if (found == variants->end()) continue;
    const auto non_boolean = std::ranges::find_if(
        found->second, [](const db::FeatureVariantRow& variant) { return !variant.value.is_boolean(); });
    // The flag itself is fetched only once a non-boolean variant turned up, sparing a query for
    // each dependency whose variants are all boolean.
    if (non_boolean == found->second.end()) continue;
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
