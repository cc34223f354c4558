// The read side of the evaluation record store: filtered list and count, rate series, summary
// and per-flag statistics. Each statement is assembled per call; a condition (and the join to
// `environments`) enters only when its filter is present.
#include <string>
#include <string_view>
#include <utility>

#include "database/columns.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"
#include "database/query_builder.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kListEvaluationsHead =
    "SELECT fe.id, fe.feature_key, fe.environment_id, fe.client_id, fe.evaluated_at, "
    "fe.evaluation_result, fe.evaluation_context, fe.user_context, fe.prior_assignment, "
    "fe.created_at, fe.evaluation_success, fe.evaluation_value, fe.variant, "
    "fe.ingest_fingerprint FROM feature_evaluations fe";

constexpr std::string_view kCountEvaluationsHead =
    "SELECT COUNT(*) as count FROM feature_evaluations fe";

constexpr std::string_view kTeamEnvironmentsJoin =
    " JOIN environments env ON env.id = fe.environment_ref_id";

// The four counts shared by the summary and the per-flag statistics.
constexpr std::string_view kEvaluationCounts =
    "COUNT(*) as total_evaluations, "
    "COUNT(*) FILTER (WHERE fe.evaluation_success = true) as successful_evaluations, "
    "COUNT(*) FILTER (WHERE fe.prior_assignment = true) as cached_evaluations, "
    "COUNT(DISTINCT fe.user_context) FILTER (WHERE fe.user_context IS NOT NULL) as unique_users";

const std::string kEvaluationStatsHead =
    "SELECT " + std::string(kEvaluationCounts) +
    ", "
    "CASE WHEN COUNT(*) > 0 THEN "
    "(COUNT(*) FILTER (WHERE fe.evaluation_success = true) * 100.0 / COUNT(*))::FLOAT8 "
    "ELSE 0.0::FLOAT8 END as success_rate, "
    "CASE WHEN COUNT(*) > 0 THEN "
    "(COUNT(*) FILTER (WHERE fe.prior_assignment = true) * 100.0 / COUNT(*))::FLOAT8 "
    "ELSE 0.0::FLOAT8 END as cache_hit_rate "
    "FROM feature_evaluations fe";

constexpr std::string_view kTopFeatureHead =
    "SELECT fe.feature_key, COUNT(*) as count FROM feature_evaluations fe";

constexpr std::string_view kWindowClause = " WHERE fe.evaluated_at >= $1 AND fe.evaluated_at <= $2";

// Both ends of the window as $1 and $2.
QueryBuilder windowed_evaluation_query(std::string_view head, bool join_team, Timestamp from_time,
                                       Timestamp to_time) {
  QueryBuilder query;
  query.push(head);
  if (join_team) query.push(kTeamEnvironmentsJoin);
  query.params.push_back(to_param(from_time));
  query.params.push_back(to_param(to_time));
  query.push(kWindowClause);
  return query;
}

// A text that reads as a UUID also matches the canonical environment reference.
void push_environment_condition(QueryBuilder& query, const std::string& environment_id) {
  if (auto parsed = Uuid::parse(environment_id)) {
    query.push(" AND (fe.environment_id = ").push_bind(environment_id);
    query.push(" OR fe.environment_ref_id = ").push_bind(*parsed).push(")");
  } else {
    query.push(" AND fe.environment_id = ").push_bind(environment_id);
  }
}

void push_team_condition(QueryBuilder& query, const std::optional<Uuid>& team_id) {
  if (team_id) query.push(" AND env.team_id = ").push_bind(*team_id);
}

void push_scope_conditions(QueryBuilder& query, const EvaluationScope& scope) {
  push_team_condition(query, scope.team_id);
  if (scope.feature_key) query.push(" AND fe.feature_key = ").push_bind(*scope.feature_key);
  if (scope.environment_id) push_environment_condition(query, *scope.environment_id);
  if (scope.client_id) query.push(" AND fe.client_id = ").push_bind(*scope.client_id);
}

