// The write path of the evaluation records: batches as the ingestion hands them to the store
// (`insert_evaluations_batch`, one transaction each), one after another on one connection, so
// that what the store does per batch (the inserts, their indexes and the roll-ups its triggers
// keep) is all the time measured.
//
// The database is seeded like the figures benchmark's: two teams, three environments, 41 flags
// of unequal use, `users` users, one in fifty records without one. Each batch carries the next
// `batch` evaluations of a stream of 1,000 a second, so that consecutive batches add to the same
// minutes and hours, as a live stream does. Each round writes `batches` batches and prints its
// batches and records per second; the last line gives the median and range over the rounds.
// The run fails, printing no figures, when a batch does not store every record it carried or
// the store does not hold them all afterwards.
//
// Usage: evaluation_ingest <database url> [batches=200] [batch=500] [users=10000] [rounds=5]
//   The database is written to: use a throwaway one.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "database/pool.hpp"

#include "lib/migrated_pool.hpp"

namespace {

using namespace quorvel;
using SteadyClock = std::chrono::steady_clock;

// The reporting clients' stream: one evaluation a millisecond.
constexpr auto kEvaluationSpacing = std::chrono::milliseconds(1);

struct Setup {
  std::vector<std::string> environments;  // as reported: the environments' ids in text
  Uuid client = Uuid::v4();
};

Setup seed(db::Pool& pool) {
  const Uuid team = Uuid::v4();
  const Uuid other_team = Uuid::v4();
  bench::check(pool.exec("INSERT INTO teams (id, name, description) VALUES ($1, 'ingest', ''), "
                         "($2, 'others', '')",
                         team, other_team),
               "teams");
  auto environments = pool.exec(
      "INSERT INTO environments (id, name, active, team_id) VALUES "
      "(gen_random_uuid(), 'production', TRUE, $1), (gen_random_uuid(), 'staging', TRUE, $1), "
      "(gen_random_uuid(), 'production', TRUE, $2) RETURNING id::text",
      team, other_team);
  bench::check(environments, "environments");
  Setup setup;
  for (const auto& row : *environments) setup.environments.push_back(row[0].as<std::string>());
  return setup;
}

// Evaluation `n` of the stream: flag k is used 2k+1 times in every 1,600 (flag 40 takes the
// rest), 90% of them in the first team's two environments.
db::NewFeatureEvaluation evaluation(const Setup& setup, std::int64_t n, std::int64_t users,
                                    Timestamp start) {
  const auto flag = static_cast<int>(std::sqrt(static_cast<double>(n % 1600)));
  const std::size_t environment = n % 10 == 9 ? 2 : static_cast<std::size_t>(n % 2);
  db::NewFeatureEvaluation e{
      .feature_key = fmt::format("flag-{}", flag),
      .environment_id = setup.environments[environment],
      .client_id = setup.client,
      .evaluated_at = start + n * std::chrono::duration_cast<std::chrono::microseconds>(
                                      kEvaluationSpacing),
      .evaluation_result = n % 2 == 0,
      .evaluation_context = nlohmann::json{{"plan", n % 3 == 0 ? "pro" : "free"}},
      .prior_assignment = n % 3 == 0,
      .evaluation_success = n % 10 != 0,
      .variant = fmt::format("v{}", n % 2),
  };
  if (n % 50 != 49) e.user_context = fmt::format("user-{}", n * 7919 % users);
  return e;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: evaluation_ingest <database url> [batches] [batch] [users] [rounds]\n";
    return 2;
  }
  const std::int64_t batches = argc > 2 ? std::stoll(argv[2]) : 200;
  const std::int64_t batch = argc > 3 ? std::stoll(argv[3]) : 500;
  const std::int64_t users = argc > 4 ? std::stoll(argv[4]) : 10'000;
  const int rounds = argc > 5 ? std::stoi(argv[5]) : 5;
  std::cout << std::unitbuf;

  auto pool = bench::connect_migrated(argv[1], {.max_connections = 1});
  const Setup setup = seed(*pool);
  const db::FeatureEvaluationRepository store(pool);
  // The stream starts a minute before the last full hour, so that it crosses minutes and an hour.
  const Timestamp start =
      std::chrono::floor<std::chrono::hours>(quorvel::now()) - std::chrono::hours(1) +
      std::chrono::minutes(59);

  std::vector<double> per_second;
  std::int64_t n = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto started = SteadyClock::now();
    for (std::int64_t b = 0; b < batches; ++b) {
      std::vector<db::NewFeatureEvaluation> events;
      events.reserve(static_cast<std::size_t>(batch));
      for (std::int64_t i = 0; i < batch; ++i) events.push_back(evaluation(setup, n++, users, start));
      auto stored = store.insert_evaluations_batch(events);
      if (!stored) {
        std::cerr << "batch: " << stored.error().debug() << "\n";
        return 1;
      }
      if (static_cast<std::int64_t>(stored->size()) != batch) {
        std::cerr << fmt::format("a batch of {} stored {} records: no figures reported\n", batch,
                                 stored->size());
        return 1;
      }
    }
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
    per_second.push_back(batches / seconds);
    std::cout << fmt::format("round {}: {:.1f} batches/s ({:.0f} records/s)\n", round + 1,
                             batches / seconds, batches * batch / seconds);
  }
  auto held = pool->exec("SELECT count(*) FROM feature_evaluations");
  bench::check(held, "count");
  if ((*held)[0][0].as<std::int64_t>() != n) {
    std::cerr << fmt::format("the store holds {} records, {} were written: no figures reported\n",
                             (*held)[0][0].as<std::int64_t>(), n);
    return 1;
  }
  const auto [low, high] = std::minmax_element(per_second.begin(), per_second.end());
  std::cout << fmt::format("batches of {}: median {:.1f} batches/s, range {:.1f}-{:.1f}\n", batch,
                           median(per_second), *low, *high);
  return 0;
}
