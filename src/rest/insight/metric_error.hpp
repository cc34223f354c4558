// How the metric endpoints answer a failure of the metric service: refusals with their status
// and the service's message; a store failure or an unavailable collaborator as the generic 500,
// its detail kept in the log.
#pragma once

#include "logic/insight/metrics.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

ApiError api_error_from(const logic::MetricError& error);

}  // namespace quorvel::rest
