// The connection test of a configured identity provider: what a sign-in would need of it,
// looked at without changing anything. A problem found is a result, not a failure.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "database/identity/sso/sso_records.hpp"
#include "logic/identity/oidc/oidc_client.hpp"
#include "logic/identity/saml/idp_metadata_fetch.hpp"
#include "outbound/outgoing_http.hpp"

namespace quorvel::logic {

// Each download of the test, its body included, ends within this.
inline constexpr std::chrono::seconds kProviderTestTimeLimit{5};

struct SsoProviderTestResult {
  bool ok = false;
  std::optional<std::string> issuer;
  std::optional<std::string> authorization_endpoint;
  std::optional<std::string> error;
  std::optional<nlohmann::ordered_json> saml;  // the key is left out when absent
};

nlohmann::ordered_json sso_provider_test_json(const SsoProviderTestResult& result);

// The text of a failed download for the label "Discovery" or "JWKS".
std::string describe_test_fetch_error(std::string_view label, const OidcHttpError& error);

// The discovery document of the stored issuer (trailing "/" removed, then
// "/.well-known/openid-configuration"), its issuer compared with the stored one, its
// authorization endpoint and key set named over https (http only to a loopback host), then the
// key set downloaded and holding keys. The first failed check is the error. Redirects are not
// followed; the sign-in's discovery cache is neither read nor filled.
SsoProviderTestResult test_oidc_provider(const outbound::OutgoingHttp& http,
                                         const db::SsoProvider& provider);

// The metadata step of a SAML provider's test: the configured metadata URL downloaded, then read
// for the provider's stored IdP entity ID. A failed download is unreachable, with nothing said
// of the entity ID ("metadata fetch failed: <reason>"); a document that cannot be read for that
// entity ID, for whatever reason, does not match ("the metadata does not name the provider's IdP
// entity ID").
struct SamlMetadataProbe {
  bool reachable = false;
  std::optional<bool> entity_id_matches;  // none when the download failed
  std::optional<std::string> problem;
};
SamlMetadataProbe probe_saml_metadata(const IdpMetadataFetcher& fetcher,
                                      const std::string& metadata_url,
                                      const std::string& idp_entity_id);

}  // namespace quorvel::logic
