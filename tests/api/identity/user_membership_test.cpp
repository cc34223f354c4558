// Changing one user as an administrator: manual teams, roles, and the profile, administrator
// flag and enabled state, over HTTP through the whole chain.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "database/audit/activity_log.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/identity/user_tx.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::user_membership_test {
namespace {

using nlohmann::json;

// Role ids that no test inserts: `add_role` and the role requests refer to them directly, so the
// database must already hold these rows. They ascend in the same order as the names Approver,
// Requester, Team Admin.
constexpr std::string_view kApprover = "00000000-0000-0000-0000-000000000001";
constexpr std::string_view kRequester = "00000000-0000-0000-0000-000000000002";
constexpr std::string_view kTeamAdmin = "00000000-0000-0000-0000-000000000003";
// Well-formed on purpose: it passes the UUID parsing that answers 400 and gets as far as the
// lookup that answers 404.
constexpr std::string_view kNoSuchId = "6f1c1d2e-3b4a-4c5d-8e9f-0a1b2c3d4e5f";

// The cast to unsigned char is needed because std::toupper is undefined for negative char values.
// Tests send ids in upper case to show that they are matched by value and come back in lower case.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// GoogleTest builds a new fixture object for each test, so no test sees the `app` or ids of
// another. Setup rows are written with plain SQL, which keeps them out of the activity log, so a
// test can count the activities its requests cause starting from zero.
class UserMembership : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_id = app.scalar("SELECT id FROM users WHERE username = 'admin'").value();
    admin = app.admin_token();
    user_id = app.create_user("bob", "bob-password-1").id.to_string();
  }

  // The arguments are spliced into the SQL text unescaped, so a name or description containing a
  // single quote would break the statement. The database picks a random id, so tests cannot assume
  // that teams created later have greater ids.
  std::string make_team(std::string_view name, std::string_view description = "A team") {
    return app
        .scalar("INSERT INTO teams (id, name, description) VALUES (gen_random_uuid(), '" +
                std::string(name) + "', '" + std::string(description) + "') RETURNING id")
        .value();
  }

  // Writes the row behind the API, which is how a test gets a membership with source 'sso': the
  // requests in these tests produce manual ones.
  void add_membership(const std::string& team_id, std::string_view source) {
    app.execute("INSERT INTO user_teams (user_id, team_id, source) VALUES ('" + user_id + "', '" +
                team_id + "', '" + std::string(source) + "')");
  }

  // Leaves `assigned_by` out, so a test that later finds the administrator in that column knows
  // the request put it there.
  void add_role(std::string_view role_id, std::string_view source) {
    app.execute("INSERT INTO user_roles (user_id, role_id, source) VALUES ('" + user_id + "', '" +
                std::string(role_id) + "', '" + std::string(source) + "')");
  }

  // `source` of each membership of the user, by team name: "Alpha=manual,Beta=sso".
  std::string memberships() {
    // string_agg over no rows yields NULL, and coalesce turns that into an empty string. Sorting
    // by name makes the text comparable although team ids are random.
    return app
        .scalar(
            "SELECT coalesce(string_agg(t.name || '=' || ut.source, ',' ORDER BY t.name), '') "
            "FROM user_teams ut JOIN teams t ON t.id = ut.team_id WHERE ut.user_id = '" +
            user_id + "'")
        .value();
  }

  std::string user_roles() {
    return app
        .scalar(
            "SELECT coalesce(string_agg(r.name || '=' || ur.source, ',' ORDER BY r.name), '') "
            "FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = '" +
            user_id + "'")
        .value();
  }

  // The activities of the given types in the order they were written (their statement's
  // position in its transaction), one line each.
  std::vector<json> activities(std::string_view types) {
    // `types` goes straight into the IN list, so callers pass it with SQL quotes, as in
    // "'role_assigned', 'role_revoked'". Rows of one transaction can share `created_at`; cmin, the
    // number of the inserting command within its transaction, then decides. It is cast through
    // text because PostgreSQL has no direct cast from cid to bigint.
    auto text = app.scalar(
        "SELECT coalesce(json_agg(json_build_object('type', activity_type, 'entity_type', "
        "entity_type, 'entity_id', entity_id, 'actor_id', actor_id, 'actor_name', actor_name, "
        "'description', description, 'metadata', metadata) ORDER BY created_at, "
        "cmin::text::bigint), '[]') FROM activity_log WHERE activity_type IN (" +
        std::string(types) + ")");
    return json::parse(text.value()).get<std::vector<json>>();
  }

  // An explicit `id` replaces bob's in the path and need not be a valid UUID, which lets tests
  // reach the path checks. The request carries the administrator's token, so tests of other
  // callers use `app.request` directly.
  HttpReply post_teams(const json& body, std::optional<std::string> id = std::nullopt) {
    return app.request("POST", "/api/v1/users/" + id.value_or(user_id) + "/teams", admin, body);
  }
  HttpReply post_roles(const json& body, std::optional<std::string> id = std::nullopt) {
    return app.request("POST", "/api/v1/users/" + id.value_or(user_id) + "/roles", admin, body);
  }
  HttpReply patch(const json& body, std::optional<std::string> id = std::nullopt) {
    return app.request("PATCH", "/api/v1/users/" + id.value_or(user_id), admin, body);
  }

  TestApp app;
  std::string admin_id;
  std::string admin;
  // Kept as text because it is spliced into SQL and request paths; tests that call the logic layer
  // directly parse it into a `Uuid` first.
  std::string user_id;
};

