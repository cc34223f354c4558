// The activity records of repository administration (settings change, repository and branch
// deletion), written on the transaction of the change they record, so that both commit or
// neither does.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::db {
class ActivityLogRepository;
}

namespace quorvel::logic {

inline constexpr std::string_view kCodeRefRepositoryUpdated = "code_ref_repository_updated";
inline constexpr std::string_view kCodeRefRepositoryDeleted = "code_ref_repository_deleted";
inline constexpr std::string_view kCodeRefBranchDeleted = "code_ref_branch_deleted";
inline constexpr std::string_view kCodeRefRepositoryEntity = "code_ref_repository";

// The user who changed a repository.
using RepositoryActor = ActingUser;

// The members every administration record's metadata starts with: `team_id` and
// `repository_id` as UUID text.
nlohmann::json repository_activity_metadata(const Uuid& team_id, const Uuid& repository_id);

// One record naming the repository as its entity; without an actor its actor columns stay
// NULL. The activity log's error comes back unchanged (the caller then rolls back).
Result<void> log_repository_activity(db::Executor& tx, const db::ActivityLogRepository& activities,
                                     std::string_view activity_type, const Uuid& repository_id,
                                     std::string description,
                                     const std::optional<RepositoryActor>& actor,
                                     nlohmann::json metadata);

}  // namespace quorvel::logic
