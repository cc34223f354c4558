// The edge node and relay stores on a real database: which columns each write sets, keeps or
// clears, what a refused value does to a batch of children, the fleet order, and the relay
// registry's reads and writes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "database/delivery/edge_node.hpp"
#include "database/delivery/edge_relay.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "db/pool_fixture.hpp"

namespace quorvel::edge_node_store_test {
namespace {

using namespace std::chrono;

// Shared by all the tests below: it reaches the stores through the pool inherited from the base
// fixture and reads rows back with the store's own list query. GoogleTest builds a new fixture
// object for each test, so each one gets its own random client_, and keys such as "c:n1" are plain
// text that is not derived from it.
class EdgeNodeStoreTest : public testing::PoolDatabaseTest {
 protected:
  // Finds one row by scanning the fleet list, so it depends on list_fleet and sees at most 1000
  // rows, none seen before the default Timestamp. A failed query or an absent key is recorded as a
  // test failure, yet the caller still gets an empty row and runs on.
  db::EdgeNodeRow row(const std::string& node_key) {
    auto rows = nodes_.list_fleet(Timestamp(), 1000);
    EXPECT_TRUE(rows) << rows.error().debug();
    for (db::EdgeNodeRow& node : rows.value_or(std::vector<db::EdgeNodeRow>{})) {
      if (node.node_key == node_key) return node;
    }
    ADD_FAILURE() << "no row " << node_key;
    return {};
  }

  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper. The
  // calling test continues, so later checks may fail as a consequence.
  void touch(const std::string& key, const Uuid& client, std::optional<std::string> node_id,
             std::optional<std::string> addr) {
    auto touched = nodes_.touch_node(key, client, node_id, addr);
    ASSERT_TRUE(touched) << touched.error().debug();
  }

