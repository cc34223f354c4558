// What the update stream writes about nodes, on a real database: the subscriber's row, the
// heartbeat status at most once a minute, and a relay's reports with every limit that protects
// the store (rate, size, team, repeats, the 50 s rule, statement size, refused rows), the
// recorder slot, and the registration status a relay learns from its reports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/clock.hpp"
#include "database/delivery/client.hpp"
#include "database/delivery/edge_node.hpp"
#include "database/delivery/edge_relay.hpp"
#include "db/feature_evaluation_fixture.hpp"
#include "grpc/node_report.hpp"
#include "logic/delivery/credential_cache.hpp"
#include "support/log_capture.hpp"
#include "wire/feature_update.hpp"

namespace quorvel::node_report_test {
namespace {

using namespace std::chrono;
using SteadyTime = steady_clock::time_point;

// Warnings whose text begins with `head` (the rest carries the database's own message).
std::size_t warnings_starting(const testing::LogCapture& logs, std::string_view head) {
  std::size_t found = 0;
  for (const testing::LogRecord& record : logs.records()) {
    // The level is checked as well as the text, so a record with the same beginning logged at
    // another level is not counted.
    if (record.level == spdlog::level::warn && record.message.starts_with(head)) ++found;
  }
  return found;
}

// Drives a real NodeRecorder with injected time and task spawning. Recording may go on after a
// handler returns, so a test calls settle() before it reads rows or sent messages. Two clocks are
// separate: advance() moves the steady time behind the rate and repeat limits, while the wall
// clock stays fixed and gives last_synced_at its base.
class NodeReportTest : public testing::FeatureEvaluationDatabaseTest {
 protected:
  // Tasks run on a pool unless queued, when a test runs them itself.
  enum class Spawning { Pool, Queued };

  void SetUp() override { start(Spawning::Pool); }

  // Tasks capture this fixture, and blocking_ is declared before mutex_ and settled_, so it
  // outlives them in destruction. A task still running at that point would use a destroyed mutex,
  // which is why the tasks are waited for here.
  void TearDown() override { settle(); }

  // Replaces recorder_. A stream keeps the recorder it was created with, so a test that wants the
  // other spawning mode must call this before stream().
  void start(Spawning spawning) {
    spawning_ = spawning;
    recorder_ = std::make_shared<rpc::NodeRecorder>(
        std::make_shared<const db::EdgeNodeRepository>(pool_),
        std::make_shared<const db::EdgeRelayRepository>(pool_),
        std::make_shared<const logic::SdkClientCache>(pool_, nullptr),
        rpc::NodeRecorder::Options{
            .spawn = [this](std::function<void()> task) { spawn(std::move(task)); },
            .steady_now = [this] { return SteadyTime(steady_offset_.load()); },
            .clock = clock_,
            .relay_check_limit = milliseconds(300)});
  }

  void spawn(std::function<void()> task) {
    // In queued mode nothing runs until settle() is called, so a test can hand in several reports
    // while the first is still unrecorded.
    if (spawning_ == Spawning::Queued) {
      std::lock_guard lock(mutex_);
      queued_.push_back(std::move(task));
      return;
    }
    ++pending_;
    blocking_.post([this, task = std::move(task)] {
      // The task runs before the lock is taken: it may send through the stream's callback, which
      // locks the same non-recursive mutex and would deadlock.
      task();
      std::lock_guard lock(mutex_);
      --pending_;
      settled_.notify_all();
    });
  }

  // Waits for every pooled task, or runs the queued ones (and what they queue) in order.
  void settle() {
    // This branch leaves only through the return on an empty queue, so the wait further down
    // belongs to pooled tasks alone.
    if (spawning_ == Spawning::Queued) {
      while (true) {
        std::function<void()> task;
        {
          std::lock_guard lock(mutex_);
          if (queued_.empty()) return;
          task = std::move(queued_.front());
          queued_.pop_front();
        }
        // The lock is released by now, since a task that spawns another one comes back into
        // spawn(), which takes mutex_ to queue it.
        task();
      }
    }
    std::unique_lock lock(mutex_);
    // The limit turns a stuck task into a failed test instead of an endless wait. A failed ASSERT
    // returns from settle() only; the calling test goes on.
    ASSERT_TRUE(settled_.wait_for(lock, seconds(20), [this] { return pending_ == 0; }));
  }

