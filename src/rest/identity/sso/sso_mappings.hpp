// An identity provider's group mappings: listed, and replaced all at once.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> sso_mapping_routes();

}  // namespace quorvel::rest
