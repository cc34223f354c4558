// The SCIM Users resource: an identity provider lists, reads, creates, replaces, patches and
// deletes the users it provisions.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> scim_user_routes();

}  // namespace quorvel::rest
