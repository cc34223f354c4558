// GET /api/v1/auth/sso/{slug}/authorize: the browser (or the command-line tool, through the
// browser) starts a sign-in here and is sent on to the identity provider with the state cookie
// set. It never answers with an error body: every failure is a redirect to the UI's login page
// with its ssoError code, command-line logins included.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> sso_authorize_routes();

}  // namespace quorvel::rest
