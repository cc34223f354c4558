// Evaluation over HTTP while flags change: the load client of bench/delivery/evaluate_churn.sh.
// It signs in to a fresh server as its first administrator, makes a team with a system client of
// the `evaluate` scope, and writes the team's flags straight into the database (bench/lib/
// evaluation_team.hpp: `flags` flags in dependency chains of 5). Then `readers` connections,
// each kept open, send POST /api/v1/evaluate back to back: in the first four phases a quarter of
// the calls for one of the 20 flags of four "hot" chains, the rest for any flag of the team; in
// the last three every call for one flag, the last of the fifth chain (flag-24), whose criterion
// has one rule group.
//
// Phases, alternated so that they see the same machine load:
//   quiet   no changes: the baseline
//   churn   every 250 ms the administrator switches the last flag of a hot chain off or on again
//           (POST /api/v1/features/{id}/emergency-disable, .../emergency-enable) through the
//           same server
//   remote  the same changes through another server process on the same database (`other
//           port`), so that the evaluating server hears of each only from its change feed
//   rename  every 250 ms the other process renames the team (PATCH /api/v1/teams/{id}): a change
//           of the team's own row, which no answer depends on
//   focus   every call for flag-24, no changes: the baseline of the two below
//   same    every 250 ms the administrator rewrites flag-24's rule group with the content it has
//           (PATCH /api/v1/rule-groups/{id}) through the same server: rows rewritten, nothing
//           any answer depends on changed
//   rules   the same rewrite, alternately with a content no call matches (answered "UNKNOWN")
//           and back to the one every call matches (answered "TARGETING_MATCH")
// Then, with the readers stopped, each phase once more with the checker's connection alone (see
// below): what a single connection sees after a change, against the same connection quiet.
//
// Every answer is checked against the flag's state: the last flag of a hot chain answers
// "STATIC" exactly while it is switched off, a flag of no hot chain never does (nothing switches
// it), and every answer is an evaluation of the flag asked for. (The dependents within a hot
// chain answer by their own splits and by what the emergency switch did to the chain's last
// flag, so they are checked only for being evaluations of theirs.) Flag-24 answers
// "TARGETING_MATCH" exactly while its rule group has the content the calls match, which the
// rules phase changes as the emergency switch changes a chain. The state a call may answer:
// each chain (and the rule group) counts the changes begun and the last change known to be heard
// by the evaluating server. A change made through that server is heard once its request
// returned (the writing process answers its own change first); one made through the other
// process once an answer of the evaluating server showed it. A call may answer the state of any
// change from the last one heard when it was sent to the last one begun when its answer came,
// never an older one: once a server has answered a change, no later call may answer what came
// before it.
//
// After each change (and every 250 ms in the quiet phase) a checker sends 10 calls on a
// connection of its own to the evaluating server, alternately for the changed flag and for the
// first flag of its chain, which depends on it: the first calls after a change. After a change
// through the same server the first of them must answer the new state; after one through the
// other process they must answer it within 1 s of the writer's request returning (the commit's
// notification, delivered by PostgreSQL, and the evaluating server's read of it), and never the
// old state again once they have answered the new one. Any wrong answer ends the run with no
// figure.
//
// Printed per phase: evaluations per second and their p50 / p99 / max; the checker's calls p50 /
// max and the p50 of the slowest of each change's first calls; for remote, how long after the
// writer's request returned an answer first showed the change (p50 / max; none when one did
// before it returned). The closing line holds each changing phase's p99 against its quiet one
// (quiet, or focus for same and rules); past twice the quiet p99 is out of bounds (exit status
// 1).
//
// Usage: evaluate_churn <port> <database url> [flags=2000] [seconds per phase=5] [readers=64]
//                       [rounds=2] [other port]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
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
constexpr int kFirstCalls = 10;
// How long after the writer's request returned the evaluating server may still answer the state
// before a change made through the other process.
constexpr auto kVisibleWithin = std::chrono::seconds(1);

// The flag every call of the focused phases is for: the last of the first chain that is not hot,
// with no dependencies of its own and four flags that depend on it.
constexpr int kFocusChain = kHotChains;

enum class Phase { quiet, churn, remote, rename, focus, same, rules };

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::quiet:
      return "quiet";
    case Phase::churn:
      return "churn";
    case Phase::remote:
      return "remote";
    case Phase::rename:
      return "rename";
    case Phase::focus:
      return "focus";
    case Phase::same:
      return "same";
    case Phase::rules:
      return "rules";
  }
  return "";
}

