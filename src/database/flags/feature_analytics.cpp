// Flag counts, the growth series, rollout metrics and the pending-approval and kill-switch
// overviews. Calendar buckets and weeks are taken in UTC whatever the session's time zone, so
// the figures do not depend on how a connection was set up.
#include "database/flags/feature_analytics_records.hpp"

#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/flags/feature_listing.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/paging.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

// Returned as the text of a DatabaseError by feature_growth_series.
constexpr std::string_view kInvalidGrowthInterval =
    "Invalid interval. Must be 'day', 'week', or 'month'";

// {interval} is one of the three fixed words, checked before it is written into the text.
constexpr std::string_view kGrowthSeriesSql = R"(
  WITH time_series AS (
    SELECT date_trunc('{interval}', created_at, 'UTC')::timestamptz AS time_bucket, team_id,
           COUNT(*)::bigint AS feature_count
    FROM features
    WHERE created_at >= $1 AND created_at <= $2{team_condition}
    GROUP BY time_bucket, team_id
  ),
  cumulative AS (
    SELECT time_bucket, team_id, feature_count,
           SUM(feature_count) OVER (PARTITION BY team_id ORDER BY time_bucket)::bigint
             AS cumulative_count
    FROM time_series
  )
  SELECT c.time_bucket, c.team_id, t.name AS team_name, c.feature_count, c.cumulative_count
  FROM cumulative c LEFT JOIN teams t ON c.team_id = t.id
  ORDER BY c.time_bucket, c.team_id)";

constexpr std::string_view kCountAllFeaturesSql = "SELECT COUNT(*) FROM features";
constexpr std::string_view kCountTeamFeaturesSql =
    "SELECT COUNT(*) FROM features WHERE team_id = $1";

// Has no WHERE of its own, so the team condition appended to it must start with one. The counts
// are of stages, not flags: a flag deployed in three environments adds three.
constexpr std::string_view kStageStatusCountsSql = R"(
  SELECT COUNT(*) FILTER (WHERE fps.status = 'DEPLOYED') AS deployed,
         COUNT(*) FILTER (WHERE fps.status IN ('DEPLOYMENT_REJECTED', 'ROLLBACK_REJECTED'))
           AS rejected
  FROM features_pipeline_stages fps JOIN features f ON f.id = fps.feature_id)";

// Weeks start on Monday, in UTC.
constexpr std::string_view kWeeklyDeploymentsSql = R"(
  SELECT COUNT(DISTINCT fps.feature_id) FILTER (
           WHERE fps.approved_time >= date_trunc('week', CURRENT_TIMESTAMP, 'UTC')
             AND fps.approved_time < date_trunc('week', CURRENT_TIMESTAMP, 'UTC')
                                     + interval '1 week') AS this_week,
         COUNT(DISTINCT fps.feature_id) FILTER (
           WHERE fps.approved_time >= date_trunc('week', CURRENT_TIMESTAMP, 'UTC')
                                      - interval '1 week'
             AND fps.approved_time < date_trunc('week', CURRENT_TIMESTAMP, 'UTC')) AS last_week
  FROM features_pipeline_stages fps JOIN features f ON f.id = fps.feature_id
  WHERE fps.status = 'DEPLOYED')";

// Ends inside its WHERE clause, so a team condition is appended with AND. A flag with two
// requested stages counts twice.
constexpr std::string_view kPendingDeploymentsSql = R"(
  SELECT COUNT(*) FROM features_pipeline_stages fps JOIN features f ON f.id = fps.feature_id
  WHERE fps.status = 'DEPLOYMENT_REQUESTED')";

// Grouped by environment name, so same-named environments of several teams form one group
// when all teams are asked for.
constexpr std::string_view kBottleneckSql = R"(
  SELECT e.name AS environment_name,
         ROUND(CAST(AVG(EXTRACT(EPOCH FROM (CURRENT_TIMESTAMP - fps.requested_time)) / 3600)
                    AS numeric), 2)::float8 AS avg_wait_hours
  FROM features_pipeline_stages fps
  JOIN environments e ON e.id = fps.environment_id
  JOIN features f ON f.id = fps.feature_id
  WHERE fps.status = 'DEPLOYMENT_REQUESTED' AND fps.requested_time IS NOT NULL{team_condition}
  GROUP BY e.name
  ORDER BY avg_wait_hours DESC
  LIMIT 1)";

