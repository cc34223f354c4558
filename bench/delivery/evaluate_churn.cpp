// Evaluation over HTTP while flags change: the load client of bench/delivery/evaluate_churn.sh.
// It signs in to a fresh server as its first administrator, makes a team with a system client of
// the `evaluate` scope, and writes the team's flags straight into the database (bench/lib/
// evaluation_team.hpp: `flags` flags in dependency chains of 5). Then `readers` connections,
// each kept open, send POST /api/v1/evaluate back to back: a quarter of the calls for one of the
// 20 flags of four "hot" chains, the rest for any flag of the team.
//
// Phases, alternated so that they see the same machine load:
//   quiet   no changes: the baseline
//   churn   every 250 ms the administrator switches the last flag of a hot chain off or on again
//           (POST /api/v1/features/{id}/emergency-disable, .../emergency-enable) through the
//           same server
// Every answer is checked against the flag's state: the last flag of a hot chain answers
// "STATIC" exactly while it is switched off, a flag of no hot chain never does (nothing switches
// it), and every answer is an evaluation of the flag asked for. (The dependents within a hot
// chain answer by their own splits and by what the emergency switch did to the chain's last
// flag, so they are checked only for being evaluations of theirs.) A call that overlaps a change
// may answer either side of it; a call sent after a change returned must answer the change (the
// writing process answers its own change before the request returns). Right after each change
// returns, the writer evaluates the changed flag on a connection of its own, which must answer the
// new state, and times it. Any wrong answer ends the run with no figure.
//
// Printed per phase: evaluations per second and their p50 / p99 / max; for churn also the p50 /
// max of the writer's evaluation right after its change. The closing line holds the churn p99
// against the quiet one; past twice the quiet p99 is out of bounds (exit status 1).
//
// Usage: evaluate_churn <port> <database url> [flags=2000] [seconds per phase=5] [readers=64]
//                       [rounds=2]
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/evaluation_team.hpp"
#include "lib/loopback_http.hpp"

namespace {

using namespace quorvel;
using bench::BenchClock;
using bench::Histogram;

constexpr int kChainLength = 5;
constexpr int kHotChains = 4;
constexpr int kHotPercent = 25;
constexpr auto kChangeEvery = std::chrono::milliseconds(250);

[[noreturn]] void fail(const std::string& why) {
  std::cerr << why << "\n";
  std::exit(1);
}

// Each hot chain's changes, counted: `started` before a change is sent, `done` once its answer
// came back. Change n (from 1) leaves the chain's last flag off when n is odd.
struct ChainChanges {
  std::atomic<std::int64_t> started{0};
  std::atomic<std::int64_t> done{0};
};

bool off_after(std::int64_t changes) { return changes % 2 == 1; }

std::string evaluate_body(int flag, std::uint64_t user, const std::string& environment) {
  return fmt::format(R"({{"featureKey":"flag-{}","targetingKey":"user-{}","environmentId":"{}",)"
                     R"("context":{{"user":"user-{}","country":"NZ"}}}})",
                     flag, user, environment, user % 5);
}

// Whether the answer is a successful evaluation of the flag, and whether it says "STATIC": the
// answer of a flag switched off.
struct Answer {
  bool evaluated = false;
  bool off = false;
};

Answer read_answer(const bench::Reply& reply, int flag) {
  if (reply.status != 200) return {};
  // The answer is small; a text search keeps the client's share of the processors low.
  const std::string key = fmt::format(R"("flagKey":"flag-{}")", flag);
  if (reply.body.find(key) == std::string::npos) return {};
  return {.evaluated = true, .off = reply.body.find(R"("reason":"STATIC")") != std::string::npos};
}

std::string describe(const bench::Reply& reply) {
  return fmt::format("{} {}", reply.status, reply.body.substr(0, 300));
}

struct Figures {
  Histogram readers;
  Histogram after_change;
  std::uint64_t changes = 0;
  double seconds = 0;
};

class Load {
 public:
  Load(std::uint16_t port, std::string admin, std::string token, bench::Team team)
      : port_(port), admin_(std::move(admin)), token_(std::move(token)), team_(std::move(team)) {}

  // The flag at the end of hot chain `chain`.
  static int chain_end(int chain) { return chain * kChainLength + kChainLength - 1; }

