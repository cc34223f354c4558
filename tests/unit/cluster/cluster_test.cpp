// Cluster start-up: the node's identity, the connectors' pause, and cluster mode off.
#include "cluster/cluster.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <regex>

#include "core/runtime.hpp"
#include "support/log_capture.hpp"

namespace quorvel::cluster {
namespace {

using namespace std::chrono_literals;

// What start-up hands over, without a pool or a change feed: a start that reads either fails.
struct Inputs {
  // The channels are members, so a test can still count their receivers after the start has
  // returned.
  logic::FeatureUpdates updates{4};
  logic::EvaluationEvents evaluations{4};
  logic::StreamResyncs resyncs{4};

  ClusterInputs inputs() const {
    return ClusterInputs{.pool = nullptr,
                         .feature_updates = updates.sender(),
                         .evaluation_events = evaluations.sender(),
                         .change_feed = nullptr,
                         .stream_resyncs = resyncs.sender()};
  }
};

TEST(ClusterStartTest, NodeIdIsTheConfiguredTextOrAFreshUuid) {
  config::ClusterConfig cluster;
  const std::string first = cluster_node_id(cluster);
  // The configuration is unchanged between the two calls, so a differing second id shows that a
  // generated one is not remembered: a caller has to keep the id it got.
  const std::string second = cluster_node_id(cluster);
  // The fixed 4 is the UUID version and [89ab] its variant bits; upper-case digits would not
  // match.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first, uuid)) << first;
  EXPECT_NE(first, second);

  // Taken as written: not trimmed, and an empty one is left for discovery to refuse.
  for (const std::string configured : {" node-a ", ""}) {
    // An empty text is still a configured one: it comes back as it is and does not turn into a
    // fresh UUID.
    cluster.node_id = configured;
    EXPECT_EQ(cluster_node_id(cluster), configured);
  }
}

TEST(ClusterStartTest, ReconnectDelayIsAtLeastAQuarterSecond) {
  const struct {
    // The largest value exceeds a signed 64-bit millisecond count. Converted plainly it would
    // become -1, which the floor would raise to 250 ms, so the last row expects the longest delay
    // instead.
    std::uint64_t configured;
    std::chrono::milliseconds delay;
  } cases[] = {
      {0, 250ms},     {249, 250ms},
      {250, 250ms},   {251, 251ms},
      {2000, 2000ms}, {std::numeric_limits<std::uint64_t>::max(), std::chrono::milliseconds::max()},
  };
  for (const auto& c : cases) {
    config::ClusterConfig cluster;
    cluster.reconnect_delay_ms = c.configured;
    EXPECT_EQ(reconnect_delay(cluster), c.delay) << c.configured;
  }
}

TEST(ClusterStartTest, ClusterModeOffStartsNothing) {
  testing::LogCapture logs;
  Runtime runtime(RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  const Inputs given;
  // The default configuration leaves cluster mode off. That counts as success with a null pointer,
  // which keeps it apart from a failed start.
  auto started = start_cluster(config::ClusterConfig{}, runtime, given.inputs());
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(*started, nullptr);
  EXPECT_EQ(logs.count("Cluster replication disabled via configuration."), 1U);
  // Nothing subscribed to the local channels.
  EXPECT_EQ(given.updates.receiver_count(), 0U);
  EXPECT_EQ(given.evaluations.receiver_count(), 0U);
}

TEST(ClusterStartTest, UnreadableCertificatesStopTheStart) {
  Runtime runtime(RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  const Inputs given;
  config::ClusterConfig cluster;
  cluster.enabled = true;
  cluster.tls_cert_file = "/nonexistent/node.pem";
  cluster.tls_key_file = "/nonexistent/node.key";
  cluster.tls_ca_file = "/nonexistent/ca.pem";
  auto started = start_cluster(cluster, runtime, given.inputs());
  ASSERT_FALSE(started.has_value());
  // The three paths share this prefix, so any one of them passes, while an error about the null
  // pool or change feed would not.
  EXPECT_NE(started.error().find("/nonexistent/"), std::string::npos) << started.error();
  // A failed start must leave no subscriber behind.
  EXPECT_EQ(given.updates.receiver_count(), 0U);
}

}  // namespace
}  // namespace quorvel::cluster
