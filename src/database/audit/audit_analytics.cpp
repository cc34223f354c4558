/*
 * Computes audit figures, breakdowns and short lists for one team. Apart from approval_figures,
 * the reads wrap their own select list and tail around one shared FROM and WHERE with
 * audit_scope_sql, then bind the scope through run_scoped, so they all cover the same records.
 * approval_figures reads the approval tables instead and takes just a team and a window start.
 * Statement failures come back through mapped(), and exceptions while reading rows through
 * database_error.
 */
#include "database/audit/audit_analytics.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

// The records in scope, as the alias `al`; parameters $1 to $6 as AuditAnalyticsScope. A read
// may join between the two parts.
constexpr std::string_view kScopeFrom = "\n    FROM activity_log al";
// A NULL $3, $4 or $5 switches its filter off. With an environment given, records whose metadata
// is NULL or lacks environment_id drop out, since the comparison is then NULL. An empty $6
// excludes nothing. The window has a start but no end.
constexpr std::string_view kScopeWhere = R"(
   WHERE al.team_id = $1
     AND al.created_at >= $2
     AND ($3::uuid IS NULL OR al.actor_id = $3::uuid)
     AND ($4::text IS NULL OR al.activity_type = $4::text)
     AND ($5::text IS NULL OR al.metadata->>'environment_id' = $5::text)
     AND NOT (al.activity_type = ANY($6::text[])))";

constexpr std::string_view kCountSelect = "SELECT COUNT(*)";
// This and the next condition are appended straight after the scope's WHERE, so each begins with
// AND. ILIKE ignores case.
constexpr std::string_view kEmergencyCondition = " AND al.activity_type ILIKE '%kill_switch%'";
// The parentheses keep the OR from escaping the scope; without them, any record whose description
// mentions a rollback would count, whatever its team.
constexpr std::string_view kRollbackCondition =
    " AND (al.activity_type ILIKE '%rollback%' OR al.description ILIKE '%rollback%')";

// The average covers requests of every status and falls back to updated_at for those not executed:
// created at 08:00 and last updated at 11:00 gives 10800 / 3600 = 3 hours. AVG over no rows is
// NULL, which COALESCE turns into 0.
constexpr std::string_view kApprovalFiguresSql = R"(
  SELECT COUNT(*) FILTER (WHERE ar.status = 'rejected')::float8 AS rejected,
         COUNT(*)::float8 AS total,
         COALESCE(AVG(EXTRACT(EPOCH FROM (COALESCE(ar.executed_at, ar.updated_at)
                                          - ar.created_at)) / 3600.0), 0)::float8 AS avg_hours
    FROM approval_requests ar
    JOIN approval_policies ap ON ap.id = ar.policy_id
   WHERE ap.team_id = $1 AND ar.created_at >= $2)";

// The entity ids that can name a flag; bound, not written into the statement.
constexpr std::string_view kUuidShape =
    "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";

// Grouping is by entity id alone, so the other columns need an aggregate. The key shown is the
// feature's current one, else one recorded in the metadata, else the id itself.
constexpr std::string_view kTopFeaturesSelect = R"(
  SELECT al.entity_id,
         COALESCE(MAX(f.key), MAX(al.metadata->>'feature_key'), al.entity_id) AS feature_key,
         COUNT(*) AS change_count, MAX(al.created_at) AS last_changed_at)";
// The id is compared as text because casting entity_id to uuid would fail the statement on a value
// of another shape. The LEFT JOIN keeps records whose feature row is gone.
constexpr std::string_view kTopFeaturesJoin = R"(
    LEFT JOIN features f ON al.entity_type = 'feature' AND f.id::text = al.entity_id)";
// $7 is the first parameter after the scope's six. Equal counts are ordered by the latest change.
constexpr std::string_view kTopFeaturesTail = R"(
     AND al.entity_type = 'feature' AND al.entity_id ~* $7
   GROUP BY al.entity_id
   ORDER BY change_count DESC, last_changed_at DESC
   LIMIT 10)";

// With the limit of 12 types, the counts may add up to less than count_events.
constexpr std::string_view kActionBreakdownSelect =
    "SELECT al.activity_type AS key, COUNT(*) AS count";
constexpr std::string_view kActionBreakdownTail =
    " GROUP BY al.activity_type ORDER BY count DESC LIMIT 12";

constexpr std::string_view kActorBreakdownSelect =
    "SELECT COALESCE(al.actor_name, al.actor_id::text, 'System') AS key, COUNT(*) AS count";
// GROUP BY 1 groups by the computed key, so actors who share a name are counted as one, and an
// actor recorded under two names appears twice.
constexpr std::string_view kActorBreakdownTail = " GROUP BY 1 ORDER BY count DESC LIMIT 12";

constexpr std::string_view kRecentSelect = R"(
  SELECT al.id, al.activity_type, al.entity_type, al.entity_id, al.actor_name, al.description,
         al.created_at)";
constexpr std::string_view kRecentTail = " ORDER BY al.created_at DESC LIMIT 20";

// The join has to precede the WHERE, and the tail may hold further AND conditions before any GROUP
// BY or ORDER BY. Pieces are joined without separators, so each brings its own leading space or
// line break.
std::string audit_scope_sql(std::string_view select, std::string_view tail = {},
                            std::string_view join = {}) {
  std::string sql(select);
  sql += kScopeFrom;
  sql += join;
  sql += kScopeWhere;
  sql += tail;
  return sql;
}

