// The flag write endpoints of the REST API: creating a flag in a team and updating a flag.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

// POST /api/v1/teams/{team_id}/features and PATCH /api/v1/features/{id}.
std::vector<http::Route> feature_write_routes();

}  // namespace quorvel::rest
