/*
 * Supplies an empty route table, so it adds no endpoints.
 */
#include "rest/auth.hpp"

namespace quorvel::rest {

std::vector<http::Route> auth_routes() { return {}; }

}  // namespace quorvel::rest
