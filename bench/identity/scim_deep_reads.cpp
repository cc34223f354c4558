// SCIM reads of a large provider against a running server: 100,000 provisioned users and one
// group holding all of them. Prints
//   - the time of a deep page of users (startIndex 99,900, count 200) over HTTP, beside the
//     statements the listing sent for it before (the count and the page over the join with
//     users, ordered without an index) and those it sends now, timed on the database alone,
//     and a full page as deep, whose total is counted;
//   - an administrator's GET /api/v1/sso/providers, p50 and p95, idle and while one SCIM token
//     sends 160 such deep pages over 16 connections;
//   - the server's resident memory before and at its peak while 8 clients read the large group
//     at once (GET /Groups/{id}), and while 8 read it through the listing (GET /Groups).
//
// Usage: scim_deep_reads <server pid> <http port> <database url>
//   Run by bench/identity/scim_deep_reads.sh, which starts a throwaway database and the server.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "database/identity/scim/scim_user_store.hpp"
#include "database/pool.hpp"
#include "lib/loopback_http.hpp"
#include "lib/migrated_pool.hpp"
#include "lib/process_memory.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kUsers = 100'000;
// SCIM's startIndex counts from 1, so with 100,000 users this page holds users 99,900 to 100,000:
// 101 rows, fewer than the 200 asked for.
constexpr std::string_view kDeepPage = "/api/v1/scim/v2/Users?startIndex=99900&count=200";
// The whole run spends 209 requests on the token: 1 + 20 + 10 in the page rounds, these 160, and 1
// + 8 + 8 + 1 on the group.
constexpr int kDeepPages = 160;  // with the rounds above, within a token's burst of 300
constexpr int kDeepConnections = 16;
constexpr int kGroupReaders = 8;

// Also called from the client threads: it ends the whole process without joining the others, so
// one bad answer leaves no later figures. Being noreturn, it lets callers dereference a result
// right after the check that guards it.
[[noreturn]] void fail(std::string_view what) {
  std::cerr << what << "\n";
  std::exit(1);
}

double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  double p50 = 0;
  double p95 = 0;
  double max = 0;
  std::size_t n = 0;
};

// Takes its own copy because it sorts. Both percentiles are plain indexes, without interpolation:
// 200 times give entries 100 and 190, while 20 times give 10 and 19, so there p95 equals the
// maximum. The empty case must leave early, since back() needs an element.
Figures figures(std::vector<double> times) {
  if (times.empty()) return {};
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[times.size() * 95 / 100], times.back(), times.size()};
}

void report(std::string_view label, const Figures& f) {
  fmt::print("{:<62} p50 {:8.2f} ms  p95 {:8.2f} ms  max {:8.2f} ms  ({})\n", label, f.p50, f.p95,
             f.max, f.n);
}

// Opens a new connection for each request and closes it afterwards, so every time measured around
// it includes the connect. A failed connect is not reported here: it comes back as a default
// Reply.
Reply get(std::uint16_t port, const std::string& target, const std::string& bearer) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  send_all(fd, head("GET", target, bearer, ""));
  auto reply = read_reply(fd);
  ::close(fd);
  return reply;
}

// Resident memory before, and the peak while `run` runs.
template <class Run>
void memory_of(int pid, std::string_view label, Run run) {
  const long before = resident_kib(pid);
  std::atomic<bool> done{false};
  // Starting from `before` keeps the growth from going negative. Only the sampler writes it once
  // `run` is under way, so the separate load and store below cannot lose an update.
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), resident_kib(pid));
      // Memory that rises and falls again between two samples is missed, so the peak is a lower
      // bound.
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto start = Clock::now();
  run();
  const double took = since_ms(start);
  // Must be set before the join, or the sampler would loop for ever. `took` is read earlier, so
  // the sampler's last sleep is not counted in it.
  done = true;
  sampler.join();
  fmt::print("{:<62} before {:6.1f} MB  peak {:6.1f} MB  growth {:6.1f} MB  ({:.0f} ms)\n", label,
             before / 1024.0, peak.load() / 1024.0, (peak.load() - before) / 1024.0, took);
}

}  // namespace

