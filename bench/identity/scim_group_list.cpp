// A page of SCIM groups with their members, as the Groups listing reads and renders it, from a
// provider with 10,000 groups and 100,000 memberships: times a page of 200 groups (at the start
// and deep in the list), counts the statements each page size sends (the same for every size),
// and times in the same run the baseline it replaces, one member statement per group. Every
// round's page is checked against the database's own answer.
//
// Usage: scim_group_list <database url> [rounds=50]
//   The database is migrated and written to: use a throwaway one. Build Release for figures.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "database/columns.hpp"
#include "database/identity/scim/scim_group_query.hpp"
#include "database/pool.hpp"
#include "lib/migrated_pool.hpp"
#include "logic/identity/scim/scim_filter.hpp"
#include "logic/identity/scim/scim_group_resource.hpp"
#include "support/counting_executor.hpp"

namespace {

using namespace quorvel;
using bench::check;
using Clock = std::chrono::steady_clock;

constexpr int kGroups = 10'000;
constexpr int kUsers = 10'000;
constexpr int kMembersPerGroup = 10;
constexpr std::int64_t kPage = 200;
constexpr std::string_view kBaseUrl = "https://flags.example.com/api/v1/scim/v2";

void fail(std::string_view what) {
  std::cerr << what << "\n";
  std::exit(1);
}

using quorvel::testing::CountingExecutor;

// The page as the listing answers it: the groups with members, then their resources.
json::Json listed_page(db::Executor& executor, const Uuid& provider, std::int64_t offset,
                       std::int64_t size, const logic::ScimListQuery& query) {
  auto listing = logic::list_scim_groups(executor, provider, {}, offset, size, true);
  if (!listing) fail("listing: " + listing.error().detail);
  json::Json resources = json::Json::array();
  for (const auto& group : listing->groups) {
    resources.push_back(logic::build_scim_group_resource(group, kBaseUrl, &query));
  }
  return resources;
}

// The former way: the page, then each group's members by a statement of their own.
json::Json per_group_page(db::Executor& executor, const Uuid& provider, std::int64_t offset,
                          const logic::ScimListQuery& query) {
  auto page = db::query_scim_groups(executor, provider, {}, offset, kPage);
  if (!page) fail("page: " + page.error().message());
  json::Json resources = json::Json::array();
  for (const auto& row : page->rows) {
    auto members = executor.exec(
        "SELECT m.user_id, COALESCE(s.user_name, '') AS user_name FROM scim_group_members m "
        "LEFT JOIN scim_users s ON s.user_id = m.user_id WHERE m.group_id = $1 ORDER BY m.user_id",
        row.group.id);
    check(members, "members of one group");
    logic::GroupWithMembers group{row.group.id, row.group.display_name, row.group.external_id,
                                  row.group.created_at, row.group.updated_at, {}};
    for (const auto& member : *members) {
      group.members.push_back({db::read_uuid(member["user_id"]), member["user_name"].c_str()});
    }
    resources.push_back(logic::build_scim_group_resource(group, kBaseUrl, &query));
  }
  return resources;
}

// What the database says the page holds: ids in order, each with its members' ids and names.
std::string expected_page(db::Pool& pool, const Uuid& provider, std::int64_t offset) {
  auto rows = pool.exec(
      "SELECT string_agg(g.id::text || ':' || COALESCE((SELECT string_agg(m.user_id::text || '=' "
      "|| s.user_name, ',' ORDER BY m.user_id) FROM scim_group_members m JOIN scim_users s ON "
      "s.user_id = m.user_id WHERE m.group_id = g.id), ''), ';' ORDER BY g.created_at, g.id) "
      "FROM (SELECT * FROM scim_groups WHERE provider_id = $1 ORDER BY created_at, id "
      "OFFSET $2 LIMIT $3) g",
      provider, offset, kPage);
  check(rows, "expected page");
  return (*rows)[0][0].c_str();
}

std::string page_text(const json::Json& resources) {
  std::string text;
  for (const auto& resource : resources) {
    if (!text.empty()) text += ';';
    text += resource["id"].get<std::string>() + ':';
    bool first = true;
    for (const auto& member : resource["members"]) {
      if (!first) text += ',';
      first = false;
      text += member["value"].get<std::string>() + '=' + member["display"].get<std::string>();
    }
  }
  return text;
}

void report(std::string_view label, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  fmt::print("{:<52} p50 {:7.2f} ms  p95 {:7.2f} ms  max {:7.2f} ms  ({} rounds)\n", label,
             times[times.size() / 2], times[times.size() * 95 / 100], times.back(),
             times.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: scim_group_list <database url> [rounds=50]");
  const int rounds = std::max(argc > 2 ? std::atoi(argv[2]) : 50, 1);
  auto pool = bench::connect_migrated(argv[1]);
  const Uuid provider = Uuid::v4();
  check(pool->exec("INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id) "
                   "VALUES ($1, 'corp', 'corp', 'https://idp.example.com', 'client')",
                   provider),
        "provider");
  check(pool->exec("INSERT INTO users (id, username, first_name, last_name, email) "
                   "SELECT gen_random_uuid(), 'user' || n, 'f', 'l', 'user' || n || '@x.io' "
                   "FROM generate_series(1, $1) n",
                   kUsers),
        "accounts");
  check(pool->exec("INSERT INTO scim_users (user_id, provider_id, user_name) "
                   "SELECT id, $1, username FROM users WHERE username LIKE 'user%'",
                   provider),
        "scim users");
  // Groups a second apart; each holds ten users spread over the whole user list.
  check(pool->exec("INSERT INTO scim_groups (id, provider_id, display_name, external_id, "
                   "created_at, updated_at) SELECT gen_random_uuid(), $1, 'group ' || n, 'ext-' "
                   "|| n, timestamptz '2025-01-01' + n * interval '1 second', now() "
                   "FROM generate_series(1, $2) n",
                   provider, kGroups),
        "groups");
  // Group n holds users n, n + 1000, ..., n + 9000 (of 10,000, counted from 0).
  check(pool->exec("INSERT INTO scim_group_members (group_id, user_id) "
                   "SELECT g.id, u.id FROM (SELECT id, row_number() OVER (ORDER BY created_at) - 1 "
                   "AS n FROM scim_groups) g CROSS JOIN generate_series(0, $2 - 1) k JOIN (SELECT "
                   "id, row_number() OVER (ORDER BY id) - 1 AS n FROM users WHERE username LIKE "
                   "'user%') u ON u.n = (g.n + k * ($1 / $2)) % $1",
                   kUsers, kMembersPerGroup),
        "memberships");
  check(pool->exec("ANALYZE"), "analyze");
  auto memberships = pool->exec("SELECT count(*) FROM scim_group_members");
  check(memberships, "count memberships");
  fmt::print("{} groups, {} memberships\n", kGroups, (*memberships)[0][0].c_str());

  auto connection = pool->acquire();
  if (!connection) fail("connection: " + connection.error().message());
  const auto query = logic::parse_scim_list_query("");

  // The same statements for every page size.
  for (const std::int64_t size : {std::int64_t{1}, std::int64_t{20}, kPage}) {
    CountingExecutor counting(*connection);
    const auto page = listed_page(counting, provider, 0, size, query);
    if (static_cast<std::int64_t>(page.size()) != size) fail("short page");
    fmt::print("page of {:>3} groups with members: {} statements\n", size, counting.statements);
  }
  {
    CountingExecutor counting(*connection);
    per_group_page(counting, provider, 0, query);
    fmt::print("baseline page of {} groups: {} statements\n", kPage, counting.statements);
  }

  for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{kGroups - kPage}}) {
    const std::string expected = expected_page(*pool, provider, offset);
    std::vector<double> listed;
    std::vector<double> baseline;
    for (int round = 0; round < rounds; ++round) {
      auto start = Clock::now();
      const auto page = listed_page(*connection, provider, offset, kPage, query);
      listed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (page_text(page) != expected) fail("the listed page differs from the database's");
      start = Clock::now();
      const auto former = per_group_page(*connection, provider, offset, query);
      baseline.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (former != page) fail("the baseline page differs");
    }
    report(fmt::format("listing, 200 groups from {}", offset), listed);
    report(fmt::format("baseline (a statement per group), from {}", offset), baseline);
  }
  return 0;
}
