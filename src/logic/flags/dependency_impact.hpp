// What a change of one flag reaches through its team's dependency graph: the flags it depends
// on, the flags that depend on it directly and further out, dependencies that point outside the
// team, and the dependency cycles through it; graded "low", "medium" or "high" for the kind of
// change asked about. The grading is pure: it works on the flags and edges read from the store
// and reports whatever they hold, cycles included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/uuid.hpp"
#include "database/flags/dependency_impact.hpp"
#include "database/flags/feature_records.hpp"

namespace quorvel::logic {

// The changes that make a direct dependent a high risk; any other word (the default "update"
// among them) grades like an update. Compared exactly.
inline constexpr std::string_view kImpactActionArchive = "archive";
inline constexpr std::string_view kImpactActionEmergencyDisable = "emergency-disable";
inline constexpr std::string_view kImpactActionRollback = "rollback";
inline constexpr std::string_view kImpactActionDefault = "update";

struct DependencyImpactNode {
  Uuid id;
  std::string key;
  std::string lifecycle_stage;
  bool enabled = false;
  std::string reason;
  std::string severity;
  bool operator==(const DependencyImpactNode&) const = default;
};

struct DependencyImpact {
  Uuid feature_id;
  std::string action;
  std::string severity;
  std::string summary;
  std::vector<DependencyImpactNode> direct_dependencies;
  std::vector<DependencyImpactNode> direct_dependents;
  std::vector<DependencyImpactNode> transitive_dependents;
  std::vector<Uuid> missing_dependencies;
  // Each cycle as flag keys (the id's text for a flag outside the team's flags), its first and
  // last entries the same flag. Neither the order of the cycles nor the flag each starts with is
  // fixed.
  std::vector<std::vector<std::string>> cycles;
  bool requires_confirmation = false;
  std::vector<std::string> warnings;
};

// `flags` are every flag of the subject's team; `edges` the team's dependency rows, in the
// order read (which fixes the order of the node lists). Linear in the number of edges.
DependencyImpact assess_dependency_impact(const Uuid& feature_id, std::string_view feature_key,
                                          std::string action,
                                          const std::vector<db::DependencyImpactFlag>& flags,
                                          const std::vector<db::FeatureDependency>& edges);

nlohmann::ordered_json to_json(const DependencyImpact& impact);

}  // namespace quorvel::logic
