// Temporary passwords and the own password change.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> password_routes();

}  // namespace quorvel::rest
