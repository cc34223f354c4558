/*
 * Supplies an empty route table, so no endpoint comes from here.
 */
#include "rest/auth_status.hpp"

namespace quorvel::rest {

std::vector<http::Route> auth_status_routes() { return {}; }

}  // namespace quorvel::rest