void expect_error(const HttpReply& reply, unsigned status, std::string_view error,
                  std::string_view message) {
  EXPECT_EQ(reply.status, status) << reply.body;
  // EXPECT_EQ does not stop the function, and a reply with another status may have a body without
  // these keys, so the comparison ends here and leaves the one useful failure message.
  if (reply.status != status) return;
  const auto body = reply.json();
  EXPECT_EQ(body["error"], error) << reply.body;
  EXPECT_EQ(body["message"], message) << reply.body;
}

// --- teams -----------------------------------------------------------------------------------

using UserTeams = UserMembership;

TEST_F(UserTeams, ReplacesTheManualTeamsAndRecordsEachTeamGainedOrLost) {
  const auto alpha = make_team("Alpha");
  // A description of blanks alone, which the reply below must show as null.
  const auto beta = make_team("Beta", "   ");
  const auto gamma = make_team("Gamma");
  const auto sso_kept = make_team("Sso kept");
  add_membership(alpha, "manual");
  add_membership(gamma, "sso");
  add_membership(sso_kept, "sso");

  // Beta twice, Gamma held through SSO so far, Alpha no longer listed.
  auto reply = post_teams({{"teamIds", {upper(beta), beta, gamma}}});
  // Traced through: Beta is listed twice in different case and gained once, Gamma turns from SSO
  // into manual, Alpha is dropped, and the unlisted SSO team stays. The reply therefore holds
  // three teams, although the list named two different ones.
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json(), json::parse(R"([
      {"id": ")" + beta + R"(", "name": "Beta", "description": null},
      {"id": ")" + gamma + R"(", "name": "Gamma", "description": "A team"},
      {"id": ")" + sso_kept + R"(", "name": "Sso kept", "description": "A team"}])"));
  EXPECT_EQ(memberships(), "Beta=manual,Gamma=manual,Sso kept=sso");

  const auto recorded = activities("'user_added_to_team', 'user_removed_from_team'");
  // Three changes: Beta and Gamma gained, Alpha lost. The duplicate Beta adds no record, and
  // neither does the SSO team that was left alone.
  ASSERT_EQ(recorded.size(), 3u);
  const json expected_first{{"type", "user_added_to_team"},
                            {"entity_type", "team"},
                            {"entity_id", beta},
                            {"actor_id", admin_id},
                            {"actor_name", "admin"},
                            {"description", "User '" + user_id + "' added to team"},
                            {"metadata", {{"user_id", user_id}, {"team_id", beta}}}};
  // The whole object is compared, so an additional metadata key would fail the test too. The
  // entity of a team activity is the team, and the user appears in the metadata.
  EXPECT_EQ(recorded[0], expected_first);
  // Additions follow the order of the request and come before removals. Gamma counts as added
  // although the user already belonged to it, because its source changed from SSO to manual.
  EXPECT_EQ(recorded[1]["entity_id"], gamma);
  EXPECT_EQ(recorded[1]["type"], "user_added_to_team");
  EXPECT_EQ(recorded[2]["type"], "user_removed_from_team");
  EXPECT_EQ(recorded[2]["entity_id"], alpha);
  EXPECT_EQ(recorded[2]["description"], "User '" + user_id + "' removed from team");

  // The same list again changes nothing and records nothing.
  ASSERT_EQ(post_teams({{"teamIds", {beta, gamma}}}).status, 200);
  EXPECT_EQ(activities("'user_added_to_team', 'user_removed_from_team'").size(), 3u);
}

TEST_F(UserTeams, TheListMayComeAsTheOnlyElementOfAnArray) {
  const auto alpha = make_team("Alpha");
  const auto beta = make_team("Beta");
  // The arrays are spelled out with json::array because nlohmann::json reads a braced list of
  // string pairs as an object: {{alpha, beta}} would become a single key and value.
  ASSERT_EQ(post_teams(json::array({json::array({alpha, beta})})).status, 200);
  EXPECT_EQ(memberships(), "Alpha=manual,Beta=manual");
  // The roles route takes the same wrapped form, here with an empty inner list.
  ASSERT_EQ(post_roles(json::array({json::array()})).status, 200);

  // The refused shapes are an outer array with no list, one with two lists, one holding an id
  // where the list should be, and a body that is no container at all.
  for (const json& body : {json::array(), json::array({json::array({alpha}), json::array()}),
                           json::array({alpha}), json("text")}) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(post_teams(body).status, 400);
  }
  // Unchanged after four refusals. The empty outer array matters most here: taken for an empty
  // list, it would have removed both teams.
  EXPECT_EQ(memberships(), "Alpha=manual,Beta=manual");
}

