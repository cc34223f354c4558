/*
 * Builds the metadata common to repository administration records and passes each record on to the
 * shared activity writer. The entity type is fixed here, so a caller chooses the activity type,
 * description, actor and metadata. Nothing is merged into that metadata: a caller that wants the
 * common members starts from repository_activity_metadata and adds its own.
 */
#include "logic/insight/code_refs/repository_activity.hpp"

#include <string>
#include <utility>

#include "database/audit/activity_log.hpp"
#include "logic/audit/activity_tx.hpp"

namespace quorvel::logic {

nlohmann::json repository_activity_metadata(const Uuid& team_id, const Uuid& repository_id) {
  nlohmann::json metadata = nlohmann::json::object();
  metadata["team_id"] = team_id.to_string();
  metadata["repository_id"] = repository_id.to_string();
  return metadata;
}

Result<void> log_repository_activity(db::Executor& tx, const db::ActivityLogRepository& activities,
                                     std::string_view activity_type, const Uuid& repository_id,
                                     std::string description,
                                     const std::optional<RepositoryActor>& actor,
                                     nlohmann::json metadata) {
  return record_activity_in(tx, activities, kCodeRefRepositoryEntity, activity_type, repository_id,
                            std::move(description), std::move(metadata), actor);
}

}  // namespace quorvel::logic
