// Administration of the token signing secrets.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> jwt_secret_routes();

}  // namespace quorvel::rest
