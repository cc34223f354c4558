// What the update stream records about a node: its key and address from the subscription or a
// relay's report, the text rule of node ids and status texts, and the status a heartbeat gives.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "grpc/node_report.hpp"

namespace quorvel::node_identity_test {
namespace {

using namespace std::chrono;

// Checks the helpers that turn what a node sends into the values stored about it, mostly with
// tables of inputs and expected fields. The client id, the peer address and the current time are
// passed in as arguments, so the results don't depend on a live stream or on the clock. Cleaning
// of texts is tested directly and also through the two builders, where a text with nothing left
// must come out as no value and not as an empty string.
const Uuid kClient = Uuid::parse("6f1c2a8e-0d4b-4c1e-9a51-2b7d3e8f9c01").value();

// A mistyped literal fails the expectation but still returns the empty optional, so its case would
// go on as one without an address.
std::optional<config::IpAddress> ip(std::string_view text) {
  auto parsed = config::IpAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed;
}

// A node id that survives cleaning gives "client:id", and the address is then only stored beside
// it. Otherwise the key falls back to "addr:client:address", with "unknown" when there is no
// address either. The first id is built with an explicit length of 11 because its embedded NUL
// would otherwise end the literal; cleaned, it becomes "edge-a".
TEST(NodeIdentityTest, KeyAndAddressComeFromTheNodeIdOrElseThePeer) {
  struct Case {
    std::string node_id;
    std::optional<config::IpAddress> address;
    std::string node_key;
    std::optional<std::string> stored_node_id;
    std::optional<std::string> last_addr;
  };
  const std::string client = kClient.to_string();
  const std::vector<Case> cases = {
      {std::string("  edge-\0a \t", 11), ip("10.0.0.5"), client + ":edge-a", "edge-a",
       "10.0.0.5"},
      {"", ip("10.0.0.5"), "addr:" + client + ":10.0.0.5", std::nullopt, "10.0.0.5"},
      {" \t ", std::nullopt, "addr:" + client + ":unknown", std::nullopt, std::nullopt},
      {std::string("\0", 1), ip("2001:db8:0:0:0:0:0:1"), "addr:" + client + ":2001:db8::1",
       std::nullopt, "2001:db8::1"},
      // A node id may hold a colon; the key is never parsed back.
      {"relay:eu", std::nullopt, client + ":relay:eu", "relay:eu", std::nullopt},
  };
  for (const Case& c : cases) {
    const rpc::NodeIdentity identity = rpc::build_node_identity(kClient, c.node_id, c.address);
    EXPECT_EQ(identity.node_key, c.node_key);
    EXPECT_EQ(identity.client_id, kClient);
    EXPECT_EQ(identity.node_id, c.stored_node_id) << c.node_key;
    EXPECT_EQ(identity.last_addr, c.last_addr) << c.node_key;
    EXPECT_EQ(identity.role, "edge");
  }
}

TEST(NodeIdentityTest, TextsAreCutToTheirLimitInCharactersNotBytes) {
  std::string long_id;
  for (int i = 0; i < 300; ++i) long_id += "é";  // two bytes each
  const rpc::NodeIdentity identity = rpc::build_node_identity(kClient, long_id, std::nullopt);
  ASSERT_TRUE(identity.node_id);
  // 300 characters make 600 bytes, and the 200 that are kept make 400. A limit counted in bytes
  // would leave only 100 characters.
  EXPECT_EQ(*identity.node_id, long_id.substr(0, 400));

  EXPECT_EQ(rpc::sanitize_node_text(std::string(40, 's'), rpc::kConfigSourceLimit),
            std::string(32, 's'));
  // Trimming comes before the cut, so blanks never take the room of the text.
  EXPECT_EQ(rpc::sanitize_node_text("   " + std::string(70, 'v'), rpc::kEdgeVersionLimit),
            std::string(64, 'v'));
  EXPECT_EQ(rpc::sanitize_node_text(std::string("\0\0 ", 3), 10), std::nullopt);
}

// The port, the brackets and their percent-encoded form must be stripped before the address is
// parsed.
TEST(NodeIdentityTest, OnlyIpPeersOfTheGrpcTransportGiveAnAddress) {
  struct Case {
    std::string peer;
    std::optional<std::string> address;
  };
  const std::vector<Case> cases = {
      {"ipv4:10.0.0.5:4711", "10.0.0.5"},
      {"ipv6:[::1]:50051", "::1"},
      {"ipv6:%5B2001:db8::7%5D:443", "2001:db8::7"},
      {"unix:/tmp/grpc.sock", std::nullopt},
      {"", std::nullopt},
      {"ipv4:not-an-address:1", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto address = rpc::grpc_peer_address(c.peer);
    EXPECT_EQ(address ? std::optional(address->to_string()) : std::nullopt, c.address) << c.peer;
  }
}

// The sync time is the given time minus the age, so 5000 ms gives five seconds earlier. A blank
// source drops both values, while an unusable age drops only the time and keeps the source.
TEST(NodeStatusTest, SyncTimeNeedsASourceAndANonNegativeAgeThatStaysAfter1970) {
  const Timestamp now = Timestamp(seconds(1'700'000'000));
  struct Case {
    std::int64_t config_age_ms;
    std::string config_source;
    std::optional<Timestamp> last_synced_at;
    std::optional<std::string> stored_source;
  };
  const std::vector<Case> cases = {
      {5000, "stream", now - seconds(5), "stream"},
      {0, "local", now, "local"},
      {5000, "", std::nullopt, std::nullopt},
      {5000, "  \t", std::nullopt, std::nullopt},
      {-1, "stream", std::nullopt, "stream"},
      // Exactly back to the epoch is still a time; one millisecond more is not.
      {1'700'000'000'000, "stream", Timestamp(), "stream"},
      {1'700'000'000'001, "stream", std::nullopt, "stream"},
      {INT64_MAX, "stream", std::nullopt, "stream"},
  };
  for (const Case& c : cases) {
    const rpc::NodeStatus status =
        rpc::build_node_status(c.config_age_ms, c.config_source, " 1.4.2 ", false, now, false);
    EXPECT_EQ(status.last_synced_at, c.last_synced_at) << c.config_age_ms;
    EXPECT_EQ(status.config_source, c.stored_source) << c.config_age_ms;
    EXPECT_EQ(status.edge_version, "1.4.2");
    EXPECT_EQ(status.role, std::nullopt);
    EXPECT_EQ(status.via_node_key, std::nullopt);
  }
}

// The fourth and sixth arguments must both be true to turn serves_http off; either one alone
// leaves it on.
TEST(NodeStatusTest, OnlyARegisteredPureRelayServesNoHttp) {
  const Timestamp now = Timestamp(seconds(1'700'000'000));
  EXPECT_FALSE(rpc::build_node_status(0, "", "", true, now, true).serves_http);
  EXPECT_TRUE(rpc::build_node_status(0, "", "", true, now, false).serves_http);
  EXPECT_TRUE(rpc::build_node_status(0, "", "", false, now, true).serves_http);
}

}  // namespace
}  // namespace quorvel::node_identity_test
