// Whether the installation has an administrator yet.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> auth_status_routes();

}  // namespace quorvel::rest
