// The one place where a verified SSO sign-in decides who the person is: the e-mail is checked
// against the provider's rules, then the provider's known identity is used, or the sign-in is
// linked to an account (through the provider's SCIM record, or by e-mail where the provider
// allows it), or an account is provisioned; the provider's group mappings are applied, the
// activity is recorded, and a one-time code is issued that the browser or the command-line tool
// trades for tokens. OIDC and SAML sign-ins both end here, with claims they have verified.
//
// Everything runs on the caller's transaction and nothing is committed here: on a failure the
// caller rolls back, so a refused sign-in leaves no identity, account, code or activity behind.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "database/identity/sso/sso_records.hpp"
#include "logic/identity/oidc/user_claims.hpp"
#include "logic/identity/sso/sso_login.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

inline constexpr std::string_view kSsoLoginTxLogTarget = "cindral_backend::logic::sso_login_tx";

// The most characters of a usable e-mail claim (the `users.email` column's width).
inline constexpr std::size_t kSsoEmailMaxChars = 255;

struct SsoLoginOutcome {
  std::string code;  // the one-time code in clear; only its digest is stored
  Uuid user_id;
  bool provisioned = false;  // the account was created by this sign-in
  bool linked = false;       // the identity was attached to an account that existed before
  bool operator==(const SsoLoginOutcome&) const = default;
};

// A store or activity failure is a provider error "internal error: " + the service error's
// message. The code is inserted without a challenge: a command-line login sets its challenge on
// the same transaction afterwards.
std::expected<SsoLoginOutcome, SsoLoginError> complete_sso_login(
    db::Executor& tx, const db::ActivityLogRepository& activities,
    const db::SsoProvider& provider, const OidcUserClaims& claims);

// Where a finished sign-in sends the browser, as the login's start recorded it.
struct SsoLoginReturn {
  std::optional<std::string> redirect_path;
  std::optional<std::string> cli_redirect_uri;    // a command-line login's loopback callback
  std::optional<std::string> cli_code_challenge;  // bound to the new code when set
};

// The login transaction on a transaction of its own, the command-line challenge bound to the new
// code, the commit; then the browser's destination: the loopback callback with the code, or the
// web UI's completion page. Nothing is committed on a failure; a store failure is a provider
// error "internal error: " + the service error's message.
std::expected<std::string, SsoLoginError> finish_sso_login(db::Pool& pool,
                                                           const db::ActivityLogRepository& activities,
                                                           std::string_view ui_base_url,
                                                           const db::SsoProvider& provider,
                                                           const OidcUserClaims& claims,
                                                           const SsoLoginReturn& destination);

// The web UI's landing page of a browser sign-in: the base without trailing "/",
// "/auth/sso/complete", and the query of the code and, when given, the path to return to.
std::string build_sso_complete_redirect(std::string_view ui_base_url, std::string_view code,
                                        const std::optional<std::string>& redirect_path);

}  // namespace quorvel::logic
