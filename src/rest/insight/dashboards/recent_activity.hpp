// GET /api/v1/activity/recent: one page of the activity log, newest first, filtered by activity
// types, entity, actor, time range and team, each record with a description of its entity.
// Administrators may leave out the team and read every team's records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

// The activity types of a comma-separated filter, each trimmed of white space, empty ones
// dropped; none when no type is left.
std::optional<std::vector<std::string>> split_activity_types(std::string_view text);

std::vector<http::Route> recent_activity_routes();

}  // namespace quorvel::rest
