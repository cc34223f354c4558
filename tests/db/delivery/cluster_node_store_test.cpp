// The node registry on a real database: what registration writes and keeps, whose heartbeat a
// heartbeat renews, which rows count as live peers, and which rows the cleanup and the
// deregistration delete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "database/delivery/cluster_node.hpp"
#include "db/pool_fixture.hpp"

namespace quorvel::cluster_node_store_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ClusterNodeStoreTest : public testing::PoolDatabaseTest {
 protected:
  void add(const std::string& node_id, const std::string& address) {
    auto registered = nodes_.register_cluster_node(node_id, address);
    ASSERT_TRUE(registered) << registered.error().debug();
  }

  // Moves a node's heartbeat (and registration) back by `seconds`.
  void age(const std::string& node_id, int seconds) {
    run("UPDATE cluster_nodes SET last_heartbeat = last_heartbeat - $2 * INTERVAL '1 second', "
        "created_at = created_at - $2 * INTERVAL '1 second' WHERE node_id = $1",
        node_id, seconds);
  }

  std::vector<std::string> live(const std::string& node_id, std::chrono::seconds threshold = 90s) {
    auto peers = nodes_.live_peers(node_id, threshold);
    EXPECT_TRUE(peers) << peers.error().debug();
    return peers.value_or(std::vector<std::string>{});
  }

  long rows() { return count("SELECT COUNT(*) FROM cluster_nodes"); }

  db::ClusterNodeRepository nodes_{pool_};
};

TEST_F(ClusterNodeStoreTest, RegistrationInsertsOnceAndAgainReplacesAddressAndHeartbeatOnly) {
  add("node-a", "10.0.0.1:6000");
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(scalar("SELECT listen_addr FROM cluster_nodes WHERE node_id = 'node-a'"),
            "10.0.0.1:6000");
  EXPECT_EQ(scalar("SELECT (last_heartbeat = created_at)::text FROM cluster_nodes"), "true");

  age("node-a", 600);
  const std::string created = scalar("SELECT created_at::text FROM cluster_nodes");
  add("node-a", "10.0.0.9:7000");

  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(scalar("SELECT listen_addr FROM cluster_nodes"), "10.0.0.9:7000");
  EXPECT_EQ(scalar("SELECT created_at::text FROM cluster_nodes"), created);
  EXPECT_EQ(scalar("SELECT (last_heartbeat > NOW() - INTERVAL '5 seconds')::text "
                   "FROM cluster_nodes"),
            "true");
}

TEST_F(ClusterNodeStoreTest, HeartbeatRenewsOnlyTheNamedRowAndCountsIt) {
  add("node-a", "10.0.0.1:6000");
  add("node-b", "10.0.0.2:6000");
  age("node-a", 600);
  age("node-b", 600);

  auto renewed = nodes_.heartbeat("node-a");
  ASSERT_TRUE(renewed) << renewed.error().debug();
  EXPECT_EQ(*renewed, 1u);
  EXPECT_EQ(scalar("SELECT string_agg(node_id, ',' ORDER BY node_id) FROM cluster_nodes "
                   "WHERE last_heartbeat > NOW() - INTERVAL '5 seconds'"),
            "node-a");

  // A node whose row is gone renews nothing and learns so from the count.
  auto missing = nodes_.heartbeat("node-z");
  ASSERT_TRUE(missing) << missing.error().debug();
  EXPECT_EQ(*missing, 0u);
  EXPECT_EQ(rows(), 2);
}

TEST_F(ClusterNodeStoreTest, LivePeersAreTheOtherFreshRowsOldestRegistrationFirst) {
  add("node-self", "10.0.0.1:6000");
  add("node-c", "10.0.0.3:6000");
  add("node-b", "10.0.0.2:6000");
  add("node-b2", "10.0.0.2:6000");  // the same address under a restarted node's new id
  add("node-stale", "10.0.0.4:6000");
  // Registration order as the ages give it: c oldest, then b, then b2.
  age("node-c", 30);
  age("node-b", 20);
  age("node-b2", 10);
  age("node-stale", 120);

  EXPECT_THAT(live("node-self"), ElementsAre("10.0.0.3:6000", "10.0.0.2:6000", "10.0.0.2:6000"));
  // The threshold is the node's own setting: a longer one still sees the quiet node.
  EXPECT_THAT(live("node-self", 200s),
              ElementsAre("10.0.0.4:6000", "10.0.0.3:6000", "10.0.0.2:6000", "10.0.0.2:6000"));
  // A node never sees its own row, whatever its address.
  EXPECT_THAT(live("node-c"), ElementsAre("10.0.0.2:6000", "10.0.0.2:6000", "10.0.0.1:6000"));
}