template <class... Extra>
Result<pqxx::result> run_scoped(Pool& pool, const std::string& sql,
                                const AuditAnalyticsScope& scope, const Extra&... extra) {
  // The order must match $1 to $6 of kScopeWhere; extra values are numbered from $7.
  return mapped(pool.exec(sql, scope.team_id, scope.window_start, scope.actor_id,
                          scope.activity_type, scope.environment_id, scope.excluded_types,
                          extra...));
}

Result<std::int64_t> scoped_count(Pool& pool, std::string_view condition,
                                  const AuditAnalyticsScope& scope) {
  auto rows = run_scoped(pool, audit_scope_sql(kCountSelect, condition), scope);
  if (!rows) return std::unexpected(rows.error());
  try {
    // COUNT without GROUP BY yields one row even when nothing matches, so no test for an empty
    // result is needed.
    return (*rows)[0][0].as<std::int64_t>();
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
}

// The statement must name its columns key and count, as they are read by name.
Result<std::vector<AuditBreakdownRow>> audit_breakdown(Pool& pool, const std::string& sql,
                                                       const AuditAnalyticsScope& scope) {
  auto rows = run_scoped(pool, sql, scope);
  if (!rows) return std::unexpected(rows.error());
  std::vector<AuditBreakdownRow> out;
  try {
    for (const auto& row : *rows) {
      out.push_back({.key = read_text(row["key"]), .count = row["count"].as<std::int64_t>()});
    }
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
  return out;
}

}  // namespace

AuditAnalyticsRepository::AuditAnalyticsRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<std::int64_t> AuditAnalyticsRepository::count_events(
    const AuditAnalyticsScope& scope) const {
  // An empty condition leaves the scope alone to decide what is counted.
  return scoped_count(*pool_, {}, scope);
}

Result<std::int64_t> AuditAnalyticsRepository::count_emergency_actions(
    const AuditAnalyticsScope& scope) const {
  return scoped_count(*pool_, kEmergencyCondition, scope);
}

Result<std::int64_t> AuditAnalyticsRepository::count_rollback_events(
    const AuditAnalyticsScope& scope) const {
  return scoped_count(*pool_, kRollbackCondition, scope);
}

Result<AuditApprovalFigures> AuditAnalyticsRepository::approval_figures(
    const Uuid& team_id, Timestamp window_start) const {
  auto rows = mapped(pool_->exec(kApprovalFiguresSql, team_id, window_start));
  if (!rows) return std::unexpected(rows.error());
  try {
    // An aggregate without GROUP BY gives one row here too: a team without requests reads 0 for
    // all three figures.
    const auto row = (*rows)[0];
    return AuditApprovalFigures{.rejected = row["rejected"].as<double>(),
                                .total = row["total"].as<double>(),
                                .average_hours = row["avg_hours"].as<double>()};
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
}

Result<std::vector<AuditTopFeatureRow>> AuditAnalyticsRepository::top_changed_features(
    const AuditAnalyticsScope& scope) const {
  const std::string sql = audit_scope_sql(kTopFeaturesSelect, kTopFeaturesTail, kTopFeaturesJoin);
  // The pattern becomes $7, which the tail matches against entity_id.
  auto rows = run_scoped(*pool_, sql, scope, kUuidShape);
  if (!rows) return std::unexpected(rows.error());
  std::vector<AuditTopFeatureRow> out;
  try {
    for (const auto& row : *rows) {
      out.push_back({.feature_id = read_text(row["entity_id"]),
                     .feature_key = read_text(row["feature_key"]),
                     .change_count = row["change_count"].as<std::int64_t>(),
                     .last_changed_at = read_timestamp(row["last_changed_at"])});
    }
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
  return out;
}

Result<std::vector<AuditBreakdownRow>> AuditAnalyticsRepository::action_breakdown(
    const AuditAnalyticsScope& scope) const {
  return audit_breakdown(*pool_, audit_scope_sql(kActionBreakdownSelect, kActionBreakdownTail),
                         scope);
}

Result<std::vector<AuditBreakdownRow>> AuditAnalyticsRepository::actor_breakdown(
    const AuditAnalyticsScope& scope) const {
  return audit_breakdown(*pool_, audit_scope_sql(kActorBreakdownSelect, kActorBreakdownTail),
                         scope);
}

Result<std::vector<AuditEventRow>> AuditAnalyticsRepository::recent_events(
    const AuditAnalyticsScope& scope) const {
  // At most the 20 newest records; one that cannot be decoded fails the whole list rather than
  // being left out.
  auto rows = run_scoped(*pool_, audit_scope_sql(kRecentSelect, kRecentTail), scope);
  if (!rows) return std::unexpected(rows.error());
  std::vector<AuditEventRow> out;
  try {
    for (const auto& row : *rows) {
      out.push_back({.id = read_uuid(row["id"]),
                     .activity_type = read_text(row["activity_type"]),
                     .entity_type = read_text(row["entity_type"]),
                     .entity_id = read_text(row["entity_id"]),
                     .actor_name = read_optional_text(row["actor_name"]),
                     .description = read_text(row["description"]),
                     .created_at = read_timestamp(row["created_at"])});
    }
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
  return out;
}

}  // namespace quorvel::db
