/*
 * Drives the two ways a password changes, the user's own change and a temporary password set by an
 * administrator, through HTTP requests, then checks the replies against the rows left in the
 * database. The fixture holds the application and an administrator's token, and gtest builds it
 * anew for each test. A test creates its users first and, where needed, alters their rows with
 * direct SQL to reach states such as an SSO account or a missing hash. Refusals are checked twice
 * over: by the reply, and by a hash, flag and activity count that did not move.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "logic/delivery/channels.hpp"
#include "logic/identity/jwt_token.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::password_test {
namespace {

constexpr std::string_view kResetPassword = "/api/v1/auth/reset-password";
// The accounts created here start with this password. It has sixteen characters, twice the
// minimum, so its length is not what gets a request refused.
constexpr std::string_view kPassword = "first-password-1";

// The id goes into the path as it is, so a test can also pass text that is no UUID.
std::string temporary_target(std::string_view user_id) {
  return "/api/v1/auth/users/" + std::string(user_id) + "/temporary-password";
}

// A braced list of pairs that each begin with a string becomes a JSON object, not an array of
// arrays.
nlohmann::json reset_body(std::string_view current, std::string_view fresh) {
  return {{"currentPassword", current}, {"newPassword", fresh}};
}

nlohmann::json temporary_body(std::string_view password) {
  return {{"temporaryPassword", password}};
}

// Members are built in the order of their declaration: the token and the administrator's id are
// both fetched through app_, so it has to stay first.
class PasswordTest : public ::testing::Test {
 protected:
  // A session issued directly, for accounts that cannot sign in with a password.
  std::string session_of(const logic::User& user) {
    return app_.state().jwt_tokens->issue_session(user, {}).value().access_token;
  }

  // Gives one column of the user's row as text, so a boolean reads "t" or "f". If the query yields
  // no value the text is "NULL", which makes a comparison fail readably instead of throwing. The
  // column name is pasted into the SQL.
  std::string row_of(const logic::User& user, std::string_view column) {
    return app_
        .scalar("SELECT " + std::string(column) + " FROM users WHERE id = '" + user.id.to_string() +
                "'")
        .value_or("NULL");
  }

  // Counts over all users and both kinds of change, since the temporary password and the own
  // change log the same activity type. The count is text, to be compared with "0" rather than 0.
  std::string password_changes() {
    return app_
        .scalar("SELECT count(*) FROM activity_log WHERE activity_type = 'user_password_changed'")
        .value();
  }

  // Links the user to an identity provider of his own. The user name is part of the slug, so
  // several users can be linked in one test without sharing a provider.
  void link_to_scim(const logic::User& user, bool deleted) {
    app_.execute(
        "INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id) VALUES "
        "(gen_random_uuid(), 'idp-" +
        user.username + "', 'IdP', 'https://idp.example.com', 'client') ");
    // The database generates the provider's id, so it is found again by slug. An INSERT from a
    // SELECT that matches nothing adds no row and reports no error, which is why the provider must
    // be inserted first.
    app_.execute("INSERT INTO scim_users (user_id, provider_id, user_name, deleted_at) SELECT '" +
                 user.id.to_string() + "', id, '" + user.username + "', " +
                 (deleted ? "now()" : "NULL") + " FROM sso_providers WHERE slug = 'idp-" +
                 user.username + "'");
  }

  TestApp app_;
  std::string admin_ = app_.admin_token();
  std::string admin_id_ = app_.scalar("SELECT id FROM users WHERE username = 'admin'").value();
};

// Follows one account through the whole cycle: a session from before, the temporary password,
// confinement, the own change and the way back to normal use.
TEST_F(PasswordTest, TemporaryPasswordConfinesTheUserUntilHeChangesIt) {
  const auto erin = app_.create_user("erin", kPassword);
  const auto own_session = app_.token("erin", kPassword);
  const auto erin_id = erin.id.to_string();

  const auto set =
      app_.request("POST", temporary_target(erin_id), admin_, temporary_body("temp1234"));

  ASSERT_EQ(set.status, 204) << set.body;
  EXPECT_TRUE(set.body.empty());
  // The stored hash names its algorithm and cost ahead of the salt, so the prefix pins Argon2id
  // with 19456 KiB of memory, two passes and one lane.
  EXPECT_TRUE(row_of(erin, "password_hash").starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_EQ(row_of(erin, "is_temporary_password"), "t");
  // The whole expected row stands in the WHERE clause, so a count of "1" proves both its content
  // and that it was written once. Doubled quotes are SQL for one quote, and jsonb equality ignores
  // the order of keys but not an extra key.
  EXPECT_EQ(app_.scalar("SELECT count(*) FROM activity_log WHERE activity_type = "
                        "'user_password_changed' AND entity_type = 'user' AND entity_id = '" +
                        erin_id + "' AND actor_id = '" + admin_id_ +
                        "' AND actor_name = 'admin' AND description = 'Temporary password set "
                        "for user ''erin''' AND metadata = jsonb_build_object('user_id', '" +
                        erin_id + "', 'username', 'erin', 'temporary', true)"),
            "1");

  // Every route that needs a session is closed to him but the own change.
  const auto confined = app_.request("GET", "/api/v1/users", own_session);
  // This token was issued before the temporary password was set, and it is confined all the same:
  // the state of the account decides, not the password used to sign in.
  EXPECT_EQ(confined.status, 401);
  EXPECT_EQ(confined.json()["error"], "temporary_password_reset_required");
  EXPECT_EQ(app_.login_reply("erin", kPassword).status, 401);
  const auto temporary_login = app_.login("erin", "temp1234");
  EXPECT_EQ(temporary_login["isTemporary"], true);
  const std::string temporary_session = temporary_login["token"];
  // Subscribed before the change, because try_recv below does not wait: the event has to be there
  // by the time the reset has answered.
  auto revocations = app_.state().channels.session_revocations.subscribe();

  // The older session makes the change, with the temporary password as the current one. That
  // leaves the session from the temporary login as the other one that must end.
  const auto reset =
      app_.request("POST", kResetPassword, own_session, reset_body("temp1234", "own-choice"));

  ASSERT_EQ(reset.status, 204) << reset.body;
  EXPECT_TRUE(reset.body.empty());
  EXPECT_EQ(row_of(erin, "is_temporary_password"), "f");
  // Counts all his live refresh tokens, with no exception for the session that made the change.
  EXPECT_EQ(app_.scalar("SELECT count(*) FROM refresh_tokens WHERE user_id = '" + erin_id +
                        "' AND revoked_at IS NULL"),
            "0");
  // The metadata here has no 'temporary' key, which is what tells an own change from one made by
  // an administrator.
  EXPECT_EQ(app_.scalar("SELECT count(*) FROM activity_log WHERE activity_type = "
                        "'user_password_changed' AND actor_id = '" +
                        erin_id +
                        "' AND actor_name = 'erin' AND description = 'User ''erin'' changed "
                        "their password' AND metadata = jsonb_build_object('user_id', '" +
                        erin_id + "', 'username', 'erin')"),
            "1");
  // The session that made the change goes on; every other one of his sessions is over.
  EXPECT_EQ(app_.request("GET", "/api/v1/users", own_session).status, 200);
  EXPECT_EQ(app_.request("GET", "/api/v1/users", temporary_session).status, 401);
  const auto event = revocations.try_recv();
  // Asserted before std::get, which throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<logic::SessionRevocation>(event));
  EXPECT_EQ(std::get<logic::SessionRevocation>(event), logic::SessionRevocation::of_user(erin.id));
  EXPECT_EQ(app_.login("erin", "own-choice")["isTemporary"], false);
  // Other users' sessions are untouched.
  EXPECT_EQ(app_.request("GET", "/api/v1/users", admin_).status, 200);
}

// Runs a table of refused bodies through one session, then accepted passwords at the edge of the
// length rule. The second session is there to show that a refused change signs nobody out.
TEST_F(PasswordTest, OwnChangeRefusesBadPasswordsAndChangesNothing) {
  const auto frank = app_.create_user("frank", kPassword);
  const auto session = app_.token("frank", kPassword);
  const auto second_session = app_.token("frank", kPassword);
  const std::string hash = row_of(frank, "password_hash");
  // The name is printed on failure to tell the cases apart. The seven two-byte characters take 14
  // bytes, so a check that counted bytes would let them through.
  const struct {
    const char* name;
    nlohmann::json body;
    std::string message;
  } cases[] = {
      // The length is checked before the current password.
      {"short new, wrong current", reset_body("wrong-password", "short"),
       "Password must be at least 8 characters long"},
      {"seven two-byte characters",
       reset_body(kPassword,
                  "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                  "\xc3\xa9\xc3\xa9"),
       "Password must be at least 8 characters long"},
      {"wrong current", reset_body("wrong-password", "long-enough-1"),
       "Current password is incorrect"},
      {"unchanged", reset_body(kPassword, kPassword),
       "New password must be different from current password"},
      {"missing new password", {{"currentPassword", kPassword}}, "missing field `newPassword`"},
  };
  for (const auto& c : cases) {
    const auto reply = app_.request("POST", kResetPassword, session, c.body);
    EXPECT_EQ(reply.status, 400) << c.name << ": " << reply.body;
    EXPECT_EQ(reply.json()["error"], "invalid_input") << c.name;
    // The message only has to contain the expected text, so wording around it does not matter.
    EXPECT_NE(reply.json()["message"].get<std::string>().find(c.message), std::string::npos)
        << c.name << ": " << reply.body;
  }
  EXPECT_EQ(row_of(frank, "password_hash"), hash);
  EXPECT_EQ(password_changes(), "0");
  EXPECT_EQ(app_.request("GET", "/api/v1/users", second_session).status, 200);

  // Characters are counted, not bytes; white space is a character like any other.
  const std::string eight_two_byte =
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  // Eight characters in 16 bytes, exactly the minimum. The next request gives this password as the
  // current one, so it can only succeed if this one was stored.
  EXPECT_EQ(
      app_.request("POST", kResetPassword, session, reset_body(kPassword, eight_two_byte)).status,
      204);
  EXPECT_EQ(
      app_.request("POST", kResetPassword, session, reset_body(eight_two_byte, "        ")).status,
      204);
  // Signing in with eight spaces shows that the password was not trimmed on the way in.
  EXPECT_EQ(app_.login_reply("frank", "        ").status, 200);
}

// Covers an SSO account, an SSO account that is also linked to SCIM, and a local account with a
// SCIM link. The second meets both conditions and gets the SSO answer, so that one takes
// precedence.
TEST_F(PasswordTest, AccountsWithoutALocalPasswordAreRefused) {
  const auto sso = app_.create_user("sso-user", kPassword);
  app_.execute("UPDATE users SET auth_source = 'sso' WHERE username = 'sso-user'");
  const auto sso_linked = app_.create_user("sso-linked", kPassword);
  app_.execute("UPDATE users SET auth_source = 'sso' WHERE username = 'sso-linked'");
  link_to_scim(sso_linked, /*deleted=*/false);
  const auto provisioned = app_.create_user("provisioned", kPassword);
  link_to_scim(provisioned, /*deleted=*/false);
  const struct {
    const logic::User& user;
    unsigned status;
    const char* error;
  } cases[] = {
      {sso, 400, "sso_user_no_local_password"},
      {sso_linked, 400, "sso_user_no_local_password"},
      {provisioned, 409, "scim_managed"},
  };
  // Each account is tried through both routes, the administrator's and the user's own, and both
  // must give the same status and error.
  for (const auto& c : cases) {
    const auto hash = row_of(c.user, "password_hash");
    const auto temporary = app_.request("POST", temporary_target(c.user.id.to_string()), admin_,
                                        temporary_body("temp1234"));
    EXPECT_EQ(temporary.status, c.status) << c.user.username << ": " << temporary.body;
    EXPECT_EQ(temporary.json()["error"], c.error) << c.user.username;

    const auto own = app_.request("POST", kResetPassword, session_of(c.user),
                                  reset_body(kPassword, "another-password"));
    EXPECT_EQ(own.status, c.status) << c.user.username << ": " << own.body;
    EXPECT_EQ(own.json()["error"], c.error) << c.user.username;
    EXPECT_EQ(row_of(c.user, "password_hash"), hash) << c.user.username;
    EXPECT_EQ(row_of(c.user, "is_temporary_password"), "f") << c.user.username;
  }
  // The table holds only status and error code, so the two message texts are checked here with one
  // more request each.
  const auto sso_answer = app_.request("POST", kResetPassword, session_of(sso),
                                       reset_body(kPassword, "another-password"));
  EXPECT_EQ(sso_answer.json()["message"],
            "SSO users sign in through their identity provider and have no local password");
  EXPECT_EQ(app_.request("POST", temporary_target(provisioned.id.to_string()), admin_,
                         temporary_body("temp1234"))
                .json()["message"],
            "This user is managed by SCIM provisioning");
  // Eight refused requests so far, six from the loop and two after it, and none of them logged a
  // change.
  EXPECT_EQ(password_changes(), "0");

  // A link the provider has deleted no longer counts.
  const auto released = app_.create_user("released", kPassword);
  link_to_scim(released, /*deleted=*/true);
  EXPECT_EQ(app_.request("POST", kResetPassword, app_.token("released", kPassword),
                         reset_body(kPassword, "another-password"))
                .status,
            204);
}

