// GET /features/rollout-metrics: how flag stages move through their pipelines, for one team
// (`teamId`) or, for administrators, all teams. Reads only.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> rollout_metrics_routes();

}  // namespace quorvel::rest
