// How a node recognises its own address among the live peers, and the discovery settings taken
// from a cluster section.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "cluster/discovery.hpp"
#include "config/ip_network.hpp"
#include "config/sections.hpp"

namespace quorvel::cluster::self_check_test {
namespace {

struct SelfCase {
  std::string own;  // the advertised address text
  std::string peer;
  bool is_self;
};

class SelfCheckTest : public ::testing::TestWithParam<SelfCase> {};

TEST_P(SelfCheckTest, ComparesPortAndAddress) {
  const auto& c = GetParam();
  auto own = config::parse_socket_address(c.own);
  EXPECT_EQ(is_own_address(own ? std::optional(*own) : std::nullopt, c.peer), c.is_self)
      << c.own << " against " << c.peer;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, SelfCheckTest,
    ::testing::Values(SelfCase{"10.0.0.1:6000", "10.0.0.1:6000", true},
                      SelfCase{"10.0.0.1:6000", "10.0.0.2:6000", false},
                      SelfCase{"10.0.0.1:6000", "10.0.0.1:6001", false},
                      // An own address on every interface matches any address on its port.
                      SelfCase{"0.0.0.0:6000", "10.0.0.2:6000", true},
                      SelfCase{"0.0.0.0:6000", "10.0.0.2:6001", false},
                      SelfCase{"[::]:6000", "[fd00::2]:6000", true},
                      SelfCase{"[::]:6000", "10.0.0.2:6000", true},
                      SelfCase{"[fd00::1]:6000", "[fd00::1]:6000", true},
                      // Families never match, not even through an IPv4-mapped address.
                      SelfCase{"[::ffff:10.0.0.1]:6000", "10.0.0.1:6000", false},
                      SelfCase{"10.0.0.1:6000", "[::ffff:10.0.0.1]:6000", false},
                      // A host name on either side is never this node.
                      SelfCase{"node-a:6000", "node-a:6000", false},
                      SelfCase{"10.0.0.1:6000", "node-a:6000", false},
                      SelfCase{"10.0.0.1:6000", "", false}));

TEST(DiscoverySettingsTest, TakeTheAdvertisedAddressAndTheTimings) {
  config::ClusterConfig cluster;
  cluster.listen_addr = "0.0.0.0:6000";
  cluster.advertise_addr = "10.0.0.2:6000";
  cluster.discovery = {
      .heartbeat_interval_secs = 10, .stale_threshold_secs = 40, .cleanup_interval_secs = 20};

  const auto settings = DiscoverySettings::from_config(cluster, "node-a");
  EXPECT_EQ(settings.node_id, "node-a");
  EXPECT_EQ(settings.advertise_addr, "10.0.0.2:6000");
  EXPECT_EQ(settings.advertised, config::parse_socket_address("10.0.0.2:6000").value());
  EXPECT_EQ(settings.heartbeat_interval, std::chrono::seconds(10));
  EXPECT_EQ(settings.stale_threshold, std::chrono::seconds(40));
  EXPECT_EQ(settings.cleanup_interval, std::chrono::seconds(20));

  // Without its own key the node advertises its listen address; a host name parses to nothing.
  cluster.advertise_addr.reset();
  cluster.listen_addr = "node-a:6000";
  const auto by_name = DiscoverySettings::from_config(cluster, "node-a");
  EXPECT_EQ(by_name.advertise_addr, "node-a:6000");
  EXPECT_EQ(by_name.advertised, std::nullopt);
}

TEST(DiscoverySettingsTest, HugeCountsStayPositiveAndFitTheTimer) {
  config::ClusterConfig cluster;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  cluster.discovery = {
      .heartbeat_interval_secs = kMax, .stale_threshold_secs = kMax, .cleanup_interval_secs = kMax};

  const auto settings = DiscoverySettings::from_config(cluster, "node-a");
  // A threshold wrapped negative would call every live node stale and delete its row; whether
  // the database can take the largest one the db tests show.
  EXPECT_GT(settings.stale_threshold.count(), 0);
  EXPECT_GE(settings.stale_threshold, std::chrono::hours(24 * 365 * 100));
  // The timer adds a period to a time point in nanoseconds; neither may overflow.
  for (const auto period : {settings.heartbeat_interval, settings.cleanup_interval}) {
    EXPECT_GT(period.count(), 0);
    const auto in_clock = std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    EXPECT_GT(in_clock.count(), 0);
    EXPECT_LT(in_clock, std::chrono::steady_clock::duration::max() / 2);
  }
}

}  // namespace
}  // namespace quorvel::cluster::self_check_test
