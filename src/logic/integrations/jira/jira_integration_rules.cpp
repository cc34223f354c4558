/*
 * Turns the status rules of a request into the form to store, and reads or replaces the list of an
 * integration. Each rule passes the status, action and environment checks in turn and is then
 * compared with the rules before it; the first error ends the run. A replace does its reads and
 * checks first, then locks the integration, swaps the list and records the rules as the store
 * returned them, all on the caller's transaction. The checks read nothing from the database, so
 * the team's environment ids must be loaded beforehand.
 */
#include "logic/integrations/jira/jira_integration_rules.hpp"

#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "logic/integrations/jira/external_change.hpp"

namespace quorvel::logic {
namespace {

// The tests see the trimmed text, so spaces around a status do not count toward the limit. A tab
// or line break inside it is refused as a control character.
Result<std::string> validate_jira_status(std::string_view text) {
  const auto trimmed = text::trim(text);
  if (trimmed.empty() || text::char_count(trimmed) > kJiraStatusMaxChars ||
      text::contains_control_except(trimmed)) {
    return fail(ServiceError::invalid_input(
        "jiraStatus must be 1 to 100 characters without control characters"));
  }
  return std::string(trimmed);
}

// The words as sent: no trimming, no case folding.
Result<void> validate_jira_rule_action(std::string_view action) {
  // Only the success of the parse is used. The rule is stored with the word itself, so a variant
  // such as "Approve" has to be refused here rather than normalised.
  if (!parse_jira_rule_action(action)) {
    return fail(
        ServiceError::invalid_input("action must be one of request, approve, deploy, rollback"));
  }
  return {};
}

Result<std::optional<std::vector<Uuid>>> validate_jira_rule_environments(
    const std::optional<std::vector<std::string>>& texts, const TeamEnvironmentIds& environments) {
  // A success without a value: the rule has no filter and applies to every environment.
  if (!texts) return std::nullopt;
  // An empty filter would match no environment at all, which is never what is meant.
  if (texts->empty()) {
    return fail(ServiceError::invalid_input(
        "environmentIds must not be empty; omit it to match every environment"));
  }
  auto ids = parse_environment_ids(*texts, environments, "environmentIds");
  if (!ids) return std::unexpected(std::move(ids).error());
  return std::optional<std::vector<Uuid>>(std::move(*ids));
}

// One rule as the activity record shows it, built from the stored row because the request has
// neither id nor position. A rule without a filter gets null for `environment_ids`, which keeps it
// distinct from a list.
nlohmann::json replaced_rule_record(const db::JiraStatusRule& rule) {
  return nlohmann::json{
      {"id", rule.id.to_string()},
      {"integration_id", rule.integration_id.to_string()},
      {"jira_status", rule.jira_status},
      {"action", rule.action},
      {"environment_ids", rule.environment_ids ? environment_ids_json(*rule.environment_ids)
                                               : nlohmann::json(nullptr)},
      {"enabled", rule.enabled},
      {"position", rule.position},
  };
}

}  // namespace

// The accepted rules keep the order of the request. An empty list passes and comes back empty, so
// a replace with it leaves the integration without rules.
Result<std::vector<db::NewJiraStatusRule>> validate_status_rules(
    const std::vector<JiraStatusRuleRequest>& rules, const TeamEnvironmentIds& environments) {
  std::vector<db::NewJiraStatusRule> accepted;
  accepted.reserve(rules.size());
  // (lower-cased status, action) of the rules accepted so far.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& rule : rules) {
    auto status = validate_jira_status(rule.jira_status);
    if (!status) return std::unexpected(std::move(status).error());
    if (auto action = validate_jira_rule_action(rule.action); !action) {
      return std::unexpected(std::move(action).error());
    }
    auto environment_ids = validate_jira_rule_environments(rule.environment_ids, environments);
    if (!environment_ids) return std::unexpected(std::move(environment_ids).error());
    // The key is status and action alone; the filter and the enabled flag play no part, so a
    // disabled rule also blocks a second one. After "Done" with approve, " done" with approve
    // gives the same pair ("done", "approve") and is refused, while "done" with deploy is
    // accepted. This must run before `*status` is moved into the accepted rule.
    if (!seen.emplace(text::unicode_lower(*status), rule.action).second) {
      return fail(ServiceError::invalid_input("more than one '" + rule.action +
                                              "' rule for status '" + *status + "'"));
    }
    accepted.push_back(db::NewJiraStatusRule{.jira_status = std::move(*status),
                                             .action = rule.action,
                                             .environment_ids = std::move(*environment_ids),
                                             .enabled = rule.enabled.value_or(true)});
  }
  return accepted;
}

Result<std::optional<std::vector<db::JiraStatusRule>>> list_jira_status_rules(
    const db::JiraIntegrationRepository& repository, const Uuid& integration_id) {
  // An empty rule list alone could not tell an integration without rules from an unknown id, so
  // the integration is looked up first.
  auto integration = repository.get_integration(integration_id);
  if (!integration) return std::unexpected(std::move(integration).error());
  if (!*integration) return std::nullopt;
  auto rules = repository.list_status_rules(integration_id);
  if (!rules) return std::unexpected(std::move(rules).error());
  return std::optional<std::vector<db::JiraStatusRule>>(std::move(*rules));
}

Result<std::vector<db::JiraStatusRule>> replace_jira_status_rules_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const Uuid& integration_id,
    const std::vector<JiraStatusRuleRequest>& rules, const ActingUser& actor) {
  // The integration comes first: an unknown id is not found whatever the rules say.
  auto integration = logic::get_integration_in_tx(tx, integration_id);
  if (!integration) return std::unexpected(std::move(integration).error());
  // The ids come from the integration's own team, so a rule cannot name an environment of another
  // team.
  auto environments = load_team_environment_ids(tx, integration->team_id);
  if (!environments) return std::unexpected(std::move(environments).error());
  // A refused list returns here, before the lock is taken or anything is written.
  auto accepted = validate_status_rules(rules, *environments);
  if (!accepted) return std::unexpected(std::move(accepted).error());

  // The integration was read without a lock: one deleted since then is not found, rather than
  // failing on its rules' reference to it.
  auto locked = db::lock_integration_in_tx(tx, integration_id);
  if (!locked) return std::unexpected(std::move(locked).error());
  if (!*locked) return fail(ServiceError::not_found(integration_id));
  // From this call on `tx` may hold changes, so every later error return relies on the caller
  // dropping the transaction.
  auto stored = db::replace_status_rules_in_tx(tx, integration_id, *accepted);
  if (!stored) return std::unexpected(std::move(stored).error());
  // The records are copied from `*stored` and the count is read from it too, so both must be done
  // before the list is moved out in the return.
  nlohmann::json records = nlohmann::json::array();
  for (const auto& rule : *stored) records.push_back(replaced_rule_record(rule));
  if (auto recorded = log_jira_integration_activity(
          tx, activities, actor, *integration, "jira_integration_rules_replaced",
          "Set " + std::to_string(stored->size()) + " status rule(s) of Jira integration '" +
              integration->name + "'",
          nlohmann::json{{"rules", std::move(records)}});
      !recorded) {
    return std::unexpected(std::move(recorded).error());
  }
  return std::move(*stored);
}

}  // namespace quorvel::logic
