/*
 * Wraps store calls made on the caller's executor or transaction, so that a caller gets a plain
 * value or an error. The store answers in two layers, a Result around an optional: a failed Result
 * passes its error on, and an empty optional becomes NotFound with the id that was asked for. The
 * id parsers work against a set that load_team_environment_ids must have loaded first. The JSON
 * builders shape the settings for the metadata that log_jira_integration_activity writes on the
 * executor it is handed.
 */
#include "logic/integrations/jira/jira_integration_tx.hpp"

#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/text.hpp"
#include "database/audit/activity_log.hpp"

namespace quorvel::logic {

Result<db::JiraIntegration> get_integration_in_tx(db::Executor& executor, const Uuid& id) {
  auto integration = db::get_integration_in_tx(executor, id);
  if (!integration) return std::unexpected(std::move(integration).error());
  if (!*integration) return fail(ServiceError::not_found(id));
  // The first star opens the Result and the second the optional. Both were checked above, as
  // opening either one empty is undefined.
  return std::move(**integration);
}

// Takes the store's answer by value, so that a caller can wrap the store call itself and the row
// or the error is moved out, not copied.
Result<db::JiraIntegration> changed_integration(Result<std::optional<db::JiraIntegration>> changed,
                                                const Uuid& id) {
  if (!changed) return std::unexpected(std::move(changed).error());
  if (!*changed) return fail(ServiceError::not_found(id));
  return std::move(**changed);
}

Result<db::JiraIntegration> lock_integration_for_change(db::Tx& tx, const Uuid& id) {
  // Only the presence of a row is used from this answer. The settings come from the read below,
  // made once the lock is held.
  auto locked = db::lock_integration_in_tx(tx, id);
  if (!locked) return std::unexpected(std::move(locked).error());
  if (!*locked) return fail(ServiceError::not_found(id));
  // Qualified because `tx` can bring the function of the same name in db into the lookup, which
  // would leave a bare call ambiguous.
  return logic::get_integration_in_tx(tx, id);
}

Result<TeamEnvironmentIds> load_team_environment_ids(db::Executor& executor, const Uuid& team_id) {
  auto ids = db::list_team_environment_ids_in_tx(executor, team_id);
  if (!ids) return std::unexpected(std::move(ids).error());
  // A list that is present but empty is no error: it gives an empty set, against which
  // parse_environment_id refuses every id.
  if (!*ids) return fail(ServiceError::not_found(team_id));
  return TeamEnvironmentIds((*ids)->begin(), (*ids)->end());
}

Result<Uuid> parse_environment_id(std::string_view text, const TeamEnvironmentIds& environments,
                                  std::string_view field_name) {
  const auto id = Uuid::parse(text::trim(text));
  // Text that is no UUID and a UUID outside the set get the same message, so the answer does not
  // reveal whether the id exists in another team.
  if (!id || !environments.contains(*id)) {
    return fail(ServiceError::invalid_input(std::string(field_name) + ": '" + std::string(text) +
                                            "' is not an environment of this team"));
  }
  return *id;
}

Result<std::vector<Uuid>> parse_environment_ids(const std::vector<std::string>& texts,
                                                const TeamEnvironmentIds& environments,
                                                std::string_view field_name) {
  std::vector<Uuid> ids;
  std::unordered_set<Uuid> seen;
  for (const auto& text : texts) {
    auto id = parse_environment_id(text, environments, field_name);
    if (!id) return std::unexpected(std::move(id).error());
    // insert tells whether the id is new, so A, B, A gives A, B. Parsed ids are compared, so texts
    // that differ only in outer white space count as one.
    if (seen.insert(*id).second) ids.push_back(*id);
  }
  return ids;
}

nlohmann::json environment_aliases_json(const db::JiraEnvironmentAliases& aliases) {
  // Made an object explicitly, so that an empty map gives {} and not null.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [alias, environment] : aliases) object[alias] = environment.to_string();
  return object;
}

nlohmann::json environment_ids_json(const std::vector<Uuid>& ids) {
  // Made an array explicitly, so that an empty list gives [] and not null.
  nlohmann::json array = nlohmann::json::array();
  for (const auto& id : ids) array.push_back(id.to_string());
  return array;
}

// Reads only the row passed in, so a caller that records a change must pass the row as saved, not
// as it was before.
nlohmann::json jira_integration_snapshot(const db::JiraIntegration& integration) {
  return nlohmann::json{
      {"jira_base_url", json::or_null<nlohmann::json>(integration.jira_base_url)},
      {"environment_field", integration.environment_field},
      {"environment_aliases", environment_aliases_json(integration.environment_aliases)},
      {"jira_approved_environment_ids",
       environment_ids_json(integration.jira_approved_environment_ids)},
      {"feature_key_field", json::or_null<nlohmann::json>(integration.feature_key_field)},
      {"enabled", integration.enabled},
  };
}

Result<void> log_jira_integration_activity(db::Executor& executor,
                                           const db::ActivityLogRepository& activities,
                                           const ActingUser& actor,
                                           const db::JiraIntegration& integration,
                                           std::string_view activity_type, std::string description,
                                           const nlohmann::json& metadata) {
  nlohmann::json combined{
      {"integration_id", integration.id.to_string()},
      {"team_id", integration.team_id.to_string()},
      {"name", integration.name},
      {"actor_user_id", integration.actor_user_id.to_string()},
  };
  // The check matters because items() walks arrays too, with "0", "1" and so on as keys, which
  // would end up as stray members.
  if (metadata.is_object()) {
    for (const auto& [key, value] : metadata.items()) combined[key] = value;
  }
  auto recorded = activities.log_activity_in(
      executor, db::NewActivity{.activity_type = std::string(activity_type),
                                .entity_type = "jira_integration",
                                .entity_id = integration.id.to_string(),
                                .actor_id = actor.id,
                                .actor_name = actor.username,
                                .description = std::move(description),
                                .metadata = std::move(combined)});
  // The failure is handed up so that the caller can abandon the transaction and the change with
  // it.
  if (!recorded) return std::unexpected(std::move(recorded).error());
  return {};
}

}  // namespace quorvel::logic
