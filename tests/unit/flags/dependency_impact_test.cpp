// The grading of what a change of one flag reaches through its team's dependency graph: node
// lists, the transitive walk, cycles through the flag, references outside the team, and how the
// action and the graph set the severity, warnings and summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "logic/flags/dependency_impact.hpp"

namespace quorvel::dependency_impact_test {
namespace {

// A team's flags by key, and edges written as "dependent -> dependency".
class Graph {
 public:
  explicit Graph(const std::vector<std::string>& keys) {
    for (const auto& key : keys) add_flag(key);
  }
  const Uuid& add_flag(const std::string& key, std::string stage = "active", bool active = true) {
    flags_.push_back(
        {.id = Uuid::v4(), .key = key, .lifecycle_stage = std::move(stage), .active = active});
    ids_[key] = flags_.back().id;
    return ids_[key];
  }
  // A flag that is no flag of the team (another team's, or one the flag read missed).
  const Uuid& outsider(const std::string& name) {
    ids_[name] = Uuid::v4();
    return ids_[name];
  }
  void edge(const std::string& dependent, const std::string& dependency) {
    edges_.push_back({.feature_id = ids_.at(dependent), .depends_on_id = ids_.at(dependency)});
  }
  logic::DependencyImpact assess(const std::string& key, std::string action = "update") const {
    return logic::assess_dependency_impact(ids_.at(key), key, std::move(action), flags_, edges_);
  }
  const Uuid& id(const std::string& key) const { return ids_.at(key); }

 private:
  std::vector<db::DependencyImpactFlag> flags_;
  std::vector<db::FeatureDependency> edges_;
  std::map<std::string, Uuid> ids_;
};

std::vector<std::string> keys_of(const std::vector<logic::DependencyImpactNode>& nodes) {
  std::vector<std::string> keys;
  for (const auto& node : nodes) keys.push_back(node.key);
  return keys;
}

TEST(DependencyImpact, AFlagWithoutEdgesIsLowRiskWithEmptyLists) {
  Graph graph({"solo", "left", "right"});
  graph.edge("left", "right");  // edges of other flags reach nothing here
  const auto impact = graph.assess("solo");
  EXPECT_EQ(impact.feature_id, graph.id("solo"));
  EXPECT_EQ(impact.action, "update");
  EXPECT_EQ(impact.severity, "low");
  EXPECT_EQ(impact.summary, "low risk for solo: 0 direct dependencies, 0 direct dependents");
  EXPECT_TRUE(impact.direct_dependencies.empty());
  EXPECT_TRUE(impact.direct_dependents.empty());
  EXPECT_TRUE(impact.transitive_dependents.empty());
  EXPECT_TRUE(impact.missing_dependencies.empty());
  EXPECT_TRUE(impact.cycles.empty());
  EXPECT_FALSE(impact.requires_confirmation);
  EXPECT_TRUE(impact.warnings.empty());

  const auto body = logic::to_json(impact);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"featureId", "action", "severity", "summary",
                                            "directDependencies", "directDependents",
                                            "transitiveDependents", "missingDependencies", "cycles",
                                            "requiresConfirmation", "warnings"}));
  EXPECT_TRUE(body["warnings"].is_array());
  EXPECT_TRUE(body["cycles"].is_array());
}

// C depends on B, B depends on A: only the listed actions, spelled exactly, make B a high risk
// for A; an empty action is echoed and grades like an update.
TEST(DependencyImpact, TheActionGradesDirectDependentsOfAChain) {
  Graph graph({"a", "b", "c"});
  graph.edge("c", "b");
  graph.edge("b", "a");
  struct Case {
    std::string action;
    bool high;
  };
  for (const auto& [action, high] : std::vector<Case>{{"update", false},
                                                      {"archive", true},
                                                      {"emergency-disable", true},
                                                      {"rollback", true},
                                                      {"Archive", false},
                                                      {"", false},
                                                      {"delete", false}}) {
    SCOPED_TRACE('"' + action + '"');
    const auto impact = graph.assess("a", action);
    EXPECT_EQ(impact.action, action);
    ASSERT_EQ(keys_of(impact.direct_dependents), std::vector<std::string>{"b"});
    EXPECT_EQ(impact.direct_dependents[0].reason, "This feature depends on target flag");
    EXPECT_EQ(impact.direct_dependents[0].severity, high ? "high" : "medium");
    ASSERT_EQ(keys_of(impact.transitive_dependents), std::vector<std::string>{"c"});
    EXPECT_EQ(impact.transitive_dependents[0].reason, "Transitively impacted dependent");
    EXPECT_EQ(impact.transitive_dependents[0].severity, "medium");
    EXPECT_EQ(impact.severity, high ? "high" : "medium");
    EXPECT_EQ(impact.requires_confirmation, high);
    EXPECT_EQ(impact.warnings,
              std::vector<std::string>{"1 direct dependent feature(s) may be impacted"});
    EXPECT_EQ(impact.summary, std::string(high ? "high" : "medium") +
                                  " risk for a: 0 direct dependencies, 1 direct dependents");
  }

  // Seen from the far end, the chain is only something it depends on: that alone is low risk,
  // whatever the action.
  const auto from_c = graph.assess("c", "archive");
  ASSERT_EQ(keys_of(from_c.direct_dependencies), std::vector<std::string>{"b"});
  EXPECT_EQ(from_c.direct_dependencies[0].reason, "Feature depends on this flag");
  EXPECT_EQ(from_c.direct_dependencies[0].severity, "medium");
  EXPECT_TRUE(from_c.direct_dependents.empty());
  EXPECT_TRUE(from_c.transitive_dependents.empty());
  EXPECT_EQ(from_c.severity, "low");
  EXPECT_EQ(from_c.summary, "low risk for c: 1 direct dependencies, 0 direct dependents");
}

