/*
 * Replaces or removes the secrets of an integration and deletes integrations, each time as one
 * change followed by one activity record on the caller's transaction. changed_integration turns
 * the store's answer into the affected row or an error, and the record is built from that row, so
 * the change has to come first. A new token goes back to the caller in clear, while the store gets
 * only its hash or its sealed form. If recording fails, the change is already on the transaction
 * and the caller must not commit it.
 */
#include "logic/integrations/jira/jira_integration_secrets.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "crypto/hash.hpp"
#include "crypto/random_token.hpp"
#include "logic/integrations/jira/jira_integration_tx.hpp"

namespace quorvel::logic {
namespace {

std::string quoted_name(const db::JiraIntegration& integration) {
  return "'" + integration.name + "'";
}

}  // namespace

Result<JiraIntegrationWithSecret> rotate_jira_integration_secret_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const Uuid& id,
    const ActingUser& actor) {
  std::string secret = crypto::generate_random_token();
  // The hash cannot be turned back into the token, so the clear text has to survive in `secret`
  // until it is moved into the answer.
  auto updated =
      changed_integration(db::set_secret_hash_in_tx(tx, id, crypto::sha256_hex(secret)), id);
  if (!updated) return std::unexpected(std::move(updated).error());
  if (auto recorded = log_jira_integration_activity(
          tx, activities, actor, *updated, "jira_integration_secret_rotated",
          "Rotated the secret of Jira integration " + quoted_name(*updated), nlohmann::json());
      !recorded) {
    return std::unexpected(std::move(recorded).error());
  }
  return JiraIntegrationWithSecret{.integration = std::move(*updated), .secret = std::move(secret)};
}

Result<JiraIntegrationWithSecret> generate_jira_native_webhook_secret_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const crypto::EncryptionKey* key,
    const Uuid& id, const ActingUser& actor) {
  // The pointer is dereferenced below, so null has to be answered first; no token is generated in
  // that case.
  if (key == nullptr) return fail(ServiceError(ErrorKind::EncryptionKeyMissing));
  std::string secret = crypto::generate_random_token();
  // The integration's id is bound to the sealed text as associated data: opening it needs the same
  // id, so a value copied to another integration's row does not open there. Code that opens the
  // secret must pass the same associated data.
  auto sealed = crypto::seal(*key, secret, crypto::record_id_associated_data(id));
  // A key is present here but sealing failed. Returning now leaves any stored secret as it was.
  if (!sealed) {
    return fail(ServiceError::invalid_input(
        "QUORVEL_ENCRYPTION_KEY must be set to store a native webhook secret"));
  }
  auto updated =
      changed_integration(db::set_native_webhook_secret_in_tx(tx, id, std::move(*sealed)), id);
  if (!updated) return std::unexpected(std::move(updated).error());
  if (auto recorded = record_native_secret_change(
          tx, activities, *updated,
          "Set the native webhook secret of Jira integration " + quoted_name(*updated), actor);
      !recorded) {
    return std::unexpected(std::move(recorded).error());
  }
  return JiraIntegrationWithSecret{.integration = std::move(*updated), .secret = std::move(secret)};
}

Result<db::JiraIntegration> remove_jira_native_webhook_secret_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const Uuid& id,
    const ActingUser& actor) {
  // The setter that stores a sealed secret also clears it when given no value.
  auto updated = changed_integration(db::set_native_webhook_secret_in_tx(tx, id, std::nullopt), id);
  if (!updated) return std::unexpected(std::move(updated).error());
  if (auto recorded = record_native_secret_change(
          tx, activities, *updated,
          "Removed the native webhook secret of Jira integration " + quoted_name(*updated), actor);
      !recorded) {
    return std::unexpected(std::move(recorded).error());
  }
  return updated;
}

// Serves both setting and removing the secret. Only the field's name goes into `changed_fields`;
// the direction of the change shows in the description and in the flag below.
Result<void> record_native_secret_change(db::Tx& tx, const db::ActivityLogRepository& activities,
                                         const db::JiraIntegration& integration,
                                         std::string description, const ActingUser& actor) {
  nlohmann::json metadata = jira_integration_snapshot(integration);
  metadata["changed_fields"] = nlohmann::json::array({"native_webhook_secret"});
  // Read from the row after the change, so it is true once a secret was generated and false once
  // it was removed. Passing the row from before the change would record the opposite of a first
  // set.
  metadata["has_native_webhook_secret"] = integration.native_webhook_secret_enc.has_value();
  return log_jira_integration_activity(tx, activities, actor, integration,
                                       "jira_integration_updated", std::move(description),
                                       metadata);
}

Result<void> delete_jira_integration_tx(db::Tx& tx, const db::ActivityLogRepository& activities,
                                        const Uuid& id, const ActingUser& actor) {
  // The store hands back the deleted row, which supplies the name for the record; after this call
  // the integration could no longer be looked up on `tx`.
  auto deleted = changed_integration(db::delete_integration_in_tx(tx, id), id);
  if (!deleted) return std::unexpected(std::move(deleted).error());
  return log_jira_integration_activity(tx, activities, actor, *deleted, "jira_integration_deleted",
                                       "Deleted Jira integration " + quoted_name(*deleted),
                                       nlohmann::json());
}

}  // namespace quorvel::logic
