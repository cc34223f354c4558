#include "rest/device_auth.hpp"

namespace quorvel::rest {

std::vector<http::Route> device_auth_routes() { return {}; }

}  // namespace quorvel::rest
