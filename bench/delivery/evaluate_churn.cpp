// Evaluation over HTTP while flags change: the load client of bench/delivery/evaluate_churn.sh.
// It signs in to a fresh server as its first administrator, makes a team with a system client of
// the `evaluate` scope, and writes the team's flags straight into the database (bench/lib/
// evaluation_team.hpp: `flags` flags in dependency chains of 5). Then `readers` connections,
// each kept open, send POST /api/v1/evaluate back to back: in the first four phases a quarter of
// the calls for one of the 20 flags of four "hot" chains, the rest for any flag of the team; in
// the last three every call for one flag, the last but one of the fifth chain (flag-23): it
// depends on one flag (flag-24), three flags depend on it, and its criterion has one rule group.
// The connections are driven by one thread per processor the client may run on, each an event
// loop over its share with one call in flight per connection, so that the client keeps up with
// a server on as many processors as its own (a thread per connection spent more of them
// switching threads than checking answers).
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
//   focus   every call for flag-23, no changes: the baseline of the two below
//   same    every 250 ms the administrator rewrites flag-23's rule group with the content it has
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
// flag, so they are checked only for being evaluations of theirs.) Flag-23's calls are for 64
// users whose calls its rule group matches (flag-24, which it depends on, passes for them); each
// user's answer in both contents of the rule group is learnt before the phases (asked twice,
// checked to say "TARGETING_MATCH" while the rule group has the content the calls match and not
// while it has the other), and every answer of the focused phases must be byte for byte one of
// the two, the one of a state the rule group's changes allow, which the rules phase changes as
// the emergency switch changes a chain. The state a call may answer:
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
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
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

// The flag every call of the focused phases is for: the last but one of the first chain that is
// not hot, which depends on one flag (as a flag with a prerequisite does) and has three that
// depend on it.
constexpr int kFocusChain = kHotChains;
constexpr int kFocusFlag = kFocusChain * kChainLength + kChainLength - 2;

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

Answer read_answer(int status, std::string_view body, std::string_view flag_key) {
  if (status != 200) return {};
  // The answer is small; a text search keeps the client's share of the processors low.
  if (body.find(flag_key) == std::string_view::npos) return {};
  return {.evaluated = true,
          .off = body.find(R"("reason":"STATIC")") != std::string_view::npos,
          .matched = body.find(R"("reason":"TARGETING_MATCH")") != std::string_view::npos};
}

std::string flag_key_text(int flag) { return fmt::format(R"("flagKey":"flag-{}")", flag); }

Answer read_answer(const bench::Reply& reply, int flag) {
  return read_answer(reply.status, reply.body, flag_key_text(flag));
}

// A whole answer at the start of `bytes`: its status, its body and how many bytes it takes.
struct Framed {
  int status = 0;
  std::string_view body;
  std::size_t size = 0;
};

// None while the answer has not fully come. Every answer of the readers carries a Content-Length
// (evaluation answers do); one without ends the run.
std::optional<Framed> framed_answer(std::string_view bytes) {
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  const std::string_view head = bytes.substr(0, head_end + 2);
  constexpr std::string_view kLength = "content-length:";
  std::optional<std::size_t> length;
  for (auto line = head.find("\r\n"); line != std::string_view::npos && !length;
       line = head.find("\r\n", line + 2)) {
    const std::string_view rest = head.substr(line + 2);
    if (rest.size() > kLength.size() &&
        std::equal(kLength.begin(), kLength.end(), rest.begin(), [](char name, char got) {
          return name == std::tolower(static_cast<unsigned char>(got));
        })) {
      length = std::strtoull(rest.data() + kLength.size(), nullptr, 10);
    }
  }
  if (!length) fail("an answer without a Content-Length: " + std::string(head));
  if (bytes.size() < head_end + 4 + *length) return std::nullopt;
  return Framed{.status = head.size() > 12 ? std::atoi(head.data() + 9) : 0,
                .body = bytes.substr(head_end + 4, *length),
                .size = head_end + 4 + *length};
}

// The calls of the focused phases, each for the focused flag on behalf of one of this many
// users, whose answers in each state of the rule group are learnt before the phases run.
constexpr std::size_t kFocusUsers = 64;

