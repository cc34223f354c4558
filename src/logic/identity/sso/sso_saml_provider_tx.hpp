// The SAML side of the provider administration: creating a SAML provider with its settings and
// certificates, changing one, and the certificate part of its connection test. The checks that
// need no database run before any transaction; the writes run on the handler's transaction.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "database/identity/saml/saml_records.hpp"
#include "database/identity/sso/sso_records.hpp"
#include "logic/identity/saml/saml_certificate.hpp"
#include "logic/identity/saml/saml_provider_view.hpp"
#include "logic/identity/sso/sso_provider_input.hpp"
#include "logic/identity/sso/sso_provider_probe.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

inline constexpr std::size_t kMostCreateCertificates = 10;

// A SAML provider's creation, every value checked and defaulted.
struct ValidatedSamlCreate {
  std::string slug;
  std::string display_name;
  std::string idp_entity_id;
  std::string sp_entity_id;
  std::string idp_sso_url;
  std::string subject_source;
  std::optional<std::string> email_attribute;
  std::optional<std::string> first_name_attribute;
  std::optional<std::string> last_name_attribute;
  bool assume_email_verified = true;
  std::int32_t clock_skew_seconds = 60;
  std::vector<ParsedSamlCertificate> certificates;
  std::string groups_claim;
  std::vector<std::string> allowed_email_domains;
  std::string role_sync_mode;
  bool jit_provisioning = true;
  bool allow_email_linking = false;
  bool enabled = false;
};

// The checks of a SAML creation in their order, before any transaction: the OIDC-only fields
// refused, the common field rules, the required values, 1 to 10 certificates that parse
// (SamlCertificateInvalid) and repeat no fingerprint, an enabled provider and a defaulted SP
// entity ID only with a public base URL (SamlRequiresPublicBaseUrl), then the SAML settings.
// `public_base` is the normalised public base URL.
Result<ValidatedSamlCreate> validate_saml_create(const SsoProviderInput& body,
                                                 const std::optional<std::string>& public_base);

// Writes the provider, its settings, its certificates (source "manual", in order) and
// "sso_provider_created"; "scim" is refused first. Answers the view as the transaction sees it.
Result<SsoProviderResponse> create_saml_provider_tx(db::Executor& tx,
                                                    const db::ActivityLogRepository& activities,
                                                    const ValidatedSamlCreate& create,
                                                    const std::optional<std::string>& public_base,
                                                    const ActingUser& actor);

// The checks of a SAML provider's change before any transaction: "protocol cannot change", the
// OIDC-only fields refused, the common field rules, certificates refused (they have their own
// endpoints), the SAML fields' rules.
Result<void> check_saml_update(const SsoProviderInput& body);

// The change itself: the common fields through the common update step when any is given; the
// SAML fields compared with the stored ones under the settings-row lock and the changed ones
// written (a new IdP entity ID unlinks every identity), recorded as a second
// "sso_provider_updated"; then an enabled provider needs a public base URL. Answers the view.
Result<SsoProviderResponse> update_saml_provider_tx(db::Executor& tx,
                                                    const db::ActivityLogRepository& activities,
                                                    const Uuid& provider_id,
                                                    const SsoProviderInput& body,
                                                    const std::optional<std::string>& public_base,
                                                    const ActingUser& actor);

// The SAML part of the connection test, judged at `at`: the stored certificates parsed, how
// many expired, the earliest expiry. Problems are collected in order.
struct SamlCertificateCheck {
  std::size_t certificate_count = 0;
  bool certificates_valid = true;
  std::size_t expired_certificates = 0;
  std::optional<Timestamp> earliest_expiry;
  std::optional<std::int64_t> days_to_earliest_expiry;
  std::vector<std::string> problems;
  bool ok = false;
};
SamlCertificateCheck check_saml_certificates(const std::vector<db::SamlCertificateRow>& rows,
                                             Timestamp at);

// The test's `saml` member for such a check and, when a metadata URL is configured, its
// metadata step.
nlohmann::ordered_json saml_test_json(const SamlCertificateCheck& check,
                                      const std::optional<SamlMetadataProbe>& metadata);

// The connection test of a SAML provider: its settings (NotFound without them), its stored
// certificates judged now and, when its settings name a metadata URL, that metadata downloaded
// and read for its IdP entity ID (after the database reads, holding no connection). `issuer`
// is the IdP entity ID, `authorizationEndpoint` the sign-in URL; the test is ok when the
// certificates are and the metadata, if any, names the entity ID.
Result<SsoProviderTestResult> test_saml_provider(const std::shared_ptr<db::Pool>& pool,
                                                 const IdpMetadataFetcher& fetcher,
                                                 const db::SsoProvider& provider);

}  // namespace quorvel::logic
