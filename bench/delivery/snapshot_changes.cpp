// Evaluation from a team's snapshot while its flags change: a team of 2,000 flags by default
// (each with 3 stages, 2 variants, and per stage a criterion with 2 allocations and a rule group
// of 2 conditions, one an IN naming a context; in dependency chains of 5), evaluated by many
// threads while a writer flips the kill switch of the flag at the end of one of four chains (so
// four flags depend on it, directly or not) every 250 ms. These 20 flags are popular: a share of
// the calls (25% by default) evaluates one of them, the rest any flag of the team.
//
// Two "processes" share the database, each with its own pool, change listener and snapshots:
// the readers evaluate on the first, whose pool also writes (its commits wait for its own feed,
// as a server's do). Right after each commit returns, the writer evaluates on its own process,
// as one connection would: the changed flag, which must answer the new state at once (the run
// stops with no figure otherwise), its four dependents, and a flag of another chain, each timed
// ("after"). Then a prober on the second process evaluates the changed flag again and again
// until it answers the new state. Phases, alternated so that they see the same machine load:
//   quiet        no changes: the baseline
//   patched      changes; each is read into the snapshots for the flag it names
//   team-row     changes; each commit also touches the team's own row
// Printed per phase: evaluations per second, their p50 / p99 / max latency, the p50 / max of the
// writer's evaluations right after its commit (of the changed flag and its dependents, and of a
// flag the change does not touch), and the p50 / p99 / max time from a commit's return to the
// second process's first fresh answer, with the p50 / p99 of the time from the commit's return to
// the second process's feed handing the change on ("noted"). The closing table holds each
// phase's p99 against the quiet one's; a changing phase whose p99 is past twice the quiet one's
// is out of bounds, and the run exits non-zero.
//
// Readers: 64 by default, as many connections evaluating back to back. More readers than
// processors, each spinning without a pause, also measure the machine's scheduler; the quiet
// phase has the same readers on the same machine, so the ratio is the snapshots' own. The second
// process is a separate server, so it has none of the first one's readers. The database is
// analysed after seeding, as a database that has served for a while is.
//
// Usage: snapshot_changes <database url> [seconds per phase = 5] [readers = 64] [rounds = 2]
//                         [flags = 2000] [hot percent = 25]
//   The database is migrated and written to: use a throwaway one.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/delivery/change_feed.hpp"
#include "database/delivery/change_feed_listener.hpp"
#include "database/migrations.hpp"
#include "database/pool.hpp"
#include "evaluation/model.hpp"
#include "lib/evaluation_team.hpp"
#include "logic/delivery/evaluation_snapshot.hpp"

namespace {

using namespace quorvel;
using BenchClock = std::chrono::steady_clock;

constexpr int kChainLength = 5;
// The chains the changes go to: popular flags, which a share of the calls evaluate.
constexpr int kHotChains = 4;
constexpr auto kChangeEvery = std::chrono::milliseconds(250);

using bench::check;
using bench::Histogram;
using bench::Team;

Team seed_team(db::Pool& pool, int size) {
  const Uuid team = Uuid::v4();
  check(pool.exec("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", team,
                  "bench-" + team.to_string().substr(0, 8)),
        "team");
  return bench::seed_evaluation_flags(pool, team, size, kChainLength);
}

// One server process's view of the database.
struct Process {
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<db::ChangeFeed> feed = std::make_shared<db::ChangeFeed>();
  std::shared_ptr<db::ChangeListener> listener;
  std::unique_ptr<logic::EvaluationSnapshots> snapshots;
  // When the feed last handed notes on.
  std::atomic<BenchClock::rep> last_note{0};
  db::ChangeFeed::Subscription noting;

