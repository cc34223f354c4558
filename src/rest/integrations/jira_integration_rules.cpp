/*
 * Serves the list and the replacement of an integration's status rules. A replacement is decoded
 * in full before the database is touched, then carried out by the logic layer inside one
 * transaction on behalf of the caller. Both handlers end in the same response builder, so a PUT
 * answers with the stored rules in the shape a GET gives.
 */
#include "rest/integrations/jira_integration_rules.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "core/uuid.hpp"
#include "database/transaction.hpp"
#include "logic/integrations/jira/jira_integration_logic.hpp"
#include "rest/access/caller.hpp"
#include "rest/integrations/jira_integration_body.hpp"
#include "rest/integrations/jira_integration_transaction.hpp"
#include "rest/json_body.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

constexpr std::string_view kReplaceJiraStatusRulesFields[] = {"rules"};
// The order is both the index used in decode_jira_status_rule and the order of the array form; the
// two optional names must stay last, as the tail is counted from the end.
constexpr std::string_view kJiraStatusRuleFields[] = {"jiraStatus", "action", "environmentIds",
                                                      "enabled"};

// Checks shape and types only: any string passes as a status or an action here. Of four names two
// are optional, so the array form needs at least two values.
json::Decoded<logic::JiraStatusRuleRequest> decode_jira_status_rule(const json::Json& value) {
  auto fields = json::record_fields(value, "JiraStatusRuleRequest", kJiraStatusRuleFields,
                                    /*optional_tail=*/2);
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto& f = *fields;
  if (f[0] == nullptr) return std::unexpected(json::missing_field("jiraStatus"));
  if (f[1] == nullptr) return std::unexpected(json::missing_field("action"));
  auto status = json::read<std::string>(*f[0]);
  if (!status) return std::unexpected(std::move(status.error()));
  auto action = json::read<std::string>(*f[1]);
  if (!action) return std::unexpected(std::move(action.error()));
  logic::JiraStatusRuleRequest rule{.jira_status = std::move(*status),
                                    .action = std::move(*action)};
  // The two optional members keep the struct's defaults unless their key was given; a given null
  // is read as none.
  if (f[2] != nullptr) {
    auto ids = json::read<std::optional<std::vector<std::string>>>(*f[2]);
    if (!ids) return std::unexpected(std::move(ids.error()));
    rule.environment_ids = std::move(*ids);
  }
  if (f[3] != nullptr) {
    auto enabled = json::read<std::optional<bool>>(*f[3]);
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    rule.enabled = *enabled;
  }
  return rule;
}

http::HandlerResult list_jira_status_rules(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_uuid(context, "id", "invalid integration id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto rules = app.jira_integrations->list_status_rules(*id);
  if (!rules) return std::unexpected(ApiError::from(std::move(rules).error()));
  // Two layers are unwrapped: a failed lookup was returned above, and an empty optional here means
  // there is no such integration. An integration without rules passes both and answers with an
  // empty items array.
  if (!*rules) return std::unexpected(jira_integration_not_found(*id));
  return http::Response::json(200, jira_status_rules_response(**rules));
}

// The body is decoded first, then the id, then the caller, so a request wrong in several ways is
// answered for its body.
http::HandlerResult replace_jira_status_rules(http::RequestContext& context) {
  const auto& app = context.app();
  auto rules = read_json_body(context.request(), decode_replace_jira_status_rules,
                              /*accept_sequence=*/true);
  if (!rules) return std::unexpected(std::move(rules.error()));
  auto id = path_uuid(context, "id", "invalid integration id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const logic::ActingUser actor{.id = caller->user_id, .username = caller->username};

  // The callback borrows the locals by reference and must do its writes through the given tx to
  // belong to this transaction. The integration is not looked up separately here, so any failure
  // arrives as the error passed on below.
  auto stored = in_integration_transaction(app, *id, [&](db::Tx& tx) {
    return logic::replace_jira_status_rules_tx(tx, *app.activities, *id, *rules, actor);
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  return http::Response::json(200, jira_status_rules_response(*stored));
}

}  // namespace

// The array forms nest: in [[["Done","x"]]] the outer array is the request with its single value,
// the middle one is the list of rules, and the inner one is a rule with status Done and action x.
// The handler has to accept a sequence as the body for this to work.
json::Decoded<std::vector<logic::JiraStatusRuleRequest>> decode_replace_jira_status_rules(
    const json::Json& body) {
  auto fields =
      json::record_fields(body, "ReplaceJiraStatusRulesRequest", kReplaceJiraStatusRulesFields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if ((*fields)[0] == nullptr) return std::unexpected(json::missing_field("rules"));
  return json::read_array_of<logic::JiraStatusRuleRequest>(*(*fields)[0], decode_jira_status_rule);
}

// Rules are written in the order given, without sorting, and position is the stored value, not the
// index in this loop.
nlohmann::ordered_json jira_status_rules_response(const std::vector<db::JiraStatusRule>& rules) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& rule : rules) {
    nlohmann::ordered_json item;
    item["id"] = rule.id.to_string();
    item["jiraStatus"] = rule.jira_status;
    item["action"] = rule.action;
    item["environmentIds"] =
        rule.environment_ids
            ? nlohmann::ordered_json(logic::environment_ids_json(*rule.environment_ids))
            : nlohmann::ordered_json(nullptr);
    item["enabled"] = rule.enabled;
    item["position"] = rule.position;
    items.push_back(std::move(item));
  }
  nlohmann::ordered_json answer;
  answer["items"] = std::move(items);
  return answer;
}

// The handlers are local to this source, so this table is how they are reached. The {id} in both
// patterns must match the name they pass to path_uuid.
std::vector<http::Route> jira_status_rule_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/jira-integrations/{id}/rules",
       .operation = "list_jira_status_rules",
       .handler = list_jira_status_rules},
      {.method = "PUT",
       .pattern = "/api/v1/jira-integrations/{id}/rules",
       .operation = "replace_jira_status_rules",
       .handler = replace_jira_status_rules},
  };
}

}  // namespace quorvel::rest
