// The pipeline list read of one page: a page of 200 pipelines, five stages each, of a team of
// 5,000, as the list endpoint asks the pipeline service for it (stages and relationships
// included, every stage's environment resolved). Prints the statements the server received for
// one page read (the page with its total, then the page's environments: two) and the p50 and
// p99 of the read time.
//
// Usage: pipeline_list <database url> [rounds=200]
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

#include "logic/governance/pipeline.hpp"
#include "lib/statement_count.hpp"
#include "startup/wiring.hpp"

namespace {

using namespace quorvel;
using bench::check;

constexpr int kTeamPipelines = 5'000;
constexpr int kStagesPerPipeline = 5;
constexpr std::int64_t kPageSize = 200;

// Five environments; every pipeline runs through all of them in a chain. A second team of the
// same size shares the tables.
Uuid seed_team(db::Pool& pool, std::string_view name) {
  const Uuid team = Uuid::v4();
  check(pool.exec("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", team,
                  std::string(name)),
        "team");
  check(pool.exec("INSERT INTO environments (id, name, active, team_id) "
                  "SELECT gen_random_uuid(), 'env-' || n, TRUE, $1 FROM generate_series(1, $2) n",
                  team, kStagesPerPipeline),
        "environments");
  check(pool.exec("INSERT INTO pipelines (id, name, active, team_id) "
                  "SELECT gen_random_uuid(), 'Pipeline ' || lpad(n::text, 5, '0'), n % 9 <> 0, $1 "
                  "FROM generate_series(1, $2) n",
                  team, kTeamPipelines),
        "pipelines");
  // Stage ids derived from the pipeline and the environment, so that each stage's parent (the
  // stage before it in the chain) is known when it is written.
  check(pool.exec("INSERT INTO pipeline_stages (id, pipeline_id, environment_id, order_index, "
                  "parent_stage_id, position) "
                  "SELECT md5(p.id::text || e.rank)::uuid, p.id, e.id, e.rank - 1, "
                  "CASE WHEN e.rank > 1 THEN md5(p.id::text || (e.rank - 1))::uuid END, "
                  "'step ' || e.rank "
                  "FROM pipelines p CROSS JOIN (SELECT id, row_number() OVER (ORDER BY name) "
                  "AS rank FROM environments WHERE team_id = $1) e "
                  "WHERE p.team_id = $1 ORDER BY p.id, e.rank",
                  team),
        "stages");
  return team;
}

std::size_t read_page(const logic::PipelineLogic& pipelines, const Uuid& team,
                      std::int64_t offset) {
  static const std::vector<std::string> kIncludes = {std::string(logic::kIncludeStages)};
  auto page = pipelines.list_pipelines_filtered(team.to_string(), {}, kIncludes, offset, kPageSize);
  if (!page) {
    std::cerr << "page: " << page.error().debug() << "\n";
    std::exit(1);
  }
  for (const auto& pipeline : page->items) {
    if (pipeline.stages.size() != kStagesPerPipeline ||
        pipeline.relationships.size() != kStagesPerPipeline - 1) {
      std::cerr << "page: " << pipeline.name << " lacks stages or relationships\n";
      std::exit(1);
    }
  }
  return page->items.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: pipeline_list <database url> [rounds]\n";
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  const auto pool = bench::connect_for_statement_count(argv[1]);

  auto wiring = startup::wire_repositories(std::make_shared<const config::Config>(), pool);
  startup::wire_services(wiring);
  const auto& pipelines = *wiring.services->pipelines;

  const Uuid team = seed_team(*pool, "bench-pipelines-" + Uuid::v4().to_string().substr(0, 8));
  seed_team(*pool, "bench-pipelines-other-" + Uuid::v4().to_string().substr(0, 8));
  check(pool->exec("ANALYZE"), "analyze");
  // A page in the middle of the team: LIMIT/OFFSET must walk to it.
  const std::int64_t offset = 2'400;
  read_page(pipelines, team, offset);  // warm the caches and the plans

  check(pool->exec("SELECT pg_stat_statements_reset()"), "reset");
  const std::size_t listed = read_page(pipelines, team, offset);
  const std::int64_t statements = bench::statements_since_reset(*pool);

  const auto times = bench::ReadTimes::of(rounds, [&] { read_page(pipelines, team, offset); });
  const auto percentile = [&](double p) { return times.percentile(p); };
  std::cout << fmt::format(
      "team pipelines {}  page pipelines {} ({} stages each)  statements {}  rounds {}  "
      "p50 {:.2f} ms  p99 {:.2f} ms\n",
      kTeamPipelines, listed, kStagesPerPipeline, statements, rounds, percentile(0.50),
      percentile(0.99));
  const bool within = statements <= 2 && percentile(0.99) < 50.0;
  std::cout << (within ? "within the bounds (at most 2 statements, p99 under 50 ms)\n"
                       : "OUT OF BOUNDS (at most 2 statements, p99 under 50 ms)\n");
  return within ? 0 : 1;
}