bool changes_flags(Phase phase) { return phase == Phase::churn || phase == Phase::remote; }
bool rewrites_rules(Phase phase) { return phase == Phase::same || phase == Phase::rules; }
// Every call of the readers for the focused flag.
bool focused(Phase phase) { return phase == Phase::focus || rewrites_rules(phase); }
// The phase whose p99 a changing one is held against.
Phase baseline_of(Phase phase) { return focused(phase) ? Phase::focus : Phase::quiet; }

[[noreturn]] void fail(const std::string& why) {
  std::cerr << why << "\n";
  std::exit(1);
}

// Each hot chain's changes (and the focused flag's rule group's), counted: `started` before a
// change is sent, `heard` once the evaluating server is known to have heard of it. Change n (from
// 1) leaves the chain's last flag off, or the rule group with the content no call matches, when
// n is odd.
struct ChainChanges {
  std::atomic<std::int64_t> started{0};
  std::atomic<std::int64_t> heard{0};
  // When the answer that made the latest change heard came back.
  std::atomic<BenchClock::time_point> heard_at{};

  void heard_of(std::int64_t change, BenchClock::time_point when) {
    std::int64_t known = heard.load();
    while (known < change) {
      if (heard.compare_exchange_weak(known, change)) {
        heard_at.store(when);
        return;
      }
    }
  }
};

bool off_after(std::int64_t changes) { return changes % 2 == 1; }

std::string evaluate_body(int flag, std::uint64_t user, const std::string& environment) {
  return fmt::format(R"({{"featureKey":"flag-{}","targetingKey":"user-{}","environmentId":"{}",)"
                     R"("context":{{"user":"user-{}","country":"NZ"}}}})",
                     flag, user, environment, user % 5);
}

// Whether the answer is a successful evaluation of the flag, whether it says "STATIC": the
// answer of a flag switched off, and whether "TARGETING_MATCH": a rule group matched the call.
struct Answer {
  bool evaluated = false;
  bool off = false;
  bool matched = false;
};

Answer read_answer(const bench::Reply& reply, int flag) {
  if (reply.status != 200) return {};
  // The answer is small; a text search keeps the client's share of the processors low.
  const std::string key = fmt::format(R"("flagKey":"flag-{}")", flag);
  if (reply.body.find(key) == std::string::npos) return {};
  return {.evaluated = true,
          .off = reply.body.find(R"("reason":"STATIC")") != std::string::npos,
          .matched = reply.body.find(R"("reason":"TARGETING_MATCH")") != std::string::npos};
}

// The rule group's two contents: the one every call matches (user IN "beta-users" OR country
// EQUALS "NZ", as the team was written with) and one no call matches.
std::string rule_group_body(bool unmatched) {
  return fmt::format(
      R"({{"logicOperator":"OR","conditions":[{{"contextKey":"user","operator":"IN",)"
      R"("value":"{}","orderIndex":0}},{{"contextKey":"country","operator":"EQUALS",)"
      R"("value":"{}","orderIndex":1}}]}})",
      unmatched ? "no-users" : "beta-users", unmatched ? "AU" : "NZ");
}

std::string describe(const bench::Reply& reply) {
  return fmt::format("{} {}", reply.status, reply.body.substr(0, 300));
}

struct Figures {
  Histogram readers;
  Histogram first_calls;
  // Per change, the slowest of the checker's first calls.
  Histogram slowest_first;
  Histogram seen_after;
  std::uint64_t changes = 0;
  double seconds = 0;
};

// What a change alters and how its answers show it: a hot chain's last flag, switched off
// ("STATIC") after an odd number of changes, or the focused flag, whose rule group matches no
// call ("TARGETING_MATCH" no longer) after an odd number of them; and the first flag of the same
// chain, which depends on the changed one.
struct Subject {
  ChainChanges* counts = nullptr;
  int chain = 0;
  int changed = 0;
  int dependent = 0;
  bool rule_group = false;

  bool shows_odd(const Answer& answer) const { return rule_group ? !answer.matched : answer.off; }
  const char* state_name(bool odd) const {
    if (rule_group) return odd ? "no match" : "its rule group's match";
    return odd ? "off" : "its split";
  }
};

class Load {
 public:
  Load(std::uint16_t port, std::optional<std::uint16_t> other_port, std::string admin,
       std::string token, bench::Team team, std::string rule_group)
      : port_(port),
        other_port_(other_port),
        admin_(std::move(admin)),
        token_(std::move(token)),
        team_(std::move(team)),
        rule_group_(std::move(rule_group)) {}