// Fills the database first, then measures in a fixed order: deep pages over HTTP, the statements
// alone, the administrator's reads, the group's memory. Each part relies on the rows and the token
// made at the start, and any failed step ends the run with status 1.
int main(int argc, char** argv) {
  if (argc < 4) fail("usage: scim_deep_reads <server pid> <http port> <database url>");
  const int pid = std::atoi(argv[1]);
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  auto pool = connect_migrated(argv[3]);

  const auto admin = first_admin_token(port);
  if (!admin) fail("no administrator");
  // The provider and its token are made through the server's API; the bulk rows below go straight
  // into the database under the same provider id, which is what lets this token read them.
  const auto provider = call(port, "POST", "/api/v1/sso/providers",
                             nlohmann::json{{"slug", "corp"},
                                            {"displayName", "corp"},
                                            {"issuerUrl", "https://idp.example.com"},
                                            {"clientId", "web"}}
                                 .dump(),
                             *admin);
  if (provider.status != 201) fail("provider: " + provider.body);
  const std::string provider_id = nlohmann::json::parse(provider.body).at("id");
  const auto issued = call(port, "POST", "/api/v1/sso/providers/" + provider_id + "/scim-tokens",
                           nlohmann::json{{"name", "idp"}}.dump(), *admin);
  if (issued.status != 201) fail("token: " + issued.body);
  const std::string token = nlohmann::json::parse(issued.body).at("token");

  // Users a second apart, as an identity provider's first synchronisation writes them, and one
  // group holding them all.
  check(pool->exec("INSERT INTO users (id, username, first_name, last_name, email, auth_source) "
                   "SELECT gen_random_uuid(), 'user' || n, 'First', 'Last', 'user' || n || "
                   "'@corp.example.com', 'sso' FROM generate_series(1, $1) n",
                   kUsers),
        "accounts");
  // created_at comes from the number after "user": 'user99900' is stamped 99,900 seconds after the
  // start. Ordering by created_at therefore follows the numbers, which the check on the deep
  // page's first user relies on. The cast needs every username matching 'user%' to end in digits
  // only.
  check(pool->exec("INSERT INTO scim_users (user_id, provider_id, external_id, user_name, "
                   "created_at, updated_at) SELECT id, $1::uuid, 'ext-' || username, username, "
                   "timestamptz '2025-01-01' + substr(username, 5)::int * interval '1 second', "
                   "now() FROM users WHERE username LIKE 'user%'",
                   provider_id),
        "scim users");
  auto group = pool->exec(
      "INSERT INTO scim_groups (id, provider_id, display_name) VALUES "
      "(gen_random_uuid(), $1::uuid, 'everyone') RETURNING id",
      provider_id);
  check(group, "group");
  const std::string group_id = (*group)[0][0].c_str();
  check(pool->exec("INSERT INTO scim_group_members (group_id, user_id) SELECT $1::uuid, user_id "
                   "FROM scim_users WHERE provider_id = $2::uuid",
                   group_id, provider_id),
        "members");
  // Gives the planner statistics for the freshly loaded tables, so that the timings don't depend
  // on when autovacuum gets to them. PostgreSQL refuses VACUUM inside a transaction block.
  check(pool->exec("VACUUM ANALYZE"), "vacuum");
  fmt::print("{} SCIM users, one group of them all\n", kUsers);

  // The deep page over HTTP.
  {
    // This first request is not timed. Its content is checked in full, so the timed rounds below
    // need only look at the status.
    const auto first = get(port, std::string(kDeepPage), token);
    if (first.status != 200) fail(fmt::format("deep page: {} {}", first.status, first.body));
    const auto page = nlohmann::json::parse(first.body);
    // 100,000 - 99,900 + 1 = 101 rows.
    if (page.at("Resources").size() != 101 || page.at("totalResults") != kUsers) {
      fail("the deep page is not the last 101 users");
    }
    if (page["Resources"][0]["userName"] != "user99900") fail("the deep page starts elsewhere");
    std::vector<double> times;
    for (int round = 0; round < 20; ++round) {
      const auto start = Clock::now();
      if (get(port, std::string(kDeepPage), token).status != 200) fail("deep page failed");
      times.push_back(since_ms(start));
    }
    report("deep page (startIndex 99900, count 200) over HTTP", figures(times));
    // A full page as deep, whose total must be counted.
    times.clear();
    for (int round = 0; round < 10; ++round) {
      const auto start = Clock::now();
      // Rows 99,701 to 99,900 fill all 200 places, so the page's end doesn't show where the list
      // ends. The short page above does: 99,899 skipped plus 101 rows is 100,000.
      const auto full = get(port, "/api/v1/scim/v2/Users?startIndex=99701&count=200", token);
      if (full.status != 200) fail("full deep page failed");
      times.push_back(since_ms(start));
    }
    report("  a full page as deep (startIndex 99701, count 200) over HTTP", figures(times));
  }
  // What the listing sent for it before, on the database alone.
  {
    // One connection serves both sets of rounds, so neither includes the cost of acquiring it.
    auto connection = pool->acquire();
    if (!connection) fail("connection");
    constexpr std::string_view kFrom =
        " FROM scim_users su JOIN users u ON u.id = su.user_id WHERE su.provider_id = $1::uuid "
        "AND su.deleted_at IS NULL";
    const std::string count = fmt::format("SELECT COUNT(*){}", kFrom);
    // OFFSET counts from 0, so startIndex 99,900 becomes 99,899.
    const std::string page = fmt::format(
        "SELECT su.user_id, su.provider_id, su.external_id, su.user_name, su.display_name, "
        "su.adopted, su.deleted_at, su.created_at AS scim_created_at, su.updated_at AS "
        "scim_updated_at, su.active, u.first_name, u.last_name, u.email, u.enabled, "
        "u.disabled_by_admin, u.username, u.created_at, u.updated_at{} ORDER BY su.created_at, "
        "su.user_id OFFSET 99899 LIMIT 200",
        kFrom);
    std::vector<double> times;
    for (int round = 0; round < 20; ++round) {
      const auto start = Clock::now();
      // Count and page share one time, as together they made up one listing.
      check(connection->exec(count, provider_id), "former count");
      check(connection->exec(page, provider_id), "former page");
      times.push_back(since_ms(start));
    }
    report("  the former statements alone (count + page), database only", figures(times));
    times.clear();
    const Uuid provider_uuid = *Uuid::parse(provider_id);
    for (int round = 0; round < 20; ++round) {
      const auto start = Clock::now();
      auto now_page = db::list_scim_user_page(*connection, provider_uuid, {}, 99899, 200);
      if (!now_page || now_page->rows.size() != 101) fail("the page now");
      times.push_back(since_ms(start));
    }
    report("  the statements now (the page; its total told by its end), database only",
           figures(times));
  }

  // The administrator's reads, idle and under the deep pages.
  const std::string admin_read = "/api/v1/sso/providers";
  // Reads until `stop` is set and at least `at_least` times are in. With `stop` already true it
  // takes exactly that many; with it false it goes on until another thread sets it. The 2 ms pause
  // lies outside the timed span.
  auto admin_times = [&](std::atomic<bool>& stop, std::size_t at_least) {
    std::vector<double> times;
    while (!stop || times.size() < at_least) {
      const auto start = Clock::now();
      const auto reply = get(port, admin_read, *admin);
      if (reply.status != 200) fail(fmt::format("admin read: {} {}", reply.status, reply.body));
      times.push_back(since_ms(start));
      if (stop && times.size() >= at_least) break;
      std::this_thread::sleep_for(2ms);
    }
    return times;
  };
  {
    std::atomic<bool> stop{true};
    report("admin GET /api/v1/sso/providers, idle", figures(admin_times(stop, 200)));
  }
  {
    std::atomic<bool> stop{false};
    // Hands out the pages: fetch_add returns the old value, so 0 to 159 each go to one client and
    // exactly 160 requests are sent, however the threads share them.
    std::atomic<int> next{0};
    std::atomic<int> ok{0};
    std::atomic<int> refused{0};
    std::vector<double> deep_times;
    std::mutex deep_mutex;
    std::vector<double> during;
    std::thread reader([&] { during = admin_times(stop, 1); });
    // Lets the administrator's reads get going before the load starts, so the first few of them
    // may be as quick as idle ones.
    std::this_thread::sleep_for(20ms);
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kDeepConnections; ++c) {
      clients.emplace_back([&] {
        while (next.fetch_add(1) < kDeepPages) {
          const auto at = Clock::now();
          const auto reply = get(port, std::string(kDeepPage), token);
          // Taken before the lock, so waiting for the other clients doesn't count. A 429 is
          // tallied rather than fatal, and its time goes into the same figures as the answered
          // pages.
          const double took = since_ms(at);
          if (reply.status == 200) {
            ++ok;
          } else if (reply.status == 429) {
            ++refused;
          } else {
            fail(fmt::format("deep page under load: {} {}", reply.status, reply.body));
          }
          std::lock_guard lock(deep_mutex);
          deep_times.push_back(took);
        }
      });
    }
    for (auto& client : clients) client.join();
    const double took = since_ms(start);
    // Only after all clients are joined, so the reads span the whole load. `during` is written by
    // the reader thread and may be read only once that is joined too.
    stop = true;
    reader.join();
    report("admin GET /api/v1/sso/providers, during the deep pages", figures(during));
    report(fmt::format("  the {} deep pages over {} connections ({} answered, {} 429, {:.0f} ms)",
                       kDeepPages, kDeepConnections, ok.load(), refused.load(), took),
           figures(deep_times));
  }

  // The large group, read by several clients at once.
  auto read_group = [&](const std::string& target, std::size_t min_bytes) {
    std::vector<std::thread> readers;
    std::atomic<int> failed{0};
    for (int r = 0; r < kGroupReaders; ++r) {
      readers.emplace_back([&] {
        const auto reply = get(port, target, token);
        // The size check catches an answer that has status 200 but is shorter than the single
        // group's resource, which would make the memory figure too low. Failures are counted here
        // and reported after the join.
        if (reply.status != 200 || reply.body.size() < min_bytes) ++failed;
      });
    }
    for (auto& reader : readers) reader.join();
    if (failed > 0) fail(fmt::format("{} reads of {} failed", failed.load(), target));
  };
  // Read once on its own: it proves that all members are there and sets the least size the
  // parallel reads must reach.
  const auto whole = get(port, "/api/v1/scim/v2/Groups/" + group_id, token);
  if (whole.status != 200) fail("group: " + whole.body);
  if (nlohmann::json::parse(whole.body).at("members").size() != kUsers) fail("members missing");
  fmt::print("the group's resource: {:.1f} MB\n", whole.body.size() / 1e6);
  std::this_thread::sleep_for(1s);
  memory_of(pid, fmt::format("{} parallel GET /Groups/{{id}} of the large group", kGroupReaders),
            [&] { read_group("/api/v1/scim/v2/Groups/" + group_id, whole.body.size()); });
  std::this_thread::sleep_for(1s);
  // `before` is read afresh here, so memory the server still holds from the previous reads counts
  // as its starting point, not as growth.
  memory_of(pid, fmt::format("{} parallel GET /Groups (with its members)", kGroupReaders),
            [&] { read_group("/api/v1/scim/v2/Groups", whole.body.size()); });
  const auto without =
      get(port, "/api/v1/scim/v2/Groups/" + group_id + "?excludedAttributes=members", token);
  fmt::print("GET /Groups/{{id}}?excludedAttributes=members: {} bytes\n", without.body.size());
  return 0;
}
