// The flag cleanup report of a team over REST: its stale flags with a recommendation each, the
// scan coverage of its repositories and the deleted flags that code still names.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> flag_cleanup_routes();

}  // namespace quorvel::rest
