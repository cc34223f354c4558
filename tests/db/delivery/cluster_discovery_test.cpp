// The discovery loop against a real registry, with a connector set that only records what it
// is told: when the node registers (again), which peers get a connector, which lose it, what
// an outage changes, and what stopping leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cluster/discovery.hpp"
#include "database/delivery/cluster_node.hpp"
#include "db/pool_fixture.hpp"
#include "scheduler/cluster_discovery.hpp"
#include "support/log_capture.hpp"

namespace quorvel::cluster_discovery_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Starts and aborts go into one list in call order, so a test can check their sequence as well as
// their set. No connection is opened, and the addresses in these tests need no listener.
class RecordingConnectors : public cluster::PeerConnectors {
 public:
  void start(const std::string& address) override { calls.push_back("start " + address); }
  void abort(const std::string& address) override { calls.push_back("abort " + address); }

  // What was asked since the last look.
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  // One test reads this through take(), which empties it, so each check sees only the calls made
  // since the previous one.
  std::vector<std::string> calls;
};

class ClusterDiscoveryTest : public testing::PoolDatabaseTest {
 protected:
  // The address is kept both as text and in parsed form. Text that does not parse as a socket
  // address leaves `advertised` empty. The 90s threshold gives meaning to the ages used below: a
  // row aged by 60 seconds is still live, one aged by 100 is stale.
  static cluster::DiscoverySettings settings_for(std::string node_id, std::string address) {
    auto parsed = config::parse_socket_address(address);
    return cluster::DiscoverySettings{
        .node_id = std::move(node_id),
        .advertise_addr = address,
        .advertised = parsed ? std::optional(*parsed) : std::nullopt,
        .heartbeat_interval = 30s,
        .stale_threshold = 90s,
        .cleanup_interval = 60s,
    };
  }

  // Each call replaces the fixture's instance, so a reference returned by an earlier call must not
  // be used after a later one. Nothing runs on a timer here: a test drives each period by calling
  // it.
  cluster::PeerDiscovery& discovery(std::string node_id = "node-self",
                                    std::string address = "10.0.0.1:6000") {
    discovery_ = std::make_shared<cluster::PeerDiscovery>(
        db::ClusterNodeRepository(pool_), connectors_, settings_for(node_id, address));
    return *discovery_;
  }

  // Another node's row, as its own registration writes it.
  void peer(const std::string& node_id, const std::string& address) {
    ASSERT_TRUE(db::ClusterNodeRepository(pool_).register_cluster_node(node_id, address));
  }

  // Moves the heartbeat back from its stored value rather than from the current time, so repeated
  // calls for one row add up. The row itself stays, which separates going stale from being
  // deleted.
  void age(const std::string& node_id, int seconds) {
    run("UPDATE cluster_nodes SET last_heartbeat = last_heartbeat - $2 * INTERVAL '1 second' "
        "WHERE node_id = $1",
        node_id, seconds);
  }

  long rows_of(const std::string& node_id) {
    return count("SELECT COUNT(*) FROM cluster_nodes WHERE node_id = $1", node_id);
  }

  // Renaming the table makes each query on it fail while its rows survive, so recovery() brings
  // back the same registrations. A test that needs the table again must call recovery() first.
  void outage() { run("ALTER TABLE cluster_nodes RENAME TO cluster_nodes_away"); }

  // How many error lines begin with `start`.
  std::size_t errors_starting(std::string_view start) {
    std::size_t errors = 0;
    for (const auto& record : logs_.records()) {
      // Only the start of the message is compared, because what follows "Database error: " is the
      // database's own text. An empty prefix matches every error record.
      if (record.level == spdlog::level::err && record.message.starts_with(start)) ++errors;
    }
    return errors;
  }
  void recovery() { run("ALTER TABLE cluster_nodes_away RENAME TO cluster_nodes"); }

  quorvel::testing::LogCapture logs_;
  RecordingConnectors connectors_;
  // Declared after connectors_, so it is destroyed first and the connectors it was given are still
  // there while it goes.
  std::shared_ptr<cluster::PeerDiscovery> discovery_;
};

