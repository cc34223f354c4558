// The user service and the user view against a real database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/password.hpp"
#include "database/audit/activity_log.hpp"
#include "db/user_fixture.hpp"
#include "logic/identity/user.hpp"
#include "logic/identity/user_view.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::logic::user_logic_test {
namespace {

// Thirteen characters, so it passes the eight-character minimum. It is the default in create(),
// which is why tests can sign such users in with it. The near miss "correct horsE" in the sign-in
// test differs in the case of one letter.
constexpr std::string_view kPassword = "correct horse";

// One activity_log row with its columns as text. The fields stand in the column order of the
// SELECT in activities(), which fills them by position, so a change to one order needs the same
// change in the other.
struct ActivityRow {
  std::string activity_type;
  std::string entity_type;
  std::string entity_id;
  std::string actor_id;    // "NULL" when absent
  std::string actor_name;  // "NULL" when absent
  std::string description;
  nlohmann::json metadata;
};

// Users come from two places. create() goes through the service and gives an account that can sign
// in with its password. add_user() comes from the base fixture and leaves a stored hash that does
// not parse, so its users suit tests that need a row but no working password.
class UserLogicTest : public testing::UserDatabaseTest {
 protected:
  // With the default argument the service gets an empty sender, which is how logic_ is built.
  // Tests that look at announcements pass their own callback. The repositories are given the same
  // pool_ that the raw SQL in activities() uses.
  UserLogic make_logic(NotificationSender notify = {}) {
    return UserLogic(db::UserRepository(pool_), db::ActivityLogRepository(pool_),
                     std::move(notify));
  }

  User create(const std::string& username, std::string_view password = kPassword) {
    return logic_
        .create_user({.username = username,
                      .password = std::string(password),
                      .first_name = "First",
                      .last_name = "Last",
                      .email = username + "@example.com"})
        .value();
  }

  // Reads the table with plain SQL, so the tests check what was stored and not what a repository
  // reports. Sorting by description after created_at gives rows with equal timestamps a fixed
  // order, as long as their descriptions differ.
  std::vector<ActivityRow> activities(std::string_view type) {
    const auto rows = pool_
                          ->exec(
                              "SELECT activity_type, entity_type, entity_id, actor_id, actor_name, "
                              "description, metadata FROM activity_log WHERE activity_type = $1 "
                              "ORDER BY created_at, description",
                              type)
                          .value();
    std::vector<ActivityRow> found;
    for (const auto& row : rows) {
      // Turns a database null into the text "NULL", so an absent actor can be compared like any
      // other string.
      const auto text = [&](int column) {
        return row[column].is_null() ? std::string("NULL") : std::string(row[column].c_str());
      };
      // Metadata has to be present in the row: a null would arrive here as "NULL", which is not
      // valid JSON, and parse() would throw.
      found.push_back(
          {text(0), text(1), text(2), text(3), text(4), text(5), nlohmann::json::parse(text(6))});
    }
    return found;
  }

  // Gives the column exactly as stored, so a test can compare it before and after a call and see
  // whether the password was rewritten.
  std::string stored_hash(const Uuid& id) {
    return scalar("SELECT password_hash FROM users WHERE id = $1", id);
  }

