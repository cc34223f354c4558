// Reading and deleting one flag by its id: GET /features/{id} answers the whole flag (after the
// caller's access to the flag's team is checked against the flag as loaded), DELETE
// /features/{id} removes a flag that nothing blocks and announces its key as removed.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> feature_read_routes();

}  // namespace quorvel::rest