  explicit Process(const std::string& url) {
    auto connected = db::Pool::connect(url);
    if (!connected) {
      std::cerr << "connect: " << connected.error().debug() << "\n";
      std::exit(1);
    }
    pool = std::move(*connected);
    listener = std::make_shared<db::ChangeListener>(url, feed);
    listener->start();
    while (!feed->live()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pool->set_commit_fence(listener);
    snapshots = std::make_unique<logic::EvaluationSnapshots>(pool, feed);
    noting = feed->subscribe(
        [this](std::span<const db::ChangeNote>) {
          last_note.store(BenchClock::now().time_since_epoch().count(), std::memory_order_release);
        },
        [] {});
  }
  ~Process() {
    noting = {};
    pool->set_commit_fence(nullptr);
    snapshots.reset();
    listener->stop();
  }
};

evaluation::EvaluationInput input_for(const Team& team, int flag, std::uint64_t user) {
  return {.flag_key = fmt::format("flag-{}", flag),
          .targeting_key = fmt::format("user-{}", user),
          .environment_id = team.environment,
          .attributes = {{"user", fmt::format("user-{}", user % 5)}, {"country", "NZ"}}};
}

// The evaluation of the flag, or exits: a failed evaluation would make every figure a lie.
evaluation::EvaluationResult evaluate(logic::EvaluationSnapshots& snapshots, const Team& team,
                                      const evaluation::EvaluationInput& input) {
  auto found = snapshots.find(team.id, input.flag_key);
  if (!found || !*found) {
    std::cerr << "evaluation of " << input.flag_key
              << " failed: " << (found ? std::string("no such flag") : found.error().message())
              << "\n";
    std::exit(1);
  }
  return evaluation::evaluate_feature_with_dependencies(input, ***found);
}

enum class Phase { quiet, patched, team_row };

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::quiet:
      return "quiet";
    case Phase::patched:
      return "patched";
    case Phase::team_row:
      return "team-row";
  }
  return "";
}

struct Figures {
  Histogram evaluations;
  Histogram freshness;
  Histogram noted;  // from the commit's return to the second process's feed handing it on
  // The writer's evaluations on its own process right after its commit: of the changed flag and
  // its dependents, and of a flag of another chain.
  Histogram after_touched;
  Histogram after_other;
  double seconds = 0;
};

