// The environment endpoints: create, read and list (POST /teams/{team_id}/environments,
// GET /environments/{id}, GET /teams/{team_id}/environments), change and delete
// (PATCH and DELETE /environments/{id}).
//
// Reads check the caller's access themselves (act_in_team in the environment's team); the
// writes are decided by the authentication guard's team-scope policy before they run, and each
// makes its change and its activity record in one transaction of its own.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> environment_routes();

}  // namespace quorvel::rest
