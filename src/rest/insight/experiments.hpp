// GET /metrics/experiment-results: the variants of one flag compared on one or more metrics over
// the last 24 hours, 7 days (the default) or 30 days, with a winner only when the sample
// guardrails and the confidence threshold pass. Reads only.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> experiment_routes();

}  // namespace quorvel::rest
