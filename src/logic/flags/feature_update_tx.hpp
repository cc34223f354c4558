// Updating a flag inside a transaction the caller began: the stage reconciliation, the
// dependency checks, the non-boolean variant guard, the row change, its activity and the next
// version, all on that transaction. It never commits or publishes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/flags/feature_records.hpp"
#include "database/transaction.hpp"
#include "logic/flags/feature.hpp"
#include "logic/flags/feature_request.hpp"

namespace quorvel::logic {

// A stage of the update's body with its ids read.
struct PreparedStage {
  std::optional<Uuid> id;
  Uuid environment_id;
  std::int32_t order_index = 0;
  std::string position;
};

// Which stored stage each body stage continues: a given id is kept (a stored stage given to
// another environment moves there); a stage without id takes the first unclaimed stored stage of
// its environment, else a new id. A live stage that would be removed or moved refuses the whole
// update with LiveStageChange naming the environments (sorted, each once). Parents are left
// empty.
Result<std::vector<db::NewFeatureStage>> reconcile_stages(
    const std::vector<PreparedStage>& stages, const std::vector<db::StageEnvironmentRow>& stored);

// The keys of the team's other flags (archived ones included) that depend on the flag, in the
// order of the team's dependency graph (by key).
Result<std::vector<std::string>> dependent_flag_keys(db::Tx& tx, const Uuid& team_id,
                                                     const Uuid& feature_id);

// The refusal of a change that would make a flag serve non-boolean values while other flags
// depend on it: a dependency passes only when the flag evaluates to true.
ServiceError non_boolean_dependents_refusal(std::string_view key,
                                            const std::vector<std::string>& dependent_keys);

// The flag change: `changes.stages` and `changes.dependencies` are filled here from `stages`,
// `relationships` and `dependencies`.
struct FeatureUpdate {
  Uuid team_id;
  std::vector<PreparedStage> stages;
  std::vector<CreateRelationshipRequest> relationships;
  std::vector<Uuid> dependencies;
  db::FeatureChanges changes;  // id, key and the row's fields
};

struct UpdatedFeature {
  db::Feature feature;  // as stored after the change
  std::string old_key;  // as stored before it, read under the row lock
  std::string old_lifecycle_stage;
  bool archived = false;                      // the change moved the flag into archived
  std::optional<std::string> cleanup_reason;  // trimmed, when archived with one
  Uuid activity_id;
};

// Locks the flag row before anything is read, so concurrent updates of one flag apply (and
// record their before-images) one after the other. Writes the activity `feature_updated` (or
// `feature_lifecycle_updated`) and a version with source "update".
Result<UpdatedFeature> update_feature_with_version(db::Tx& tx,
                                                   const db::ActivityLogRepository& activities,
                                                   FeatureUpdate update, const FeatureActor& actor);

}  // namespace quorvel::logic
