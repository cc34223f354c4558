// The flag list read of one page: a page of 200 flags of a team of 10,000 with three filters
// (a name part, a tag given in another letter case than stored, and "not stale"), as the list
// endpoint asks the feature service for it, code-reference counts included. The team has a
// scanned repository, so the counts are really computed. Prints the statements the server
// received for one page read (the page with its total, the page's dependency edges, the page's
// code-reference counts: at most three) and the p50 and p99 of the read time.
//
// Usage: feature_list <database url> [rounds=200]
//   The server must load pg_stat_statements (shared_preload_libraries), which counts the
//   statements; the database is migrated and written to: use a throwaway one.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "logic/flags/feature.hpp"
#include "lib/statement_count.hpp"
#include "startup/wiring.hpp"

namespace {

using namespace quorvel;
using bench::check;

constexpr int kTeamFlags = 10'000;
constexpr std::int64_t kPageSize = 200;

// Every flag has two tags (every other one "Beta", stored capitalised) and an owner, and was
// evaluated lately; every fiftieth has expired (so is stale); every tenth depends on the one
// before; every third is referenced on the default branch, every
// fifth on another branch only. A second team of the same size shares the tables.
Uuid seed_team(db::Pool& pool, std::string_view name) {
  const Uuid team = Uuid::v4();
  check(pool.exec("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", team,
                  std::string(name)),
        "team");
  check(pool.exec("INSERT INTO features (id, key, feature_type, team_id, owner, tags, created_at, "
                  "last_evaluated_at, evaluation_count_90d, expires_at) "
                  "SELECT gen_random_uuid(), 'flag-' || lpad(n::text, 5, '0'), 'Simple', $1, "
                  "'owner-' || (n % 7), CASE WHEN n % 2 = 0 THEN ARRAY['Beta', 'web'] "
                  "ELSE ARRAY['mobile', 'web'] END, NOW() - (n % 200) * INTERVAL '1 day', "
                  "NOW() - (n % 20) * INTERVAL '1 day', n, "
                  "CASE WHEN n % 50 = 0 THEN NOW() - INTERVAL '1 day' END "
                  "FROM generate_series(1, $2) n",
                  team, kTeamFlags),
        "flags");
  check(pool.exec("INSERT INTO feature_dependencies (feature_id, depends_on_id) "
                  "SELECT f.id, p.id FROM features f JOIN features p ON p.team_id = f.team_id "
                  "AND p.key = 'flag-' || lpad((substring(f.key from 6)::int - 1)::text, 5, '0') "
                  "WHERE f.team_id = $1 AND substring(f.key from 6)::int % 10 = 0",
                  team),
        "dependencies");
  const Uuid repository = Uuid::v4();
  check(pool.exec("INSERT INTO code_ref_repositories (id, team_id, name, default_branch) "
                  "VALUES ($1, $2, 'app', 'main')",
                  repository, team),
        "repository");
  for (const auto* branch : {"main", "topic"}) {
    check(pool.exec("INSERT INTO code_ref_branches (repository_id, name, commit_sha, "
                    "scanner_version) VALUES ($1, $2, 'abc', '1')",
                    repository, std::string(branch)),
          "branch");
  }
  check(pool.exec("INSERT INTO code_references (branch_id, feature_id, feature_key, path, line, "
                  "kind) SELECT b.id, f.id, f.key, 'src/a.ts', l, 'literal' "
                  "FROM features f, code_ref_branches b, generate_series(1, 2) l "
                  "WHERE f.team_id = $1 AND b.repository_id = $2 AND "
                  "((b.name = 'main' AND substring(f.key from 6)::int % 3 = 0) OR "
                  "(b.name = 'topic' AND substring(f.key from 6)::int % 5 = 0))",
                  team, repository),
        "references");
  return team;
}

std::size_t read_page(const logic::FeatureLogic& features, const Uuid& team, std::int64_t offset) {
  logic::FeatureListFilters filters{.name = "flag-", .stale = false, .tag = "beta"};
  auto page = features.list_features_page(team, std::move(filters), {}, offset, kPageSize);
  if (!page) {
    std::cerr << "page: " << page.error().debug() << "\n";
    std::exit(1);
  }
  if (!page->code_ref_counts) {
    std::cerr << "page: the team's repository was not seen\n";
    std::exit(1);
  }
  return page->features.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: feature_list <database url> [rounds]\n";
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  const auto pool = bench::connect_for_statement_count(argv[1]);

  auto wiring = startup::wire_repositories(std::make_shared<const config::Config>(), pool);
  startup::wire_services(wiring);
  const auto& features = *wiring.services->features;

  const Uuid team = seed_team(*pool, "bench-list-" + Uuid::v4().to_string().substr(0, 8));
  seed_team(*pool, "bench-list-other-" + Uuid::v4().to_string().substr(0, 8));
  check(pool->exec("ANALYZE"), "analyze");
  // A page in the middle of the 5,000 matches: LIMIT/OFFSET must walk to it.
  const std::int64_t offset = 2'400;
  read_page(features, team, offset);  // warm the caches and the plans

  check(pool->exec("SELECT pg_stat_statements_reset()"), "reset");
  const std::size_t flags = read_page(features, team, offset);
  const std::int64_t statements = bench::statements_since_reset(*pool);

  const auto times = bench::ReadTimes::of(rounds, [&] { read_page(features, team, offset); });
  const auto percentile = [&](double p) { return times.percentile(p); };
  std::cout << fmt::format(
      "team flags {}  page flags {}  statements {}  rounds {}  p50 {:.2f} ms  p99 {:.2f} ms\n",
      kTeamFlags, flags, statements, rounds, percentile(0.50), percentile(0.99));
  const bool within = statements <= 3 && percentile(0.99) < 50.0;
  std::cout << (within ? "within the bounds (at most 3 statements, p99 under 50 ms)\n"
                       : "OUT OF BOUNDS (at most 3 statements, p99 under 50 ms)\n");
  return within ? 0 : 1;
}