// A flag is listed once however many of its stages wait; the list is in flag id order.
constexpr std::string_view kPendingApprovalCondition =
    " WHERE EXISTS (SELECT 1 FROM features_pipeline_stages s WHERE s.feature_id = f.id"
    " AND s.status IN ('DEPLOYMENT_REQUESTED', 'ROLLBACK_REQUESTED'))";
// Like the condition above, it has to open the WHERE clause and use the alias f, because
// overview_page puts it straight after the select and may add " AND f.team_id = " behind it.
constexpr std::string_view kActiveKillSwitchCondition = " WHERE f.kill_switch_enabled = false";

// Puts the team condition at the marker, or at the end of a statement that has no marker. The
// condition must bring its own leading space and the WHERE or AND that fits the statement. An
// empty condition still has to pass through here, because that is what removes the marker: "<=
// $2{team_condition}" becomes "<= $2" for all teams and "<= $2 AND team_id = $3" for one.
std::string analytics_team_condition(std::string_view sql, std::string_view condition) {
  std::string out(sql);
  const std::string_view marker = "{team_condition}";
  if (const auto at = out.find(marker); at != std::string::npos) {
    out.replace(at, marker.size(), condition);
  } else {
    out += condition;
  }
  return out;
}

// Reads one row of aggregates; the client's failures reach the caller unmapped.
template <class F>
auto analytics_decoded(Result<pqxx::result> outcome, F&& decode)
    -> Result<std::invoke_result_t<F, const pqxx::row&>> {
  if (!outcome) return fail(std::move(outcome.error()));
  try {
    // Takes the first row without checking that there is one. That holds for aggregates without
    // GROUP BY, which return exactly one row even over an empty table; a grouped query must not be
    // passed here.
    return decode((*outcome)[0]);
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
}

// The text must contain $1 exactly when a team is given, since the id is bound only then. The
// caller picks the matching text.
Result<std::int64_t> analytics_count(Pool& pool, std::string_view sql,
                                     const std::optional<Uuid>& team_id) {
  auto outcome = team_id ? pool.exec(sql, *team_id) : pool.exec(sql);
  return analytics_decoded(std::move(outcome),
                           [](const pqxx::row& row) { return row[0].as<std::int64_t>(); });
}

using OverviewPaging = std::optional<std::pair<std::int64_t, std::int64_t>>;  // offset, limit

// The total, then one page of the flags matching `condition`, in flag id order. Without paging
// the whole list comes back: the limit is the total just counted.
Result<FeaturePage> overview_page(Pool& pool, std::string_view condition,
                                  const std::optional<Uuid>& team_id, OverviewPaging paging) {
  // Checked here and not only in numbered_paging, because the paged variants hand over the
  // caller's offset and limit as they came. Bad values are refused before any statement runs.
  if (paging) {
    if (auto checked = check_offset(paging->first); !checked)
      return fail(std::move(checked.error()));
    if (paging->second < 0) return fail(ServiceError::invalid_input("Limit must not be negative"));
  }
  QueryBuilder count;
  count.push("SELECT COUNT(*) FROM features f").push(condition);
  // The count and the page must carry the same filters, or the total would not describe the list
  // being paged.
  if (team_id) count.push(" AND f.team_id = ").push_bind(*team_id);
  auto total = analytics_decoded(pool.exec_bound(count.sql, count.params),
                                 [](const pqxx::row& row) { return row[0].as<std::int64_t>(); });
  if (!total) return fail(std::move(total.error()));

  // This is why the count runs first: without paging, a total of 37 gives LIMIT 37 OFFSET 0, and a
  // total of 0 gives LIMIT 0. With paging, the total does not affect the page, and an offset past
  // the end simply finds no rows.
  const auto [offset, limit] = paging.value_or(std::pair<std::int64_t, std::int64_t>{0, *total});
  QueryBuilder page;
  page.push(FEATURE_SELECT).push(condition);
  if (team_id) page.push(" AND f.team_id = ").push_bind(*team_id);
  // The fixed order is what makes pages fit together; without it PostgreSQL could repeat or skip
  // flags from one page to the next.
  page.push(" ORDER BY f.id LIMIT ").push_bind(limit).push(" OFFSET ").push_bind(offset);
  auto features = read_features(pool.exec_bound(page.sql, page.params));
  if (!features) return fail(std::move(features.error()));
  // Runs after paging, so dependencies are read only for the flags being returned.
  auto with_edges = attach_dependencies(pool, std::move(*features));
  if (!with_edges) return fail(std::move(with_edges.error()));
  return FeaturePage{.features = std::move(*with_edges), .total = *total};
}

// Page numbers count from 1 and are used only when both number and size are given.
Result<OverviewPaging> numbered_paging(std::optional<std::int32_t> page,
                                       std::optional<std::int32_t> page_size) {
  // The result has two layers: an error means the numbers were refused, while a success holding an
  // empty optional means no paging, so that overview_page returns the whole list. A page number
  // without a size, or a size without a number, is ignored.
  if (!page || !page_size) return OverviewPaging();
  if (*page_size < 0) return fail(ServiceError::invalid_input("Limit must not be negative"));
  auto offset = page_offset(*page, *page_size);
  if (!offset) return fail(std::move(offset.error()));
  return OverviewPaging(std::pair{*offset, static_cast<std::int64_t>(*page_size)});
}

}  // namespace

