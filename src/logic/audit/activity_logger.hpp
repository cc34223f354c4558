// One short call per common entity type for writing an activity row. Each logger writes on a
// pooled connection of its own and commits at once: the row is not atomic with the caller's
// change. A caller that holds an open transaction writes its row in that transaction
// (ActivityLogRepository::log_activity_in) instead of calling a logger, so that it never holds
// two connections.
//
// The caller supplies the wording; a logger only fixes the entity type. A failed write returns
// the database error unchanged. The activity store has already logged it at error level, so a
// caller that goes on without its row may drop the error.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"

namespace quorvel::logic {

namespace entity_types {
// The entity types whose owning team the database resolves from the entity itself; any other
// entity type that belongs to a team names it (or a flag or environment) in the metadata.
inline constexpr std::array<std::string_view, 16> kTeamOwned = {
    "team",
    "feature",
    "stage",
    "environment",
    "client",
    "pipeline",
    "system_client",
    "context",
    "rule_group",
    "approval_policy",
    "rollout_template",
    "freeze_window",
    "scheduled_change",
    "code_ref_repository",
    "edge_relay",
    "jira_integration",
};
}  // namespace entity_types

// Entity type "feature", "user", "team", "client", "environment" and "pipeline" respectively.
Result<void> log_feature_activity(const db::ActivityLogRepository& repository,
                                  std::string_view activity_type, std::string_view entity_id,
                                  std::optional<Uuid> actor_id,
                                  std::optional<std::string> actor_name, std::string description,
                                  std::optional<nlohmann::json> metadata);
Result<void> log_user_activity(const db::ActivityLogRepository& repository,
                               std::string_view activity_type, std::string_view entity_id,
                               std::optional<Uuid> actor_id, std::optional<std::string> actor_name,
                               std::string description, std::optional<nlohmann::json> metadata);
Result<void> log_team_activity(const db::ActivityLogRepository& repository,
                               std::string_view activity_type, std::string_view entity_id,
                               std::optional<Uuid> actor_id, std::optional<std::string> actor_name,
                               std::string description, std::optional<nlohmann::json> metadata);
Result<void> log_client_activity(const db::ActivityLogRepository& repository,
                                 std::string_view activity_type, std::string_view entity_id,
                                 std::optional<Uuid> actor_id,
                                 std::optional<std::string> actor_name, std::string description,
                                 std::optional<nlohmann::json> metadata);
Result<void> log_environment_activity(const db::ActivityLogRepository& repository,
                                      std::string_view activity_type, std::string_view entity_id,
                                      std::optional<Uuid> actor_id,
                                      std::optional<std::string> actor_name,
                                      std::string description,
                                      std::optional<nlohmann::json> metadata);
Result<void> log_pipeline_activity(const db::ActivityLogRepository& repository,
                                   std::string_view activity_type, std::string_view entity_id,
                                   std::optional<Uuid> actor_id,
                                   std::optional<std::string> actor_name, std::string description,
                                   std::optional<nlohmann::json> metadata);

// Any entity type.
Result<void> log_activity(const db::ActivityLogRepository& repository,
                          std::string_view activity_type, std::string_view entity_type,
                          std::string_view entity_id, std::optional<Uuid> actor_id,
                          std::optional<std::string> actor_name, std::string description,
                          std::optional<nlohmann::json> metadata);

// One `role_assigned` row about the user: "Assigned role '<name>' to user", with the user id,
// role id and role name in the metadata. Actor id and name are absent when no user acted.
Result<void> log_role_assigned(const db::ActivityLogRepository& repository, Uuid user_id,
                               Uuid role_id, std::string_view role_name,
                               std::optional<Uuid> actor_id, std::optional<std::string> actor_name);

}  // namespace quorvel::logic
