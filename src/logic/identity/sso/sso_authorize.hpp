// The start of a browser sign-in once the command-line parameters and the slug have passed:
// the provider looked up, a login in flight stored by the digest of a fresh state, and the
// identity provider's URL to send the browser to (an OIDC authorization request with PKCE, or a
// SAML AuthnRequest over the redirect binding). Nothing is stored unless everything before the
// insert succeeded.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/time.hpp"
#include "logic/identity/oidc/oidc_authorize.hpp"
#include "logic/identity/oidc/oidc_client.hpp"
#include "logic/identity/sso/sso_login.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

// An OIDC client failure as a login failure: an ID-token failure stays an invalid token with
// the same text, anything else is a provider error carrying the whole message.
SsoLoginError sso_login_error_of(const OidcError& error);

struct SsoAuthorizeInput {
  std::string slug;  // already accepted by the slug rule
  std::optional<CliLogin> cli;
  std::optional<std::string> redirect;  // kept only when it is a local path
  // The configured public base URL without trailing "/", else the request's scheme and host:
  // the base of the OIDC callback.
  std::string callback_base_url;
};

struct SsoAuthorizeStart {
  std::string location;  // where the browser goes
  std::string state;     // what the state cookie binds to the browser, by its digest
  // Whose https scheme makes the cookie Secure: the callback base for OIDC, the public base URL
  // for SAML (the only base a SAML login has).
  std::string cookie_base_url;
};

// Whether one more sign-in may start while at most `max_states` logins are in flight. The count
// is the database's, so every process on it keeps the one bound (sign-ins started at the same
// instant may pass it by a few). A table at the bound is first rid of its expired logins: only
// live ones hold the bound, and the table itself stays within it between the hourly purges.
Result<bool> room_for_sso_login(const std::shared_ptr<db::Pool>& pool, std::uint64_t max_states);

std::expected<SsoAuthorizeStart, SsoLoginError> start_sso_login(
    const std::shared_ptr<db::Pool>& pool, const OidcClient& oidc, const SsoLoginConfig& config,
    const SsoAuthorizeInput& input, Timestamp now);

}  // namespace quorvel::logic
