// A cluster node started as the server starts it: its start line, and the catch-up hook it puts
// into the links' context, which ends update streams at once and again a little later, and ends
// none once the cluster has been released, though the change feed's owner let go of the feed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "cluster/cluster.hpp"
#include "core/runtime.hpp"
#include "database/delivery/change_feed.hpp"
#include "db/pool_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_certificates.hpp"
#include "unit/temp_tree.hpp"

namespace quorvel::cluster_start_test {
namespace {

using namespace std::chrono_literals;

class ClusterStartTest : public testing::PoolDatabaseTest {
 protected:
  ClusterStartTest() {
    runtime_.start();
    const auto member = authority_.issue("node-start");
    cluster_.enabled = true;
    cluster_.node_id = "node-start";
    cluster_.listen_addr = "127.0.0.1:0";
    cluster_.advertise_addr = "127.0.0.1:1";
    cluster_.tls_cert_file = member.cert_file;
    cluster_.tls_key_file = member.key_file;
    cluster_.tls_ca_file = authority_.ca_file();
  }
  ~ClusterStartTest() override {
    runtime_.stop();
    runtime_.join();
  }

  std::unique_ptr<cluster::ClusterHandle> start(std::shared_ptr<db::ChangeFeed> feed) {
    auto started =
        cluster::start_cluster(cluster_, runtime_,
                               cluster::ClusterInputs{.pool = pool_,
                                                      .feature_updates = updates_.sender(),
                                                      .evaluation_events = evaluations_.sender(),
                                                      .change_feed = std::move(feed),
                                                      .stream_resyncs = resyncs_.sender()});
    EXPECT_TRUE(started.has_value()) << started.error();
    return started ? std::move(*started) : nullptr;
  }

  // The next order sent to the update streams within `wait`, if any.
  std::optional<logic::StreamResync> next_order(std::chrono::milliseconds wait) {
    auto received = orders_.recv_for(wait);
    if (auto* order = std::get_if<logic::StreamResync>(&received)) return *order;
    return std::nullopt;
  }

  quorvel::testing::TempTree dir_;
  quorvel::testing::TestCertificateAuthority authority_{dir_.root().string(), "cluster"};
  config::ClusterConfig cluster_;
  Runtime runtime_{RuntimeOptions{.io_threads = 1, .blocking_threads = 1}};
  logic::FeatureUpdates updates_{4};
  logic::EvaluationEvents evaluations_{4};
  logic::StreamResyncs resyncs_{4};
  logic::StreamResyncs::Receiver orders_ = resyncs_.subscribe();
};

TEST_F(ClusterStartTest, StartLineNamesTheNodeAndTheListenText) {
  quorvel::testing::LogCapture logs;
  auto handle = start(std::make_shared<db::ChangeFeed>());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->context().node_id, "node-start");
  EXPECT_EQ(logs.count("Starting cluster replication node node-start listening on 127.0.0.1:0"),
            1U);
  // The forwarders listen to the local channels from the start.
  EXPECT_EQ(updates_.receiver_count(), 1U);
  EXPECT_EQ(evaluations_.receiver_count(), 1U);
}

// Peers link only to a node under a name its certificate carries: a node whose certificate does
// not name its id could never take part, so it does not start.
TEST_F(ClusterStartTest, TheNodeIdMustBeANameOfTheNodesCertificate) {
  const auto by_dns = authority_.issue("host-7.example", {"DNS:node-dns", "DNS:node-dns.lan"});
  struct Case {
    std::string what;
    std::optional<std::string> node_id;
    std::optional<std::string> refusal;  // a part of the error; none: the node starts
  };
  const Case cases[] = {
      {"a DNS name", "node-dns.lan", std::nullopt},
      {"the subject's common name", "host-7.example", std::nullopt},
      {"another name", "node-other",
       "cluster.node_id \"node-other\" is not a name of the certificate in "},
      {"a name differing in letter case", "Node-DNS", "cluster.node_id \"Node-DNS\" is not a name"},
      {"an empty id", "", "cluster.node_id \"\" is not a name"},
      {"no id", std::nullopt, "cluster mode needs cluster.node_id"},
  };
  cluster_.tls_cert_file = by_dns.cert_file;
  cluster_.tls_key_file = by_dns.key_file;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cluster_.node_id = c.node_id;
    auto started =
        cluster::start_cluster(cluster_, runtime_,
                               cluster::ClusterInputs{.pool = pool_,
                                                      .feature_updates = updates_.sender(),
                                                      .evaluation_events = evaluations_.sender(),
                                                      .change_feed = std::make_shared<db::ChangeFeed>(),
                                                      .stream_resyncs = resyncs_.sender()});
    if (!c.refusal) {
      EXPECT_TRUE(started.has_value()) << started.error();
      continue;
    }
    ASSERT_FALSE(started.has_value());
    EXPECT_NE(started.error().find(*c.refusal), std::string::npos) << started.error();
    // The names the certificate does carry, to choose from.
    EXPECT_NE(started.error().find("\"host-7.example\", \"node-dns\", \"node-dns.lan\""),
              std::string::npos)
        << started.error();
    EXPECT_EQ(updates_.receiver_count(), 0U);
  }
}

TEST_F(ClusterStartTest, CatchUpEndsStreamsAtOnceAndAgainLater) {
  auto handle = start(std::make_shared<db::ChangeFeed>());
  ASSERT_NE(handle, nullptr);
  const auto asked = std::chrono::steady_clock::now();
  handle->context().resync(asked - 1s);

  // A feed that never went live cannot tell which teams changed: every stream is ended, those
  // that subscribed up to a moment after the link came back.
  const auto first = next_order(1s);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->team_id.has_value());
  EXPECT_GE(first->subscribed_before, asked);
  EXPECT_LE(first->subscribed_before, std::chrono::steady_clock::now() + 1s);
  EXPECT_FALSE(next_order(500ms).has_value());

  // The same window asked again, for a change the feed heard of after the link came back.
  const auto repeated = next_order(3s);
  ASSERT_TRUE(repeated.has_value());
  EXPECT_FALSE(repeated->team_id.has_value());
}

TEST_F(ClusterStartTest, ReleasedClusterEndsNoStreamThoughARepeatWasPending) {
  auto feed = std::make_shared<db::ChangeFeed>();
  auto handle = start(feed);
  ASSERT_NE(handle, nullptr);
  const auto resync = handle->context().resync;
  resync(std::chrono::steady_clock::now() - 1s);
  ASSERT_TRUE(next_order(1s).has_value());

  // The server lets go of the cluster, then of the feed, while the repeat is still pending; a
  // link winding down may still call the hook.
  handle.reset();
  feed.reset();
  resync(std::chrono::steady_clock::now() - 1s);
  EXPECT_FALSE(next_order(3s).has_value());
}

}  // namespace
}  // namespace quorvel::cluster_start_test
