// The blast-radius preview of a proposed flag change over REST.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> blast_radius_routes();

}  // namespace quorvel::rest