TEST_F(ClusterDiscoveryTest, FirstPeriodRegistersAndConnectsOncePerLiveAddress) {
  peer("node-b", "10.0.0.2:6000");
  peer("node-c", "10.0.0.3:6000");
  // Three peer rows but two distinct addresses: node-c and node-c-old must together lead to a
  // single start.
  peer("node-c-old", "10.0.0.3:6000");  // a restarted node's old row under the same address
  auto& node = discovery();

  node.run_heartbeat_period();
  EXPECT_TRUE(node.registered());
  EXPECT_EQ(scalar("SELECT listen_addr FROM cluster_nodes WHERE node_id = 'node-self'"),
            "10.0.0.1:6000");
  EXPECT_THAT(connectors_.take(), ElementsAre("start 10.0.0.2:6000", "start 10.0.0.3:6000"));
  EXPECT_EQ(logs_.count("Discovered new peer: 10.0.0.3:6000"), 1u);

  // Unchanged peers: the heartbeat renews the row and nothing is started again.
  age("node-self", 60);
  node.run_heartbeat_period();
  EXPECT_THAT(connectors_.take(), IsEmpty());
  // The row was aged by 60 seconds just before this period, so a heartbeat under 5 seconds old can
  // only come from the renewal.
  EXPECT_EQ(count("SELECT COUNT(*) FROM cluster_nodes WHERE node_id = 'node-self' AND "
                  "last_heartbeat > NOW() - INTERVAL '5 seconds'"),
            1);
  EXPECT_THAT(node.connected_peers(), UnorderedElementsAre("10.0.0.2:6000", "10.0.0.3:6000"));
}

TEST_F(ClusterDiscoveryTest, ANewPeerGetsAConnectorAtTheNextPeriodAndAGoneOneLosesIt) {
  peer("node-b", "10.0.0.2:6000");
  auto& node = discovery();
  node.run_heartbeat_period();
  // Discards what the first period recorded, so the next check sees the second period alone.
  connectors_.take();

  peer("node-c", "10.0.0.3:6000");
  // At 100 seconds the row is past the 90s threshold but still in the table. No cleanup runs in
  // this test, so the peer is lost through its age and not through a deletion.
  age("node-b", 100);
  node.run_heartbeat_period();
  // The order matters to this matcher: the new peer is started before the stale one is aborted.
  EXPECT_THAT(connectors_.take(), ElementsAre("start 10.0.0.3:6000", "abort 10.0.0.2:6000"));
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "Peer removed: 10.0.0.2:6000"));
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "Removing connector for peer: 10.0.0.2:6000"));
  EXPECT_THAT(node.known_peers(), ElementsAre("10.0.0.3:6000"));

  // The address stays gone only while no live row names it: one of the two rows is enough.
  peer("node-c2", "10.0.0.3:6000");
  // node-c2 was registered before node-c leaves, so the address has a live row at both periods.
  // Peers are compared by address, and a change of node id alone restarts nothing.
  ASSERT_TRUE(db::ClusterNodeRepository(pool_).deregister_cluster_node("node-c"));
  node.run_heartbeat_period();
  EXPECT_THAT(connectors_.take(), IsEmpty());
}

TEST_F(ClusterDiscoveryTest, OwnAddressIsSkippedAndItsRemovalAbortsNothing) {
  // The row a restart without a configured id leaves behind, under the address now advertised.
  peer("node-self-before", "10.0.0.1:6000");
  peer("node-b", "10.0.0.2:6000");
  auto& node = discovery();

  node.run_heartbeat_period();
  // The old row has another node id, so it is the match with the advertised address that keeps it
  // from getting a connector.
  EXPECT_THAT(connectors_.take(), ElementsAre("start 10.0.0.2:6000"));
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "Skipping self peer 10.0.0.1:6000"));

  ASSERT_TRUE(db::ClusterNodeRepository(pool_).deregister_cluster_node("node-self-before"));
  // Without this, the check for a removal line would also look at what the first period logged.
  logs_.clear();
  node.run_heartbeat_period();
  EXPECT_THAT(connectors_.take(), IsEmpty());
  EXPECT_FALSE(logs_.contains(spdlog::level::info, "Removing connector for peer: 10.0.0.1:6000"));
}

TEST_F(ClusterDiscoveryTest, AdvertisedHostNameIsNeverTakenForThisNode) {
  peer("node-b", "node-a:6000");
  // A host name gives no parsed address to compare with, so a peer row carrying the very same text
  // is connected to like any other.
  auto& node = discovery("node-self", "node-a:6000");
  node.run_heartbeat_period();
  EXPECT_THAT(connectors_.take(), ElementsAre("start node-a:6000"));
}

