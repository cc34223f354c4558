// The SDK client endpoints: create, read and list (POST /teams/{team_id}/clients,
// GET /clients/{id}, GET /teams/{team_id}/clients), change (PATCH /clients/{id}), delete
// (DELETE /clients/{id}) and key rotation (POST /clients/{id}/rotate-key).
//
// Reads check the caller's access themselves (act_in_team in the client's team); the writes are
// decided by the authentication guard's team-scope policy before they run, and each makes its
// change and its activity record in one transaction of its own. A clear API key appears only in
// the answer of a creation or a rotation; the store keeps its digest.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> client_routes();

}  // namespace quorvel::rest