  // Initialised while the fixture is being constructed, after the base constructor and before
  // SetUp(). pool_ must therefore be ready by the end of the base constructor.
  UserLogic logic_ = make_logic();
};

// Takes the expected wording from the parser itself, so a change to its messages does not break
// these tests. Pass only text that fails to parse, because error() is read without a check.
std::string parser_error(std::string_view text) { return Uuid::parse(text).error(); }

// --- creating ------------------------------------------------------------------------------

TEST_F(UserLogicTest, CreateChecksNameAndPasswordBeforeAnythingElse) {
  // This row makes the name "taken" unavailable for the fourth case, and it is the single row that
  // the count after the loop expects.
  add_user("taken");
  struct Case {
    std::string username;
    std::string password;
    std::string message;
  };
  const std::string too_short = "Password must be at least 8 characters long";
  // An empty name or an empty password gives one shared message, whichever is missing. The last
  // case has fourteen bytes, which a check counting bytes would let through, so it fails if the
  // length rule stops counting characters.
  const Case cases[] = {
      {"", "", "Username and password are required"},
      {"ann", "", "Username and password are required"},
      {"", "long enough", "Username and password are required"},
      // The length rule comes before the check for a taken name.
      {"taken", "1234567", too_short},
      // Seven characters in fourteen bytes are still seven characters.
      {"ann", "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", too_short},
  };
  for (const auto& c : cases) {
    // The address is unused in each case, so a clash on email cannot be the reason for a refusal.
    const auto outcome = logic_.create_user(
        {.username = c.username, .password = c.password, .email = "new@example.com"});
    EXPECT_EQ(outcome.error(), ServiceError::invalid_input(c.message))
        << c.username << "/" << c.password;
  }
  // Five refused calls have added no row.
  EXPECT_EQ(scalar("SELECT count(*) FROM users"), "1");

  // Eight two-byte characters pass and are a working password.
  const std::string eight = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  const User created = create("accent", eight);
  EXPECT_EQ(logic_.authenticate("accent", eight).value(), created);
}

TEST_F(UserLogicTest, CreateReportsATakenNameBeforeATakenEmail) {
  create("ann");
  const auto both_taken = logic_.create_user(
      {.username = "ann", .password = "long enough", .email = "ann@example.com"});
  EXPECT_EQ(both_taken.error(), ServiceError::already_exists("username"));
  // The name "bob" is free, so the check goes on to the address.
  const auto email_taken = logic_.create_user(
      {.username = "bob", .password = "long enough", .email = "ann@example.com"});
  EXPECT_EQ(email_taken.error(), ServiceError::already_exists("email"));
  // An empty address is checked like any other.
  ASSERT_TRUE(logic_.create_user({.username = "cid", .password = "long enough", .email = ""}));
  // The user "cid" already holds the empty address, so a second one counts as a duplicate.
  EXPECT_EQ(logic_.create_user({.username = "dan", .password = "long enough", .email = ""}).error(),
            ServiceError::already_exists("email"));
}

TEST_F(UserLogicTest, CreateStoresAnArgon2idHashAndRecordsTheActivity) {
  // The id belongs to a real row, while the name is passed in by the caller. The activity record
  // below must carry both.
  const ActingUser admin{.id = add_user("root", true).id, .username = "root"};
  const User ann = logic_
                       .create_user({.username = "ann",
                                     .password = std::string(kPassword),
                                     .first_name = "Ann",
                                     .last_name = "Lee",
                                     .email = "ann@example.com",
                                     .mobile_number = "+1 555 0100",
                                     .is_admin = true,
                                     .is_temporary_password = true},
                                    admin)
                       .value();
  EXPECT_EQ(ann.username, "ann");
  EXPECT_EQ(ann.mobile_number, "+1 555 0100");
  EXPECT_TRUE(ann.is_admin);
  EXPECT_TRUE(ann.is_temporary_password);
  EXPECT_TRUE(ann.enabled);
  EXPECT_EQ(ann.auth_source, "local");

  // The prefix pins the algorithm and its cost: 19456 KiB of memory (19 MiB), two passes and one
  // lane. Changing the cost settings means changing this expectation too.
  const std::string hash = stored_hash(ann.id);
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
  EXPECT_EQ(hash.find(kPassword), std::string::npos);
  // Checks the stored text by parsing it and verifying the password against it, since the salt
  // makes the full hash unpredictable.
  EXPECT_TRUE(crypto::verify_password(kPassword, *crypto::parse_password_hash(hash)));

  const auto records = activities("user_created");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].entity_type, "user");
  EXPECT_EQ(records[0].entity_id, ann.id.to_string());
  EXPECT_EQ(records[0].actor_id, admin.id.to_string());
  EXPECT_EQ(records[0].actor_name, "root");
  EXPECT_EQ(records[0].description, "Created user 'ann'");
  // The whole object is compared, so an added key fails the test as surely as a missing one.
  EXPECT_EQ(
      records[0].metadata,
      (nlohmann::json{{"user_id", ann.id.to_string()}, {"username", "ann"}, {"is_admin", true}}));
}

TEST_F(UserLogicTest, AFailedActivityWriteLeavesTheChangeInPlace) {
  // With the table renamed, an insert into activity_log fails, while the users table still works.
  // That isolates the failure to the step of recording the activity.
  run("ALTER TABLE activity_log RENAME TO activity_log_gone");
  const auto created = logic_.create_user(
      {.username = "ann", .password = std::string(kPassword), .email = "ann@example.com"});
  ASSERT_TRUE(created) << created.error().debug();
  // Reading the user back in a second call shows that the row was kept, and that the successful
  // result was not just an object in memory.
  EXPECT_EQ(logic_.get_user(created->id.to_string()).value(), *created);
}

// --- signing in ----------------------------------------------------------------------------

