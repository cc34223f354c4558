// One pass of the canary governance loop over 1,000 enabled gates, each on a flag stage of its
// own with 48 hourly aggregate rows in its window (24 hours of the baseline and the canary
// variant), as the loop's canary service runs it: the flag read, the metric rows read, the
// result stored and the activity written for every gate. Every twentieth canary regresses and
// its gate rolls back, so the first pass also switches 50 flags off through their kill switch;
// later passes find those flags off already. Prints the time of each pass.
//
// Usage: canary_governance <database url> [passes=3]
//   The database is migrated and written to: use a throwaway one.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "database/pool.hpp"
#include "lib/migrated_pool.hpp"
#include "logic/governance/canary.hpp"
#include "startup/wiring.hpp"

namespace {

using namespace quorvel;
using bench::check;

constexpr int kGates = 1'000;
constexpr int kHours = 24;
constexpr int kRegressingEvery = 20;
constexpr double kBoundSeconds = 15.0;

void seed(db::Pool& pool) {
  const Uuid team = Uuid::v4();
  const Uuid environment = Uuid::v4();
  const Uuid metric = Uuid::v4();
  check(pool.exec("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", team,
                  "bench-canary-" + team.to_string().substr(0, 8)),
        "team");
  check(pool.exec("INSERT INTO environments (id, name, active, team_id) VALUES ($1, "
                  "'production', TRUE, $2)",
                  environment, team),
        "environment");
  check(pool.exec("INSERT INTO metrics (id, team_id, key, name, metric_type) VALUES ($1, $2, "
                  "'signup', 'Sign-up', 'conversion')",
                  metric, team),
        "metric");
  check(pool.exec("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                  "SELECT gen_random_uuid(), 'canary-' || lpad(n::text, 4, '0'), 'Simple', $1, "
                  "'active' FROM generate_series(1, $2) n",
                  team, kGates),
        "flags");
  check(pool.exec("INSERT INTO features_pipeline_stages (id, feature_id, environment_id, "
                  "order_index, position, status, enabled) SELECT gen_random_uuid(), id, $1, 0, "
                  "'pos-0', 'DEPLOYED', true FROM features WHERE team_id = $2",
                  environment, team),
        "stages");
  check(pool.exec("INSERT INTO rollout_canary_gates (stage_id, feature_id, environment_id, "
                  "metric_key, baseline_variant, canary_variant, direction, threshold_pct, "
                  "min_sample_size, window_minutes, auto_rollback_on_fail, enabled) "
                  "SELECT s.id, s.feature_id, s.environment_id, 'signup', 'control', "
                  "'treatment', 'HIGHER_IS_BETTER', 5, 100, $1, "
                  "substring(f.key from 8)::int % $2 = 0, true "
                  "FROM features_pipeline_stages s JOIN features f ON f.id = s.feature_id "
                  "WHERE f.team_id = $3",
                  kHours * 60, kRegressingEvery, team),
        "gates");
  // The canary converts 9 % where it regresses, else as the baseline's 10 %.
  check(pool.exec("INSERT INTO metric_aggregations (metric_id, feature_key, environment_id, "
                  "variant, time_bucket, sample_size, conversion_count) "
                  "SELECT $1, f.key, $2, v.variant, date_trunc('hour', now()) - "
                  "make_interval(hours => h), 100, CASE WHEN v.variant = 'treatment' AND "
                  "substring(f.key from 8)::int % $3 = 0 THEN 9 ELSE 10 END "
                  "FROM features f, generate_series(0, $4 - 1) h, "
                  "(VALUES ('control'), ('treatment')) v(variant) WHERE f.team_id = $5",
                  metric, environment, kRegressingEvery, kHours, team),
        "aggregates");
  check(pool.exec("ANALYZE"), "analyze");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: canary_governance <database url> [passes]\n";
    return 2;
  }
  const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const auto pool = bench::connect_migrated(argv[1]);
  seed(*pool);

  auto wiring = startup::wire_repositories(std::make_shared<const config::Config>(), pool);
  startup::wire_services(wiring);
  // The loop's own copy, as start-up hands it over.
  const auto canary = wiring.services->canary->rebind();

  std::vector<double> seconds;
  for (int pass = 1; pass <= passes; ++pass) {
    const auto started = std::chrono::steady_clock::now();
    auto analysed = canary->analyze_gates();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!analysed) {
      std::cerr << "pass: " << analysed.error().display() << "\n";
      return 1;
    }
    auto off = pool->exec("SELECT count(*) FROM features WHERE NOT kill_switch_enabled");
    check(off, "flags off");
    std::cout << fmt::format("pass {}: {} gates analysed in {:.2f} s, {} flags switched off\n",
                             pass, *analysed, took, (*off)[0][0].as<long>());
    if (*analysed != static_cast<std::uint64_t>(kGates)) {
      std::cerr << "not every gate was analysed\n";
      return 1;
    }
    seconds.push_back(took);
  }
  const double slowest = *std::max_element(seconds.begin(), seconds.end());
  const bool within = slowest < kBoundSeconds;
  std::cout << fmt::format("gates {}  rows per gate {}  slowest pass {:.2f} s: {}\n", kGates,
                           2 * kHours, slowest,
                           within ? "within the bound (under 15 s)" : "OUT OF BOUNDS (15 s)");
  return within ? 0 : 1;
}
