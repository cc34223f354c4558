// Password sign-in, session refresh and sign-out.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> auth_routes();

}  // namespace quorvel::rest
