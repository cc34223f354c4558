// A team's Jira integrations (`jira_integrations`), the shadow user each one acts through, and
// the ordered status rules of an integration (`jira_status_rules`).
//
// Every operation but the team listing comes twice: as a free function over an Executor or
// transaction the caller holds (the `_in_tx` forms, for handlers that commit the change with its
// activity record), and as a method of JiraIntegrationRepository, which runs the same function on
// a pooled connection, or in a transaction of its own where the function runs more than one
// statement.
//
// Reads and single-row updates of an id that names no row answer none, never NotFound: the caller
// decides what that means. The two sealed columns are stored and returned as the caller gives
// them; nothing here seals or opens a secret.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/integrations/jira_integration_records.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"

namespace pqxx {
class row;
}

namespace quorvel::db {

// A shadow user's name is the prefix and the integration id. Its password hash is the marker,
// which is no hash, so no password ever verifies for it.
inline constexpr std::string_view kJiraShadowUsernamePrefix = "jira-integration-";
inline constexpr std::string_view kJiraShadowPasswordMarker = "JIRA_INTEGRATION_NO_LOGIN";

// The row decoders (columns read by name); they throw what the column readers throw, which the
// statement functions below turn into a DatabaseError.
JiraIntegration decode_jira_integration_row(const pqxx::row& row);
JiraStatusRule decode_jira_status_rule_row(const pqxx::row& row);

Result<std::optional<JiraIntegration>> get_integration_in_tx(Executor& executor, const Uuid& id);

// The shadow user with its Requester role, then the integration acting through it. An unknown
// team is NotFound with the team id, a name the team already uses RecordAlreadyExists; on any
// failure the caller must roll back, or the shadow user stays.
Result<JiraIntegration> create_integration_in_tx(Tx& tx, const NewJiraIntegration& integration);

// Only the present fields, and updated_at, change; a name the team already uses is
// RecordAlreadyExists.
Result<std::optional<JiraIntegration>> update_integration_in_tx(
    Executor& executor, const Uuid& id, const JiraIntegrationUpdate& update);

// The deleted row, its shadow user left in place but disabled; rules, events and jobs go with
// the row.
Result<std::optional<JiraIntegration>> delete_integration_in_tx(Tx& tx, const Uuid& id);

Result<std::optional<JiraIntegration>> set_secret_hash_in_tx(Executor& executor, const Uuid& id,
                                                             const std::string& secret_hash);
Result<std::optional<JiraIntegration>> update_writeback_in_tx(Executor& executor, const Uuid& id,
                                                              const JiraWritebackUpdate& update);
// None removes the secret.
Result<std::optional<JiraIntegration>> set_native_webhook_secret_in_tx(
    Executor& executor, const Uuid& id, const std::optional<std::string>& sealed_secret);
// None resumes write-back.
Result<std::optional<JiraIntegration>> set_writeback_paused_reason_in_tx(
    Executor& executor, const Uuid& id, const std::optional<std::string>& reason);

// None when the team does not exist; empty when it has no environments. In no given order.
Result<std::optional<std::vector<Uuid>>> list_team_environment_ids_in_tx(Executor& executor,
                                                                         const Uuid& team_id);

// The integration's rules in run order, disabled ones included; an unknown integration has none.
Result<std::vector<JiraStatusRule>> list_status_rules_in_tx(Executor& executor,
                                                            const Uuid& integration_id);

// Locks the integration row until the caller's transaction ends, as a replace of its rules does;
// false when no integration has the id (also when it was deleted while the lock was awaited).
Result<bool> lock_integration_in_tx(Tx& tx, const Uuid& id);

// Replaces the whole list: every rule gets a fresh id and its place in the list as position.
// Answers the list as stored. The first failing statement ends the replace; the caller must then
// roll back, or the old rules stay deleted.
Result<std::vector<JiraStatusRule>> replace_status_rules_in_tx(
    Tx& tx, const Uuid& integration_id, const std::vector<NewJiraStatusRule>& rules);

class JiraIntegrationRepository {
 public:
  explicit JiraIntegrationRepository(std::shared_ptr<Pool> pool);

  Result<std::optional<JiraIntegration>> get_integration(const Uuid& id) const;
  // By name, then id; an unknown team has none.
  Result<std::vector<JiraIntegration>> list_team_integrations(const Uuid& team_id) const;
  Result<std::vector<JiraStatusRule>> list_status_rules(const Uuid& integration_id) const;
  // In a transaction of its own: a refused create leaves no shadow user.
  Result<JiraIntegration> create_integration(const NewJiraIntegration& integration) const;
  Result<std::optional<JiraIntegration>> update_integration(
      const Uuid& id, const JiraIntegrationUpdate& update) const;
  Result<std::optional<JiraIntegration>> delete_integration(const Uuid& id) const;
  // In a transaction of its own: a failed replace keeps the previous list.
  Result<std::vector<JiraStatusRule>> replace_status_rules(
      const Uuid& integration_id, const std::vector<NewJiraStatusRule>& rules) const;
  Result<std::optional<JiraIntegration>> set_secret_hash(const Uuid& id,
                                                         const std::string& secret_hash) const;
  Result<std::optional<JiraIntegration>> update_writeback(const Uuid& id,
                                                          const JiraWritebackUpdate& update) const;
  Result<std::optional<JiraIntegration>> set_native_webhook_secret(
      const Uuid& id, const std::optional<std::string>& sealed_secret) const;
  Result<std::optional<JiraIntegration>> set_writeback_paused_reason(
      const Uuid& id, const std::optional<std::string>& reason) const;
  Result<std::optional<std::vector<Uuid>>> list_team_environment_ids(const Uuid& team_id) const;

  std::unique_ptr<JiraIntegrationRepository> clone_box() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
