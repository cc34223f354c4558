// Metric store: each team's metric definitions (table `metrics`), the metric events SDKs and
// system clients report (`metric_events`) and the per-hour or per-day aggregates computed from
// them (`metric_aggregations`).
//
// One conversion is kept per metric, flag key, environment, user and variant: a repeated one is
// skipped, not refused. Absent flag keys, environments and variants count as one value there
// and in the aggregates' key (the schema's unique keys treat NULLs as equal).
//
// Failures are database errors; the metric service wraps them as its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/insight/metrics_records.hpp"

namespace quorvel::db {

class Pool;

class MetricsRepository {
 public:
  explicit MetricsRepository(std::shared_ptr<Pool> pool);

  // A key taken in the team, an unknown team or an over-long text fail with the database error.
  Result<Metric> insert_metric(const NewMetric& metric) const;
  // Exact key match, letter case included.
  Result<std::optional<Metric>> find_metric_by_key(const Uuid& team_id, std::string_view key) const;
  // Newest first.
  Result<std::vector<Metric>> list_metrics_by_team(const Uuid& team_id) const;

  // Stores the events in one transaction, in input order, all or none, and returns the rows
  // stored; a conversion stored already (earlier, or earlier in the list) is skipped. An empty
  // list touches nothing.
  Result<std::vector<StoredMetricEvent>> insert_events(
      const std::vector<NewMetricEvent>& events) const;

  // Recomputes the aggregates of the events with start <= occurred_at < end in buckets of
  // `bucket` ("hour" or "day", UTC) in one statement, replacing the figures of buckets it
  // computes; returns the number of aggregate rows written.
  Result<std::uint64_t> aggregate_window(Timestamp start, Timestamp end,
                                         std::string_view bucket) const;

  // The aggregates of a flag key from the hour holding `from` to the end of the hour holding
  // `to`, optionally only of one team's metrics and one environment: newest bucket first, then
  // by metric id, then by variant with none first.
  Result<std::vector<AggregatedMetric>> load_aggregations(const std::string& feature_key,
                                                          const std::optional<Uuid>& team_id,
                                                          const std::optional<Uuid>& environment_id,
                                                          Timestamp from, Timestamp to) const;

  std::unique_ptr<MetricsRepository> rebind() const;

  // Those of `environment_ids` that name environments of the team, in no order; one statement.
  Result<std::vector<Uuid>> team_environment_ids(const Uuid& team_id,
                                                 const std::vector<Uuid>& environment_ids) const;

 private:
  std::shared_ptr<Pool> pool_;
};

// The repository's lookup and insert of a definition on any executor, a caller's transaction
// included: the statements are the repository's own.
Result<std::optional<Metric>> find_metric_by_key(Executor& executor, const Uuid& team_id,
                                                 std::string_view key);
Result<Metric> insert_metric(Executor& executor, const NewMetric& metric);

// The reference of a definition to its team, by the name the schema gives it: an insert that
// names no team fails on it.
inline constexpr std::string_view kMetricTeamReference = "metrics_team_id_fkey";

}  // namespace quorvel::db
