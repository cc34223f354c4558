// What an identity provider is configured with to know this server as a service provider: the
// entity ID and the one place Responses are posted to, in a fixed one-line document. Nothing in
// it is signed or secret, so it is served to anyone who names a SAML provider's slug.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "logic/identity/sso/sso_login.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

// The assertion consumer service of a provider under a public base URL given without its
// trailing "/": the base, "/api/v1/auth/sso/", the slug and "/saml/acs".
std::string saml_acs_url(std::string_view public_base_url, std::string_view slug);

// The metadata document: XML declaration, EntityDescriptor with the entity ID, an
// SPSSODescriptor that asks for signed assertions and sends unsigned requests, the three NameID
// formats, and the HTTP-POST assertion consumer service. Both values are escaped.
std::string saml_sp_metadata_xml(std::string_view sp_entity_id, std::string_view acs_url);

// The document of the SAML provider with this slug, disabled ones included; none when the slug
// is not a provider slug, no provider has it or it is an OIDC provider. Without a public base
// URL there is no ACS URL to announce: SamlRequiresPublicBaseUrl.
Result<std::optional<std::string>> load_saml_sp_metadata(const std::shared_ptr<db::Pool>& pool,
                                                         const SsoLoginConfig& config,
                                                         std::string_view slug);

}  // namespace quorvel::logic
