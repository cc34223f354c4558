// The quota of metric events per SDK client: a report's events taken whole or not at all, each
// client with its own bucket, the wait in whole seconds, and a report larger than the burst
// refused as input.
#include <gtest/gtest.h>

#include <chrono>

#include "logic/insight/metric_quota.hpp"
#include "support/manual_clock.hpp"

namespace quorvel::logic::metric_quota_test {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::ManualClock;

void expect_exhausted(const MetricResult<void>& admitted, std::uint64_t retry_after_secs) {
  ASSERT_FALSE(admitted.has_value());
  EXPECT_EQ(admitted.error().kind(), MetricErrorKind::QuotaExceeded);
  EXPECT_EQ(admitted.error().message(), "metric event quota exceeded; retry later");
  EXPECT_EQ(admitted.error().retry_after_secs(), retry_after_secs);
}

TEST(MetricEventQuota, ReportsTakeTheirEventsWholeFromTheirClientsBucket) {
  ManualClock clock;
  MetricEventQuota quota(10, 100, clock.fn());  // one event every 100 ms
  const Uuid shop = Uuid::v4();
  const Uuid other = Uuid::v4();

  EXPECT_TRUE(quota.admit(shop, 60));
  // 50 would need a second of refill; the refusal takes none of the 40 left.
  expect_exhausted(quota.admit(shop, 50), 1);
  EXPECT_TRUE(quota.admit(shop, 40));
  expect_exhausted(quota.admit(shop, 25), 3);  // 2.5 s, rounded up
  EXPECT_TRUE(quota.admit(other, 100)) << "another client has a bucket of its own";

  clock.advance(2500ms);
  EXPECT_TRUE(quota.admit(shop, 25));
  expect_exhausted(quota.admit(shop, 1), 1);
}

TEST(MetricEventQuota, AReportLargerThanTheBurstIsRefusedAsInputAndTakesNothing) {
  ManualClock clock;
  MetricEventQuota quota(10, 100, clock.fn());
  const Uuid shop = Uuid::v4();
  const auto refused = quota.admit(shop, 101);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), MetricErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().message(), "A metric report may carry at most 100 events, got 101");
  EXPECT_TRUE(quota.admit(shop, 100));
}

TEST(MetricEventQuota, BuiltFromTheMetricsSettings) {
  ManualClock clock;
  const auto quota = build_metric_event_quota(
      config::MetricsConfig{.events_per_second = 2, .events_burst = 4}, clock.fn());
  EXPECT_EQ(quota->burst(), 4u);
  const Uuid shop = Uuid::v4();
  EXPECT_TRUE(quota->admit(shop, 4));
  expect_exhausted(quota->admit(shop, 3), 2);  // 1.5 s
  clock.advance(1500ms);
  EXPECT_TRUE(quota->admit(shop, 3));
}

}  // namespace
}  // namespace quorvel::logic::metric_quota_test
