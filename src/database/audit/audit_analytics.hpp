// The aggregate reads behind a team's audit dashboard: counts, groupings and the latest rows of
// the activity log over a window, and the team's approval request figures. Each read is one
// statement on a pooled connection of its own (no transaction), bounded by its LIMIT however
// large the log is; failures pass through map_database_error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

class Pool;

// The activity records in scope: the team's, written at or after `window_start`, matching
// every given filter (exactly), whose type is not one of `excluded_types`.
struct AuditAnalyticsScope {
  Uuid team_id;
  Timestamp window_start{};
  std::optional<Uuid> actor_id;
  std::optional<std::string> activity_type;
  std::optional<std::string> environment_id;  // the metadata's `environment_id` text
  std::vector<std::string> excluded_types;
};

// Over the team's approval requests created in the window (requests without a policy left
// out): how many were rejected, how many there are, and the average hours from creation to
// execution (or, not executed, to the last update); 0 when there is none.
struct AuditApprovalFigures {
  double rejected = 0;
  double total = 0;
  double average_hours = 0;
};

struct AuditTopFeatureRow {
  std::string feature_id;   // the records' entity id
  std::string feature_key;  // the current key, else the records' metadata key, else the id
  std::int64_t change_count = 0;
  Timestamp last_changed_at{};
};

struct AuditBreakdownRow {
  std::string key;
  std::int64_t count = 0;
};

struct AuditEventRow {
  Uuid id;
  std::string activity_type;
  std::string entity_type;
  std::string entity_id;
  std::optional<std::string> actor_name;
  std::string description;
  Timestamp created_at{};
};

class AuditAnalyticsRepository {
 public:
  explicit AuditAnalyticsRepository(std::shared_ptr<Pool> pool);

  Result<std::int64_t> count_events(const AuditAnalyticsScope& scope) const;
  // Types that name a kill switch, in any letter case.
  Result<std::int64_t> count_emergency_actions(const AuditAnalyticsScope& scope) const;
  // Types or descriptions that mention a rollback, in any letter case.
  Result<std::int64_t> count_rollback_events(const AuditAnalyticsScope& scope) const;
  // Only the team and the window apply.
  Result<AuditApprovalFigures> approval_figures(const Uuid& team_id, Timestamp window_start) const;
  // Records about flags whose entity id is shaped like a UUID (any letter case), most records
  // first, then the latest change first; at most 10.
  Result<std::vector<AuditTopFeatureRow>> top_changed_features(
      const AuditAnalyticsScope& scope) const;
  // By activity type, most frequent first; at most 12.
  Result<std::vector<AuditBreakdownRow>> action_breakdown(const AuditAnalyticsScope& scope) const;
  // By actor name, else actor id, else "System", most frequent first; at most 12.
  Result<std::vector<AuditBreakdownRow>> actor_breakdown(const AuditAnalyticsScope& scope) const;
  // Newest first; at most 20.
  Result<std::vector<AuditEventRow>> recent_events(const AuditAnalyticsScope& scope) const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
