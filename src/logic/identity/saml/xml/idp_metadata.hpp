// What the service provider takes from an identity provider's published SAML 2.0 metadata: the
// IdP's entity ID, where its HTTP-Redirect sign-in service is, and the certificates it signs
// with. Nothing else of the document is read, and nothing here writes anything.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logic/identity/saml/saml_certificate.hpp"
#include "logic/identity/saml/saml_error.hpp"

namespace quorvel::logic::saml {

struct IdpMetadata {
  std::string entity_id;  // as the document writes it; never empty
  std::string sso_url;    // trimmed of white space, not otherwise checked; never empty
  std::vector<ParsedSamlCertificate> certificates;  // document order, DER-distinct, never empty
  bool operator==(const IdpMetadata&) const = default;
};

// The metadata of one entity. Elements are matched by namespace and local name, attributes
// only when they carry no prefix. The EntityDescriptor may stand anywhere (alone, or in an
// EntitiesDescriptor group at any depth); `entity_id` picks one by its entityID, and without it
// the document must describe exactly one. Of that entity's first IDPSSODescriptor: the first
// HTTP-Redirect SingleSignOnService (a blank Location there is an error, not a reason to look
// further), and every X509Certificate below its KeyDescriptors whose use is absent or
// "signing", each one checked by parse_saml_certificate; one that fails fails the whole parse.
//
// Refusals: kind doctype for a DOCTYPE, kind xml for text that is not well-formed XML with
// namespaces, kind certificate for a refused certificate, otherwise kind metadata with "entity
// not found in metadata", "no EntityDescriptor found", "several entities: <ids joined by ', '>",
// "EntityDescriptor has no entityID", "no IDPSSODescriptor", "no HTTP-Redirect
// SingleSignOnService" or "no signing certificate". No node limit: callers bound the text.
std::expected<IdpMetadata, SamlError> parse_idp_metadata(
    std::string_view xml, const std::optional<std::string>& entity_id);

}  // namespace quorvel::logic::saml
