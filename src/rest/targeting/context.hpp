// The targeting context endpoints. Creation, deletion and update each run in one transaction of
// their own, and access to them is decided by the team-scope policy before they run; the reads
// go through the context service and decide access for the owning team themselves.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> context_routes();

}  // namespace quorvel::rest