// One kept connection of the readers, driven by a load thread's event loop: the call in flight
// and what its answer is checked against.
struct ReaderConnection {
  int fd = -1;
  std::string request;
  std::array<char, 16 * 1024> received{};
  std::size_t filled = 0;
  int flag = 0;
  int user = 0;
  // The changes of the call's subject heard when it was sent (none without a subject).
  ChainChanges* counts = nullptr;
  std::int64_t heard_before = 0;
  BenchClock::time_point sent{};
};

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
  // The readers' connections are driven by `load_threads` threads.
  Load(std::uint16_t port, std::optional<std::uint16_t> other_port, std::string admin,
       std::string token, bench::Team team, std::string rule_group, int load_threads)
      : port_(port),
        other_port_(other_port),
        admin_(std::move(admin)),
        token_(std::move(token)),
        team_(std::move(team)),
        rule_group_(std::move(rule_group)),
        load_threads_(std::max(1, load_threads)) {
    request_prefix_ = fmt::format(
        "POST /api/v1/evaluate HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: ",
        token_);
    for (int flag = 0; flag < team_.size; ++flag) flag_keys_.push_back(flag_key_text(flag));
  }

  // Learns each focus user's answer in both states of the rule group, through the rewrites of
  // the rules phase (two: the rule group ends as it began), each checked for what its state
  // means and for being the same when asked again: the answers the focused phases' calls are
  // compared with byte for byte. The focus users are the first whose calls the rule group
  // matches (the focused flag's dependency passes for them).
  void learn_focus_answers() {
    bench::KeptConnection connection(port_);
    const Subject group = group_subject();
    const auto ask = [&](int user) {
      const std::string body = focus_body(user);
      const auto reply = connection.call("POST", "/api/v1/evaluate", body, token_);
      const auto again = connection.call("POST", "/api/v1/evaluate", body, token_);
      if (again.status != reply.status || again.body != reply.body) {
        fail(fmt::format("flag-{} answered {} and then {}", group.changed, describe(reply),
                         describe(again)));
      }
      return reply;
    };
    for (int user = 0; focus_users_.size() < kFocusUsers; ++user) {
      if (user == 100 * kFocusUsers) fail("the focused flag matches too few users");
      const auto reply = ask(user);
      const auto answer = read_answer(reply, group.changed);
      if (!answer.evaluated || answer.off) {
        fail(fmt::format("flag-{} answered {}", group.changed, describe(reply)));
      }
      if (!answer.matched) continue;
      focus_users_.push_back(user);
      focus_answers_.push_back({reply.body, {}});
      const std::string body = focus_body(user);
      focus_requests_.push_back(fmt::format("{}{}\r\n\r\n{}", request_prefix_, body.size(), body));
    }
    rewrite(connection, true);
    group_.heard_of(group_.started.load(), BenchClock::now());
    for (std::size_t u = 0; u < focus_users_.size(); ++u) {
      const auto reply = ask(focus_users_[u]);
      const auto answer = read_answer(reply, group.changed);
      if (!answer.evaluated || answer.off || answer.matched) {
        fail(fmt::format("flag-{} answered {} (expected {})", group.changed, describe(reply),
                         group.state_name(true)));
      }
      focus_answers_[u][1] = reply.body;
    }
    rewrite(connection, true);
    group_.heard_of(group_.started.load(), BenchClock::now());
  }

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
    // For the focused flag one whose calls its rule group matches.
    const int user = subject.rule_group ? focus_users_.front() : 1;
    for (int call = 0; call < kFirstCalls || !seen; ++call) {
      const int flag = call % 2 == 0 || !seen ? subject.changed : subject.dependent;
      const auto sent = BenchClock::now();
      const auto reply = connection.call(
          "POST", "/api/v1/evaluate",
          evaluate_body(flag, static_cast<std::uint64_t>(user), team_.environment), token_);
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
    const int drivers = std::min(readers, load_threads_);
    std::vector<Histogram> histograms(static_cast<std::size_t>(drivers));
    std::vector<std::thread> threads;
    for (int t = 0, first = 0; t < drivers; ++t) {
      const int count = readers / drivers + (t < readers % drivers ? 1 : 0);
      threads.emplace_back([&, t, first, count] {
        drive(first, count, focused(phase), stop, histograms[static_cast<std::size_t>(t)]);
      });
      first += count;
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
  std::string focus_body(int user) const {
    return evaluate_body(kFocusFlag, static_cast<std::uint64_t>(user), team_.environment);
  }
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
            .changed = kFocusFlag,
            .dependent = chain_start(kFocusChain),
            .rule_group = true};
  }

  // Calls for any flag of the team (a quarter of them for the hot chains), or when `focus` for
  // the focused flag alone, each answer checked against what its subject's changes allow. One
  // thread drives `count` kept connections (readers `first` ..) with one call in flight on each,
  // so that the load costs a few threads' work, not a switch between threads per call.
  void drive(int first, int count, bool focus, const std::atomic<bool>& stop,
             Histogram& histogram) {
    std::mt19937_64 random(static_cast<std::uint64_t>(first) * 7919 + 1);
    const int events_fd = ::epoll_create1(0);
    if (events_fd < 0) fail("epoll_create1");
    std::vector<std::unique_ptr<ReaderConnection>> connections;
    for (int c = 0; c < count; ++c) {
      auto connection = std::make_unique<ReaderConnection>();
      connection->fd = bench::connect_to(port_);
      if (connection->fd < 0) fail("a reader could not connect");
      ::fcntl(connection->fd, F_SETFL, ::fcntl(connection->fd, F_GETFL) | O_NONBLOCK);
      epoll_event wanted{.events = EPOLLIN, .data = {.ptr = connection.get()}};
      if (::epoll_ctl(events_fd, EPOLL_CTL_ADD, connection->fd, &wanted) != 0) fail("epoll_ctl");
      begin_call(*connection, focus, random);
      connections.push_back(std::move(connection));
    }
    std::array<epoll_event, 64> ready{};
    while (!stop.load(std::memory_order_relaxed)) {
      const int n = ::epoll_wait(events_fd, ready.data(), static_cast<int>(ready.size()), 20);
      for (int e = 0; e < n; ++e) {
        auto& connection =
            *static_cast<ReaderConnection*>(ready[static_cast<std::size_t>(e)].data.ptr);
        const auto got = ::recv(connection.fd, connection.received.data() + connection.filled,
                                connection.received.size() - connection.filled, 0);
        if (got <= 0) {
          if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          fail(fmt::format("flag-{}: the connection ended before its answer", connection.flag));
        }
        connection.filled += static_cast<std::size_t>(got);
        const auto answer =
            framed_answer(std::string_view(connection.received.data(), connection.filled));
        if (!answer) {
          if (connection.filled == connection.received.size()) fail("an answer too long");
          continue;
        }
        histogram.add(BenchClock::now() - connection.sent);
        check_call(connection, answer->status, answer->body, focus);
        // One call in flight: nothing may follow its answer.
        if (answer->size != connection.filled) fail("bytes after an answer");
        connection.filled = 0;
        if (!stop.load(std::memory_order_relaxed)) begin_call(connection, focus, random);
      }
    }
    for (const auto& connection : connections) ::close(connection->fd);
    ::close(events_fd);
  }

  // Picks the next call of `connection` and sends it.
  void begin_call(ReaderConnection& connection, bool focus, std::mt19937_64& random) {
    const Subject group = group_subject();
    if (focus) {
      connection.flag = group.changed;
      connection.user = static_cast<int>(random() % kFocusUsers);  // the index of a focus user
      connection.counts = group.counts;
    } else {
      const auto pick = random();
      const int flag = static_cast<int>(pick % 100) < kHotPercent
                           ? static_cast<int>((pick >> 8) % (kHotChains * kChainLength))
                           : static_cast<int>((pick >> 8) % static_cast<std::uint64_t>(team_.size));
      connection.flag = flag;
      const int chain = flag / kChainLength;
      connection.counts = chain < kHotChains ? chain_subject(chain).counts : nullptr;
      connection.request = request_prefix_;
      const std::string body = evaluate_body(flag, (pick >> 40) % 100000, team_.environment);
      fmt::format_to(std::back_inserter(connection.request), "{}\r\n\r\n{}", body.size(), body);
    }
    connection.heard_before = connection.counts ? connection.counts->heard.load() : 0;
    const std::string& request =
        focus ? focus_requests_[static_cast<std::size_t>(connection.user)] : connection.request;
    connection.sent = BenchClock::now();
    if (!bench::send_all(connection.fd, request)) fail("a reader could not send its call");
  }

  // Checks the answer of the call in flight on `connection`: an evaluation of the flag asked
  // for, in a state its subject's changes allow (for the focused flag, byte for byte the answer
  // learnt for its user in that state).
  void check_call(const ReaderConnection& connection, int status, std::string_view body,
                  bool focus) {
    const int flag = connection.flag;
    const auto describe_answer = [&] { return fmt::format("{} {}", status, body.substr(0, 300)); };
    bool odd = false;
    if (focus) {
      const auto& learnt = focus_answers_[static_cast<std::size_t>(connection.user)];
      if (status != 200 || (body != learnt[0] && body != learnt[1])) {
        fail(fmt::format("flag-{} answered {}, the answer of neither state of its rules", flag,
                         describe_answer()));
      }
      odd = body == learnt[1];
    } else {
      const auto answer = read_answer(status, body, flag_keys_[static_cast<std::size_t>(flag)]);
      if (!answer.evaluated) fail(fmt::format("flag-{} answered {}", flag, describe_answer()));
      if (connection.counts == nullptr) {
        if (answer.off) fail(fmt::format("flag-{} answered {}", flag, describe_answer()));
        return;
      }
      if (flag != chain_end(flag / kChainLength)) return;
      odd = answer.off;
    }
    ChainChanges& counts = *connection.counts;
    const std::int64_t heard_before = connection.heard_before;
    const std::int64_t started_after = counts.started.load();
    // The changes from the last one heard to the last one begun, each leaving its own state.
    const bool settled = started_after == heard_before;
    if (settled && odd != off_after(heard_before)) {
      fail(fmt::format(
          "flag-{} answered {} after {} changes of its {} were heard (none begun since)", flag,
          describe_answer(), heard_before, focus ? "rules" : "chain"));
    }
    // The answer of the one change begun and not yet known heard: the server has heard of it.
    if (started_after == heard_before + 1 && odd == off_after(started_after)) {
      counts.heard_of(started_after, BenchClock::now());
    }
  }

  std::uint16_t port_;
  std::optional<std::uint16_t> other_port_;
  std::string admin_;
  std::string token_;
  bench::Team team_;
  std::string rule_group_;
  int load_threads_;
  // The request line and headers of an evaluation up to its Content-Length's value.
  std::string request_prefix_;
  // `"flagKey":"flag-<n>"` of each flag, as its answers hold it.
  std::vector<std::string> flag_keys_;
  // The focused phases' requests, one per focus user, and each one's answer while the rule
  // group matches (0) and while it matches no call (1).
  std::vector<int> focus_users_;
  std::vector<std::string> focus_requests_;
  std::vector<std::array<std::string, 2>> focus_answers_;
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
      team.flags[static_cast<std::size_t>(kFocusFlag)], team.environment);
  bench::check(group, "rule group");
  if (group->size() != 1) fail("the focused flag has no single rule group");
  const std::string rule_group = (*group)[0][0].as<std::string>();
  // One thread drives the readers' connections per processor the client may run on.
  cpu_set_t processors;
  CPU_ZERO(&processors);
  const int load_threads = ::sched_getaffinity(0, sizeof processors, &processors) == 0
                               ? CPU_COUNT(&processors)
                               : static_cast<int>(std::thread::hardware_concurrency());
  Load load(port, other_port, caller.admin, caller.token, team, rule_group, load_threads);
  load.learn_focus_answers();
  {
    // The team is read into the server's snapshot, and a change through each server shows,
    // before anything counts.
    for (const Phase phase : phases) load.run(phase, std::chrono::seconds(1), 0);
  }

  std::cout << fmt::format(
      "flags {}  readers {} (on {} load threads)  seconds per phase {}  rounds {}\n", flags,
      readers, std::min(readers, load_threads), length.count(), rounds);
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
