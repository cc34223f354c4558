// The targeting endpoints of stage criteria: a stage's whole criteria read and replaced, rule
// groups created, changed and deleted, and the weighted variant allocations of a criterion
// replaced. Each change runs in one transaction with its flag's version and activity record,
// and the changed flag is announced on the update channel after the commit. The read and rule
// group creation ask the access policy themselves; the others rely on the authentication
// guard's team-scope rules for their paths.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> criteria_routes();

}  // namespace quorvel::rest
