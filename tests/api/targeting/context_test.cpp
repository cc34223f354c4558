// The context endpoints over HTTP through the whole chain: creation, deletion and update of a
// targeting context in one transaction each, their activity records, the refusals that write
// nothing, reading and paging, access by team, and the flags published after the commit.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "logic/delivery/channels.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::context_test {
namespace {

using nlohmann::json;
using testing::team_member_fixture::expect_error;
using testing::team_member_fixture::quoted;

// Each test gets its own app, an admin token, two teams and a receiver of flag updates. Rows are
// seeded with plain SQL, which writes no activity and publishes nothing, so the counts and flags a
// test reads come from its own HTTP requests. A test seeds, sends requests through the wrappers,
// then checks the reply, the stored rows, the activity log and the published flags.
class ContextEndpointsTest : public ::testing::Test {
 protected:
  // Initializes just the token. The other members have initializers of their own, and all of them
  // run in the order they are declared, so the app exists before its token is asked for.
  ContextEndpointsTest() : admin_(app_.admin_token()) {}

  Uuid add_team(std::string_view name) { return team_member_fixture::add_team(app_, name); }

  // Goes round the endpoint, so none of its checks apply: key and values land in the SQL text as
  // they are and must hold no single quote.
  Uuid add_context(const Uuid& team, std::string_view key,
                   const std::vector<std::string>& entries = {}) {
    const Uuid id = Uuid::v4();
    app_.execute(fmt::format("INSERT INTO contexts (id, team_id, key) VALUES ({}, {}, '{}')",
                             quoted(id), quoted(team), key));
    // The database draws an id per entry. The helper does not return them; they show up in
    // stored(), where they tell an untouched row from a rewritten one.
    for (const auto& value : entries) {
      app_.execute(
          fmt::format("INSERT INTO context_entries (id, context_id, value) VALUES "
                      "(gen_random_uuid(), {}, '{}')",
                      quoted(id), value));
    }
    return id;
  }

