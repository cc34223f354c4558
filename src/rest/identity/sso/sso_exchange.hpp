// POST /api/v1/auth/sso/exchange (sso_exchange): the one-time code of a finished SSO sign-in,
// with the command-line tool's PKCE verifier, becomes a session with access and refresh tokens.
#pragma once

#include <string_view>
#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

inline constexpr std::string_view kInvalidSsoCodeMessage = "SSO login code is invalid or expired";

std::vector<http::Route> sso_exchange_routes();

}  // namespace quorvel::rest
