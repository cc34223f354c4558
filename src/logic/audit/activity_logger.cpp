/*
 * Builds one activity row from the caller's parts and hands it to the repository, reducing the
 * outcome to success or an error. The functions named after an entity type add only that type's
 * literal, while the role assignment also composes its own description and metadata. All of them
 * end in `log_activity`, so a change to how it builds the row reaches every one. No state is kept
 * between calls.
 */
#include "logic/audit/activity_logger.hpp"

#include <fmt/format.h>

#include <utility>

namespace quorvel::logic {

Result<void> log_activity(const db::ActivityLogRepository& repository,
                          std::string_view activity_type, std::string_view entity_type,
                          std::string_view entity_id, std::optional<Uuid> actor_id,
                          std::optional<std::string> actor_name, std::string description,
                          std::optional<nlohmann::json> metadata) {
  // The views are copied into strings the record owns, so the caller's text need only live until
  // this call returns. The by-value arguments are moved instead and must not be read afterwards.
  // Designated initializers have to follow the declaration order of `NewActivity`, so a field
  // added here goes in its declared place.
  auto written = repository.log_activity(db::NewActivity{
      .activity_type = std::string(activity_type),
      .entity_type = std::string(entity_type),
      .entity_id = std::string(entity_id),
      .actor_id = actor_id,
      .actor_name = std::move(actor_name),
      .description = std::move(description),
      .metadata = std::move(metadata),
  });
  // Only the error is carried on; on success the caller learns that the write succeeded and
  // nothing more about the row.
  if (!written) return fail(std::move(written.error()));
  return {};
}

Result<void> log_feature_activity(const db::ActivityLogRepository& repository,
                                  std::string_view activity_type, std::string_view entity_id,
                                  std::optional<Uuid> actor_id,
                                  std::optional<std::string> actor_name, std::string description,
                                  std::optional<nlohmann::json> metadata) {
  // Activity type, entity type and entity id are adjacent string views, so swapping two of them
  // still compiles and would file the row under the wrong type.
  return log_activity(repository, activity_type, "feature", entity_id, actor_id,
                      std::move(actor_name), std::move(description), std::move(metadata));
}

Result<void> log_user_activity(const db::ActivityLogRepository& repository,
                               std::string_view activity_type, std::string_view entity_id,
                               std::optional<Uuid> actor_id, std::optional<std::string> actor_name,
                               std::string description, std::optional<nlohmann::json> metadata) {
  // `entity_id` names the user the row is about and `actor_id` the one who acted; nothing here
  // compares them, so both may name the same user.
  return log_activity(repository, activity_type, "user", entity_id, actor_id, std::move(actor_name),
                      std::move(description), std::move(metadata));
}

Result<void> log_team_activity(const db::ActivityLogRepository& repository,
                               std::string_view activity_type, std::string_view entity_id,
                               std::optional<Uuid> actor_id, std::optional<std::string> actor_name,
                               std::string description, std::optional<nlohmann::json> metadata) {
  return log_activity(repository, activity_type, "team", entity_id, actor_id, std::move(actor_name),
                      std::move(description), std::move(metadata));
}

Result<void> log_client_activity(const db::ActivityLogRepository& repository,
                                 std::string_view activity_type, std::string_view entity_id,
                                 std::optional<Uuid> actor_id,
                                 std::optional<std::string> actor_name, std::string description,
                                 std::optional<nlohmann::json> metadata) {
  return log_activity(repository, activity_type, "client", entity_id, actor_id,
                      std::move(actor_name), std::move(description), std::move(metadata));
}

Result<void> log_environment_activity(const db::ActivityLogRepository& repository,
                                      std::string_view activity_type, std::string_view entity_id,
                                      std::optional<Uuid> actor_id,
                                      std::optional<std::string> actor_name,
                                      std::string description,
                                      std::optional<nlohmann::json> metadata) {
  // The entity id is passed through as text without a check, so a caller holding a `Uuid` converts
  // it first, as `log_role_assigned` does.
  return log_activity(repository, activity_type, "environment", entity_id, actor_id,
                      std::move(actor_name), std::move(description), std::move(metadata));
}

Result<void> log_pipeline_activity(const db::ActivityLogRepository& repository,
                                   std::string_view activity_type, std::string_view entity_id,
                                   std::optional<Uuid> actor_id,
                                   std::optional<std::string> actor_name, std::string description,
                                   std::optional<nlohmann::json> metadata) {
  return log_activity(repository, activity_type, "pipeline", entity_id, actor_id,
                      std::move(actor_name), std::move(description), std::move(metadata));
}

// `user_id` and `role_id` share a type, so exchanging them compiles but makes the row about the
// role's id under entity type "user".
Result<void> log_role_assigned(const db::ActivityLogRepository& repository, Uuid user_id,
                               Uuid role_id, std::string_view role_name,
                               std::optional<Uuid> actor_id,
                               std::optional<std::string> actor_name) {
  // Held in a local because it serves as both the metadata's `user_id` and the row's entity id,
  // which is passed as a view and needs its text alive during the call.
  const std::string user = user_id.to_string();
  // The JSON library reads this list as an object only because each element is a pair that starts
  // with a string; one entry of another shape would turn the whole value into an array.
  nlohmann::json metadata = {
      {"user_id", user},
      {"role_id", role_id.to_string()},
      {"role_name", std::string(role_name)},
  };
  return log_activity(repository, "role_assigned", "user", user, actor_id, std::move(actor_name),
                      fmt::format("Assigned role '{}' to user", role_name), std::move(metadata));
}

}  // namespace quorvel::logic
