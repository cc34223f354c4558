// A SCIM user creation whose user name is crowded: among 100,000 accounts, the base name and its
// numbered forms up to 1000 are all taken, so the creation goes through every candidate before
// it settles on a name with a random suffix. Times the whole creation transaction (rolled back
// after each round) and, in the same run, the baseline it replaces: one statement per candidate
// over a table without indexes of lower-cased names and e-mails. Each round's answer is checked.
//
// Usage: scim_user_creation <database url> [rounds=20]
//   The database is migrated and written to: use a throwaway one. Build Release for figures.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "database/audit/activity_log.hpp"
#include "database/identity/user.hpp"
#include "database/transaction.hpp"
#include "lib/migrated_pool.hpp"
#include "logic/identity/account_naming.hpp"
#include "logic/identity/scim/scim_user_tx.hpp"

namespace {

using namespace quorvel;
using bench::check;
using Clock = std::chrono::steady_clock;

constexpr int kAccounts = 100'000;
constexpr int kTakenCandidates = 1000;
const std::string kBase = "crowded";

void fail(std::string_view what) {
  std::cerr << what << "\n";
  std::exit(1);
}

// The name a creation must end with: 91 characters of the base at most, "-", 8 hex digits.
void check_fallback(const std::string& name) {
  const auto dash = name.rfind('-');
  if (dash == std::string::npos || name.substr(0, dash) != kBase || name.size() != dash + 9 ||
      name.substr(dash + 1).find_first_not_of("0123456789abcdef") != std::string::npos) {
    fail("unexpected user name " + name);
  }
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(std::string_view label, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  fmt::print("{:<58} p50 {:8.2f} ms  max {:8.2f} ms  ({} rounds)\n", label,
             times[times.size() / 2], times.back(), times.size());
}

// The former way: the candidates asked one by one.
std::string one_by_one(db::Executor& tx) {
  for (int n = 1; n <= kTakenCandidates; ++n) {
    const std::string candidate = n == 1 ? kBase : kBase + std::to_string(n);
    if (!db::username_taken(tx, candidate).value()) return candidate;
  }
  return kBase + "-" + Uuid::v4().to_string().substr(0, 8);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: scim_user_creation <database url> [rounds=20]");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  auto pool = bench::connect_migrated(argv[1]);
  check(pool->exec("INSERT INTO users (id, username, first_name, last_name, email) "
                   "SELECT gen_random_uuid(), 'user' || n, 'f', 'l', 'user' || n || '@x.io' "
                   "FROM generate_series(1, $1) n",
                   kAccounts - kTakenCandidates),
        "accounts");
  // The taken candidates, in upper case: taken in any letter case counts.
  check(pool->exec("INSERT INTO users (id, username, first_name, last_name, email) "
                   "SELECT gen_random_uuid(), upper($1) || CASE WHEN n = 1 THEN '' ELSE n::text END, "
                   "'f', 'l', 'crowd' || n || '@x.io' FROM generate_series(1, $2) n",
                   kBase, kTakenCandidates),
        "taken names");
  const Uuid provider = Uuid::v4();
  check(pool->exec("INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id) "
                   "VALUES ($1, 'corp', 'corp', 'https://idp.example.com', 'client')",
                   provider),
        "provider");
  check(pool->exec("ANALYZE users"), "analyze");
  const db::ActivityLogRepository activities(pool);
  const logic::ScimCaller caller{"corp", provider, Uuid::v4()};
  const logic::ScimUserValues values{.user_name = kBase,
                                     .emails = {logic::ScimEmail{"new@corp.io", "work", true}}};

  std::vector<double> creation;
  for (int round = 0; round < rounds; ++round) {
    auto tx = pool->begin().value();
    const auto start = Clock::now();
    auto created = logic::create_scim_user_tx({tx, activities, caller}, values);
    creation.push_back(millis(Clock::now() - start));
    if (!created) fail("creation: " + created.error().detail);
    auto name = tx.exec("SELECT username FROM users WHERE id = $1", created->user_id);
    check(name, "created name");
    check_fallback((*name)[0][0].c_str());
  }
  report("creation, candidates in one statement, indexed", creation);

  // The baseline on the same data: the indexes dropped inside a transaction rolled back.
  const int baseline_rounds = std::max(1, rounds / 10);
  std::vector<double> baseline;
  for (int round = 0; round < baseline_rounds; ++round) {
    auto tx = pool->begin().value();
    check(tx.exec("DROP INDEX idx_users_lower_username"), "drop index");
    check(tx.exec("DROP INDEX idx_users_lower_email"), "drop index");
    const auto start = Clock::now();
    const std::string name = one_by_one(tx);
    auto owner = db::find_oldest_user_by_email(tx, "new@corp.io").value();
    baseline.push_back(millis(Clock::now() - start));
    check_fallback(name);
    if (owner) fail("the e-mail is taken");
  }
  report("baseline name search, one statement per candidate, no index", baseline);
  return 0;
}