// Both bounds are inclusive, and a bucket in which a team created nothing has no row. The running
// count covers only flags created within the range, per team: 3 flags on Monday, none on Tuesday
// and 2 on Wednesday give two daily rows, 3 with a cumulative 3 and 2 with a cumulative 5. The
// first bucket may begin before `start`: a range starting on a Wednesday and grouped by week is
// dated to that week's Monday.
Result<std::vector<FeatureGrowthRow>> FeatureRepository::feature_growth_series(
    Timestamp start, Timestamp end, std::string_view interval,
    const std::optional<Uuid>& team_id) const {
  // The interval is written into the SQL text and not bound, so this comparison is what keeps any
  // other text out of the statement. It must stay ahead of the replacement below.
  if (interval != kGrowthIntervalDay && interval != kGrowthIntervalWeek &&
      interval != kGrowthIntervalMonth) {
    return fail(
        ServiceError::database(DatabaseFailure{std::string(kInvalidGrowthInterval), "", ""}));
  }
  // The team is $3 because the two bounds take $1 and $2. The column has no alias, as this part of
  // the query reads only the features table.
  std::string sql = analytics_team_condition(kGrowthSeriesSql, team_id ? " AND team_id = $3" : "");
  const std::string_view marker = "{interval}";
  // The position is not tested: the constant holds the marker exactly once, and the step before
  // leaves it in place.
  sql.replace(sql.find(marker), marker.size(), interval);

  // Chosen by the same test as the condition above, so the number of bound values matches the
  // placeholders in the text.
  auto outcome = team_id ? pool_->exec(sql, start, end, *team_id) : pool_->exec(sql, start, end);
  if (!outcome) return fail(std::move(outcome.error()));
  try {
    std::vector<FeatureGrowthRow> rows;
    rows.reserve(outcome->size());
    for (const auto& row : *outcome) {
      // The team name is optional because the outer join keeps the counts of a team id that has no
      // row in teams.
      rows.push_back(FeatureGrowthRow{
          .time_bucket = read_timestamp(row["time_bucket"]),
          .team_id = read_uuid(row["team_id"]),
          .team_name = read_optional_text(row["team_name"]),
          .feature_count = row["feature_count"].as<std::int64_t>(),
          .cumulative_count = row["cumulative_count"].as<std::int64_t>(),
      });
    }
    return rows;
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
}

// One test selects the text and, inside analytics_count, the binding, so $1 and its value come and
// go together.
Result<std::int64_t> FeatureRepository::count_features(const std::optional<Uuid>& team_id) const {
  return analytics_count(*pool_, team_id ? kCountTeamFeaturesSql : kCountAllFeaturesSql, team_id);
}

// Runs four statements one after another and fails as a whole if any of them fails; partly filled
// metrics are never returned.
Result<RolloutMetrics> FeatureRepository::rollout_metrics(
    const std::optional<Uuid>& team_id) const {
  // Two forms are needed because the status counts have no WHERE clause to extend, while the other
  // three statements do.
  const std::string_view team_where = team_id ? " WHERE f.team_id = $1" : "";
  const std::string_view team_and = team_id ? " AND f.team_id = $1" : "";
  auto run = [&](const std::string& sql) {
    return team_id ? pool_->exec(sql, *team_id) : pool_->exec(sql);
  };

  RolloutMetrics metrics;
  // The decoder writes into `metrics` directly; the `true` it returns only gives the Result a
  // value to hold. Filtered counts are 0 and not NULL when nothing matches, so both columns can be
  // read as plain integers.
  auto statuses = analytics_decoded(
      run(analytics_team_condition(kStageStatusCountsSql, team_where)), [&](const pqxx::row& row) {
        metrics.deployed = row[0].as<std::int64_t>();
        metrics.rejected = row[1].as<std::int64_t>();
        return true;
      });
  if (!statuses) return fail(std::move(statuses.error()));
  // Flags are counted here, not stages: two stages of one flag approved this week add one, while
  // one stage approved in each week adds one to both figures. Approvals from Monday 00:00 UTC
  // onward belong to this week, and an approval at exactly that moment is not in last week.
  auto weekly = analytics_decoded(run(analytics_team_condition(kWeeklyDeploymentsSql, team_and)),
                                  [&](const pqxx::row& row) {
                                    metrics.this_week = row["this_week"].as<std::int64_t>();
                                    metrics.last_week = row["last_week"].as<std::int64_t>();
                                    return true;
                                  });
  if (!weekly) return fail(std::move(weekly.error()));
  auto pending = analytics_decoded(run(analytics_team_condition(kPendingDeploymentsSql, team_and)),
                                   [](const pqxx::row& row) { return row[0].as<std::int64_t>(); });
  if (!pending) return fail(std::move(pending.error()));
  metrics.pending = *pending;

  // Not read through analytics_decoded: this query is grouped, so with no waiting request it
  // returns no row at all. The environment name and waiting time then keep their initial values,
  // and the metrics are still a success.
  auto bottleneck = run(analytics_team_condition(kBottleneckSql, team_and));
  if (!bottleneck) return fail(std::move(bottleneck.error()));
  if (!bottleneck->empty()) {
    try {
      metrics.environment_name = read_text((*bottleneck)[0]["environment_name"]);
      // The hours are already rounded to two decimals by the query: a mean wait of 5,400 seconds
      // arrives as 1.5.
      metrics.avg_wait_hours = (*bottleneck)[0]["avg_wait_hours"].as<double>();
    } catch (const std::exception& error) {
      return fail(database_error(error));
    }
  }
  return metrics;
}

// Without both a page and a size, the whole list is returned.
Result<FeaturePage> FeatureRepository::list_pending_approval_features(
    const std::optional<Uuid>& team_id, std::optional<std::int32_t> page,
    std::optional<std::int32_t> page_size) const {
  auto paging = numbered_paging(page, page_size);
  if (!paging) return fail(std::move(paging.error()));
  return overview_page(*pool_, kPendingApprovalCondition, team_id, *paging);
}

// For callers that already work with an offset and a limit. It skips the page arithmetic, and
// overview_page does the range checks.
Result<FeaturePage> FeatureRepository::list_pending_approval_features_paged(
    const std::optional<Uuid>& team_id, std::int64_t offset, std::int64_t limit) const {
  return overview_page(*pool_, kPendingApprovalCondition, team_id,
                       OverviewPaging(std::pair{offset, limit}));
}

// Follows the same path as the pending-approval list and differs only in the condition, so paging
// and totals behave alike in both.
Result<FeaturePage> FeatureRepository::list_active_kill_switches(
    const std::optional<Uuid>& team_id, std::optional<std::int32_t> page,
    std::optional<std::int32_t> page_size) const {
  auto paging = numbered_paging(page, page_size);
  if (!paging) return fail(std::move(paging.error()));
  return overview_page(*pool_, kActiveKillSwitchCondition, team_id, *paging);
}

// Always paged, unlike the numbered form: a limit of 0 returns no flags but still reports the
// total.
Result<FeaturePage> FeatureRepository::list_active_kill_switches_paged(
    const std::optional<Uuid>& team_id, std::int64_t offset, std::int64_t limit) const {
  return overview_page(*pool_, kActiveKillSwitchCondition, team_id,
                       OverviewPaging(std::pair{offset, limit}));
}

}  // namespace quorvel::db
