// The team routes over HTTP through the whole chain: listing, creation with its activity and
// announcement, update under a row lock, and deletion with the report of what a team still owns.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/identity/user.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::teams_test {
namespace {

using nlohmann::json;

// Appends the piece itself, so a two-byte letter counts once per repetition: repeat("é", 50) is 50
// characters in 100 bytes. A count of zero gives the empty text.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Replaces every ":team" in a statement by the quoted team id.
std::string with_team(std::string sql, const std::string& team) {
  // The id goes between the quotes as it is, without escaping, so it must not contain a quote
  // itself.
  const std::string quoted = "'" + team + "'";
  // The 5 below is the length of ":team". The search resumes behind the inserted text, so what was
  // just put in is not scanned again, and a statement may hold several placeholders. A longer word
  // that begins with ":team" would be cut into as well.
  for (auto at = sql.find(":team"); at != std::string::npos; at = sql.find(":team", at)) {
    sql.replace(at, 5, quoted);
    at += quoted.size();
  }
  return sql;
}

class TeamsTest : public ::testing::Test {
 protected:
  // The callback keeps each notification under the mutex, because the code that calls it need not
  // run on the test's thread. It captures this, so the fixture must stay where it was built.
  TeamsTest()
      : app_({.notify =
                  [this](logic::NotificationRequest notification) {
                    std::lock_guard lock(mutex_);
                    sent_.push_back(std::move(notification));
                  }}),
        admin_(app_.admin_token()) {}

  // Returns the reply unchecked, so tests of refusals can use it as well as those that expect a
  // team.
  HttpReply create(const json& body) { return app_.request("POST", "/api/v1/teams", admin_, body); }

