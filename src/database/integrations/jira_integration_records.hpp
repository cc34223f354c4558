// A team's Jira integrations (`jira_integrations`) and the ordered status rules of an
// integration (`jira_status_rules`) as the integration store hands them out and takes them in.
// The two sealed columns are held as stored: nothing here seals or opens a secret.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

// A Jira value (an environment name as Jira spells it) to the environment it stands for, kept
// sorted by key.
using JiraEnvironmentAliases = std::map<std::string, Uuid>;

// One row, every column in table order.
struct JiraIntegration {
  Uuid id;
  Uuid team_id;
  std::string name;
  std::optional<std::string> jira_base_url;
  std::string secret_hash;  // lower-case hex SHA-256 of the inbound secret
  std::string environment_field;
  JiraEnvironmentAliases environment_aliases;
  std::vector<Uuid> jira_approved_environment_ids;
  std::optional<std::string> feature_key_field;
  Uuid actor_user_id;  // the shadow user
  bool enabled = true;
  Timestamp created_at;
  Timestamp updated_at;
  bool writeback_enabled = false;
  bool writeback_comments = true;
  bool writeback_remote_link = true;
  std::optional<std::string> jira_auth_kind;  // "cloud_basic" or "dc_pat"
  std::optional<std::string> jira_account_email;
  std::optional<std::string> jira_credential_enc;        // sealed
  std::optional<std::string> writeback_paused_reason;    // none: write-back not paused
  std::optional<std::string> native_webhook_secret_enc;  // sealed
  bool operator==(const JiraIntegration&) const = default;
};

// An integration as first stored; the write-back columns take their defaults.
struct NewJiraIntegration {
  Uuid team_id;
  std::string name;
  std::optional<std::string> jira_base_url;
  std::string secret_hash;
  std::string environment_field;
  JiraEnvironmentAliases environment_aliases;
  std::vector<Uuid> jira_approved_environment_ids;
  std::optional<std::string> feature_key_field;
  bool enabled = true;
};

// Each present field replaces its column; an absent one keeps it. The two nullable texts have a
// third state: present without a value clears the column.
struct JiraIntegrationUpdate {
  std::optional<std::string> name;
  std::optional<std::optional<std::string>> jira_base_url;
  std::optional<std::string> environment_field;
  std::optional<JiraEnvironmentAliases> environment_aliases;
  std::optional<std::vector<Uuid>> jira_approved_environment_ids;
  std::optional<std::optional<std::string>> feature_key_field;
  std::optional<bool> enabled;
};

// The complete write-back configuration: every value is written as given (none as NULL). The
// paused reason is cleared only on request and otherwise kept.
struct JiraWritebackUpdate {
  bool writeback_enabled = false;
  bool writeback_comments = true;
  bool writeback_remote_link = true;
  std::optional<std::string> jira_auth_kind;
  std::optional<std::string> jira_account_email;
  std::optional<std::string> jira_credential_enc;
  bool clear_paused_reason = false;
};

// One stored rule, in table order.
struct JiraStatusRule {
  Uuid id;
  Uuid integration_id;
  std::string jira_status;
  std::string action;  // "request", "approve", "deploy" or "rollback"
  // None: every environment the issue names; an empty list is a list that names none.
  std::optional<std::vector<Uuid>> environment_ids;
  bool enabled = true;
  std::int32_t position = 0;  // run order within the integration
  bool operator==(const JiraStatusRule&) const = default;
};

// A rule to store; its id and position are given when the list is stored.
struct NewJiraStatusRule {
  std::string jira_status;
  std::string action;
  std::optional<std::vector<Uuid>> environment_ids;
  bool enabled = true;
};

}  // namespace quorvel::db