TEST_F(UserLogicTest, AuthenticateTellsOnlyTheRightPasswordFromEverythingElse) {
  const User ann = create("ann");
  // Created through the service so that it has a working hash. Without one, the case with the
  // right password could not reach the answer about a disabled account.
  const User off = create("off");
  run("UPDATE users SET enabled = FALSE WHERE id = $1", off.id);
  const db::User sso = add_user("sso-only");
  // Removing the hash leaves nothing to compare a password with. Neither a real password nor an
  // empty one may then succeed.
  run("UPDATE users SET password_hash = NULL, auth_source = 'sso' WHERE id = $1", sso.id);
  const db::User broken = add_user("broken");  // its hash is not a PHC string

  // A wrong password, an unknown name and a missing hash share this one error, so the answer does
  // not tell the caller which of them it was.
  const ServiceError invalid = ServiceError::unauthorized("Invalid username or password");
  struct Case {
    std::string username;
    std::string password;
    std::optional<ServiceError> error;
  };
  // "Ann" fails although "ann" exists, so names are matched with their case. A hash that cannot be
  // parsed gets its own error instead of the common one, which keeps damaged data apart from a
  // mistyped password.
  const Case cases[] = {
      {"ann", std::string(kPassword), std::nullopt},
      {"ann", "correct horsE", invalid},
      {"ann", "", invalid},
      {"Ann", std::string(kPassword), invalid},
      {"nobody", std::string(kPassword), invalid},
      {"sso-only", std::string(kPassword), invalid},
      {"sso-only", "", invalid},
      // A disabled account says so only to its own password.
      {"off", std::string(kPassword), ServiceError(ErrorKind::AccountDisabled)},
      {"off", "wrong password", invalid},
      {"broken", std::string(kPassword),
       ServiceError::invalid_input("Stored password hash is invalid")},
  };
  for (const auto& c : cases) {
    const auto outcome = logic_.authenticate(c.username, c.password);
    if (c.error) {
      ASSERT_FALSE(outcome) << c.username << "/" << c.password;
      EXPECT_EQ(outcome.error(), *c.error) << c.username << "/" << c.password;
    } else {
      ASSERT_TRUE(outcome) << c.username << ": " << outcome.error().debug();
      EXPECT_EQ(*outcome, ann);
    }
  }
  // Signing in does not record a login time; the token issue does.
  EXPECT_EQ(scalar("SELECT last_login FROM users WHERE id = $1", ann.id), "NULL");
}

// --- changing accounts ---------------------------------------------------------------------

TEST_F(UserLogicTest, ChangePasswordRefusesBeforeWriting) {
  const User ann = create("ann");
  // Sets the flag by hand so that the check after the loop can show that a refused change does not
  // clear it.
  run("UPDATE users SET is_temporary_password = TRUE WHERE id = $1", ann.id);
  const db::User sso = add_user("sso-only");
  // Leaves auth_source alone, so the refusal below comes from the missing hash and not from the
  // kind of account.
  run("UPDATE users SET password_hash = NULL WHERE id = $1", sso.id);
  const db::User broken = add_user("broken");
  const std::string hash_before = stored_hash(ann.id);

  struct Case {
    Uuid id;
    std::string current;
    std::string next;
    std::string message;
  };
  // The first case breaks two rules at once, a wrong current password and a new one of five
  // characters, and its message shows which rule wins. The third passes the correct current
  // password, because the comparison of old and new is reached only after that check.
  const Case cases[] = {
      // The length rule comes first, even before the current password is checked.
      {ann.id, "wrong password", "short", "Password must be at least 8 characters long"},
      {ann.id, "wrong password", "brand new password", "Current password is incorrect"},
      {ann.id, std::string(kPassword), std::string(kPassword),
       "New password must be different from current password"},
      {sso.id, "anything at all", "brand new password", "Current password is incorrect"},
      {broken.id, "anything at all", "brand new password", "Stored password hash is invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logic_.change_password(c.id.to_string(), c.current, c.next).error(),
              ServiceError::invalid_input(c.message))
        << c.message;
  }
  // The loop has tried three changes on this user. An equal hash shows that none of them wrote,
  // since hashing again would bring a new salt and a different text.
  EXPECT_EQ(stored_hash(ann.id), hash_before);
  EXPECT_EQ(scalar("SELECT is_temporary_password FROM users WHERE id = $1", ann.id), "t");
  EXPECT_TRUE(activities("user_password_changed").empty());

  const Uuid unknown = Uuid::v4();
  // The new password is long enough, so the length rule does not answer first and the lookup of
  // the user is reached.
  EXPECT_EQ(logic_.change_password(unknown.to_string(), "a", "brand new password").error(),
            ServiceError::not_found(unknown));
}