TEST(DependencyImpact, NodesCarryTheFlagsStoredStateAndAreListedOnce) {
  Graph graph({"root"});
  graph.add_flag("left", "archived", false);
  graph.add_flag("right", "deprecated", true);
  graph.add_flag("join");
  graph.add_flag("tail");
  graph.edge("left", "root");
  graph.edge("right", "root");
  graph.edge("join", "left");
  graph.edge("join", "right");  // reached through two paths
  graph.edge("tail", "join");

  const auto impact = graph.assess("root");
  EXPECT_EQ(keys_of(impact.direct_dependents), (std::vector<std::string>{"left", "right"}));
  EXPECT_EQ(keys_of(impact.transitive_dependents), (std::vector<std::string>{"join", "tail"}));
  const auto& left = impact.direct_dependents[0];
  EXPECT_EQ(left.id, graph.id("left"));
  EXPECT_EQ(left.lifecycle_stage, "archived");
  EXPECT_FALSE(left.enabled);
  EXPECT_EQ(impact.direct_dependents[1].lifecycle_stage, "deprecated");
  EXPECT_TRUE(impact.direct_dependents[1].enabled);
  EXPECT_EQ(impact.warnings,
            std::vector<std::string>{"2 direct dependent feature(s) may be impacted"});
}

TEST(DependencyImpact, ADependencyOutsideTheTeamIsMissingAndHighRisk) {
  Graph graph({"flag", "local"});
  const Uuid foreign = graph.outsider("foreign");
  graph.edge("flag", "foreign");
  graph.edge("flag", "local");

  const auto impact = graph.assess("flag");
  EXPECT_EQ(impact.missing_dependencies, std::vector<Uuid>{foreign});
  EXPECT_EQ(keys_of(impact.direct_dependencies), std::vector<std::string>{"local"});
  EXPECT_EQ(impact.severity, "high");
  EXPECT_TRUE(impact.requires_confirmation);
  EXPECT_EQ(impact.warnings, std::vector<std::string>{"Missing dependency references detected"});
  EXPECT_EQ(impact.summary, "high risk for flag: 1 direct dependencies, 0 direct dependents");
  EXPECT_EQ(logic::to_json(impact)["missingDependencies"],
            nlohmann::ordered_json::array({foreign.to_string()}));
}

TEST(DependencyImpact, OnlyCyclesThroughTheFlagAreReported) {
  Graph graph({"a", "b", "c", "d"});
  graph.edge("a", "b");
  graph.edge("b", "a");
  graph.edge("c", "d");  // a cycle elsewhere
  graph.edge("d", "c");

  const auto impact = graph.assess("a");
  ASSERT_EQ(impact.cycles.size(), 1u);
  const auto& cycle = impact.cycles[0];
  ASSERT_EQ(cycle.size(), 3u);
  EXPECT_EQ(cycle.front(), cycle.back());
  EXPECT_EQ(std::set<std::string>(cycle.begin(), cycle.end()), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(impact.severity, "high");
  EXPECT_EQ(impact.warnings,
            (std::vector<std::string>{"1 direct dependent feature(s) may be impacted",
                                      "Dependency cycle detected"}));
  // The flag itself is never one of its own transitive dependents.
  EXPECT_EQ(keys_of(impact.direct_dependents), std::vector<std::string>{"b"});
  EXPECT_TRUE(impact.transitive_dependents.empty());

  EXPECT_EQ(graph.assess("c").cycles.size(), 1u);
  const auto three = [] {
    Graph ring({"p", "q", "r"});
    ring.edge("p", "q");
    ring.edge("q", "r");
    ring.edge("r", "p");
    return ring.assess("q");
  }();
  ASSERT_EQ(three.cycles.size(), 1u);
  EXPECT_EQ(three.cycles[0].size(), 4u);
  EXPECT_EQ(three.cycles[0].front(), three.cycles[0].back());
  EXPECT_EQ(keys_of(three.transitive_dependents), std::vector<std::string>{"r"});
}

// A dependent that the flag read did not see (created between the reads) is left out of the
// lists, and does not push a direct dependent into the transitive list.
TEST(DependencyImpact, AnUnseenDependentNeitherListsNorShiftsTheOthers) {
  Graph graph({"a", "b", "c"});
  graph.outsider("new");
  graph.edge("new", "a");
  graph.edge("b", "a");
  graph.edge("c", "new");
  const auto impact = graph.assess("a");
  EXPECT_EQ(keys_of(impact.direct_dependents), std::vector<std::string>{"b"});
  EXPECT_EQ(keys_of(impact.transitive_dependents), std::vector<std::string>{"c"});
  EXPECT_TRUE(impact.missing_dependencies.empty());
}

// A long chain is walked and searched without running out of stack.
TEST(DependencyImpact, ALongChainIsWalkedToItsEnd) {
  constexpr int kLength = 20000;
  std::vector<std::string> keys;
  for (int i = 0; i < kLength; ++i) keys.push_back("f" + std::to_string(i));
  Graph graph(keys);
  for (int i = 1; i < kLength; ++i) graph.edge(keys[i], keys[i - 1]);
  const auto impact = graph.assess("f0");
  EXPECT_EQ(impact.direct_dependents.size(), 1u);
  EXPECT_EQ(impact.transitive_dependents.size(), static_cast<std::size_t>(kLength - 2));
  EXPECT_EQ(impact.transitive_dependents.back().key, keys.back());
  EXPECT_TRUE(impact.cycles.empty());
}

}  // namespace
}  // namespace quorvel::dependency_impact_test
