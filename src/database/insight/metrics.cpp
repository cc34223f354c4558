/*
 * Stores metric definitions and their events, sums the events up into time buckets and reads the
 * buckets back. insert_events writes raw events, aggregate_window turns those of a window into
 * aggregation rows, and load_aggregations reads only these rows, so an event shows there only once
 * a window holding it has been aggregated. MetricsRepository keeps nothing but the shared pool;
 * its insert and lookup of a metric pass that pool to free functions that take any Executor. Rows
 * are decoded by column position, so a statement's column list and its decoder must change
 * together.
 */
#include "database/insight/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

// read_metric_row reads these columns by index, 0 for id up to 8 for created_at. A column inserted
// in the middle shifts all those after it.
constexpr std::string_view kMetricColumns =
    "id, team_id, key, name, description, metric_type, unit, success_criteria, created_at";

// RETURNING hands back the id and creation time, which the insert leaves to the database. The
// success criteria are bound as JSON text and cast to jsonb.
const std::string kInsertMetricSql = fmt::format(R"(
  INSERT INTO metrics (team_id, key, name, description, metric_type, unit, success_criteria)
  VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb)
  RETURNING {})",
                                                 kMetricColumns);

const std::string kFindMetricByKeySql =
    fmt::format("SELECT {} FROM metrics WHERE team_id = $1 AND key = $2", kMetricColumns);

// The ids among $2 that name environments of team $1.
constexpr std::string_view kMetricTeamEnvironmentIdsSql =
    "SELECT id FROM environments WHERE id = ANY($2::uuid[]) AND team_id = $1";

// Newest first. PostgreSQL puts nulls first in descending order, so a metric without a creation
// time would head the list.
const std::string kMetricsOfTeamSql = fmt::format(
    "SELECT {} FROM metrics WHERE team_id = $1 ORDER BY created_at DESC", kMetricColumns);

// The whole batch in one statement, its events as parallel arrays in input order. The ids are
// the caller's, so that the rows returned can be put back in that order. The partial unique
// index keeps one conversion per metric, flag, environment, user and variant: a conversion stored
// already, by an earlier batch or earlier in this one, is skipped and returns no row; events
// that are no conversion are outside the index and always stored.
constexpr std::string_view kInsertEventBatchSql = R"(
  INSERT INTO metric_events
    (id, metric_id, feature_key, environment_id, user_context, variant, value, metadata,
     is_conversion, occurred_at)
  SELECT e.id, e.metric_id, e.feature_key, e.environment_id, e.user_context, e.variant, e.value,
         e.metadata, e.is_conversion, e.occurred_at
    FROM unnest($1::uuid[], $2::uuid[], $3::text[], $4::uuid[], $5::text[], $6::text[],
                $7::double precision[], $8::jsonb[], $9::boolean[], $10::timestamptz[])
           WITH ORDINALITY AS e(id, metric_id, feature_key, environment_id, user_context, variant,
                                value, metadata, is_conversion, occurred_at, position)
   ORDER BY e.position
  ON CONFLICT (metric_id, feature_key, environment_id, user_context, variant) WHERE is_conversion
  DO NOTHING
  RETURNING id, metric_id, feature_key, environment_id, user_context, variant, value, metadata,
            is_conversion, created_at, occurred_at)";

