// What every changing endpoint of a Jira integration does inside its one transaction: read the
// integration, check environment ids against the integration's team, and write the activity
// record of the change, with the JSON image of the integration's settings it carries. None of
// these commits: the handler's transaction takes the change and its record together or neither.
#pragma once

#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/integrations/jira_integration.hpp"
#include "database/transaction.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::db {
class ActivityLogRepository;
}

namespace quorvel::logic {

// The ids of every environment of one team.
using TeamEnvironmentIds = std::unordered_set<Uuid>;

// The stored integration, read without a row lock; NotFound with the id when there is none.
Result<db::JiraIntegration> get_integration_in_tx(db::Executor& executor, const Uuid& id);

// The row a single-row change of the store answered, or NotFound with the id it was asked for.
Result<db::JiraIntegration> changed_integration(Result<std::optional<db::JiraIntegration>> changed,
                                                const Uuid& id);

// The stored integration with its row locked until the transaction ends, for a change that
// decides from what it reads: without the lock a concurrent change could commit between the read
// and the write, and the write would act on settings that no longer hold. The lock does not
// hold up the inserts of events, jobs and links that reference the row. NotFound with the id
// when there is none.
Result<db::JiraIntegration> lock_integration_for_change(db::Tx& tx, const Uuid& id);

// The team's environment ids; NotFound with the team id when no team has it.
Result<TeamEnvironmentIds> load_team_environment_ids(db::Executor& executor, const Uuid& team_id);

// The text trimmed of white space as a UUID of one of the team's environments; otherwise
// InvalidInput "<field_name>: '<text>' is not an environment of this team", quoting the text as
// it was sent.
Result<Uuid> parse_environment_id(std::string_view text, const TeamEnvironmentIds& environments,
                                  std::string_view field_name);

// Each text through parse_environment_id, in order; the first refusal is the answer. Repeats
// are dropped, the first occurrence keeping its place.
Result<std::vector<Uuid>> parse_environment_ids(const std::vector<std::string>& texts,
                                                const TeamEnvironmentIds& environments,
                                                std::string_view field_name);

// The alias map as a JSON object of environment id texts (sorted by key as the map is), and a
// list of ids as a JSON array of their texts, as records and answers write them.
nlohmann::json environment_aliases_json(const db::JiraEnvironmentAliases& aliases);
nlohmann::json environment_ids_json(const std::vector<Uuid>& ids);

// The settings an activity record shows: base URL, environment field, aliases, approved
// environments, feature key field and whether the integration is on. No name, ids, secret or
// write-back setting.
nlohmann::json jira_integration_snapshot(const db::JiraIntegration& integration);

// Writes the record of an action on `integration` on the caller's transaction: entity type
// `jira_integration`, the acting user as actor, and as metadata the integration's id, team,
// name and shadow user followed by the members of `metadata` (which replace a standard member
// of the same name; a `metadata` that is no object adds nothing).
Result<void> log_jira_integration_activity(db::Executor& executor,
                                           const db::ActivityLogRepository& activities,
                                           const ActingUser& actor,
                                           const db::JiraIntegration& integration,
                                           std::string_view activity_type, std::string description,
                                           const nlohmann::json& metadata);

}  // namespace quorvel::logic