// With a NULL hash no password can match, so the own change answers as for a wrong password and
// not with a server error. The administrator's route asks for no current password and so gives the
// account its first one.
TEST_F(PasswordTest, AccountWithoutAStoredPasswordGetsOneOnlyFromAnAdministrator) {
  const auto gina = app_.create_user("gina", kPassword);
  app_.execute("UPDATE users SET password_hash = NULL WHERE username = 'gina'");
  const auto session = session_of(gina);

  const auto own = app_.request("POST", kResetPassword, session,
                                reset_body("anything-at-all", "another-password"));
  EXPECT_EQ(own.status, 400);
  EXPECT_EQ(own.json()["message"], "Current password is incorrect");

  EXPECT_EQ(app_.request("POST", temporary_target(gina.id.to_string()), admin_,
                         temporary_body("temp1234"))
                .status,
            204);
  EXPECT_EQ(app_.login("gina", "temp1234")["isTemporary"], true);
}

TEST_F(PasswordTest, TemporaryPasswordRequestErrors) {
  const auto henry = app_.create_user("henry", kPassword);
  const auto henry_session = app_.token("henry", kPassword);
  // A well-formed id that belongs to no user, so the request gets past the parsing of the id.
  const std::string unknown = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

  // "short" would be refused for its length too. The 404 shows that the user is looked up before
  // the password is checked.
  const auto missing =
      app_.request("POST", temporary_target(unknown), admin_, temporary_body("short"));
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(missing.json()["message"], "Record not found for id " + unknown);

  const auto not_an_id =
      app_.request("POST", temporary_target("not-a-uuid"), admin_, temporary_body("temp1234"));
  EXPECT_EQ(not_an_id.status, 400) << not_an_id.body;
  EXPECT_EQ(not_an_id.json()["message"], "invalid user_id");

  // Seven characters, one below the minimum.
  const auto too_short = app_.request("POST", temporary_target(henry.id.to_string()), admin_,
                                      temporary_body("seven77"));
  EXPECT_EQ(too_short.status, 400);
  EXPECT_EQ(too_short.json()["message"], "Password must be at least 8 characters long");

  // Eight digits, but a JSON number: it is refused and not turned into a string.
  const auto wrong_type = app_.request("POST", temporary_target(henry.id.to_string()), admin_,
                                       nlohmann::json{{"temporaryPassword", 12345678}});
  EXPECT_EQ(wrong_type.status, 400);
  EXPECT_EQ(wrong_type.json()["error"], "invalid_input");

  // Only administrators reach the handler.
  const auto not_admin = app_.request("POST", temporary_target(henry.id.to_string()), henry_session,
                                      temporary_body("temp1234"));
  // Henry aims at his own account, so the refusal comes from his missing administrator rights and
  // not from whose password it is.
  EXPECT_EQ(not_admin.status, 403) << not_admin.body;

  EXPECT_EQ(row_of(henry, "is_temporary_password"), "f");
  EXPECT_EQ(password_changes(), "0");
}

// The same token is used throughout: it is confined once the temporary password is set, can still
// make the own change, and has full access again after it.
TEST_F(PasswordTest, AdministratorWhoSetsHisOwnTemporaryPasswordIsConfinedToo) {
  ASSERT_EQ(
      app_.request("POST", temporary_target(admin_id_), admin_, temporary_body("temp1234")).status,
      204);

  const auto confined = app_.request("GET", "/api/v1/users", admin_);
  EXPECT_EQ(confined.status, 401);
  EXPECT_EQ(confined.json()["error"], "temporary_password_reset_required");
  EXPECT_EQ(
      app_.request("POST", kResetPassword, admin_, reset_body("temp1234", "admin-again-1")).status,
      204);
  EXPECT_EQ(app_.request("GET", "/api/v1/users", admin_).status, 200);
}

}  // namespace
}  // namespace quorvel::testing::password_test