TEST_F(UserLogicTest, ChangePasswordReplacesTheHashAndNamesTheUserAsActor) {
  const User ann = create("ann");
  run("UPDATE users SET is_temporary_password = TRUE WHERE id = $1", ann.id);
  // This actor is passed in but must not appear in the record: changing one's own password is
  // logged under the account itself.
  const ActingUser someone_else{.id = Uuid::v4(), .username = "someone else"};
  ASSERT_TRUE(
      logic_.change_password(ann.id.to_string(), kPassword, "brand new password", someone_else));
  EXPECT_TRUE(logic_.authenticate("ann", "brand new password"));
  EXPECT_EQ(logic_.authenticate("ann", kPassword).error().kind(), ErrorKind::Unauthorized);
  // A password chosen by the user ends the temporary state that was set by hand above.
  EXPECT_FALSE(logic_.get_user(ann.id.to_string())->is_temporary_password);

  const auto records = activities("user_password_changed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].description, "User 'ann' changed their password");
  EXPECT_EQ(records[0].actor_id, ann.id.to_string());
  EXPECT_EQ(records[0].actor_name, "ann");
}

TEST_F(UserLogicTest, TemporaryPasswordsAreForLocalAccountsOnly) {
  const User ann = create("ann");
  const db::User sso = add_user("sso-user");
  // The hash stays as add_user() wrote it, so the refusal must come from auth_source and not from
  // a missing hash.
  run("UPDATE users SET auth_source = 'sso' WHERE id = $1", sso.id);
  const ActingUser admin{.id = add_user("root", true).id, .username = "root"};

  EXPECT_EQ(logic_.set_temporary_password(sso.id.to_string(), "temporary pw", admin).error(),
            ServiceError(ErrorKind::SsoUserNoLocalPassword));
  EXPECT_EQ(logic_.set_temporary_password(ann.id.to_string(), "short", admin).error(),
            ServiceError::invalid_input("Password must be at least 8 characters long"));
  EXPECT_EQ(logic_.set_temporary_password("{bad}", "temporary pw", admin).error(),
            ServiceError::invalid_input("Invalid user id: " + parser_error("{bad}")));

  ASSERT_TRUE(logic_.set_temporary_password(ann.id.to_string(), "temporary pw", admin));
  // The sign-in succeeds with the temporary password, and the returned user carries the flag, so a
  // caller can see from this result that it is temporary.
  const User after = logic_.authenticate("ann", "temporary pw").value();
  EXPECT_TRUE(after.is_temporary_password);

  const auto records = activities("user_password_changed");
  // The three refused calls left no record. The activity type is the same as for a user's own
  // change; the description, the actor and the "temporary" entry in the metadata tell the two
  // apart.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].description, "Temporary password set for user 'ann'");
  EXPECT_EQ(records[0].actor_name, "root");
  EXPECT_EQ(
      records[0].metadata,
      (nlohmann::json{{"user_id", ann.id.to_string()}, {"username", "ann"}, {"temporary", true}}));
}

// --- teams ---------------------------------------------------------------------------------

class UserTeamsTest : public UserLogicTest {
 protected:
  // Collects what the sender receives, in call order. The tests read it as soon as the service
  // call returns, so they depend on the sender being called before then. It is declared before
  // notifying_ so that it outlives the service whose callback writes to it.
  std::vector<NotificationRequest> sent_;
  // Stands beside the inherited logic_, which has no sender, so one test can use both and compare
  // them.
  UserLogic notifying_ =
      make_logic([this](NotificationRequest notification) { sent_.push_back(notification); });
};

TEST_F(UserTeamsTest, OneBadTeamIdChangesNothing) {
  const User ann = create("ann");
  const Uuid red = add_team("red");
  add_membership(ann.id, red, "manual");
  const Uuid blue = add_team("blue");
  // The first id is valid and the second is a team's name. If ids were parsed and applied one at a
  // time, "ann" would already have joined blue or lost red when the error came up.
  EXPECT_EQ(notifying_.add_user_to_team(ann.id.to_string(), {blue.to_string(), "blue"}).error(),
            ServiceError::invalid_input("Invalid team id: " + parser_error("blue")));
  EXPECT_EQ(notifying_.add_user_to_team("ann", {blue.to_string()}).error(),
            ServiceError::invalid_input("Invalid user id: " + parser_error("ann")));
  // Joins the memberships of the whole table into one text. A single row gives its id with no
  // comma, so both a lost membership and an added one would change the result.
  EXPECT_EQ(scalar("SELECT string_agg(team_id::text, ',') FROM user_teams"), red.to_string());
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(activities("user_added_to_team").empty());
}

TEST_F(UserTeamsTest, EveryListedTeamIsRecordedAndAnnounced) {
  // The spaces around the names are deliberate: the message must show "Ann Lee".
  const db::User ann = add_user("ann", false, " Ann ", "Lee ");
  const Uuid red = add_team("red");
  const Uuid blue = add_team("blue");
  const Uuid sso_team = add_team("sso team");
  add_membership(ann.id, red, "manual");  // already held: announced again
  // This team is missing from the list passed below and must still be there afterwards, because
  // the list does not govern memberships with the source "sso".
  add_membership(ann.id, sso_team, "sso");
  // The spaces show a difference between the two outputs: the notification trims the name to "Root
  // Admin", while the activity record keeps it as passed.
  const ActingUser admin{.id = add_user("root", true).id, .username = "  Root Admin "};
  // The braced form is accepted as an id. The activity record repeats it as typed, while the
  // notification metadata carries the plain form.
  const std::string passed_id = "{" + ann.id.to_string() + "}";

  // Red is listed twice. That gives three notifications and three records for the three entries,
  // but one membership in red, so the user ends with three teams: blue, red and the SSO team.
  ASSERT_TRUE(notifying_.add_user_to_team(
      passed_id, {red.to_string(), blue.to_string(), red.to_string()}, admin));
  const auto teams = notifying_.get_user_teams(ann.id.to_string()).value();
  ASSERT_EQ(teams.size(), 3u);
  // Blue comes first although red was added before it, so the result follows the team names and
  // not the order of joining.
  EXPECT_EQ(teams[0], (TeamResponse{blue.to_string(), "blue", "About blue"}));
  EXPECT_EQ(teams[1].name, "red");
  EXPECT_EQ(teams[2].name, "sso team");

  // Notifications follow the list as passed: red, blue, red.
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0].notification_type, "user_added_to_team");
  EXPECT_EQ(sent_[0].subject, "User added to team: red");
  EXPECT_EQ(sent_[0].message, "User Ann Lee was added to team 'red' by Root Admin.");
  EXPECT_EQ(sent_[0].team_id, red);
  EXPECT_EQ(sent_[0].actor_id, admin.id);
  EXPECT_EQ(sent_[0].metadata.value(), (nlohmann::json{{"team_id", red.to_string()},
                                                       {"team_name", "red"},
                                                       {"user_id", ann.id.to_string()},
                                                       {"user_display_name", "Ann Lee"},
                                                       {"added_by", "Root Admin"}}));
  EXPECT_EQ(sent_[1].subject, "User added to team: blue");
  EXPECT_EQ(sent_[2].team_id, red);

  const auto records = activities("user_added_to_team");
  ASSERT_EQ(records.size(), 3u);
  for (const auto& record : records) {
    EXPECT_EQ(record.entity_type, "team");
    // The three descriptions are the same text, so this loop does not depend on the order in which
    // the rows come back.
    EXPECT_EQ(record.description, "User '" + passed_id + "' added to team");
    EXPECT_EQ(record.actor_name, "  Root Admin ");
    EXPECT_EQ(record.metadata["user_id"], passed_id);
  }
}

