/*
 * Supplies an empty route list, so appending it registers no endpoint.
 */
#include "rest/jwt_secrets.hpp"

namespace quorvel::rest {

std::vector<http::Route> jwt_secret_routes() { return {}; }

}  // namespace quorvel::rest
