// The approval request listing of one page: 200 requests of a team of 400, each with three
// votes, a stage change's before and after snapshots and an AI risk judgment, assembled as the
// listing endpoint answers them (votes, policy summary, AI risk, reachable approvals, change
// diff). Prints the statements the server received for one page and the p50 and p99 of the
// page's time, written as the listing writes it and, as the baseline in the same run (the
// rounds alternate), as the build before built it: a JSON tree per item, dumped. A written page
// that differs from the tree's by one byte, or lacks a vote, ends the run without figures.
//
// Usage: approval_requests_list <database url> [rounds=200]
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

#include "database/governance/approval.hpp"
#include "database/integrations/ai_judgment.hpp"
#include "governance/approval_request_tree.hpp"
#include "lib/statement_count.hpp"
#include "logic/governance/approval_request_reads.hpp"
#include "rest/governance/approval_requests.hpp"

namespace {

using namespace quorvel;
using bench::check;

constexpr int kTeamRequests = 400;
constexpr std::int64_t kPageSize = 200;

// The snapshot of a flag with a few stages, criteria and variants, the stage at `status`.
constexpr std::string_view kSnapshotSql = R"(
  jsonb_build_object(
    'schemaVersion', 1,
    'feature', jsonb_build_object('key', 'flag-' || n, 'killSwitchEnabled', false,
                                  'description', repeat('x', 200)),
    'stages', (SELECT jsonb_agg(jsonb_build_object('environmentId', gen_random_uuid(),
                                                   'status', CASE WHEN s = 0 THEN $STATUS
                                                                  ELSE 'DEPLOYED' END))
               FROM generate_series(0, 3) s),
    'variants', (SELECT jsonb_agg(jsonb_build_object('key', 'v' || v, 'weight', 25))
                 FROM generate_series(0, 3) v),
    'criteria', (SELECT jsonb_agg(jsonb_build_object('attribute', 'country', 'values',
                                                     jsonb_build_array('de', 'fr', 'it')))
                 FROM generate_series(0, 5) c),
    'dependencies', '[]'::jsonb))";

std::string snapshot_sql(std::string_view status) {
  std::string sql(kSnapshotSql);
  sql.replace(sql.find("$STATUS"), 7, std::string(status));
  return sql;
}

Uuid seed_team(db::Pool& pool) {
  const Uuid team = Uuid::v4();
  check(pool.exec("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", team,
                  "bench-approvals-" + team.to_string().substr(0, 8)),
        "team");
  // A requester and three approvers.
  check(pool.exec("INSERT INTO users (id, username, password_hash, first_name, last_name, email) "
                  "SELECT gen_random_uuid(), $1 || '-' || n, 'x', 'F', 'L', $1 || n || '@x.io' "
                  "FROM generate_series(0, 3) n",
                  team.to_string().substr(0, 8)),
        "users");
  check(pool.exec("INSERT INTO user_teams (user_id, team_id) SELECT id, $1 FROM users "
                  "WHERE username LIKE $2",
                  team, team.to_string().substr(0, 8) + "-%"),
        "members");
  const Uuid policy = Uuid::v4();
  check(pool.exec("INSERT INTO approval_policies (id, team_id, name, applies_to, "
                  "required_approvers, approver_role_ids) VALUES ($1, $2, 'four eyes', "
                  "'production_only', 4, ARRAY['00000000-0000-0000-0000-000000000001']::uuid[])",
                  policy, team),
        "policy");
  check(pool.exec("INSERT INTO features (id, key, feature_type, team_id) "
                  "SELECT gen_random_uuid(), $2 || '-' || n, 'Simple', $1 "
                  "FROM generate_series(1, $3) n",
                  team, "flag-" + team.to_string().substr(0, 8), kTeamRequests),
        "flags");
  const std::string requests_sql = fmt::format(
      "INSERT INTO approval_requests (id, policy_id, feature_id, change_type, change_payload, "
      "requested_by, eligible_approver_ids, required_approvers_override, created_at) "
      "SELECT gen_random_uuid(), $1, f.id, 'stage_change', jsonb_build_object("
      "'snapshot_id', gen_random_uuid()::text, 'stage_id', gen_random_uuid()::text, "
      "'next_status', 'DEPLOYMENT_REQUESTED', 'previous_status', 'NOT_DEPLOYED', "
      "'before_snapshot', {}, 'after_snapshot', {}, "
      "'risk_markers', jsonb_build_array('production-impact', 'high-traffic'), "
      "'policy', jsonb_build_object('required_approvers', 4)), "
      "(SELECT id FROM users WHERE username = $3), "
      "(SELECT array_agg(id) FROM users WHERE username LIKE $4 AND username <> $3), "
      "CASE WHEN n % 4 = 0 THEN 5 END, NOW() - n * INTERVAL '1 minute' "
      "FROM (SELECT id, row_number() OVER (ORDER BY key) n FROM features WHERE team_id = $2) f",
      snapshot_sql("'NOT_DEPLOYED'"), snapshot_sql("'DEPLOYMENT_REQUESTED'"));
  const std::string prefix = team.to_string().substr(0, 8);
  check(pool.exec(requests_sql, policy, team, prefix + "-0", prefix + "-%"), "requests");
  check(pool.exec("INSERT INTO approval_votes (request_id, approver_id, vote, comment) "
                  "SELECT r.id, u.id, 'approve', 'looks fine' FROM approval_requests r "
                  "JOIN users u ON u.id = ANY(r.eligible_approver_ids) WHERE r.policy_id = $1",
                  policy),
        "votes");
  check(pool.exec("UPDATE approval_requests SET approved_count = 3 WHERE policy_id = $1", policy),
        "counts");
  check(pool.exec("INSERT INTO ai_judgments (id, team_id, subject_type, subject_id, kind, status, "
                  "input, input_hash, model, derived, completed_at) "
                  "SELECT gen_random_uuid(), $2, 'approval_request', id, 'approval_risk', 'done', "
                  "'{}', 'h', 'judge-1', '{\"level\": \"medium\", \"reasons\": [\"a\", \"b\"]}', "
                  "NOW() FROM approval_requests WHERE policy_id = $1",
                  policy, team),
        "judgments");
  return team;
}