  // A child report with every column filled in. Tests blank single fields afterwards to see which
  // columns keep their stored value.
  db::ChildNodeRow child(const std::string& key, const std::string& via) {
    return db::ChildNodeRow{.node_key = key,
                            .client_id = client_,
                            .node_id = "child",
                            .last_addr = "10.1.1.1",
                            .via_node_key = via,
                            .serves_http = true,
                            .last_synced_at = Timestamp(seconds(1'700'000'000)),
                            .config_source = "stream",
                            .edge_version = "2.0.0"};
  }

  // Moves every seen time back, so that a later write is told apart from an earlier one.
  void age_rows() {
    // Both times move by the same hour, so a row whose two times were equal stays that way.
    run("UPDATE edge_nodes SET first_seen_at = first_seen_at - interval '1 hour', "
        "last_seen_at = last_seen_at - interval '1 hour'");
  }

  db::EdgeNodeRepository nodes_{pool_};
  db::EdgeRelayRepository relays_{pool_};
  Uuid client_ = Uuid::v4();
};

TEST_F(EdgeNodeStoreTest, TouchInsertsWithDefaultsThenRefreshesOnlyClientAddressAndSeenTime) {
  touch("c:n1", client_, "n1", "10.0.0.5");
  db::EdgeNodeRow first = row("c:n1");
  EXPECT_EQ(first.role, "edge");
  EXPECT_TRUE(first.serves_http);
  // An insert gives both seen times the same value. The later touch must move only the second one.
  EXPECT_EQ(first.first_seen_at, first.last_seen_at);
  EXPECT_EQ(first.node_id, "n1");
  EXPECT_EQ(first.last_addr, "10.0.0.5");

  // Every value here differs from what the insert chose (relay against edge, false against true),
  // so a touch that wrote the defaults again would show up below.
  ASSERT_TRUE(nodes_.set_role_via("c:n1", {.role = "relay",
                                           .via_node_key = std::nullopt,
                                           .serves_http = false,
                                           .last_synced_at = std::nullopt,
                                           .config_source = "local",
                                           .edge_version = "1.0"}));
  age_rows();
  // Read again after the ageing, because the comparisons below need the shifted times.
  first = row("c:n1");

  // Absent node id and address keep the stored ones; a new client replaces the old.
  const Uuid other_client = Uuid::v4();
  touch("c:n1", other_client, std::nullopt, std::nullopt);
  db::EdgeNodeRow second = row("c:n1");
  EXPECT_EQ(second.client_id, other_client);
  EXPECT_EQ(second.node_id, "n1");
  EXPECT_EQ(second.last_addr, "10.0.0.5");
  EXPECT_EQ(second.first_seen_at, first.first_seen_at);
  // The stored time lies an hour back, so the order holds even if both touches ran within the same
  // clock tick.
  EXPECT_GT(second.last_seen_at, first.last_seen_at);
  EXPECT_EQ(second.role, "relay");
  EXPECT_FALSE(second.serves_http);
  EXPECT_EQ(second.config_source, "local");

  touch("c:n1", other_client, "n1b", "10.0.0.6");
  EXPECT_EQ(row("c:n1").node_id, "n1b");
  EXPECT_EQ(row("c:n1").last_addr, "10.0.0.6");
}

TEST_F(EdgeNodeStoreTest, StatusKeepsAnAbsentRoleAndLinkAndClearsAbsentTexts) {
  touch("c:n1", client_, "n1", std::nullopt);
  ASSERT_TRUE(nodes_.record_heartbeat(std::vector{child("c:n1", "c:relay")}));
  ASSERT_TRUE(nodes_.set_role_direct("c:n1", "relay"));
  // No role is given, so the row stays the relay set just before and gains a link again, which
  // set_role_direct had cleared. The row now holds a value in each column that the next write
  // either keeps or clears.
  ASSERT_TRUE(nodes_.set_role_via("c:n1", {.via_node_key = "c:relay2",
                                           .serves_http = true,
                                           .last_synced_at = Timestamp(seconds(5)),
                                           .config_source = "stream",
                                           .edge_version = "1.0"}));
  age_rows();
  const db::EdgeNodeRow before = row("c:n1");

  // Only serves_http is given. An absent role or link means "leave as is", while an absent sync
  // time, config source or version is written as null.
  ASSERT_TRUE(nodes_.set_role_via("c:n1", {.serves_http = false}));
  const db::EdgeNodeRow after = row("c:n1");
  EXPECT_EQ(after.role, "relay");
  EXPECT_EQ(after.via_node_key, "c:relay2");
  EXPECT_FALSE(after.serves_http);
  EXPECT_EQ(after.last_synced_at, std::nullopt);
  EXPECT_EQ(after.config_source, std::nullopt);
  EXPECT_EQ(after.edge_version, std::nullopt);
  // A status write does not count as a sighting. Had it refreshed the time, the aged value would
  // have jumped forward by an hour.
  EXPECT_EQ(after.last_seen_at, before.last_seen_at);
}

TEST_F(EdgeNodeStoreTest, DirectRoleClearsTheRelayLinkAndTheTableRefusesOtherRoles) {
  ASSERT_TRUE(nodes_.record_heartbeat(std::vector{child("c:n1", "c:relay")}));
  EXPECT_EQ(row("c:n1").via_node_key, "c:relay");

  ASSERT_TRUE(nodes_.set_role_direct("c:n1", "relay"));
  EXPECT_EQ(row("c:n1").via_node_key, std::nullopt);
  EXPECT_EQ(row("c:n1").role, "relay");

  // The refusal comes back as an error value of the database kind, and the role stored before it
  // survives.
  auto refused = nodes_.set_role_direct("c:n1", "gateway");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::DatabaseError);
  EXPECT_TRUE(db::statement_rejected(refused.error()));
  EXPECT_EQ(row("c:n1").role, "relay");
}

TEST_F(EdgeNodeStoreTest, WritesToAKeyWithoutARowCreateNothing) {
  // Matching no row is a success for both role writes, so a caller can't tell from the result
  // whether the node exists. An empty heartbeat list succeeds as well.
  EXPECT_TRUE(nodes_.set_role_direct("c:none", "edge"));
  EXPECT_TRUE(nodes_.set_role_via("c:none", {.role = "edge", .serves_http = true}));
  EXPECT_TRUE(nodes_.record_heartbeat({}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_nodes"), 0);
}

TEST_F(EdgeNodeStoreTest, ChildrenAreWrittenInOneStatementAllOrNothing) {
  // A relay row listed as a child becomes an edge row behind the reporting relay; a stored
  // node id stays when the report has none.
  touch("c:r1", client_, "r1", "10.9.9.9");
  ASSERT_TRUE(nodes_.set_role_direct("c:r1", "relay"));
  age_rows();
  db::ChildNodeRow former_relay = child("c:r1", "c:top");
  former_relay.node_id = std::nullopt;
  former_relay.last_addr = std::nullopt;
  former_relay.config_source = std::nullopt;
  former_relay.last_synced_at = std::nullopt;
  ASSERT_TRUE(nodes_.record_heartbeat(std::vector{child("c:new", "c:top"), former_relay}));

  const db::EdgeNodeRow turned = row("c:r1");
  EXPECT_EQ(turned.role, "edge");
  EXPECT_EQ(turned.via_node_key, "c:top");
  EXPECT_EQ(turned.node_id, "r1");
  EXPECT_EQ(turned.last_addr, "10.9.9.9");
  EXPECT_EQ(turned.config_source, std::nullopt);
  EXPECT_EQ(turned.edge_version, "2.0.0");
  const db::EdgeNodeRow fresh = row("c:new");
  EXPECT_EQ(fresh.last_synced_at, Timestamp(seconds(1'700'000'000)));
  // One statement, one transaction time for every row it wrote.
  EXPECT_EQ(fresh.last_seen_at, turned.last_seen_at);

  // A key twice in one call, or one value the database refuses, fails the whole list.
  struct Case {
    const char* name;
    std::vector<db::ChildNodeRow> rows;
  };
  db::ChildNodeRow bad_text = child("c:bad", "c:top");
  // The length is passed explicitly. Neither byte can occur in valid UTF-8.
  bad_text.edge_version = std::string("\xff\xfe", 2);
  // The repeated rows are identical and still refused, so duplicates are not merged. In the second
  // list "c:x2" is valid by itself, so its absence afterwards proves that the bad row took the
  // good one down with it.
  const std::vector<Case> cases = {
      {"repeated key", {child("c:x1", "c:top"), child("c:x1", "c:top")}},
      {"invalid UTF-8", {child("c:x2", "c:top"), bad_text}},
  };
  for (const Case& c : cases) {
    auto refused = nodes_.record_heartbeat(c.rows);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(db::statement_rejected(refused.error())) << c.name << refused.error().debug();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_nodes WHERE node_key IN ('c:x1', 'c:x2', 'c:bad')"),
            0);
}

TEST_F(EdgeNodeStoreTest, FleetListsDirectNodesFirstNewestFirstFromTheBoundOn) {
  touch("c:direct-old", client_, "a", std::nullopt);
  // There is no WHERE clause, so this must run while "c:direct-old" is the only row.
  run("UPDATE edge_nodes SET last_seen_at = now() - interval '1 hour'");
  ASSERT_TRUE(nodes_.record_heartbeat(std::vector{child("c:child", "c:relay")}));
  touch("c:direct-new", client_, "b", std::nullopt);
  run("UPDATE edge_nodes SET last_seen_at = now() - interval '2 days' "
      "WHERE node_key = 'c:direct-new'");
  // Puts the child ahead of both direct nodes in time. It still has to come last, which shows that
  // being direct outranks being recent.
  run("UPDATE edge_nodes SET last_seen_at = last_seen_at + interval '1 second' "
      "WHERE node_key = 'c:child'");

  // The bound equals this row's own seen time, so its presence in the list shows that the bound is
  // inclusive.
  const Timestamp bound = row("c:direct-new").last_seen_at;
  auto fleet = nodes_.list_fleet(bound, 10);
  ASSERT_TRUE(fleet);
  std::vector<std::string> keys;
  for (const auto& node : *fleet) keys.push_back(node.node_key);
  // Seen times here are one hour ago, two days ago and about now. Among direct nodes
  // "c:direct-old" is therefore the more recent, whatever the key names suggest.
  EXPECT_EQ(keys, (std::vector<std::string>{"c:direct-old", "c:direct-new", "c:child"}));

  // The limit cuts the list after sorting, so the single row is the head of the full order.
  auto limited = nodes_.list_fleet(bound, 1);
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->size(), 1u);
  EXPECT_EQ(limited->front().node_key, "c:direct-old");
  // The bound is two days back, so adding 100 hours lands about 52 hours ahead, past every row.
  auto later = nodes_.list_fleet(bound + hours(100), 10);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());
}

TEST_F(EdgeNodeStoreTest, RelayRegistryFindsListsInsertsOnceAndDeletes) {
  const Uuid team = Uuid::v4();
  const Uuid admin = Uuid::v4();
  const Timestamp at = Timestamp(seconds(1'700'000'000));
  const db::EdgeRelay eu{.node_key = client_.to_string() + ":relay-eu",
                         .client_id = client_,
                         .node_id = "relay-eu",
                         .team_id = team,
                         .registered_at = at,
                         .registered_by = admin};
  // Shares its registration time with eu, so the listing needs a second sort criterion for these
  // two. It also covers a row with no registering user.
  db::EdgeRelay us = eu;
  us.node_key = client_.to_string() + ":relay-us";
  us.node_id = "relay-us";
  us.registered_by = std::nullopt;
  db::EdgeRelay newest = eu;
  newest.node_key = client_.to_string() + ":relay-ap";
  // One microsecond is enough to sort first, so the stored time must keep that precision.
  newest.registered_at = at + microseconds(1);
  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx);
    // Inserted in the reverse of the expected listing, so a result in insertion order would fail.
    for (const db::EdgeRelay& relay : {us, eu, newest}) {
      ASSERT_TRUE(db::insert_relay(*tx, relay));
    }
    // The repository reads below go through the pool and not through this transaction, so the rows
    // must be committed first.
    ASSERT_TRUE(tx->commit());
  }

  auto found = relays_.find_relay(eu.node_key);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, eu);
  // An unknown key is a successful lookup with an empty result, not an error.
  auto missing = relays_.find_relay("addr:" + eu.node_key);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);

  auto listed = relays_.list_relays();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<db::EdgeRelay>{newest, eu, us}));

  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx);
    // A taken key has its own error kind, so callers can tell it from a general database error.
    // This transaction is left uncommitted and the delete below opens another.
    auto again = db::insert_relay(*tx, eu);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::RelayExists);
  }
  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx);
    auto removed = db::delete_relay(*tx, eu.node_key);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, eu);
    // The same transaction already sees its own delete, so the second call succeeds with nothing
    // to return.
    auto gone = db::delete_relay(*tx, eu.node_key);
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, std::nullopt);
    ASSERT_TRUE(tx->commit());
  }
  // Three inserted, the repeat refused and one deleted leaves two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_relays"), 2);
}

}  // namespace
}  // namespace quorvel::edge_node_store_test
