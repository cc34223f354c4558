// What a Jira status change does to the flags linked to its issue: the integration's status
// rules for the new status are applied, in their order, to every linked flag in every
// environment the issue names, through ExternalChangeLogic in the integration's shadow user's
// name. Every attempt leaves one RuleResult, so that Jira and the event log see a refusal or a
// failure of one flag as plainly as a change.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/integrations/external_link.hpp"
#include "database/integrations/jira_integration.hpp"
#include "database/targeting/environment.hpp"
#include "logic/integrations/jira/external_change.hpp"
#include "logic/integrations/jira/jira_events.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kJiraRulesLogTarget = "cindral_backend::logic::jira_rules";

enum class RuleOutcome { Applied, NoOp, Refused, Error };

// "applied", "no_op", "refused", "error".
std::string_view rule_outcome_text(RuleOutcome outcome);

// What one status rule did to one flag in one environment.
struct RuleResult {
  Uuid feature_id;
  std::string feature_key;
  Uuid environment_id;
  std::string environment;  // its name
  Uuid rule_id;
  std::string rule_status;  // the rule's status as stored
  std::string action;       // the rule's action as stored
  RuleOutcome outcome = RuleOutcome::Error;
  // Applied: the stage's status before and after; no-op: the current status both times.
  std::optional<std::string> from;
  std::optional<std::string> to;
  // Refused: why; error: what failed.
  std::optional<std::string> reason;
  std::optional<Uuid> approval_request_id;  // applied only, when the change names a request
  bool operator==(const RuleResult&) const = default;
};

// {featureId, featureKey, environmentId, environment, ruleId, ruleStatus, action, outcome, from,
// to, reason, approvalRequestId}, in that order; an absent value as null.
nlohmann::ordered_json to_json(const RuleResult& result);
nlohmann::ordered_json to_json(const std::vector<RuleResult>& results);

// Stored results read back. The eight text keys are required (the ids as UUIDs, the outcome as
// one of its four words); the other four may be missing or null; other keys are ignored. A
// value that is not an array of such objects reads as no results at all.
std::vector<RuleResult> read_rule_results(const nlohmann::json& stored);

// The texts a named field of the issue holds: none when the field is absent; one per element of
// an array that yields a text; otherwise the one text the value yields, if any. A string yields
// itself; an object its string `value`, or without a `value` key its string `name`. Texts are
// trimmed and dropped when empty.
std::vector<std::string> jira_field_values(const nlohmann::json& fields, std::string_view name);

// One run over one delivery. The unknown lists name the environment values and feature
// keys that matched nothing, in the order, repeats kept for environments.
struct JiraRuleRun {
  std::vector<RuleResult> results;  // by rule, then flag, then environment
  std::vector<std::string> unknown_environments;
  std::vector<std::string> unknown_features;
};

class JiraRuleEngine {
 public:
  JiraRuleEngine(std::unique_ptr<db::EnvironmentRepository> environments,
                 std::unique_ptr<db::ExternalLinkRepository> links,
                 std::unique_ptr<db::FeatureRepository> features,
                 std::unique_ptr<ExternalChangeLogic> changes);

  // Every lookup (environments, linked flags, the feature-key field) runs before any rule acts,
  // so the unknown lists are filled whatever the status; a failed lookup ends the run with its
  // error before anything changed. A failed change only becomes an `error` result, logged.
  // `rules` as the store lists them: disabled ones are skipped, and equal positions keep their
  // order.
  Result<JiraRuleRun> run(const db::JiraIntegration& integration,
                          const std::vector<db::JiraStatusRule>& rules,
                          const JiraInboundEvent& event) const;

 private:
  std::unique_ptr<db::EnvironmentRepository> environments_;
  std::unique_ptr<db::ExternalLinkRepository> links_;
  std::unique_ptr<db::FeatureRepository> features_;
  std::unique_ptr<ExternalChangeLogic> changes_;
};

}  // namespace quorvel::logic
