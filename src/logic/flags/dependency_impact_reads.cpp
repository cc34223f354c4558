// The feature service's reads behind the dependency-impact view: each one statement on a pooled
// connection, outside any transaction.
#include "database/flags/feature_repository.hpp"
#include "logic/flags/feature.hpp"

namespace quorvel::logic {

Result<std::optional<db::DependencyImpactSubject>> FeatureLogic::dependency_impact_subject(
    const Uuid& id) const {
  return db::load_dependency_impact_subject(*pool_, id);
}

Result<std::vector<db::DependencyImpactFlag>> FeatureLogic::dependency_impact_flags(
    const Uuid& team_id) const {
  return db::load_dependency_impact_flags(*pool_, team_id);
}

Result<std::vector<db::FeatureDependency>> FeatureLogic::dependency_impact_edges(
    const Uuid& team_id) const {
  return db::load_team_dependency_edges(*pool_, team_id);
}

}  // namespace quorvel::logic
