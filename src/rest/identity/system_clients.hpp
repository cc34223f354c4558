// System-client administration: creating, listing, reading and changing a team's machine
// accounts, and issuing, listing, regenerating and revoking their tokens. Who may call these is
// decided by the authentication guard and its policy step before a handler runs.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> system_client_routes();

}  // namespace quorvel::rest