TEST_F(UserTeamsTest, WithoutAnActingUserTheMessageNamesNobodyAndBlankNamesFallBack) {
  // First and last name are blank once trimmed, so the display name falls back to the username,
  // trimmed as well: "  lone  " becomes "lone".
  const db::User blank = add_user("  lone  ", false, " ", "");
  const Uuid red = add_team("red");
  ASSERT_TRUE(notifying_.add_user_to_team(blank.id.to_string(), {red.to_string()}));
  ASSERT_EQ(sent_.size(), 1u);
  // Without an actor the sentence ends after the team, with no "by" part.
  EXPECT_EQ(sent_[0].message, "User lone was added to team 'red'.");
  EXPECT_EQ(sent_[0].actor_id, std::nullopt);
  EXPECT_EQ(sent_[0].metadata.value()["added_by"], nullptr);
  EXPECT_EQ(activities("user_added_to_team")[0].actor_id, "NULL");
}

TEST_F(UserTeamsTest, AnEmptyListOnlyRemovesManualMemberships) {
  const User ann = create("ann");
  const Uuid red = add_team("red");
  const Uuid sso_team = add_team("sso team");
  add_membership(ann.id, red, "manual");
  add_membership(ann.id, sso_team, "sso");
  // The list is the complete new set of manual memberships, so an empty one drops red. The SSO
  // membership stays, and a removal is neither announced nor recorded.
  ASSERT_TRUE(notifying_.add_user_to_team(ann.id.to_string(), {}));
  EXPECT_EQ(scalar("SELECT string_agg(team_id::text, ',') FROM user_teams"), sso_team.to_string());
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(activities("user_added_to_team").empty());

  // Without a sender nothing is announced, and the change is the same.
  ASSERT_TRUE(logic_.add_user_to_team(ann.id.to_string(), {red.to_string()}));
  // The earlier call with an empty list recorded nothing, so this one row comes from the call just
  // made. Recording does not depend on having a sender.
  EXPECT_EQ(activities("user_added_to_team").size(), 1u);
}

