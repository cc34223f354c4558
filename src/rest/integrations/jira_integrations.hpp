// A team's Jira integrations over REST: one by id, all of a team, creation with the inbound
// secret shown once, the change of its settings and its deletion. Who may call them is the access
// policy's decision, made before a handler runs (every method on these paths manages the
// integrations of the owning team).
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> jira_integration_routes();

}  // namespace quorvel::rest
