// The settings change of one scanned repository:
// PATCH /api/v1/teams/{team_id}/code-refs/repositories/{repo_id}. Only the team's
// administrators (and system administrators) reach it; the guard refuses everyone else.
#pragma once

#include <vector>

#include "core/json.hpp"
#include "http/route.hpp"
#include "logic/insight/code_refs/repository_settings.hpp"

namespace quorvel::rest {

// The body, also as the array of its members' values in order; `browseUrlTemplate` keeps
// absent, null and text apart, null reads as absent for the other two.
json::Decoded<logic::UpdateCodeRefRepositoryRequest> decode_update_code_ref_repository(
    const json::Json& value);

std::vector<http::Route> code_ref_repository_settings_routes();

}  // namespace quorvel::rest
