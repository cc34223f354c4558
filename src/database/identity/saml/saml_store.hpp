// The SAML side of an identity provider in the database: its settings and trusted certificates
// (read here, written by the administration), the verified logins waiting for the browser, taken
// once, and the purges of expired replay-cache entries and pending logins.
//
// Expiry is judged by the database's clock: a row is live while expires_at > now(), so the
// boundary instant belongs to the purge and a take and a purge never both claim a row.
// Failures come back as the DatabaseError they are; nothing is logged here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <pqxx/row>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/identity/saml/saml_records.hpp"

namespace quorvel::db {

class Pool;

// Rows selected with the settings' nine columns and the certificates' seven, in the order of
// their records; they throw what the client throws for a NULL or a malformed value.
SamlSettingsRow decode_saml_settings(const pqxx::row& row);
SamlCertificateRow decode_saml_certificate(const pqxx::row& row);

// The provider's settings, on the pool or the caller's transaction (which then sees its own
// uncommitted changes); none when it has no settings row, an OIDC provider or an unknown id
// included.
Result<std::optional<SamlSettingsRow>> load_saml_settings(Executor& executor,
                                                          const Uuid& provider_id);

// The provider's certificates, oldest first; those stored by one transaction share their
// creation time and come in id order.
Result<std::vector<SamlCertificateRow>> load_saml_certificates(Executor& executor,
                                                               const Uuid& provider_id);

// Records an accepted assertion against replay: whether this pair was new. A pair already
// there, expired but not yet purged included, inserts nothing.
Result<bool> insert_saml_assertion_id(Executor& tx, const Uuid& provider_id,
                                      std::string_view assertion_id, Timestamp expires_at);

// Stores the outcome of a posted Response for the browser's continue request.
Result<void> insert_saml_pending_login(Executor& tx, const PendingSamlLoginRow& row);

class SsoSamlRepository {
 public:
  explicit SsoSamlRepository(std::shared_ptr<Pool> pool);

  Result<std::optional<SamlSettingsRow>> get_saml_settings(const Uuid& provider_id) const;
  Result<std::vector<SamlCertificateRow>> list_saml_certificates(const Uuid& provider_id) const;

  // Deletes and returns the live pending login with this digest in one statement, so of two
  // continue requests carrying the same value exactly one gets it. An expired row is neither
  // returned nor deleted: it waits for the purge.
  Result<std::optional<PendingSamlLoginRow>> take_pending_login(
      std::string_view continue_hash) const;

  // Each deletes every expired row of its table and answers how many.
  Result<std::uint64_t> purge_expired_assertion_ids() const;
  Result<std::uint64_t> purge_expired_pending_logins() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
