// How the REST endpoints of the metric service answer its failures: each refusal with its own
// status and message, a well-formed SDK client id that names no client as the missing record it
// is, a client over its quota of events as the common 429 with its Retry-After, and the server's
// own failures as the generic 500 (a store failure's detail kept in the log).
#pragma once

#include "logic/insight/metrics.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

ApiError metric_api_error(const logic::MetricError& error);

}  // namespace quorvel::rest
