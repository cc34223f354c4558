/*
 * Collects the figures of a team's audit dashboard with a chain of repository reads and renders
 * them as JSON. A filter becomes one scope that the event reads share, while the approval read
 * takes just the team and the window start. The first failing read ends the chain with its step
 * text and error, so a caller gets a complete result or none. The pool overload wraps the pool in
 * a repository and runs the same chain; to_json then works on the finished result without further
 * reads.
 */
#include "logic/audit/audit_analytics.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "core/json.hpp"
#include "logic/audit/audit_catalogue.hpp"

namespace quorvel::logic {
namespace {

std::string audit_time(Timestamp at) { return format_rfc3339(at, Rfc3339Style::Z); }

// Starts from an explicit array because a default JSON value is null: with no rows the answer must
// be [] and not null. Row order is kept as the repository delivered it.
nlohmann::ordered_json breakdown_json(const std::vector<db::AuditBreakdownRow>& rows) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& row : rows) out.push_back({{"key", row.key}, {"count", row.count}});
  return out;
}

// T occurs only in the return type, so callers have to name it. The failure keeps `step` as a view
// without copying, which is why callers pass string literals; a temporary string would leave it
// dangling.
template <class T>
std::expected<T, AuditAnalyticsFailure> step_failed(std::string_view step, ServiceError error) {
  return std::unexpected(AuditAnalyticsFailure{.step = step, .error = std::move(error)});
}

}  // namespace

// For example, absent gives 30, 0 and -5 give 1, 90 stays 90 and 1000 gives 365.
std::int64_t audit_window_days(std::optional<std::int64_t> requested) {
  if (!requested) return kDefaultAuditWindowDays;
  return std::clamp<std::int64_t>(*requested, 1, kMaxAuditWindowDays);
}

std::expected<AuditAnalytics, AuditAnalyticsFailure> compute_audit_analytics(
    const db::AuditAnalyticsRepository& repository, const AuditAnalyticsFilter& filter) {
  // Limited again here because a filter can be filled without audit_window_days; a zero or
  // negative count would otherwise put the start at or after the present.
  const Timestamp window_start = now() - std::chrono::days(std::clamp<std::int64_t>(
                                             filter.window_days, 1, kMaxAuditWindowDays));
  // The excluded types are looked up in the catalogue by category, currently policy_allow and
  // policy_deny, so a new access-policy row there is left out here without a change.
  const db::AuditAnalyticsScope scope{
      .team_id = filter.team_id,
      .window_start = window_start,
      .actor_id = filter.actor_id,
      .activity_type = filter.action,
      .environment_id = filter.environment_id,
      .excluded_types = find_audit_event_type({AuditCategory::AccessPolicy})};

  AuditAnalytics analytics;
  auto total = repository.count_events(scope);
  if (!total) return step_failed<AuditAnalytics>("Failed to count audit events: ", total.error());
  analytics.total_events = *total;
  auto emergency = repository.count_emergency_actions(scope);
  if (!emergency) {
    return step_failed<AuditAnalytics>("Failed to count emergency actions: ", emergency.error());
  }
  analytics.emergency_actions = *emergency;
  auto rollbacks = repository.count_rollback_events(scope);
  if (!rollbacks) {
    return step_failed<AuditAnalytics>("Failed to count rollback events: ", rollbacks.error());
  }
  analytics.rollback_events = *rollbacks;
  // Takes the same window_start as the scope, so approvals and events cover the same period even
  // though the reads run at different moments.
  auto approvals = repository.approval_figures(filter.team_id, window_start);
  if (!approvals) {
    return step_failed<AuditAnalytics>("Failed to calculate approval analytics: ",
                                       approvals.error());
  }
  // Without approval requests in the window there is nothing to divide by, and the rate is
  // reported as 0.0.
  analytics.rejection_rate = approvals->total > 0 ? approvals->rejected / approvals->total : 0.0;
  analytics.approval_lead_time_hours = approvals->average_hours;
  auto top = repository.top_changed_features(scope);
  if (!top) {
    return step_failed<AuditAnalytics>("Failed to load top changed features: ", top.error());
  }
  analytics.top_changed_features = std::move(*top);
  auto actions = repository.action_breakdown(scope);
  if (!actions) {
    return step_failed<AuditAnalytics>("Failed to load action breakdown: ", actions.error());
  }
  analytics.action_breakdown = std::move(*actions);
  auto actors = repository.actor_breakdown(scope);
  if (!actors) {
    return step_failed<AuditAnalytics>("Failed to load actor breakdown: ", actors.error());
  }
  analytics.actor_breakdown = std::move(*actors);
  auto recent = repository.recent_events(scope);
  if (!recent) return step_failed<AuditAnalytics>("Failed to load audit events: ", recent.error());
  analytics.recent_events = std::move(*recent);
  // A second clock reading, later than the one behind window_start, so the two differ by slightly
  // more than the window.
  analytics.generated_at = now();
  return analytics;
}

std::expected<AuditAnalytics, AuditAnalyticsFailure> compute_audit_analytics(
    std::shared_ptr<db::Pool> pool, const AuditAnalyticsFilter& filter) {
  const db::AuditAnalyticsRepository repository(std::move(pool));
  return compute_audit_analytics(repository, filter);
}

// ordered_json keeps members in insertion order, so the sequence of the entries below is the
// sequence in the answer; plain nlohmann::json would sort them by key.
nlohmann::ordered_json to_json(const AuditAnalytics& analytics) {
  auto top = nlohmann::ordered_json::array();
  for (const auto& row : analytics.top_changed_features) {
    top.push_back({{"featureId", row.feature_id},
                   {"featureKey", row.feature_key},
                   {"changeCount", row.change_count},
                   {"lastChangedAt", audit_time(row.last_changed_at)}});
  }
  auto recent = nlohmann::ordered_json::array();
  for (const auto& row : analytics.recent_events) {
    recent.push_back({{"id", row.id.to_string()},
                      {"activityType", row.activity_type},
                      {"entityType", row.entity_type},
                      {"entityId", row.entity_id},
                      {"actorName", json::or_null(row.actor_name)},
                      {"description", row.description},
                      {"createdAt", audit_time(row.created_at)}});
  }
  return nlohmann::ordered_json{
      {"totalEvents", analytics.total_events},
      {"emergencyActions", analytics.emergency_actions},
      {"rollbackEvents", analytics.rollback_events},
      {"rejectionRate", analytics.rejection_rate},
      {"approvalLeadTimeHours", analytics.approval_lead_time_hours},
      {"topChangedFeatures", std::move(top)},
      {"actionBreakdown", breakdown_json(analytics.action_breakdown)},
      {"actorBreakdown", breakdown_json(analytics.actor_breakdown)},
      {"recentEvents", std::move(recent)},
      {"generatedAt", audit_time(analytics.generated_at)},
  };
}

}  // namespace quorvel::logic
