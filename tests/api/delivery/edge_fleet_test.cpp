// The fleet view: its windows (30 days seen, 300 s connected, both ends included) judged against
// one instant, the configuration age, the order (direct nodes first, newest first) and the limit,
// and the answer's shape over HTTP.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/delivery/edge_fixture.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "logic/delivery/edge_fleet.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::edge_fleet_test {
namespace {

using namespace edge_fixture;
using namespace std::chrono_literals;

// Writes node rows straight into the table with chosen times. The window and order tests hand
// load_fleet the same instant the rows were computed from, so their limits are exact; the HTTP
// tests place rows by the database's clock and need wider margins.
class EdgeFleetTest : public ::testing::Test {
 protected:
  EdgeFleetTest() : admin_(app_.admin_token()) {}

  // A node seen at `seen`; `via` links it to a relay.
  void add_node(std::string_view key, Timestamp seen, std::string_view via = {},
                std::string_view role = "edge") {
    // A key starting with `addr:` stands for a node that gave no id, so its node_id is NULL; any
    // other key serves as the node_id as well. An empty `via` is stored as NULL, which makes the
    // node a direct one.
    app_.execute(fmt::format(
        "INSERT INTO edge_nodes (node_key, client_id, node_id, first_seen_at, last_seen_at, role, "
        "via_node_key) VALUES ('{}', '{}', {}, '{}', '{}', '{}', {})",
        key, client_.to_string(), key.starts_with("addr:") ? "NULL" : "'" + std::string(key) + "'",
        format_rfc3339(seen, Rfc3339Style::Z), format_rfc3339(seen, Rfc3339Style::Z), role,
        via.empty() ? "NULL" : "'" + std::string(via) + "'"));
  }

  // Keeps the order of the nodes, so one comparison checks both which nodes were listed and how
  // they were sorted.
  std::vector<std::string> keys(const std::vector<logic::EdgeFleetNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& node : nodes) out.push_back(node.row.node_key);
    return out;
  }

  TestApp app_;
  std::string admin_;
  Uuid client_ = Uuid::v4();
  // Read once per test. A second reading would move the limits by the time that passed and break
  // the checks at one microsecond.
  Timestamp now_ = now();
};

TEST_F(EdgeFleetTest, WindowsIncludeTheirEnds) {
  // PostgreSQL stores timestamps in microseconds, so one microsecond is the smallest step past a
  // limit that a row can express.
  const auto month = std::chrono::duration_cast<std::chrono::microseconds>(logic::kFleetWindow);
  add_node("month", now_ - month);
  add_node("month-and-a-microsecond", now_ - month - 1us);
  add_node("five-minutes", now_ - 300s);
  add_node("five-minutes-and-a-microsecond", now_ - 300s - 1us);
  auto nodes = logic::load_fleet(app_.pool(), now_);
  ASSERT_TRUE(nodes);
  // Only the node beyond the 30 days is missing. The one a microsecond past 300 s is still listed
  // and merely counts as not connected.
  EXPECT_EQ(keys(*nodes),
            (std::vector<std::string>{"five-minutes", "five-minutes-and-a-microsecond", "month"}));
  EXPECT_TRUE((*nodes)[0].connected);
  EXPECT_FALSE((*nodes)[1].connected);
  EXPECT_FALSE((*nodes)[2].connected);
}

