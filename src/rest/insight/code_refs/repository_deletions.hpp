// Removing what CI scans stored: a whole scanned repository
// (DELETE /api/v1/teams/{team_id}/code-refs/repositories/{repo_id}, team administrators only)
// or the scan of one branch of it
// (DELETE /api/v1/teams/{team_id}/code-refs/repositories/{repo_id}/branches/{branch}, also the
// team's own scanners). Who may call was decided by the guard for the team of the path.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> code_ref_deletion_routes();

}  // namespace quorvel::rest
