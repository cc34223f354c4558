// The claims of a verified sign-in, as the login transaction reads them: an OpenID provider's
// ID token (and userinfo answer) fills them, and so does a verified SAML assertion.
#pragma once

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

}  // namespace quorvel::logic
