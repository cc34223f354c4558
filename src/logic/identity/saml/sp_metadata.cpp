/*
 * Builds the service provider's metadata by joining fixed markup with two variable values. The
 * loader has three outcomes: the document, an empty optional when the slug leads to no SAML
 * provider, and an error when the lookup fails or no public base URL is set.
 */
#include "logic/identity/saml/sp_metadata.hpp"

#include "database/identity/sso/sso_provider.hpp"
#include "logic/identity/saml/authn_request.hpp"

namespace quorvel::logic {

// saml_provider_view builds the acsUrl it shows on its own, so a change of this path must be made
// there too.
std::string saml_acs_url(std::string_view public_base_url, std::string_view slug) {
  std::string url(public_base_url);
  url += "/api/v1/auth/sso/";
  url += slug;
  url += "/saml/acs";
  return url;
}

std::string saml_sp_metadata_xml(std::string_view sp_entity_id, std::string_view acs_url) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" entityID=\"";
  // An entity ID is only barred from holding white space when validated, so it may contain "&" or
  // a quote, which unescaped would break the attribute.
  xml += xml_escape(sp_entity_id);
  xml +=
      "\"><md:SPSSODescriptor AuthnRequestsSigned=\"false\" WantAssertionsSigned=\"true\" "
      "protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">"
      "<md:NameIDFormat>urn:oasis:names:tc:SAML:2.0:nameid-format:persistent</md:NameIDFormat>"
      "<md:NameIDFormat>urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress</md:NameIDFormat>"
      "<md:NameIDFormat>urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified</md:NameIDFormat>"
      "<md:AssertionConsumerService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" "
      "Location=\"";
  xml += xml_escape(acs_url);
  xml += "\" index=\"0\" isDefault=\"true\"/></md:SPSSODescriptor></md:EntityDescriptor>";
  return xml;
}

Result<std::optional<std::string>> load_saml_sp_metadata(const std::shared_ptr<db::Pool>& pool,
                                                         const SsoLoginConfig& config,
                                                         std::string_view slug) {
  // A malformed slug is answered without a database query.
  if (!validate_sso_slug(slug)) return std::nullopt;
  auto provider = db::SsoProviderRepository(pool).find_provider_by_slug(slug);
  if (!provider) return std::unexpected(std::move(provider.error()));
  if (!*provider || (*provider)->protocol != "saml") return std::nullopt;
  // Checked after the lookup, so an unknown slug gives none even when no base URL is configured.
  const auto base = normalized_public_base_url(config);
  if (!base)
    return std::unexpected(ServiceError::saml(ErrorKind::SamlRequiresPublicBaseUrl,
                                              "An enabled SAML provider needs public_base_url"));
  // Uses the slug as stored in the row, not the one from the request.
  return saml_sp_metadata_xml((*provider)->client_id, saml_acs_url(*base, (*provider)->slug));
}

}  // namespace quorvel::logic
