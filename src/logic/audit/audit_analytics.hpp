// A team's audit dashboard: what happened in the team over the last days (records, emergency
// actions, rollbacks, the flags that changed most, the most frequent activity types and actors,
// the latest records) and how its approval requests fared. Access-policy decisions never count.
// Read only: the reads run one after another on the pool, so one answer may mix moments.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/audit/audit_analytics.hpp"

namespace quorvel::logic {

inline constexpr std::int64_t kDefaultAuditWindowDays = 30;
inline constexpr std::int64_t kMaxAuditWindowDays = 365;

// Absent: 30 days; otherwise limited to 1 ... 365.
std::int64_t audit_window_days(std::optional<std::int64_t> requested);

struct AuditAnalyticsFilter {
  Uuid team_id;
  std::int64_t window_days = kDefaultAuditWindowDays;
  std::optional<Uuid> actor_id;
  std::optional<std::string> action;          // an exact activity type
  std::optional<std::string> environment_id;  // compared as text
};

struct AuditAnalytics {
  std::int64_t total_events = 0;
  std::int64_t emergency_actions = 0;
  std::int64_t rollback_events = 0;
  double rejection_rate = 0;  // a fraction, 0 to 1
  double approval_lead_time_hours = 0;
  std::vector<db::AuditTopFeatureRow> top_changed_features;
  std::vector<db::AuditBreakdownRow> action_breakdown;
  std::vector<db::AuditBreakdownRow> actor_breakdown;
  std::vector<db::AuditEventRow> recent_events;
  Timestamp generated_at{};  // after the last read
};

// The read that failed ("Failed to count audit events: ", ...) and the store's error.
struct AuditAnalyticsFailure {
  std::string_view step;
  ServiceError error;
};

// The window ends now and starts `window_days` whole days earlier; the filters other than the
// team and the window leave the approval figures alone.
std::expected<AuditAnalytics, AuditAnalyticsFailure> compute_audit_analytics(
    const db::AuditAnalyticsRepository& repository, const AuditAnalyticsFilter& filter);

// The same over the pool, as the dashboard endpoint reads it.
std::expected<AuditAnalytics, AuditAnalyticsFailure> compute_audit_analytics(
    std::shared_ptr<db::Pool> pool, const AuditAnalyticsFilter& filter);

// The answer, members in the documented order, times as RFC 3339 UTC text with "Z".
nlohmann::ordered_json to_json(const AuditAnalytics& analytics);

}  // namespace quorvel::logic
