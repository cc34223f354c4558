// The last step of every SSO sign-in, OIDC or SAML, browser or command-line tool: the one-time
// code the sign-in handed out is used up, its PKCE verifier checked when the command-line tool
// started the sign-in, and its account and provider read for the session to be issued.
//
// Every refusal reads the same to the caller (unknown, used or expired code, missing or wrong
// verifier, user gone or disabled, provider gone), so an answer never tells which it was. The
// code is used up before anything else is checked, and stays used whatever follows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "database/identity/sso/sso_login_code.hpp"
#include "database/identity/sso/sso_provider.hpp"
#include "database/identity/user.hpp"

namespace quorvel::logic {

struct RedeemedSsoCode {
  db::User user;
  std::string provider_slug;
};

// Whether the verifier's S256 transform (base64url of the SHA-256 of its bytes as received) is
// the challenge; the comparison takes the same time wherever the two differ.
bool pkce_verifier_matches(std::string_view verifier, std::string_view challenge);

class SsoCodeExchange {
 public:
  SsoCodeExchange(db::SsoLoginCodeRepository codes, db::UserRepository users,
                  db::SsoProviderRepository providers);

  // The account and provider of the code; none for every refusal. An empty code reads nothing.
  // A verifier sent for a code without challenge is ignored. Database failures are returned.
  Result<std::optional<RedeemedSsoCode>> redeem(std::string_view code,
                                                const std::optional<std::string>& verifier) const;

 private:
  db::SsoLoginCodeRepository codes_;
  db::UserRepository users_;
  db::SsoProviderRepository providers_;
};

}  // namespace quorvel::logic
