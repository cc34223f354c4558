// The SCIM Groups listing: an identity provider pages through its groups, filtered, with or
// without their members.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> scim_group_list_routes();

}  // namespace quorvel::rest
