// Team administration: listing, creation, update and deletion of teams.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> team_routes();

}  // namespace quorvel::rest