QueryBuilder filtered_evaluation_query(std::string_view head, const EvaluationFilter& filter) {
  QueryBuilder query;
  query.push(head);
  if (filter.team_id) query.push(kTeamEnvironmentsJoin);
  query.push(" WHERE 1=1");
  push_scope_conditions(query, EvaluationScope{.feature_key = filter.feature_key,
                                               .environment_id = filter.environment_id,
                                               .client_id = filter.client_id,
                                               .team_id = filter.team_id});
  if (filter.user_context) query.push(" AND fe.user_context = ").push_bind(*filter.user_context);
  if (filter.prior_assignment) {
    query.push(" AND fe.prior_assignment = ").push_bind(*filter.prior_assignment);
  }
  if (filter.from_time) query.push(" AND fe.evaluated_at >= ").push_bind(*filter.from_time);
  if (filter.to_time) query.push(" AND fe.evaluated_at <= ").push_bind(*filter.to_time);
  return query;
}

Result<pqxx::result> run_evaluation_query(Pool& pool, const QueryBuilder& query) {
  return pool.exec_bound(query.sql, query.params);
}

}  // namespace

Result<std::vector<FeatureEvaluationRecord>> FeatureEvaluationRepository::list_evaluations(
    const EvaluationFilter& filter) const {
  QueryBuilder query = filtered_evaluation_query(kListEvaluationsHead, filter);
  query.push(" ORDER BY fe.evaluated_at DESC");
  if (filter.limit) query.push(" LIMIT ").push_bind(*filter.limit);
  if (filter.offset) query.push(" OFFSET ").push_bind(*filter.offset);
  auto rows = run_evaluation_query(*pool_, query);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return decode_evaluation_rows([&] {
    std::vector<FeatureEvaluationRecord> records;
    records.reserve(rows->size());
    for (const pqxx::row& row : *rows) records.push_back(decode_feature_evaluation_row(row));
    return records;
  });
}

Result<std::int64_t> FeatureEvaluationRepository::count_evaluations(
    const EvaluationFilter& filter) const {
  auto rows =
      run_evaluation_query(*pool_, filtered_evaluation_query(kCountEvaluationsHead, filter));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return decode_evaluation_rows([&] { return rows->at(0)["count"].as<std::int64_t>(); });
}

Result<std::vector<EvaluationRateBucket>> FeatureEvaluationRepository::evaluation_rate_series(
    const EvaluationScope& scope, Timestamp from_time, Timestamp to_time,
    std::int32_t interval_minutes) const {
  // The start of the N-minute slot of the evaluation's hour; slots restart at every full hour.
  // The width is written into the text: it is a checked integer, never caller text.
  const std::string width = std::to_string(interval_minutes);
  const std::string head =
      "SELECT date_trunc('hour', fe.evaluated_at) + (EXTRACT(MINUTE FROM fe.evaluated_at)::int / " +
      width + ") * " + width +
      " * INTERVAL '1 minute' as time_bucket, "
      "COUNT(*) as evaluation_count, "
      "COUNT(*) FILTER (WHERE fe.evaluation_success = true) as success_count, "
      "COUNT(*) FILTER (WHERE fe.prior_assignment = true) as prior_assignment_count "
      "FROM feature_evaluations fe";
  QueryBuilder query =
      windowed_evaluation_query(head, scope.team_id.has_value(), from_time, to_time);
  push_scope_conditions(query, scope);
  query.push(" GROUP BY time_bucket ORDER BY time_bucket");
  auto rows = run_evaluation_query(*pool_, query);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return decode_evaluation_rows([&] {
    std::vector<EvaluationRateBucket> buckets;
    buckets.reserve(rows->size());
    for (const pqxx::row& row : *rows) {
      buckets.push_back(EvaluationRateBucket{
          .time_bucket = read_timestamp(row["time_bucket"]),
          .evaluation_count = row["evaluation_count"].as<std::int64_t>(),
          .success_count = row["success_count"].as<std::int64_t>(),
          .prior_assignment_count = row["prior_assignment_count"].as<std::int64_t>(),
      });
    }
    return buckets;
  });
}

