// The code-reference reads: where one flag is referenced (GET /api/v1/features/{id}/code-refs),
// a team's scanned repositories (GET /api/v1/teams/{team_id}/code-refs/repositories) and the
// keys of its recently deleted flags (GET /api/v1/teams/{team_id}/code-refs/deleted-keys).
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> code_ref_read_routes();

}  // namespace quorvel::rest