TEST_F(UserTeams, AnEmptyListRemovesEveryManualTeamInAscendingIdOrderAndKeepsSsoTeams) {
  const auto first = make_team("First");
  const auto second = make_team("Second");
  const auto sso = make_team("Sso");
  add_membership(first, "manual");
  add_membership(second, "manual");
  add_membership(sso, "sso");

  // An empty list is a valid request that means "no manual teams", unlike a missing list, which is
  // refused.
  auto reply = post_teams({{"teamIds", json::array()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(reply.json().size(), 1u);
  EXPECT_EQ(reply.json()[0]["name"], "Sso");
  EXPECT_EQ(memberships(), "Sso=sso");

  const auto recorded = activities("'user_removed_from_team'");
  ASSERT_EQ(recorded.size(), 2u);
  // The ids are random, so the test works out which of the two comes first. Comparing them as
  // strings gives the UUID order, since both are lower-case text of equal length with hyphens in
  // the same places.
  EXPECT_EQ(recorded[0]["entity_id"], std::min(first, second));
  EXPECT_EQ(recorded[1]["entity_id"], std::max(first, second));
}

TEST_F(UserTeams, RefusesBadIdsAndUnknownRecordsWithoutChangingAnything) {
  const auto alpha = make_team("Alpha");
  const auto beta = make_team("Beta");
  add_membership(alpha, "manual");

  // The first two cases pin the order of the checks: with both the user id and a team id
  // malformed, the answer names the user id. The third shows that two malformed team ids still
  // give a single error.
  expect_error(post_teams({{"teamIds", {beta}}}, "not-a-uuid"), 400, "invalid_input",
               "invalid user_id");
  expect_error(post_teams({{"teamIds", {"nope"}}}, "not-a-uuid"), 400, "invalid_input",
               "invalid user_id");
  expect_error(post_teams({{"teamIds", {beta, "nope", "worse"}}}), 400, "invalid_input",
               "invalid team_id");
  // The body is read before the path.
  const auto no_list = post_teams({{"teams", json::array()}}, "not-a-uuid");
  EXPECT_EQ(no_list.status, 400);
  // Looks just for the missing key's name, which leaves the rest of the parser's wording free to
  // change.
  EXPECT_NE(no_list.json()["message"].get<std::string>().find("teamIds"), std::string::npos);

  // A team that does not exist, even after one that does.
  expect_error(post_teams({{"teamIds", {beta, kNoSuchId}}}), 404, "not_found",
               "Record not found for id " + std::string(kNoSuchId));
  // A user that does not exist.
  expect_error(post_teams({{"teamIds", {beta}}}, std::string(kNoSuchId)), 404, "not_found",
               "Record not found for id " + std::string(kNoSuchId));
  // Beta stood before the unknown id in the refused list, so a membership left over from a
  // half-done replacement would show up here.
  EXPECT_EQ(memberships(), "Alpha=manual");
  EXPECT_TRUE(activities("'user_added_to_team', 'user_removed_from_team'").empty());

  // Nothing to remove from a user that does not exist.
  auto empty = post_teams({{"teamIds", json::array()}}, std::string(kNoSuchId));
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json(), json::array());

  // Only administrators change memberships.
  app.create_user("carol", "carol-password-1");
  // Sent with carol's own token, which is why `post_teams` is not used.
  auto denied = app.request("POST", "/api/v1/users/" + user_id + "/teams",
                            app.token("carol", "carol-password-1"), {{"teamIds", {beta}}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(memberships(), "Alpha=manual");
}

// Two transactions replace bob's teams with different lists at the same time. Were they not
// serialised, the second could miss the first one's uncommitted row, remove nothing, and leave
// "Alpha=manual,Beta=manual".
TEST_F(UserTeams, ConcurrentReplacementsOfOneUserRunOneAfterTheOther) {
  const auto alpha = make_team("Alpha");
  const auto beta = make_team("Beta");
  const auto& activities_repository = *app.state().activities;
  const Uuid user = Uuid::parse(user_id).value();

  // Left open after the assignment on purpose: whatever locks it took stay held until the commit
  // further down, giving the second transaction something to wait for.
  auto first = app.pool()->begin();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(logic::assign_user_teams_in_transaction(*first, activities_repository, user,
                                                      {Uuid::parse(alpha).value()}, {})
                  .has_value());
  // Runs on its own thread and its own transaction because the call is expected to block. The
  // result is true only if the begin, the assignment and the commit all succeed.
  auto second = std::async(std::launch::async, [&] {
    auto tx = app.pool()->begin();
    if (!tx) return false;
    return logic::assign_user_teams_in_transaction(*tx, activities_repository, user,
                                                   {Uuid::parse(beta).value()}, {})
               .has_value() &&
           tx->commit().has_value();
  });
  bool waited = false;
  // Polls until some session of this database waits for a lock, for up to 1000 rounds of 10 ms,
  // about ten seconds. The filter on the database name is needed because pg_stat_activity covers
  // the whole server.
  for (int i = 0; i < 1000 && !waited; ++i) {
    waited = app.scalar(
                 "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                 "AND datname = current_database()") != "0";
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // EXPECT rather than ASSERT, so the test goes on to the commit that releases the second
  // transaction. Returning early would run into the destructor of the future, which waits for its
  // thread to end.
  EXPECT_TRUE(waited);
  ASSERT_TRUE(first->commit().has_value());
  EXPECT_TRUE(second.get());
  // The later list replaced the earlier one instead of joining it.
  EXPECT_EQ(memberships(), "Beta=manual");
}

// --- roles -----------------------------------------------------------------------------------

using UserRoles = UserMembership;

TEST_F(UserRoles, ReplacesTheManualRolesAndAnswersEveryRoleTheUserHolds) {
  add_role(kApprover, "manual");
  add_role(kRequester, "sso");

  // Team Admin is listed twice in different case, Requester is so far held through SSO, and the
  // manual Approver is missing. This should give two roles gained and one revoked.
  auto reply = post_roles({{"roleIds", {upper(std::string(kTeamAdmin)), kTeamAdmin, kRequester}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto roles = reply.json();
  ASSERT_EQ(roles.size(), 2u);
  // The reply is sorted and does not follow the request, which named Team Admin first.
  EXPECT_EQ(roles[0]["id"], kRequester);
  EXPECT_EQ(roles[0]["name"], "Requester");
  EXPECT_EQ(roles[1]["id"], kTeamAdmin);
  EXPECT_EQ(roles[1]["name"], "Team Admin");
  // Key order is checked on the raw text because nlohmann::json keeps object keys sorted, so the
  // parsed value no longer shows the order that was sent.
  EXPECT_TRUE(reply.body.starts_with(R"([{"id":")")) << reply.body;
  const auto position = [&](std::string_view key) { return reply.body.find(key); };
  EXPECT_LT(position(R"("name":)"), position(R"("description":)"));
  EXPECT_LT(position(R"("description":)"), position(R"("createdAt":)"));
  EXPECT_LT(position(R"("createdAt":)"), position(R"("updatedAt":)"));
  EXPECT_TRUE(roles[0]["createdAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(user_roles(), "Requester=manual,Team Admin=manual");
  // Both rows count, including Requester's, so turning an SSO role into a manual one also records
  // who assigned it.
  EXPECT_EQ(app.scalar("SELECT count(*) FROM user_roles WHERE user_id = '" + user_id +
                       "' AND assigned_by = '" + admin_id + "'"),
            "2");

  const auto recorded = activities("'role_assigned', 'role_revoked'");
  // Assignments come first, in request order, followed by the revocation. Unlike team activities,
  // these have the user as their entity and carry the role in the metadata.
  ASSERT_EQ(recorded.size(), 3u);
  const json expected_first{
      {"type", "role_assigned"},
      {"entity_type", "user"},
      {"entity_id", user_id},
      {"actor_id", admin_id},
      {"actor_name", "admin"},
      {"description", "Assigned role 'Team Admin' to user"},
      {"metadata", {{"user_id", user_id}, {"role_id", kTeamAdmin}, {"role_name", "Team Admin"}}}};
  EXPECT_EQ(recorded[0], expected_first);
  EXPECT_EQ(recorded[1]["description"], "Assigned role 'Requester' to user");
  EXPECT_EQ(recorded[2]["type"], "role_revoked");
  EXPECT_EQ(recorded[2]["description"], "Revoked role 'Approver' from user");

  // GET answers the same list.
  auto read = app.request("GET", "/api/v1/users/" + user_id + "/roles", admin);
  ASSERT_EQ(read.status, 200);
  // The comparison covers the timestamps too, so reading the roles must return the rows just as
  // the assignment reported them.
  EXPECT_EQ(read.json(), roles);
}

TEST_F(UserRoles, AnEmptyListKeepsOnlyTheRolesHeldThroughSso) {
  add_role(kApprover, "manual");
  add_role(kTeamAdmin, "manual");
  add_role(kRequester, "sso");
  auto reply = post_roles({{"roleIds", json::array()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(reply.json().size(), 1u);
  EXPECT_EQ(reply.json()[0]["name"], "Requester");
  const auto recorded = activities("'role_revoked'");
  // The SSO role is not revoked, so there are two records for three roles held. Approver comes
  // before Team Admin both by id and by name.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["entity_id"], user_id);
  EXPECT_EQ(recorded[0]["metadata"]["role_id"], kApprover);
  EXPECT_EQ(recorded[1]["metadata"]["role_id"], kTeamAdmin);
}

TEST_F(UserRoles, RefusesBadIdsAndUnknownRecordsWithoutChangingAnything) {
  add_role(kApprover, "manual");

  // A malformed id is refused with 400 before anything is looked up, and the message says which
  // kind of id was wrong, not its position in the list.
  expect_error(post_roles({{"roleIds", {kRequester}}}, "not-a-uuid"), 400, "invalid_input",
               "invalid user_id");
  expect_error(post_roles({{"roleIds", {kRequester, "nope"}}}), 400, "invalid_input",
               "invalid role_id");
  expect_error(app.request("GET", "/api/v1/users/not-a-uuid/roles", admin), 400, "invalid_input",
               "invalid user_id");

  // Requester exists and precedes the unknown id, yet it must not be assigned. In the next case
  // the role exists, so the id in the message is the user's.
  expect_error(post_roles({{"roleIds", {kRequester, kNoSuchId}}}), 404, "not_found",
               "Record not found for id " + std::string(kNoSuchId));
  expect_error(post_roles({{"roleIds", {kRequester}}}, std::string(kNoSuchId)), 404, "not_found",
               "Record not found for id " + std::string(kNoSuchId));
  EXPECT_EQ(user_roles(), "Approver=manual");
  EXPECT_TRUE(activities("'role_assigned', 'role_revoked'").empty());

  // A user that does not exist holds no roles.
  auto empty = post_roles({{"roleIds", json::array()}}, std::string(kNoSuchId));
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json(), json::array());
  auto read = app.request("GET", "/api/v1/users/" + std::string(kNoSuchId) + "/roles", admin);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.json(), json::array());

  // Any signed-in user reads roles; only administrators assign them.
  const auto bob = app.token("bob", "bob-password-1");
  // Bob reads with his own token and is no administrator, so the 403 that follows comes from the
  // assignment and not from the token.
  EXPECT_EQ(app.request("GET", "/api/v1/users/" + user_id + "/roles", bob).status, 200);
  EXPECT_EQ(app.request("POST", "/api/v1/users/" + user_id + "/roles", bob,
                        json{{"roleIds", {kRequester}}})
                .status,
            403);
  EXPECT_EQ(user_roles(), "Approver=manual");
}

// --- update ----------------------------------------------------------------------------------

using UserUpdate = UserMembership;

TEST_F(UserUpdate, ChangesTheGivenFieldsTrimmedAndRecordsTheUpdate) {
  // Blanks are trimmed at the ends but kept inside the mobile number. A null `isAdmin` counts as
  // not given, and the unknown key `colour` is ignored. The id in the path is in upper case, while
  // the reply gives it in lower case.
  auto reply = patch({{"firstName", " Grace "},
                      {"lastName", "Hopper"},
                      {"email", "  grace@example.com "},
                      {"mobileNumber", " +49 (30) 123-4567 "},
                      {"isAdmin", nullptr},
                      {"colour", "ignored"}},
                     upper(user_id));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto body = reply.json();
  EXPECT_EQ(body["id"], user_id);
  EXPECT_EQ(body["firstName"], "Grace");
  EXPECT_EQ(body["lastName"], "Hopper");
  EXPECT_EQ(body["email"], "grace@example.com");
  EXPECT_EQ(body["mobileNumber"], "+49 (30) 123-4567");
  EXPECT_EQ(body["isAdmin"], false);
  EXPECT_EQ(body["enabled"], true);
  EXPECT_EQ(body["teamIds"], json::array());

  const auto recorded = activities("'user_updated'");
  ASSERT_EQ(recorded.size(), 1u);
  // A change of contact details leaves metadata that identifies the user and does not list the
  // changed fields.
  const json expected{{"type", "user_updated"},
                      {"entity_type", "user"},
                      {"entity_id", user_id},
                      {"actor_id", admin_id},
                      {"actor_name", "admin"},
                      {"description", "Updated user 'bob'"},
                      {"metadata", {{"user_id", user_id}, {"username", "bob"}}}};
  EXPECT_EQ(recorded[0], expected);

  // A blank or null mobile number keeps the stored one; an empty first name is stored.
  for (const json& mobile : {json("   "), json(nullptr)}) {
    auto kept = patch({{"mobileNumber", mobile}, {"firstName", ""}});
    ASSERT_EQ(kept.status, 200) << kept.body;
    EXPECT_EQ(kept.json()["mobileNumber"], "+49 (30) 123-4567");
    EXPECT_EQ(kept.json()["firstName"], "");
  }
}

TEST_F(UserUpdate, AnEmptyObjectChangesOnlyTheUpdateTimeAndTellsTheUsersStreams) {
  const auto before = app.scalar("SELECT updated_at::text FROM users WHERE id = '" + user_id + "'");
  // Subscribed before the request, so that the notice it sends falls within the subscription.
  auto revocations = app.state().channels.session_revocations.subscribe();
  // json::object() is needed here because an empty pair of braces would make a JSON null, not an
  // empty object.
  auto reply = patch(json::object());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(app.scalar("SELECT updated_at::text FROM users WHERE id = '" + user_id + "'"), before);
  EXPECT_EQ(
      app.scalar("SELECT first_name || last_name || email FROM users WHERE id = '" + user_id + "'"),
      "FirstLastbob@example.com");
  const auto recorded = activities("'user_updated'");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["metadata"], json({{"user_id", user_id}, {"username", "bob"}}));

  // try_recv does not wait, so the notice must already have been sent by the time the reply
  // arrives.
  auto notice = revocations.try_recv();
  // get_if returns null if the result holds anything other than a revocation, and the ASSERT below
  // stops the test before the pointer is used.
  const auto* revocation = std::get_if<logic::SessionRevocation>(&notice);
  ASSERT_NE(revocation, nullptr);
  EXPECT_EQ(revocation->user_id, Uuid::parse(user_id).value());
}

TEST_F(UserUpdate, RefusesMalformedContactDetails) {
  struct Case {
    json body;
    std::string message;
  };
  // Each mobile number breaks one rule: six and sixteen digits miss the range on either side,
  // while the other four contain exactly seven digits and fail only for a misplaced plus, a
  // letter, a dot or a slash. A blank address is an error here, whereas a blank mobile number
  // keeps the stored one.
  const std::vector<Case> refused = {
      {{{"email", "ada@example"}}, "invalid email"},
      {{{"email", "@example.com"}}, "invalid email"},
      {{{"email", "ada@"}}, "invalid email"},
      {{{"email", "ada@b@example.com"}}, "invalid email"},
      {{{"email", "ada@.example.com"}}, "invalid email"},
      {{{"email", "ada@example.com."}}, "invalid email"},
      {{{"email", ""}}, "invalid email"},
      {{{"email", "   "}}, "invalid email"},
      {{{"mobileNumber", "123456"}}, "invalid mobile number"},
      {{{"mobileNumber", "1234567890123456"}}, "invalid mobile number"},
      {{{"mobileNumber", "12+34567"}}, "invalid mobile number"},
      {{{"mobileNumber", "1234567a"}}, "invalid mobile number"},
      {{{"mobileNumber", "123.4567"}}, "invalid mobile number"},
      {{{"mobileNumber", "123/4567"}}, "invalid mobile number"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body.dump());
    expect_error(patch(c.body), 400, "invalid_input", c.message);
  }
  // The two ends of the accepted range, seven and fifteen digits.
  for (const std::string mobile : {"1234567", "123456789012345"}) {
    auto accepted = patch({{"mobileNumber", mobile}});
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_EQ(accepted.json()["mobileNumber"], mobile);
  }
  expect_error(patch({{"email", "a@b.c"}}, "not-a-uuid"), 400, "invalid_input", "invalid user_id");
  EXPECT_EQ(patch({{"enabled", "no"}}).status, 400);  // a wrong type is the body's error
  // The two accepted numbers account for both records, so none of the refused requests was
  // recorded.
  EXPECT_EQ(activities("'user_updated'").size(), 2u);
}

TEST_F(UserUpdate, AnAddressAnotherUserHoldsExactlyIsAConflict) {
  app.create_user("carol", "carol-password-1");
  expect_error(patch({{"email", "carol@example.com"}}), 409, "conflict", "email");
  // The check runs before the user's absence is noticed.
  expect_error(patch({{"email", "carol@example.com"}}, std::string(kNoSuchId)), 409, "conflict",
               "email");
  // Uniqueness compares addresses case-sensitively: this one differs from carol's in two letters'
  // case, so it is accepted and stored as typed.
  auto other_case = patch({{"email", "Carol@Example.com"}});
  EXPECT_EQ(other_case.status, 200) << other_case.body;
  EXPECT_EQ(other_case.json()["email"], "Carol@Example.com");
}

TEST_F(UserUpdate, AnUnknownUserIsNotFoundAndWritesNothing) {
  // The id is sent in upper case and the message shows it in lower case, so the text comes from
  // the parsed id and not from the path.
  expect_error(patch({{"firstName", "Nobody"}}, upper(std::string(kNoSuchId))), 404, "not_found",
               "Record not found for id " + std::string(kNoSuchId));
  expect_error(patch({{"enabled", false}}, std::string(kNoSuchId)), 404, "not_found",
               "Record not found for id " + std::string(kNoSuchId));
  EXPECT_TRUE(activities("'user_updated'").empty());
}

TEST_F(UserUpdate, DisablingRevokesTheUsersTokensAndEnablingUndoesTheAdministratorsDisable) {
  const auto bob = app.token("bob", "bob-password-1");
  // Proves that the token works beforehand; otherwise the 401 after the disable could have another
  // cause.
  ASSERT_EQ(app.request("GET", "/api/v1/users/" + user_id + "/roles", bob).status, 200);

  auto disabled = patch({{"enabled", false}});
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_EQ(disabled.json()["enabled"], false);
  EXPECT_EQ(disabled.json()["disabledByAdmin"], true);
  // Access and refresh tokens live in separate tables, and both must be revoked: a surviving
  // refresh token would be a remaining way to a new session.
  EXPECT_EQ(app.scalar("SELECT count(*) FROM jwt_tokens WHERE user_id = '" + user_id +
                       "' AND NOT is_revoked"),
            "0");
  EXPECT_EQ(app.scalar("SELECT count(*) FROM refresh_tokens WHERE user_id = '" + user_id +
                       "' AND revoked_at IS NULL"),
            "0");
  EXPECT_EQ(app.request("GET", "/api/v1/users/" + user_id + "/roles", bob).status, 401);
  EXPECT_EQ(app.login_reply("bob", "bob-password-1").status, 401);

  // Already disabled: the flags stay and nothing about them is recorded.
  ASSERT_EQ(patch({{"enabled", false}}).status, 200);
  auto enabled = patch({{"enabled", true}});
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  EXPECT_EQ(enabled.json()["enabled"], true);
  EXPECT_EQ(enabled.json()["disabledByAdmin"], false);
  ASSERT_EQ(patch({{"enabled", true}}).status, 200);

  const auto recorded = activities("'user_updated'");
  // Four requests were accepted, so there are four records, but just the first and third changed a
  // flag and carry `enabled` and `disabled_by_admin`. The repeated disable and enable leave the
  // plain metadata.
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0]["metadata"], json({{"user_id", user_id},
                                           {"username", "bob"},
                                           {"enabled", false},
                                           {"disabled_by_admin", true}}));
  EXPECT_EQ(recorded[1]["metadata"], json({{"user_id", user_id}, {"username", "bob"}}));
  EXPECT_EQ(recorded[2]["metadata"], json({{"user_id", user_id},
                                           {"username", "bob"},
                                           {"enabled", true},
                                           {"disabled_by_admin", false}}));
  EXPECT_EQ(recorded[3]["metadata"], json({{"user_id", user_id}, {"username", "bob"}}));
  // Enabling restores the password login. The tokens taken away by the disable are not what is
  // tested here.
  EXPECT_EQ(app.login_reply("bob", "bob-password-1").status, 200);
}

TEST_F(UserUpdate, TheLastEnabledAdministratorStays) {
  // Either way of losing the last enabled administrator is refused, disabling and demoting, and
  // neither attempt leaves an activity.
  expect_error(patch({{"enabled", false}}, admin_id), 409, "last_admin_required",
               "At least one enabled administrator must remain");
  expect_error(patch({{"isAdmin", false}}, admin_id), 409, "last_admin_required",
               "At least one enabled administrator must remain");
  EXPECT_TRUE(activities("'user_updated'").empty());

  // A non-administrator may be "demoted" and disabled freely.
  EXPECT_EQ(patch({{"isAdmin", false}}).status, 200);

  // Promotion records a manual source; an SSO-granted administrator keeps its source.
  auto promoted = patch({{"isAdmin", true}});
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  EXPECT_EQ(app.scalar("SELECT admin_source FROM users WHERE id = '" + user_id + "'"), "manual");
  // Set by SQL because promotion through the API records 'manual'. The next request repeats
  // `isAdmin` for someone who already is an administrator, and that must not overwrite the source.
  app.execute("UPDATE users SET admin_source = 'sso' WHERE id = '" + user_id + "'");
  ASSERT_EQ(patch({{"isAdmin", true}, {"lastName", "Admin"}}).status, 200);
  EXPECT_EQ(app.scalar("SELECT admin_source FROM users WHERE id = '" + user_id + "'"), "sso");

  // With a second enabled administrator, the first may demote itself.
  auto demoted = patch({{"isAdmin", false}}, admin_id);
  ASSERT_EQ(demoted.status, 200) << demoted.body;
  // Demotion clears the source; coalesce turns the NULL into text that can be compared.
  EXPECT_EQ(
      app.scalar("SELECT coalesce(admin_source, 'null') FROM users WHERE id = '" + admin_id + "'"),
      "null");
  // And now bob is the last one; a disabled administrator does not count.
  app.execute(
      "UPDATE users SET is_admin = TRUE, admin_source = 'manual', enabled = FALSE "
      "WHERE id = '" +
      admin_id + "'");
  // The first administrator's account is now disabled, so bob, promoted earlier in this test,
  // makes the request himself. Two users have `is_admin` set, but he is the only enabled one.
  const auto bob = app.token("bob", "bob-password-1");
  expect_error(app.request("PATCH", "/api/v1/users/" + user_id, bob, json{{"enabled", false}}), 409,
               "last_admin_required", "At least one enabled administrator must remain");
}

// The transactions disable different users, so locking just the changed row would not make them
// meet. Each could then see the other administrator as still enabled, both would pass, and none
// would remain.
TEST_F(UserUpdate, TwoConcurrentDisablesOfTheLastTwoAdministratorsCannotBothPass) {
  app.execute("UPDATE users SET is_admin = TRUE, admin_source = 'manual' WHERE id = '" + user_id +
              "'");
  const auto& activities_repository = *app.state().activities;
  // Sets one field and leaves the others at their defaults, so the update is purely a disable.
  const logic::UserChanges disable{.enabled = false};

  auto first = app.pool()->begin();
  ASSERT_TRUE(first.has_value());
  auto disabled = logic::update_user_in_transaction(*first, activities_repository,
                                                    Uuid::parse(admin_id).value(), disable, {});
  ASSERT_TRUE(disabled.has_value()) << disabled.error().debug();

  // Returns the kind of error, or an empty optional if the update went through. The optional type
  // is written out at each return because a lambda's deduced return type must be the same
  // everywhere.
  auto second = std::async(std::launch::async, [&] {
    auto tx = app.pool()->begin();
    if (!tx) return std::optional<ErrorKind>(tx.error().kind());
    auto outcome = logic::update_user_in_transaction(*tx, activities_repository,
                                                     Uuid::parse(user_id).value(), disable, {});
    if (!outcome) return std::optional<ErrorKind>(outcome.error().kind());
    (void)tx->commit();
    return std::optional<ErrorKind>();
  });
  // Commit the first only once the second waits for its locks.
  const auto second_waits = [&] {
    return app.scalar(
               "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
               "AND datname = current_database()") != "0";
  };
  bool waited = second_waits();
  for (int i = 0; i < 1000 && !waited; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    waited = second_waits();
  }
  EXPECT_TRUE(waited);
  ASSERT_TRUE(first->commit().has_value());
  // An empty optional compares unequal to any value, so this also fails if the second disable
  // succeeded. After its wait, that transaction has to count the administrators with the first
  // disable already committed.
  EXPECT_EQ(second.get(), ErrorKind::LastAdminRequired);
  EXPECT_EQ(app.scalar("SELECT count(*) FROM users WHERE is_admin AND enabled"), "1");
}

TEST_F(UserUpdate, TheShadowUserOfASystemClientIsNotChanged) {
  const auto team = make_team("Robots");
  // The id returned here is reused for the user row below; sharing it is what links the two
  // records.
  const auto client =
      app.scalar("INSERT INTO system_clients (team_id, name, expires_at) VALUES ('" + team +
                 "', 'ci', now() + interval '1 day') RETURNING id")
          .value();
  app.execute(
      "INSERT INTO users (id, username, first_name, last_name, email, auth_source) VALUES "
      "('" +
      client + "', 'ci-bot', 'CI', 'Bot', 'ci@example.com', 'system')");
  // The request itself is well-formed and comes from an administrator, so the refusal depends on
  // the target alone. It is reported as invalid input, not as a conflict.
  expect_error(patch({{"firstName", "Changed"}}, client), 400, "invalid_input",
               "system_client_user_immutable: system client identities cannot be updated through "
               "the users API; use the system client API");
  EXPECT_EQ(app.scalar("SELECT first_name FROM users WHERE id = '" + client + "'"), "CI");
  EXPECT_TRUE(activities("'user_updated'").empty());
}

// A derived class instead of an alias like the groups above, because these tests need helpers of
// their own.
class ScimUserUpdate : public UserMembership {
 protected:
  // Ties bob to an identity provider. The provider's id is generated inside the database, so the
  // second statement finds it by slug instead of passing it along. `deleted` stamps the link as
  // removed but keeps its row.
  void link(bool active, bool deleted = false) {
    app.execute(
        "INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id) VALUES "
        "(gen_random_uuid(), 'idp', 'IdP', 'https://idp.example.com', 'quorvel') "
        "ON CONFLICT DO NOTHING");
    app.execute(
        "INSERT INTO scim_users (user_id, provider_id, user_name, active, deleted_at) "
        "SELECT '" +
        user_id + "', id, 'bob', " + (active ? "TRUE" : "FALSE") + ", " +
        (deleted ? "now()" : "NULL") + " FROM sso_providers WHERE slug = 'idp'");
  }
  // Writes both flags directly, which allows the combination "disabled, but not by an
  // administrator" that a disable through the API does not produce.
  void set_state(bool enabled, bool disabled_by_admin) {
    app.execute("UPDATE users SET enabled = " + std::string(enabled ? "TRUE" : "FALSE") +
                ", disabled_by_admin = " + (disabled_by_admin ? "TRUE" : "FALSE") +
                " WHERE id = '" + user_id + "'");
  }
  // `expression` is SQL evaluated on bob's row, and the cast makes flags readable as "true" or
  // "false". Joining columns with || checks several at once, but a single NULL among them makes
  // the whole result NULL.
  std::string stored(std::string_view expression) {
    return app
        .scalar("SELECT (" + std::string(expression) + ")::text FROM users WHERE id = '" + user_id +
                "'")
        .value();
  }
};

TEST_F(ScimUserUpdate, TheProvidersFieldsOnlyPassUnchanged) {
  link(/*active=*/true);
  app.execute("UPDATE users SET email = 'Bob@Example.com' WHERE id = '" + user_id + "'");

  // "Unchanged" is judged after trimming and, for the address, without regard to case, so the
  // stored spelling survives. For a user without a link, a different case is a real change and is
  // stored. The mobile number and the administrator flag do not belong to the provider and may
  // change.
  auto same = patch({{"firstName", " First "},
                     {"lastName", "Last"},
                     {"email", "bob@example.COM"},
                     {"mobileNumber", "1234567"},
                     {"isAdmin", true}});
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(stored("email"), "Bob@Example.com");
  EXPECT_EQ(stored("mobile_number || is_admin::text"), "1234567true");
  EXPECT_EQ(same.json()["scimManaged"], true);

  for (const json& body : {json{{"firstName", "Other"}}, json{{"lastName", "Other"}},
                           json{{"email", "other@example.com"}}}) {
    SCOPED_TRACE(body.dump());
    expect_error(patch(body), 409, "scim_managed", "This user is managed by SCIM provisioning");
  }
  // The accepted request is the single one recorded; the three refusals leave nothing.
  EXPECT_EQ(activities("'user_updated'").size(), 1u);
}

TEST_F(ScimUserUpdate, ADeletedLinkNoLongerGovernsTheProfile) {
  link(/*active=*/false, /*deleted=*/true);
  // The same flags with a live inactive link make an enable fail in the next test, so success here
  // shows that the deleted link is disregarded.
  set_state(/*enabled=*/false, /*disabled_by_admin=*/false);
  auto reply = patch({{"firstName", "Robert"}, {"email", "robert@example.com"}, {"enabled", true}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(stored("first_name || email || enabled::text"), "Robertrobert@example.comtrue");
}

TEST_F(ScimUserUpdate, AnEnableThatTheProviderBlocks) {
  link(/*active=*/false);

  // The provider deactivated the user and no administrator did: refused.
  set_state(/*enabled=*/false, /*disabled_by_admin=*/false);
  expect_error(patch({{"enabled", true}}), 409, "scim_managed",
               "This user is managed by SCIM provisioning");

  // An administrator's disable too: only that is undone, the user stays disabled.
  set_state(/*enabled=*/false, /*disabled_by_admin=*/true);
  auto held = patch({{"enabled", true}});
  ASSERT_EQ(held.status, 200) << held.body;
  // Both flags are false: the administrator's block is gone, while the provider's deactivation
  // still keeps the user disabled.
  EXPECT_EQ(stored("enabled::text || disabled_by_admin::text"), "falsefalse");
  const auto recorded = activities("'user_updated'");
  ASSERT_EQ(recorded.size(), 1u);
  // `enabled` is missing because its value did not change; `enable_held_by_idp` records that
  // enabling was asked for and held back. The refused request above added no record of its own.
  EXPECT_EQ(recorded[0]["metadata"], json({{"user_id", user_id},
                                           {"username", "bob"},
                                           {"disabled_by_admin", false},
                                           {"enable_held_by_idp", true}}));
}

}  // namespace
}  // namespace quorvel::testing::user_membership_test