// --- reading -------------------------------------------------------------------------------

TEST_F(UserLogicTest, ReadsAcceptEveryIdFormAndAnswerTheCanonicalOne) {
  const User ann = create("ann");
  std::string upper = ann.id.to_string();
  std::ranges::transform(upper, upper.begin(), ::toupper);
  // Braces, the "urn:uuid:" prefix and upper case all lead to the same user. The text comparison
  // below then checks that the id comes back in its lower-case, undecorated form.
  for (const std::string& form : {"{" + upper + "}", "urn:uuid:" + ann.id.to_string(), upper}) {
    const auto found = logic_.get_user(form);
    ASSERT_TRUE(found) << form;
    EXPECT_EQ(found->id.to_string(), ann.id.to_string());
  }
  EXPECT_EQ(logic_.get_user("12").error(),
            ServiceError::invalid_input("Invalid user id: " + parser_error("12")));
  EXPECT_EQ(logic_.get_user_teams("12").error(),
            ServiceError::invalid_input("Invalid user id: " + parser_error("12")));
  // An unknown user gives an empty list here and not an error, unlike change_password(), which
  // answers not_found for an id without a user.
  EXPECT_TRUE(logic_.get_user_teams(Uuid::v4().to_string()).value().empty());
  EXPECT_EQ(logic_.get_user_by_username("ann").value(), ann);
  // An unknown name is reported as invalid input, so callers cannot rely on one error kind for a
  // missing user.
  EXPECT_EQ(logic_.get_user_by_username("nobody").error(),
            ServiceError::invalid_input("User not found"));
}

TEST_F(UserLogicTest, ListingChecksTheTeamIdAndPassesThePageOn) {
  const User ann = create("ann");
  create("bob");
  const Uuid red = add_team("red");
  add_membership(ann.id, red, "manual");
  EXPECT_EQ(logic_.list_users(std::string("red"), std::nullopt, 1, 10).error(),
            ServiceError::invalid_input("Invalid team id: " + parser_error("red")));
  // Zeros for the last two arguments still return the row, so they do not produce an empty page. A
  // total of 1 although "bob" exists shows that the team filter applies to the count as well.
  const UserList in_red = logic_.list_users(red.to_string(), std::nullopt, 0, 0).value();
  ASSERT_EQ(in_red.users.size(), 1u);
  EXPECT_EQ(in_red.users[0], ann);
  EXPECT_EQ(in_red.total, 1);
  // The capital "B" finds "bob", so the search ignores case. Nothing in the name or address of
  // "ann" contains that letter.
  EXPECT_EQ(logic_.list_users(std::nullopt, std::string("B"), 1, 10)->total, 1);
}

TEST_F(UserLogicTest, AdminExistsCountsOnlyEnabledPeople) {
  EXPECT_FALSE(logic_.admin_exists().value());
  // This account must not count as an administrator, so the answer stays false until "root" is
  // added.
  add_system_client_shadow_admin("bot");
  EXPECT_FALSE(logic_.admin_exists().value());
  add_user("root", true);
  EXPECT_TRUE(logic_.admin_exists().value());
}

// --- the user view -------------------------------------------------------------------------

class UserViewTest : public UserLogicTest {
 protected:
  // Uses the given row for its id and loads the user again, so changes made with run() after
  // add_user() reach the view. The derived fields stay at their defaults until
  // build_user_responses() fills them.
  UserResponse view_of(const db::User& row) {
    return user_to_response(to_user(users_.get_by_id(row.id).value()));
  }
};

