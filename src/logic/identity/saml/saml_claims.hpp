// The claims of a validated SAML assertion as the shared SSO login transaction reads them: the
// attribute an administrator configured for each claim, then the usual attribute names (LDAP,
// camel case, the WS-Federation claim URIs).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "database/identity/saml/saml_records.hpp"
#include "logic/identity/oidc/user_claims.hpp"
#include "logic/identity/saml/xml/saml_validation.hpp"

namespace quorvel::logic::saml {

// `sub` is the subject, `id_token_claims` the raw claims (every attribute and the NameID);
// `preferred_username` and `userinfo_claims` stay absent. Cannot fail.
OidcUserClaims map_saml_claims(const ValidatedSamlAssertion& assertion,
                               const db::SamlSettingsRow& settings);

// What a pending login keeps of the claims until the browser continues.
struct PendingClaims {
  std::string subject;
  std::optional<std::string> email;
  bool email_verified = false;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::optional<std::string> name;
  nlohmann::json raw = nlohmann::json::object();
  bool operator==(const PendingClaims&) const = default;
};

PendingClaims into_pending_claims(OidcUserClaims claims);

}  // namespace quorvel::logic::saml