  // Moves steady time only; clock_ does not follow. The load and the store are two steps, which is
  // enough because only the test's own thread advances time.
  void advance(seconds by) { steady_offset_.store(steady_offset_.load() + by); }

  // With the default `told`, the relay counts as already informed that it is registered, so a
  // report from a registered relay causes no status message. Pass another value to test an
  // announcement.
  std::unique_ptr<rpc::StreamNodeRecording> stream(
      const Uuid& client, std::string_view node_id, bool is_relay,
      rpc::RelayRegistration told = rpc::RelayRegistration::Registered) {
    rpc::NodeIdentity identity = rpc::build_node_identity(
        client, node_id, config::IpAddress::parse("192.0.2.10"));
    // build_node_identity is not told what kind of stream this is, so a relay's role is set here,
    // before the identity moves into the recording.
    if (is_relay) identity.role = "relay";
    auto state = std::make_shared<rpc::RelayState>();
    state->last_registration = told;
    return std::make_unique<rpc::StreamNodeRecording>(
        recorder_, std::move(identity), is_relay, state, [this](cindral::FeatureUpdate update) {
          // The callback can run on a pool thread while the test reads sent_, so both sides take
          // the lock.
          std::lock_guard lock(mutex_);
          sent_.push_back(std::move(update));
          return true;
        });
  }

  // Each row gets the same node_id, 'relay', whatever node the key ends with; the tests tell
  // relays apart by node_key alone.
  void register_relay(const std::string& node_key, const Uuid& client, const Uuid& team) {
    run("INSERT INTO edge_relays (node_key, client_id, node_id, team_id) "
        "VALUES ($1, $2, 'relay', $3)",
        node_key, client, team);
  }

  static cindral::ChildNode child(const Uuid& client, std::string node_id,
                                  std::string peer_addr = "") {
    cindral::ChildNode node;
    node.set_client_id(client.to_string());
    node.set_node_id(std::move(node_id));
    node.set_peer_addr(std::move(peer_addr));
    return node;
  }

  static cindral::NodeReport report(std::vector<cindral::ChildNode> children) {
    cindral::NodeReport out;
    for (auto& node : children) *out.add_children() = std::move(node);
    return out;
  }

  // `count` children of `client` named n0000, n0001, ...
  static cindral::NodeReport numbered(const Uuid& client, int count, std::string_view prefix) {
    cindral::NodeReport out;
    // The index is padded to five digits, so the order of the names as text is also their numeric
    // order: prefix "n" and index 500 give n00500.
    for (int i = 0; i < count; ++i) {
      *out.add_children() = child(client, fmt::format("{}{:05}", prefix, i));
    }
    return out;
  }

  // A column name cannot be a bound parameter, so it is formatted into the statement; pass
  // literals only. The cast to text lets booleans and timestamps be compared as strings, and an
  // SQL NULL comes back as "NULL".
  std::string column(const std::string& node_key, std::string_view name) {
    return scalar(fmt::format("SELECT {}::text FROM edge_nodes WHERE node_key = $1", name),
                  node_key);
  }

  long rows() { return count("SELECT COUNT(*) FROM edge_nodes"); }

  // Returns a copy made under the lock, so the caller can inspect it while later sends append to
  // the original.
  std::vector<cindral::FeatureUpdate> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  // Stands at 2023-11-14 22:13:20 UTC throughout. A config age of 5000 ms therefore gives a
  // last_synced_at of 22:13:15.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(Timestamp(seconds(1'700'000'000)));
  // The whole steady time the recorder sees, not an offset added to the real clock: it changes
  // only through advance(), so the tests need no sleeping. It is atomic because pool threads may
  // read it.
  std::atomic<steady_clock::duration> steady_offset_{hours(1)};
  Spawning spawning_ = Spawning::Pool;
  BlockingPool blocking_{4};
  std::mutex mutex_;
  std::condition_variable settled_;
  // Pooled tasks posted and not yet finished; queued tasks are not counted here.
  int pending_ = 0;
  std::deque<std::function<void()>> queued_;
  std::vector<cindral::FeatureUpdate> sent_;
  std::shared_ptr<rpc::NodeRecorder> recorder_;