TEST_F(UserViewTest, FreshViewHasNeutralDerivedFieldsInTheDocumentedOrder) {
  const db::User ann = add_user("ann", true);
  // The three times differ in their fraction on purpose: none, a quarter of a second and one
  // microsecond.
  run("UPDATE users SET created_at = '2024-05-01 12:00:00+00', "
      "updated_at = '2024-05-01 12:00:00.25+00', last_login = '2024-05-01 12:00:00.000001+00', "
      "mobile_number = '+1 555 0100' WHERE id = $1",
      ann.id);
  const auto json = serialize_user_response(view_of(ann));

  std::vector<std::string> keys;
  // Works because the serializer returns JSON that keeps insertion order. The plain nlohmann::json
  // type sorts its keys, and the order check would then say nothing about the serializer.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "username",
                                            "firstName",
                                            "lastName",
                                            "email",
                                            "mobileNumber",
                                            "isAdmin",
                                            "adminSource",
                                            "createdAt",
                                            "updatedAt",
                                            "lastLogin",
                                            "isTemporaryPassword",
                                            "teamIds",
                                            "teams",
                                            "authSource",
                                            "ssoManagedRoleIds",
                                            "ssoManagedTeamIds",
                                            "identities",
                                            "scimManaged",
                                            "scimProviderSlug",
                                            "enabled",
                                            "disabledByAdmin",
                                            "scimActive"}));
  EXPECT_EQ(json["id"], ann.id.to_string());
  EXPECT_EQ(json["mobileNumber"], "+1 555 0100");
  EXPECT_EQ(json["isAdmin"], true);
  EXPECT_EQ(json["createdAt"], "2024-05-01T12:00:00+00:00");
  // The fraction is left out when it is zero, has three digits when milliseconds are enough (.25
  // becomes .250) and six when they are not.
  EXPECT_EQ(json["updatedAt"], "2024-05-01T12:00:00.250+00:00");
  EXPECT_EQ(json["lastLogin"], "2024-05-01T12:00:00.000001+00:00");
  EXPECT_EQ(json["authSource"], "local");
  // The user is an administrator, yet adminSource is null, because this view has not been
  // completed. Lists that have not been filled differ: the three checked next are empty arrays and
  // not null.
  for (const char* key : {"adminSource", "teamIds", "teams", "scimProviderSlug", "scimActive"}) {
    EXPECT_TRUE(json[key].is_null()) << key;
  }
  for (const char* key : {"ssoManagedRoleIds", "ssoManagedTeamIds", "identities"}) {
    EXPECT_EQ(json[key], nlohmann::ordered_json::array()) << key;
  }
  EXPECT_EQ(json["scimManaged"], false);
  EXPECT_EQ(json["disabledByAdmin"], false);
  EXPECT_EQ(json["enabled"], true);

  const db::User fresh = add_user("fresh");
  EXPECT_TRUE(serialize_user_response(view_of(fresh))["lastLogin"].is_null());
}

TEST_F(UserViewTest, AuthSourceIsSsoOrLocal) {
  // Gives each user its own name, since usernames must be unique.
  int n = 0;
  // The stored value "system" is shown as "local", so the view does not simply pass the column on.
  for (const auto& [stored, shown] : std::vector<std::pair<std::string, std::string>>{
           {"sso", "sso"}, {"local", "local"}, {"system", "local"}}) {
    const db::User user = add_user("user" + std::to_string(n++));
    run("UPDATE users SET auth_source = $1 WHERE id = $2", stored, user.id);
    EXPECT_EQ(view_of(user).auth_source, shown) << stored;
  }
}

TEST_F(UserViewTest, TeamsAreWrittenAsSummariesWhenTheCallerFillsThem) {
  UserResponse view = view_of(add_user("ann"));
  view.team_ids = std::vector<std::string>{"t1"};
  // Holds two teams while team_ids holds one, so the test also shows that the serializer writes
  // each field as given and does not derive one from the other.
  view.teams = std::vector<TeamResponse>{{"t1", "Red", "About red"}, {"t2", "Blue", std::nullopt}};
  const auto json = serialize_user_response(view);
  EXPECT_EQ(json["teamIds"], nlohmann::ordered_json::array({"t1"}));
  // Comparing the text fixes the key order inside a team, and shows that a missing description is
  // written as null instead of being left out.
  EXPECT_EQ(json["teams"].dump(), R"([{"id":"t1","name":"Red","description":"About red"},)"
                                  R"({"id":"t2","name":"Blue","description":null}])");
}