const rest::PageBounds kBounds{.offset = 100, .limit = kPageSize};

std::string written_page(const logic::ApprovalRequestReads& reads, const Uuid& team) {
  auto page = rest::approval_request_page(reads, team, std::nullopt, kBounds);
  if (!page) {
    std::cerr << "page: " << page.error().error.message() << "\n";
    std::exit(1);
  }
  return std::move(*page);
}

std::string tree_page(const logic::ApprovalRequestReads& reads, const Uuid& team) {
  auto page = bench::approval_request_tree_page(reads, team, std::nullopt, kBounds);
  if (!page) {
    std::cerr << "tree page: a read failed\n";
    std::exit(1);
  }
  return std::move(*page);
}

void check_page(const std::string& written, const std::string& tree) {
  if (written != tree) {
    std::size_t at = 0;
    while (at < written.size() && at < tree.size() && written[at] == tree[at]) ++at;
    std::cerr << "page: the written page parts from the tree's at byte " << at << ": \""
              << written.substr(at > 40 ? at - 40 : 0, 80) << "\" against \""
              << tree.substr(at > 40 ? at - 40 : 0, 80) << "\"\n";
    std::exit(1);
  }
  const auto parsed = nlohmann::json::parse(written);
  std::size_t votes = 0;
  for (const auto& item : parsed["items"]) votes += item["votes"].size();
  if (votes != 3 * static_cast<std::size_t>(kPageSize)) {
    std::cerr << "page: " << votes << " votes instead of " << 3 * kPageSize << "\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: approval_requests_list <database url> [rounds]\n";
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  const auto pool = bench::connect_for_statement_count(argv[1]);
  const logic::ApprovalRequestReads reads(std::make_unique<db::ApprovalRepository>(pool),
                                          std::make_unique<db::AiJudgmentRepository>(pool));

  const Uuid team = seed_team(*pool);
  seed_team(*pool);  // a second team shares the tables
  check(pool->exec("ANALYZE"), "analyze");
  check_page(written_page(reads, team), tree_page(reads, team));  // also warms the caches

  check(pool->exec("SELECT pg_stat_statements_reset()"), "reset");
  const std::size_t bytes = written_page(reads, team).size();
  const std::int64_t statements = bench::statements_since_reset(*pool);

  std::string written;
  std::string tree;
  const auto [written_times, tree_times] = bench::ReadTimes::alternating(
      rounds, [&] { written = written_page(reads, team); }, [&] { tree = tree_page(reads, team); },
      [&] {
        if (written != tree) check_page(written, tree);
      });
  check_page(written, tree);
  std::cout << fmt::format(
      "team requests {}  page requests {}  votes each 3  answer {} bytes  statements {}  "
      "rounds {}  written p50 {:.2f} ms  p99 {:.2f} ms  tree (before) p50 {:.2f} ms  "
      "p99 {:.2f} ms\n",
      kTeamRequests, kPageSize, bytes, statements, rounds, written_times.percentile(0.50),
      written_times.percentile(0.99), tree_times.percentile(0.50), tree_times.percentile(0.99));
  const bool within = written_times.percentile(0.99) < 50.0;
  std::cout << (within ? "within the bound (p99 under 50 ms)\n"
                       : "OUT OF BOUNDS (p99 under 50 ms)\n");
  return within ? 0 : 1;
}
