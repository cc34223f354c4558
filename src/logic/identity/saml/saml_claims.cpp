/*
 * Turns a validated assertion plus the provider's settings into the claims record that the OIDC
 * login path also uses, then reduces that record to what a pending login stores. Each named claim
 * is looked up in a fixed order of attribute names, while the raw claims gather the attributes
 * whatever their name. Nothing is reported as an error: a claim without a value is left absent,
 * and a missing subject becomes an empty string.
 */
#include "logic/identity/saml/saml_claims.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace quorvel::logic::saml {
namespace {

constexpr std::string_view kEmailNameIdFormat =
    "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress";

// The configured attribute first (when one is set), then the conventional names in order.
template <std::size_t N>
std::optional<std::string> claims_first_found(const SamlAttributes& attributes,
                                              const std::optional<std::string>& configured,
                                              const std::array<std::string_view, N>& fallbacks) {
  // A configured attribute that yields no value does not end the search; the conventional names
  // are still tried.
  if (configured) {
    if (auto value = first_attribute_value(attributes, *configured)) return value;
  }
  for (std::string_view name : fallbacks) {
    if (auto value = first_attribute_value(attributes, name)) return value;
  }
  return std::nullopt;
}

}  // namespace

OidcUserClaims map_saml_claims(const ValidatedSamlAssertion& assertion,
                               const db::SamlSettingsRow& settings) {
  const SamlAttributes& attributes = assertion.attributes;
  OidcUserClaims claims;
  // "name_id" is a reserved word here: an attribute of that very name cannot be picked as the
  // subject, since this branch takes the NameID.
  if (settings.subject_source == "name_id") {
    claims.sub = assertion.name_id;
  } else {
    // Validation has refused an assertion without it; empty only should that ever change.
    claims.sub = first_attribute_value(attributes, settings.subject_source).value_or("");
  }

  claims.email = claims_first_found(
      attributes, settings.email_attribute,
      std::array<std::string_view, 3>{
          "email", "mail", "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress"});
  // The NameID stands in for the address only when no attribute gave one and its format is exactly
  // the emailAddress URN; a persistent or transient identifier is never taken for an address.
  if (!claims.email && assertion.name_id_format == kEmailNameIdFormat) {
    claims.email = assertion.name_id;
  }
  claims.given_name =
      claims_first_found(attributes, settings.first_name_attribute,
                         std::array<std::string_view, 3>{
                             "givenName", "firstName",
                             "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/givenname"});
  claims.family_name =
      claims_first_found(attributes, settings.last_name_attribute,
                         std::array<std::string_view, 4>{
                             "sn", "surname", "lastName",
                             "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/surname"});
  claims.name = claims_first_found(
      attributes, std::nullopt,
      std::array<std::string_view, 2>{"displayName",
                                      "http://schemas.microsoft.com/identity/claims/displayname"});

  nlohmann::json raw = nlohmann::json::object();
  // The shape follows the number of values: one gives a plain string, several give an array, none
  // leaves the key out. A "groups" attribute is thus a string for a user in one group and an array
  // for a user in two.
  for (const auto& [name, stored] : attributes) {
    std::vector<std::string> values = attribute_values(attributes, name);
    if (values.size() == 1) {
      raw[name] = std::move(values.front());
    } else if (values.size() > 1) {
      raw[name] = std::move(values);
    }
  }
  // An attribute the provider sent under the same name wins. If the address came from "mail", raw
  // holds both "mail" and "email"; if "email" was sent but another attribute is configured,
  // raw["email"] may differ from claims.email.
  if (claims.email && !raw.contains("email")) raw["email"] = *claims.email;
  if (!raw.contains("name_id")) raw["name_id"] = assertion.name_id;
  claims.id_token_claims = std::move(raw);

  // Taken from the settings, not from the assertion, and set even when no address was found.
  claims.email_verified = settings.assume_email_verified;
  return claims;
}

PendingClaims into_pending_claims(OidcUserClaims claims) {
  return PendingClaims{
      .subject = std::move(claims.sub),
      .email = std::move(claims.email),
      .email_verified = claims.email_verified,
      .given_name = std::move(claims.given_name),
      .family_name = std::move(claims.family_name),
      .name = std::move(claims.name),
      .raw = std::move(claims.id_token_claims),
  };
}

}  // namespace quorvel::logic::saml
