// The claims of a verified sign-in, as the login transaction reads them: an OpenID provider's
// ID token (and userinfo answer) fills them, and so does a verified SAML assertion.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::logic {

struct OidcUserClaims {
  std::string sub;  // never empty, trimmed
  std::optional<std::string> email;
  bool email_verified = false;
  std::optional<std::string> preferred_username;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::optional<std::string> name;
  nlohmann::json id_token_claims = nlohmann::json::object();
  std::optional<nlohmann::json> userinfo_claims;
  bool operator==(const OidcUserClaims&) const = default;
};

// The value under the name: a member of that whole name first (keys may hold dots), else the
// walk through nested objects along the name's dot-separated segments. An empty name, a missing
// member or a non-object on the way: none.
const nlohmann::json* lookup_claim_path(const nlohmann::json& value, std::string_view name);

// A text claim: a JSON string that is not empty once trimmed of Unicode white space, trimmed.
// Any other value, or none, is absent.
std::optional<std::string> text_claim(const nlohmann::json& claims, std::string_view name);

// The JSON boolean true, or a string that is "true" in any ASCII letter case.
bool email_verified_claim(const nlohmann::json& claims);

// The record of a validated ID token's claims, or "missing sub" (an IdToken failure for the
// caller) when they are no object or carry no text `sub`. Nothing from userinfo yet.
std::expected<OidcUserClaims, std::string> claims_from_id_token(const nlohmann::json& claims);

// Whether the ID token leaves out what userinfo could supply: the e-mail, or the groups when
// role synchronisation needs them ("off" and "scim" do not) and the token does not announce
// them as left out on purpose (a "_claim_names" object naming "groups"). The caller still needs
// a userinfo endpoint and an access token to ask.
bool userinfo_could_help(const OidcUserClaims& claims, std::string_view role_sync_mode,
                         std::string_view groups_claim);

// Adds a userinfo answer to the record: only an object whose text `sub` is the record's, byte
// for byte ("userinfo sub does not match id_token sub" otherwise, the record unchanged). The
// e-mail and its verification come from it only when the token had no e-mail; each name
// field only when the token lacked it.
std::expected<void, std::string> merge_userinfo_claims(OidcUserClaims& record,
                                                       const nlohmann::json& answer);

}  // namespace quorvel::logic