  // A team made through the endpoint; its id.
  std::string add_team(std::string_view name, std::string_view description = "") {
    // The description is sent even when it is empty. The status is checked with EXPECT because
    // ASSERT cannot be used in a function that returns a value; after a failure the test goes on
    // with whatever id the body yields, or an empty one.
    auto reply = create(json{{"name", name}, {"description", description}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json().value("id", "");
  }

  HttpReply patch(const std::string& id, const json& body) {
    return app_.request("PATCH", "/api/v1/teams/" + id, admin_, body);
  }

  HttpReply remove(const std::string& id) {
    return app_.request("DELETE", "/api/v1/teams/" + id, admin_);
  }

  // An absent result becomes the text "<null>", so a comparison fails with a readable value
  // instead of throwing on an empty optional.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  // Hands out a copy made under the lock, so a test can index into it while the callback may still
  // be appending.
  std::vector<logic::NotificationRequest> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  // The order of these members matters. They are built from top to bottom and destroyed in
  // reverse, so the mutex and the list exist before app_ can call back and outlive it. admin_
  // comes last because its initializer asks app_ for a token.
  std::mutex mutex_;
  std::vector<logic::NotificationRequest> sent_;
  TestApp app_;
  std::string admin_;
};

// For refusals that carry neither a code nor details: both must be null. Refusals that do set a
// code, such as "policy_denied" or "team_delete_blocked", are checked field by field in their own
// tests.
void expect_error(const HttpReply& reply, unsigned status, std::string_view error,
                  std::string_view message) {
  EXPECT_EQ(reply.status, status) << reply.body;
  const auto body = reply.json();
  EXPECT_EQ(body["error"], error) << reply.body;
  EXPECT_EQ(body["message"], message) << reply.body;
  EXPECT_TRUE(body["code"].is_null()) << reply.body;
  EXPECT_TRUE(body["details"].is_null()) << reply.body;
}

// --- list -------------------------------------------------------------------------------------

TEST_F(TeamsTest, AdministratorsListEveryTeamOthersTheirOwn) {
  // Created out of alphabetical order, so that the sorted answer below cannot come from the order
  // of insertion. The blank description of Alpha and the empty one of Zeta must both come back as
  // null.
  const auto ops = add_team("Ops", "runs things");
  const auto alpha = add_team("Alpha", "  ");
  const auto zeta = add_team("Zeta");
  app_.create_user("member", "member-password");
  app_.create_user("loner", "loner-password");
  // Only "member" gets a membership; "loner" stays without one for the empty list further down.
  app_.execute("INSERT INTO user_teams (user_id, team_id) SELECT id, '" + ops +
               "' FROM users WHERE username = 'member'");

  auto all = app_.request("GET", "/api/v1/teams", admin_);
  ASSERT_EQ(all.status, 200) << all.body;
  // Looks at the raw text because a parsed json object sorts its keys and would hide their order.
  // Position 2 is the one right after "[{".
  EXPECT_EQ(all.body.find("\"id\""), 2u);  // keys in order: id, name, description
  EXPECT_EQ(all.json(),
            json::array({json{{"id", alpha}, {"name", "Alpha"}, {"description", nullptr}},
                         json{{"id", ops}, {"name", "Ops"}, {"description", "runs things"}},
                         json{{"id", zeta}, {"name", "Zeta"}, {"description", nullptr}}}));

  auto own = app_.request("GET", "/api/v1/teams", app_.token("member", "member-password"));
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.json(),
            json::array({json{{"id", ops}, {"name", "Ops"}, {"description", "runs things"}}}));

  auto none = app_.request("GET", "/api/v1/teams", app_.token("loner", "loner-password"));
  ASSERT_EQ(none.status, 200) << none.body;
  // Compared as raw text: a user without teams gets an empty array, not null and not a refusal.
  EXPECT_EQ(none.body, "[]");

  EXPECT_EQ(app_.request("GET", "/api/v1/teams").status, 401);
}

// --- create -----------------------------------------------------------------------------------

TEST_F(TeamsTest, CreationStoresTrimmedValuesWithItsActivityAndAnnouncesTheTeam) {
  auto reply = create(json{{"name", "  Payments  "}, {"description", " Money in, money out "}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const auto body = reply.json();
  const std::string id = body["id"];
  // The length of a UUID in its usual text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  // The extra parentheses are needed: the preprocessor splits macro arguments at commas inside
  // braces, but not at those inside parentheses.
  EXPECT_EQ(body, (json{{"id", id}, {"name", "Payments"}, {"description", "Money in, money out"}}));
  EXPECT_EQ(value("SELECT name || '|' || description FROM teams WHERE id = '" + id + "'"),
            "Payments|Money in, money out");

  // In SQL, joining with || gives null as soon as one part is null, so this single comparison also
  // proves that none of the columns is null. The metadata is jsonb, whose text form has its own
  // fixed key order and spacing, which the expected text has to match.
  EXPECT_EQ(value("SELECT activity_type || '|' || entity_type || '|' || entity_id || '|' || "
                  "actor_name || '|' || description || '|' || metadata::text || '|' || "
                  "team_id::text FROM activity_log WHERE activity_type = 'team_created'"),
            "team_created|team|" + id + "|admin|Created team 'Payments'|{\"team_id\": \"" + id +
                "\", \"team_name\": \"Payments\"}|" + id);
  EXPECT_EQ(value("SELECT (actor_id = u.id)::text FROM activity_log a, users u "
                  "WHERE a.activity_type = 'team_created' AND u.username = 'admin'"),
            "true");

  // Read without waiting, so the announcement has to be made before the reply reaches the client.
  // The size is asserted because the lines below index into the list.
  const auto notes = sent();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].notification_type, "team_created");
  EXPECT_EQ(notes[0].subject, "Team created: Payments");
  EXPECT_EQ(notes[0].message, "admin created team 'Payments'. Description: Money in, money out.");
  EXPECT_EQ(notes[0].metadata.value(), (json{{"created_by", "admin"},
                                             {"team_description", "Money in, money out"},
                                             {"team_id", id},
                                             {"team_name", "Payments"}}));
  // The announcement is not tied to the new team, unlike the activity row, whose team_id is set.
  // The id travels only in its metadata.
  EXPECT_EQ(notes[0].team_id, std::nullopt);
  EXPECT_EQ(notes[0].actor_id,
            Uuid::parse(value("SELECT id FROM users WHERE username = 'admin'")).value());
}

TEST_F(TeamsTest, CreationWithoutADescriptionStoresTheEmptyText) {
  // Three ways of giving no description: the key left out, an explicit null, and text that is
  // empty once trimmed.
  for (const json& body :
       {json{{"name", "First"}}, json{{"name", "Second"}, {"description", nullptr}},
        json{{"name", "Third"}, {"description", " \t "}}}) {
    auto reply = create(body);
    ASSERT_EQ(reply.status, 201) << reply.body;
    // The reply shows null although the table holds the empty text, as the query below confirms.
    EXPECT_TRUE(reply.json()["description"].is_null()) << body;
  }
  // quote_literal makes empty texts visible as ''. A null would be skipped by string_agg and leave
  // fewer than three entries, so this tells the empty text from null. No ordering is needed as the
  // three values are equal.
  EXPECT_EQ(value("SELECT string_agg(quote_literal(description), ',') FROM teams"), "'','',''");
  // No description part in the announcement; the stored description in its data.
  const auto notes = sent();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[2].message, "admin created team 'Third'.");
  EXPECT_EQ(notes[2].metadata.value()["team_description"], "");
}

TEST_F(TeamsTest, CreationRefusesBadValuesAndWritesNothing) {
  // 50 characters but 100 bytes. It is accepted further down, which shows that the limit counts
  // characters and not bytes.
  const std::string two_byte_50 = repeat("é", 50);
  struct Case {
    json body;
    std::string message;
  };
  // Lengths are taken after trimming: "  Op  " is six characters as sent but two once trimmed, and
  // is refused. The other rows go one past a limit (51 and 201), apart from the last, which breaks
  // both rules to show which one is reported.
  const std::vector<Case> cases = {
      {json{{"name", "  Op  "}}, "Team name must be between 3 and 50 characters"},
      {json{{"name", repeat("é", 51)}}, "Team name must be between 3 and 50 characters"},
      {json{{"name", "Ops"}, {"description", repeat("d", 201)}},
       "Team description must be 200 characters or fewer"},
      // The name is checked first.
      {json{{"name", "ab"}, {"description", repeat("d", 300)}},
       "Team name must be between 3 and 50 characters"},
  };
  for (const auto& c : cases) expect_error(create(c.body), 400, "invalid_input", c.message);

  // The bounds themselves pass.
  EXPECT_EQ(
      create(json{{"name", two_byte_50}, {"description", " " + repeat("d", 200) + " "}}).status,
      201);
  // Five characters as sent, three once trimmed: exactly the lower bound.
  EXPECT_EQ(create(json{{"name", " abc "}}).status, 201);

  // Bodies the reader refuses never reach the handler.
  for (const json& body : {json{{"description", "no name"}}, json{{"name", 5}},
                           json{{"name", "Fine"}, {"description", 5}}}) {
    EXPECT_EQ(create(body).status, 400) << body;
  }
  // Sent as raw text because a json object cannot hold the same key twice. That is why the headers
  // are written out here instead of using create().
  auto duplicated = app_.client().request(
      "POST", "/api/v1/teams",
      {{"Authorization", "Bearer " + admin_}, {"Content-Type", "application/json"}},
      R"({"name": "Twice", "name": "Again"})");
  EXPECT_EQ(duplicated.status, 400);

  // The two teams are the ones created at the bounds. The same count of activities and
  // announcements shows that the refused bodies left nothing behind in any of the three places.
  EXPECT_EQ(value("SELECT count(*) FROM teams"), "2");
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type = 'team_created'"), "2");
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(TeamsTest, NamesClashWithoutRegardToLetterCase) {
  // "Ops" is the tail of "DevOps" and must still be accepted, so the clash check has to compare
  // whole names, not parts of them.
  add_team("DevOps");
  EXPECT_EQ(create(json{{"name", "Ops"}}).status, 201);
  expect_error(create(json{{"name", "devops"}}), 409, "conflict",
               "Team with name 'devops' already exists");
  // The message repeats the name as the caller wrote it, trimmed but in its own letter case, not
  // the name of the team already there.
  expect_error(create(json{{"name", " DEVOPS "}}), 409, "conflict",
               "Team with name 'DEVOPS' already exists");
  EXPECT_EQ(value("SELECT count(*) FROM teams"), "2");
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(TeamsTest, TheDatabaseSettlesANameRaceTheCheckCannotSee) {
  // A team inserted behind the check's back, as a concurrent request would: the check reads
  // before it exists, the index refuses the second insert.
  app_.execute(
      "CREATE FUNCTION sneak_in() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.name = 'racer' THEN INSERT INTO teams (id, name, description) "
      "VALUES (gen_random_uuid(), 'RACER', ''); END IF; RETURN NEW; END $$");
  // The trigger also fires for the row it inserts itself, but 'RACER' differs from 'racer' in the
  // trigger's case-sensitive comparison, so it does not recurse. The inner row is in place when
  // the outer one reaches the index.
  app_.execute(
      "CREATE TRIGGER sneak_in BEFORE INSERT ON teams FOR EACH ROW EXECUTE FUNCTION sneak_in()");
  expect_error(create(json{{"name", "racer"}}), 409, "conflict",
               "Team with name 'racer' already exists");
  // Zero and not one: 'RACER' was inserted within the failing statement and is undone together
  // with it.
  EXPECT_EQ(value("SELECT count(*) FROM teams"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type = 'team_created'"), "0");
  EXPECT_TRUE(sent().empty());
}

TEST_F(TeamsTest, AFailedActivityLeavesNoTeamAndSendsNothing) {
  // The trigger refuses the activity of all three changes, so the one function serves the
  // creation, the update and the deletion tried below.
  app_.execute(
      "CREATE FUNCTION refuse_team_created() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.activity_type IN ('team_created', 'team_updated', 'team_deleted') THEN "
      "RAISE EXCEPTION 'no activity today'; END IF; RETURN NEW; END $$");
  app_.execute(
      "CREATE TRIGGER refuse_team_created BEFORE INSERT ON activity_log FOR EACH ROW "
      "EXECUTE FUNCTION refuse_team_created()");
  expect_error(create(json{{"name", "Ops"}}), 500, "internal", "Internal server error");
  // The team and its activity have to share a transaction: when the activity fails, the team goes
  // too. The announcement may only be made once both are stored.
  EXPECT_EQ(value("SELECT count(*) FROM teams"), "0");
  EXPECT_TRUE(sent().empty());

  // Inserted directly, because the endpoint can no longer create a team while the trigger is in
  // place.
  app_.execute(
      "INSERT INTO teams (id, name, description) VALUES "
      "('11111111-1111-1111-1111-111111111111', 'Kept', 'as it was')");
  expect_error(patch("11111111-1111-1111-1111-111111111111", json{{"name", "Changed"}}), 500,
               "internal", "Internal server error");
  expect_error(remove("11111111-1111-1111-1111-111111111111"), 500, "internal",
               "Internal server error");
  // Checks both attempts at once: a rename that stuck would show 'Changed', and a deletion that
  // stuck would leave no row.
  EXPECT_EQ(value("SELECT name || '|' || description FROM teams"), "Kept|as it was");
}

TEST_F(TeamsTest, OnlyAdministratorsCreateTeams) {
  app_.create_user("plain", "plain-password");
  auto reply = app_.request("POST", "/api/v1/teams", app_.token("plain", "plain-password"),
                            json{{"name", "Ops"}});
  // This refusal carries a code, which expect_error would reject, so its fields are checked here.
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.json()["code"], "policy_denied");
  EXPECT_EQ(value("SELECT count(*) FROM teams"), "0");
}

// --- update -----------------------------------------------------------------------------------

TEST_F(TeamsTest, UpdateChangesWhatIsGivenAndRecordsIt) {
  const auto id = add_team("Platform", "old words");
  struct Case {
    json body;
    json answer;  // name and description afterwards
    std::string description;
  };
  // The cases form a chain: each one starts from the row the previous one left, so their order
  // matters. The activity names what was sent, not what differs: the second case repeats the
  // stored description and is still recorded as a change. A null counts as not given and keeps the
  // old value, while blank text clears the description. An update that gives nothing is still
  // answered with 200 and recorded.
  const std::vector<Case> cases = {
      {json{{"name", "  Platform Core "}, {"description", " new words "}},
       json{{"name", "Platform Core"}, {"description", "new words"}},
       "Updated team 'Platform Core': changed name to 'Platform Core', description"},
      {json{{"description", "new words"}},
       json{{"name", "Platform Core"}, {"description", "new words"}},
       "Updated team 'Platform Core': changed description"},
      {json::object(), json{{"name", "Platform Core"}, {"description", "new words"}},
       "Updated team 'Platform Core'"},
      {json{{"name", nullptr}, {"description", nullptr}},
       json{{"name", "Platform Core"}, {"description", "new words"}},
       "Updated team 'Platform Core'"},
      // Its own name in other letter case is no clash.
      {json{{"name", "PLATFORM CORE"}},
       json{{"name", "PLATFORM CORE"}, {"description", "new words"}},
       "Updated team 'PLATFORM CORE': changed name to 'PLATFORM CORE'"},
      {json{{"description", "   "}}, json{{"name", "PLATFORM CORE"}, {"description", nullptr}},
       "Updated team 'PLATFORM CORE': changed description"},
  };
  for (const auto& c : cases) {
    auto reply = patch(id, c.body);
    ASSERT_EQ(reply.status, 200) << c.body << reply.body;
    json expected = c.answer;
    // The id is the same throughout, so the cases leave it out and it is added here.
    expected["id"] = id;
    EXPECT_EQ(reply.json(), expected) << c.body;
    // Picks the row of the update just made; tx_id decides between rows with the same created_at.
    EXPECT_EQ(value("SELECT description FROM activity_log WHERE activity_type = 'team_updated' "
                    "ORDER BY created_at DESC, tx_id DESC LIMIT 1"),
              c.description)
        << c.body;
  }
  // The last case cleared the description: the reply said null, the table holds the empty text.
  EXPECT_EQ(value("SELECT quote_literal(description) FROM teams"), "''");
  // The metadata carries the name after the update. Of the six updates only the last two ended
  // with 'PLATFORM CORE', hence 2; the four before them recorded 'Platform Core'.
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type = 'team_updated' AND "
                  "actor_name = 'admin' AND team_id = '" +
                  id +
                  "' AND metadata = jsonb_build_object("
                  "'team_id', '" +
                  id + "', 'team_name', 'PLATFORM CORE')"),
            "2");
}

TEST_F(TeamsTest, UpdateRefusesBadValuesInOrder) {
  add_team("DevOps");
  add_team("Ops");
  const auto id = add_team("Third");
  // Well formed but belonging to no team, so it passes the parsing that stops "not-a-uuid" and
  // gets as far as the lookup.
  const std::string missing = "0f0f0f0f-0000-4000-8000-000000000000";
  struct Case {
    std::string id;
    json body;
    unsigned status;
    std::string error;
    std::string message;
  };
  // Where a row breaks two rules, the expected answer shows which check comes first. The missing
  // id gives 409 with a taken name but 404 with a free one, so the lookup of the team comes after
  // the name check.
  const std::vector<Case> cases = {
      {"not-a-uuid", json::object(), 400, "invalid_input", "invalid team_id"},
      {id, json{{"name", "  ab  "}}, 400, "invalid_input",
       "Team name must be between 3 and 50 characters"},
      {id, json{{"name", repeat("é", 51)}}, 400, "invalid_input",
       "Team name must be between 3 and 50 characters"},
      {id, json{{"name", "ops"}}, 409, "conflict", "Team with name 'ops' already exists"},
      // The clash is reported before a long description, and before the team is looked for.
      {id, json{{"name", "OPS"}, {"description", repeat("d", 201)}}, 409, "conflict",
       "Team with name 'OPS' already exists"},
      {missing, json{{"name", "Ops"}}, 409, "conflict", "Team with name 'Ops' already exists"},
      {id, json{{"description", repeat("d", 201)}}, 400, "invalid_input",
       "Team description must be 200 characters or fewer"},
      {missing, json{{"name", "Free name"}}, 404, "not_found",
       "Record not found for id " + missing},
  };
  for (const auto& c : cases) expect_error(patch(c.id, c.body), c.status, c.error, c.message);
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type = 'team_updated'"), "0");

  // Three characters and 200 characters: the lower bound of the name and the upper bound of the
  // description.
  EXPECT_EQ(patch(id, json{{"name", "Dev"}, {"description", repeat("d", 200)}}).status, 200);
  EXPECT_EQ(patch(id, json{{"name", repeat("é", 50)}}).status, 200);
  // The id in the path may also be written in braces; it still finds the same team.
  EXPECT_EQ(patch("{" + id + "}", json{{"name", "Braced"}}).status, 200);
}

TEST_F(TeamsTest, ATeamAdminOfTheTeamUpdatesIt) {
  const auto id = add_team("Ops");
  const auto other = add_team("Other");
  const auto lead = app_.create_user("lead", "lead-password");
  // The role row names no team. What ties the user to one team is the membership inserted next, in
  // "Ops" only.
  app_.execute("INSERT INTO user_roles (user_id, role_id) VALUES ('" + lead.id.to_string() +
               "', '00000000-0000-0000-0000-000000000003')");
  app_.execute("INSERT INTO user_teams (user_id, team_id) VALUES ('" + lead.id.to_string() +
               "', '" + id + "')");
  const auto token = app_.token("lead", "lead-password");
  auto reply = app_.request("PATCH", "/api/v1/teams/" + id, token, json{{"name", "Ops Core"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The activity names the caller as the actor, not an administrator.
  EXPECT_EQ(value("SELECT actor_name || '|' || actor_id::text FROM activity_log "
                  "WHERE activity_type = 'team_updated'"),
            "lead|" + lead.id.to_string());
  // Same user, same role, same token: only the missing membership in "Other" makes the difference
  // between 200 and 403.
  EXPECT_EQ(app_.request("PATCH", "/api/v1/teams/" + other, token, json{{"name", "Mine"}}).status,
            403);
}

TEST_F(TeamsTest, ConcurrentUpdatesOfOneTeamDoNotUndoEachOther) {
  const auto id = add_team("Before", "before");
  // Hold the row so that both requests arrive before either writes.
  auto holder = app_.pool()->begin();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("SELECT 1 FROM teams WHERE id = $1 FOR UPDATE", *Uuid::parse(id)));

  // std::launch::async forces a thread of its own. A deferred call would only start at get(),
  // after the lock is gone, and the two updates would never overlap.
  auto rename = std::async(std::launch::async, [&] {
    return patch(id, json{{"name", "After"}}).status;
  });
  auto describe = std::async(std::launch::async, [&] {
    return patch(id, json{{"description", "after"}}).status;
  });
  // Both wait on the team row (on their lock, not on their write).
  for (int i = 0; i < 500; ++i) {
    // This query contains the searched text too and so matches the LIKE on itself, but it is not
    // waiting for a lock and is not counted. The loop polls for about five seconds at most: 500
    // rounds of 10 ms.
    if (value("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
              "query LIKE '%FROM teams WHERE id%'") == "2") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Must come before the get() calls: both requests wait for this lock, so asking for their
  // results first would block the test for good.
  ASSERT_TRUE(holder->commit());
  EXPECT_EQ(rename.get(), 200u);
  EXPECT_EQ(describe.get(), 200u);
  // Each request gives one field and has to keep the other as it finds it after getting the lock.
  // Had both read the row before that, the later write would bring back an old value, as in
  // "After|before" or "Before|after".
  EXPECT_EQ(value("SELECT name || '|' || description FROM teams WHERE id = '" + id + "'"),
            "After|after");
}

// --- delete -----------------------------------------------------------------------------------

TEST_F(TeamsTest, DeletionRemovesTheTeamItsMembershipsAndMappings) {
  const auto id = add_team("Doomed");
  const auto kept = add_team("Kept");
  app_.create_user("member", "member-password");
  // Selects from the whole users table, so the administrator joins as well as "member". These are
  // the two in members_removed below, and the reason why the user is created first.
  app_.execute(
      with_team("INSERT INTO user_teams (user_id, team_id) SELECT id, :team FROM users", id));
  // The mappings below refer to this provider by its fixed id, so it has to be there before them.
  app_.execute(
      "INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id) VALUES "
      "('22222222-2222-2222-2222-222222222222', 'idp', 'IdP', 'https://idp.example', 'c')");
  // g1 and g2 point at the doomed team. g3 points at a role, to show that deletion looks at the
  // target and not just at the provider.
  app_.execute(with_team(
      "INSERT INTO sso_group_mappings (id, provider_id, group_value, target_type, target_id) "
      "VALUES (gen_random_uuid(), '22222222-2222-2222-2222-222222222222', 'g1', 'team', :team), "
      "(gen_random_uuid(), '22222222-2222-2222-2222-222222222222', 'g2', 'team', :team), "
      "(gen_random_uuid(), '22222222-2222-2222-2222-222222222222', 'g3', 'role', "
      "'00000000-0000-0000-0000-000000000001')",
      id));
  app_.execute(with_team(
      "INSERT INTO sso_group_mappings (id, provider_id, group_value, target_type, target_id) "
      "VALUES (gen_random_uuid(), '22222222-2222-2222-2222-222222222222', 'g4', 'team', :team)",
      kept));

  auto reply = remove(id);
  ASSERT_EQ(reply.status, 204) << reply.body;
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(value(with_team("SELECT count(*) FROM teams WHERE id = :team", id)), "0");
  EXPECT_EQ(value("SELECT count(*) FROM user_teams"), "0");
  // g3 survives because its target is a role, g4 because it belongs to the other team.
  EXPECT_EQ(value("SELECT string_agg(group_value, ',' ORDER BY group_value) "
                  "FROM sso_group_mappings"),
            "g3,g4");
  // The activity keeps the team's id in both entity_id and team_id although the team is gone. The
  // counts are the two memberships and the mappings g1 and g2; jsonb prints shorter keys first,
  // which gives the order expected here.
  EXPECT_EQ(value("SELECT entity_id || '|' || actor_name || '|' || description || '|' || "
                  "metadata::text || '|' || team_id::text FROM activity_log "
                  "WHERE activity_type = 'team_deleted'"),
            id + "|admin|Deleted team 'Doomed'|{\"team_id\": \"" + id +
                "\", \"team_name\": \"Doomed\", \"members_removed\": 2, "
                "\"sso_mappings_removed\": 2}|" +
                id);

  // A team without members records zero of them; its own mapping goes with it.
  ASSERT_EQ(remove(kept).status, 204);
  EXPECT_EQ(value(with_team("SELECT (metadata->>'members_removed') || '|' || "
                            "(metadata->>'sso_mappings_removed') FROM activity_log "
                            "WHERE activity_type = 'team_deleted' AND entity_id = :team",
                            kept)),
            "0|1");
  // Only the role mapping g3 is left.
  EXPECT_EQ(value("SELECT count(*) FROM sso_group_mappings"), "1");
}

TEST_F(TeamsTest, DeletionOfAMissingOrMalformedIdAndByNonAdministrators) {
  const std::string missing = "0f0f0f0f-0000-4000-8000-000000000000";
  expect_error(remove(missing), 404, "not_found", "Record not found for id " + missing);
  expect_error(remove("12345"), 400, "invalid_input", "invalid team_id");

  const auto id = add_team("Ops");
  app_.create_user("plain", "plain-password");
  auto reply = app_.request("DELETE", "/api/v1/teams/" + id, app_.token("plain", "plain-password"));
  EXPECT_EQ(reply.status, 403);
  // Deletion turns the user away with a different answer from creation: the reason is in the
  // message here, while the creation test looks for a code.
  EXPECT_EQ(reply.json()["message"], "admin_access_required");
  EXPECT_EQ(value("SELECT count(*) FROM teams"), "1");
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type = 'team_deleted'"), "0");
}

// Adds one team for the blocker tests. A test gives it belongings through run() or add_flags() and
// then reads the report from refusal(). Since a refused deletion leaves the team in place, a test
// can add more and ask again.
class TeamBlockersTest : public TeamsTest {
 protected:
  void SetUp() override { team_ = add_team("Busy"); }

  void run(const std::string& sql) { app_.execute(with_team(sql, team_)); }

  void add_flags(int count) {
    // The padding to two digits makes text order equal to number order; without it flag-10 would
    // sort before flag-2. lpad also cuts longer numbers, so the count must stay below 100.
    // Numbering starts at 1 on each call, so a second call for the same team would repeat keys.
    run("INSERT INTO features (id, key, feature_type, team_id) SELECT gen_random_uuid(), "
        "'flag-' || lpad(n::text, 2, '0'), 'Simple', :team FROM generate_series(1, " +
        std::to_string(count) + ") n");
  }

  // The refusal's message and details, after checking that nothing changed.
  std::pair<std::string, json> refusal() {
    // expect_error does not fit here, since this refusal sets both a code and details.
    auto reply = remove(team_);
    EXPECT_EQ(reply.status, 409) << reply.body;
    const auto body = reply.json();
    EXPECT_EQ(body["error"], "conflict");
    EXPECT_EQ(body["code"], "team_delete_blocked");
    EXPECT_EQ(value(with_team("SELECT count(*) FROM teams WHERE id = :team", team_)), "1");
    EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type = 'team_deleted'"), "0");
    return {body["message"], body["details"]};
  }

  std::string team_;
};

TEST_F(TeamBlockersTest, OneFlagIsSingularAndUnquoted) {
  add_flags(1);
  auto [message, details] = refusal();
  // One flag changes the noun and the verb ("1 flag belongs"), but the closing "Delete them first"
  // stays the same.
  EXPECT_EQ(message,
            "The team cannot be deleted: 1 flag belongs to it (flag-01). Delete them first");
  // Both sides are parsed json, so the order of keys within an object does not matter, but the
  // order of the arrays does.
  EXPECT_EQ(details, json::parse(R"({"blockers": [
      {"count": 1, "keys": ["flag-01"], "kind": "features"}]})"));
}

TEST_F(TeamBlockersTest, TenFlagsAreAllNamedElevenGainAnExcess) {
  add_flags(10);
  auto [ten, ten_details] = refusal();
  EXPECT_EQ(
      ten,
      "The team cannot be deleted: 10 flags belong to it (flag-01, flag-02, flag-03, flag-04, "
      "flag-05, flag-06, flag-07, flag-08, flag-09, flag-10). Delete them first");
  EXPECT_EQ(ten_details["blockers"][0]["keys"].size(), 10u);

  // Archived flags block as well. They are inserted by hand because add_flags would start again at
  // flag-01.
  run("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) VALUES "
      "(gen_random_uuid(), 'flag-11', 'Simple', :team, 'archived'), "
      "(gen_random_uuid(), 'flag-12', 'Simple', :team, 'archived')");
  auto [twelve, details] = refusal();
  EXPECT_EQ(
      twelve,
      "The team cannot be deleted: 12 flags belong to it (flag-01, flag-02, flag-03, flag-04, "
      "flag-05, flag-06, flag-07, flag-08, flag-09, flag-10 and 2 more). Delete them first");
  // The count is the full number while the list stops at ten, so the message says 12 flags, names
  // ten and adds "and 2 more" (12 - 10).
  EXPECT_EQ(details["blockers"][0]["count"], 12);
  EXPECT_EQ(details["blockers"][0]["keys"].size(), 10u);
}

TEST_F(TeamBlockersTest, EveryKindInOrderWithNamesQuotedAndKeysBare) {
  // Metrics go in first and flags last, the reverse of their places in the report, and 'latency'
  // goes in before 'checkout'. Neither the order of the kinds nor that of the names can therefore
  // come from the order of insertion.
  run("INSERT INTO metrics (team_id, key, name, metric_type) VALUES "
      "(:team, 'latency', 'Latency', 'duration'), (:team, 'checkout', 'Checkout', 'conversion')");
  run("INSERT INTO contexts (id, team_id, key) VALUES (gen_random_uuid(), :team, 'country')");
  run("INSERT INTO system_clients (team_id, name, expires_at) VALUES "
      "(:team, 'deployer', now() + interval '1 day')");
  // 'staging' gets a fixed id because the client inserted next refers to it, so the environments
  // must come before the clients.
  run("INSERT INTO environments (id, name, active, team_id) VALUES "
      "('33333333-3333-3333-3333-333333333333', 'staging', true, :team), "
      "(gen_random_uuid(), 'production', true, :team)");
  run("INSERT INTO clients (id, team_id, name, client_type, api_key_hash, environment_id) VALUES "
      "(gen_random_uuid(), :team, 'web app', 'Web', 'h1', '33333333-3333-3333-3333-333333333333')");
  run("INSERT INTO pipelines (id, name, active, team_id) VALUES "
      "(gen_random_uuid(), 'main', true, :team)");
  add_flags(3);

  auto [message, details] = refusal();
  // Flags, contexts and metrics are listed by key, without quotes; environments, pipelines and
  // both sorts of client by name, in quotes. The details follow the same split, with "keys" for
  // the former and "names" for the latter.
  EXPECT_EQ(message,
            "The team cannot be deleted: 3 flags belong to it (flag-01, flag-02, flag-03); "
            "2 environments belong to it ('production', 'staging'); "
            "1 pipeline belongs to it ('main'); 1 client belongs to it ('web app'); "
            "1 system client belongs to it ('deployer'); 1 context belongs to it (country); "
            "2 metrics belong to it (checkout, latency). Delete them first");
  EXPECT_EQ(details, json::parse(R"({"blockers": [
      {"count": 3, "keys": ["flag-01", "flag-02", "flag-03"], "kind": "features"},
      {"count": 2, "kind": "environments", "names": ["production", "staging"]},
      {"count": 1, "kind": "pipelines", "names": ["main"]},
      {"count": 1, "kind": "clients", "names": ["web app"]},
      {"count": 1, "kind": "system_clients", "names": ["deployer"]},
      {"count": 1, "kind": "contexts", "keys": ["country"]},
      {"count": 2, "keys": ["checkout", "latency"], "kind": "metrics"}]})"));
}

TEST_F(TeamBlockersTest, MembersAndMappingsNeverBlock) {
  app_.create_user("member", "member-password");
  run("INSERT INTO user_teams (user_id, team_id) SELECT id, :team FROM users");
  // The metric is there to provoke a refusal, so that the report can be seen to leave out the
  // memberships.
  run("INSERT INTO metrics (team_id, key, name, metric_type) VALUES "
      "(:team, 'latency', 'Latency', 'duration')");
  auto [message, details] = refusal();
  EXPECT_EQ(message,
            "The team cannot be deleted: 1 metric belongs to it (latency). Delete them first");
  // The administrator and "member": the refused deletion has not removed their memberships.
  EXPECT_EQ(value("SELECT count(*) FROM user_teams"), "2");
  // With the metric gone only the two memberships remain, and the deletion goes through.
  run("DELETE FROM metrics WHERE team_id = :team");
  EXPECT_EQ(remove(team_).status, 204);
}

}  // namespace
}  // namespace quorvel::testing::teams_test
