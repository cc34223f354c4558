/*
 * Grades how far a change to one feature flag reaches among its team's flags and renders the
 * result as JSON. The edge rows become two adjacency maps, one per direction: the dependents map
 * feeds a breadth-first walk outwards, the dependencies map a depth-first search for cycles. Both
 * work on bare ids, which are then looked up among the given flags to build nodes and keys.
 * Severity, warnings and summary come last because they read the finished lists.
 */
#include "logic/flags/dependency_impact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorvel::logic {
namespace {

constexpr std::string_view kReasonDependency = "Feature depends on this flag";
constexpr std::string_view kReasonDirectDependent = "This feature depends on target flag";
constexpr std::string_view kReasonTransitive = "Transitively impacted dependent";

using FlagMap = std::unordered_map<Uuid, const db::DependencyImpactFlag*>;
using Adjacency = std::unordered_map<Uuid, std::vector<Uuid>>;

bool impact_action_is_disruptive(std::string_view action) {
  return action == kImpactActionArchive || action == kImpactActionEmergencyDisable ||
         action == kImpactActionRollback;
}

// Returns a reference either into the map or to a shared empty vector, so a flag without edges
// needs no special case. The reference holds only while the adjacency is left unchanged.
const std::vector<Uuid>& impact_neighbours(const Adjacency& adjacency, const Uuid& id) {
  static const std::vector<Uuid> kNone;
  const auto it = adjacency.find(id);
  return it == adjacency.end() ? kNone : it->second;
}

// Copies the flag's fields, so the result does not need the caller's flag list to stay alive. The
// severity here grades this one node, apart from the grade of the whole impact.
DependencyImpactNode impact_node(const db::DependencyImpactFlag& flag, std::string_view reason,
                                 std::string_view severity) {
  return DependencyImpactNode{.id = flag.id,
                              .key = flag.key,
                              .lifecycle_stage = flag.lifecycle_stage,
                              .enabled = flag.active,
                              .reason = std::string(reason),
                              .severity = std::string(severity)};
}

// Breadth first from the direct dependents, each flag expanded once. The flag itself and its
// direct dependents are not transitive dependents, wherever the walk meets them.
std::vector<Uuid> impact_transitive_walk(const Uuid& feature_id, const Adjacency& dependents) {
  const auto& direct = impact_neighbours(dependents, feature_id);
  std::deque<Uuid> queue(direct.begin(), direct.end());
  std::unordered_set<Uuid> visited;
  std::vector<Uuid> order;
  while (!queue.empty()) {
    const Uuid id = queue.front();
    queue.pop_front();
    // A flag can be queued more than once, through several paths or a cycle. Skipping it on later
    // visits keeps its first position and ends the walk on cyclic graphs.
    if (!visited.insert(id).second) continue;
    order.push_back(id);
    const auto& next = impact_neighbours(dependents, id);
    queue.insert(queue.end(), next.begin(), next.end());
  }
  // Filtered only after the walk, since direct dependents must still be expanded to reach what
  // lies behind them. If B and C depend on A, C also on B, and D on C, the walk from A visits B,
  // C, D and returns only D.
  const std::unordered_set<Uuid> excluded(direct.begin(), direct.end());
  std::vector<Uuid> transitive;
  for (const auto& id : order) {
    if (id != feature_id && !excluded.contains(id)) transitive.push_back(id);
  }
  return transitive;
}

// Depth first along "depends on" edges from every flag of the graph, with an explicit stack (a
// team's chain of dependencies may be long). An edge back to a flag on the current path records
// the path from that flag on, closed by the flag again; finished flags are not entered again.
std::vector<std::vector<Uuid>> impact_cycles(const std::vector<Uuid>& nodes,
                                             const Adjacency& dependencies) {
  enum class Mark { OnPath, Done };
  std::unordered_map<Uuid, Mark> marks;
  std::vector<std::vector<Uuid>> cycles;
  struct Frame {
    Uuid id;
    std::size_t next = 0;
  };
  for (const auto& start : nodes) {
    if (marks.contains(start)) continue;
    std::vector<Frame> path{{start}};
    marks[start] = Mark::OnPath;
    while (!path.empty()) {
      auto& frame = path.back();
      const auto& edges = impact_neighbours(dependencies, frame.id);
      if (frame.next == edges.size()) {
        marks[frame.id] = Mark::Done;
        path.pop_back();
        continue;
      }
      // The target is copied and the frame advanced before the push below, which may reallocate
      // the path and invalidate frame.
      const Uuid target = edges[frame.next++];
      const auto mark = marks.find(target);
      if (mark == marks.end()) {
        marks[target] = Mark::OnPath;
        path.push_back({target});
      } else if (mark->second == Mark::OnPath) {
        // With A, B, C on the path and an edge from C to B, copying starts at B and gives B, C, B.
        // A flag that depends on itself gives A, A.
        std::vector<Uuid> cycle;
        bool inside = false;
        for (const auto& step : path) {
          inside = inside || step.id == target;
          if (inside) cycle.push_back(step.id);
        }
        cycle.push_back(target);
        cycles.push_back(std::move(cycle));
      }
    }
  }
  return cycles;
}

}  // namespace

