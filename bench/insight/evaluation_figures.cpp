// The dashboard's evaluation figures over a small and a large store of evaluation records, in
// the same run: the 24-hour summary (of one team and of every team), the 24-hour rate series in
// 15-minute slots, the first by-flag page (of one team and of every team) and the 24-hour count, as
// the REST reads and the live stream's refreshes ask the evaluation service for them. Each figure
// is timed `rounds` times per store, the stores taking turns, and printed with the large store's
// median over the small one's.
//
// Two databases on the same server are migrated and seeded alike: `users` users, 40 flags of
// unequal use (so that the top flag is one), a team of two environments holding 90% of the
// records and a second team the rest, success, prior assignments and users without a context
// mixed in, and the records spread evenly over the 26 hours before the instant measured (so
// about one in thirteen lies before the window), with a few more within a second of either edge
// of the window, on both sides. Every answer is compared with the figures computed from the raw
// records of the same window; a store whose answer differs gives no figures and the run fails.
//
// Usage: evaluation_figures <url of small store> <url of large store> [small=2000]
//          [large=2000000] [users=10000] [rounds=10]
//   Both databases are written to: use throwaway ones.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "database/pool.hpp"
#include "logic/delivery/feature_evaluation.hpp"

#include "lib/migrated_pool.hpp"

namespace {

using namespace quorvel;
using SteadyClock = std::chrono::steady_clock;

constexpr int kFlags = 40;
constexpr int kSlotMinutes = 15;
constexpr std::int64_t kPageLimit = 20;
constexpr auto kWindow = std::chrono::hours(24);

template <class T, class E>
T checked(std::expected<T, E> outcome, std::string_view what) {
  if (!outcome) {
    if constexpr (std::is_same_v<E, ServiceError>) {
      std::cerr << what << ": " << outcome.error().debug() << "\n";
    } else {
      std::cerr << what << ": " << outcome.error().message() << "\n";
    }
    std::exit(1);
  }
  return std::move(*outcome);
}

std::int64_t micros(Timestamp at) { return at.time_since_epoch().count(); }

struct Store {
  std::string name;
  std::shared_ptr<db::Pool> pool;
  std::unique_ptr<logic::FeatureEvaluationLogic> evaluations;
  Uuid team;
  std::int64_t records = 0;
};

// Flag k is used 2k+1 times in every 1,600 records, so the flags' totals differ by far more than
// the window's edge can move them. Users come in a stride that visits all of them; every 50th
// record has no user.
void seed(Store& store, std::int64_t records, std::int64_t users, Timestamp now) {
  db::Pool& pool = *store.pool;
  store.team = Uuid::v4();
  const Uuid other_team = Uuid::v4();
  bench::check(pool.exec("INSERT INTO teams (id, name, description) VALUES ($1, 'figures', ''), "
                         "($2, 'others', '')",
                         store.team, other_team),
               "teams");
  bench::check(pool.exec("INSERT INTO environments (id, name, active, team_id) VALUES "
                         "(gen_random_uuid(), 'production', TRUE, $1), "
                         "(gen_random_uuid(), 'staging', TRUE, $1), "
                         "(gen_random_uuid(), 'production', TRUE, $2)",
                         store.team, other_team),
               "environments");
  bench::check(pool.exec(R"(
    WITH env AS (SELECT id, row_number() OVER (ORDER BY team_id = $1 DESC, name) - 1 AS n
                   FROM environments)
    INSERT INTO feature_evaluations (feature_key, environment_id, client_id, evaluated_at,
                                     evaluation_result, user_context, prior_assignment,
                                     evaluation_success, variant, ingest_fingerprint, created_at)
    SELECT 'flag-' || floor(sqrt(g % 1600))::int, env.id::text,
           '00000000-0000-4000-8000-000000000001'::uuid,
           $2::timestamptz - make_interval(secs => g * 93600.0 / $3),
           g % 2 = 0,
           CASE WHEN g % 50 = 49 THEN NULL ELSE 'user-' || (g * 7919 % $4) END,
           g % 3 = 0, g % 10 <> 0, 'v' || (g % 2), md5(g::text),
           $2::timestamptz - make_interval(secs => g * 93600.0 / $3)
      FROM generate_series(0, $3::bigint - 1) g
      JOIN env ON env.n = CASE WHEN g % 10 = 9 THEN 2 ELSE g % 2 END)",
                         store.team, now, records, users),
               "records");
  // Records on both sides of each edge of the window, within a second of it, each with a user of
  // its own: a figure that rounds an edge to a slot or a second counts one too many or too few.
  bench::check(pool.exec(R"(
    INSERT INTO feature_evaluations (feature_key, environment_id, client_id, evaluated_at,
                                     evaluation_result, user_context, prior_assignment,
                                     evaluation_success, ingest_fingerprint)
    SELECT 'flag-edge', env.id::text, '00000000-0000-4000-8000-000000000001'::uuid, at,
           TRUE, 'edge-user-' || n, n % 2 = 0, n % 3 = 0, 'edge-' || n
      FROM (SELECT id FROM environments WHERE team_id = $1 ORDER BY name LIMIT 1) env,
           unnest(ARRAY[$2::timestamptz - interval '0.4 second',
                        $2::timestamptz - interval '1 microsecond', $2::timestamptz,
                        $2::timestamptz + interval '0.3 second', $3::timestamptz - interval '0.6 second',
                        $3::timestamptz, $3::timestamptz + interval '1 microsecond',
                        $3::timestamptz + interval '0.5 second']) WITH ORDINALITY AS edge(at, n))",
                         store.team, now - kWindow, now),
               "edge records");
  // Every table, the roll-ups the triggers filled included, as autovacuum has by the time a
  // store of this size is read: the plans are those of a store in use.
  bench::check(pool.exec("ANALYZE"), "analyze");
  store.records = records;
}

