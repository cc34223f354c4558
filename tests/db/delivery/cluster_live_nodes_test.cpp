// The sender check's memory against a real registry and a clock the test turns: how long a live
// answer is trusted, that a refusal is never remembered, and what a failed lookup leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cluster/live_nodes.hpp"
#include "database/delivery/cluster_node.hpp"
#include "db/pool_fixture.hpp"

namespace quorvel::cluster_live_nodes_test {
namespace {

using namespace std::chrono_literals;

class ClusterLiveNodesTest : public testing::PoolDatabaseTest {
 protected:
  void add(const std::string& node_id) {
    ASSERT_TRUE(nodes_.register_cluster_node(node_id, "10.0.0.2:6000"));
  }

  bool look_up(const std::string& node_id) {
    auto live = live_.look_up(node_id);
    EXPECT_TRUE(live) << live.error().debug();
    return live.value_or(false);
  }

  db::ClusterNodeRepository nodes_{pool_};
  std::chrono::steady_clock::time_point now_{};
  cluster::LiveNodes live_{nodes_, 90s, 30s, [this] { return now_; }};
};

TEST_F(ClusterLiveNodesTest, ALiveAnswerIsTrustedForTheKeepPeriodOnly) {
  add("node-b");
  EXPECT_FALSE(live_.known_live("node-b"));
  EXPECT_TRUE(look_up("node-b"));

  // Trusted without asking, even once the row is gone...
  ASSERT_TRUE(nodes_.deregister_cluster_node("node-b"));
  now_ += 29s;
  EXPECT_TRUE(live_.known_live("node-b"));
  // ...but no longer than the keep period: then the registry decides again.
  now_ += 1s;
  EXPECT_FALSE(live_.known_live("node-b"));
  EXPECT_FALSE(look_up("node-b"));
  EXPECT_FALSE(live_.known_live("node-b"));
}

TEST_F(ClusterLiveNodesTest, ARefusalIsNeverRemembered) {
  EXPECT_FALSE(look_up("node-new"));
  EXPECT_FALSE(live_.known_live("node-new"));
  // Registered a moment later: heard at once.
  add("node-new");
  EXPECT_TRUE(look_up("node-new"));
  EXPECT_TRUE(live_.known_live("node-new"));

  // A quiet node is no member until its next heartbeat.
  add("node-quiet");
  run("UPDATE cluster_nodes SET last_heartbeat = NOW() - INTERVAL '100 seconds' "
      "WHERE node_id = 'node-quiet'");
  EXPECT_FALSE(look_up("node-quiet"));
  ASSERT_TRUE(nodes_.heartbeat("node-quiet"));
  EXPECT_TRUE(look_up("node-quiet"));
}

TEST_F(ClusterLiveNodesTest, AGoneAnswerWithdrawsTheTrustAtOnce) {
  add("node-b");
  EXPECT_TRUE(look_up("node-b"));
  ASSERT_TRUE(nodes_.deregister_cluster_node("node-b"));
  EXPECT_FALSE(look_up("node-b"));
  EXPECT_FALSE(live_.known_live("node-b"));
}

TEST_F(ClusterLiveNodesTest, AFailedLookupIsAnErrorAndVouchesForNobody) {
  add("node-b");
  run("ALTER TABLE cluster_nodes RENAME TO cluster_nodes_away");
  auto live = live_.look_up("node-b");
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().kind(), ErrorKind::DatabaseError);
  EXPECT_FALSE(live_.known_live("node-b"));

  run("ALTER TABLE cluster_nodes_away RENAME TO cluster_nodes");
  EXPECT_TRUE(look_up("node-b"));
}

}  // namespace
}  // namespace quorvel::cluster_live_nodes_test
