// The administration of identity providers: create, list, read, delete and the connection
// test (administrators only), and the public list of enabled providers the login page offers.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> sso_provider_routes();

}  // namespace quorvel::rest