// --- The figures computed from the raw records ------------------------------------------------

struct FlagFigures {
  std::string key;
  std::int64_t total = 0, successful = 0, cached = 0, users = 0, last_micros = 0;
};

struct Expected {
  db::EvaluationStats team_summary;
  db::EvaluationStats all_summary;
  std::int64_t team_top_count = 0;
  std::int64_t all_top_count = 0;
  std::map<std::int64_t, db::EvaluationRateBucket> team_slots;  // by slot start, unix seconds
  std::vector<FlagFigures> team_flags;                          // most evaluated first, then by key
  std::vector<FlagFigures> all_flags;
};

constexpr std::string_view kInWindow = " WHERE evaluated_at >= $1 AND evaluated_at <= $2";
constexpr std::string_view kOfTeam =
    " AND environment_ref_id IN (SELECT id FROM environments WHERE team_id = $3)";

std::vector<FlagFigures> raw_flag_figures(db::Pool& pool, Timestamp from, Timestamp to,
                                          const std::optional<Uuid>& team) {
  const std::string sql =
      "SELECT feature_key, count(*), count(*) FILTER (WHERE evaluation_success), "
      "count(*) FILTER (WHERE prior_assignment), count(DISTINCT user_context), "
      "(extract(epoch FROM max(evaluated_at)) * 1000000)::bigint FROM feature_evaluations" +
      std::string(kInWindow) + (team ? std::string(kOfTeam) : "") +
      " GROUP BY feature_key ORDER BY 2 DESC, 1";
  auto rows = team ? pool.exec(sql, from, to, *team) : pool.exec(sql, from, to);
  std::vector<FlagFigures> flags;
  for (const auto& row : checked(std::move(rows), "raw flag figures")) {
    flags.push_back(FlagFigures{row[0].as<std::string>(), row[1].as<std::int64_t>(),
                                row[2].as<std::int64_t>(), row[3].as<std::int64_t>(),
                                row[4].as<std::int64_t>(), row[5].as<std::int64_t>()});
  }
  return flags;
}

