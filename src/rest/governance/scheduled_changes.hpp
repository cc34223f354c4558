// A flag's changes scheduled for a later time over REST: scheduling one, listing them, and
// moving or cancelling one that still waits.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> scheduled_change_routes();

}  // namespace quorvel::rest
