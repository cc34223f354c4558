// A team of flags as the evaluation benches evaluate them, and the latency histogram they count
// in. Shared by the in-process snapshot bench and the one over HTTP.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "lib/migrated_pool.hpp"

namespace quorvel::bench {

using BenchClock = std::chrono::steady_clock;

// Latencies in buckets: 100 ns wide up to 100 us, 10 us up to 10 ms, 1 ms up to 1 s.
class Histogram {
 public:
  void add(BenchClock::duration took) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    std::size_t bucket = 0;
    if (ns < 100'000) {
      bucket = static_cast<std::size_t>(ns / 100);
    } else if (ns < 10'000'000) {
      bucket = 1000 + static_cast<std::size_t>((ns - 100'000) / 10'000);
    } else {
      bucket = 2000 +
               std::min<std::size_t>(999, static_cast<std::size_t>((ns - 10'000'000) / 1'000'000));
    }
    ++counts_[bucket];
    ++total_;
    longest_ = std::max(longest_, ns);
  }
  void merge(const Histogram& other) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
    longest_ = std::max(longest_, other.longest_);
  }
  std::uint64_t total() const { return total_; }
  // The upper edge of the bucket holding the quantile, in ms.
  double quantile_ms(double q) const {
    const auto wanted = static_cast<std::uint64_t>(q * static_cast<double>(total_));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen > wanted) return upper_ns(i) / 1e6;
    }
    return longest_ms();
  }
  double longest_ms() const { return static_cast<double>(longest_) / 1e6; }

 private:
  static double upper_ns(std::size_t bucket) {
    if (bucket < 1000) return static_cast<double>(bucket + 1) * 100;
    if (bucket < 2000) return 100'000 + static_cast<double>(bucket - 999) * 10'000;
    return 10'000'000 + static_cast<double>(bucket - 1999) * 1'000'000;
  }
  std::array<std::uint64_t, 3000> counts_{};
  std::uint64_t total_ = 0;
  std::int64_t longest_ = 0;
};

struct Team {
  Uuid id;
  int size = 0;
  std::string environment;
  std::vector<Uuid> flags;  // flag i has the key "flag-<i>"
};

// The flags of `team_id` (a team row already stored): `size` flags "flag-0" .. in dependency
// chains of `chain_length` (flag-n depends on flag-(n+1) unless n + 1 starts the next chain),
// each Contextual with a stage in each of three environments, two boolean variants, and per
// stage a criterion with a 50/50 split behind a rule group (user IN the context "beta-users",
// which holds user-1 .. user-3, OR country EQUALS "NZ").
inline Team seed_evaluation_flags(db::Pool& pool, const Uuid& team_id, int size, int chain_length) {
  Team team{.id = team_id, .size = size, .environment = {}, .flags = {}};
  check(pool.exec("INSERT INTO environments (id, name, active, team_id) "
                  "SELECT gen_random_uuid(), 'env-' || n, TRUE, $1 FROM generate_series(0, 2) n",
                  team.id),
        "environments");
  check(pool.exec("INSERT INTO contexts (id, team_id, key) VALUES (gen_random_uuid(), $1, "
                  "'beta-users')",
                  team.id),
        "context");
  check(
      pool.exec("INSERT INTO context_entries (id, context_id, value) SELECT gen_random_uuid(), "
                "c.id, 'user-' || n FROM contexts c, generate_series(1, 3) n WHERE c.team_id = $1",
                team.id),
      "entries");
  check(pool.exec("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) SELECT "
                  "gen_random_uuid(), 'flag-' || n, 'Contextual', $1, 'active' "
                  "FROM generate_series(0, $2 - 1) n",
                  team.id, size),
        "flags");
  // Chains: flag-n depends on flag-(n+1) unless n + 1 starts the next chain.
  check(pool.exec("INSERT INTO feature_dependencies (feature_id, depends_on_id) SELECT a.id, b.id "
                  "FROM features a JOIN features b ON b.team_id = a.team_id AND b.key = 'flag-' "
                  "|| (substr(a.key, 6)::int + 1) WHERE a.team_id = $1 "
                  "AND (substr(a.key, 6)::int + 1) % $2 <> 0",
                  team.id, chain_length),
        "dependencies");
  check(pool.exec("INSERT INTO features_pipeline_stages (id, feature_id, environment_id, "
                  "order_index, position, status, enabled) SELECT gen_random_uuid(), f.id, e.id, "
                  "substring(e.name from 5)::int, 'p', 'DEPLOYED', TRUE FROM features f "
                  "JOIN environments e ON e.team_id = f.team_id WHERE f.team_id = $1",
                  team.id),
        "stages");
  check(pool.exec("INSERT INTO feature_variants (feature_id, control, value, value_type) SELECT "
                  "f.id, v.control, v.value, 'boolean' FROM features f, (VALUES ('on', "
                  "'true'::jsonb), ('off', 'false'::jsonb)) v(control, value) WHERE f.team_id = $1",
                  team.id),
        "variants");
  check(pool.exec("INSERT INTO feature_stage_criteria (id, stage_id, priority) SELECT "
                  "gen_random_uuid(), s.id, 0 FROM features_pipeline_stages s JOIN features f "
                  "ON f.id = s.feature_id WHERE f.team_id = $1",
                  team.id),
        "criteria");
  const std::string team_criteria =
      "SELECT c.id FROM feature_stage_criteria c JOIN features_pipeline_stages s ON s.id = "
      "c.stage_id JOIN features f ON f.id = s.feature_id WHERE f.team_id = $1";
  check(pool.exec("INSERT INTO variant_allocations (criteria_id, variant_control, weight) SELECT "
                  "c.id, v.control, 50 FROM (" +
                      team_criteria + ") c, (VALUES ('on'), ('off')) v(control)",
                  team.id),
        "allocations");
  check(pool.exec("INSERT INTO rule_groups (id, criteria_id, logic_operator) SELECT "
                  "gen_random_uuid(), c.id, 'OR' FROM (" +
                      team_criteria + ") c",
                  team.id),
        "groups");
  check(pool.exec("INSERT INTO rule_conditions (group_id, context_key, operator, value, "
                  "order_index) SELECT g.id, r.key, r.op, r.value, r.ord FROM rule_groups g, "
                  "(VALUES ('user', 'IN', '\"beta-users\"'::jsonb, 0), ('country', 'EQUALS', "
                  "'\"NZ\"'::jsonb, 1)) r(key, op, value, ord) WHERE g.criteria_id IN (" +
                      team_criteria + ")",
                  team.id),
        "conditions");
  auto environment =
      pool.exec("SELECT id FROM environments WHERE team_id = $1 AND name = 'env-0'", team.id);
  check(environment, "environment");
  team.environment = (*environment)[0][0].as<std::string>();
  auto flags =
      pool.exec("SELECT id FROM features WHERE team_id = $1 ORDER BY substr(key, 6)::int", team.id);
  check(flags, "flag ids");
  for (const auto& row : *flags) team.flags.push_back(Uuid::parse(row[0].c_str()).value());
  return team;
}

}  // namespace quorvel::bench
