// The pieces of the start of a sign-in that need no provider: the command-line tool's loopback
// callback and challenge, the local path to land on afterwards, the PKCE challenge, and the
// authorization request sent to an OpenID provider.
#pragma once

#include <cstddef>
#include <expected>
#include <variant>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::logic {

// A command-line login as the authorize query gives it.
struct CliLogin {
  std::string redirect_uri;    // the loopback callback in its normal form
  std::string code_challenge;  // S256, 43 URL-safe Base64 characters
  bool operator==(const CliLogin&) const = default;
};

// Neither given: none. Both given and sound: the login. Anything else (one alone, a challenge
// that is not 43 URL-safe Base64 characters, a callback that is not http on 127.0.0.1 or [::1]
// with the path /callback and no query, fragment or credentials): an error, unexplained (there
// is one text for all of them).
std::expected<std::optional<CliLogin>, std::monostate> check_cli_login(
    const std::optional<std::string>& cli_redirect, const std::optional<std::string>& cli_challenge);

// The longest redirect path a login keeps. The authorize endpoint refuses a longer one outright:
// every login stored carries it, and no page of the UI has a path near this long.
inline constexpr std::size_t kRedirectPathMaxBytes = 2048;

// The path when it is a local one: it starts with one "/" (not "//" or "/\"), holds no "\"
// and no control character (C0, DEL, C1) and is at most kRedirectPathMaxBytes. Anything else:
// none.
std::optional<std::string> sanitize_redirect_path(const std::optional<std::string>& path);

// S256: base64url of the SHA-256 of the verifier.
std::string pkce_challenge(std::string_view verifier);

struct AuthorizationRequest {
  std::string client_id;
  std::string redirect_uri;
  std::vector<std::string> scopes;  // sent exactly, joined with spaces
  std::string state;
  std::string nonce;
  std::string code_challenge;
};

// The endpoint with the request's parameters added to its query; the error is the message
// ("invalid authorization_endpoint", "authorization_endpoint must be http or https").
std::expected<std::string, std::string> build_authorization_url(std::string_view endpoint,
                                                                const AuthorizationRequest& request);

}  // namespace quorvel::logic
