// User administration: the first administrator, user creation, reading and listing.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> user_routes();

}  // namespace quorvel::rest
