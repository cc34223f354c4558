// What every browser sign-in (OIDC and SAML) shares outside the HTTP frame: the login errors and
// the short codes the web UI or the command-line tool sees, the links built to send the browser
// on, and the configuration values the sign-in reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kSsoAuthLogTarget = "cindral_backend::rest::sso_auth";

// The web UI's base (the UI's allowed origin) and the server's public base URL as configured.
struct SsoLoginConfig {
  std::string ui_base_url;
  std::optional<std::string> public_base_url;
};

enum class SsoLoginErrorKind {
  StateInvalid,
  ProviderError,
  TokenInvalid,
  EmailMissing,
  EmailDomainNotAllowed,
  UserNotProvisioned,
  LinkingNotAllowed,
  AccountDisabled,
  InvalidCliRedirect,
};

// A failed browser sign-in. Its message goes only to the log; the browser sees the code.
struct SsoLoginError {
  SsoLoginErrorKind kind = SsoLoginErrorKind::StateInvalid;
  std::string detail;  // the reason of a provider error or an invalid token; empty otherwise

  static SsoLoginError state_invalid() { return {SsoLoginErrorKind::StateInvalid, {}}; }
  static SsoLoginError provider(std::string reason) {
    return {SsoLoginErrorKind::ProviderError, std::move(reason)};
  }
  static SsoLoginError token_invalid(std::string reason) {
    return {SsoLoginErrorKind::TokenInvalid, std::move(reason)};
  }
  static SsoLoginError of(SsoLoginErrorKind kind) { return {kind, {}}; }

  std::string message() const;
  bool operator==(const SsoLoginError&) const = default;
};

// "sso_state_invalid", "sso_provider_error", ...
std::string_view sso_error_code(const SsoLoginError& error);

// "name=value" pairs joined by "&", each side form-encoded, in the given order.
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// The base without its trailing "/", then the path, then the pairs form-encoded: added to the
// query of an absolute URL (and the URL then written in its normal form), else after "?".
std::string build_url_with_query(std::string_view base, std::string_view path,
                                 const std::vector<std::pair<std::string, std::string>>& pairs);

// The URL, "?" and the one pair form-encoded, the URL not parsed: for loopback callbacks of the
// command-line tool, which never carry a query of their own.
std::string append_query_pairs(std::string_view url, const std::pair<std::string, std::string>& pair);

// The configured public base URL trimmed of white space and of every trailing "/"; none when
// not configured or nothing is left.
std::optional<std::string> normalized_public_base_url(const SsoLoginConfig& config);

// Byte equality once every trailing "/" is removed from both.
bool equal_ignoring_trailing_slashes(std::string_view a, std::string_view b);

// "QUORVEL_SSO_" + the slug in upper case with every other character than A-Z and 0-9 as "_"
// (a non-ASCII character counts as one) + "_CLIENT_SECRET".
std::string sso_client_secret_variable(std::string_view slug);

// That variable's value, read at every call: none when unset, empty or not UTF-8; never trimmed.
std::optional<std::string> sso_client_secret_env_var(std::string_view slug);

// The rule for SSO provider slugs: ^[a-z0-9][a-z0-9-]{0,48}$. Returns the slug unchanged, or
// InvalidInput "slug must match ^[a-z0-9][a-z0-9-]{0,48}$".
Result<std::string> validate_sso_slug(std::string_view slug);

}  // namespace quorvel::logic
