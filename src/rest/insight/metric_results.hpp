// GET /metrics/by-feature: the stored hourly aggregates of every metric reported for one flag
// in one environment over the last 24 hours, 7 days or 30 days, one object per aggregate, newest
// bucket first. Also the JSON of such a result row, which the experiment analysis answers per
// variant.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "http/route.hpp"
#include "logic/insight/metric_result.hpp"

namespace quorvel::rest {

// {metricKey, variant, sampleSize, conversionRate, lift, confidence, meanValue, p95Value,
// timeBucket, confidenceInterval} in that order; absent and non-finite numbers as null, the
// sample size capped at 2147483647, the bucket as RFC 3339 ending in "Z".
nlohmann::ordered_json metric_result_json(const logic::MetricResultResponse& result);

std::vector<http::Route> metric_result_routes();

}  // namespace quorvel::rest
