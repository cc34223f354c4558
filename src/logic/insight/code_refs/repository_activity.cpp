#include "logic/insight/code_refs/repository_activity.hpp"

#include <string>
#include <utility>

#include "database/audit/activity_log.hpp"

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
  db::NewActivity activity{
      .activity_type = std::string(activity_type),
      .entity_type = std::string(kCodeRefRepositoryEntity),
      .entity_id = repository_id.to_string(),
      .actor_id = actor ? std::optional<Uuid>(actor->id) : std::nullopt,
      .actor_name = actor ? std::optional<std::string>(actor->username) : std::nullopt,
      .description = std::move(description),
      .metadata = std::move(metadata)};
  auto logged = activities.log_activity_in(tx, std::move(activity));
  if (!logged) return fail(std::move(logged).error());
  return {};
}

}  // namespace quorvel::logic
