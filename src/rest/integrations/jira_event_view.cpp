/*
 * Turns a stored inbound event row into JSON in two shapes, one answering the webhook and one
 * listing the event in the log. Both take their rule results from one helper, while the actor
 * helper serves the log shape alone. Nothing is fetched or changed here. The JSON type keeps
 * insertion order, so the order of the assignments is the order of the keys sent.
 */
#include "rest/integrations/jira_event_view.hpp"

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/time.hpp"
#include "logic/integrations/jira/jira_inbound.hpp"
#include "logic/integrations/jira/jira_rules.hpp"

namespace quorvel::rest {
namespace {

// What the rules did, as stored; a value that does not read back shows as no results.
nlohmann::ordered_json stored_results(const db::JiraEventRow& row) {
  return logic::to_json(logic::read_rule_results(row.results));
}

// Null stands both for a row without an actor and for a stored actor that does not read back, so
// one unreadable value does not fail the whole log page.
nlohmann::ordered_json stored_actor_view(const db::JiraEventRow& row) {
  if (!row.jira_actor) return nullptr;
  const auto actor = logic::read_jira_actor(*row.jira_actor);
  if (!actor) return nullptr;
  return logic::jira_actor_json(*actor);
}

}  // namespace

nlohmann::ordered_json jira_event_response(const db::JiraEventRow& row, bool duplicate) {
  nlohmann::ordered_json answer;
  answer["eventId"] = row.id.to_string();
  answer["results"] = stored_results(row);
  answer["unknownEnvironments"] = row.unknown_environments;
  answer["unknownFeatures"] = row.unknown_features;
  // The log item writes null for this same field, so the two shapes cannot share one builder
  // without changing an answer.
  if (row.ignored) answer["ignored"] = *row.ignored;
  answer["duplicate"] = duplicate;
  return answer;
}

nlohmann::ordered_json jira_event_log_item(const db::JiraEventRow& row) {
  nlohmann::ordered_json item;
  item["id"] = row.id.to_string();
  item["integrationId"] = row.integration_id.to_string();
  item["receivedAt"] = format_rfc3339(row.received_at, Rfc3339Style::Z);
  item["issueKey"] = json::or_null(row.issue_key);
  item["jiraStatus"] = json::or_null(row.jira_status);
  item["jiraActor"] = stored_actor_view(row);
  item["results"] = stored_results(row);
  item["unknownEnvironments"] = row.unknown_environments;
  item["unknownFeatures"] = row.unknown_features;
  item["ignored"] = json::or_null(row.ignored);
  item["error"] = json::or_null(row.error);
  return item;
}

}  // namespace quorvel::rest
