// The secrets of a Jira integration over REST: a new inbound secret, a new native webhook
// secret, each shown once in its answer, and the removal of the native webhook secret. Who may
// call them is the access policy's decision, made before a handler runs.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> jira_integration_secret_routes();

}  // namespace quorvel::rest
