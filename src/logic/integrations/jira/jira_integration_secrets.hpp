// The secrets that prove a Jira delivery, and the end of an integration. The inbound secret is
// kept only as its SHA-256 and the native webhook secret only sealed for the integration's own
// id, so each new one is shown once, in the answer that made it. Each operation makes its change
// and writes its activity record on the caller's transaction; the caller commits.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "crypto/secret_box.hpp"
#include "database/integrations/jira_integration.hpp"
#include "database/transaction.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::db {
class ActivityLogRepository;
}

namespace quorvel::logic {

// The integration after the change, and the new secret in clear.
struct JiraIntegrationWithSecret {
  db::JiraIntegration integration;
  std::string secret;
};

// A fresh inbound secret replaces the stored one: the old one stops proving deliveries when the
// transaction commits. NotFound with the id when no integration has it.
Result<JiraIntegrationWithSecret> rotate_jira_integration_secret_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const Uuid& id,
    const ActingUser& actor);

// A fresh native webhook secret, sealed under `key` for the integration's id, replaces any
// stored one. No key: EncryptionKeyMissing before anything is read or written. A key that
// cannot seal: InvalidInput "QUORVEL_ENCRYPTION_KEY must be set to store a native webhook
// secret". NotFound with the id when no integration has it.
Result<JiraIntegrationWithSecret> generate_jira_native_webhook_secret_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const crypto::EncryptionKey* key,
    const Uuid& id, const ActingUser& actor);

// Signed deliveries are no longer accepted; recorded also when no secret was stored. NotFound
// with the id when no integration has it.
Result<db::JiraIntegration> remove_jira_native_webhook_secret_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const Uuid& id,
    const ActingUser& actor);

// The `jira_integration_updated` record of a native webhook secret change: the settings of the
// updated row, `changed_fields` and whether a secret is stored now.
Result<void> record_native_secret_change(db::Tx& tx, const db::ActivityLogRepository& activities,
                                         const db::JiraIntegration& integration,
                                         std::string description, const ActingUser& actor);

// Deletes the integration with its rules, events and write-back jobs, disables its shadow user
// (which stays, so the records naming it still do) and records the deletion. NotFound with the
// id when no integration has it.
Result<void> delete_jira_integration_tx(db::Tx& tx, const db::ActivityLogRepository& activities,
                                        const Uuid& id, const ActingUser& actor);

}  // namespace quorvel::logic