  // These initialisers insert rows and run in declaration order: teams come first, then the
  // environment, then the clients that refer to both. Reordering the members would pass on ids
  // that are not set yet.
  Uuid team_ = add_team("edge");
  Uuid other_team_ = add_team("other");
  Uuid env_ = add_environment(team_, "production");
  Uuid relay_client_ = add_sdk_client(team_, env_, "relay");
  Uuid edge_client_ = add_sdk_client(team_, env_, "edge");
  // A client that exists but belongs to the other team, for the case where a relay reports a child
  // it has no claim to.
  Uuid foreign_client_ = add_sdk_client(other_team_, add_environment(other_team_, "prod"), "x");
  // The key that relay_client_ gets when it subscribes with the node id "relay-eu": client id,
  // colon, node id.
  std::string relay_key_ = relay_client_.to_string() + ":relay-eu";
};

TEST_F(NodeReportTest, ASubscriberIsRecordedInTheRoleItSubscribedWith) {
  // The row starts as an edge seen through another node, so the test shows that subscribing
  // directly overwrites the role and clears via_node_key, not merely that a new row is inserted.
  run("INSERT INTO edge_nodes (node_key, client_id, role, via_node_key) "
      "VALUES ($1, $2, 'edge', 'someone:else')",
      relay_key_, relay_client_);
  auto relay = stream(relay_client_, "relay-eu", true);
  auto edge = stream(edge_client_, "", false);
  relay->record_subscription();
  edge->record_subscription();
  settle();

  EXPECT_EQ(column(relay_key_, "role"), "relay");
  EXPECT_EQ(column(relay_key_, "via_node_key"), "NULL");
  EXPECT_EQ(column(relay_key_, "last_addr"), "192.0.2.10");
  // Without a node id the key is built from the client and its address, with the prefix "addr:",
  // and node_id stays NULL.
  const std::string edge_key = "addr:" + edge_client_.to_string() + ":192.0.2.10";
  EXPECT_EQ(column(edge_key, "role"), "edge");
  EXPECT_EQ(column(edge_key, "node_id"), "NULL");
}

TEST_F(NodeReportTest, HeartbeatsWriteTheirStatusAtMostOncePerMinute) {
  auto edge = stream(edge_client_, "edge-a", false);
  const std::string key = edge->identity().node_key;
  auto beat = [&](const char* source) {
    cindral::Heartbeat heartbeat;
    heartbeat.set_config_age_ms(5000);
    heartbeat.set_config_source(source);
    heartbeat.set_edge_version("3.1.0");
    edge->handle_heartbeat(heartbeat);
    settle();
  };
  beat("stream");
  EXPECT_EQ(column(key, "config_source"), "stream");
  EXPECT_EQ(column(key, "last_synced_at"), "2023-11-14 22:13:15+00");  // 5 s before receipt
  EXPECT_EQ(column(key, "edge_version"), "3.1.0");

  // 30 s after the written heartbeat the next one is passed over, so the column keeps "stream".
  advance(seconds(30));
  beat("local");
  EXPECT_EQ(column(key, "config_source"), "stream");

  // Now 65 s after the written heartbeat but only 35 s after the skipped one: the minute runs from
  // the last write, and a skipped heartbeat does not extend it.
  advance(seconds(35));
  // A source of blanks counts as none. The age is then not used either: the heartbeat still
  // carries 5000 ms, yet last_synced_at becomes NULL.
  beat("  ");
  EXPECT_EQ(column(key, "config_source"), "NULL");
  EXPECT_EQ(column(key, "last_synced_at"), "NULL");
}

TEST_F(NodeReportTest, OnlyAPureRelayFoundInTheRegistryInTimeServesNoHttp) {
  register_relay(relay_key_, relay_client_, team_);
  struct Case {
    const char* name;
    Uuid client;
    std::string node_id;
    bool is_relay;
    bool registry_locked;
    std::string serves_http;
  };
  // Only the first case meets all the conditions. Each later one changes a single thing: the node
  // id, the kind of stream, or the speed of the registry. In every doubtful case the node is taken
  // to serve HTTP.
  const std::vector<Case> cases = {
      {"registered pure relay", relay_client_, "relay-eu", true, false, "false"},
      {"unregistered pure relay", relay_client_, "relay-us", true, false, "true"},
      {"pure flag on an edge stream", relay_client_, "relay-eu", false, false, "true"},
      {"registry slower than the limit", relay_client_, "relay-eu", true, true, "true"},
  };
  for (const Case& c : cases) {
    run("DELETE FROM edge_nodes");
    auto node = stream(c.client, c.node_id, c.is_relay);
    std::optional<db::Tx> blocker;
    if (c.registry_locked) {
      blocker.emplace(pool_->begin().value());
      // This lock conflicts even with plain reads, so the registry lookup blocks and outlasts the
      // 300 ms that the fixture sets as relay_check_limit.
      ASSERT_TRUE(blocker->exec("LOCK TABLE edge_relays IN ACCESS EXCLUSIVE MODE"));
    }
    cindral::Heartbeat heartbeat;
    heartbeat.set_pure_relay(true);
    node->handle_heartbeat(heartbeat);
    blocker.reset();  // rolls back: the late registry read ends
    // The lock has to be gone before this call: a task still blocked on the registry could not
    // finish, and the wait would run into its limit.
    settle();
    EXPECT_EQ(column(node->identity().node_key, "serves_http"), c.serves_http) << c.name;
  }
}

TEST_F(NodeReportTest, ReportsOfNonRelaysAndOfRelaysWithoutANodeIdAreDropped) {
  // The key is registered, so the registry is not what stops the edge stream's report; its role
  // is.
  register_relay(relay_key_, relay_client_, team_);
  auto edge = stream(relay_client_, "relay-eu", false);
  auto anonymous = stream(relay_client_, "", true);
  edge->handle_node_report(report({child(edge_client_, "c1")}));
  anonymous->handle_node_report(report({child(edge_client_, "c2")}));
  settle();
  EXPECT_EQ(rows(), 0);
}

TEST_F(NodeReportTest, AtMostTwoReportsPerStreamAreAcceptedInAny20Seconds) {
  register_relay(relay_key_, relay_client_, team_);
  auto relay = stream(relay_client_, "relay-eu", true);
  testing::LogCapture logs;
  const std::string drop_warning = "gRPC: Dropping a node report from relay " + relay_key_ +
                                   ": two came within the last 20 s; its children wait for a "
                                   "later report";
  // The reports arrive at 0, 5 and 10 s. The third finds two accepted ones in its window and is
  // dropped.
  for (const char* name : {"first", "second", "third"}) {
    relay->handle_node_report(report({child(edge_client_, name)}));
    settle();
    advance(seconds(5));
  }
  advance(seconds(6));  // 21 s after the first
  // At 21 s only the report from 5 s is still in the window. The dropped one from 10 s does not
  // count; if it did, this report would be refused too.
  relay->handle_node_report(report({child(edge_client_, "fourth")}));
  settle();
  // Another burst within 600 s drops quietly.
  relay->handle_node_report(report({child(edge_client_, "fifth")}));
  settle();

  const std::string prefix = edge_client_.to_string() + ":";
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_nodes WHERE node_id IN ('first', 'second', "
                  "'fourth')"),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_nodes WHERE node_id IN ('third', 'fifth')"), 0);
  // Both "third" and "fifth" were dropped, but the warning appears once.
  EXPECT_EQ(logs.count(drop_warning), 1u);
  EXPECT_EQ(column(prefix + "first", "via_node_key"), relay_key_);
}

TEST_F(NodeReportTest, AReportKeepsItsFirst10000ChildrenAndWarnsOncePer10Minutes) {
  register_relay(relay_key_, relay_client_, team_);
  auto relay = stream(relay_client_, "relay-eu", true);
  testing::LogCapture logs;
  relay->handle_node_report(numbered(edge_client_, 10001, "n"));
  settle();
  EXPECT_EQ(rows(), 10000);
  // Names start at n00000, so the 10,001st child is n10000, the one that is cut off.
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_nodes WHERE node_id = 'n10000'"), 0);

  advance(seconds(60));
  // The prefix differs from the first report's, so these are new children and the 50 s rule does
  // not touch them. The longer warning is not due again after one minute, and a shorter line is
  // logged instead.
  relay->handle_node_report(numbered(edge_client_, 10002, "m"));
  settle();
  EXPECT_EQ(logs.count("gRPC: Relay " + relay_key_ +
                       " reported 10001 children; recording the first 10000"),
            1u);
  EXPECT_EQ(logs.count("gRPC: Relay " + relay_key_ + " reported 10002 children; cut"), 1u);
}

TEST_F(NodeReportTest, OnlyChildrenOfTheRelaysTeamAreWrittenOnceEach) {
  register_relay(relay_key_, relay_client_, team_);
  auto relay = stream(relay_client_, "relay-eu", true);
  testing::LogCapture logs;
  // Blanks around the client id are trimmed before it is parsed, so this child is accepted.
  cindral::ChildNode spaced = child(edge_client_, "spaced", "10.2.3.4:5555");
  spaced.set_client_id("  " + edge_client_.to_string() + " ");
  spaced.set_config_age_ms(1000);
  spaced.set_config_source("bootstrap");
  spaced.set_pure_relay(true);
  cindral::ChildNode unparsable = child(edge_client_, "bad-id");
  unparsable.set_client_id("not-a-uuid");
  relay->handle_node_report(report({
      spaced,
      child(edge_client_, "v6", "[2001:db8::1]:80"),
      child(edge_client_, "bare", "2001:db8::2"),
      child(edge_client_, "v6", "garbage"),  // same key again
      child(relay_client_, "relay-eu"),      // the relay itself
      child(foreign_client_, "foreign"),
      child(Uuid::v4(), "unknown"),
      unparsable,
  }));
  settle();

  const std::string prefix = edge_client_.to_string() + ":";
  // The rows are "spaced", "v6" and "bare". The first entry for a repeated key wins, so the later
  // "garbage" address does not replace 2001:db8::1.
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(column(prefix + "spaced", "last_addr"), "10.2.3.4");
  // The child says it is a pure relay, but that claim is not taken from a report: it is stored as
  // an edge that serves HTTP.
  EXPECT_EQ(column(prefix + "spaced", "serves_http"), "true");
  EXPECT_EQ(column(prefix + "spaced", "last_synced_at"), "2023-11-14 22:13:19+00");
  EXPECT_EQ(column(prefix + "spaced", "role"), "edge");
  EXPECT_EQ(column(prefix + "v6", "last_addr"), "2001:db8::1");
  EXPECT_EQ(column(prefix + "bare", "last_addr"), "2001:db8::2");
  // The three are the foreign client, the unknown one and the id that does not parse. The relay
  // itself and the repeated key are left out without being counted.
  EXPECT_EQ(logs.count("Relay " + relay_key_ +
                       " reported 3 child(ren) with an unknown client or a client of another "
                       "team; ignored"),
            1u);
}

TEST_F(NodeReportTest, AFailedClientLookupStopsFurtherLookupsButCachedAnswersStillCount) {
  register_relay(relay_key_, relay_client_, team_);
  auto relay = stream(relay_client_, "relay-eu", true);
  const Uuid second_client = add_sdk_client(team_, env_, "second");
  const Uuid third_client = add_sdk_client(team_, env_, "third");
  // Puts edge_client_ into the client cache, so the later report can be answered for it without
  // the table.
  relay->handle_node_report(report({child(edge_client_, "warm")}));
  settle();

  testing::LogCapture logs;
  run("ALTER TABLE clients RENAME TO clients_away");
  advance(seconds(1));
  // The order matters: the lookup for "lost" fails, "skipped" is then not looked up at all, and
  // "cached" comes last to show that the failure does not end the whole report.
  relay->handle_node_report(report({child(second_client, "lost"), child(third_client, "skipped"),
                                    child(edge_client_, "cached")}));
  // The recorder must finish while the table is away; renaming it back earlier could let the
  // lookups succeed.
  settle();
  run("ALTER TABLE clients_away RENAME TO clients");

  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_nodes WHERE node_id IN ('warm', 'cached')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_nodes WHERE node_id IN ('lost', 'skipped')"), 0);
  const std::string warning_head = "Failed to look up the clients of relay " + relay_key_ +
                                   "'s children; 2 child(ren) not recorded this time: ";
  EXPECT_EQ(warnings_starting(logs, warning_head), 1u);
}

TEST_F(NodeReportTest, AChildWrittenLessThan50SecondsAgoIsNotWrittenAgainByAnyRelay) {
  const std::string second_key = relay_client_.to_string() + ":relay-us";
  register_relay(relay_key_, relay_client_, team_);
  register_relay(second_key, relay_client_, team_);
  auto first = stream(relay_client_, "relay-eu", true);
  auto second = stream(relay_client_, "relay-us", true);
  const std::string child_key = edge_client_.to_string() + ":moving";

  first->handle_node_report(report({child(edge_client_, "moving")}));
  settle();
  advance(seconds(30));
  second->handle_node_report(report({child(edge_client_, "moving")}));
  settle();
  // The second relay's report came 30 s after the write, so the child still belongs to the first
  // relay.
  EXPECT_EQ(column(child_key, "via_node_key"), relay_key_);

  // 55 s after the write. The skipped report at 30 s did not restart the 50 s, which are counted
  // on the injected steady time, as database time hardly moves during the test.
  advance(seconds(25));
  second->handle_node_report(report({child(edge_client_, "moving")}));
  settle();
  EXPECT_EQ(column(child_key, "via_node_key"), second_key);
}

TEST_F(NodeReportTest, ChildrenGoInSortedStatementsOfAtMost1000Rows) {
  register_relay(relay_key_, relay_client_, team_);
  auto relay = stream(relay_client_, "relay-eu", true);
  // Reported in descending order; written sorted by key.
  cindral::NodeReport reversed;
  for (int i = 2499; i >= 0; --i) {
    *reversed.add_children() = child(edge_client_, fmt::format("n{:05}", i));
  }
  relay->handle_node_report(std::move(reversed));
  settle();

  // Each statement has one transaction time.
  auto groups = pool_->exec(
      "SELECT COUNT(*), MIN(node_id), MAX(node_id) FROM edge_nodes "
      "GROUP BY last_seen_at ORDER BY MIN(node_id)");
  ASSERT_TRUE(groups);
  std::vector<std::string> seen;
  for (const auto& group : *groups) {
    seen.push_back(fmt::format("{} {}-{}", group[0].c_str(), group[1].c_str(),
                               group[2].c_str()));
  }
  // Sorting comes before cutting. Had the 2,500 children been cut in the order reported, the first
  // statement would have held n01500 to n02499.
  EXPECT_EQ(seen, (std::vector<std::string>{"1000 n00000-n00999", "1000 n01000-n01999",
                                            "500 n02000-n02499"}));
}

TEST_F(NodeReportTest, ABatchWithARefusedRowIsWrittenRowByRow) {
  register_relay(relay_key_, relay_client_, team_);
  auto relay = stream(relay_client_, "relay-eu", true);
  testing::LogCapture logs;
  // Exactly 1000 children fill one statement, so a single bad row makes the whole batch fail and
  // forces the row by row path.
  cindral::NodeReport children = numbered(edge_client_, 1000, "n");
  // Not UTF-8: the database refuses the text (the stream never decodes such a value itself).
  children.mutable_children(500)->set_edge_version(std::string("v\xff", 2));
  relay->handle_node_report(std::move(children));
  settle();

  // Only the refused row is lost; the 999 others are written, and the warning names the key of the
  // first failure.
  EXPECT_EQ(rows(), 999);
  const std::string warning_head = "Failed to record 1 of 1000 children of relay " + relay_key_ +
                                   "; the first, " + edge_client_.to_string() + ":n00500: ";
  EXPECT_EQ(warnings_starting(logs, warning_head), 1u);
}

TEST_F(NodeReportTest, ARelayRemovedFromTheRegistryIsToldAtItsNextReportAndIgnored) {
  // The stream believes it is registered while the registry has no such row, which is the state
  // after a removal.
  auto relay = stream(relay_client_, "relay-eu", true, rpc::RelayRegistration::Registered);
  relay->handle_node_report(report({child(edge_client_, "a")}));
  settle();
  advance(seconds(25));
  relay->handle_node_report(report({child(edge_client_, "b")}));
  settle();

  EXPECT_EQ(rows(), 0);
  const auto messages = sent();
  // The first report changes the remembered status and sends the message; the second finds the
  // same status and sends nothing.
  ASSERT_EQ(messages.size(), 1u);  // only the change is announced
  EXPECT_EQ(messages[0].action(), wire::kUpdateRelayStatus);
  EXPECT_FALSE(messages[0].relay_status().registered());
  EXPECT_EQ(messages[0].relay_status().reason(), "relay not registered");
  EXPECT_EQ(messages[0].server_time_unix_ms() > 0, true);
  EXPECT_FALSE(messages[0].has_feature());
}

TEST_F(NodeReportTest, ARegistrationNotYetToldIsLeftToTheUpdateTask) {
  register_relay(relay_key_, relay_client_, team_);
  // A fresh state is Unknown: nothing has been told to the relay yet. The lookup finds the row but
  // neither changes that status nor sends a message.
  rpc::RelayState state;
  std::vector<cindral::FeatureUpdate> messages;
  const rpc::OutboundSend outbound = [&](cindral::FeatureUpdate update) {
    messages.push_back(std::move(update));
    return true;
  };
  db::EdgeRelayRepository relays(pool_);
  auto found = rpc::refresh_relay_registration(relay_key_, state, outbound, relays);
  // The result has two layers: the outer one says whether the query worked, the inner one whether
  // the relay has a row. A missing relay is not an error.
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->has_value());
  EXPECT_EQ(state.last_registration, rpc::RelayRegistration::Unknown);
  EXPECT_TRUE(messages.empty());

