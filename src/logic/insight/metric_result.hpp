// One row of metric results: the figures of one metric and variant, as the results of a flag
// list them per hour bucket and the experiment analysis lists them per variant (with lift,
// confidence and interval filled only there).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/time.hpp"
#include "database/insight/metrics.hpp"

namespace quorvel::logic {

// Sample sizes are answered as signed 32-bit values; larger counts are written as this.
inline constexpr std::int64_t kSampleSizeCap = 2147483647;

std::int32_t capped_sample_size(std::int64_t samples);

struct MetricResultResponse {
  std::string metric_key;
  std::optional<std::string> variant;
  // The real count. Only the answer's `sampleSize` is capped: rates, means and statistics are
  // taken over every sample.
  std::int64_t samples = 0;
  std::optional<double> conversion_rate;
  std::optional<double> lift;
  std::optional<double> confidence;
  std::optional<double> mean_value;
  std::optional<double> p95_value;
  Timestamp time_bucket;
  std::optional<std::pair<double, double>> confidence_interval;

  bool operator==(const MetricResultResponse&) const = default;
};

// The row of one stored aggregate. A rate or mean the aggregate lacks is derived from its count
// or sum over its samples (none without samples); lift, confidence and interval stay empty.
MetricResultResponse metric_result_from_aggregate(const db::AggregatedMetric& row);

}  // namespace quorvel::logic
