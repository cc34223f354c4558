// What the administrator API shows of an SSO provider, with the nested part of a SAML provider
// and the view of each trusted certificate. The secret itself is never part of it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/identity/saml/saml_records.hpp"
#include "database/identity/sso/sso_records.hpp"

namespace quorvel::logic {

struct SamlCertificateResponse {
  Uuid id;
  std::string fingerprint_sha256;
  Timestamp not_after;
  std::string source;
  bool expired = false;  // not_after at or before the instant the view was built for
  bool operator==(const SamlCertificateResponse&) const = default;
};

SamlCertificateResponse saml_certificate_view(const db::SamlCertificateRow& row, Timestamp at);

struct SamlProviderResponse {
  std::string idp_entity_id;
  std::string sp_entity_id;
  std::string idp_sso_url;
  std::optional<std::string> idp_metadata_url;
  std::optional<std::string> acs_url;       // none without a public base URL
  std::optional<std::string> metadata_url;  // likewise
  std::string subject_source;
  std::optional<std::string> email_attribute;
  std::optional<std::string> first_name_attribute;
  std::optional<std::string> last_name_attribute;
  bool assume_email_verified = true;
  std::int32_t clock_skew_seconds = 0;
  std::vector<SamlCertificateResponse> certificates;
  bool operator==(const SamlProviderResponse&) const = default;
};

struct SsoProviderResponse {
  Uuid id;
  std::string slug;
  std::string display_name;
  std::string issuer_url;
  std::string client_id;
  bool has_client_secret = false;
  bool client_secret_from_env = false;
  std::vector<std::string> scopes;
  std::string groups_claim;
  std::vector<std::string> allowed_email_domains;
  bool jit_provisioning = true;
  bool allow_email_linking = false;
  std::string role_sync_mode;
  bool enabled = false;
  std::string scim_link_claim;
  std::string scim_link_attribute;
  Timestamp created_at;
  Timestamp updated_at;
  std::string protocol;
  std::optional<SamlProviderResponse> saml;  // the key is left out without it
  std::optional<std::string> redirect_uri;   // the OIDC handlers fill it
  bool operator==(const SsoProviderResponse&) const = default;
};

// Any provider, without its SAML part; whether its secret comes from the environment is read
// now.
SsoProviderResponse sso_provider_view(const db::SsoProvider& provider);

// A SAML provider with its settings and certificates (in the given order, judged expired for
// the time of this call). `public_base_url` is the normalised one; without it the ACS and
// metadata URLs are none.
SsoProviderResponse saml_provider_view(const db::SsoProvider& provider,
                                       const db::SamlSettingsRow& settings,
                                       const std::vector<db::SamlCertificateRow>& certificates,
                                       const std::optional<std::string>& public_base_url);

// The same with settings and certificates read on the transaction, so that an answer built
// before the commit shows the transaction's own changes. NotFound with the provider id when it
// has no settings row.
Result<SsoProviderResponse> load_saml_provider_view(
    db::Executor& tx, const db::SsoProvider& provider,
    const std::optional<std::string>& public_base_url);

// The answers' JSON: keys in their documented order, times in RFC 3339 with "+00:00",
// `redirectUri` always written (null when none), `saml` only when there is a SAML part.
nlohmann::ordered_json to_json(const SamlCertificateResponse& view);
nlohmann::ordered_json to_json(const SsoProviderResponse& view);

}  // namespace quorvel::logic
