/*
 * Turns a stored aggregate into a result row, filling in a missing rate or mean, and caps sample
 * counts for 32-bit answers.
 */
#include "logic/insight/metric_result.hpp"

#include <algorithm>
#include <limits>

namespace quorvel::logic {

std::int32_t capped_sample_size(std::int64_t samples) {
  // A count of 3000000000 becomes 2147483647; clamping both ends keeps the cast within range.
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(samples, std::numeric_limits<std::int32_t>::min(), kSampleSizeCap));
}

MetricResultResponse metric_result_from_aggregate(const db::AggregatedMetric& row) {
  MetricResultResponse result{.metric_key = row.metric_key,
                              .variant = row.variant,
                              .samples = row.sample_size,
                              .p95_value = row.p95_value,
                              .time_bucket = row.time_bucket};
  // Guards both divisions below against zero samples.
  const bool has_samples = row.sample_size >= 1;
  const auto samples = static_cast<double>(row.sample_size);
  // A stored rate wins over the count; without one, 30 conversions in 120 samples give 0.25.
  if (row.conversion_rate) {
    result.conversion_rate = row.conversion_rate;
  } else if (has_samples && row.conversion_count) {
    result.conversion_rate = static_cast<double>(*row.conversion_count) / samples;
  }
  if (row.mean_value) {
    result.mean_value = row.mean_value;
  } else if (has_samples && row.sum_value) {
    result.mean_value = *row.sum_value / samples;
  }
  return result;
}

}  // namespace quorvel::logic