DependencyImpact assess_dependency_impact(const Uuid& feature_id, std::string_view feature_key,
                                          std::string action,
                                          const std::vector<db::DependencyImpactFlag>& flags,
                                          const std::vector<db::FeatureDependency>& edges) {
  FlagMap flag_map;
  flag_map.reserve(flags.size());
  // The map points into the caller's vector. If an id occurs twice, emplace keeps the first.
  for (const auto& flag : flags) flag_map.emplace(flag.id, &flag);

  Adjacency dependencies;
  Adjacency dependents;
  std::vector<Uuid> graph_nodes;  // every flag of an edge, in order of first appearance
  std::unordered_set<Uuid> seen_nodes;
  for (const auto& edge : edges) {
    dependencies[edge.feature_id].push_back(edge.depends_on_id);
    dependents[edge.depends_on_id].push_back(edge.feature_id);
    for (const auto& id : {edge.feature_id, edge.depends_on_id}) {
      if (seen_nodes.insert(id).second) graph_nodes.push_back(id);
    }
  }

  // Must be read before action is moved into the result below.
  const bool disruptive = impact_action_is_disruptive(action);
  DependencyImpact impact{.feature_id = feature_id, .action = std::move(action)};

  for (const auto& id : impact_neighbours(dependencies, feature_id)) {
    const auto flag = flag_map.find(id);
    if (flag == flag_map.end()) {
      impact.missing_dependencies.push_back(id);
    } else {
      impact.direct_dependencies.push_back(impact_node(*flag->second, kReasonDependency, "medium"));
    }
  }
  // Dependents without a flag in the list are dropped, not reported as missing, so they do not
  // count towards the direct total used for severity and warnings.
  for (const auto& id : impact_neighbours(dependents, feature_id)) {
    if (const auto flag = flag_map.find(id); flag != flag_map.end()) {
      impact.direct_dependents.push_back(
          impact_node(*flag->second, kReasonDirectDependent, disruptive ? "high" : "medium"));
    }
  }
  // The walk also passes through ids that have no flag; those are left out here, but flags beyond
  // them are still listed.
  for (const auto& id : impact_transitive_walk(feature_id, dependents)) {
    if (const auto flag = flag_map.find(id); flag != flag_map.end()) {
      impact.transitive_dependents.push_back(
          impact_node(*flag->second, kReasonTransitive, "medium"));
    }
  }
  for (auto& cycle : impact_cycles(graph_nodes, dependencies)) {
    // The search covers the whole graph, so cycles without the subject are dropped here, by id,
    // before keys replace the ids.
    if (std::find(cycle.begin(), cycle.end(), feature_id) == cycle.end()) continue;
    std::vector<std::string> keys;
    keys.reserve(cycle.size());
    for (const auto& id : cycle) {
      const auto flag = flag_map.find(id);
      keys.push_back(flag == flag_map.end() ? id.to_string() : flag->second->key);
    }
    impact.cycles.push_back(std::move(keys));
  }

  const auto direct = impact.direct_dependents.size();
  const bool broken = !impact.missing_dependencies.empty() || !impact.cycles.empty();
  // Archiving with one direct dependent grades high, updating with the same one medium. A missing
  // dependency or a listed cycle grades high whatever the action.
  if (broken || (disruptive && direct > 0)) {
    impact.severity = "high";
  } else if (direct > 0 || !impact.transitive_dependents.empty()) {
    // Transitive dependents decide alone only when no direct dependent was found among the flags,
    // since the walk starts from the direct ones.
    impact.severity = "medium";
  } else {
    impact.severity = "low";
  }

  if (direct > 0) {
    impact.warnings.push_back(
        fmt::format("{} direct dependent feature(s) may be impacted", direct));
  }
  if (!impact.cycles.empty()) impact.warnings.emplace_back("Dependency cycle detected");
  if (!impact.missing_dependencies.empty()) {
    impact.warnings.emplace_back("Missing dependency references detected");
  }
  // Missing dependencies stay out of the first count: two dependency edges, one of them without a
  // flag, are reported as 1.
  impact.summary =
      fmt::format("{} risk for {}: {} direct dependencies, {} direct dependents", impact.severity,
                  feature_key, impact.direct_dependencies.size(), direct);
  impact.requires_confirmation = impact.severity == "high";
  return impact;
}

nlohmann::ordered_json to_json(const DependencyImpact& impact) {
  auto nodes = [](const std::vector<DependencyImpactNode>& list) {
    // Starts as an explicit array, since a default-constructed value is null and an empty list
    // would then be written as null instead of [].
    auto out = nlohmann::ordered_json::array();
    for (const auto& node : list) {
      nlohmann::ordered_json item;
      item["id"] = node.id.to_string();
      item["key"] = node.key;
      item["lifecycleStage"] = node.lifecycle_stage;
      item["enabled"] = node.enabled;
      item["reason"] = node.reason;
      item["severity"] = node.severity;
      out.push_back(std::move(item));
    }
    return out;
  };
  nlohmann::ordered_json body;
  body["featureId"] = impact.feature_id.to_string();
  body["action"] = impact.action;
  body["severity"] = impact.severity;
  body["summary"] = impact.summary;
  body["directDependencies"] = nodes(impact.direct_dependencies);
  body["directDependents"] = nodes(impact.direct_dependents);
  body["transitiveDependents"] = nodes(impact.transitive_dependents);
  auto missing = nlohmann::ordered_json::array();
  for (const auto& id : impact.missing_dependencies) missing.push_back(id.to_string());
  body["missingDependencies"] = std::move(missing);
  auto cycles = nlohmann::ordered_json::array();
  for (const auto& cycle : impact.cycles) cycles.push_back(cycle);
  body["cycles"] = std::move(cycles);
  body["requiresConfirmation"] = impact.requires_confirmation;
  body["warnings"] = impact.warnings;
  return body;
}

}  // namespace quorvel::logic
