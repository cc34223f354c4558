// 10,000 scheduled changes falling due at once, each switching on a flag of its own, drained by
// the scheduled-change executor as its loop runs it: a pass on every 30 s tick, late ticks
// caught up at once. The passes run back to back here, each timed, and the loop's schedule is
// replayed over those times, so the figure is when the last change would have run in a server
// without waiting that long. Prints the passes, the time the executions took, that drain time
// and the longest pass.
//
// Usage: scheduled_changes_drain <database url> [changes=10000]
//   The database is migrated and written to: use a throwaway one.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "database/audit/activity_log.hpp"
#include "database/pool.hpp"
#include "lib/migrated_pool.hpp"
#include "logic/access/system_roles.hpp"
#include "scheduler/scheduled_changes.hpp"
#include "startup/wiring.hpp"

namespace {

using namespace quorvel;
using bench::check;
using Seconds = std::chrono::duration<double>;

// Far below the hours the changes once took; a loop that keeps to 25 a tick cannot meet it.
constexpr double kBoundSeconds = 600.0;
// More than enough for any way of draining; only reached when changes are never claimed.
constexpr int kMaxPasses = 2'000;

long count(db::Pool& pool, std::string_view sql) {
  auto rows = pool.exec(sql);
  check(rows, sql);
  return (*rows)[0][0].as<long>();
}

// A team with one environment, its Team Admin (who may switch its flags), `changes` flags
// switched off, and for each a change that switches it on, all due a minute ago or earlier.
void seed(db::Pool& pool, int changes) {
  const Uuid team = Uuid::v4();
  const Uuid lead = Uuid::v4();
  check(pool.exec("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", team,
                  "bench-schedule-" + team.to_string().substr(0, 8)),
        "team");
  check(pool.exec("INSERT INTO environments (id, name, active, team_id) VALUES "
                  "(gen_random_uuid(), 'production', TRUE, $1)",
                  team),
        "environment");
  check(pool.exec("INSERT INTO users (id, username, password_hash, first_name, last_name, email) "
                  "VALUES ($1, 'lead', 'x', 'Lead', 'Engineer', 'lead@example.com')",
                  lead),
        "user");
  check(pool.exec("INSERT INTO user_teams (user_id, team_id) VALUES ($1, $2)", lead, team),
        "membership");
  check(pool.exec("INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", lead,
                  logic::kTeamAdminRoleId),
        "role");
  check(pool.exec("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage, "
                  "kill_switch_enabled, active) "
                  "SELECT gen_random_uuid(), 'scheduled-' || lpad(n::text, 5, '0'), 'Simple', $1, "
                  "'active', false, false FROM generate_series(1, $2) n",
                  team, changes),
        "flags");
  check(pool.exec("INSERT INTO scheduled_feature_changes (team_id, feature_id, action, reason, "
                  "scheduled_at, requested_by) "
                  "SELECT team_id, id, 'ENABLE_FEATURE', 'Planned launch', now() - interval "
                  "'1 minute' - make_interval(secs => substring(key from 11)::int), $1 "
                  "FROM features WHERE team_id = $2",
                  lead, team),
        "changes");
  check(pool.exec("ANALYZE"), "analyze");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: scheduled_changes_drain <database url> [changes]\n";
    return 2;
  }
  const int changes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10'000;
  const auto pool = bench::connect_migrated(argv[1]);
  seed(*pool, changes);

  auto wiring = startup::wire_repositories(std::make_shared<const config::Config>(), pool);
  startup::wire_services(wiring);
  // The loop's own copies, as start-up hands them over.
  const scheduler::ScheduledChangeScheduler executor{.features = wiring.services->features->rebind(),
                                                     .pool = pool,
                                                     .activities = db::ActivityLogRepository(pool)};

  // The loop's schedule: pass k is due k periods after the first; a pass that ends late makes
  // the next one start at once.
  const Seconds period = scheduler::kScheduledChangesPeriod;
  Seconds loop_clock{0};
  Seconds drained{0};
  Seconds executing{0};
  Seconds longest{0};
  std::size_t executed = 0;
  int passes = 0;
  for (int k = 0; k < kMaxPasses; ++k) {
    loop_clock = std::max(loop_clock, k * period);
    const auto started = std::chrono::steady_clock::now();
    const auto pass = scheduler::process_scheduled_changes(executor);
    const Seconds took = std::chrono::steady_clock::now() - started;
    loop_clock += took;
    if (pass.processed == 0) break;
    ++passes;
    executed += pass.processed;
    executing += took;
    longest = std::max(longest, took);
    drained = loop_clock;
  }

  const long done = count(*pool, "SELECT count(*) FROM scheduled_feature_changes WHERE status = "
                                 "'EXECUTED'");
  std::cout << fmt::format(
      "{} changes due at once: {} executed ({} EXECUTED) in {} passes; executions took {:.1f} s, "
      "longest pass {:.1f} s\n",
      changes, executed, done, passes, executing.count(), longest.count());
  const bool within = done == changes && drained.count() < kBoundSeconds;
  std::cout << fmt::format("the last change runs {:.1f} s ({:.2f} h) after they fell due: {}\n",
                           drained.count(), drained.count() / 3600.0,
                           within ? "within the bound (under 600 s)"
                                  : "OUT OF BOUNDS (600 s, every change executed)");
  return within ? 0 : 1;
}