  // The flag at the end of hot chain `chain`, and the one at its start, which depends on it.
  static int chain_end(int chain) { return chain * kChainLength + kChainLength - 1; }
  static int chain_start(int chain) { return chain * kChainLength; }

  // Switches the chain's last flag through `connection`; exits when the server refuses.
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
  }

  // Rewrites the focused flag's rule group through `connection`, with the other content when
  // `alternate`, else with the one it has; exits when the server refuses.
  void rewrite(bench::KeptConnection& connection, bool alternate) {
    std::int64_t number = group_.started.load();
    if (alternate) group_.started.store(++number);
    const auto reply = connection.call("PATCH", fmt::format("/api/v1/rule-groups/{}", rule_group_),
                                       rule_group_body(off_after(number)), admin_);
    if (reply.status != 200) fail("the rule group's rewrite answered " + describe(reply));
  }

  // Renames the team through `connection`; exits when the server refuses.
  void rename(bench::KeptConnection& connection) {
    const auto reply =
        connection.call("PATCH", fmt::format("/api/v1/teams/{}", team_.id),
                        fmt::format(R"({{"name":"churn-team-{}"}})", ++renames_ % 2), admin_);
    if (reply.status != 200) fail("the rename answered " + describe(reply));
  }

  // The checker's calls after a change of `subject` (or none) whose writer's request returned at
  // `returned`: `kFirstCalls` calls, alternately for the changed flag and for the first flag of
  // its chain. The changed flag must answer the latest change at once when `at_once`, else
  // within kVisibleWithin of `returned` (calls go on until it has), and never the state before
  // it once it has.
  void first_calls(bench::KeptConnection& connection, const Subject& subject, bool at_once,
                   BenchClock::time_point returned, Figures& figures) {
    auto& counts = *subject.counts;
    const std::int64_t latest = counts.started.load();
    const bool odd = off_after(latest);
    bool seen = at_once || counts.heard.load() == latest;
    BenchClock::duration slowest{};
    for (int call = 0; call < kFirstCalls || !seen; ++call) {
      const int flag = call % 2 == 0 || !seen ? subject.changed : subject.dependent;
      const auto sent = BenchClock::now();
      const auto reply = connection.call("POST", "/api/v1/evaluate",
                                         evaluate_body(flag, 1, team_.environment), token_);
      const auto answered = BenchClock::now();
      figures.first_calls.add(answered - sent);
      slowest = std::max(slowest, answered - sent);
      const auto answer = read_answer(reply, flag);
      if (!answer.evaluated) fail(fmt::format("flag-{} answered {}", flag, describe(reply)));
      if (flag != subject.changed) continue;
      if (subject.shows_odd(answer) == odd) {
        seen = true;
        counts.heard_of(latest, answered);
        continue;
      }
      if (seen) {
        fail(fmt::format("flag-{} answered {} after its change {} had shown (expected {})", flag,
                         describe(reply), latest, subject.state_name(odd)));
      }
      if (answered - returned > kVisibleWithin) {
        fail(fmt::format(
            "flag-{} still answered {} {} ms after its change {} returned", flag, describe(reply),
            std::chrono::duration_cast<std::chrono::milliseconds>(answered - returned).count(),
            latest));
      }
    }
    figures.slowest_first.add(slowest);
    // A reader may have seen the change before the writer's request returned.
    if (!at_once) figures.seen_after.add(std::max(counts.heard_at.load() - returned, {}));
  }

  Figures run(Phase phase, std::chrono::seconds length, int readers) {
    if (phase == Phase::remote || phase == Phase::rename) {
      if (!other_port_) fail("no other server to write through");
    }
    std::atomic<bool> stop{false};
    std::vector<Histogram> histograms(static_cast<std::size_t>(readers));
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
      threads.emplace_back([&, r] {
        read_loop(r, focused(phase), stop, histograms[static_cast<std::size_t>(r)]);
      });
    }
    Figures figures;
    bench::KeptConnection writer(phase == Phase::remote || phase == Phase::rename ? *other_port_
                                                                                  : port_);
    bench::KeptConnection checker(port_);
    std::mt19937_64 random(17 + static_cast<int>(phase));
    std::uniform_int_distribution<int> pick(0, kHotChains - 1);
    const auto started = BenchClock::now();
    auto next_change = started + kChangeEvery;
    while (BenchClock::now() - started < length) {
      std::this_thread::sleep_until(next_change);
      next_change = std::max(next_change + kChangeEvery, BenchClock::now());
      const Subject subject = focused(phase) ? group_subject() : chain_subject(pick(random));
      if (changes_flags(phase)) {
        change(writer, subject.chain);
        // The writing process answers its own change before its request returns.
        if (phase == Phase::churn) {
          subject.counts->heard_of(subject.counts->started.load(), BenchClock::now());
        }
        ++figures.changes;
      } else if (rewrites_rules(phase)) {
        rewrite(writer, phase == Phase::rules);
        subject.counts->heard_of(subject.counts->started.load(), BenchClock::now());
        ++figures.changes;
      } else if (phase == Phase::rename) {
        rename(writer);
        ++figures.changes;
      }
      first_calls(checker, subject, phase != Phase::remote, BenchClock::now(), figures);
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    figures.seconds = std::chrono::duration<double>(BenchClock::now() - started).count();
    for (const auto& histogram : histograms) figures.readers.merge(histogram);
    return figures;
  }

 private:
  Subject chain_subject(int chain) {
    return {.counts = &chains_[static_cast<std::size_t>(chain)],
            .chain = chain,
            .changed = chain_end(chain),
            .dependent = chain_start(chain),
            .rule_group = false};
  }
  Subject group_subject() {
    return {.counts = &group_,
            .chain = kFocusChain,
            .changed = chain_end(kFocusChain),
            .dependent = chain_start(kFocusChain),
            .rule_group = true};
  }

  // Calls for any flag of the team (a quarter of them for the hot chains), or when `focus` for
  // the focused flag alone, each answer checked against what its subject's changes allow.
  void read_loop(int reader, bool focus, const std::atomic<bool>& stop, Histogram& histogram) {
    bench::KeptConnection connection(port_);
    std::mt19937_64 random(static_cast<std::uint64_t>(reader) * 7919 + 1);
    std::uniform_int_distribution<int> any_flag(0, team_.size - 1);
    std::uniform_int_distribution<int> hot_flag(0, kHotChains * kChainLength - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    const Subject group = group_subject();
    while (!stop.load(std::memory_order_relaxed)) {
      int flag = group.changed;
      if (!focus) flag = percent(random) < kHotPercent ? hot_flag(random) : any_flag(random);
      const int chain = flag / kChainLength;
      const bool hot = chain < kHotChains;
      std::optional<Subject> subject;
      if (focus) {
        subject = group;
      } else if (hot) {
        subject = chain_subject(chain);
      }
      ChainChanges* counts = subject ? subject->counts : nullptr;
      const std::int64_t heard_before = counts ? counts->heard.load() : 0;
      const std::string body = evaluate_body(flag, random() % 100000, team_.environment);
      const auto started = BenchClock::now();
      const auto reply = connection.call("POST", "/api/v1/evaluate", body, token_);
      histogram.add(BenchClock::now() - started);
      const std::int64_t started_after = counts ? counts->started.load() : 0;
      const auto answer = read_answer(reply, flag);
      if (!answer.evaluated) fail(fmt::format("flag-{} answered {}", flag, describe(reply)));
      if (!subject) {
        if (answer.off) fail(fmt::format("flag-{} answered {}", flag, describe(reply)));
        continue;
      }
      if (flag != subject->changed) continue;
      const bool odd = subject->shows_odd(answer);
      // The changes from the last one heard to the last one begun, each leaving its own state.
      const bool settled = started_after == heard_before;
      if (settled && odd != off_after(heard_before)) {
        fail(fmt::format(
            "flag-{} answered {} after {} changes of its {} were heard (none begun since)", flag,
            describe(reply), heard_before, subject->rule_group ? "rules" : "chain"));
      }
      // The answer of the one change begun and not yet known heard: the server has heard of it.
      if (started_after == heard_before + 1 && odd == off_after(started_after)) {
        counts->heard_of(started_after, BenchClock::now());
      }
    }
  }

  std::uint16_t port_;
  std::optional<std::uint16_t> other_port_;
  std::string admin_;
  std::string token_;
  bench::Team team_;
  std::string rule_group_;
  std::array<ChainChanges, kHotChains> chains_;
  ChainChanges group_;
  int renames_ = 0;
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
                 "[rounds] [other port]\n";
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int flags = argc > 3 ? std::max(kHotChains * kChainLength, std::atoi(argv[3])) : 2000;
  const auto length = std::chrono::seconds(argc > 4 ? std::max(1, std::atoi(argv[4])) : 5);
  const int readers = argc > 5 ? std::max(1, std::atoi(argv[5])) : 64;
  const int rounds = argc > 6 ? std::max(1, std::atoi(argv[6])) : 2;
  const std::optional<std::uint16_t> other_port =
      argc > 7 ? std::optional(static_cast<std::uint16_t>(std::atoi(argv[7]))) : std::nullopt;

  const Caller caller = make_caller(port);
  auto pool = db::Pool::connect(argv[2]);
  if (!pool) fail("connect: " + (*pool ? std::string() : pool.error().debug()));
  auto team = bench::seed_evaluation_flags(**pool, caller.team, flags, kChainLength);
  bench::check((*pool)->exec("ANALYZE"), "analyze");

  std::vector<Phase> phases{Phase::quiet, Phase::churn};
  if (other_port) {
    phases.push_back(Phase::remote);
    phases.push_back(Phase::rename);
  }
  phases.insert(phases.end(), {Phase::focus, Phase::same, Phase::rules});
  const auto place_of = [&](Phase phase) {
    return static_cast<std::size_t>(std::ranges::find(phases, phase) - phases.begin());
  };
  // The rule group of the focused flag's criterion in the environment the calls name.
  auto group = (*pool)->exec(
      "SELECT g.id FROM rule_groups g JOIN feature_stage_criteria c ON c.id = g.criteria_id "
      "JOIN features_pipeline_stages s ON s.id = c.stage_id WHERE s.feature_id = $1 "
      "AND s.environment_id = $2::uuid",
      team.flags[static_cast<std::size_t>(Load::chain_end(kFocusChain))], team.environment);
  bench::check(group, "rule group");
  if (group->size() != 1) fail("the focused flag has no single rule group");
  const std::string rule_group = (*group)[0][0].as<std::string>();
  Load load(port, other_port, caller.admin, caller.token, team, rule_group);
  {
    // The team is read into the server's snapshot, and a change through each server shows,
    // before anything counts.
    for (const Phase phase : phases) load.run(phase, std::chrono::seconds(1), 0);
  }

  std::cout << fmt::format("flags {}  readers {}  seconds per phase {}  rounds {}\n", flags,
                           readers, length.count(), rounds);
  std::vector<Histogram> loaded(phases.size());
  std::vector<Histogram> alone(phases.size());
  const auto report = [&](Phase phase, const Figures& figures, bool with_readers) {
    std::string line = fmt::format("  {:<6}", phase_name(phase));
    if (with_readers) {
      const auto& h = figures.readers;
      line +=
          fmt::format(" {:>8.0f} evaluations/s  p50 {:6.2f} ms  p99 {:6.2f} ms  max {:7.2f} ms ",
                      static_cast<double>(h.total()) / figures.seconds, h.quantile_ms(0.50),
                      h.quantile_ms(0.99), h.longest_ms());
    }
    const auto& first = figures.first_calls;
    line += fmt::format(" checker p50 {:.2f} ms  max {:.2f} ms, slowest of {} p50 {:.2f} ms",
                        first.quantile_ms(0.50), first.longest_ms(), kFirstCalls,
                        figures.slowest_first.quantile_ms(0.50));
    if (figures.changes > 0) line += fmt::format("  changes {}", figures.changes);
    if (phase == Phase::remote) {
      line += fmt::format("  seen after p50 {:.2f} ms  max {:.2f} ms",
                          figures.seen_after.quantile_ms(0.50), figures.seen_after.longest_ms());
    }
    std::cout << line << "\n" << std::flush;
  };
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t p = 0; p < phases.size(); ++p) {
      const Figures figures = load.run(phases[p], length, readers);
      report(phases[p], figures, true);
      loaded[p].merge(figures.readers);
    }
  }
  std::cout << "  one connection alone:\n";
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const Figures figures = load.run(phases[p], length, 0);
    report(phases[p], figures, false);
    alone[p].merge(figures.slowest_first);
  }

  bool within = true;
  std::string closing = "p99";
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const std::size_t baseline = place_of(baseline_of(phases[p]));
    closing += fmt::format("  {} {:.2f} ms", phase_name(phases[p]), loaded[p].quantile_ms(0.99));
    if (baseline == p) continue;
    const double ratio = loaded[p].quantile_ms(0.99) / loaded[baseline].quantile_ms(0.99);
    within = within && ratio <= 2.0;
    closing += fmt::format(" ({:.2f}x)", ratio);
  }
  closing += fmt::format("  one connection, slowest of the first {} calls p50:", kFirstCalls);
  for (std::size_t p = 0; p < phases.size(); ++p) {
    closing += fmt::format("  {} {:.2f} ms", phase_name(phases[p]), alone[p].quantile_ms(0.50));
  }
  std::cout << closing << "  " << (within ? "within the bound (2x)" : "OUT OF BOUNDS (2x)") << "\n";
  return within ? 0 : 1;
}
