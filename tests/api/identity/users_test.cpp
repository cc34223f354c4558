// The first-administrator route and the user administration routes, over HTTP through the whole
// chain (bootstrap admin guard, authentication guard, access policy).
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::users_test {
namespace {

using nlohmann::json;

json account(std::string_view username, std::string_view email = {}) {
  return json{{"username", username},
              {"password", "password-123"},
              {"firstName", "Ada"},
              {"lastName", "Lovelace"},
              {"email", email.empty() ? std::string(username) + "@example.com" : email}};
}

// Adds the key or replaces its value. The body is taken by value, so calls can be nested and the
// caller's object stays as it was: "isAdmin" is new to an account() body, while "password"
// overwrites "password-123".
json with(json body, std::string_view key, json value) {
  body[std::string(key)] = std::move(value);
  return body;
}

// Walks the one request that needs no caller, then checks the reply, the stored row and the
// activity log separately, because each could be wrong while the others look right.
TEST(FirstAdministrator, AnEmptyInstallationCreatesItsAdministratorWithoutSignIn) {
  TestApp app({.create_admin = false});
  // The body contradicts the expected result on purpose: isAdmin false and isTemporaryPassword
  // true must both be overridden by the route, and " root " must come back trimmed as "root".
  auto reply =
      app.request("POST", "/api/v1/admins", std::nullopt,
                  with(with(account(" root "), "isAdmin", false), "isTemporaryPassword", true));
  ASSERT_EQ(reply.status, 201) << reply.body;
  const auto body = reply.json();
  EXPECT_EQ(body["username"], "root");
  EXPECT_EQ(body["isAdmin"], true);
  EXPECT_EQ(body["isTemporaryPassword"], false);
  EXPECT_TRUE(body["adminSource"].is_null());  // the answer is not completed from the database
  EXPECT_TRUE(body["teamIds"].is_null());

  // Four columns are joined in one string: is_admin "true", admin_source "manual", enabled "true",
  // is_temporary_password "false". In SQL a NULL in any of them makes the whole result NULL, so a
  // missing source fails here too.
  EXPECT_EQ(app.scalar("SELECT is_admin::text || admin_source || enabled::text || "
                       "is_temporary_password::text FROM users WHERE username = 'root'"),
            "truemanualtruefalse");
  // Nobody is signed in, so the creation record has no actor.
  EXPECT_EQ(app.scalar("SELECT count(*) FROM activity_log WHERE activity_type = 'user_created' "
                       "AND actor_id IS NULL AND metadata->>'is_admin' = 'true'"),
            "1");
  // The guard writes its own record of letting the request in. Matching on the metadata's whole
  // text keeps the check independent of the key that holds the reason.
  EXPECT_EQ(app.scalar("SELECT count(*) FROM activity_log WHERE activity_type = 'policy_allow' "
                       "AND metadata::text LIKE '%bootstrap_admin_creation_allowed%'"),
            "1");
  // The bootstrap guard of this process lets every route through at once.
  EXPECT_EQ(app.request("GET", "/api/v1/users").status, 401);
  // A plain missing sign-in also gives an error status, so the error name tells the two refusals
  // apart. The default "" keeps value() from throwing when the key is absent.
  EXPECT_NE(app.request("GET", "/api/v1/users").json().value("error", ""), "admin_account_missing");
}

// Checks that looking for an administrator and creating one act as a single step: if both requests
// could see an empty installation, both would answer 201.
TEST(FirstAdministrator, TwoRequestsArrivingTogetherCreateOneAdministrator) {
  TestApp app({.create_admin = false});
  auto send = [&](std::string name) {
    return app.request("POST", "/api/v1/admins", std::nullopt, account(name)).status;
  };
  // The async policy gives each request its own thread; the default policy could defer them and
  // run them one after the other inside get().
  auto first = std::async(std::launch::async, send, "first");
  auto second = std::async(std::launch::async, send, "second");
  std::vector<unsigned> statuses{first.get(), second.get()};
  // Either request may win, so the statuses are sorted before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{201, 403}));
  EXPECT_EQ(app.scalar("SELECT count(*) FROM users WHERE is_admin"), "1");
}

// The same race with callers who are signed in but are not administrators, in an installation
// whose administrator exists but is disabled.
TEST(FirstAdministrator, SignedInUsersWithoutAnAdministratorCreateOnlyOne) {
  TestApp app;
  app.create_user("one", "one-password");
  app.create_user("two", "two-password");
  // The tokens are fetched while the administrator is still enabled, so that the sign-ins do not
  // depend on the state under test.
  const auto one = app.token("one", "one-password");
  const auto two = app.token("two", "two-password");
  // The only administrator is gone (disabled directly in the database, as SCIM could).
  app.execute("UPDATE users SET enabled = FALSE WHERE username = 'admin'");

  auto send = [&](const std::string& token, std::string name) {
    return app.request("POST", "/api/v1/admins", token, account(name)).status;
  };
  auto first = std::async(std::launch::async, send, one, "first");
  auto second = std::async(std::launch::async, send, two, "second");
  std::vector<unsigned> statuses{first.get(), second.get()};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{201, 403}));
  // The disabled administrator keeps is_admin, so counting that column alone would give 2 here;
  // what must stay at one is the number of enabled administrators.
  EXPECT_EQ(app.scalar("SELECT count(*) FROM users WHERE is_admin AND enabled"), "1");
}