Figures run_phase(Phase phase, Process& serving, Process& second, const Team& team,
                  std::chrono::seconds length, int readers, int hot_percent,
                  std::vector<bool>& killed) {
  std::atomic<bool> stop{false};
  std::vector<Histogram> histograms(static_cast<std::size_t>(readers));
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 random(static_cast<std::uint64_t>(r) * 7919 + 1);
      std::uniform_int_distribution<int> flag(0, team.size - 1);
      std::uniform_int_distribution<int> hot_flag(0, kHotChains * kChainLength - 1);
      std::uniform_int_distribution<int> percent(0, 99);
      Histogram& histogram = histograms[static_cast<std::size_t>(r)];
      while (!stop.load(std::memory_order_relaxed)) {
        const int key = percent(random) < hot_percent ? hot_flag(random) : flag(random);
        const auto input = input_for(team, key, random());
        const auto started = BenchClock::now();
        const auto result = evaluate(*serving.snapshots, team, input);
        histogram.add(BenchClock::now() - started);
        if (result.flag_key.empty()) std::abort();  // keeps the call
      }
    });
  }

  Figures figures;
  std::mt19937_64 random(static_cast<std::uint64_t>(phase) + 17);
  std::uniform_int_distribution<int> pick(0, kHotChains - 1);
  const auto started = BenchClock::now();
  auto next_change = started + kChangeEvery;
  while (BenchClock::now() - started < length) {
    std::this_thread::sleep_until(next_change);
    next_change += kChangeEvery;
    if (phase == Phase::quiet) continue;
    // The last flag of a hot chain: its own answer shows its kill switch, whatever the others'.
    const int flag = pick(random) * kChainLength + kChainLength - 1;
    const bool kill = !killed[static_cast<std::size_t>(flag)];
    auto tx = serving.pool->begin();
    if (!tx) {
      std::cerr << "begin: " << tx.error().debug() << "\n";
      std::exit(1);
    }
    check(tx->exec("UPDATE features SET kill_switch_enabled = $2 WHERE id = $1",
                   team.flags[static_cast<std::size_t>(flag)], !kill),
          "change");
    if (phase == Phase::team_row) {
      check(tx->exec("UPDATE teams SET description = $2 WHERE id = $1", team.id,
                     std::to_string(flag)),
            "team change");
    }
    if (auto committed = tx->commit(); !committed) {
      std::cerr << "commit: " << committed.error().debug() << "\n";
      std::exit(1);
    }
    // The writer's answer would go out now: the second process must answer fresh from here.
    const auto answered = BenchClock::now();
    killed[static_cast<std::size_t>(flag)] = kill;
    const auto input = input_for(team, flag, 1);
    // Its own process answers the change before the writer's request would.
    {
      auto asked = BenchClock::now();
      const auto own = evaluate(*serving.snapshots, team, input);
      figures.after_touched.add(BenchClock::now() - asked);
      if ((own.reason == evaluation::EvaluationReason::Static) != kill) {
        std::cerr << "the process that changed flag-" << flag
                  << " answered it as before the change\n";
        std::exit(1);
      }
      for (int dependent = flag - 1; dependent > flag - kChainLength; --dependent) {
        asked = BenchClock::now();
        evaluate(*serving.snapshots, team, input_for(team, dependent, 1));
        figures.after_touched.add(BenchClock::now() - asked);
      }
      const int other = (flag + kHotChains * kChainLength) % team.size;
      asked = BenchClock::now();
      evaluate(*serving.snapshots, team, input_for(team, other, 1));
      figures.after_other.add(BenchClock::now() - asked);
    }
    while (true) {
      const auto result = evaluate(*second.snapshots, team, input);
      // A killed flag answers its static "off"; a served one answers by its split.
      const bool answers_killed = result.reason == evaluation::EvaluationReason::Static;
      if (answers_killed == kill) break;
    }
    figures.freshness.add(BenchClock::now() - answered);
    const auto noted = BenchClock::time_point(
        BenchClock::duration(second.last_note.load(std::memory_order_acquire)));
    figures.noted.add(noted > answered ? noted - answered : BenchClock::duration::zero());
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  figures.seconds = std::chrono::duration<double>(BenchClock::now() - started).count();
  for (const auto& histogram : histograms) figures.evaluations.merge(histogram);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: snapshot_changes <database url> [seconds] [readers] [rounds] [flags] "
               "[hot percent]\n";
    return 2;
  }
  const std::string url = argv[1];
  const auto length = std::chrono::seconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
  const int readers = argc > 3 ? std::max(1, std::atoi(argv[3])) : 64;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 2;
  // Whole chains, so that every changed flag has its four dependents.
  const int flag_count = std::max(2 * kHotChains * kChainLength,
                                  (argc > 5 ? std::atoi(argv[5]) : 2000) / kChainLength *
                                      kChainLength);
  const int hot_percent = argc > 6 ? std::clamp(std::atoi(argv[6]), 0, 100) : 25;

  Team team;
  {
    auto pool = db::Pool::connect(url);
    if (!pool) {
      std::cerr << "connect: " << pool.error().debug() << "\n";
      return 1;
    }
    if (auto migrated = db::run_migrations(**pool); !migrated) {
      std::cerr << "migrations: " << migrated.error() << "\n";
      return 1;
    }
    team = seed_team(**pool, flag_count);
    // Statistics, as a database that has served for a while has them (autovacuum gathers them
    // within a minute or so): without them the planner takes the team's 2,000 flags for one
    // and every read of a flag scans them all.
    check((*pool)->exec("ANALYZE"), "analyze");
  }
  Process serving(url);
  Process second(url);
  std::vector<bool> killed(static_cast<std::size_t>(flag_count), false);

  // Warm: both processes hold the team, and the first whole read's time is shown.
  for (Process* process : {&serving, &second}) {
    const auto started = BenchClock::now();
    evaluate(*process->snapshots, team, input_for(team, 0, 1));
    std::cout << fmt::format(
        "whole-team read of {} flags: {:.1f} ms\n", flag_count,
        std::chrono::duration<double, std::milli>(BenchClock::now() - started).count());
  }

  // The parts of a patch, and the read a reader makes for a flag a change may touch.
  {
    const auto whole = logic::read_team_evaluation_flags(*serving.pool, team.id).value();
    const std::vector<Uuid> changed = {team.flags[kChainLength - 1]};
    auto started = BenchClock::now();
    const auto patched =
        logic::patch_team_evaluation_flags(*serving.pool, team.id, *whole, changed).value();
    const double patch_ms =
        std::chrono::duration<double, std::milli>(BenchClock::now() - started).count();
    started = BenchClock::now();
    const auto copied = logic::TeamEvaluationFlags::patched(*whole, changed, {});
    const double copy_ms =
        std::chrono::duration<double, std::milli>(BenchClock::now() - started).count();
    Histogram alone;
    for (int i = 0; i < 20; ++i) {
      started = BenchClock::now();
      const auto read = logic::load_evaluation_flag(*serving.pool, team.id,
                                                    fmt::format("flag-{}", kChainLength - 1));
      alone.add(BenchClock::now() - started);
      if (!read || !*read) {
        std::cerr << "the read of one flag failed\n";
        return 1;
      }
    }
    if (patched->size() != whole->size() || copied->size() + 1 != whole->size()) {
      std::cerr << "the parts of a patch went wrong\n";
      return 1;
    }
    std::cout << fmt::format(
        "patch of one flag: {:.1f} ms (of which building the snapshot: {:.1f} ms); "
        "one flag read alone, p50 / max of 20: {:.1f} / {:.1f} ms\n",
        patch_ms, copy_ms, alone.quantile_ms(0.5), alone.longest_ms());
  }

  std::cout << fmt::format("{} readers, {} s per phase, a change every {} ms\n", readers,
                           length.count(), kChangeEvery.count());
  std::cout << "phase        round   evals/s   p50 ms   p99 ms   max ms   after p50   after max"
               "   other p50   other max   fresh p50   fresh p99   fresh max   noted p50   noted p99"
               "  changes\n";
  std::map<Phase, Figures> totals;
  const auto or_zero = [](const Histogram& histogram, double q) {
    return histogram.total() ? histogram.quantile_ms(q) : 0.0;
  };
  for (int round = 1; round <= rounds; ++round) {
    for (const Phase phase : {Phase::quiet, Phase::patched, Phase::team_row}) {
      const Figures figures =
          run_phase(phase, serving, second, team, length, readers, hot_percent, killed);
      const auto& e = figures.evaluations;
      const auto& f = figures.freshness;
      std::cout << fmt::format(
          "{:<12} {:>5} {:>9.0f} {:>8.3f} {:>8.3f} {:>8.1f} {:>11.2f} {:>11.2f} {:>11.2f} "
          "{:>11.2f} {:>11.1f} {:>11.1f} {:>11.1f} {:>11.1f} {:>11.1f} {:>8}\n",
          phase_name(phase), round, static_cast<double>(e.total()) / figures.seconds,
          e.quantile_ms(0.5), e.quantile_ms(0.99), e.longest_ms(),
          or_zero(figures.after_touched, 0.5), figures.after_touched.longest_ms(),
          or_zero(figures.after_other, 0.5), figures.after_other.longest_ms(), or_zero(f, 0.5),
          or_zero(f, 0.99), f.longest_ms(), or_zero(figures.noted, 0.5),
          or_zero(figures.noted, 0.99), f.total());
      std::cout.flush();
      auto& total = totals[phase];
      total.evaluations.merge(figures.evaluations);
      total.freshness.merge(figures.freshness);
      total.after_touched.merge(figures.after_touched);
      total.after_other.merge(figures.after_other);
      total.seconds += figures.seconds;
    }
  }
  const double quiet =
      static_cast<double>(totals[Phase::quiet].evaluations.total()) / totals[Phase::quiet].seconds;
  const double quiet_p99 = totals[Phase::quiet].evaluations.quantile_ms(0.99);
  std::cout << fmt::format(
      "\n{} flags, {} readers, {}% of the calls to the {} flags the changes go to\n"
      "all rounds   evals/s  of quiet   p99 ms  of quiet   after p99   other p99   fresh p99 ms\n",
      team.size, readers, hot_percent, kHotChains * kChainLength);
  bool within = true;
  for (const Phase phase : {Phase::quiet, Phase::patched, Phase::team_row}) {
    const auto& total = totals[phase];
    const double rate = static_cast<double>(total.evaluations.total()) / total.seconds;
    const double p99 = total.evaluations.quantile_ms(0.99);
    std::cout << fmt::format("{:<12} {:>7.0f} {:>8.0f}% {:>8.3f} {:>8.2f}x {:>11.2f} {:>11.2f} {:>14.1f}\n",
                             phase_name(phase), rate, 100.0 * rate / quiet, p99, p99 / quiet_p99,
                             or_zero(total.after_touched, 0.99), or_zero(total.after_other, 0.99),
                             or_zero(total.freshness, 0.99));
    if (p99 > 2 * quiet_p99) within = false;
  }
  std::cout << (within ? "within the bound (p99 under changes at most 2x quiet)\n"
                       : "OUT OF BOUNDS (p99 under changes at most 2x quiet)\n");
  return within ? 0 : 1;
}
