// The rollout templates of a team over REST: creation of a team template, the list of the
// built-ins and the team's own, and the preview of a template as a stage plan.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> rollout_template_routes();

}  // namespace quorvel::rest