  // Once the relay has been told it is not registered, finding it in the registry is a change, so
  // the status is updated and announced with an empty reason.
  state.last_registration = rpc::RelayRegistration::NotRegistered;
  ASSERT_TRUE(rpc::refresh_relay_registration(relay_key_, state, outbound, relays));
  EXPECT_EQ(state.last_registration, rpc::RelayRegistration::Registered);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].relay_status().registered());
  EXPECT_EQ(messages[0].relay_status().reason(), "");
}

TEST_F(NodeReportTest, AReportWaitingForTheRecorderIsReplacedByANewerOne) {
  // Queued mode keeps the first report unrecorded until settle(), which is what makes the later
  // ones wait. The call comes before stream(), so the stream gets the new recorder.
  start(Spawning::Queued);
  register_relay(relay_key_, relay_client_, team_);
  auto relay = stream(relay_client_, "relay-eu", true);
  testing::LogCapture logs;
  relay->handle_node_report(report({child(edge_client_, "first")}));
  advance(seconds(5));
  relay->handle_node_report(report({child(edge_client_, "second")}));
  // The third report arrives at 21 s, when the first has left the 20 s window. Earlier it would
  // have been refused by the rate limit and would not have replaced the second.
  advance(seconds(16));
  relay->handle_node_report(report({child(edge_client_, "third")}));
  settle();  // the one recorder records the first report, then the one that waited

  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_nodes WHERE node_id IN ('first', 'third')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_nodes WHERE node_id = 'second'"), 0);
  EXPECT_EQ(logs.count("gRPC: A node report from relay " + relay_key_ +
                       " waits for the previous one to be recorded"),
            1u);
  EXPECT_EQ(logs.count("gRPC: Dropping a waiting node report from relay " + relay_key_ +
                       ": a newer one replaced it while an earlier one was still being "
                       "recorded; its children wait for a later report"),
            1u);

  // The slot is idle again: the next report starts a recorder of its own.
  advance(seconds(30));
  relay->handle_node_report(report({child(edge_client_, "fourth")}));
  settle();
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_nodes WHERE node_id = 'fourth'"), 1);
}

}  // namespace
}  // namespace quorvel::node_report_test
