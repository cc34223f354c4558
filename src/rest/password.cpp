/*
 * Supplies an empty route list, so appending it registers no endpoint.
 */
#include "rest/password.hpp"

namespace quorvel::rest {

std::vector<http::Route> password_routes() { return {}; }

}  // namespace quorvel::rest
