// The identity provider's return to the server in an OpenID sign-in, once the browser's state
// cookie has been checked: the login state consumed (from then on it is gone, whatever follows),
// the provider checked against it, the code redeemed and the ID token checked, and the login
// transaction run, with the command-line tool's code challenge bound to its code in the same
// transaction. The answer is where to send the browser (the command-line tool's loopback address
// with the code, or the web UI's completion page), or the login error with that loopback address
// when the consumed state named one. A failed login leaves nothing behind but the consumed state.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "crypto/secret_box.hpp"
#include "database/audit/activity_log.hpp"
#include "database/pool.hpp"
#include "logic/identity/oidc/oidc_client.hpp"
#include "logic/identity/sso/sso_login.hpp"

namespace quorvel::logic {

// Of an identity provider's `error` parameter, the ASCII letters, digits, "-" and "_", at most
// the first 64 of them: what the log may show of it.
std::string sanitize_idp_error_code(std::string_view error);

struct OidcCallbackQuery {
  std::optional<std::string> code;
  std::string state;  // present and not empty: the caller has matched it with the cookie
  std::optional<std::string> error;
};

struct OidcCallbackFailure {
  SsoLoginError error;
  std::optional<std::string> cli_redirect_uri;
  bool operator==(const OidcCallbackFailure&) const = default;
};

struct OidcCallbackServices {
  std::shared_ptr<db::Pool> pool;  // the stores' and the login transaction's
  const db::ActivityLogRepository& activities;
  const OidcClient& client;
  const SsoLoginConfig& config;
  const crypto::EncryptionKey* secret_key;  // the SSO key that opens stored client secrets
};

// `callback_base_url` is the base the authorize leg registered the callback under.
std::expected<std::string, OidcCallbackFailure> run_oidc_callback(
    const OidcCallbackServices& services, std::string_view slug, const OidcCallbackQuery& query,
    std::string_view callback_base_url, Timestamp at = now());

}  // namespace quorvel::logic