  // A flag with one stage; the stage's id through `stage`.
  Uuid add_flag(const Uuid& team, std::string_view key, Uuid* stage = nullptr) {
    // The stage row names both the feature and the environment, so it is inserted last. The
    // environment belongs to this flag alone and takes its name from the key, as in
    // 'env-checkout'.
    const Uuid id = Uuid::v4();
    const Uuid environment = Uuid::v4();
    const Uuid stage_id = Uuid::v4();
    app_.execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, 'env-{}', TRUE, {})",
        quoted(environment), key, quoted(team)));
    app_.execute(
        fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                    "VALUES ({}, '{}', 'Simple', {}, 'active')",
                    quoted(id), key, quoted(team)));
    // The stage is neither deployed nor enabled. The tests still expect such flags to be
    // published, so being published does not depend on the stage being live.
    app_.execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status, enabled) VALUES ({}, {}, {}, 0, 'pos-0', 'NOT_DEPLOYED', FALSE)",
        quoted(stage_id), quoted(id), quoted(environment)));
    if (stage) *stage = stage_id;
    return id;
  }

  // One of the two ways a flag can use a context. The other is a condition that names the
  // context's key, made by add_condition.
  void link(const Uuid& stage, const Uuid& context) {
    app_.execute(
        fmt::format("INSERT INTO feature_stage_contexts (stage_id, context_id) VALUES ({}, {})",
                    quoted(stage), quoted(context)));
  }

  // A criterion on the stage with one condition `op` whose JSON value is `value`.
  void add_condition(const Uuid& stage, std::string_view op, std::string_view value) {
    // Three rows form a chain: the criterion points at the stage, the group at the criterion, the
    // condition at the group. They are inserted from the top down because each names the id of the
    // one before.
    const Uuid criterion = Uuid::v4();
    const Uuid group = Uuid::v4();
    app_.execute(fmt::format(
        "INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode) "
        "VALUES ({}, {}, 0, 'WEIGHTED_SPLIT')",
        quoted(criterion), quoted(stage)));
    app_.execute(fmt::format(
        "INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES ({}, {}, 'AND')",
        quoted(group), quoted(criterion)));
    // `value` must be JSON text, since the cast to jsonb rejects anything else: a key is passed
    // with its double quotes, a number bare. The context_key column is always 'plan', so a flag is
    // tied to a context by the value and not by this column.
    app_.execute(fmt::format(
        "INSERT INTO rule_conditions (id, group_id, context_key, operator, value, order_index) "
        "VALUES (gen_random_uuid(), {}, 'plan', '{}', '{}'::jsonb, 0)",
        quoted(group), op, value));
  }

  // A user of the team, with the Team Admin role when asked; their token.
  std::string member_token(std::string_view name, const Uuid& team, bool team_admin) {
    return team_member_fixture::member_token(app_, name, team, team_admin);
  }

  // Without a token the request goes out as the admin. A request with no token at all cannot be
  // made through this wrapper; tests that want the 401 call app_.request themselves.
  HttpReply remove(const Uuid& id, std::optional<std::string> token = std::nullopt) {
    return app_.request("DELETE", "/api/v1/contexts/" + id.to_string(), token.value_or(admin_));
  }

  HttpReply patch(const Uuid& id, const json& body,
                  std::optional<std::string> token = std::nullopt) {
    return app_.request("PATCH", "/api/v1/contexts/" + id.to_string(), token.value_or(admin_),
                        body);
  }

  // The owning team comes from the path and not from the body. `body` may be an object or an
  // array, as the endpoint reads both.
  HttpReply create(const Uuid& team, const json& body,
                   std::optional<std::string> token = std::nullopt) {
    return app_.request("POST", "/api/v1/teams/" + team.to_string() + "/contexts",
                        token.value_or(admin_), body);
  }

  // `query` is appended as it stands, so it brings its own question mark and must already be
  // percent-encoded.
  HttpReply list(const Uuid& team, std::string_view query = "",
                 std::optional<std::string> token = std::nullopt) {
    return app_.request("GET", fmt::format("/api/v1/teams/{}/contexts{}", team, query),
                        token.value_or(admin_));
  }

  // When the query yields no value the text "<null>" stands in, so a comparison fails with a
  // readable message instead of reading an empty optional.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  // Contexts and entries stored, and context activities: what a refusal must leave as it was.
  std::string everything() {
    // Three counts in one string, so a single comparison covers them. One seeded context with one
    // entry gives "1/1/0", as seeding records no activity.
    return value(
        "SELECT (SELECT COUNT(*) FROM contexts) || '/' || (SELECT COUNT(*) FROM context_entries) "
        "|| '/' || (SELECT COUNT(*) FROM activity_log WHERE activity_type LIKE 'context_%')");
  }

  // key|value:id,value:id,... of the context as stored.
  std::string stored(const Uuid& context) {
    // The entry ids are part of the text, so two results are equal only if the very same rows are
    // still there; the same values under new ids differ. Without entries string_agg is NULL, which
    // would turn the whole concatenation into NULL, hence the COALESCE: a context "empty" without
    // entries reads "empty|".
    return value(fmt::format(
        "SELECT c.key || '|' || COALESCE((SELECT string_agg(value || ':' || id, ',' ORDER BY "
        "value) FROM context_entries WHERE context_id = c.id), '') FROM contexts c WHERE c.id = {}",
        quoted(context)));
  }

  std::string context_activities() {
    // Creations are left out; everything() counts those too.
    return value(
        "SELECT COUNT(*) FROM activity_log WHERE activity_type IN "
        "('context_deleted', 'context_updated')");
  }

  // The flag ids published since the last call.
  std::set<std::string> published() {
    // Takes what is already in the channel and does not wait, so it relies on flags being
    // published before the reply arrives. Each call empties the channel, which is why a test can
    // check one request after another. As a set, the result ignores order, and a flag published
    // twice appears once.
    std::set<std::string> ids;
    for (;;) {
      auto item = updates_.try_recv();
      // try_recv returns a variant. Anything other than an update, such as the answer for an empty
      // channel, gives a null pointer here and ends the loop.
      auto* update = std::get_if<cindral::FeatureUpdate>(&item);
      if (update == nullptr) break;
      // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
      // result does not allow.
      EXPECT_EQ(update->action(), 0);
      ids.insert(update->feature().id());
    }
    return ids;
  }

  // Must stay the first member: the token, the receiver and both teams are made from it, and being
  // first it is also destroyed last.
  TestApp app_;
  std::string admin_;
  // Subscribed while the fixture is built, before a test body can send its first request, so no
  // update of a test goes unheard.
  logic::FeatureUpdates::Receiver updates_ = app_.state().channels.feature_updates.subscribe();
  // Owner of the contexts under test. The second team is there to show that keys, flags and access
  // do not cross from one team to another.
  Uuid team_ = add_team("Payments");
  Uuid other_team_ = add_team("Search");
};

// --- delete -----------------------------------------------------------------------------------