TEST(EdgeFleetAge, WholeSecondsCutTowardZeroAndNeverNegative) {
  const Timestamp at = now();
  struct Case {
    std::optional<Timestamp> synced;
    std::optional<std::int64_t> age;
  };
  // 59.9 s is 59 and not 60, and 0.999 s is 0. A sync 5 s in the future, as from clocks that
  // disagree, gives 0 and not -5. A node that never synced has no age at all, which differs from
  // an age of 0.
  const std::vector<Case> cases = {
      {at - 59900ms, 59}, {at - 60s, 60}, {at - 999ms, 0},
      {at + 5s, 0},       {at, 0},        {std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(logic::fleet_config_age(c.synced, at), c.age);
}

TEST_F(EdgeFleetTest, DirectNodesComeFirstEachGroupNewestFirst) {
  // Seen 40 days ago, the relay is not listed itself. Its children still are, and they stay in the
  // second group, since their own link decides the group and not the relay's presence.
  add_node("relay", now_ - 40h * 24, {}, "relay");  // older than the window
  add_node("child-old", now_ - 2h, "relay");
  add_node("child-new", now_ - 1h, "relay");
  add_node("edge-old", now_ - 3h);
  add_node("edge-new", now_ - 10s);
  auto nodes = logic::load_fleet(app_.pool(), now_);
  ASSERT_TRUE(nodes);
  // child-new was seen an hour ago and edge-old three hours ago, yet edge-old comes first: the
  // group outranks the time.
  EXPECT_EQ(keys(*nodes),
            (std::vector<std::string>{"edge-new", "edge-old", "child-new", "child-old"}));
}

TEST_F(EdgeFleetTest, AtMostFiveThousandNodesRelayChildrenFirstToGo) {
  // 4995 direct nodes and 10 children make 5005 rows, five over the limit. The children are the
  // more recently seen, so a cut by time alone would drop direct nodes; with direct nodes first,
  // all 4995 stay and five children fill the rest.
  app_.execute(fmt::format(
      "INSERT INTO edge_nodes (node_key, client_id, last_seen_at, via_node_key) SELECT 'child-' || "
      "n, '{0}', now(), 'relay' FROM generate_series(1, 10) n; "
      "INSERT INTO edge_nodes (node_key, client_id, last_seen_at) SELECT 'edge-' || n, '{0}', "
      "now() - interval '1 hour' FROM generate_series(1, 4995) n",
      client_.to_string()));
  auto reply = app_.request("GET", kFleetPath, admin_);
  ASSERT_EQ(reply.status, 200);
  const auto nodes = reply.json();
  ASSERT_EQ(nodes.size(), 5000u);
  EXPECT_TRUE(nodes[4994]["via"].is_null());
  EXPECT_EQ(nodes[4995]["via"], "relay");
}

TEST_F(EdgeFleetTest, AnswerShape) {
  EXPECT_EQ(app_.request("GET", kFleetPath, admin_).body, "[]");
  // The time is cut to the whole second before 0.25 s is added, so the answer's fraction is
  // exactly .250 whenever the test runs.
  app_.execute(fmt::format(
      "INSERT INTO edge_nodes (node_key, client_id, node_id, last_seen_at, role, serves_http, "
      "last_synced_at, config_source, edge_version) VALUES "
      "('{0}:relay-1', '{0}', 'relay-1', date_trunc('second', now()) - interval '1 hour' + "
      "interval '0.25 seconds', 'relay', FALSE, now() - "
      "interval '90 seconds', 'stream', '1.4.0'), "
      "('addr:{0}:10.0.0.1:5000', '{0}', NULL, now(), 'edge', TRUE, NULL, 'local', NULL)",
      client_.to_string()));
  auto reply = app_.request("GET", kFleetPath, admin_);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  const auto ordered = nlohmann::ordered_json::parse(reply.body);
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(member_names(ordered[0]),
            (std::vector<std::string>{"nodeKey", "clientId", "nodeId", "role", "via", "servesHttp",
                                      "configSource", "configAgeSecs", "version", "lastSeenAt",
                                      "connected"}));
  // Neither row has a via, so both count as direct and the time last seen alone puts this one
  // first.
  const auto direct = ordered[0];
  EXPECT_EQ(direct["nodeKey"], "addr:" + client_.to_string() + ":10.0.0.1:5000");
  EXPECT_TRUE(direct["nodeId"].is_null());
  EXPECT_TRUE(direct["configAgeSecs"].is_null());
  EXPECT_EQ(direct["configSource"], "local");
  EXPECT_TRUE(direct["connected"]);
  const auto relay = ordered[1];
  EXPECT_EQ(relay["nodeId"], "relay-1");
  EXPECT_EQ(relay["role"], "relay");
  EXPECT_FALSE(relay["servesHttp"]);
  // The age goes on growing between the insert and the request, so the check allows 30 s above the
  // 90 written.
  EXPECT_GE(relay["configAgeSecs"], 90);
  EXPECT_LE(relay["configAgeSecs"], 120);
  EXPECT_EQ(relay["version"], "1.4.0");
  EXPECT_TRUE(std::string(relay["lastSeenAt"]).ends_with(".250+00:00")) << relay["lastSeenAt"];
  EXPECT_FALSE(relay["connected"]);
}

}  // namespace
}  // namespace quorvel::testing::edge_fleet_test
