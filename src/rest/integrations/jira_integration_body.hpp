// The JSON of Jira integrations: the creation and update bodies, the one public view of an
// integration, and the answer that shows a new inbound secret once. No answer carries the inbound
// secret's digest or either sealed secret; the view only says whether the sealed ones are stored.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "database/integrations/jira_integration_records.hpp"
#include "http/message.hpp"
#include "logic/integrations/jira/jira_integration.hpp"
#include "logic/integrations/jira/jira_integration_update.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

// `name` and `environmentField` required; `environmentAliases` (an object of strings) and
// `jiraApprovedEnvironmentIds` (an array of strings) may be left out but not null; the rest
// may be null. Unknown keys are ignored. Also read from an array of the seven values in the
// order name, jiraBaseUrl, environmentField, environmentAliases, jiraApprovedEnvironmentIds,
// featureKeyField, enabled, of which the last four may be left out.
json::Decoded<logic::CreateJiraIntegrationRequest> decode_create_jira_integration(
    const json::Json& body);

// The same seven keys (or values of the array form), each optional, null meaning the same as
// absent. Unknown keys are ignored.
json::Decoded<logic::UpdateJiraIntegrationRequest> decode_update_jira_integration(
    const json::Json& body);

// `JiraIntegrationResponse`: every key always present, absent values as null, the aliases in
// ascending byte order of their keys.
nlohmann::ordered_json jira_integration_response(const db::JiraIntegration& integration);

// 404 `not_found` "Jira integration <id> not found", the id in lower-case hyphenated form.
ApiError jira_integration_not_found(const Uuid& id);

// The view as the JSON answer.
http::Response respond_with_integration(unsigned status, nlohmann::ordered_json view);
// `JiraIntegrationWithSecretResponse`: {"integration": view, "secret": secret}.
http::Response respond_with_integration_secret(unsigned status, nlohmann::ordered_json view,
                                               const std::string& secret);

}  // namespace quorvel::rest
