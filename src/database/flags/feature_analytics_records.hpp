// The records in which the feature store hands out its counts and overviews of flags for
// dashboards and the approval and kill-switch screens. Every figure is aggregated in the
// database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

// Flags of one team created in one time bucket inside the requested window.
struct FeatureGrowthRow {
  Timestamp time_bucket{};  // start of the bucket: the creation time truncated in UTC
  Uuid team_id;
  std::optional<std::string> team_name;  // none when the team row is gone
  std::int64_t feature_count = 0;
  // Running total of the team's counts over its buckets, from the window's first bucket on.
  std::int64_t cumulative_count = 0;
  bool operator==(const FeatureGrowthRow&) const = default;
};

// Deployment and approval figures of the stages. Stage counts count stages, not flags.
struct RolloutMetrics {
  std::int64_t deployed = 0;   // stages DEPLOYED
  std::int64_t rejected = 0;   // stages DEPLOYMENT_REJECTED or ROLLBACK_REJECTED
  std::int64_t this_week = 0;  // flags with a DEPLOYED stage approved this calendar week (UTC)
  std::int64_t last_week = 0;  // the same for the week before
  std::int64_t pending = 0;    // stages DEPLOYMENT_REQUESTED
  // The environment whose waiting deployment requests are oldest on average, and that average
  // age in hours (2 decimals); both absent when nothing waits.
  std::optional<std::string> environment_name;
  std::optional<double> avg_wait_hours;
  bool operator==(const RolloutMetrics&) const = default;
};

// The bucket widths of the growth series.
inline constexpr std::string_view kGrowthIntervalDay = "day";
inline constexpr std::string_view kGrowthIntervalWeek = "week";
inline constexpr std::string_view kGrowthIntervalMonth = "month";

}  // namespace quorvel::db