// Buckets are cut in UTC whatever the session's zone. Groups come only from the events inside
// the window, so a bucket it covers in part is recomputed from that part.
constexpr std::string_view kAggregateWindowSql = R"(
  INSERT INTO metric_aggregations
    (metric_id, feature_key, environment_id, variant, time_bucket, sample_size, sum_value,
     mean_value, min_value, max_value, p50_value, p95_value, p99_value, conversion_count,
     conversion_rate)
  SELECT e.metric_id, e.feature_key, e.environment_id, e.variant, e.bucket,
         COUNT(*),
         SUM(e.value)::double precision,
         AVG(e.value)::double precision,
         MIN(e.value)::double precision,
         MAX(e.value)::double precision,
         percentile_disc(0.50) WITHIN GROUP (ORDER BY e.value),
         percentile_disc(0.95) WITHIN GROUP (ORDER BY e.value),
         percentile_disc(0.99) WITHIN GROUP (ORDER BY e.value),
         COUNT(*) FILTER (WHERE e.metric_type = 'conversion' AND e.value > 0),
         (COUNT(*) FILTER (WHERE e.metric_type = 'conversion' AND e.value > 0))::double precision
           / COUNT(*)
  FROM (SELECT me.metric_id, me.feature_key, me.environment_id, me.variant, me.value,
               m.metric_type, date_trunc($3, me.occurred_at, 'UTC') AS bucket
          FROM metric_events me
          JOIN metrics m ON m.id = me.metric_id
         WHERE me.occurred_at >= $1 AND me.occurred_at < $2) e
  GROUP BY e.metric_id, e.feature_key, e.environment_id, e.variant, e.bucket
  ON CONFLICT (metric_id, feature_key, environment_id, variant, time_bucket) DO UPDATE SET
    sample_size = EXCLUDED.sample_size,
    sum_value = EXCLUDED.sum_value,
    mean_value = EXCLUDED.mean_value,
    min_value = EXCLUDED.min_value,
    max_value = EXCLUDED.max_value,
    p50_value = EXCLUDED.p50_value,
    p95_value = EXCLUDED.p95_value,
    p99_value = EXCLUDED.p99_value,
    conversion_count = EXCLUDED.conversion_count,
    conversion_rate = EXCLUDED.conversion_rate)";

// A null $2 or $3 switches its filter off. Both ends are widened to whole UTC hours: from 10:20 to
// 12:05 covers bucket starts from 10:00 up to but not including 13:00, so the hourly buckets
// 10:00, 11:00 and 12:00. An end of exactly 12:00 still takes in the 12:00 bucket.
constexpr std::string_view kLoadAggregationsSql = R"(
  SELECT ma.metric_id, m.key, m.metric_type, ma.feature_key, ma.environment_id, ma.variant,
         ma.time_bucket, ma.sample_size, ma.sum_value, ma.mean_value, ma.min_value, ma.max_value,
         ma.p50_value, ma.p95_value, ma.p99_value, ma.conversion_count, ma.conversion_rate
    FROM metric_aggregations ma
    JOIN metrics m ON ma.metric_id = m.id
   WHERE ma.feature_key = $1
     AND ($2::uuid IS NULL OR m.team_id = $2::uuid)
     AND ($3::uuid IS NULL OR ma.environment_id = $3::uuid)
     AND ma.time_bucket >= date_trunc('hour', $4::timestamptz, 'UTC')
     AND ma.time_bucket < date_trunc('hour', $5::timestamptz, 'UTC') + INTERVAL '1 hour'
   ORDER BY ma.time_bucket DESC, ma.metric_id ASC, COALESCE(ma.variant, '') ASC)";

// The events of a batch as one array per column, each event with a new id.
struct EventColumns {
  std::vector<Uuid> ids;
  std::vector<Uuid> metric_ids;
  std::vector<std::optional<std::string>> feature_keys;
  std::vector<std::optional<Uuid>> environment_ids;
  std::vector<std::string> user_contexts;
  std::vector<std::optional<std::string>> variants;
  // Numbers as text from double_text; the statement casts the array to double precision[].
  std::vector<std::string> values;
  std::vector<std::optional<std::string>> metadata;
  std::vector<bool> conversions;
  std::vector<std::string> occurred_at;
};

// The text PostgreSQL reads back as the same double, the values that are no number included.
std::string double_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Without a precision, fmt writes the shortest decimal that reads back as the same double: 0.1
  // stays 0.1 and no digits are lost to rounding.
  return fmt::format("{}", value);
}

// Throws on a word that parse_metric_type_word does not know, so the row decoders that use it are
// called inside decoded.
MetricType read_metric_type(const pqxx::field& field) {
  const std::string word = read_text(field);
  if (auto type = parse_metric_type_word(word)) return *type;
  throw std::runtime_error("unknown metric type '" + word + "'");
}

// An absent value becomes SQL NULL, while a present JSON null becomes the text null and is stored
// as a jsonb null. The two stay distinct in the database.
std::optional<std::string> metric_json_text(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  return value->dump();
}

