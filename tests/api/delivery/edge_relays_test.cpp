// The relay registry over HTTP through the whole chain: registration with its node-id rules,
// the list with the registering users' names, removal, and the answer of a registration whose
// name lookup fails after the commit.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/delivery/edge_fixture.hpp"
#include "core/uuid.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::edge_relays_test {
namespace {

using namespace edge_fixture;
using team_member_fixture::add_team;
using team_member_fixture::expect_error;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Googletest builds a new fixture object for each test, and with it a new TestApp. The tests count
// rows and activity records from zero, so they rely on that app starting without relays.
class EdgeRelaysTest : public ::testing::Test {
 protected:
  // Two teams, but only one client, which belongs to the first. A test that needs a client of the
  // second team adds its own.
  EdgeRelaysTest() : admin_(app_.admin_token()) {
    team_ = add_team(app_, "Payments");
    other_team_ = add_team(app_, "Search");
    client_ = add_client(app_, team_, add_environment(app_, team_), ClientRow{.name = "relay"});
  }

  // Sends the body exactly as given, so tests can also post bodies with missing or wrongly typed
  // members.
  HttpReply register_relay(const json& body) {
    return app_.request("POST", kRelaysPath, admin_, body);
  }
  // Fixes the client to the fixture's own, so the node ID alone decides whether two registrations
  // share a key.
  HttpReply register_node(std::string_view node_id) {
    return register_relay(json{{"clientId", client_.to_string()}, {"nodeId", node_id}});
  }
  // Uses EXPECT rather than ASSERT because the ASSERT macros return without a value and so only
  // compile in void functions.
  json list() {
    auto reply = app_.request("GET", kRelaysPath, admin_);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
  // The key goes into the path without percent-encoding. That suits the keys used here, made of a
  // UUID, a colon and plain letters, digits or hyphens; one with a space would have to be encoded
  // first.
  HttpReply remove(std::string_view node_key) {
    return app_.request("DELETE", fmt::format("{}/{}", kRelaysPath, node_key), admin_);
  }
  std::string admin_id() {
    return app_.scalar("SELECT id FROM users WHERE username = 'admin'").value();
  }

  // Must stay declared before admin_: members are initialised in declaration order, and the
  // initialiser of admin_ calls app_.
  TestApp app_;
  std::string admin_;
  Uuid team_, other_team_, client_;
};

TEST_F(EdgeRelaysTest, RegistrationTrimsTheNodeIdAndKeysItByTheLowercaseClientId) {
  std::string upper = client_.to_string();
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto reply = register_relay(json{{"clientId", upper}, {"nodeId", "  relay-eu-1 "}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  const auto relay = reply.json();
  const std::string key = client_.to_string() + ":relay-eu-1";
  // Parsed again as ordered_json because plain nlohmann::json sorts its members by name, which
  // would hide the order they were sent in.
  EXPECT_EQ(member_names(nlohmann::ordered_json::parse(reply.body)),
            (std::vector<std::string>{"nodeKey", "clientId", "nodeId", "teamId", "registeredAt",
                                      "registeredBy", "registeredByName"}));
  EXPECT_EQ(relay["nodeKey"], key);
  EXPECT_EQ(relay["clientId"], client_.to_string());
  EXPECT_EQ(relay["nodeId"], "relay-eu-1");
  EXPECT_EQ(relay["teamId"], team_.to_string());
  EXPECT_TRUE(std::string(relay["registeredAt"]).ends_with("+00:00"));
  EXPECT_EQ(relay["registeredBy"], admin_id());
  EXPECT_EQ(relay["registeredByName"], "admin");
  // The list entry must equal the registration's answer in full, so both must give the same seven
  // members with the same values, timestamp included.
  EXPECT_EQ(list(), json::array({relay}));

  EXPECT_EQ(activities(app_, "edge_relay_registered"), 1);
  const auto record = last_activity(app_, "edge_relay_registered");
  EXPECT_EQ(record["entity_type"], "edge_relay");
  EXPECT_EQ(record["entity_id"], key);
  EXPECT_EQ(record["description"], "Registered the edge relay " + key);
  EXPECT_EQ(record["actor_name"], "admin");
  // The metadata uses snake_case names, unlike the camelCase of the HTTP answer. The comparison
  // covers the whole object, so an added member fails it too.
  EXPECT_EQ(record["metadata"], (json{{"node_key", key},
                                      {"client_id", client_.to_string()},
                                      {"node_id", "relay-eu-1"},
                                      {"team_id", team_.to_string()}}));
  // The log row carries the team in a column of its own as well as in the metadata, and the two
  // are written separately in the expectations.
  EXPECT_EQ(app_.scalar(fmt::format(
                "SELECT team_id FROM activity_log WHERE activity_type = 'edge_relay_registered'")),
            team_.to_string());
}

TEST_F(EdgeRelaysTest, NodeIdRules) {
  constexpr std::string_view kRequired = "nodeId is required: a relay needs a stable node ID";
  constexpr std::string_view kForbidden = "nodeId must not contain '/' or control characters";
  constexpr std::string_view kTooLong = "nodeId must be at most 200 characters";
  struct Case {
    std::string name;
    std::string node_id;
    std::string refusal;  // empty: accepted
    std::string stored = {};
  };
  // Trimming comes first: a tab inside the ID is refused, but one at its end is removed and the
  // rest accepted. An ID that trims to nothing counts as missing. Length is in characters, so 200
  // two-byte characters pass at 400 bytes. The 201 slashes break two rules, and the refusal shows
  // the character check runs before the length check.
  const std::vector<Case> cases = {
      {"spaces only", "   ", std::string(kRequired)},
      {"White_Space only (no-break, em space, line separator)", "\u00a0\u2003\u2028",
       std::string(kRequired)},
      {"slash", "eu/1", std::string(kForbidden)},
      {"inner tab", "eu\t1", std::string(kForbidden)},
      {"inner NEL (C1, also White_Space)", "eu\u00851", std::string(kForbidden)},
      {"inner C1 control", "eu\u009f1", std::string(kForbidden)},
      {"DEL", "eu\u007f1", std::string(kForbidden)},
      {"trailing tab and em space trimmed", "\u2003relay-2\t", "", "relay-2"},
      {"colon", "relay:eu:3", "", "relay:eu:3"},
      {"200 multi-byte characters", repeat("\u00e9", 200), "", repeat("\u00e9", 200)},
      {"201 characters", repeat("a", 201), std::string(kTooLong)},
      {"slash beats length", repeat("/", 201), std::string(kForbidden)},
  };
  for (const auto& c : cases) {
    auto reply = register_node(c.node_id);
    if (c.refusal.empty()) {
      // ASSERT ends the whole test here, since the body of a refusal has no nodeId to compare.
      ASSERT_EQ(reply.status, 201) << c.name << ": " << reply.body;
      EXPECT_EQ(reply.json()["nodeId"], c.stored) << c.name;
      EXPECT_EQ(reply.json()["nodeKey"], client_.to_string() + ":" + c.stored) << c.name;
    } else {
      expect_error(reply, 400, "invalid_input", c.refusal);
    }
  }
  // The accepted cases are "relay-2", "relay:eu:3" and the 200 characters, hence three rows; the
  // refused ones leave nothing behind.
  EXPECT_EQ(count(app_, "SELECT count(*) FROM edge_relays"), 3);
}

TEST_F(EdgeRelaysTest, ClientMustExistButMayBeDisabledOrOfAnyTeam) {
  const Uuid missing = Uuid::v4();
  expect_error(register_relay(json{{"clientId", missing.to_string()}, {"nodeId", "r"}}), 404,
               "not_found", "Record not found for id " + missing.to_string());
  EXPECT_EQ(count(app_, "SELECT count(*) FROM edge_relays"), 0);

  // The client is both disabled and in the other team, so one registration covers both freedoms.
  // The teamId of the answer has to come from the client, as the request names no team.
  const auto disabled = add_client(app_, other_team_, add_environment(app_, other_team_),
                                   ClientRow{.name = "off", .enabled = false});
  auto reply = register_relay(json{{"clientId", disabled.to_string()}, {"nodeId", "r"}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.json()["teamId"], other_team_.to_string());

  // A missing clientId, one that is not a UUID, and a nodeId of the wrong JSON type. Only the
  // status is checked, not the wording.
  for (const auto& body : {json{{"nodeId", "r"}}, json{{"clientId", "nope"}, {"nodeId", "r"}},
                           json{{"clientId", client_.to_string()}, {"nodeId", 7}}}) {
    EXPECT_EQ(register_relay(body).status, 400) << body.dump();
  }
}

TEST_F(EdgeRelaysTest, SecondRegistrationOfAKeyConflicts) {
  const auto first = register_node("relay-1");
  ASSERT_EQ(first.status, 201);
  // The leading space makes the request differ while the trimmed key is the same, so the conflict
  // must be found after trimming.
  const auto again = register_node(" relay-1");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.json()["code"], "relay_exists");
  EXPECT_EQ(again.json()["message"], "The relay is already registered");
  // Equality with the first answer shows that the refused attempt did not touch the stored row,
  // for example its registeredAt.
  EXPECT_EQ(list(), json::array({first.json()}));
  EXPECT_EQ(activities(app_, "edge_relay_registered"), 1);
}

TEST_F(EdgeRelaysTest, RemovalDeletesTheRowAndRecordsIt) {
  const auto relay = register_node("relay-1").json();
  const std::string key = relay["nodeKey"];
  const auto removed = remove(key);
  EXPECT_EQ(removed.status, 204);
  EXPECT_TRUE(removed.body.empty());
  const auto record = last_activity(app_, "edge_relay_removed");
  EXPECT_EQ(record["description"], "Removed the edge relay " + key);
  EXPECT_EQ(record["metadata"], (json{{"node_key", key},
                                      {"client_id", client_.to_string()},
                                      {"node_id", "relay-1"},
                                      {"team_id", team_.to_string()}}));
  // A key that was just removed and one that never existed must get the same answer.
  for (const std::string& missing : {key, client_.to_string() + ":never"}) {
    auto reply = remove(missing);
    EXPECT_EQ(reply.status, 404) << reply.body;
    EXPECT_EQ(reply.json()["code"], "relay_not_found");
    EXPECT_EQ(reply.json()["message"], "The relay is not registered");
  }
  // Still one record after three DELETE requests: the two that found nothing are not logged.
  EXPECT_EQ(activities(app_, "edge_relay_removed"), 1);
  EXPECT_EQ(list(), json::array());

  const auto again = register_node("relay-1").json();
  // Comparing as text follows time order here: the timestamps are all UTC with the same suffix,
  // and "+" sorts before both "." and the digits, so a shorter fraction still sorts first.
  EXPECT_GT(std::string(again["registeredAt"]), std::string(relay["registeredAt"]));
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(EdgeRelaysTest, ListIsNewestFirstAndNamesTheCurrentUsers) {
  app_.create_user("ops", "member-password-1", true);
  const auto ops = app_.scalar("SELECT id FROM users WHERE username = 'ops'").value();
  // Inserted directly to control the timestamps, and in the order b, a, c so that insertion order
  // cannot pass for the right one. Rows a and b share a timestamp, which makes the tie-break
  // visible: a comes before b.
  app_.execute(fmt::format(
      "INSERT INTO edge_relays (node_key, client_id, node_id, team_id, registered_at, "
      "registered_by) VALUES ('{0}:b', '{0}', 'b', '{1}', '2026-01-01T00:00:00.000001Z', '{2}'), "
      "('{0}:a', '{0}', 'a', '{1}', '2026-01-01T00:00:00.000001Z', NULL), "
      "('{0}:c', '{0}', 'c', '{1}', '2026-02-01T00:00:00Z', '{2}')",
      client_.to_string(), team_.to_string(), ops));
  auto relays = list();
  ASSERT_EQ(relays.size(), 3u);
  EXPECT_EQ(relays[0]["nodeId"], "c");
  // A whole second is written without a fraction, while the microsecond of the next entry is kept.
  EXPECT_EQ(relays[0]["registeredAt"], "2026-02-01T00:00:00+00:00");
  EXPECT_EQ(relays[1]["nodeId"], "a");
  EXPECT_EQ(relays[1]["registeredAt"], "2026-01-01T00:00:00.000001+00:00");
  EXPECT_TRUE(relays[1]["registeredBy"].is_null());
  EXPECT_TRUE(relays[1]["registeredByName"].is_null());
  EXPECT_EQ(relays[2]["nodeId"], "b");
  EXPECT_EQ(relays[2]["registeredByName"], "ops");

  app_.execute(fmt::format("UPDATE users SET username = 'ops-renamed' WHERE id = '{}'", ops));
  // The new name appears without any change to the relay rows, so it is looked up when listing and
  // not stored at registration.
  EXPECT_EQ(list()[0]["registeredByName"], "ops-renamed");
  app_.execute(fmt::format("DELETE FROM users WHERE id = '{}'", ops));
  relays = list();
  // Deleting the user keeps the relay and its registeredBy ID; only the name turns null.
  EXPECT_EQ(relays[0]["registeredBy"], ops);
  EXPECT_TRUE(relays[0]["registeredByName"].is_null());
}

// The relay is registered once the transaction commits: a failing name lookup after it must not
// answer 500 (a retry would then meet 409).
TEST_F(EdgeRelaysTest, FailedNameLookupAfterTheCommitStillAnswersTheRegistration) {
  const auto admin = admin_id();
  // Only the statement that reads the registering users' names fails; the guard's reads work.
  app_.execute(R"(
    ALTER TABLE users RENAME TO users_table;
    CREATE FUNCTION refuse_name_lookup() RETURNS boolean LANGUAGE plpgsql AS $$
    BEGIN
      IF current_query() LIKE '%username FROM users WHERE id = ANY%' THEN
        RAISE EXCEPTION 'names unavailable';
      END IF;
      RETURN true;
    END $$;
    CREATE VIEW users AS SELECT * FROM users_table WHERE refuse_name_lookup();)");
  LogCapture logs;
  // The answer is only kept here and checked after the schema is restored, because the failing
  // ASSERT would otherwise leave the view in place for the teardown.
  auto reply = register_node("relay-1");
  bool logged = false;
  for (const auto& record : logs.records()) {
    logged |= record.level == spdlog::level::err &&
              record.message.starts_with(
                  "Could not read the name of the user who registered the edge relay ");
  }
  EXPECT_TRUE(logged);
  // The order matters: PostgreSQL will not drop a function that a view still uses, and the table
  // can take its old name back only once the view has given it up.
  app_.execute(
      "DROP VIEW users; DROP FUNCTION refuse_name_lookup(); ALTER TABLE users_table RENAME TO "
      "users");
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.json()["registeredBy"], admin);
  EXPECT_TRUE(reply.json()["registeredByName"].is_null());
  // The name is back on the next list, so the null in the answer came from the failed lookup
  // alone. The 409 below confirms that the row was committed.
  EXPECT_EQ(list()[0]["registeredByName"], "admin");
  EXPECT_EQ(register_node("relay-1").status, 409);
}

TEST_F(EdgeRelaysTest, NonAdministratorsAreRefused) {
  app_.create_user("dev", "member-password-1");
  const auto token = app_.token("dev", "member-password-1");
  // The body is valid and names an existing client, so nothing but the missing rights can cause
  // the refusal.
  EXPECT_EQ(app_.request("POST", kRelaysPath, token,
                         json{{"clientId", client_.to_string()}, {"nodeId", "r"}})
                .status,
            403);
  EXPECT_EQ(app_.request("GET", kRelaysPath, token).status, 403);
  // No relay "x:y" exists. Getting 403 and not 404 shows that rights are checked before the
  // lookup.
  EXPECT_EQ(app_.request("DELETE", std::string(kRelaysPath) + "/x:y", token).status, 403);
  EXPECT_EQ(app_.request("GET", kFleetPath, token).status, 403);
  EXPECT_EQ(count(app_, "SELECT count(*) FROM edge_relays"), 0);
}

}  // namespace
}  // namespace quorvel::testing::edge_relays_test
