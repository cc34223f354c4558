// What an identity provider's SCIM client asks first: the service's configuration, its
// resource types and their schemas. Only with a SCIM token, like every SCIM request.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> scim_discovery_routes();

}  // namespace quorvel::rest
