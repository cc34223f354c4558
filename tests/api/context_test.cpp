// The context endpoints over HTTP through the whole chain: deletion and update of a targeting
// context in one transaction each, their activity records, the refusals that write nothing,
// access by team, and the flags published after the commit.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/channels.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::context_test {
namespace {

using nlohmann::json;

// member_token writes this id to user_roles.role_id. It has to match the role that the access
// check accepts, or the calls made as own_admin would be refused with 403.
constexpr std::string_view kTeamAdminRole = "00000000-0000-0000-0000-000000000003";

// Puts the id in single quotes so that it can be spliced into SQL text. The id's text form is 36
// characters of hex digits and hyphens, so it needs no escaping.
std::string quoted(const Uuid& id) { return "'" + id.to_string() + "'"; }

// Compares status, error and message exactly and leaves other members of the body alone. It uses
// EXPECT, so a mismatch prints the body and the calling test still runs its later checks, such as
// those that nothing was written.
void expect_error(const HttpReply& reply, unsigned status, std::string_view error,
                  std::string_view message) {
  EXPECT_EQ(reply.status, status) << reply.body;
  const auto body = reply.json();
  EXPECT_EQ(body["error"], error) << reply.body;
  EXPECT_EQ(body["message"], message) << reply.body;
}

// Fixture built anew for each test. The add_* helpers write rows straight into the database, so
// setup creates no context activity and publishes no flag. The requests then go through remove and
// patch, and the results are read back with value, stored, context_activities and published.
// Members are initialised in the order they are declared: the application, the admin token, the
// subscription, then the two teams. Moving app_ down would break the ones that use it.
class ContextEndpointsTest : public ::testing::Test {
 protected:
  ContextEndpointsTest() : admin_(app_.admin_token()) {}

  // The name is spliced into the statement as it stands, so it must not hold a single quote. The
  // same holds for the keys, values and names given to the other helpers here.
  Uuid add_team(std::string_view name) {
    const Uuid id = Uuid::v4();
    app_.execute(fmt::format("INSERT INTO teams (id, name, description) VALUES ({}, '{}', '')",
                             quoted(id), name));
    return id;
  }

  // Bypasses the endpoint and its checks on key and entries. An empty list of entries leaves a
  // context without rows in context_entries.
  Uuid add_context(const Uuid& team, std::string_view key,
                   const std::vector<std::string>& entries = {}) {
    const Uuid id = Uuid::v4();
    app_.execute(fmt::format("INSERT INTO contexts (id, team_id, key) VALUES ({}, {}, '{}')",
                             quoted(id), quoted(team), key));
    // The database makes up the entry ids, so a test learns them through stored.
    for (const auto& value : entries) {
      app_.execute(fmt::format(
          "INSERT INTO context_entries (id, context_id, value) VALUES (gen_random_uuid(), {}, '{}')",
          quoted(id), value));
    }
    return id;
  }

