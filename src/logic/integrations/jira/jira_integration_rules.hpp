// The ordered status rules of a Jira integration: the checks every stored rule passes, the
// read of an integration's list, and the replace of the whole list with its activity record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/integrations/jira_integration.hpp"
#include "database/transaction.hpp"
#include "logic/identity/user.hpp"
#include "logic/integrations/jira/jira_integration_tx.hpp"

namespace quorvel::db {
class ActivityLogRepository;
}

namespace quorvel::logic {

inline constexpr std::size_t kJiraStatusMaxChars = 100;

// One rule as the request carries it: texts as sent, untrimmed.
struct JiraStatusRuleRequest {
  std::string jira_status;
  std::string action;
  std::optional<std::vector<std::string>> environment_ids;  // none: every environment
  std::optional<bool> enabled;                              // none: on
};

// The list as it will be stored, or the first fault in list order:
// - the status trimmed, 1 to 100 characters, no control character: "jiraStatus must be 1 to 100
//   characters without control characters";
// - the action exactly one of the four words: "action must be one of request, approve, deploy,
//   rollback";
// - environment ids left out, or a non-empty list of the team's environments ("environmentIds
//   must not be empty; omit it to match every environment", or parse_environment_ids' refusal),
//   repeats dropped;
// - no earlier rule with the same action and the same status ignoring case: "more than one
//   '<action>' rule for status '<status>'".
Result<std::vector<db::NewJiraStatusRule>> validate_status_rules(
    const std::vector<JiraStatusRuleRequest>& rules, const TeamEnvironmentIds& environments);

// The integration's rules in run order, disabled ones included; none when no integration has
// the id.
Result<std::optional<std::vector<db::JiraStatusRule>>> list_jira_status_rules(
    const db::JiraIntegrationRepository& repository, const Uuid& integration_id);

// On `tx`: loads the integration (NotFound with its id), checks the rules against its team's
// environments, swaps the whole list for them and writes the `jira_integration_rules_replaced`
// record. Answers the list as stored. The caller commits, or drops `tx` on a failure.
Result<std::vector<db::JiraStatusRule>> replace_jira_status_rules_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const Uuid& integration_id,
    const std::vector<JiraStatusRuleRequest>& rules, const ActingUser& actor);

}  // namespace quorvel::logic