TEST_F(ContextEndpointsTest, DeletionRemovesEntriesAndLinksRecordsItAndPublishesTheFlagsUsingIt) {
  // Four flags surround the context: one linked to it, one with an IN condition naming its key,
  // one naming the key with EQUALS, and one in the other team with the same IN condition. Only the
  // first two count as using it.
  const Uuid context = add_context(team_, "beta-users", {"bob", "alice"});
  Uuid linked_stage, condition_stage, unrelated_stage, other_team_stage;
  const Uuid linked = add_flag(team_, "checkout", &linked_stage);
  link(linked_stage, context);
  const Uuid by_condition = add_flag(team_, "search-v2", &condition_stage);
  add_condition(condition_stage, "IN", R"("beta-users")");
  add_flag(team_, "banner", &unrelated_stage);
  // The same text under EQUALS is compared as a plain value and does not refer to a context, so
  // this flag must not be published.
  add_condition(unrelated_stage, "EQUALS", R"("beta-users")");
  // Keys belong to a team, so the same key in a condition of another team's flag means a different
  // context.
  add_flag(other_team_, "elsewhere", &other_team_stage);
  add_condition(other_team_stage, "IN", R"("beta-users")");
  const Uuid kept = add_context(team_, "staff", {"carol"});

  auto reply = remove(context);
  ASSERT_EQ(reply.status, 204) << reply.body;
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(value("SELECT COUNT(*) FROM contexts WHERE id = " + quoted(context)), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM context_entries WHERE context_id = " + quoted(context)),
            "0");
  // Counts the whole table, which works because this test made a single link.
  EXPECT_EQ(value("SELECT COUNT(*) FROM feature_stage_contexts"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM features"), "4");  // flags stay
  // The first 11 characters are "staff|carol"; the cut drops the colon and the random entry id. It
  // shows that another context of the same team keeps its entry.
  EXPECT_EQ(stored(kept).substr(0, 11), "staff|carol");

  EXPECT_EQ(
      value("SELECT activity_type || '|' || entity_type || '|' || entity_id || '|' || "
            "actor_name || '|' || description FROM activity_log "
            "WHERE activity_type = 'context_deleted'"),
      "context_deleted|context|" + context.to_string() + "|admin|Deleted context 'beta-users'");
  // Compared as parsed JSON, so the order of members in the text does not matter. The entry count
  // is 2 although the entries are gone by now, so it tells how many there were before the
  // deletion.
  EXPECT_EQ(json::parse(value("SELECT metadata::text FROM activity_log "
                              "WHERE activity_type = 'context_deleted'")),
            (json{{"team_id", team_.to_string()},
                  {"context_id", context.to_string()},
                  {"key", "beta-users"},
                  {"entry_count", 2}}));
  // The name in the log is plain text; this checks that the id beside it belongs to the same user.
  // A missing actor id would make the comparison NULL and read "<null>", not "true".
  EXPECT_EQ(value("SELECT (a.actor_id = u.id)::text FROM activity_log a, users u "
                  "WHERE a.activity_type = 'context_deleted' AND u.username = 'admin'"),
            "true");

  // This also empties the channel, so the check after the second deletion sees only what that one
  // would add.
  EXPECT_EQ(published(), (std::set<std::string>{linked.to_string(), by_condition.to_string()}));

  // Deleted once: the next deletion finds nothing.
  expect_error(remove(context), 404, "not_found", "Record not found for id " + context.to_string());
  EXPECT_EQ(context_activities(), "1");
  EXPECT_TRUE(published().empty());
}

TEST_F(ContextEndpointsTest, DeletingAContextWithoutEntriesOrUsersPublishesNothing) {
  // No entries, no link and no condition: the deletion is still recorded, with a count of 0 rather
  // than without one.
  const Uuid context = add_context(team_, "empty");
  ASSERT_EQ(remove(context).status, 204);
  EXPECT_EQ(value("SELECT metadata ->> 'entry_count' FROM activity_log "
                  "WHERE activity_type = 'context_deleted'"),
            "0");
  EXPECT_TRUE(published().empty());
}

TEST_F(ContextEndpointsTest, DeletionRefusalsWriteNothing) {
  const Uuid context = add_context(team_, "beta-users", {"alice"});
  const std::string before = stored(context);

  // Sent directly because remove() takes a Uuid and cannot build a malformed path.
  auto bad = app_.request("DELETE", "/api/v1/contexts/not-a-uuid", admin_);
  expect_error(bad, 400, "invalid_input", "invalid context id");
  const Uuid missing = Uuid::v4();
  expect_error(remove(missing), 404, "not_found", "Record not found for id " + missing.to_string());

  EXPECT_EQ(stored(context), before);
  EXPECT_EQ(context_activities(), "0");
  EXPECT_TRUE(published().empty());
}

// --- update -----------------------------------------------------------------------------------

TEST_F(ContextEndpointsTest, UpdateReplacesEntriesAnswersTheContextAndRecordsWhatChanged) {
  // From alice, bob, carol to dave, bob, Alice: bob is in both sets, dave and Alice are new, alice
  // and carol go. Letter case counts, so Alice does not stand for alice.
  const Uuid context = add_context(team_, "beta-users", {"alice", "bob", "carol"});
  Uuid stage;
  const Uuid linked = add_flag(team_, "checkout", &stage);
  link(stage, context);

  auto reply = patch(context, json{{"entries", {"dave", "bob", "Alice"}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const auto body = reply.json();
  // Looks in the raw text because the parsed object sorts its members by name and would hide the
  // order sent. Position 1 is right after the opening brace.
  EXPECT_EQ(reply.body.find("\"id\""), 1u);  // members in order: id, teamId, key, entries
  EXPECT_LT(reply.body.find("\"teamId\""), reply.body.find("\"key\""));
  EXPECT_LT(reply.body.find("\"key\""), reply.body.find("\"entries\""));
  EXPECT_EQ(body["id"], context.to_string());
  EXPECT_EQ(body["teamId"], team_.to_string());
  EXPECT_EQ(body["key"], "beta-users");
  ASSERT_EQ(body["entries"].size(), 3u);
  std::vector<std::string> values;
  for (const auto& entry : body["entries"]) {
    values.push_back(entry["value"]);
    // The text form of a UUID has 36 characters: 32 hex digits and four hyphens.
    EXPECT_EQ(entry["id"].get<std::string>().size(), 36u);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"Alice", "bob", "dave"}));  // by value
  EXPECT_EQ(stored(context).substr(0, 16), "beta-users|Alice");

  EXPECT_EQ(
      value("SELECT activity_type || '|' || entity_type || '|' || entity_id || '|' || "
            "actor_name || '|' || description FROM activity_log "
            "WHERE activity_type = 'context_updated'"),
      "context_updated|context|" + context.to_string() + "|admin|Updated context 'beta-users'");
  // Two added and two removed, with bob in neither count although he was sent again. The key was
  // not in the body, so "changed" names only the entries and there is no "previous_key".
  EXPECT_EQ(json::parse(value("SELECT metadata::text FROM activity_log "
                              "WHERE activity_type = 'context_updated'")),
            (json{{"team_id", team_.to_string()},
                  {"context_id", context.to_string()},
                  {"key", "beta-users"},
                  {"changed", {"entries"}},
                  {"entry_count", 3},
                  {"added_entries", 2},
                  {"removed_entries", 2}}));
  // The link alone is enough: the flag is published because the values it reads have changed,
  // though the key has not.
  EXPECT_EQ(published(), std::set<std::string>{linked.to_string()});
}

TEST_F(ContextEndpointsTest, ARenamePublishesFlagsNamingTheOldOrTheNewKey) {
  // The context goes from "beta" to "  beta-users" and then to "beta-users", while the flags name
  // "beta", "beta-users" and the number 5. Each step must publish exactly the flags that name the
  // key left behind or the key taken up.
  const Uuid context = add_context(team_, "beta", {"alice"});
  Uuid old_stage, new_stage, numeric_stage;
  const Uuid names_old = add_flag(team_, "old-name", &old_stage);
  add_condition(old_stage, "IN", R"("beta")");
  const Uuid names_new = add_flag(team_, "new-name", &new_stage);
  add_condition(new_stage, "IN", R"("beta-users")");
  add_flag(team_, "numeric", &numeric_stage);
  // A bare number is valid JSON but no key. It must neither match nor upset the search for flags
  // that name one.
  add_condition(numeric_stage, "IN", "5");

  // A null member counts as absent, so the entries stay: the metadata below says one entry, none
  // added, none removed.
  auto reply = patch(context, json{{"key", "  beta-users"}, {"entries", nullptr}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Stored as sent, blanks included.
  EXPECT_EQ(reply.json()["key"], "  beta-users");
  // Twelve characters of key, the bar and "alice:" make 19; the entry id after them is cut off.
  EXPECT_EQ(stored(context).substr(0, 19), "  beta-users|alice:");
  EXPECT_EQ(json::parse(value("SELECT metadata::text FROM activity_log "
                              "WHERE activity_type = 'context_updated'")),
            (json{{"team_id", team_.to_string()},
                  {"context_id", context.to_string()},
                  {"key", "  beta-users"},
                  {"changed", {"key"}},
                  {"entry_count", 1},
                  {"added_entries", 0},
                  {"removed_entries", 0},
                  {"previous_key", "beta"}}));
  // Not the flag naming "beta-users": the key is now "  beta-users".
  EXPECT_EQ(published(), std::set<std::string>{names_old.to_string()});

  // An empty array is not the same as null: it removes all entries, here the one that was left.
  reply = patch(context, json{{"key", "beta-users"}, {"entries", json::array()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["entries"], json::array());
  // Two updates are recorded by now, so the newest is picked. Both parts changed this time, and
  // the previous key is the one with the blanks.
  EXPECT_EQ(json::parse(value("SELECT metadata::text FROM activity_log "
                              "WHERE activity_type = 'context_updated' "
                              "ORDER BY created_at DESC, metadata ->> 'key' LIMIT 1")),
            (json{{"team_id", team_.to_string()},
                  {"context_id", context.to_string()},
                  {"key", "beta-users"},
                  {"changed", {"entries", "key"}},
                  {"entry_count", 0},
                  {"added_entries", 0},
                  {"removed_entries", 1},
                  {"previous_key", "  beta-users"}}));
  // No flag names "  beta-users", the key left behind, so only the flag naming the new key comes
  // out.
  EXPECT_EQ(published(), std::set<std::string>{names_new.to_string()});
}

TEST_F(ContextEndpointsTest, AnUpdateThatChangesNothingRecordsAndPublishesNothing) {
  // The linked flag gives a needless publication something to send; without it the empty result at
  // the end would prove little.
  const Uuid context = add_context(team_, "beta-users", {"alice", "bob"});
  Uuid stage;
  add_flag(team_, "checkout", &stage);
  link(stage, context);
  const std::string before = stored(context);

  // Four ways to ask for nothing: an empty body, nulls, the key it already has, and a member the
  // endpoint does not know, which is ignored and not refused.
  for (const auto& body : {json::object(), json{{"key", nullptr}, {"entries", nullptr}},
                           json{{"key", "beta-users"}}, json{{"unknown", true}}}) {
    SCOPED_TRACE(body.dump());
    auto reply = patch(context, body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["key"], "beta-users");
    EXPECT_EQ(stored(context), before);  // the entries were not touched
  }

  // The same values again, in another order: every entry is new, but the set is the same.
  auto reply = patch(context, json{{"entries", {"bob", "alice"}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Sent entries replace the stored rows even if the values are equal, so the ids change. Whether
  // something changed is judged by the values, hence no activity and no published flag.
  EXPECT_NE(stored(context), before);
  EXPECT_EQ(stored(context).substr(0, 17), "beta-users|alice:");
  EXPECT_EQ(context_activities(), "0");
  EXPECT_TRUE(published().empty());
}

TEST_F(ContextEndpointsTest, BadInputIsRefusedBeforeAnythingIsWritten) {
  const Uuid context = add_context(team_, "beta-users", {"alice", "bob"});
  Uuid stage;
  add_flag(team_, "checkout", &stage);
  link(stage, context);
  const std::string before = stored(context);
  // One character over the limit of 100.
  const std::string long_key(101, 'k');

  struct Case {
    json body;
    std::string message;
  };
  // A no-break space counts as blank, so a key of nothing else is empty. Blanks do count towards
  // the length: one blank and a hundred letters make 101. In the last case the key is valid and
  // only the entries are wrong, and still neither is applied.
  const std::vector<Case> cases = {
      {{{"key", ""}}, "Context key cannot be empty"},
      {{{"key", " \t\u00a0 "}}, "Context key cannot be empty"},
      {{{"key", long_key}}, "Context key must be at most 100 characters"},
      {{{"key", " " + std::string(100, 'k')}}, "Context key must be at most 100 characters"},
      {{{"entries", {"alice", ""}}}, "Context entry cannot be empty"},
      {{{"entries", {"alice", "bob", "alice"}}}, "Duplicate context entry"},
      {{{"key", "fine"}, {"entries", {"x", "x"}}}, "Duplicate context entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    expect_error(patch(context, c.body), 400, "invalid_input", c.message);
  }
  expect_error(app_.request("PATCH", "/api/v1/contexts/42", admin_, json{{"key", "x"}}), 400,
               "invalid_input", "invalid context id");
  // A body of the wrong shape is refused by the body reader.
  for (const auto& body : {json{{"key", 5}}, json{{"entries", "alice"}}, json{{"entries", {1}}}}) {
    // Only the status is compared here, as the wording belongs to the body reader. The three are a
    // number as key, a string in place of the list, and a number within the list.
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(patch(context, body).status, 400);
  }

  // One comparison after all the refusals is enough: had one of them written something, the key, a
  // value or an entry id would differ.
  EXPECT_EQ(stored(context), before);
  EXPECT_EQ(context_activities(), "0");
  EXPECT_TRUE(published().empty());

  // A hundred characters are allowed, whatever their size in bytes.
  std::string hundred;
  // This letter takes two bytes in UTF-8, so the key is 200 bytes long. A limit counted in bytes
  // would refuse it.
  for (int i = 0; i < 100; ++i) hundred += "\u00e9";
  auto reply = patch(context, json{{"key", hundred}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["key"], hundred);
}

TEST_F(ContextEndpointsTest, KeysClashOnlyWithOtherContextsOfTheTeam) {
  // "staff" is taken in the same team and "vip" only in the other one, so the first must clash and
  // the second must not.
  const Uuid context = add_context(team_, "beta-users", {"alice"});
  add_context(team_, "staff");
  add_context(other_team_, "vip");
  const std::string before = stored(context);

  // The entries are valid on their own, but the clash refuses the whole request: "zed" must not be
  // stored either.
  expect_error(patch(context, json{{"key", "staff"}, {"entries", {"zed"}}}), 409, "conflict",
               "Context key already exists for team");
  EXPECT_EQ(stored(context), before);
  EXPECT_EQ(context_activities(), "0");

  // Another letter case, or another team's key, is free.
  EXPECT_EQ(patch(context, json{{"key", "Staff"}}).status, 200);
  // The context is called "Staff" at this point and is renamed once more, to a key that the other
  // team holds.
  EXPECT_EQ(patch(context, json{{"key", "vip"}}).status, 200);

  const Uuid missing = Uuid::v4();
  expect_error(patch(missing, json{{"key", "x"}}), 404, "not_found",
               "Record not found for id " + missing.to_string());
}

TEST_F(ContextEndpointsTest, AFailedActivityRollsTheWholeChangeBack) {
  const Uuid context = add_context(team_, "beta-users", {"alice"});
  Uuid stage;
  add_flag(team_, "checkout", &stage);
  link(stage, context);
  const std::string before = stored(context);
  // Makes the database itself fail when the activity is inserted, so the change and its record
  // must share a transaction for the change to be undone. The trigger looks at the entity type, so
  // updates and deletions of contexts both run into it.
  app_.execute(R"(
    CREATE FUNCTION refuse_context_activity() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.entity_type = 'context' THEN RAISE EXCEPTION 'activity refused'; END IF;
      RETURN NEW;
    END $$;
    CREATE TRIGGER refuse_context_activity BEFORE INSERT ON activity_log
      FOR EACH ROW EXECUTE FUNCTION refuse_context_activity();)");

  // The answer is a general one: the trigger's own text, 'activity refused', does not reach the
  // client.
  auto updated = patch(context, json{{"key", "renamed"}, {"entries", {"bob"}}});
  expect_error(updated, 500, "internal", "Internal server error");
  auto deleted = remove(context);
  expect_error(deleted, 500, "internal", "Internal server error");

  // Neither the new key nor the new entry stayed, and the entry id is the old one, so the row was
  // not replaced.
  EXPECT_EQ(stored(context), before);
  EXPECT_EQ(value("SELECT COUNT(*) FROM feature_stage_contexts"), "1");
  // The flag is linked and both requests would have published it had they succeeded. Nothing
  // arrives because publication waits for the commit.
  EXPECT_TRUE(published().empty());
}

// --- create -----------------------------------------------------------------------------------

TEST_F(ContextEndpointsTest, CreationAnswersTheStoredContextAndRecordsIt) {
  // Blanks at both ends of the key and entries out of order, to show that the first are kept and
  // the second are sorted in the answer.
  auto reply = create(team_, json{{"key", " beta users "}, {"entries", {"bob", "alice"}}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.body.find("\"id\""), 1u);  // members in order: id, teamId, key, entries
  EXPECT_LT(reply.body.find("\"teamId\""), reply.body.find("\"key\""));
  EXPECT_LT(reply.body.find("\"key\""), reply.body.find("\"entries\""));
  const auto body = reply.json();
  const Uuid id = *Uuid::parse(body["id"].get<std::string>());
  EXPECT_EQ(body["teamId"], team_.to_string());
  EXPECT_EQ(body["key"], " beta users ");  // stored as sent
  ASSERT_EQ(body["entries"].size(), 2u);
  EXPECT_EQ(body["entries"][0]["value"], "alice");  // by value, not as sent
  EXPECT_EQ(body["entries"][1]["value"], "bob");
  EXPECT_NE(body["entries"][0]["id"], body["entries"][1]["id"]);
  // Builds the expected row from the ids in the answer, so the ids the client was given are the
  // ones stored.
  EXPECT_EQ(stored(id),
            fmt::format(" beta users |alice:{},bob:{}", body["entries"][0]["id"].get<std::string>(),
                        body["entries"][1]["id"].get<std::string>()));

  EXPECT_EQ(value("SELECT entity_type || '|' || entity_id || '|' || actor_name || '|' || "
                  "description FROM activity_log WHERE activity_type = 'context_created'"),
            "context|" + id.to_string() + "|admin|Created context ' beta users '");
  EXPECT_EQ(json::parse(value("SELECT metadata::text FROM activity_log "
                              "WHERE activity_type = 'context_created'")),
            (json{{"team_id", team_.to_string()},
                  {"context_id", id.to_string()},
                  {"key", " beta users "},
                  {"entry_count", 2}}));

  // Read back: the same answer.
  auto read = app_.request("GET", "/api/v1/contexts/" + id.to_string(), admin_);
  ASSERT_EQ(read.status, 200) << read.body;
  // Compared as raw text, so the order of members and entries must match as well as the values.
  EXPECT_EQ(read.body, reply.body);

  // The sequence form, no entries, and keys that differ from taken ones only in letter case
  // or team; values that differ only in case or blanks.
  auto sequence = create(team_, json::array({"empty", json::array()}));
  // The body may also be an array, read by position: first the key, then the entries. An empty
  // list is fine, but on creation it has to be there.
  ASSERT_EQ(sequence.status, 201) << sequence.body;
  EXPECT_EQ(sequence.json()["entries"], json::array());
  EXPECT_EQ(value("SELECT metadata ->> 'entry_count' FROM activity_log "
                  "WHERE metadata ->> 'key' = 'empty'"),
            "0");
  // "a", "A" and " a" are three different values: duplicates are found by exact comparison,
  // without folding case or trimming.
  EXPECT_EQ(create(team_, json{{"key", " Beta users "}, {"entries", {"a", "A", " a"}}}).status,
            201);
  EXPECT_EQ(create(other_team_, json{{"key", " beta users "}, {"entries", {"a"}}}).status, 201);
  // Covers all creations so far, as the channel has not been read since the test began.
  EXPECT_TRUE(published().empty());  // no flag names these keys

  // A condition that names a key reads the context's values once it exists.
  Uuid stage;
  // The condition names "vip" before there is such a context. Creating it gives the condition
  // values to read, so the flag is published without a link.
  const Uuid named = add_flag(team_, "checkout", &stage);
  add_condition(stage, "IN", R"("vip")");
  ASSERT_EQ(create(team_, json{{"key", "vip"}, {"entries", {"carol"}}}).status, 201);
  EXPECT_EQ(published(), std::set<std::string>{named.to_string()});
}

TEST_F(ContextEndpointsTest, CreationRefusalsWriteNothing) {
  add_context(team_, "beta-users", {"alice"});
  // Reads "1/1/0": the seeded context, its entry and no activity.
  const std::string before = everything();
  const Uuid no_team = Uuid::v4();
  const auto team_path = "/api/v1/teams/" + team_.to_string() + "/contexts";

  struct Case {
    json body;
    // Kept per case because a key that is taken answers 409, while the other bodies answer 400.
    unsigned status;
    std::string error;
    std::string message;  // empty: not compared (the body reader's own words)
  };
  // The first cases break rules about the content and have fixed messages; the last five have the
  // wrong shape. Unlike an update, a creation needs "entries", so a key alone is refused. The
  // array form takes exactly two elements: one is too few and three are too many.
  const std::vector<Case> cases = {
      {{{"key", "   "}, {"entries", {"a"}}}, 400, "invalid_input", "Context key cannot be empty"},
      {{{"key", std::string(101, 'k')}, {"entries", json::array()}},
       400,
       "invalid_input",
       "Context key must be at most 100 characters"},
      {{{"key", " " + std::string(100, 'k')}, {"entries", json::array()}},
       400,
       "invalid_input",
       "Context key must be at most 100 characters"},
      {{{"key", "k"}, {"entries", {"a", ""}}},
       400,
       "invalid_input",
       "Context entry cannot be empty"},
      {{{"key", "k"}, {"entries", {"a", "b", "a"}}},
       400,
       "invalid_input",
       "Duplicate context entry"},
      {{{"key", "beta-users"}, {"entries", {"x"}}},
       409,
       "conflict",
       "Context key already exists for team"},
      {{{"key", "k"}}, 400, "invalid_input", ""},
      {{{"key", 5}, {"entries", json::array()}}, 400, "invalid_input", ""},
      {{{"key", "k"}, {"entries", {1}}}, 400, "invalid_input", ""},
      {json::array({"k"}), 400, "invalid_input", ""},
      {json::array({"k", json::array(), "x"}), 400, "invalid_input", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto reply = app_.request("POST", team_path, admin_, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["error"], c.error);
    if (!c.message.empty()) {
      EXPECT_EQ(reply.json()["message"], c.message);
    }
  }
  expect_error(app_.request("POST", "/api/v1/teams/nope/contexts", admin_,
                            json{{"key", "k"}, {"entries", json::array()}}),
               400, "invalid_input", "invalid team_id");
  // The body is valid, so what is refused is the team: an unknown one is not found. Listing treats
  // such a team differently and answers an empty page.
  expect_error(create(no_team, json{{"key", "k"}, {"entries", {"a"}}}), 404, "not_found",
               "Record not found for id " + no_team.to_string());
  EXPECT_EQ(everything(), before);
}

TEST_F(ContextEndpointsTest, OfTwoCreationsOfOneKeyOnlyOneIsStored) {
  // The async policy runs each creation on a thread of its own. Under the default policy they
  // could be deferred until get() and run one after the other, and nothing would compete.
  auto first = std::async(std::launch::async, [&] {
    return create(team_, json{{"key", "beta"}, {"entries", {"a"}}}).status;
  });
  auto second = std::async(std::launch::async, [&] {
    return create(team_, json{{"key", "beta"}, {"entries", {"b"}}}).status;
  });
  // Either thread may win, so the statuses are compared without regard to order. get() also waits
  // for both to finish before the tables are counted.
  std::multiset<unsigned> statuses = {first.get(), second.get()};
  EXPECT_EQ(statuses, (std::multiset<unsigned>{201, 409}));
  // One context and one entry: the refused creation left no entry behind.
  EXPECT_EQ(value("SELECT COUNT(*) || '/' || (SELECT COUNT(*) FROM context_entries) FROM contexts"),
            "1/1");
}

// --- read and list ------------------------------------------------------------------------------

TEST_F(ContextEndpointsTest, ListingPagesAndFiltersTheTeamsContextsByKey) {
  // Four contexts in the team and one outside it whose key also contains "beta", so a listing or
  // filter that ignored the team would show a wrong total.
  add_context(team_, "beta", {"bob", "alice"});
  add_context(team_, "gamma");
  add_context(team_, "alpha_1", {"x"});
  add_context(team_, "alpha1");
  add_context(other_team_, "beta-elsewhere");

  auto all = list(team_);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_LT(all.body.find("\"items\""), all.body.find("\"meta\""));
  auto body = all.json();
  EXPECT_EQ(body["meta"], (json{{"offset", 0}, {"limit", 50}, {"total", 4}}));
  std::vector<std::string> keys;
  for (const auto& item : body["items"]) keys.push_back(item["key"]);
  // The test does not assume an order for the listing. A sorted copy checks that the keys are
  // complete, while `keys` keeps the order received as the reference for the pages below.
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"alpha1", "alpha_1", "beta", "gamma"}));
  const auto beta = std::find(keys.begin(), keys.end(), "beta") - keys.begin();
  // The entries were seeded as bob, alice and come back by value.
  EXPECT_EQ(body["items"][beta]["entries"][0]["value"], "alice");
  EXPECT_EQ(body["items"][beta]["entries"][1]["value"], "bob");
  EXPECT_EQ(body["items"][beta]["teamId"], team_.to_string());

  struct Case {
    std::string query;
    json meta;
    std::vector<std::string> keys;  // in listing order, as far as the case fixes it
  };
  // Numbers out of range are adjusted, not refused: a limit of 0 becomes 1, 1000 becomes 200, and
  // an offset of -5 becomes 0. An offset past the end stays as asked and gives an empty page. The
  // key filter is trimmed, ignores letter case and matches a part, so " BET " finds "beta"; a
  // blank one filters nothing. The total counts the matches, not the items on the page.
  const std::vector<Case> cases = {
      {"?limit=0", {{"offset", 0}, {"limit", 1}, {"total", 4}}, {keys[0]}},
      {"?limit=1000", {{"offset", 0}, {"limit", 200}, {"total", 4}}, keys},
      {"?offset=-5&limit=2", {{"offset", 0}, {"limit", 2}, {"total", 4}}, {keys[0], keys[1]}},
      {"?offset=3", {{"offset", 3}, {"limit", 50}, {"total", 4}}, {keys[3]}},
      {"?offset=9", {{"offset", 9}, {"limit", 50}, {"total", 4}}, {}},
      {"?key=%20%20", {{"offset", 0}, {"limit", 50}, {"total", 4}}, keys},
      {"?key=%20BET%20", {{"offset", 0}, {"limit", 50}, {"total", 1}}, {"beta"}},
      {"?key=a_1", {{"offset", 0}, {"limit", 50}, {"total", 1}}, {"alpha_1"}},
      {"?key=gamma&unknown=1", {{"offset", 0}, {"limit", 50}, {"total", 1}}, {"gamma"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto reply = list(team_, c.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto page = reply.json();
    EXPECT_EQ(page["meta"], c.meta);
    std::vector<std::string> listed;
    for (const auto& item : page["items"]) listed.push_back(item["key"]);
    // Compared in order, so separate requests must list the contexts in the same sequence;
    // otherwise paging could repeat or skip one.
    EXPECT_EQ(listed, c.keys);
  }

  // Values that cannot be read as one whole number are refused, not adjusted: a word, a fraction,
  // a parameter given twice, and a number too large for 64 bits.
  for (const auto& query :
       {"?limit=ten", "?offset=1.5", "?limit=1&limit=2", "?offset=99999999999999999999"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(list(team_, query).status, 400);
  }
  expect_error(app_.request("GET", "/api/v1/teams/nope/contexts", admin_), 400, "invalid_input",
               "invalid team_id");
  auto unknown_team = list(Uuid::v4());
  // Listing does not check that the team exists: the admin gets a page with a total of 0.
  ASSERT_EQ(unknown_team.status, 200) << unknown_team.body;
  EXPECT_EQ(unknown_team.json()["meta"]["total"], 0);
}

TEST_F(ContextEndpointsTest, ReadsAreForTheOwningTeamAndAnUnknownIdIsNotFoundToAnyone) {
  const Uuid context = add_context(team_, "beta-users", {"alice"});
  const std::string own_member = member_token("own-member", team_, false);
  const std::string own_admin = member_token("own-admin", team_, true);
  const std::string foreign_member = member_token("foreign-member", other_team_, false);
  const auto path = "/api/v1/contexts/" + context.to_string();

  // Reading needs only membership of the owning team; the admin role makes no difference.
  for (const auto& token : {own_member, own_admin}) {
    auto read = app_.request("GET", path, token);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.json()["key"], "beta-users");
    auto listed = list(team_, "", token);
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.json()["meta"]["total"], 1);
  }
  auto refused = app_.request("GET", path, foreign_member);
  EXPECT_EQ(refused.status, 403) << refused.body;
  // Tells a refusal by the access rules from other errors; the missing token below fails earlier,
  // with 401.
  EXPECT_EQ(refused.json()["code"], "policy_denied");
  auto refused_list = list(team_, "", foreign_member);
  EXPECT_EQ(refused_list.status, 403) << refused_list.body;
  EXPECT_EQ(refused_list.json()["code"], "policy_denied");
  EXPECT_EQ(app_.request("GET", path).status, 401);

  const Uuid missing = Uuid::v4();
  // The same foreign member gets 404 here and 403 above, so the context is looked up before its
  // team is compared with the caller's.
  expect_error(app_.request("GET", "/api/v1/contexts/" + missing.to_string(), foreign_member), 404,
               "not_found", "Record not found for id " + missing.to_string());
  expect_error(app_.request("GET", "/api/v1/contexts/not-a-uuid", own_member), 400, "invalid_input",
               "invalid context id");

  // Creation is a team administrator's write.
  const json body = {{"key", "gamma"}, {"entries", json::array()}};
  // Both conditions are needed: the member has the team but not the role, the foreign
  // administrator the role but not the team.
  EXPECT_EQ(create(team_, body, own_member).status, 403);
  EXPECT_EQ(create(team_, body, member_token("foreign-admin", other_team_, true)).status, 403);
  auto created = create(team_, body, own_admin);
  ASSERT_EQ(created.status, 201) << created.body;
  // The query has no order or limit and relies on this being the one creation that went through.
  EXPECT_EQ(value("SELECT actor_name FROM activity_log WHERE activity_type = 'context_created'"),
            "own-admin");
}

// --- access -----------------------------------------------------------------------------------

TEST_F(ContextEndpointsTest, OnlyTeamAdministratorsOfTheContextsTeamMayChangeIt) {
  const Uuid context = add_context(team_, "beta-users", {"alice"});
  const std::string own_admin = member_token("own-admin", team_, true);
  const std::string own_member = member_token("own-member", team_, false);
  const std::string foreign_admin = member_token("foreign-admin", other_team_, true);

  // One token lacks the role, the other the team; changing and deleting are refused to both alike.
  for (const auto& token : {own_member, foreign_admin}) {
    EXPECT_EQ(patch(context, json{{"key", "x"}}, token).status, 403);
    EXPECT_EQ(remove(context, token).status, 403);
  }
  EXPECT_EQ(app_.request("DELETE", "/api/v1/contexts/" + context.to_string()).status, 401);
  // The key is neither "x" nor gone after five refused requests. Sixteen characters cover
  // "beta-users|alice" and leave out the entry id.
  EXPECT_EQ(stored(context).substr(0, 16), "beta-users|alice");

  auto reply = patch(context, json{{"key", "renamed"}}, own_admin);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The log names the user whose token made the request, not the admin the wrappers use by
  // default.
  EXPECT_EQ(value("SELECT actor_name FROM activity_log WHERE activity_type = 'context_updated'"),
            "own-admin");
  ASSERT_EQ(remove(context, own_admin).status, 204);
  EXPECT_EQ(value("SELECT actor_name FROM activity_log WHERE activity_type = 'context_deleted'"),
            "own-admin");
}

}  // namespace
}  // namespace quorvel::testing::context_test
