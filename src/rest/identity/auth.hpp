// Password sign-in, session refresh and sign-out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "http/route.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

inline constexpr std::string_view kAuthLogTarget = "cindral_backend::rest::auth";

// POST /api/v1/auth/login (login), /auth/refresh (refresh) and /auth/logout (logout).
std::vector<http::Route> auth_routes();

// A user name as failed-login lines show it: quoted with quotes, backslashes and control
// characters escaped; beyond 100 characters only the first 100, followed by
// " (cut, <n> bytes in all)".
std::string describe_login_name(std::string_view username);

// The answer to a failed step of a sign-in, refresh, password change or secret rotation.
// Failures that are the server's own but are reported as invalid input (no readable signing
// secret, a token that cannot be signed, a password that cannot be hashed, a secret that cannot
// be sealed, a stored password hash that cannot be read) are logged and answered as the
// generic 500; everything else as usual.
ApiError sign_in_error(const ServiceError& error);

}  // namespace quorvel::rest