  // A flag with one stage; the stage's id through `stage`.
  Uuid add_flag(const Uuid& team, std::string_view key, Uuid* stage = nullptr) {
    // The environment and the feature go in before the stage, whose row refers to both. The
    // environment's name is built from the key, so "checkout" gives "env-checkout" and several
    // flags of one team get separate environments.
    const Uuid id = Uuid::v4();
    const Uuid environment = Uuid::v4();
    const Uuid stage_id = Uuid::v4();
    app_.execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, 'env-{}', TRUE, {})",
        quoted(environment), key, quoted(team)));
    app_.execute(fmt::format(
        "INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
        "VALUES ({}, '{}', 'Simple', {}, 'active')",
        quoted(id), key, quoted(team)));
    app_.execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status, enabled) VALUES ({}, {}, {}, 0, 'pos-0', 'NOT_DEPLOYED', FALSE)",
        quoted(stage_id), quoted(id), quoted(environment)));
    // The out parameter may be null, which is the default. The flag's own id is returned either
    // way.
    if (stage) *stage = stage_id;
    return id;
  }

  // A link row is one of the two ways a flag can use a context in these tests. The other is a
  // condition with the operator IN that names the context's key.
  void link(const Uuid& stage, const Uuid& context) {
    app_.execute(fmt::format(
        "INSERT INTO feature_stage_contexts (stage_id, context_id) VALUES ({}, {})",
        quoted(stage), quoted(context)));
  }

  // A criterion on the stage with one condition `op` whose JSON value is `value`.
  void add_condition(const Uuid& stage, std::string_view op, std::string_view value) {
    // The rows form a chain: stage, criterion, group, condition. Each one carries the id of the
    // row before it, so they are written in that order.
    const Uuid criterion = Uuid::v4();
    const Uuid group = Uuid::v4();
    app_.execute(fmt::format(
        "INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode) "
        "VALUES ({}, {}, 0, 'WEIGHTED_SPLIT')",
        quoted(criterion), quoted(stage)));
    app_.execute(fmt::format(
        "INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES ({}, {}, 'AND')",
        quoted(group), quoted(criterion)));
    // The value is cast to jsonb, so the caller passes JSON text: R"("beta")" is the string beta
    // with its quotes, while 5 is a number.
    app_.execute(fmt::format(
        "INSERT INTO rule_conditions (id, group_id, context_key, operator, value, order_index) "
        "VALUES (gen_random_uuid(), {}, 'plan', '{}', '{}'::jsonb, 0)",
        quoted(group), op, value));
  }

  // A user of the team, with the Team Admin role when asked; their token.
  std::string member_token(std::string_view name, const Uuid& team, bool team_admin) {
    // The user comes first because the team and role rows need its id. The token is requested
    // last, so the result is the same whether access is worked out at login or at the request. The
    // password must be the same in both calls.
    const auto user = app_.create_user(name, "member-password-1");
    app_.execute(fmt::format("INSERT INTO user_teams (user_id, team_id) VALUES ({}, {})",
                             quoted(user.id), quoted(team)));
    if (team_admin) {
      app_.execute(fmt::format("INSERT INTO user_roles (user_id, role_id) VALUES ({}, '{}')",
                               quoted(user.id), kTeamAdminRole));
    }
    return app_.token(name, "member-password-1");
  }

  // Leaving the token out means acting as admin, not acting without a token. A request without any
  // token has to call app_.request itself, as the 401 check does.
  HttpReply remove(const Uuid& id, std::optional<std::string> token = std::nullopt) {
    return app_.request("DELETE", "/api/v1/contexts/" + id.to_string(), token.value_or(admin_));
  }

  // The body is sent as given, so a test can also send members of the wrong type. As with remove,
  // a missing token means admin.
  HttpReply patch(const Uuid& id, const json& body,
                  std::optional<std::string> token = std::nullopt) {
    return app_.request("PATCH", "/api/v1/contexts/" + id.to_string(), token.value_or(admin_),
                        body);
  }

  // When scalar yields no value, "<null>" takes its place, so the comparison fails with readable
  // text instead of an access to an empty optional.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  // key|value:id,value:id,... of the context as stored.
  std::string stored(const Uuid& context) {
    // The entry ids are part of the text, so replacing an entry by one of equal value still
    // changes the result. That lets a test tell "not touched" from "written again". Sorting by
    // value keeps two calls comparable, and a context without entries gives its key and a bare
    // "|".
    return value(fmt::format(
        "SELECT c.key || '|' || COALESCE((SELECT string_agg(value || ':' || id, ',' ORDER BY "
        "value) FROM context_entries WHERE context_id = c.id), '') FROM contexts c WHERE c.id = {}",
        quoted(context)));
  }

  std::string context_activities() {
    // Counts both kinds of record over the whole table, so "0" after several requests covers all
    // of them. The count comes back as text.
    return value(
        "SELECT COUNT(*) FROM activity_log WHERE activity_type IN "
        "('context_deleted', 'context_updated')");
  }

  // The flag ids published since the last call.
  std::set<std::string> published() {
    // Takes what is waiting without blocking and empties the channel, so a later call sees newer
    // updates alone. The set merges repeated ids and drops their order. Tests call this right
    // after a reply, which relies on updates being sent before the answer.
    std::set<std::string> ids;
    for (;;) {
      auto item = updates_.try_recv();
      // Any other alternative of the receive result, such as nothing waiting, gives a null pointer
      // here and ends the loop.
      auto* update = std::get_if<app::FeatureUpdate>(&item);
      if (update == nullptr) break;
      EXPECT_EQ(update->action, 0);
      ids.insert(update->feature_id);
    }
    return ids;
  }

  // Declared first so that it exists before the members that use it and is destroyed after them.
  TestApp app_;
  std::string admin_;
  // Subscribed while the fixture is built, before a test sends its first request, so that no
  // update can go out before someone listens.
  app::FeatureUpdates::Receiver updates_ = app_.state().channels.feature_updates.subscribe();
  Uuid team_ = add_team("Payments");
  Uuid other_team_ = add_team("Search");
};

