// The targeting context endpoints that change one context: deletion and update, each in one
// transaction of its own. Access is decided by the team-scope policy before they run.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> context_routes();

}  // namespace quorvel::rest
