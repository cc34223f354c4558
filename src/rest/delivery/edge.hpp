// The edge endpoints: the signed snapshot of a team's flags, and for administrators the
// snapshot signing keys, the relay registry and the fleet view.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "http/route.hpp"
#include "logic/access/authenticated_user.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

inline constexpr std::string_view kEdgeLogTarget = "cindral_backend::rest::edge";

std::vector<http::Route> edge_routes();

// The access rule of the administrative edge endpoints: 401 without a caller; a caller who is
// not an administrator (every system client) is recorded as a `manage_edge` deny and refused
// 403 "Admin access required". Answers the caller when allowed.
std::expected<logic::AuthenticatedUser, ApiError> require_edge_admin(
    const http::RequestContext& context);

}  // namespace quorvel::rest
