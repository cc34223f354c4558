// The canary gates of a flag stage over REST: replace them all, list them, and analyse one gate
// on demand.
#pragma once

#include <vector>

#include "http/route.hpp"
#include "logic/governance/canary.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

// The answer to a failure of the canary service: its own refusals as 400 and 404, the flag
// store's errors as they are always answered, the metric service's by their kind, and store
// failures as the generic 500.
ApiError canary_error_response(const logic::CanaryError& error);

std::vector<http::Route> canary_gate_routes();

}  // namespace quorvel::rest
