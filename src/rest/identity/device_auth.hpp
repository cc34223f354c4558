// The device-code sign-in of the command-line tool.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> device_auth_routes();

}  // namespace quorvel::rest
