// The browser legs of a sign-in answer only with redirects, and the state cookie binds them to
// the browser that started the login. The cookie carries the URL-safe Base64 SHA-256 of the
// state, never the state: the identity provider sees the state, the database its hex digest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "http/message.hpp"
#include "logic/identity/sso/sso_login.hpp"

namespace quorvel::rest {

inline constexpr std::string_view kSsoStateCookie = "quorvel_sso_state";
inline constexpr std::string_view kSsoCookiePath = "/api/v1/auth/sso/";

// The cookie's value for a state: base64url of its SHA-256, 43 characters.
std::string sso_state_cookie_value(std::string_view state);

// The Set-Cookie value that sets the state cookie for 600 seconds; Secure exactly when the
// callback base URL is https.
std::string sso_state_cookie(std::string_view value, std::string_view callback_base_url);

// The Set-Cookie value that removes it: same name, path and flags, empty, Max-Age 0 and an
// Expires a year before `now`.
std::string clear_sso_state_cookie(std::string_view callback_base_url, Timestamp now);

// The first `quorvel_sso_state` cookie of the request, by the usual cookie rules: every Cookie
// line split at ";", each piece "name=value" trimmed, quotes around a value dropped, both
// percent-decoded. One piece that cannot be read (no "=", an empty name, bytes that are not
// UTF-8) and the request counts as carrying no cookie at all.
std::optional<std::string> read_sso_state_cookie(const http::Request& request);

// Where a failed sign-in sends the browser: the command-line tool's loopback callback with
// "error" when the login is known to be the tool's, else the web UI's login page with "ssoError".
std::string sso_failure_location(std::string_view ui_base_url,
                                 const std::optional<std::string>& cli_redirect_uri,
                                 const logic::SsoLoginError& error);

// 302 to the location with Cache-Control no-store, an empty body, and the Set-Cookie when given.
http::Response redirect_with_state_cookie(std::string location,
                                          std::optional<std::string> set_cookie = std::nullopt);

}  // namespace quorvel::rest
