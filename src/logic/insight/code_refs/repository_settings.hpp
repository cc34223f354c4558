// A team administrator's change of one scanned repository's settings: its default branch, its
// browse-URL template and whether uploads may change them (the pin). The change is decided on
// the locked row and recorded with the settings before and after, in the caller's transaction.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/insight/code_refs/code_refs.hpp"
#include "database/insight/code_refs/records.hpp"
#include "logic/insight/code_refs/repository_activity.hpp"

namespace quorvel::db {
class ActivityLogRepository;
}

namespace quorvel::logic {

struct UpdateCodeRefRepositoryRequest {
  // Null is read as absent.
  std::optional<std::string> default_branch;
  // Null clears the template; absent keeps it.
  quorvel::json::Maybe<std::string> browse_url_template;
  // Null is read as absent.
  std::optional<bool> pinned;
  bool operator==(const UpdateCodeRefRepositoryRequest&) const = default;
};

inline constexpr std::string_view kNothingToChange =
    "send at least one of defaultBranch, browseUrlTemplate or pinned";

// The request's own rules, in order: something to change (a null template is a change), then
// the default branch's text rule, then the template's rule (a null template is not checked).
Result<void> validate_repository_settings(const UpdateCodeRefRepositoryRequest& request);

// The settings as the activity record shows them: `defaultBranch`, `browseUrlTemplate` (null
// when there is none), `pinned`.
nlohmann::ordered_json repository_settings_json(const db::CodeRefRepositoryRow& row);

// Locks the team's repository, writes the settings the request leads to (even when they equal
// the stored ones; without `pinned` the repository is pinned) and records the change. Not found
// carrying the repository id when the team has no such repository. Neither begins nor commits.
Result<db::CodeRefRepositoryRow> change_repository_settings(
    db::Executor& tx, const db::ActivityLogRepository& activities, const Uuid& team_id,
    const Uuid& repository_id, const UpdateCodeRefRepositoryRequest& request,
    const std::optional<RepositoryActor>& actor);

// change_repository_settings, then the changed repository with its branch scans read on the
// same transaction, for the answer.
Result<db::CodeRefRepositoryWithBranches> change_repository_settings_for_answer(
    db::Executor& tx, const db::ActivityLogRepository& activities, const Uuid& team_id,
    const Uuid& repository_id, const UpdateCodeRefRepositoryRequest& request,
    const std::optional<RepositoryActor>& actor);

}  // namespace quorvel::logic
