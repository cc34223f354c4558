// A team's Jira integrations: the rules every integration setting passes, the creation of an
// integration with its inbound secret, and the reads of the integration endpoints.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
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

inline constexpr std::size_t kJiraIntegrationNameMaxChars = 100;
inline constexpr std::size_t kJiraAliasMaxChars = 100;
inline constexpr std::size_t kJiraFieldIdMaxBytes = 100;

// A new integration as the request carries it: texts as sent, untrimmed.
struct CreateJiraIntegrationRequest {
  std::string name;
  std::optional<std::string> jira_base_url;
  std::string environment_field;
  // Sorted by key as sent; a key sent twice keeps its last value.
  std::map<std::string, std::string> environment_aliases;
  std::vector<std::string> jira_approved_environment_ids;
  std::optional<std::string> feature_key_field;
  std::optional<bool> enabled;  // none: on
};

// The stored integration and its inbound secret in clear, which only this answer ever shows.
struct CreatedJiraIntegration {
  db::JiraIntegration integration;
  std::string secret;
};

// A feature key field of an update: keep the stored value, clear it, or set this one.
struct FeatureKeyFieldChange {
  enum class Kind { Keep, Clear, Set };
  Kind kind = Kind::Keep;
  std::string value;  // for Set
};

// Trimmed, 1 to 100 characters: "name must be 1 to 100 characters".
Result<std::string> validate_integration_name(std::string_view text);

// Trimmed, at most 100 bytes, and either "customfield_" with digits or a name of a-z and "_"
// that does not begin with "customfield"; otherwise "<key> must be 'labels', a custom field id
// such as 'customfield_10042' or a system field name made of a-z and _". `key` names the
// request key in the message.
Result<std::string> validate_jira_field_id(std::string_view key, std::string_view text);

// Each key trimmed, 1 to 100 characters ("environmentAliases keys must be 1 to 100
// characters"), unique ignoring case ("environmentAliases has '<key>' more than once (keys are
// compared ignoring case)"), naming an environment of the team (parse_environment_id with the
// field `environmentAliases`). Checked in ascending key order; the first fault is the answer.
Result<db::JiraEnvironmentAliases> validate_environment_aliases(
    const std::map<std::string, std::string>& aliases, const TeamEnvironmentIds& environments);

// At creation: nothing or blank is nothing, anything else a field id (validate_jira_field_id
// with `featureKeyField`).
Result<std::optional<std::string>> validate_feature_key_field(
    const std::optional<std::string>& text);

// In an update: nothing keeps the stored value, blank clears it, anything else is a field id.
Result<FeatureKeyFieldChange> validate_feature_key_field_update(
    const std::optional<std::string>& text);

// Stores the integration, its shadow user and its `jira_integration_created` record on `tx`,
// after checking the team exists (NotFound with the team id) and every field in the request's
// order. The caller commits.
Result<CreatedJiraIntegration> create_jira_integration_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const Uuid& team_id,
    const CreateJiraIntegrationRequest& request, const ActingUser& actor);

// None when no integration has the id.
Result<std::optional<db::JiraIntegration>> get_jira_integration(
    const db::JiraIntegrationRepository& repository, const Uuid& id);

// By name, then id; empty for a team without integrations and for an id of no team.
Result<std::vector<db::JiraIntegration>> list_jira_integrations(
    const db::JiraIntegrationRepository& repository, const Uuid& team_id);

}  // namespace quorvel::logic