std::int64_t raw_distinct_users(db::Pool& pool, Timestamp from, Timestamp to,
                                const std::optional<Uuid>& team) {
  const std::string sql = "SELECT count(DISTINCT user_context) FROM feature_evaluations" +
                          std::string(kInWindow) + (team ? std::string(kOfTeam) : "");
  auto rows = team ? pool.exec(sql, from, to, *team) : pool.exec(sql, from, to);
  return checked(std::move(rows), "raw users")[0][0].as<std::int64_t>();
}

db::EvaluationStats summary_of(const std::vector<FlagFigures>& flags, std::int64_t users) {
  db::EvaluationStats stats;
  for (const FlagFigures& flag : flags) {
    stats.total_evaluations += flag.total;
    stats.successful_evaluations += flag.successful;
    stats.cached_evaluations += flag.cached;
  }
  stats.unique_users = users;
  if (!flags.empty()) stats.top_feature_key = flags.front().key;
  return stats;
}

Expected raw_figures(db::Pool& pool, const Uuid& team, Timestamp from, Timestamp to) {
  Expected expected;
  expected.team_flags = raw_flag_figures(pool, from, to, team);
  expected.all_flags = raw_flag_figures(pool, from, to, std::nullopt);
  const auto& all_flags = expected.all_flags;
  expected.team_summary = summary_of(expected.team_flags, raw_distinct_users(pool, from, to, team));
  expected.all_summary = summary_of(all_flags, raw_distinct_users(pool, from, to, std::nullopt));
  if (!expected.team_flags.empty()) expected.team_top_count = expected.team_flags.front().total;
  if (!all_flags.empty()) expected.all_top_count = all_flags.front().total;
  const std::string slots =
      "SELECT extract(epoch FROM date_bin('" + std::to_string(kSlotMinutes) +
      " minutes', evaluated_at, TIMESTAMPTZ '2000-01-01 00:00:00+00'))::bigint AS slot, count(*), "
      "count(*) FILTER (WHERE evaluation_success), count(*) FILTER (WHERE prior_assignment) "
      "FROM feature_evaluations" +
      std::string(kInWindow) + std::string(kOfTeam) + " GROUP BY slot";
  for (const auto& row : checked(pool.exec(slots, from, to, team), "raw slots")) {
    expected.team_slots[row[0].as<std::int64_t>()] = db::EvaluationRateBucket{
        .evaluation_count = row[1].as<std::int64_t>(),
        .success_count = row[2].as<std::int64_t>(),
        .prior_assignment_count = row[3].as<std::int64_t>(),
    };
  }
  return expected;
}

// --- The answers checked ----------------------------------------------------------------------

// The top flag is any flag with the highest total; the rates are the counts' percentages.
std::optional<std::string> summary_fault(const db::EvaluationStats& got,
                                         const db::EvaluationStats& want, std::int64_t top_count,
                                         const std::vector<FlagFigures>& flags) {
  if (got.total_evaluations != want.total_evaluations ||
      got.successful_evaluations != want.successful_evaluations ||
      got.cached_evaluations != want.cached_evaluations || got.unique_users != want.unique_users) {
    return fmt::format("counts {}/{}/{}/{} users, expected {}/{}/{}/{}", got.total_evaluations,
                       got.successful_evaluations, got.cached_evaluations, got.unique_users,
                       want.total_evaluations, want.successful_evaluations, want.cached_evaluations,
                       want.unique_users);
  }
  const double total = static_cast<double>(want.total_evaluations);
  const double success_rate = total > 0 ? want.successful_evaluations * 100.0 / total : 0.0;
  const double cache_rate = total > 0 ? want.cached_evaluations * 100.0 / total : 0.0;
  if (std::abs(got.success_rate - success_rate) > 1e-9 ||
      std::abs(got.cache_hit_rate - cache_rate) > 1e-9) {
    return fmt::format("rates {}/{}, expected {}/{}", got.success_rate, got.cache_hit_rate,
                       success_rate, cache_rate);
  }
  if (!got.top_feature_key) {
    return want.top_feature_key ? std::optional<std::string>("no top flag") : std::nullopt;
  }
  const auto top = std::find_if(flags.begin(), flags.end(), [&](const FlagFigures& f) {
    return f.key == *got.top_feature_key;
  });
  if (top == flags.end() || top->total != top_count) {
    return fmt::format("top flag {}, expected {}", *got.top_feature_key,
                       want.top_feature_key.value_or("none"));
  }
  return std::nullopt;
}

