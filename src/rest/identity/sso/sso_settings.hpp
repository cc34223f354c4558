// The SSO enforcement switch: read and set by administrators.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> sso_settings_routes();

}  // namespace quorvel::rest