TEST_F(UserViewTest, CompletionFillsTheDerivedFieldsOfEveryView) {
  const db::User ann = add_user("ann", true);  // manual administrator
  const db::User bob = add_user("bob");
  const db::User cid = add_user("cid");
  run("UPDATE users SET admin_source = 'manual' WHERE id = $1", bob.id);  // stale source
  run("UPDATE users SET enabled = FALSE, disabled_by_admin = TRUE WHERE id = $1", bob.id);

  const Uuid red = add_team("red");
  const Uuid blue = add_team("blue");
  add_membership(ann.id, red, "sso");
  add_membership(ann.id, blue, "manual");
  const Uuid approver = *Uuid::parse("00000000-0000-0000-0000-000000000001");
  const Uuid requester = *Uuid::parse("00000000-0000-0000-0000-000000000002");
  // Gives "ann" the approver role through SSO and the requester role by hand, and "bob" the
  // requester role through SSO. The same role must therefore show up as SSO-managed for one user
  // and not for the other.
  run("INSERT INTO user_roles (user_id, role_id, source) VALUES ($1, $2, 'sso'), "
      "($1, $3, 'manual'), ($4, $3, 'sso')",
      ann.id, approver, requester, bob.id);

  const Uuid okta = add_provider("okta");
  const Uuid azure = add_provider("azure");
  // Okta is inserted before azure, but the view is expected to list azure first, so the identities
  // do not come back in insertion order.
  run("INSERT INTO user_identities (id, user_id, provider_id, subject, email, last_login) VALUES "
      "(gen_random_uuid(), $1, $2, 'ann-okta', 'ann@okta.example.com', "
      "'2024-05-01 12:00:00.25+00'), (gen_random_uuid(), $1, $3, 'ann-azure', NULL, NULL)",
      ann.id, okta, azure);
  // An inactive link still counts as managed: scim_managed is true while scim_active is false.
  run("INSERT INTO scim_users (user_id, provider_id, user_name, active) VALUES ($1, $2, 'ann', "
      "FALSE)",
      ann.id, okta);
  run("INSERT INTO scim_users (user_id, provider_id, user_name, deleted_at) VALUES ($1, $2, "
      "'cid', now())",
      cid.id, okta);

  std::vector<UserResponse> views = {view_of(ann), view_of(bob), view_of(cid), view_of(bob)};
  // A view whose id cannot be parsed must be left as it is, without failing the call or holding up
  // the views around it.
  views[3].id = "not a uuid";
  const UserResponse untouched = views[3];
  ASSERT_TRUE(build_user_responses(views, pool_));

  const auto& a = views[0];
  EXPECT_EQ(a.admin_source, "manual");
  EXPECT_EQ(a.sso_managed_role_ids, std::vector<std::string>{approver.to_string()});
  EXPECT_EQ(a.sso_managed_team_ids, std::vector<std::string>{red.to_string()});
  EXPECT_EQ(a.identities,
            (std::vector<UserIdentityResponse>{
                {"azure", "ann-azure", std::nullopt, std::nullopt},
                {"okta", "ann-okta", "ann@okta.example.com", "2024-05-01T12:00:00.250+00:00"}}));
  EXPECT_TRUE(a.scim_managed);
  EXPECT_EQ(a.scim_provider_slug, "okta");
  EXPECT_EQ(a.scim_active, false);
  EXPECT_FALSE(a.disabled_by_admin);
  // Completion leaves both team fields unset, even though this user has two memberships. Filling
  // them is left to the caller.
  EXPECT_EQ(a.team_ids, std::nullopt);
  EXPECT_EQ(a.teams, std::nullopt);

  const auto& b = views[1];
  EXPECT_EQ(b.admin_source, std::nullopt);  // not an administrator, whatever the column holds
  EXPECT_EQ(b.sso_managed_role_ids, std::vector<std::string>{requester.to_string()});
  EXPECT_TRUE(b.sso_managed_team_ids.empty());
  EXPECT_TRUE(b.identities.empty());
  EXPECT_TRUE(b.disabled_by_admin);
  EXPECT_FALSE(b.enabled);
  EXPECT_FALSE(b.scim_managed);

  const auto& c = views[2];  // its SCIM link is deleted
  EXPECT_FALSE(c.scim_managed);
  EXPECT_EQ(c.scim_provider_slug, std::nullopt);
  EXPECT_EQ(c.scim_active, std::nullopt);

  EXPECT_EQ(views[3], untouched);

  const auto json = serialize_user_response(a);
  EXPECT_EQ(json["identities"][1].dump(),
            R"({"providerSlug":"okta","subject":"ann-okta","email":"ann@okta.example.com",)"
            R"("lastLogin":"2024-05-01T12:00:00.250+00:00"})");

  // One view alone completes the same way.
  UserResponse single = view_of(ann);
  ASSERT_TRUE(build_user_response(single, pool_));
  // Completing one view must agree with completing a batch, so a change to either path has to keep
  // the two results equal.
  EXPECT_EQ(single, a);
}

TEST_F(UserViewTest, NothingChangesWhenAQueryFailsAndAnEmptyListNeedsNoDatabase) {
  std::vector<UserResponse> none;
  // The null pool shows that an empty list returns success before the database is used.
  EXPECT_TRUE(build_user_responses(none, nullptr));

  const db::User ann = add_user("ann", true);
  std::vector<UserResponse> views = {view_of(ann)};
  const auto before = views;
  // Breaks just the SCIM lookup and leaves the other tables usable, so some of the derived data
  // can still be loaded.
  run("ALTER TABLE scim_users RENAME TO scim_users_gone");
  const auto outcome = build_user_responses(views, pool_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::DatabaseError);
  // The results must be gathered before any view is changed. If the administrator source were
  // written as soon as it was known, this view would differ from its copy.
  EXPECT_EQ(views, before);
}

}  // namespace
}  // namespace quorvel::logic::user_logic_test
