// GET /api/v1/auth/sso/{slug}/authorize: the browser (or the command-line tool, through the
// browser) starts a sign-in here and is sent on to the identity provider with the state cookie
// set. A failure of the sign-in is a redirect to the UI's login page with its ssoError code,
// command-line logins included. Only the bounds on starting sign-ins answer with an error body:
// 429 past the per-address quota, 400 for a redirect path longer than a login keeps, 503 while
// the most logins in flight that the configuration allows are stored.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> sso_authorize_routes();

}  // namespace quorvel::rest