TEST_F(ClusterNodeStoreTest, LivePeersOfALoneNodeAreNone) {
  add("node-a", "10.0.0.1:6000");
  EXPECT_THAT(live("node-a"), IsEmpty());
}

TEST_F(ClusterNodeStoreTest, ANodeIsLiveWhileItsHeartbeatIsYoungerThanTheThreshold) {
  add("node-a", "10.0.0.1:6000");
  add("node-quiet", "10.0.0.2:6000");
  add("node-Case", "10.0.0.3:6000");
  age("node-quiet", 100);

  struct Case {
    const char* node_id;
    std::chrono::seconds threshold;
    bool live;
  };
  const Case cases[] = {
      {"node-a", 90s, true},
      {"node-quiet", 90s, false},
      // The threshold is the asking node's own setting, as for live_peers.
      {"node-quiet", 200s, true},
      {"node-unknown", 90s, false},
      {"", 90s, false},
      // Ids are compared exactly: another spelling is another node.
      {"node-case", 90s, false},
      {"node-Case", 90s, true},
      {"node-a ", 90s, false},
  };
  for (const Case& c : cases) {
    auto live = nodes_.is_live_node(c.node_id, c.threshold);
    ASSERT_TRUE(live) << live.error().debug();
    EXPECT_EQ(*live, c.live) << "'" << c.node_id << "' within " << c.threshold.count() << "s";
  }

  // A heartbeat makes a quiet node live again; its deletion makes it unknown.
  ASSERT_TRUE(nodes_.heartbeat("node-quiet"));
  EXPECT_EQ(nodes_.is_live_node("node-quiet", 90s), true);
  ASSERT_TRUE(nodes_.deregister_cluster_node("node-a"));
  EXPECT_EQ(nodes_.is_live_node("node-a", 90s), false);
}

TEST_F(ClusterNodeStoreTest, CleanupDeletesEveryStaleRowOwnIncludedAndCountsThem) {
  add("node-a", "10.0.0.1:6000");
  add("node-b", "10.0.0.2:6000");
  add("node-c", "10.0.0.3:6000");
  age("node-b", 100);
  age("node-c", 95);

  auto deleted = nodes_.delete_stale_nodes(90s);
  ASSERT_TRUE(deleted) << deleted.error().debug();
  EXPECT_EQ(*deleted, 2u);
  EXPECT_EQ(scalar("SELECT string_agg(node_id, ',') FROM cluster_nodes"), "node-a");

  auto again = nodes_.delete_stale_nodes(90s);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(rows(), 1);
}

TEST_F(ClusterNodeStoreTest, DeregistrationDeletesOnlyTheOwnRowAndToleratesItsAbsence) {
  add("node-a", "10.0.0.1:6000");
  add("node-b", "10.0.0.2:6000");

  ASSERT_TRUE(nodes_.deregister_cluster_node("node-a"));
  EXPECT_EQ(scalar("SELECT string_agg(node_id, ',') FROM cluster_nodes"), "node-b");
  auto twice = nodes_.deregister_cluster_node("node-a");
  EXPECT_TRUE(twice) << twice.error().debug();
  EXPECT_EQ(rows(), 1);
}

TEST_F(ClusterNodeStoreTest, AFailedStatementIsADatabaseError) {
  run("ALTER TABLE cluster_nodes RENAME TO cluster_nodes_away");
  auto registered = nodes_.register_cluster_node("node-a", "10.0.0.1:6000");
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().kind(), ErrorKind::DatabaseError);
  EXPECT_FALSE(nodes_.heartbeat("node-a"));
  EXPECT_FALSE(nodes_.live_peers("node-a", 90s));
  EXPECT_FALSE(nodes_.is_live_node("node-a", 90s));
  EXPECT_FALSE(nodes_.delete_stale_nodes(90s));
  EXPECT_FALSE(nodes_.deregister_cluster_node("node-a"));
}

}  // namespace
}  // namespace quorvel::cluster_node_store_test
