// The pipelines of a team over REST: creation, change, one pipeline, the team's list and
// deletion.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> pipeline_routes();

}  // namespace quorvel::rest
