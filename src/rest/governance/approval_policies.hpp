// The approval policy endpoints: create (POST /teams/{team_id}/approval-policies), change
// (PATCH /approval-policies/{id}), read (GET /approval-policies/{id}), list
// (GET /teams/{team_id}/approval-policies), soft delete (DELETE /approval-policies/{id}) and the
// preview of what a stage change would meet (POST /teams/{team_id}/approval-policy-preview).
//
// The writes are decided by the authentication guard's team-scope policy before they run, and
// each makes its change and its activity record in one transaction of its own. Reads and the
// preview check themselves that the caller may act in the team.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> approval_policy_routes();

}  // namespace quorvel::rest
