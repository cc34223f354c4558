// The start of a service-provider-initiated SAML login: a fresh request ID and the identity
// provider's single sign-on URL carrying the AuthnRequest over the HTTP-Redirect binding.
// Requests go unsigned (no SigAlg, no Signature), as the service provider's metadata announces.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "logic/identity/saml/saml_error.hpp"

namespace quorvel::logic {

// "_" and the lower-case hex of 32 random bytes: 65 characters, a valid XML ID even when the
// first digit is a number.
std::string generate_saml_request_id();

// The five XML special characters as entities (&amp; &lt; &gt; &quot; &apos;), all else as it is.
std::string xml_escape(std::string_view text);

// The one-line AuthnRequest document, no XML declaration; the instant in whole seconds with "Z".
std::string saml_authn_request_xml(std::string_view idp_sso_url, std::string_view request_id,
                                   Timestamp issue_instant, std::string_view acs_url,
                                   std::string_view sp_entity_id);

// The single sign-on URL as given, then "?" (or "&" when it holds a "?" anywhere),
// "SAMLRequest=" with the document raw-deflated, Base64-encoded and percent-encoded, and
// "&RelayState=" with the relay state percent-encoded; only ASCII letters and digits stay
// unencoded. A URL that does not parse as an absolute one fails with the metadata kind
// ("IdP SSO URL is not a valid URL") before anything is built.
std::expected<std::string, SamlError> build_saml_authn_redirect(
    std::string_view idp_sso_url, std::string_view request_id, Timestamp issue_instant,
    std::string_view acs_url, std::string_view sp_entity_id, std::string_view relay_state);

}  // namespace quorvel::logic
