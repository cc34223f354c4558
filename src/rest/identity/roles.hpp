// Role administration: listing, creation and deletion of roles.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> role_routes();

}  // namespace quorvel::rest
