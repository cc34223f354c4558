// POST /stages/{id}/request-change: a person asks for one stage of a flag to move towards
// deployment or rollback. The handler checks the caller's role for the move, the free texts,
// the stage, and the team's change-freeze windows (which administrators and Team Admins may
// pass with a written reason), then hands the move to the feature service, which applies the
// stage-status rules and asks the approval engine where a policy demands it, publishes the
// flag and answers it; the handler answers the whole flag.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> feature_stage_request_routes();

}  // namespace quorvel::rest