TEST_F(ClusterDiscoveryTest, ANodeWhoseRowWasDeletedRegistersAgainAtItsNextHeartbeat) {
  peer("node-b", "10.0.0.2:6000");
  auto& node = discovery();
  node.run_heartbeat_period();
  connectors_.take();

  // Another node's cleanup saw this heartbeat late, or an operator deleted the row.
  run("DELETE FROM cluster_nodes WHERE node_id = 'node-self'");
  // A single period both finds the row missing and registers again; no second one is needed.
  node.run_heartbeat_period();

  EXPECT_EQ(rows_of("node-self"), 1);
  EXPECT_TRUE(node.registered());
  EXPECT_TRUE(logs_.contains(
      spdlog::level::err, "Failed to send heartbeat for node node-self: Node node-self not found"));
  // One line from the first registration and one from the repeat.
  EXPECT_EQ(logs_.count("Database discovery service started for node node-self"), 2u);
  // The links are unaffected.
  EXPECT_THAT(connectors_.take(), IsEmpty());
}

TEST_F(ClusterDiscoveryTest, AStaleOwnRowRemovedByCleanupComesBackAtTheNextHeartbeat) {
  auto& node = discovery();
  node.run_heartbeat_period();
  age("node-self", 100);

  // Cleanup goes by age alone and makes no exception for the node's own row, which at 100 seconds
  // is past the 90s threshold.
  node.run_cleanup_period();
  EXPECT_EQ(rows_of("node-self"), 0);
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "Cleaned up 1 stale node(s)"));

  node.run_heartbeat_period();
  EXPECT_EQ(rows_of("node-self"), 1);
}

TEST_F(ClusterDiscoveryTest, AFailedRegistrationIsRetriedEveryPeriod) {
  peer("node-b", "10.0.0.2:6000");
  auto& node = discovery();
  // The table is away before the first period, so the node has never registered when the retries
  // begin.
  outage();

  node.run_heartbeat_period();
  node.run_heartbeat_period();
  EXPECT_FALSE(node.registered());
  EXPECT_THAT(connectors_.take(), IsEmpty());
  // Two periods, one failed attempt each.
  EXPECT_EQ(errors_starting("Failed to start database discovery service: Database error: "), 2u);

  recovery();
  node.run_heartbeat_period();
  EXPECT_TRUE(node.registered());
  EXPECT_EQ(rows_of("node-self"), 1);
  // The period that finally registers also looks up the peers, so the connector does not wait for
  // another one.
  EXPECT_THAT(connectors_.take(), ElementsAre("start 10.0.0.2:6000"));
}

TEST_F(ClusterDiscoveryTest, AnOutageLogsEveryPeriodAndStartsOrAbortsNothing) {
  peer("node-b", "10.0.0.2:6000");
  auto& node = discovery();
  node.run_heartbeat_period();
  connectors_.take();

  outage();
  node.run_heartbeat_period();
  node.run_cleanup_period();
  EXPECT_THAT(connectors_.take(), IsEmpty());
  EXPECT_THAT(node.connected_peers(), ElementsAre("10.0.0.2:6000"));
  EXPECT_EQ(errors_starting("Failed to send heartbeat for node node-self: Database error: "), 1u);
  // Logged in the same period as the failed heartbeat, so that failure does not keep the peer
  // lookup from being tried.
  EXPECT_EQ(errors_starting("Failed to discover peers for node node-self: Database error: "), 1u);
  EXPECT_EQ(errors_starting("Failed to cleanup stale nodes: Database error: "), 1u);

  // After the outage the refresh compares with the peers it knew before it.
  recovery();
  node.run_heartbeat_period();
  EXPECT_THAT(connectors_.take(), IsEmpty());
}

// A listener on every interface once made every peer on its port look like this node.
TEST_F(ClusterDiscoveryTest,
       AListenerOnEveryInterfaceRegistersAndKnowsItselfByItsAdvertisedAddress) {
  config::ClusterConfig cluster;
  cluster.listen_addr = "0.0.0.0:6000";
  cluster.advertise_addr = "10.0.0.1:6000";
  // Built through from_config instead of settings_for, because the choice between listen and
  // advertise address is what is under test.
  auto node = std::make_shared<cluster::PeerDiscovery>(
      db::ClusterNodeRepository(pool_), connectors_,
      cluster::DiscoverySettings::from_config(cluster, "node-self"));
  peer("node-self-before", "10.0.0.1:6000");
  peer("node-b", "10.0.0.2:6000");

  node->run_heartbeat_period();
  EXPECT_EQ(scalar("SELECT listen_addr FROM cluster_nodes WHERE node_id = 'node-self'"),
            "10.0.0.1:6000");
  EXPECT_THAT(connectors_.take(), ElementsAre("start 10.0.0.2:6000"));
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "Skipping self peer 10.0.0.1:6000"));
}