// With an enabled administrator present, the same route is tried by three callers in turn: nobody,
// an ordinary user and the administrator. The two refusals share status 403 and differ in their
// message.
TEST(FirstAdministrator, OnceOneExistsOnlyAdministratorsCreateMore) {
  TestApp app;
  auto anonymous = app.request("POST", "/api/v1/admins", std::nullopt, account("anon"));
  EXPECT_EQ(anonymous.status, 403);
  EXPECT_EQ(anonymous.json()["message"], "user_session_required");

  app.create_user("plain", "plain-password", false, false);
  auto denied = app.request("POST", "/api/v1/admins", app.token("plain", "plain-password"),
                            account("second"));
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.json()["code"], "policy_denied");
  EXPECT_EQ(denied.json()["message"], "admin_access_required");

  auto created = app.request("POST", "/api/v1/admins", app.admin_token(), account("second"));
  ASSERT_EQ(created.status, 201) << created.body;
  // The log stores the entity id as text, so the new user's id is looked up by name and cast
  // before the comparison. Unlike the very first administrator's record, this one names its actor.
  EXPECT_EQ(app.scalar("SELECT actor_name FROM activity_log WHERE activity_type = "
                       "'user_created' AND entity_id = (SELECT id::text FROM users WHERE "
                       "username = 'second')"),
            "admin");
}

// One creation request and its expected answer. The message is compared only when the status is
// not 201, so accepted cases leave it empty.
struct FieldCase {
  const char* name;
  json body;
  unsigned status;
  const char* message;
};

TEST(UserCreation, FieldChecksAndTheirAnswers) {
  TestApp app;
  const auto token = app.admin_token();
  const std::string two_byte_8(16, '\0');
  // The cases run against one database and accepted users stay in it, so each case has its own
  // username; otherwise a later one could fail with 409 for the wrong reason. The password pairs
  // show that characters are counted, not bytes: seven "é" take 14 bytes in UTF-8 and are still
  // too short, while eight pass. Phone numbers ignore formatting: "+1 (555) 123-4567" has 11
  // digits and passes, 6 and 16 digits do not, and a plus is refused after a digit.
  const std::vector<FieldCase> cases = {
      {"short email ok", account("e1", "a@b.co"), 201, ""},
      {"nothing before @", account("e2", "@b.co"), 400, "invalid email"},
      {"nothing after @", account("e3", "a@"), 400, "invalid email"},
      {"no dot in domain", account("e4", "a@bco"), 400, "invalid email"},
      {"dot after @", account("e5", "a@.bco"), 400, "invalid email"},
      {"dot at end", account("e6", "a@bco."), 400, "invalid email"},
      {"two @", account("e7", "a@b@c.co"), 400, "invalid email"},
      {"no @", account("e8", "ab.co"), 400, "invalid email"},
      {"mobile formatted", with(account("m1"), "mobileNumber", "+1 (555) 123-4567"), 201, ""},
      {"mobile 6 digits", with(account("m2"), "mobileNumber", "123456"), 400,
       "invalid mobile number"},
      {"mobile 16 digits", with(account("m3"), "mobileNumber", "1234567890123456"), 400,
       "invalid mobile number"},
      {"plus later", with(account("m4"), "mobileNumber", "1+234567"), 400, "invalid mobile number"},
      {"letter", with(account("m5"), "mobileNumber", "12345a67"), 400, "invalid mobile number"},
      {"spaces only", with(account("m6"), "mobileNumber", "   "), 201, ""},
      {"blank name", account("   ", "blank@example.com"), 400,
       "Username and password are required"},
      {"8 spaces", with(account("p1"), "password", "        "), 201, ""},
      {"7 chars", with(account("p2"), "password", "1234567"), 400,
       "Password must be at least 8 characters long"},
      {"8 two-byte chars", with(account("p3"), "password", "éééééééé"), 201, ""},
      {"7 two-byte chars", with(account("p4"), "password", "ééééééé"), 400,
       "Password must be at least 8 characters long"},
      {"taken name", account("admin", "other@example.com"), 409, "username"},
      {"taken email", account("fresh", "admin@example.com"), 409, "email"},
  };
  // The checks in the loop do not abort, so one failing case does not hide the ones after it; the
  // trace names the case in the failure output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = app.request("POST", "/api/v1/users", token, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 201) {
      EXPECT_EQ(reply.json()["message"], c.message);
    }
  }
  // A number of spaces only is accepted but stored as NULL, not as blank text. PostgreSQL prints a
  // bare boolean as "t", whereas the ::text casts elsewhere give "true".
  EXPECT_EQ(app.scalar("SELECT mobile_number IS NULL FROM users WHERE username = 'm6'"), "t");
  // The email conflict must leave no half-created user behind.
  EXPECT_EQ(app.scalar("SELECT count(*) FROM users WHERE username = 'fresh'"), "0");
  // Neither 409 may add a creation record: one for the refused "admin" or "fresh" would raise this
  // count to 2.
  EXPECT_EQ(app.scalar("SELECT count(*) FROM activity_log WHERE activity_type = 'user_created' "
                       "AND metadata->>'username' IN ('admin', 'fresh')"),
            "1");  // the fixture's own administrator, created through the service
}

