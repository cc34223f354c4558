// GET /api/v1/auth/sso/{slug}/callback: where an OpenID provider sends the browser back with the
// authorization code. It answers only with redirects that clear the state cookie: to the web
// UI's completion page or the command-line tool's loopback address with the one-time code, or,
// on any failure, to the UI's login page (or that loopback address) with the error's code.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> sso_callback_routes();

}  // namespace quorvel::rest