  // Switches the chain's last flag; exits when the server refuses.
  void change(bench::KeptConnection& connection, int chain) {
    auto& counts = chains_[static_cast<std::size_t>(chain)];
    const std::int64_t number = counts.started.load() + 1;
    counts.started.store(number);
    const std::string action = off_after(number) ? "emergency-disable" : "emergency-enable";
    const auto reply = connection.call(
        "POST",
        fmt::format("/api/v1/features/{}/{}",
                    team_.flags[static_cast<std::size_t>(chain_end(chain))], action),
        R"({"reason":"load bench churn"})", admin_);
    if (reply.status != 200) fail("the " + action + " answered " + describe(reply));
    counts.done.store(number);
  }

  // The evaluation of `flag` by the writer right after its change: it must show the change.
  BenchClock::duration evaluate_changed(bench::KeptConnection& connection, int chain) {
    const int flag = chain_end(chain);
    const bool off = off_after(chains_[static_cast<std::size_t>(chain)].done.load());
    const auto started = BenchClock::now();
    const auto reply = connection.call("POST", "/api/v1/evaluate",
                                       evaluate_body(flag, 1, team_.environment), token_);
    const auto took = BenchClock::now() - started;
    const auto answer = read_answer(reply, flag);
    if (!answer.evaluated || answer.off != off) {
      fail(fmt::format("right after its change flag-{} answered {} (expected {})", flag,
                       describe(reply), off ? "off" : "its split"));
    }
    return took;
  }

  Figures run(bool churn, std::chrono::seconds length, int readers) {
    std::atomic<bool> stop{false};
    std::vector<Histogram> histograms(static_cast<std::size_t>(readers));
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
      threads.emplace_back([&, r] { read_loop(r, stop, histograms[static_cast<std::size_t>(r)]); });
    }
    Figures figures;
    bench::KeptConnection writer(port_);
    bench::KeptConnection checker(port_);
    std::mt19937_64 random(churn ? 17 : 3);
    std::uniform_int_distribution<int> pick(0, kHotChains - 1);
    const auto started = BenchClock::now();
    auto next_change = started + kChangeEvery;
    while (BenchClock::now() - started < length) {
      std::this_thread::sleep_until(next_change);
      next_change += kChangeEvery;
      if (!churn) continue;
      const int chain = pick(random);
      change(writer, chain);
      figures.after_change.add(evaluate_changed(checker, chain));
      ++figures.changes;
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    figures.seconds = std::chrono::duration<double>(BenchClock::now() - started).count();
    for (const auto& histogram : histograms) figures.readers.merge(histogram);
    return figures;
  }