std::optional<std::string> slots_fault(
    const std::vector<db::EvaluationRateBucket>& got,
    const std::map<std::int64_t, db::EvaluationRateBucket>& want) {
  if (got.size() != want.size()) {
    return fmt::format("{} slots, expected {}", got.size(), want.size());
  }
  for (const auto& bucket : got) {
    const auto found = want.find(to_unix_seconds(bucket.time_bucket));
    if (found == want.end() || found->second.evaluation_count != bucket.evaluation_count ||
        found->second.success_count != bucket.success_count ||
        found->second.prior_assignment_count != bucket.prior_assignment_count) {
      return fmt::format("slot {} counts {}/{}/{}", to_unix_seconds(bucket.time_bucket),
                         bucket.evaluation_count, bucket.success_count,
                         bucket.prior_assignment_count);
    }
  }
  return std::nullopt;
}

std::optional<std::string> page_fault(const db::FeatureEvaluationStatsPage& got,
                                      const std::vector<FlagFigures>& want) {
  if (got.total != static_cast<std::int64_t>(want.size())) {
    return fmt::format("{} flags in all, expected {}", got.total, want.size());
  }
  const std::size_t rows = std::min<std::size_t>(want.size(), kPageLimit);
  if (got.rows.size() != rows) return fmt::format("{} rows, expected {}", got.rows.size(), rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const auto& row = got.rows[i];
    const auto& flag = want[i];
    if (row.feature_key != flag.key || row.total_evaluations != flag.total ||
        row.successful_evaluations != flag.successful || row.cached_evaluations != flag.cached ||
        row.unique_users != flag.users || micros(row.last_evaluated_at) != flag.last_micros) {
      return fmt::format("row {} is {} with {}/{}/{}/{} users, expected {} with {}/{}/{}/{}", i,
                         row.feature_key, row.total_evaluations, row.successful_evaluations,
                         row.cached_evaluations, row.unique_users, flag.key, flag.total,
                         flag.successful, flag.cached, flag.users);
    }
  }
  return std::nullopt;
}

// --- The figures timed ------------------------------------------------------------------------

// One call of a figure: its answer's fault, if any.
using Figure = std::function<std::optional<std::string>(const Store&, const Expected&)>;

struct NamedFigure {
  std::string name;
  Figure run;
};

