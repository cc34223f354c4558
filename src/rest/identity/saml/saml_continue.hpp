// GET /api/v1/auth/sso/{slug}/saml/continue: where the assertion consumer service sends the
// browser with the continue id of its pending login. It answers only with redirects that clear
// the state cookie: to the web UI's completion page or the command-line tool's loopback address
// with the one-time code, or, on any failure, to the UI's login page (or, once the cookie has
// matched, that loopback address) with the error's code.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> saml_continue_routes();

}  // namespace quorvel::rest