Metric read_metric_row(const pqxx::row& row) {
  return Metric{
      .id = read_uuid(row[0]),
      .team_id = read_uuid(row[1]),
      .key = read_text(row[2]),
      .name = read_text(row[3]),
      .description = read_optional_text(row[4]),
      .metric_type = read_metric_type(row[5]),
      .unit = read_optional_text(row[6]),
      .success_criteria = read_optional_json(row[7]),
      .created_at = read_optional_timestamp(row[8]),
  };
}

// The positions follow the RETURNING list of kInsertEventBatchSql, where created_at (9) comes
// before occurred_at (10), unlike the insert's own column list, which has no created_at.
StoredMetricEvent read_metric_event_row(const pqxx::row& row) {
  return StoredMetricEvent{
      .id = read_uuid(row[0]),
      .metric_id = read_uuid(row[1]),
      .feature_key = read_optional_text(row[2]),
      .environment_id = read_optional_uuid(row[3]),
      .user_context = read_text(row[4]),
      .variant = read_optional_text(row[5]),
      .value = row[6].as<double>(),
      .metadata = read_optional_json(row[7]),
      .is_conversion = row[8].as<bool>(),
      .created_at = read_optional_timestamp(row[9]),
      .occurred_at = read_timestamp(row[10]),
  };
}

// Turns the events into columns in one pass. Every vector gets exactly one entry per event, an
// empty optional where a value is absent, because the statement's unnest joins the arrays by
// position and fills a shorter one with nulls.
EventColumns event_columns(const std::vector<NewMetricEvent>& events) {
  EventColumns columns;
  const auto n = events.size();
  columns.ids.reserve(n);
  columns.metric_ids.reserve(n);
  columns.feature_keys.reserve(n);
  columns.environment_ids.reserve(n);
  columns.user_contexts.reserve(n);
  columns.variants.reserve(n);
  columns.values.reserve(n);
  columns.metadata.reserve(n);
  columns.conversions.reserve(n);
  columns.occurred_at.reserve(n);
  for (const auto& event : events) {
    // insert_events finds an event's input position through this id, so it must be unique within
    // the batch.
    columns.ids.push_back(Uuid::v4());
    columns.metric_ids.push_back(event.metric_id);
    columns.feature_keys.push_back(event.feature_key);
    columns.environment_ids.push_back(event.environment_id);
    columns.user_contexts.push_back(event.user_context);
    columns.variants.push_back(event.variant);
    columns.values.push_back(double_text(event.value));
    columns.metadata.push_back(metric_json_text(event.metadata));
    columns.conversions.push_back(event.is_conversion);
    columns.occurred_at.push_back(*to_param(event.occurred_at));
  }
  return columns;
}

}  // namespace

// These words are what the metrics table stores, and the aggregation statement compares with
// 'conversion' literally. Changing a word would cut existing rows off from their type.
std::string_view metric_type_word(MetricType type) {
  switch (type) {
    case MetricType::Conversion:
      return "conversion";
    case MetricType::Numeric:
      return "numeric";
    case MetricType::Duration:
      return "duration";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer.
  return "numeric";
}

// Inverts metric_type_word by trying each type, so the spelling lives in one place. The match is
// exact: "Numeric" gives none. A new enumerator has to join this list too, or rows of that type
// fail to decode.
std::optional<MetricType> parse_metric_type_word(std::string_view word) {
  for (auto type : {MetricType::Conversion, MetricType::Numeric, MetricType::Duration}) {
    if (metric_type_word(type) == word) return type;
  }
  return std::nullopt;
}

MetricsRepository::MetricsRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<Metric> MetricsRepository::insert_metric(const NewMetric& metric) const {
  return db::insert_metric(*pool_, metric);
}

Result<std::optional<Metric>> MetricsRepository::find_metric_by_key(const Uuid& team_id,
                                                                    std::string_view key) const {
  return db::find_metric_by_key(*pool_, team_id, key);
}

Result<std::vector<Metric>> MetricsRepository::list_metrics_by_team(const Uuid& team_id) const {
  auto rows = mapped(pool_->exec(kMetricsOfTeamSql, team_id));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    std::vector<Metric> metrics;
    metrics.reserve(rows->size());
    for (const auto& row : *rows) metrics.push_back(read_metric_row(row));
    return metrics;
  });
}

