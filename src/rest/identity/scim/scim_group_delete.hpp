// The deletion of a SCIM group by its identity provider: the group and its memberships go, and
// what the group granted its former members is taken back.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> scim_group_delete_routes();

}  // namespace quorvel::rest
