// The JSON of a metric result row: keys in their order, numbers that are not finite as null
// (inside the interval too), the sample size capped to 32 bits, the bucket ending in "Z".
#include <gtest/gtest.h>

#include <limits>

#include "core/time.hpp"
#include "logic/insight/metric_result.hpp"
#include "rest/insight/metric_results.hpp"

namespace quorvel::rest::metric_result_json_test {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(MetricResultJson, WritesEveryKeyInOrderWithNonFiniteNumbersAsNull) {
  const logic::MetricResultResponse row{
      .metric_key = "latency",
      .variant = "b",
      .samples = 5000000000,
      .conversion_rate = 0.0,
      .lift = kInf,
      .confidence = 0.5,
      .mean_value = kNan,
      .p95_value = 200.0,
      .time_bucket = parse_rfc3339("2025-03-01T14:00:00.250+00:00").value(),
      .confidence_interval = std::pair{-kInf, 0.75}};
  EXPECT_EQ(metric_result_json(row).dump(),
            R"({"metricKey":"latency","variant":"b","sampleSize":2147483647,)"
            R"("conversionRate":0.0,"lift":null,"confidence":0.5,"meanValue":null,)"
            R"("p95Value":200.0,"timeBucket":"2025-03-01T14:00:00.250Z",)"
            R"("confidenceInterval":[null,0.75]})");
}

TEST(MetricResultJson, AbsentValuesAreNull) {
  const logic::MetricResultResponse row{
      .metric_key = "signup",
      .samples = 3,
      .time_bucket = parse_rfc3339("2025-03-01T14:00:00Z").value()};
  EXPECT_EQ(metric_result_json(row).dump(),
            R"({"metricKey":"signup","variant":null,"sampleSize":3,"conversionRate":null,)"
            R"("lift":null,"confidence":null,"meanValue":null,"p95Value":null,)"
            R"("timeBucket":"2025-03-01T14:00:00Z","confidenceInterval":null})");
}

}  // namespace
}  // namespace quorvel::rest::metric_result_json_test
