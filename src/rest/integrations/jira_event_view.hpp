// A stored inbound Jira event as the API shows it: as the webhook's answer to Jira, and as an
// item of the integration's event log. Both read the stored results back the same way.
#pragma once

#include <nlohmann/json.hpp>

#include "database/integrations/jira_event_records.hpp"

namespace quorvel::rest {

// `JiraEventResponse`: eventId, results, unknownEnvironments, unknownFeatures, ignored (left out
// when the row has none), duplicate.
nlohmann::ordered_json jira_event_response(const db::JiraEventRow& row, bool duplicate);

// `JiraEventLogItem`: id, integrationId, receivedAt, issueKey, jiraStatus, jiraActor, results,
// unknownEnvironments, unknownFeatures, ignored, error; every key always present, absent values
// as null. The delivery hash is not shown.
nlohmann::ordered_json jira_event_log_item(const db::JiraEventRow& row);

}  // namespace quorvel::rest