 private:
  void read_loop(int reader, const std::atomic<bool>& stop, Histogram& histogram) {
    bench::KeptConnection connection(port_);
    std::mt19937_64 random(static_cast<std::uint64_t>(reader) * 7919 + 1);
    std::uniform_int_distribution<int> any_flag(0, team_.size - 1);
    std::uniform_int_distribution<int> hot_flag(0, kHotChains * kChainLength - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    while (!stop.load(std::memory_order_relaxed)) {
      const int flag = percent(random) < kHotPercent ? hot_flag(random) : any_flag(random);
      const int chain = flag / kChainLength;
      const bool hot = chain < kHotChains;
      ChainChanges* counts = hot ? &chains_[static_cast<std::size_t>(chain)] : nullptr;
      const std::int64_t done_before = counts ? counts->done.load() : 0;
      const std::string body = evaluate_body(flag, random() % 100000, team_.environment);
      const auto started = BenchClock::now();
      const auto reply = connection.call("POST", "/api/v1/evaluate", body, token_);
      histogram.add(BenchClock::now() - started);
      const std::int64_t started_after = counts ? counts->started.load() : 0;
      const auto answer = read_answer(reply, flag);
      if (!answer.evaluated) fail(fmt::format("flag-{} answered {}", flag, describe(reply)));
      if (hot && flag != chain_end(chain)) continue;
      // The states the chain passed through while the call was under way.
      const bool may_be_off = hot && (off_after(done_before) || started_after > done_before);
      const bool may_be_on = !hot || !off_after(done_before) || started_after > done_before;
      if (answer.off ? !may_be_off : !may_be_on) {
        fail(fmt::format("flag-{} answered {} after {} changes of its chain (up to {} begun)", flag,
                         describe(reply), done_before, started_after));
      }
    }
  }

  std::uint16_t port_;
  std::string admin_;
  std::string token_;
  bench::Team team_;
  std::array<ChainChanges, kHotChains> chains_;
};

// The administrator's token, and the id of a team with a system client's evaluate token.
struct Caller {
  std::string admin;
  Uuid team;
  std::string token;
};

Caller make_caller(std::uint16_t port) {
  auto admin = bench::first_admin_token(port);
  if (!admin) fail("no administrator");
  const auto team = bench::call(port, "POST", "/api/v1/teams", R"({"name":"churn-team"})", *admin);
  if (team.status != 201 && team.status != 200) fail("the team: " + describe(team));
  const auto team_id = Uuid::parse(nlohmann::json::parse(team.body).at("id").get<std::string>());
  if (!team_id) fail("the team's id: " + team.body);
  const auto client = bench::call(
      port, "POST", fmt::format("/api/v1/teams/{}/system-clients", *team_id),
      R"({"name":"churn-sdk","expiresAt":"2999-01-01T00:00:00Z","scopes":["evaluate"]})", *admin);
  if (client.status != 201 && client.status != 200) fail("the system client: " + describe(client));
  return {.admin = *admin,
          .team = *team_id,
          .token = nlohmann::json::parse(client.body).at("token").get<std::string>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: evaluate_churn <port> <database url> [flags] [seconds] [readers] "
                 "[rounds]\n";
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int flags = argc > 3 ? std::max(kHotChains * kChainLength, std::atoi(argv[3])) : 2000;
  const auto length = std::chrono::seconds(argc > 4 ? std::max(1, std::atoi(argv[4])) : 5);
  const int readers = argc > 5 ? std::max(1, std::atoi(argv[5])) : 64;
  const int rounds = argc > 6 ? std::max(1, std::atoi(argv[6])) : 2;

  const Caller caller = make_caller(port);
  auto pool = db::Pool::connect(argv[2]);
  if (!pool) fail("connect: " + (*pool ? std::string() : pool.error().debug()));
  auto team = bench::seed_evaluation_flags(**pool, caller.team, flags, kChainLength);
  bench::check((*pool)->exec("ANALYZE"), "analyze");

  Load load(port, caller.admin, caller.token, team);
  {
    // The team is read into the server's snapshot, and a change shows, before anything counts.
    bench::KeptConnection writer(port);
    bench::KeptConnection checker(port);
    load.evaluate_changed(checker, 0);
    load.change(writer, 0);
    load.evaluate_changed(checker, 0);
    load.change(writer, 0);
    load.evaluate_changed(checker, 0);
  }

  std::cout << fmt::format("flags {}  readers {}  seconds per phase {}  rounds {}\n", flags,
                           readers, length.count(), rounds);
  Histogram quiet;
  Histogram churn;
  for (int round = 0; round < rounds; ++round) {
    for (const bool changing : {false, true}) {
      const Figures figures = load.run(changing, length, readers);
      const auto& h = figures.readers;
      std::string line = fmt::format(
          "  {:<6} {:>8.0f} evaluations/s  p50 {:6.2f} ms  p99 {:6.2f} ms  max {:7.2f} ms",
          changing ? "churn" : "quiet", static_cast<double>(h.total()) / figures.seconds,
          h.quantile_ms(0.50), h.quantile_ms(0.99), h.longest_ms());
      if (changing) {
        line += fmt::format("  changes {}  writer's next evaluation p50 {:.2f} ms  max {:.2f} ms",
                            figures.changes, figures.after_change.quantile_ms(0.50),
                            figures.after_change.longest_ms());
      }
      std::cout << line << "\n" << std::flush;
      (changing ? churn : quiet).merge(h);
    }
  }
  const double ratio = churn.quantile_ms(0.99) / quiet.quantile_ms(0.99);
  const bool within = ratio <= 2.0;
  std::cout << fmt::format("p99 quiet {:.2f} ms  churn {:.2f} ms  churn/quiet {:.2f}  {}\n",
                           quiet.quantile_ms(0.99), churn.quantile_ms(0.99), ratio,
                           within ? "within the bound (2x)" : "OUT OF BOUNDS (2x)");
  return within ? 0 : 1;
}