// Creates three users, each leaving out or setting one flag, and reads the stored columns rather
// than the reply.
TEST(UserCreation, FlagsDefaultToATemporaryPasswordAndNoAdministrator) {
  TestApp app;
  const auto token = app.admin_token();
  ASSERT_EQ(app.request("POST", "/api/v1/users", token, account("plain")).status, 201);
  ASSERT_EQ(
      app.request("POST", "/api/v1/users", token, with(account("boss"), "isAdmin", true)).status,
      201);
  ASSERT_EQ(app.request("POST", "/api/v1/users", token,
                        with(account("ready"), "isTemporaryPassword", false))
                .status,
            201);
  // Without coalesce the NULL admin_source would turn the whole concatenation into NULL. The
  // expected text reads as "false", "true", "null".
  EXPECT_EQ(app.scalar("SELECT is_admin::text || is_temporary_password::text || "
                       "coalesce(admin_source, 'null') FROM users WHERE username = 'plain'"),
            "falsetruenull");
  EXPECT_EQ(app.scalar("SELECT admin_source FROM users WHERE username = 'boss'"), "manual");
  EXPECT_EQ(app.scalar("SELECT is_temporary_password::text FROM users WHERE username = 'ready'"),
            "false");
}

// Three ways for a body to fail: required fields missing, a field of the wrong type, and text that
// is not JSON.
TEST(UserCreation, BodiesThatAreNotARequestAreRefusedBeforeTheHandler) {
  TestApp app;
  const auto token = app.admin_token();
  auto missing = app.request("POST", "/api/v1/users", token, json{{"username", "x"}});
  EXPECT_EQ(missing.status, 400);
  auto wrong_type = app.request("POST", "/api/v1/users", token, with(account("x"), "email", 5));
  EXPECT_EQ(wrong_type.status, 400);
  // The helper used elsewhere takes a JSON value, which cannot express broken JSON, so this
  // request goes through the raw client with its headers written out.
  auto not_json = app.client().request(
      "POST", "/api/v1/users",
      {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, "{");
  EXPECT_EQ(not_json.status, 400);
  // The one user is the fixture's administrator.
  EXPECT_EQ(app.scalar("SELECT count(*) FROM users"), "1");
}

// Covers the single-user route: team data in the answer, a malformed id against an unknown one,
// and who may read.
TEST(UserReading, OneUserWithTeamsAndErrors) {
  TestApp app;
  const auto token = app.admin_token();
  const auto user = app.create_user("member", "member-password");
  // The team and the membership are inserted directly, with a fixed id that the answer can be
  // compared with.
  app.execute(
      "INSERT INTO teams (id, name, description) VALUES "
      "('00000000-0000-4000-8000-00000000000a', 'Alpha', 'First team')");
  app.execute("INSERT INTO user_teams (user_id, team_id) VALUES ('" + user.id.to_string() +
              "', '00000000-0000-4000-8000-00000000000a')");

  auto reply = app.request("GET", "/api/v1/users/" + user.id.to_string(), token);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["teamIds"], json::array({"00000000-0000-4000-8000-00000000000a"}));
  EXPECT_EQ(reply.json()["teams"][0]["name"], "Alpha");

  auto bad = app.request("GET", "/api/v1/users/not-a-uuid", token);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["message"], "invalid user_id");
  // This id is well formed but belongs to nobody, so it gets past parsing and ends in 404, where
  // the malformed one stops at 400.
  auto unknown = app.request("GET", "/api/v1/users/00000000-0000-4000-8000-0000000000ff", token);
  EXPECT_EQ(unknown.status, 404);

  // Every signed-in user reads; only administrators create.
  const auto member_token = app.token("member", "member-password");
  EXPECT_EQ(app.request("GET", "/api/v1/users/" + user.id.to_string(), member_token).status, 200);
  auto refused = app.request("POST", "/api/v1/users", member_token, account("nope"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["code"], "policy_denied");
  EXPECT_EQ(app.scalar("SELECT count(*) FROM users WHERE username = 'nope'"), "0");
}