// Inserts the batch, restores the input order and checks the result before committing. The answer
// can be shorter than the input: for a plain event, a conversion and a repeat of that conversion,
// two events come back, in input order, and the batch is still committed.
Result<std::vector<StoredMetricEvent>> MetricsRepository::insert_events(
    const std::vector<NewMetricEvent>& events) const {
  std::vector<StoredMetricEvent> stored;
  // An empty batch succeeds without taking a connection or opening a transaction.
  if (events.empty()) return stored;
  const EventColumns columns = event_columns(events);
  // In a transaction of its own, so that a batch whose rows do not read back as its events is
  // rolled back too, not only one whose statement fails: stored whole or not at all.
  auto tx = mapped(pool_->begin());
  if (!tx) return std::unexpected(tx.error());
  auto rows =
      mapped(tx->exec(kInsertEventBatchSql, columns.ids, columns.metric_ids, columns.feature_keys,
                      columns.environment_ids, columns.user_contexts, columns.variants,
                      columns.values, columns.metadata, columns.conversions, columns.occurred_at));
  // Like the other early returns below, this drops the uncommitted transaction.
  if (!rows) return std::unexpected(rows.error());
  std::unordered_map<Uuid, std::size_t> position;
  position.reserve(events.size());
  // Maps each generated id to its index in the input. PostgreSQL does not promise that RETURNING
  // follows the order of the SELECT, so the position is looked up and not assumed.
  for (std::size_t i = 0; i < columns.ids.size(); ++i) position.emplace(columns.ids[i], i);
  auto read = decoded([&] {
    std::vector<std::pair<std::size_t, StoredMetricEvent>> placed;
    placed.reserve(rows->size());
    for (const auto& row : *rows) {
      StoredMetricEvent event = read_metric_event_row(row);
      const auto found = position.find(event.id);
      // An id that was never sent means the rows do not belong to this batch; the throw ends the
      // decoding before the commit is reached.
      if (found == position.end()) throw std::runtime_error("a stored event of no input");
      placed.emplace_back(found->second, std::move(event));
    }
    return placed;
  });
  if (!read) return std::unexpected(read.error());
  // The indexes are distinct, so comparing them alone gives a definite order and no stable sort is
  // needed. Gaps are normal: if input 1 was a skipped conversion, 0 and 2 become neighbours.
  std::sort(read->begin(), read->end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  stored.reserve(read->size());
  for (auto& [index, event] : *read) stored.push_back(std::move(event));
  // Every event that is no conversion must have been stored.
  const auto plain = std::count_if(events.begin(), events.end(),
                                   [](const NewMetricEvent& e) { return !e.is_conversion; });
  // Conversions are left out of the comparison because the unique index may rightly skip them. Of
  // five events with two conversions, exactly three plain ones must return, while none, one or
  // both conversions may.
  const auto plain_stored = std::count_if(
      stored.begin(), stored.end(), [](const StoredMetricEvent& e) { return !e.is_conversion; });
  // Dropping the transaction rolls the batch back.
  if (plain != plain_stored) return std::unexpected(no_row_error(std::nullopt));
  // The events are handed out only after the commit succeeds, so a failed commit is reported as an
  // error and not as a stored batch.
  if (auto committed = mapped(tx->commit()); !committed) {
    return std::unexpected(committed.error());
  }
  return stored;
}

// The window takes in start and leaves out end, so adjoining windows share no event. Existing
// buckets are overwritten, not added to: repeating a window over unchanged events gives the same
// figures, but an hourly run from 10:30 to 12:00 leaves the 10:00 bucket with only its events from
// 10:30 on. Start and end should therefore lie on bucket boundaries.
Result<std::uint64_t> MetricsRepository::aggregate_window(Timestamp start, Timestamp end,
                                                          std::string_view bucket) const {
  // bucket goes to date_trunc as its unit, such as hour or day. Percentiles are values that
  // occurred, not interpolated: for 1, 2, 3 and 10 the median is 2 and the 95th percentile 10. A
  // conversion metric with values 1, 0, 1 and 1 counts 3 conversions at a rate of 0.75; other
  // metric types get 0 for both. The result is the number of buckets written, new and replaced
  // together.
  return affected_rows(pool_->exec(kAggregateWindowSql, start, end, bucket));
}

// Without a team id the feature key is matched across all teams, so a caller acting for one team
// has to pass it.
Result<std::vector<AggregatedMetric>> MetricsRepository::load_aggregations(
    const std::string& feature_key, const std::optional<Uuid>& team_id,
    const std::optional<Uuid>& environment_id, Timestamp from, Timestamp to) const {
  auto rows =
      mapped(pool_->exec(kLoadAggregationsSql, feature_key, team_id, environment_id, from, to));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    std::vector<AggregatedMetric> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
      // The indexes 0 to 16 follow the SELECT list of kLoadAggregationsSql. The conversion count
      // is tested for null by hand because reading a null field as a plain integer throws in
      // libpqxx.
      out.push_back(AggregatedMetric{
          .metric_id = read_uuid(row[0]),
          .metric_key = read_text(row[1]),
          .metric_type = read_metric_type(row[2]),
          .feature_key = read_optional_text(row[3]),
          .environment_id = read_optional_uuid(row[4]),
          .variant = read_optional_text(row[5]),
          .time_bucket = read_timestamp(row[6]),
          .sample_size = row[7].as<std::int64_t>(),
          .sum_value = read_optional_double(row[8]),
          .mean_value = read_optional_double(row[9]),
          .min_value = read_optional_double(row[10]),
          .max_value = read_optional_double(row[11]),
          .p50_value = read_optional_double(row[12]),
          .p95_value = read_optional_double(row[13]),
          .p99_value = read_optional_double(row[14]),
          .conversion_count = row[15].is_null()
                                  ? std::nullopt
                                  : std::optional<std::int64_t>(row[15].as<std::int64_t>()),
          .conversion_rate = read_optional_double(row[16]),
      });
    }
    return out;
  });
}

