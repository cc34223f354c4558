// One run of the hourly metrics aggregation (the loop's own run: the last 24 hours, widened back
// to the start of their first hour, bucketed by hour) over `events` stored events that fall into
// `groups` groups of metric, flag, environment, variant and hour. Prints, per run, the time of
// the run, the aggregate rows it wrote, and the peak resident memory of this process and of the
// PostgreSQL backend that ran the statement, before and after the run: the events are folded in
// the database, none is read into the process, so the process's figure must not move.
//
// Usage: metric_aggregate <database url> [events=1000000] [groups=1000] [runs=3]
//   The database is migrated and written to (a team, its environments, metrics and events); use
//   a throwaway one. The events are written by one INSERT ... SELECT: how they are reported is
//   not what is measured.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "database/delivery/client.hpp"
#include "database/insight/metrics.hpp"
#include "database/migrations.hpp"
#include "database/pool.hpp"
#include "logic/insight/metrics.hpp"
#include "scheduler/metrics_aggregator.hpp"

#include "lib/process_memory.hpp"

namespace {

using namespace quorvel;

template <class T>
T checked(Result<T> outcome, std::string_view what) {
  if (!outcome) {
    std::cerr << what << ": " << outcome.error().debug() << "\n";
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

long scalar(db::Pool& pool, std::string_view sql) {
  auto rows = checked(pool.exec(sql), sql);
  return rows[0][0].as<long>();
}

// Groups are 10 metrics x 10 hours x (groups / 100) flag, environment and variant combinations;
// the events are spread over them evenly.
void seed(db::Pool& pool, long events, long groups, Timestamp now) {
  const Uuid team = Uuid::v4();
  checked(
      pool.exec("INSERT INTO teams (id, name, description) VALUES ($1, 'bench-metrics', '')", team),
      "team");
  checked(pool.exec("INSERT INTO environments (id, name, active, team_id) "
                    "SELECT gen_random_uuid(), 'env-' || g, TRUE, $1 FROM generate_series(1, 2) g",
                    team),
          "environments");
  checked(pool.exec("INSERT INTO metrics (team_id, key, name, metric_type) "
                    "SELECT $1, 'metric-' || g, 'Metric ' || g, "
                    "CASE WHEN g % 2 = 0 THEN 'conversion' ELSE 'numeric' END "
                    "FROM generate_series(1, 10) g",
                    team),
          "metrics");
  const long combos = std::max(1L, groups / 100);
  // Hours 1 to 10 before the hour of `now`, inside the run's window.
  checked(pool.exec(R"(
    WITH m AS (SELECT id, row_number() OVER (ORDER BY key) - 1 AS n FROM metrics WHERE team_id = $1),
         e AS (SELECT id, row_number() OVER (ORDER BY name) - 1 AS n FROM environments
                WHERE team_id = $1)
    INSERT INTO metric_events (metric_id, feature_key, environment_id, user_context, variant,
                               value, is_conversion, occurred_at)
    SELECT m.id, 'flag-' || (c / 4), e.id, 'user-' || (g % 1000), 'v' || (c % 2),
           CASE WHEN m.n % 2 = 1 THEN (g % 2)::double precision ELSE (g % 997) * 0.5 END,
           FALSE,
           date_trunc('hour', $2::timestamptz) - make_interval(hours => 1 + (g / 10 % 10)::int)
             + make_interval(secs => (g % 3600)::double precision)
      FROM generate_series(0, $3 - 1) g
      CROSS JOIN LATERAL (SELECT (g / 100 % $4) AS c) combo
      JOIN m ON m.n = g % 10
      JOIN e ON e.n = (combo.c / 2) % 2)",
                    team, now, events, combos),
          "events");
  checked(pool.exec("ANALYZE metric_events"), "analyze");
}

long backend_peak_kib(db::Pool& pool) {
  const long pid = scalar(pool, "SELECT pg_backend_pid()");
  return bench::process_memory(std::to_string(pid)).peak_kib;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: metric_aggregate <database url> [events] [groups] [runs]\n";
    return 2;
  }
  const long events = argc > 2 ? std::stol(argv[2]) : 1'000'000;
  const long groups = argc > 3 ? std::stol(argv[3]) : 1'000;
  const int runs = argc > 4 ? std::stoi(argv[4]) : 3;

  // One connection: the backend that runs the statement is the one whose memory is read.
  auto pool = checked(db::Pool::connect(argv[1], {.max_connections = 1}), "connect");
  if (auto migrated = db::run_migrations(*pool); !migrated) {
    std::cerr << "migrations: " << migrated.error() << "\n";
    return 1;
  }
  const Timestamp now = quorvel::now();
  seed(*pool, events, groups, now);
  const long stored_events = scalar(*pool, "SELECT count(*) FROM metric_events");
  const long stored_groups = scalar(*pool,
                                    "SELECT count(*) FROM (SELECT DISTINCT metric_id, "
                                    "feature_key, environment_id, variant, "
                                    "date_trunc('hour', occurred_at) FROM metric_events) g");
  std::cout << fmt::format("events: {}, groups: {}\n", stored_events, stored_groups);

  logic::MetricLogic metrics(std::make_unique<db::MetricsRepository>(pool),
                             std::make_unique<db::ClientRepository>(pool));
  const ManualClock clock(now);
  for (int run = 1; run <= runs; ++run) {
    const auto process_before = bench::process_memory();
    const long backend_before = backend_peak_kib(*pool);
    const auto started = std::chrono::steady_clock::now();
    scheduler::aggregate_recent_metrics(metrics, clock);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto process_after = bench::process_memory();
    const long backend_after = backend_peak_kib(*pool);
    // A run whose aggregates do not account for every event in its own group gives no figure.
    const long rows = scalar(*pool, "SELECT count(*) FROM metric_aggregations");
    const long samples =
        scalar(*pool, "SELECT COALESCE(sum(sample_size), 0) FROM metric_aggregations");
    if (rows != stored_groups || samples != stored_events) {
      std::cerr << fmt::format("run {}: {} aggregate rows over {} samples, expected {} over {}\n",
                               run, rows, samples, stored_groups, stored_events);
      return 1;
    }
    std::cout << fmt::format(
        "run {}: {:.2f} s, aggregate rows {}, process peak RSS {} -> {} KiB, "
        "PostgreSQL backend peak RSS {} -> {} KiB\n",
        run, std::chrono::duration<double>(elapsed).count(), rows, process_before.peak_kib,
        process_after.peak_kib, backend_before, backend_after);
  }
  return 0;
}
