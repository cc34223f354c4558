// The steps every administrator change of a SAML provider shares inside its one transaction
// (certificates, metadata import, provider create and update): open the provider as a SAML one,
// lock its settings row so that changes of one provider run one after another, write the
// activity record, and end the transaction.
//
// A failed step is a ServiceError, answered by the shared mapping: a refused input is
// InvalidInput with its message (400), a secret that cannot be sealed EncryptionKeyMissing,
// anything else the service error it is (404 for a missing provider or settings row, 500 with
// the generic body for a database failure).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/error_mapping.hpp"
#include "database/executor.hpp"
#include "database/identity/saml/saml_records.hpp"
#include "database/identity/sso/sso_records.hpp"
#include "database/transaction.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kNotSamlProvider = "provider is not a SAML provider";

// The provider row, read without a lock, when its protocol is exactly "saml". NotFound with
// the id when there is none; InvalidInput "provider is not a SAML provider" otherwise.
Result<db::SsoProvider> load_saml_provider(db::Executor& tx, const Uuid& provider_id);

// Locks the provider's settings row until the transaction ends (a second transaction on the same
// provider waits here, then reads what the first committed; other providers do not wait).
// NotFound with the provider id when it has no settings row.
Result<void> lock_saml_settings(db::Executor& tx, const Uuid& provider_id);

// The same, then the settings as they stand after the lock was granted.
Result<db::SamlSettingsRow> lock_and_load_saml_settings(db::Executor& tx, const Uuid& provider_id);

struct SamlProviderConfig {
  db::SsoProvider provider;
  db::SamlSettingsRow settings;
};

// An existing SAML provider opened for a change: load_saml_provider, then its settings locked
// and read. An OIDC provider is refused before any lock is taken.
Result<SamlProviderConfig> require_saml_provider(db::Executor& tx, const Uuid& provider_id);

// One activity record of entity type "sso_provider" for the provider, on the transaction; a
// failed write fails the caller's transaction.
Result<void> record_saml_provider_activity(db::Executor& tx,
                                           const db::ActivityLogRepository& activities,
                                           const Uuid& provider_id,
                                           const std::optional<ActingUser>& actor,
                                           std::string_view activity_type,
                                           std::string description, nlohmann::json metadata);

// Ends the transaction after its work: committed when the work succeeded, the work's value then
// answered; rolled back when it failed, its error answered unchanged. A commit that fails is a
// server failure (logged with its cause, answered with the generic body) and the value is
// dropped.
template <class T>
Result<T> commit_sso_admin_tx(Result<T> outcome, db::Tx& tx) {
  if (!outcome) {
    // Rolled back here rather than when the caller's transaction goes out of scope, so that the
    // settings-row lock is released before the answer is sent.
    { const db::Tx dropped = std::move(tx); }
    return outcome;
  }
  if (auto committed = tx.commit(); !committed) {
    return fail(db::map_database_error(committed.error()));
  }
  return outcome;
}

}  // namespace quorvel::logic
