// The administration of an identity provider's SCIM provisioning: its tokens (issued, listed,
// revoked), its status, the groups it pushed, and the alerts about refused deactivations.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> scim_admin_routes();

}  // namespace quorvel::rest
