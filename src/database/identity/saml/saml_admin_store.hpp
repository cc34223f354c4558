// The statements an administrator's change of an SSO provider runs inside its one transaction:
// the per-provider lock on the SAML settings row, the certificate list, the settings, the
// identities bound to the provider and the provider row itself. None of them begins, commits or
// rolls back; a failure leaves the caller's transaction to be dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/identity/saml/saml_records.hpp"
#include "database/identity/sso/sso_records.hpp"

namespace quorvel::db {

// Whether the provider has a settings row, that row then locked until the transaction ends.
// Every change of one provider's SAML configuration takes this lock before it reads the
// certificate list, so such changes run one after another.
Result<bool> select_saml_settings_for_update(Executor& tx, const Uuid& provider_id);

// The settings and certificates as the transaction sees them, its own changes included.
Result<std::optional<SamlSettingsRow>> load_saml_settings_in_tx(Executor& tx,
                                                                const Uuid& provider_id);
Result<std::vector<SamlCertificateRow>> load_saml_certificates_in_tx(Executor& tx,
                                                                     const Uuid& provider_id);

// Stores one certificate under a fresh id. A fingerprint the provider already holds violates
// the table's uniqueness and fails as the database error it is: callers look for duplicates
// before they insert.
Result<SamlCertificateRow> insert_saml_certificate(Executor& tx, const Uuid& provider_id,
                                                   std::string_view certificate_pem,
                                                   std::string_view fingerprint_sha256,
                                                   Timestamp not_after, std::string_view source);

// Whether a certificate of this provider with this id was deleted; one of another provider
// never matches.
Result<bool> delete_saml_certificate(Executor& tx, const Uuid& provider_id,
                                     const Uuid& certificate_id);

// The provider's certificates of every source; 0 for an unknown provider.
Result<std::int64_t> count_saml_certificates(Executor& tx, const Uuid& provider_id);

// Drops the provider's certificates that came from metadata and stores these in their order,
// each under a fresh id; one whose fingerprint the provider already holds (a manual one, or an
// earlier one of the list) is skipped and the stored row stays as it is. Answers the rows
// inserted, in list order.
Result<std::vector<SamlCertificateRow>> replace_metadata_certificates(
    Executor& tx, const Uuid& provider_id, const std::vector<NewSamlCertificate>& certificates);

// Inserts the provider's settings row, or overwrites every column of the one it has: an absent
// optional value stores NULL, nothing is merged with the old row. The table refuses a skew
// outside 0 to 300 seconds and an unknown provider (as database errors).
Result<SamlSettingsRow> upsert_saml_settings(Executor& tx, const SamlSettingsRow& settings);

// Unlinks every user from the provider's subjects; answers how many links went.
Result<std::uint64_t> delete_identities_of_provider(Executor& tx, const Uuid& provider_id);

// A partial change of a provider row: an absent field keeps its column. The sealed client
// secret has its own switch, since clearing it is a change too: with `set_client_secret` the
// column becomes `client_secret_enc` (NULL when absent), without it the stored one stays. An
// empty list is a value. The protocol, id and creation time never change; the update time
// always does.
struct SsoProviderChanges {
  Uuid id;
  std::optional<std::string> slug;
  std::optional<std::string> display_name;
  std::optional<std::string> issuer_url;
  std::optional<std::string> client_id;
  bool set_client_secret = false;
  std::optional<std::string> client_secret_enc;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> groups_claim;
  std::optional<std::vector<std::string>> allowed_email_domains;
  std::optional<bool> jit_provisioning;
  std::optional<bool> allow_email_linking;
  std::optional<std::string> role_sync_mode;
  std::optional<bool> enabled;
  std::optional<std::string> scim_link_claim;
  std::optional<std::string> scim_link_attribute;
};

// The changed row. NotFound with the id when no provider has it; RecordAlreadyExists "slug"
// when another provider has the slug; any other refusal of the table is a DatabaseError.
Result<SsoProvider> update_sso_provider_row(Executor& tx, const SsoProviderChanges& changes);

}  // namespace quorvel::db