Result<EvaluationStats> FeatureEvaluationRepository::evaluation_stats(const EvaluationScope& scope,
                                                                      Timestamp from_time,
                                                                      Timestamp to_time) const {
  const bool join_team = scope.team_id.has_value();
  QueryBuilder totals_query =
      windowed_evaluation_query(kEvaluationStatsHead, join_team, from_time, to_time);
  push_scope_conditions(totals_query, scope);
  auto totals = run_evaluation_query(*pool_, totals_query);
  if (!totals) return std::unexpected(std::move(totals.error()));
  auto stats = decode_evaluation_rows([&] {
    const pqxx::row row = totals->at(0);
    return EvaluationStats{
        .total_evaluations = row["total_evaluations"].as<std::int64_t>(),
        .successful_evaluations = row["successful_evaluations"].as<std::int64_t>(),
        .cached_evaluations = row["cached_evaluations"].as<std::int64_t>(),
        .unique_users = row["unique_users"].as<std::int64_t>(),
        .success_rate = row["success_rate"].as<double>(),
        .cache_hit_rate = row["cache_hit_rate"].as<double>(),
    };
  });
  if (!stats) return stats;

  QueryBuilder top_query =
      windowed_evaluation_query(kTopFeatureHead, join_team, from_time, to_time);
  push_scope_conditions(top_query, scope);
  top_query.push(" GROUP BY fe.feature_key ORDER BY count DESC LIMIT 1");
  auto top = run_evaluation_query(*pool_, top_query);
  if (!top) return std::unexpected(std::move(top.error()));
  auto top_key = decode_evaluation_rows(
      [&] { return top->empty() ? std::optional<std::string>() : read_text((*top)[0][0]); });
  if (!top_key) return std::unexpected(std::move(top_key.error()));
  stats->top_feature_key = std::move(*top_key);
  return stats;
}

Result<FeatureEvaluationStatsPage> FeatureEvaluationRepository::per_feature_stats(
    Timestamp from_time, Timestamp to_time, const std::optional<std::string>& environment_id,
    const std::optional<Uuid>& client_id, const std::optional<Uuid>& team_id,
    std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) const {
  // One row always comes back: the count of all flags, with the page's columns NULL when the
  // page is empty, so the total is true also for an offset past the last flag.
  const std::string head = "WITH per_flag AS (SELECT fe.feature_key, " +
                           std::string(kEvaluationCounts) +
                           ", MAX(fe.evaluated_at) as last_evaluated_at "
                           "FROM feature_evaluations fe";
  QueryBuilder query = windowed_evaluation_query(head, team_id.has_value(), from_time, to_time);
  push_team_condition(query, team_id);
  if (environment_id) push_environment_condition(query, *environment_id);
  if (client_id) query.push(" AND fe.client_id = ").push_bind(*client_id);
  query.push(
      " GROUP BY fe.feature_key) "
      "SELECT flags.total_flags, page.* FROM (SELECT COUNT(*) as total_flags FROM per_flag) flags "
      "LEFT JOIN LATERAL (SELECT * FROM per_flag ORDER BY total_evaluations DESC, feature_key");
  if (limit) query.push(" LIMIT ").push_bind(*limit);
  if (offset) query.push(" OFFSET ").push_bind(*offset);
  query.push(") page ON true ORDER BY page.total_evaluations DESC, page.feature_key");
  auto rows = run_evaluation_query(*pool_, query);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return decode_evaluation_rows([&] {
    FeatureEvaluationStatsPage page;
    page.total = rows->at(0)["total_flags"].as<std::int64_t>();
    page.rows.reserve(rows->size());
    for (const pqxx::row& row : *rows) {
      if (row["feature_key"].is_null()) continue;  // the empty page's single row
      page.rows.push_back(FeatureEvaluationStats{
          .feature_key = read_text(row["feature_key"]),
          .total_evaluations = row["total_evaluations"].as<std::int64_t>(),
          .successful_evaluations = row["successful_evaluations"].as<std::int64_t>(),
          .cached_evaluations = row["cached_evaluations"].as<std::int64_t>(),
          .unique_users = row["unique_users"].as<std::int64_t>(),
          .last_evaluated_at = read_timestamp(row["last_evaluated_at"]),
      });
    }
    return page;
  });
}

}  // namespace quorvel::db
