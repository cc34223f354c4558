// Loading a team's flags the way evaluation snapshots and the flag screens do: the listing,
// then the batched reads of the flags' stages, variants and the stages' targeting criteria.
// For teams of 10, 100 and 1,000 flags (each with 3 stages, 2 variants, one criterion per
// stage with 2 allocations and a rule group of 2 conditions, one an IN naming a context) it
// prints the statements the server received for one load and the time of a load. The
// statement count must not grow with the number of flags.
//
// Usage: feature_load <database url> [rounds=5]
//   The server must load pg_stat_statements (shared_preload_libraries), which counts the
//   statements; the database is migrated and written to: use a throwaway one.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "database/flags/feature_repository.hpp"
#include "database/pool.hpp"
#include "lib/statement_count.hpp"

namespace {

using namespace quorvel;
using bench::check;

template <class T>
T value_or_exit(Result<T> outcome, std::string_view what) {
  if (!outcome) {
    std::cerr << what << ": " << outcome.error().debug() << "\n";
    std::exit(1);
  }
  return std::move(*outcome);
}

// One team with `flags` flags and everything hanging on them, written set-wise.
Uuid seed_team(db::Pool& pool, int flags) {
  const Uuid team = Uuid::v4();
  check(pool.exec("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", team,
                  fmt::format("bench-{}-{}", flags, team.to_string().substr(0, 8))),
        "team");
  check(pool.exec("INSERT INTO environments (id, name, active, team_id) "
                  "SELECT gen_random_uuid(), 'env-' || n, TRUE, $1 FROM generate_series(0, 2) n",
                  team),
        "environments");
  check(pool.exec("INSERT INTO contexts (id, team_id, key) VALUES (gen_random_uuid(), $1, "
                  "'beta-users')",
                  team),
        "context");
  check(
      pool.exec("INSERT INTO context_entries (id, context_id, value) SELECT gen_random_uuid(), "
                "c.id, 'user-' || n FROM contexts c, generate_series(1, 3) n WHERE c.team_id = $1",
                team),
      "entries");
  check(pool.exec("INSERT INTO features (id, key, feature_type, team_id) SELECT "
                  "gen_random_uuid(), 'flag-' || n, 'Contextual', $1 FROM generate_series(1, $2) n",
                  team, flags),
        "flags");
  check(pool.exec("INSERT INTO features_pipeline_stages (id, feature_id, environment_id, "
                  "order_index, position) SELECT gen_random_uuid(), f.id, e.id, "
                  "substring(e.name from 5)::int, 'p' FROM features f JOIN environments e "
                  "ON e.team_id = f.team_id WHERE f.team_id = $1",
                  team),
        "stages");
  check(pool.exec("INSERT INTO feature_variants (feature_id, control, value, value_type) SELECT "
                  "f.id, v.control, v.value, 'boolean' FROM features f, (VALUES ('on', "
                  "'true'::jsonb), ('off', 'false'::jsonb)) v(control, value) WHERE f.team_id = $1",
                  team),
        "variants");
  check(pool.exec("INSERT INTO feature_stage_criteria (id, stage_id, priority) SELECT "
                  "gen_random_uuid(), s.id, 0 FROM features_pipeline_stages s JOIN features f "
                  "ON f.id = s.feature_id WHERE f.team_id = $1",
                  team),
        "criteria");
  const std::string team_criteria =
      "SELECT c.id FROM feature_stage_criteria c JOIN features_pipeline_stages s ON s.id = "
      "c.stage_id JOIN features f ON f.id = s.feature_id WHERE f.team_id = $1";
  check(pool.exec("INSERT INTO variant_allocations (criteria_id, variant_control, weight) SELECT "
                  "c.id, v.control, 50 FROM (" +
                      team_criteria +
                      ") c, (VALUES ('on'), ('off')) "
                      "v(control)",
                  team),
        "allocations");
  check(pool.exec("INSERT INTO rule_groups (id, criteria_id, logic_operator) SELECT "
                  "gen_random_uuid(), c.id, 'AND' FROM (" +
                      team_criteria + ") c",
                  team),
        "groups");
  check(pool.exec("INSERT INTO rule_conditions (group_id, context_key, operator, value, "
                  "order_index) SELECT g.id, r.key, r.op, r.value, r.ord FROM rule_groups g, "
                  "(VALUES ('user', 'IN', '\"beta-users\"'::jsonb, 0), ('country', 'EQUALS', "
                  "'\"NZ\"'::jsonb, 1)) r(key, op, value, ord) WHERE g.criteria_id IN (" +
                      team_criteria + ")",
                  team),
        "conditions");
  return team;
}

struct LoadCounts {
  std::size_t flags = 0;
  std::size_t stages = 0;
  std::size_t variants = 0;
  std::size_t criteria = 0;
};

LoadCounts load_team(const db::FeatureRepository& repository, const Uuid& team) {
  LoadCounts counts;
  auto flags =
      value_or_exit(repository.list_team_features(team, std::nullopt, std::nullopt), "listing");
  std::vector<Uuid> flag_ids;
  for (const auto& flag : flags) flag_ids.push_back(flag.id);
  auto stages = value_or_exit(repository.list_stages_of_features(flag_ids), "stages");
  auto variants = value_or_exit(repository.list_variants_of_features(flag_ids), "variants");
  std::vector<Uuid> stage_ids;
  for (const auto& [flag, rows] : stages) {
    for (const auto& stage : rows) stage_ids.push_back(stage.id);
  }
  auto criteria = value_or_exit(repository.get_stage_criteria(team, stage_ids), "criteria");
  counts.flags = flags.size();
  counts.stages = stage_ids.size();
  for (const auto& [flag, rows] : variants) counts.variants += rows.size();
  for (const auto& [stage, rows] : criteria) counts.criteria += rows.size();
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: feature_load <database url> [rounds]\n";
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const auto pool = bench::connect_for_statement_count(argv[1]);
  db::FeatureRepository repository(pool);

  std::cout << "flags  stages  variants  criteria  statements  load ms (median of " << rounds
            << ")\n";
  for (const int flags : {10, 100, 1000}) {
    const Uuid team = seed_team(*pool, flags);
    load_team(repository, team);  // warm the caches and the plans

    check(pool->exec("SELECT pg_stat_statements_reset()"), "reset");
    const LoadCounts counts = load_team(repository, team);
    const std::int64_t statements = bench::statements_since_reset(*pool);

    const auto times = bench::ReadTimes::of(rounds, [&] { load_team(repository, team); });
    std::cout << fmt::format("{:>5}  {:>6}  {:>8}  {:>8}  {:>10}  {:>8.2f}\n", counts.flags,
                             counts.stages, counts.variants, counts.criteria, statements,
                             times.percentile(0.5));
  }
  return 0;
}