std::vector<NamedFigure> figures(Timestamp from, Timestamp to) {
  return {
      {"summary 24h, one team",
       [=](const Store& s, const Expected& e) {
         auto got = checked(
             s.evaluations->evaluation_stats(db::EvaluationScope{.team_id = s.team}, from, to),
             "summary");
         return summary_fault(got, e.team_summary, e.team_top_count, e.team_flags);
       }},
      {"summary 24h, all teams",
       [=](const Store& s, const Expected& e) {
         auto got = checked(s.evaluations->evaluation_stats({}, from, to), "summary");
         return summary_fault(got, e.all_summary, e.all_top_count, e.all_flags);
       }},
      {"rate series 24h, 15 min",
       [=](const Store& s, const Expected& e) {
         auto got = checked(s.evaluations->evaluation_rate_series(
                                db::EvaluationScope{.team_id = s.team}, from, to, kSlotMinutes),
                            "rate series");
         return slots_fault(got, e.team_slots);
       }},
      {"by-flag page 24h, one team",
       [=](const Store& s, const Expected& e) {
         auto got = checked(s.evaluations->per_feature_stats(from, to, std::nullopt, std::nullopt,
                                                             s.team, kPageLimit, 0),
                            "by-flag page");
         return page_fault(got, e.team_flags);
       }},
      {"by-flag page 24h, all teams",
       [=](const Store& s, const Expected& e) {
         auto got = checked(s.evaluations->per_feature_stats(from, to, std::nullopt, std::nullopt,
                                                             std::nullopt, kPageLimit, 0),
                            "by-flag page");
         return page_fault(got, e.all_flags);
       }},
      {"count 24h",
       [=](const Store& s, const Expected& e) -> std::optional<std::string> {
         auto got = checked(s.evaluations->count_evaluations_in_range(
                                from, to, std::nullopt, std::nullopt, std::nullopt, s.team),
                            "count");
         if (got == e.team_summary.total_evaluations) return std::nullopt;
         return fmt::format("{} records, expected {}", got, e.team_summary.total_evaluations);
       }},
  };
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * values.size())) - 1;
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: evaluation_figures <small store url> <large store url> [small] [large] "
                 "[users] [rounds]\n";
    return 2;
  }
  const std::int64_t small = argc > 3 ? std::stoll(argv[3]) : 2'000;
  const std::int64_t large = argc > 4 ? std::stoll(argv[4]) : 2'000'000;
  const std::int64_t users = argc > 5 ? std::stoll(argv[5]) : 10'000;
  const int rounds = argc > 6 ? std::stoi(argv[6]) : 10;
  // Seeding the large store takes minutes: each line is shown as it is written.
  std::cout << std::unitbuf;

  // The window ends at the newest record, an instant just past, which every round reads alike.
  const Timestamp now = quorvel::now();
  const Timestamp from = now - kWindow;
  auto clock = std::make_shared<ManualClock>(now);

  std::vector<Store> stores;
  for (const auto& [url, records] : {std::pair{argv[1], small}, std::pair{argv[2], large}}) {
    Store store{.name = fmt::format("{} records", records),
                .pool = bench::connect_migrated(url, {.max_connections = 1})};
    const auto started = SteadyClock::now();
    seed(store, records, users, now);
    std::cout << fmt::format("{}: seeded in {:.1f} s\n", store.name,
                             std::chrono::duration<double>(SteadyClock::now() - started).count());
    store.evaluations = std::make_unique<logic::FeatureEvaluationLogic>(
        std::make_unique<db::FeatureEvaluationRepository>(store.pool), std::nullopt, clock);
    stores.push_back(std::move(store));
  }
  std::vector<Expected> expected;
  for (const Store& store : stores)
    expected.push_back(raw_figures(*store.pool, store.team, from, now));
  std::cout << fmt::format("window: {} of {} records of the team, {} users\n",
                           expected.back().team_summary.total_evaluations, large,
                           expected.back().team_summary.unique_users);

  const auto timed = figures(from, now);
  // [figure][store] -> milliseconds of each round
  std::vector<std::vector<std::vector<double>>> times(
      timed.size(), std::vector<std::vector<double>>(stores.size()));
  bool wrong = false;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t f = 0; f < timed.size(); ++f) {
      for (std::size_t s = 0; s < stores.size(); ++s) {
        const auto started = SteadyClock::now();
        const auto fault = timed[f].run(stores[s], expected[s]);
        const double ms =
            std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
        if (fault) {
          std::cerr << fmt::format("{} over {}: {}\n", timed[f].name, stores[s].name, *fault);
          wrong = true;
        }
        times[f][s].push_back(ms);
      }
    }
  }
  if (wrong) {
    std::cerr << "an answer differs from the raw records' figures: no figures reported\n";
    return 1;
  }
  std::cout << fmt::format("{:<26} {:>22} {:>22} {:>8}\n", "figure (ms, p50 / max)", stores[0].name,
                           stores[1].name, "ratio");
  for (std::size_t f = 0; f < timed.size(); ++f) {
    const double small_p50 = percentile(times[f][0], 0.5);
    const double large_p50 = percentile(times[f][1], 0.5);
    std::cout << fmt::format("{:<26} {:>13.2f} / {:>6.2f} {:>13.2f} / {:>6.2f} {:>7.1f}x\n",
                             timed[f].name, small_p50, percentile(times[f][0], 1.0), large_p50,
                             percentile(times[f][1], 1.0), large_p50 / small_p50);
  }
  return 0;
}
