// Experiment analysis: the variants of one flag compared per metric over the stored hour
// aggregates of a window. Conversion metrics compare rates (higher is better) with a Wilson
// interval per variant and a pooled two-proportion z-test against the control; numeric metrics
// compare means (higher is better), duration metrics means (lower is better). A winner is named
// only when every variant has 100 samples, all of them 200, and the leader beats the control at
// 95 % confidence. Pure: no state, no I/O, fixed thresholds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/insight/metrics.hpp"
#include "logic/insight/metric_result.hpp"

namespace quorvel::logic {

struct MetricAnalysis {
  std::string metric_key;
  std::vector<MetricResultResponse> results;  // one per variant, by name ("control" for none)
  std::optional<std::string> winner;
  std::optional<double> statistical_significance;  // the p-value of the leader, not 1 - p
  std::string recommendation;
  std::vector<std::string> warnings;

  bool operator==(const MetricAnalysis&) const = default;
};

// One analysis per entry of `metric_keys`, in their order (a key listed twice is analysed
// twice). `rows` come in the store's order (newest bucket first); rows of other metrics are
// ignored. A key without rows gets the analysis of missing data.
std::vector<MetricAnalysis> analyze_experiment(const std::vector<std::string>& metric_keys,
                                               const std::vector<db::AggregatedMetric>& rows);

// Appends the comma-separated pieces of `value` to `keys`, each trimmed, empty ones dropped.
void append_metric_keys(std::string_view value, std::vector<std::string>& keys);

// The 95 % Wilson interval of x successes in n trials (n >= 1), bounded to [0, 1].
std::pair<double, double> wilson_interval(std::int64_t x, std::int64_t n);

// The two-sided p-value of the pooled two-proportion z-test of x of n against x_c of n_c, with
// the Abramowitz-Stegun erf; none when a side has no trials or the standard error vanishes.
std::optional<double> two_sided_p_value(std::int64_t x, std::int64_t n, std::int64_t x_c,
                                        std::int64_t n_c);

}  // namespace quorvel::logic