// The new repository shares this one's pool; no second pool is created.
std::unique_ptr<MetricsRepository> MetricsRepository::rebind() const {
  return std::make_unique<MetricsRepository>(pool_);
}

// The answer is a set in no fixed order: ids that are unknown or belong to another team are
// missing, and repeats collapse. Asking for A, A and B, where B is another team's, gives just A,
// so a size comparison must count distinct ids.
Result<std::vector<Uuid>> MetricsRepository::team_environment_ids(
    const Uuid& team_id, const std::vector<Uuid>& environment_ids) const {
  std::vector<Uuid> found;
  if (environment_ids.empty()) return found;
  auto rows = mapped(pool_->exec(kMetricTeamEnvironmentIdsSql, team_id, environment_ids));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    found.reserve(rows->size());
    for (const auto& row : *rows) found.push_back(read_uuid(row[0]));
    return found;
  });
}

// A key that the team does not have is a success holding no metric; the error side is left for
// failures of the query or the decoding.
Result<std::optional<Metric>> find_metric_by_key(Executor& executor, const Uuid& team_id,
                                                 std::string_view key) {
  auto rows = mapped(executor.exec(kFindMetricByKeySql, team_id, key));
  if (!rows) return std::unexpected(rows.error());
  // The return type is spelled out because the two returns, nullopt and a Metric, would otherwise
  // deduce different types.
  return decoded([&]() -> std::optional<Metric> {
    if (rows->empty()) return std::nullopt;
    return read_metric_row((*rows)[0]);
  });
}

// The statement has no ON CONFLICT clause, so a row that breaks a constraint comes back as an
// error and never as an existing metric.
Result<Metric> insert_metric(Executor& executor, const NewMetric& metric) {
  auto row = one_row(executor.exec(kInsertMetricSql, metric.team_id, metric.key, metric.name,
                                   metric.description, metric_type_word(metric.metric_type),
                                   metric.unit, metric_json_text(metric.success_criteria)));
  if (!row) return std::unexpected(row.error());
  return decoded([&] { return read_metric_row(*row); });
}

}  // namespace quorvel::db
