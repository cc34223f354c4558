// The change-freeze windows of a team over REST: create, change, list, the window in force for
// an environment, and deletion.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> freeze_window_routes();

}  // namespace quorvel::rest
