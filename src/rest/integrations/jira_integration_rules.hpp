// The status rules of a Jira integration over REST: the list in run order, and the replace of
// the whole list. Who may call them is the access policy's decision, made before a handler runs
// (every method on these paths manages the integrations of the owning team).
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "database/integrations/jira_integration_records.hpp"
#include "http/route.hpp"
#include "logic/integrations/jira/jira_integration_rules.hpp"

namespace quorvel::rest {

// `ReplaceJiraStatusRulesRequest`: `rules` required, each a `JiraStatusRuleRequest` with
// `jiraStatus` and `action` required and `environmentIds` and `enabled` optional (null as left
// out). Unknown keys are ignored. Each record may also come as an array of its values in key
// order, of which the optional ones may be left out.
json::Decoded<std::vector<logic::JiraStatusRuleRequest>> decode_replace_jira_status_rules(
    const json::Json& body);

// `JiraStatusRulesResponse`: {"items": [...]} with each rule's id, jiraStatus, action,
// environmentIds (null when the rule has none), enabled and position, in that order.
nlohmann::ordered_json jira_status_rules_response(const std::vector<db::JiraStatusRule>& rules);

std::vector<http::Route> jira_status_rule_routes();

}  // namespace quorvel::rest
