// GET /teams/{team_id}/audit-analytics: the team's audit dashboard over a window of days, for
// the team's members, its system clients and administrators.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> audit_analytics_routes();

}  // namespace quorvel::rest