// Checks paging against a known order, then the name filter, refused parameters and the team
// filter.
TEST(UserListing, PagesStartAtTheirOffsetAndLimitsAreClamped) {
  TestApp app;
  const auto token = app.admin_token();
  for (int i = 0; i < 60; ++i) {
    char name[16];
    // Two digits with a leading zero make the order by name equal to the numeric order: "u09"
    // sorts before "u10".
    std::snprintf(name, sizeof name, "u%02d", i);
    app.create_user(name, "password-123");
  }
  // 61 users: "admin" first, then u00..u59 by name.
  struct Case {
    std::string query;
    std::size_t items;
    std::string first;
    std::int64_t offset, limit;
  };
  // With "admin" at position 0, position 30 is u29 and 61 - 30 = 31 users remain, fewer than the
  // limit of 50. Limits of 0 and -3 become 1, 1000 becomes 200, and a missing one is 50; an offset
  // of -5 becomes 0. A blank name does not filter, and "U5" matches u50 to u59 regardless of case.
  const std::vector<Case> cases = {
      {"", 50, "admin", 0, 50},
      {"?offset=30&limit=50", 31, "u29", 30, 50},
      {"?offset=-5&limit=0", 1, "admin", 0, 1},
      {"?limit=-3", 1, "admin", 0, 1},
      {"?limit=1000", 61, "admin", 0, 200},
      {"?offset=100", 0, "", 100, 50},
      {"?name=%20%20", 50, "admin", 0, 50},
      {"?name=U5", 10, "u50", 0, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto reply = app.request("GET", "/api/v1/users" + c.query, token);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = reply.json();
    // This must abort on a mismatch: the lines below read element 0, and indexing past the end of
    // a const JSON array is undefined.
    ASSERT_EQ(body["items"].size(), c.items);
    if (c.items > 0) {
      EXPECT_EQ(body["items"][0]["username"], c.first);
    }
    EXPECT_EQ(body["meta"]["offset"], c.offset);
    EXPECT_EQ(body["meta"]["limit"], c.limit);
    // The total counts the matches, not the page: offset 100 returns no items and still reports
    // 61.
    EXPECT_EQ(body["meta"]["total"], c.query == "?name=U5" ? 10 : 61);
    if (c.items > 0) {
      // The listing leaves team ids null, unlike the single-user answer.
      EXPECT_TRUE(body["items"][0]["teamIds"].is_null());
    }
  }

  // Unlike out-of-range numbers, which are clamped, these are refused: a malformed id, a number
  // that does not parse, and a parameter given twice.
  const std::vector<std::string> refused = {"?teamId=nope", "?offset=abc", "?limit=1&limit=2"};
  for (const auto& query : refused) {
    SCOPED_TRACE(query);
    EXPECT_EQ(app.request("GET", "/api/v1/users" + query, token).status, 400);
  }
  EXPECT_EQ(app.request("GET", "/api/v1/users?teamId=nope", token).json()["message"],
            "invalid team_id");
  // A well-formed team id that no user belongs to gives an empty page, not an error about the id.
  auto empty_team =
      app.request("GET", "/api/v1/users?teamId=00000000-0000-4000-8000-00000000000b", token);
  EXPECT_EQ(empty_team.json()["items"].size(), 0u);
  EXPECT_EQ(empty_team.json()["meta"]["total"], 0);
}

}  // namespace
}  // namespace quorvel::testing::users_test
