// The users endpoints an administrator uses to change one user: its manual teams
// (POST /api/v1/users/{id}/teams), its roles (GET and POST /api/v1/users/{id}/roles) and its
// profile, administrator flag and enabled state (PATCH /api/v1/users/{id}).
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> user_membership_routes();

}  // namespace quorvel::rest