// --- delete -----------------------------------------------------------------------------------

TEST_F(ContextEndpointsTest, DeletionRemovesEntriesAndLinksRecordsItAndPublishesTheFlagsUsingIt) {
  // Four flags follow, differing in how they relate to this context: one linked, one with an IN
  // condition on the key, one with the same text under EQUALS, and one with the IN condition but
  // in another team. The first two count as using it.
  const Uuid context = add_context(team_, "beta-users", {"bob", "alice"});
  Uuid linked_stage, condition_stage, unrelated_stage, other_team_stage;
  const Uuid linked = add_flag(team_, "checkout", &linked_stage);
  link(linked_stage, context);
  const Uuid by_condition = add_flag(team_, "search-v2", &condition_stage);
  add_condition(condition_stage, "IN", R"("beta-users")");
  add_flag(team_, "banner", &unrelated_stage);
  // With EQUALS the text is a plain value to compare, not the key of a context, so the banner flag
  // must stay out of the published set.
  add_condition(unrelated_stage, "EQUALS", R"("beta-users")");
  add_flag(other_team_, "elsewhere", &other_team_stage);
  add_condition(other_team_stage, "IN", R"("beta-users")");
  // A second context with an entry of its own shows that the deletion is bound to one id and does
  // not clear the team's other contexts.
  const Uuid kept = add_context(team_, "staff", {"carol"});

  auto reply = remove(context);
  ASSERT_EQ(reply.status, 204) << reply.body;
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(value("SELECT COUNT(*) FROM contexts WHERE id = " + quoted(context)), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM context_entries WHERE context_id = " + quoted(context)),
            "0");
  // The setup made a single link, so an empty table means that the link went with the context.
  EXPECT_EQ(value("SELECT COUNT(*) FROM feature_stage_contexts"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM features"), "4");  // flags stay
  // "staff|carol" is 5 + 1 + 5 = 11 characters. Cutting there leaves out the colon and the
  // generated entry id.
  EXPECT_EQ(stored(kept).substr(0, 11), "staff|carol");

  EXPECT_EQ(value("SELECT activity_type || '|' || entity_type || '|' || entity_id || '|' || "
                  "actor_name || '|' || description FROM activity_log "
                  "WHERE activity_type = 'context_deleted'"),
            "context_deleted|context|" + context.to_string() + "|admin|Deleted context 'beta-users'");
  // Parsing makes the comparison independent of member order, while equality still refuses an
  // extra or missing member. The entry count of 2 stands for bob and alice, whose rows are gone by
  // now, so it has to be taken from before the deletion.
  EXPECT_EQ(json::parse(value("SELECT metadata::text FROM activity_log "
                              "WHERE activity_type = 'context_deleted'")),
            (json{{"team_id", team_.to_string()},
                  {"context_id", context.to_string()},
                  {"key", "beta-users"},
                  {"entry_count", 2}}));
  // Compares the actor's id inside the database, since the name alone would not show that the
  // record points at the admin's user row.
  EXPECT_EQ(value("SELECT (a.actor_id = u.id)::text FROM activity_log a, users u "
                  "WHERE a.activity_type = 'context_deleted' AND u.username = 'admin'"),
            "true");

  EXPECT_EQ(published(), (std::set<std::string>{linked.to_string(), by_condition.to_string()}));

  // Deleted once: the next deletion finds nothing.
  expect_error(remove(context), 404, "not_found", "Record not found for id " + context.to_string());
  // Still 1 from the first deletion: the 404 added no record.
  EXPECT_EQ(context_activities(), "1");
  EXPECT_TRUE(published().empty());
}

TEST_F(ContextEndpointsTest, DeletingAContextWithoutEntriesOrUsersPublishesNothing) {
  // No flag is linked and there are no entries. The deletion must still be recorded, with an
  // entry_count of 0 and not a missing member.
  const Uuid context = add_context(team_, "empty");
  ASSERT_EQ(remove(context).status, 204);
  EXPECT_EQ(value("SELECT metadata ->> 'entry_count' FROM activity_log "
                  "WHERE activity_type = 'context_deleted'"),
            "0");
  EXPECT_TRUE(published().empty());
}

TEST_F(ContextEndpointsTest, DeletionRefusalsWriteNothing) {
  const Uuid context = add_context(team_, "beta-users", {"alice"});
  // The snapshot holds the entry ids too, so deleting the entry and adding it again would be
  // noticed.
  const std::string before = stored(context);

  // Sent directly because remove takes a Uuid and could not carry a malformed id.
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
  // The stored set is alice, bob, carol and the request sends dave, bob, Alice. Values differ by
  // letter case, so dave and Alice are added, alice and carol are removed, and bob stays: two
  // added, two removed, three in total.
  const Uuid context = add_context(team_, "beta-users", {"alice", "bob", "carol"});
  Uuid stage;
  const Uuid linked = add_flag(team_, "checkout", &stage);
  link(stage, context);

  auto reply = patch(context, json{{"entries", {"dave", "bob", "Alice"}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const auto body = reply.json();
  // Looks at the raw text, because nlohmann::json sorts members when it parses and would hide the
  // order. Position 1 is right behind the opening brace.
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
    // 36 is the length of a UUID in text form with its hyphens.
    EXPECT_EQ(entry["id"].get<std::string>().size(), 36u);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"Alice", "bob", "dave"}));  // by value
  // "beta-users|Alice" has 10 + 1 + 5 = 16 characters, which ends the cut before the generated id.
  EXPECT_EQ(stored(context).substr(0, 16), "beta-users|Alice");

  EXPECT_EQ(value("SELECT activity_type || '|' || entity_type || '|' || entity_id || '|' || "
                  "actor_name || '|' || description FROM activity_log "
                  "WHERE activity_type = 'context_updated'"),
            "context_updated|context|" + context.to_string() + "|admin|Updated context 'beta-users'");
  EXPECT_EQ(json::parse(value("SELECT metadata::text FROM activity_log "
                              "WHERE activity_type = 'context_updated'")),
            (json{{"team_id", team_.to_string()},
                  {"context_id", context.to_string()},
                  {"key", "beta-users"},
                  {"changed", {"entries"}},
                  {"entry_count", 3},
                  {"added_entries", 2},
                  {"removed_entries", 2}}));
  EXPECT_EQ(published(), std::set<std::string>{linked.to_string()});
}

TEST_F(ContextEndpointsTest, ARenamePublishesFlagsNamingTheOldOrTheNewKey) {
  // The context goes from "beta" to "  beta-users" and then to "beta-users". Each step must
  // publish the flags that name the key before or after that step.
  const Uuid context = add_context(team_, "beta", {"alice"});
  Uuid old_stage, new_stage, numeric_stage;
  const Uuid names_old = add_flag(team_, "old-name", &old_stage);
  add_condition(old_stage, "IN", R"("beta")");
  const Uuid names_new = add_flag(team_, "new-name", &new_stage);
  add_condition(new_stage, "IN", R"("beta-users")");
  // A condition whose value is a number, not a text. The search for flags naming a key has to pass
  // over it without failing and without publishing it.
  add_flag(team_, "numeric", &numeric_stage);
  add_condition(numeric_stage, "IN", "5");

  // A null for entries means "leave them", unlike the empty array further down, which removes
  // them.
  auto reply = patch(context, json{{"key", "  beta-users"}, {"entries", nullptr}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Stored as sent, blanks included.
  EXPECT_EQ(reply.json()["key"], "  beta-users");
  // Two blanks, "beta-users", the bar, "alice" and the colon make 2 + 10 + 1 + 5 + 1 = 19
  // characters.
  EXPECT_EQ(stored(context).substr(0, 19), "  beta-users|alice:");
  // The entries were not sent, yet their count of 1 is recorded with zero added and removed. The
  // member previous_key is there because the key changed; the update of entries alone, tested
  // above, has none.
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

  // Takes the blanks off the key and empties the entries in one request, so both appear under
  // "changed" and alice counts as the one removed entry.
  reply = patch(context, json{{"key", "beta-users"}, {"entries", json::array()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["entries"], json::array());
  // There are two context_updated records by now, so the newest is picked.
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
  // The flag naming "beta" is absent: that is neither the key before this step nor the one after
  // it. The earlier call to published had already taken the updates of the first step.
  EXPECT_EQ(published(), std::set<std::string>{names_new.to_string()});
}

TEST_F(ContextEndpointsTest, AnUpdateThatChangesNothingRecordsAndPublishesNothing) {
  const Uuid context = add_context(team_, "beta-users", {"alice", "bob"});
  Uuid stage;
  add_flag(team_, "checkout", &stage);
  // Without a flag using the context, an empty published set would prove nothing.
  link(stage, context);
  const std::string before = stored(context);

  // Four requests that change nothing: no members, null members, the key it already has, and a
  // member the endpoint does not know, which is ignored and not refused.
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
  // The two texts differ through the ids alone, because the entry rows were replaced. The next
  // check, cut at 10 + 1 + 5 + 1 = 17 characters, shows that key and first value are as before.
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

  // The body to send and the exact message expected with the 400.
  struct Case {
    json body;
    std::string message;
  };
  // A tab, a blank and a no-break space count as empty together. The length is taken with blanks
  // included, so one blank and 100 letters make 101 and are refused. The last case pairs a valid
  // key with a repeated entry, to show that the key is not saved on its own.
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
  // "42" is no UUID, so the request is built by hand, as patch takes a Uuid.
  expect_error(app_.request("PATCH", "/api/v1/contexts/42", admin_, json{{"key", "x"}}), 400,
               "invalid_input", "invalid context id");
  // A body of the wrong shape is refused by the body reader.
  for (const auto& body : {json{{"key", 5}}, json{{"entries", "alice"}}, json{{"entries", {1}}}}) {
    SCOPED_TRACE(body.dump());
    // Checks the status alone, since the message here is not one of the context rules.
    EXPECT_EQ(patch(context, body).status, 400);
  }

  EXPECT_EQ(stored(context), before);
  EXPECT_EQ(context_activities(), "0");
  EXPECT_TRUE(published().empty());

  // A hundred characters are allowed, whatever their size in bytes.
  std::string hundred;
  // This letter takes two bytes in UTF-8, so the key is 100 characters but 200 bytes. A limit
  // counted in bytes would refuse it.
  for (int i = 0; i < 100; ++i) hundred += "\u00e9";
  auto reply = patch(context, json{{"key", hundred}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["key"], hundred);
}

TEST_F(ContextEndpointsTest, KeysClashOnlyWithOtherContextsOfTheTeam) {
  // Two rivals are set up: "staff" in the same team, which clashes, and "vip" in the other team,
  // which does not.
  const Uuid context = add_context(team_, "beta-users", {"alice"});
  add_context(team_, "staff");
  add_context(other_team_, "vip");
  const std::string before = stored(context);

  // New entries are sent along with the taken key, so the unchanged snapshot shows that the 409
  // left the entries in place too.
  expect_error(patch(context, json{{"key", "staff"}, {"entries", {"zed"}}}), 409, "conflict",
               "Context key already exists for team");
  EXPECT_EQ(stored(context), before);
  EXPECT_EQ(context_activities(), "0");

  // Another letter case, or another team's key, is free.
  EXPECT_EQ(patch(context, json{{"key", "Staff"}}).status, 200);
  // The context is called "Staff" at this point, from the request just before.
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
  // The trigger refuses activity rows about contexts and lets other rows pass. Both requests are
  // valid in themselves, so the failure comes from writing the record, and whatever was done in
  // the same transaction must go back with it.
  app_.execute(R"(
    CREATE FUNCTION refuse_context_activity() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.entity_type = 'context' THEN RAISE EXCEPTION 'activity refused'; END IF;
      RETURN NEW;
    END $$;
    CREATE TRIGGER refuse_context_activity BEFORE INSERT ON activity_log
      FOR EACH ROW EXECUTE FUNCTION refuse_context_activity();)");

  auto updated = patch(context, json{{"key", "renamed"}, {"entries", {"bob"}}});
  // The caller gets a general message, not the text raised by the trigger.
  expect_error(updated, 500, "internal", "Internal server error");
  auto deleted = remove(context);
  expect_error(deleted, 500, "internal", "Internal server error");

  EXPECT_EQ(stored(context), before);
  // The link made in the setup is still there, so the failed deletion did not take it away.
  EXPECT_EQ(value("SELECT COUNT(*) FROM feature_stage_contexts"), "1");
  // Updates go out after the commit, and neither request reached one.
  EXPECT_TRUE(published().empty());
}

// --- access -----------------------------------------------------------------------------------

TEST_F(ContextEndpointsTest, OnlyTeamAdministratorsOfTheContextsTeamMayChangeIt) {
  // Changing the context needs both membership of its team and the Team Admin role. Of the two
  // refused callers, one has the membership without the role and the other has the role in another
  // team.
  const Uuid context = add_context(team_, "beta-users", {"alice"});
  const std::string own_admin = member_token("own-admin", team_, true);
  const std::string own_member = member_token("own-member", team_, false);
  const std::string foreign_admin = member_token("foreign-admin", other_team_, true);

  for (const auto& token : {own_member, foreign_admin}) {
    EXPECT_EQ(patch(context, json{{"key", "x"}}, token).status, 403);
    EXPECT_EQ(remove(context, token).status, 403);
  }
  // Without a token the answer is 401, not 403. The request is built by hand because remove would
  // fill in the admin token.
  EXPECT_EQ(app_.request("DELETE", "/api/v1/contexts/" + context.to_string()).status, 401);
  EXPECT_EQ(stored(context).substr(0, 16), "beta-users|alice");

  auto reply = patch(context, json{{"key", "renamed"}}, own_admin);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The record names the caller, which the other tests, acting as admin, could not tell from a
  // fixed name.
  EXPECT_EQ(value("SELECT actor_name FROM activity_log WHERE activity_type = 'context_updated'"),
            "own-admin");
  // Comes last, as it takes away the context that the earlier checks need.
  ASSERT_EQ(remove(context, own_admin).status, 204);
  EXPECT_EQ(value("SELECT actor_name FROM activity_log WHERE activity_type = 'context_deleted'"),
            "own-admin");
}

}  // namespace
}  // namespace quorvel::testing::context_test