TEST_F(ClusterDiscoveryTest, AnEmptyNodeIdIsRefusedOnceAndWritesOrDeletesNothing) {
  peer("node-b", "10.0.0.2:6000");
  // Stale on purpose: a cleanup that ran despite the refusal would delete this row, and the count
  // below would be 0 instead of 1.
  age("node-b", 100);
  auto& node = discovery("", "10.0.0.1:6000");

  node.run_heartbeat_period();
  node.run_heartbeat_period();
  node.run_cleanup_period();
  node.stop();

  // Two heartbeat periods but one line: unlike a database failure, this refusal is not retried.
  EXPECT_EQ(logs_.count("Failed to start database discovery service: Invalid node ID: node_id "
                        "cannot be empty"),
            1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cluster_nodes"), 1);
  EXPECT_THAT(connectors_.take(), IsEmpty());
}

TEST_F(ClusterDiscoveryTest, StopAbortsEveryConnectorDeregistersAndEndsThePeriods) {
  peer("node-b", "10.0.0.2:6000");
  peer("node-c", "10.0.0.3:6000");
  auto& node = discovery();
  node.run_heartbeat_period();
  connectors_.take();

  node.stop();
  // Which connector is aborted first is left open, unlike the order within a heartbeat period.
  EXPECT_THAT(connectors_.take(),
              UnorderedElementsAre("abort 10.0.0.2:6000", "abort 10.0.0.3:6000"));
  EXPECT_EQ(rows_of("node-self"), 0);
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "Deregistered node node-self on shutdown"));

  // A pass already scheduled when the loop was stopped neither registers nor connects.
  node.run_heartbeat_period();
  node.run_cleanup_period();
  // Stopping twice is allowed, and the second call aborts nothing more.
  node.stop();
  EXPECT_EQ(rows_of("node-self"), 0);
  EXPECT_THAT(connectors_.take(), IsEmpty());
}

TEST_F(ClusterDiscoveryTest, AThresholdPastWhatTheDatabaseCountsCallsEveryRowLive) {
  config::ClusterConfig cluster;
  cluster.advertise_addr = "10.0.0.1:6000";
  // The largest 64-bit count of seconds, far beyond any real age, must neither overflow into a
  // small threshold nor make the queries fail.
  cluster.discovery.stale_threshold_secs = std::numeric_limits<std::uint64_t>::max();
  auto node = std::make_shared<cluster::PeerDiscovery>(
      db::ClusterNodeRepository(pool_), connectors_,
      cluster::DiscoverySettings::from_config(cluster, "node-self"));
  peer("node-b", "10.0.0.2:6000");
  // Ten years is 315,360,000 seconds, which still fits the int parameter.
  age("node-b", 10 * 365 * 24 * 3600);

  node->run_heartbeat_period();
  node->run_cleanup_period();
  EXPECT_THAT(connectors_.take(), ElementsAre("start 10.0.0.2:6000"));
  EXPECT_EQ(rows_of("node-b"), 1);
  // The empty prefix counts all errors, so this says that neither period logged one.
  EXPECT_EQ(errors_starting(""), 0u);
}

TEST_F(ClusterDiscoveryTest, TheLoopsRunTheHeartbeatAndTheCleanupOnTheirOwnPeriods) {
  auto settings = settings_for("node-self", "10.0.0.1:6000");
  // Both values differ from each other and from the fixture's 30s and 60s, so swapped or ignored
  // settings would show.
  settings.heartbeat_interval = 7s;
  settings.cleanup_interval = 11s;
  auto node = std::make_shared<cluster::PeerDiscovery>(db::ClusterNodeRepository(pool_),
                                                       connectors_, settings);
  auto tasks = scheduler::cluster_discovery_tasks(node, settings);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].period, 7s);
  EXPECT_EQ(tasks[1].period, 11s);
  for (const auto& task : tasks) {
    // No delay before the first pass: a node registers when the loop starts, not one heartbeat
    // interval later.
    EXPECT_EQ(task.first_delay, std::chrono::steady_clock::duration::zero());
    EXPECT_EQ(task.late_ticks, scheduler::LateTicks::Skip);
  }

  peer("node-b", "10.0.0.2:6000");
  age("node-b", 100);
  // The passes are called directly, so no time has to elapse. The heartbeat comes first and the
  // cleanup second, the order in which the tasks are returned.
  ASSERT_TRUE(tasks[0].pass());
  EXPECT_EQ(rows_of("node-self"), 1);
  ASSERT_TRUE(tasks[1].pass());
  EXPECT_EQ(rows_of("node-b"), 0);
}

}  // namespace
}  // namespace quorvel::cluster_discovery_test
