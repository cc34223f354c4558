// What deleting or changing one flag would meet, for a client to show before it asks:
// GET /features/{id}/delete-blockers lists every reason a delete would be refused for (the same
// reasons the delete itself names), GET /features/{id}/dependency-impact grades what a change
// reaches through the team's dependency graph. Both only read; both look the flag up before the
// caller's access, since the flag's team decides it, so an id of no flag is 404 to everyone.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> feature_impact_routes();

}  // namespace quorvel::rest
