// The user store, the SSO-sourced assignment statements and the identity store against a real
// database.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/time.hpp"
#include "database/identity/user.hpp"
#include "database/identity/user_identity.hpp"
#include "database/transaction.hpp"
#include "db/user_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::db::user_repository_test {
namespace {

using testing::UserDatabaseTest;

// Both source helpers go to the tables with plain SQL instead of through the repository under
// test, so a statement that writes the wrong source can't be covered up by the code that reads it
// back.
class UserRepositoryTest : public UserDatabaseTest {
 protected:
  // A null column comes back as the text "NULL", so tests compare strings and need no separate
  // null check.
  std::string admin_source(const Uuid& id) {
    return scalar("SELECT admin_source FROM users WHERE id = $1", id);
  }
  // Yields "manual", "sso" or, when the user is not in the team, "<no row>", so one comparison
  // covers both the presence of the membership and its source.
  std::string membership_source(const Uuid& user_id, const Uuid& team_id) {
    return scalar("SELECT source FROM user_teams WHERE user_id = $1 AND team_id = $2", user_id,
                  team_id);
  }
  // Keeps the order of the page, so comparing the result with a list of names checks the sorting
  // as well as the selection.
  std::vector<std::string> usernames(const UserPage& page) {
    std::vector<std::string> names;
    for (const auto& user : page.users) names.push_back(user.username);
    return names;
  }
};

// --- reading and writing one user ---------------------------------------------------------

TEST_F(UserRepositoryTest, InsertedUserIsReadBackByIdNameAndEmail) {
  // The five seconds of slack let the stored creation time lie slightly before this clock's
  // reading without failing the lower bound checked below.
  const Timestamp before = now() - std::chrono::seconds(5);
  // is_admin, enabled and the sign-in fields are left out here, so the assertions on them show
  // what a new row gets by default.
  const User stored = users_
                          .insert_user(NewUser{
                              .username = "ann",
                              .password_hash = "$argon2id$stub",
                              .first_name = "Ann",
                              .last_name = "Lee",
                              .email = "ann@example.com",
                              .mobile_number = "+44 20 7946 0000",
                              .is_temporary_password = true,
                          })
                          .value();
  EXPECT_EQ(stored.username, "ann");
  EXPECT_EQ(stored.password_hash, "$argon2id$stub");
  EXPECT_EQ(stored.mobile_number, "+44 20 7946 0000");
  EXPECT_FALSE(stored.is_admin);
  EXPECT_TRUE(stored.enabled);
  EXPECT_TRUE(stored.is_temporary_password);
  EXPECT_EQ(stored.auth_source, "local");
  EXPECT_EQ(stored.last_login, std::nullopt);
  EXPECT_GE(stored.created_at, before);
  // A new row carries one instant in both columns, so a later updated_at means that the row was
  // written again.
  EXPECT_EQ(stored.created_at, stored.updated_at);
  // A user who is not an administrator has a null source, not an empty string or "manual".
  EXPECT_EQ(admin_source(stored.id), "NULL");
  EXPECT_EQ(scalar("SELECT disabled_by_admin FROM users WHERE id = $1", stored.id), "f");

  // Each lookup is compared with the whole value returned by the insert, so a column mapped
  // differently in one of the three queries shows up here.
  EXPECT_EQ(users_.get_by_id(stored.id).value(), stored);
  EXPECT_EQ(users_.get_by_username("ann").value(), stored);
  EXPECT_EQ(users_.get_by_email("ann@example.com").value(), stored);
  // Microseconds survive the round trip through the database's text form.
  EXPECT_EQ(scalar("SELECT created_at = $1::timestamptz FROM users WHERE id = $2",
                   format_rfc3339(stored.created_at, Rfc3339Style::Z, Rfc3339Fraction::Micros),
                   stored.id),
            "t");
}

TEST_F(UserRepositoryTest, NewAdministratorsAreManualAdministrators) {
  const User admin = add_user("root", /*is_admin=*/true);
  EXPECT_TRUE(admin.is_admin);
  // The source matters later: an SSO revoke leaves an administrator marked "manual" alone, as
  // GrantAndRevokeTouchOnlyWhatSsoOwns checks.
  EXPECT_EQ(admin_source(admin.id), "manual");
}

// The error kind depends on the key: a missing id is not_found and carries the id, while a missing
// name or address is invalid_input with a fixed message. Callers that tell the two apart rely on
// this.
TEST_F(UserRepositoryTest, MissingUsersAreNotFoundByIdAndUnknownByNameOrEmail) {
  add_user("ann");
  const Uuid unknown = Uuid::v4();
  EXPECT_EQ(users_.get_by_id(unknown).error(), ServiceError::not_found(unknown));
  // Names and addresses match exactly, letter case included.
  for (const std::string name : {"Ann", "ann ", "nobody"}) {
    // "ann " with its trailing space must miss too, so the lookup may neither trim its argument
    // nor ignore padding.
    EXPECT_EQ(users_.get_by_username(name).error(), ServiceError::invalid_input("User not found"))
        << name;
  }
  EXPECT_EQ(users_.get_by_email("ANN@example.com").error(),
            ServiceError::invalid_input("User not found"));
}

// The failing column decides the error: a clash on the name reports "username", a clash on the
// address reports "email". Each insert below collides in just one of them, so the reported field
// is unambiguous.
TEST_F(UserRepositoryTest, TakenNameOrEmailIsReportedByField) {
  add_user("ann");
  const NewUser same_name{.username = "ann",
                          .password_hash = "x",
                          .first_name = "A",
                          .last_name = "B",
                          .email = "other@example.com"};
  EXPECT_EQ(users_.insert_user(same_name).error(), ServiceError::already_exists("username"));
  // The name is free and the address is the one the fixture gave to ann, so only the address can
  // clash.
  const NewUser same_email{.username = "bob",
                           .password_hash = "x",
                           .first_name = "A",
                           .last_name = "B",
                           .email = "ann@example.com"};
  EXPECT_EQ(users_.insert_user(same_email).error(), ServiceError::already_exists("email"));

  const User bob = add_user("bob");
  // An update reports a taken address in the same way as an insert does.
  EXPECT_EQ(users_.update_user({.id = bob.id, .email = "ann@example.com"}).error(),
            ServiceError::already_exists("email"));
  // The refused update must leave the old address in place.
  EXPECT_EQ(users_.get_by_id(bob.id)->email, "bob@example.com");
}

TEST_F(UserRepositoryTest, ExistenceTestsMatchExactlyAndCanLeaveTheOwnerOut) {
  const User ann = add_user("ann");
  const User bob = add_user("bob");
  EXPECT_TRUE(users_.username_exists("ann").value());
  EXPECT_FALSE(users_.username_exists("ANN").value());
  EXPECT_TRUE(users_.email_exists("ann@example.com").value());
  // The second argument leaves one user out of the search, so a user who keeps their own address
  // is not reported as a clash with themselves.
  EXPECT_FALSE(users_.email_exists("ann@example.com", ann.id).value());
  // Leaving out somebody else must not hide the real owner.
  EXPECT_TRUE(users_.email_exists("ann@example.com", bob.id).value());
  EXPECT_FALSE(users_.email_exists("nobody@example.com").value());
}

TEST_F(UserRepositoryTest, UpdateMergesThePresentFieldsOverTheStoredRow) {
  const User ann = users_
                       .insert_user({.username = "ann",
                                     .password_hash = "x",
                                     .first_name = "Ann",
                                     .last_name = "Lee",
                                     .email = "ann@example.com",
                                     .mobile_number = "+1 555 0100"})
                       .value();
  // Fields not named in the initializer stay empty, which means "keep the stored value" and not
  // "clear it". Here only last_name changes, and the phone number given at insertion survives.
  const User updated = users_.update_user({.id = ann.id, .last_name = "Smith"}).value();
  EXPECT_EQ(updated.first_name, "Ann");
  EXPECT_EQ(updated.last_name, "Smith");
  EXPECT_EQ(updated.email, "ann@example.com");
  EXPECT_EQ(updated.mobile_number, "+1 555 0100");
  EXPECT_TRUE(updated.enabled);
  // Equality is allowed because the two writes may fall on the same clock reading.
  EXPECT_GE(updated.updated_at, ann.updated_at);

  // The second update names only enabled, yet "Smith" from the first must remain: the merge starts
  // from the row as it is now, not from the values at insertion.
  const User disabled = users_.update_user({.id = ann.id, .enabled = false}).value();
  EXPECT_FALSE(disabled.enabled);
  EXPECT_EQ(disabled.last_name, "Smith");

  const Uuid unknown = Uuid::v4();
  EXPECT_EQ(users_.update_user({.id = unknown, .first_name = "X"}).error(),
            ServiceError::not_found(unknown));
}

// The caller never passes a source; it follows from the flag before and after. Turning the flag on
// writes "manual", turning it off clears the source whatever it was, and an update that leaves the
// flag as it is leaves the source too.
TEST_F(UserRepositoryTest, UpdateDerivesTheAdminSource) {
  struct Case {
    const char* name;
    bool admin_before;
    const char* source_before;  // nullptr: NULL
    // An empty value means that the update does not mention the flag at all, which differs from
    // confirming it with true.
    std::optional<bool> is_admin;
    std::string source_after;
  };
  // The confirmed rows guard against writing "manual" whenever is_admin is true. An SSO
  // administrator confirmed with true stays "sso"; otherwise an ordinary profile edit would take
  // the user out of reach of a later SSO revoke. A legacy administrator keeps a null source for
  // the same reason: the flag did not change.
  const Case cases[] = {
      {"promoted user", false, nullptr, true, "manual"},
      {"demoted manual admin", true, "manual", false, "NULL"},
      {"demoted sso admin", true, "sso", false, "NULL"},
      {"sso admin left alone", true, "sso", std::nullopt, "sso"},
      {"sso admin confirmed", true, "sso", true, "sso"},
      {"legacy admin confirmed", true, nullptr, true, "NULL"},
      {"user left alone", false, nullptr, std::nullopt, "NULL"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const User user = add_user("user" + std::to_string(n++));
    // The starting state is written directly because it includes combinations, such as an
    // administrator without a source, that the update under test does not produce.
    run("UPDATE users SET is_admin = $1, admin_source = $2 WHERE id = $3", c.admin_before,
        c.source_before ? std::optional<std::string>(c.source_before) : std::nullopt, user.id);
    const auto updated = users_.update_user({.id = user.id, .is_admin = c.is_admin});
    ASSERT_TRUE(updated) << c.name;
    // With an empty is_admin the expected flag is the one from before; for "sso admin left alone"
    // value_or gives true.
    EXPECT_EQ(updated->is_admin, c.is_admin.value_or(c.admin_before)) << c.name;
    EXPECT_EQ(admin_source(user.id), c.source_after) << c.name;
  }
}

TEST_F(UserRepositoryTest, UpdateCannotEnableAUserAnAdministratorDisabled) {
  const User ann = add_user("ann");
  // Both columns are set together: the marker is what distinguishes this user from one who is
  // merely disabled.
  run("UPDATE users SET enabled = FALSE, disabled_by_admin = TRUE WHERE id = $1", ann.id);
  // The harmless first_name travels with the forbidden enabled, so the check on the name below
  // shows that the update is refused as a whole and not applied in part.
  const auto outcome = users_.update_user({.id = ann.id, .first_name = "New", .enabled = true});
  EXPECT_EQ(outcome.error().kind(), ErrorKind::DatabaseError);
  const User stored = users_.get_by_id(ann.id).value();
  EXPECT_FALSE(stored.enabled);
  EXPECT_EQ(stored.first_name, ann.first_name);
}

TEST_F(UserRepositoryTest, UpdateRefusesTheShadowUserOfASystemClient) {
  const Uuid shadow = add_system_client_shadow_admin("deploy-bot");
  const User before = users_.get_by_id(shadow).value();
  // The request mixes a name change with a demotion, and the shadow user must keep both its name
  // and its flag. The message is compared in full, so changing its wording breaks this test.
  EXPECT_EQ(users_.update_user({.id = shadow, .first_name = "Changed", .is_admin = false}).error(),
            ServiceError::invalid_input(
                "system_client_user_immutable: system client identities cannot be updated "
                "through the users API; use the system client API"));
  EXPECT_EQ(users_.get_by_id(shadow).value(), before);
}

TEST_F(UserRepositoryTest, LastLoginAndPasswordWritesChangeOnlyTheirUser) {
  const User ann = add_user("ann");
  const User bob = add_user("bob");
  // The last digit is a single microsecond, so a write that rounded to milliseconds would store
  // .250 and fail the comparison below.
  const Timestamp at = *parse_rfc3339("2024-05-01T12:00:00.250001Z");
  ASSERT_TRUE(users_.set_last_login(ann.id, at));
  // The third argument sets is_temporary_password, which is checked below along with the hash.
  ASSERT_TRUE(users_.set_password(ann.id, "new-hash", true));
  const User stored = users_.get_by_id(ann.id).value();
  EXPECT_EQ(stored.last_login, at);
  EXPECT_EQ(stored.password_hash, "new-hash");
  EXPECT_TRUE(stored.is_temporary_password);
  // Bob must equal the value from his creation, which would expose an update without a proper
  // WHERE clause.
  EXPECT_EQ(users_.get_by_id(bob.id).value(), bob);

  // An id of no user changes nothing and is no failure.
  EXPECT_TRUE(users_.set_last_login(Uuid::v4(), at));
  EXPECT_TRUE(users_.set_password(Uuid::v4(), "x", false));
}

// --- team memberships ----------------------------------------------------------------------

TEST_F(UserRepositoryTest, ReplacingManualTeamsKeepsSsoMembershipsAndAdoptsListedOnes) {
  const User ann = add_user("ann");
  // The four teams cover the possible outcomes: a manual membership that is dropped, an SSO one
  // left alone, an SSO one that is listed, and a new one.
  const Uuid manual_old = add_team("manual-old");
  const Uuid sso_kept = add_team("sso-kept");
  const Uuid sso_listed = add_team("sso-listed");
  const Uuid fresh = add_team("fresh");
  add_membership(ann.id, manual_old, "manual");
  add_membership(ann.id, sso_kept, "sso");
  add_membership(ann.id, sso_listed, "sso");

  // The list names fresh twice; the duplicate must collapse into one membership instead of failing
  // on a repeated row.
  ASSERT_TRUE(users_.replace_manual_teams(ann.id, {sso_listed, fresh, fresh}));
  EXPECT_EQ(membership_source(ann.id, manual_old), "<no row>");
  EXPECT_EQ(membership_source(ann.id, sso_kept), "sso");
  // Listing a team that SSO had assigned turns the membership into a manual one, so a later SSO
  // removal no longer deletes it.
  EXPECT_EQ(membership_source(ann.id, sso_listed), "manual");
  EXPECT_EQ(membership_source(ann.id, fresh), "manual");
  // The three rows are sso_kept, sso_listed and fresh; manual_old is gone.
  EXPECT_EQ(scalar("SELECT count(*) FROM user_teams WHERE user_id = $1", ann.id), "3");

  // An empty list drops all manual memberships, including sso_listed, which became manual in the
  // step before. Only sso_kept is left, so the aggregate is a single "sso".
  ASSERT_TRUE(users_.replace_manual_teams(ann.id, {}));
  EXPECT_EQ(scalar("SELECT string_agg(source, ',') FROM user_teams WHERE user_id = $1", ann.id),
            "sso");
}

TEST_F(UserRepositoryTest, ReplacingWithAMissingTeamChangesNothing) {
  const User ann = add_user("ann");
  const Uuid kept = add_team("kept");
  const Uuid other = add_team("other");
  add_membership(ann.id, kept, "manual");
  // One id is valid and one belongs to no team. The replacement must be all or nothing: kept is
  // not listed but has to survive, and other is listed and valid but must not be added.
  const auto outcome = users_.replace_manual_teams(ann.id, {other, Uuid::v4()});
  EXPECT_EQ(outcome.error().kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(membership_source(ann.id, kept), "manual");
  EXPECT_EQ(membership_source(ann.id, other), "<no row>");

  // A user who does not exist fails in the same way, even though the team does exist.
  EXPECT_EQ(users_.replace_manual_teams(Uuid::v4(), {kept}).error().kind(),
            ErrorKind::DatabaseError);
}

TEST_F(UserRepositoryTest, TeamsOfUserAreOrderedByNameWhateverTheirSource) {
  const User ann = add_user("ann");
  // Teams and memberships are created in the order zeta, alpha, mid, so neither order of insertion
  // can pass for the order by name.
  const Uuid zeta = add_team("zeta");
  const Uuid alpha = add_team("alpha");
  const Uuid mid = add_team("mid");
  add_team("not a member");
  add_membership(ann.id, zeta, "manual");
  add_membership(ann.id, alpha, "sso");
  add_membership(ann.id, mid, "manual");
  const auto teams = users_.teams_of_user(ann.id).value();
  ASSERT_EQ(teams.size(), 3u);
  EXPECT_EQ(teams[0], (Team{alpha, "alpha", "About alpha"}));
  EXPECT_EQ(teams[1].id, mid);
  EXPECT_EQ(teams[2].id, zeta);
  // An unknown user yields an empty list, not an error.
  EXPECT_TRUE(users_.teams_of_user(Uuid::v4()).value().empty());
}

// --- listing -------------------------------------------------------------------------------

TEST_F(UserRepositoryTest, ListingPagesByUserName) {
  // Users are added from 12 down to 0, so insertion order can't be mistaken for sorting. The
  // two-digit padding makes text order equal numeric order; without it "user10" would sort before
  // "user2".
  for (int i = 12; i >= 0; --i) add_user(fmt::format("user{:02}", i));
  struct Case {
    std::int32_t page;
    std::int32_t size;
    std::vector<std::string> expected;
  };
  // With 13 users, page 5 of size 3 skips 12 rows and shows the last one, and page 6 skips 15 and
  // is empty. For page 2 with size 0 the size becomes 10, so the page skips 10 rows and shows the
  // last three.
  const Case cases[] = {
      {1, 3, {"user00", "user01", "user02"}},
      {2, 3, {"user03", "user04", "user05"}},
      {5, 3, {"user12"}},
      {6, 3, {}},
      // A page below 1 is the first page; a size below 1 is 10.
      {0, 2, {"user00", "user01"}},
      {-3, 2, {"user00", "user01"}},
      {2, 0, {"user10", "user11", "user12"}},
      {1,
       -1,
       {"user00", "user01", "user02", "user03", "user04", "user05", "user06", "user07", "user08",
        "user09"}},
      // Far pages compute their offset without overflowing.
      {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(), {}},
  };
  // In the last case the offset is 2147483646 times 2147483647, about 4.6e18. That fits in 64 bits
  // but not in 32, so the multiplication has to be done in the wider type.
  for (const auto& c : cases) {
    const auto page = users_.list_users(std::nullopt, std::nullopt, c.page, c.size);
    ASSERT_TRUE(page) << c.page << "/" << c.size << ": " << page.error().debug();
    EXPECT_EQ(usernames(*page), c.expected) << c.page << "/" << c.size;
    // The total counts the matching users and not the rows on the page, so it stays 13 even where
    // the page is empty.
    EXPECT_EQ(page->total, 13) << c.page << "/" << c.size;
  }
}

TEST_F(UserRepositoryTest, ListingFiltersByTeamAndCountsUsersNotMemberships) {
  const User ann = add_user("ann");
  const User bob = add_user("bob");
  add_user("cid");
  const Uuid red = add_team("red");
  const Uuid blue = add_team("blue");
  // Ann is in two teams, so a count over memberships without the team filter would include her
  // twice.
  add_membership(ann.id, red, "manual");
  add_membership(ann.id, blue, "manual");
  add_membership(bob.id, red, "sso");

  const auto red_page = users_.list_users(red, std::nullopt, 1, 10).value();
  EXPECT_EQ(usernames(red_page), (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(red_page.total, 2);
  const auto blue_page = users_.list_users(blue, std::nullopt, 1, 10).value();
  EXPECT_EQ(usernames(blue_page), (std::vector<std::string>{"ann"}));
  EXPECT_EQ(blue_page.total, 1);
  // A team id that does not exist is an empty result, not a failure.
  EXPECT_EQ(users_.list_users(Uuid::v4(), std::nullopt, 1, 10)->total, 0);

  // The two filters combine: a user has to be in the team and match the text, and the total
  // follows both.
  const auto red_search = users_.list_users(red, std::string("bo"), 1, 10).value();
  EXPECT_EQ(usernames(red_search), (std::vector<std::string>{"bob"}));
  EXPECT_EQ(red_search.total, 1);
}

TEST_F(UserRepositoryTest, SearchMatchesNamesWithoutCaseAndTakesWildcardsLiterally) {
  // The users come in near pairs that differ only where a wildcard would matter: carol_x and
  // caroly, dave% and dave1, and two last names with and without a backslash.
  add_user("alice", false, "Alice", "Walker");
  add_user("bob", false, "Robert", "O'Brien");
  add_user("carol_x", false, "Carol", "Hill");
  add_user("caroly", false, "Carolyn", "Hill");
  add_user("dave%", false, "Dave", "Stone");
  add_user("dave1", false, "Dave", "Stone");
  add_user("eve", false, "Eve", "back\\slash");
  add_user("evelyn", false, "Evelyn", "backslash");
  struct Case {
    std::string search;
    std::vector<std::string> expected;
  };
  // Unescaped in a LIKE pattern, "carol_" would also find caroly and "e%" would find anyone with
  // an e. The search "k\s" would lose its backslash and match "ks", finding evelyn instead of eve.
  // The empty search filters nothing out.
  const Case cases[] = {
      {"ALICE", {"alice"}},  // user name and first name, any case
      {"walk", {"alice"}},   // last name
      {"o'b", {"bob"}},      // quotes are plain text
      {"example.com", {}},   // the e-mail address is not searched
      {"_", {"carol_x"}},    // an underscore is an underscore
      {"carol_", {"carol_x"}},
      {"%", {"dave%"}},  // so is a percent sign
      {"e%", {"dave%"}},
      {"k\\s", {"eve"}},  // and a backslash
      {"", {"alice", "bob", "carol_x", "caroly", "dave%", "dave1", "eve", "evelyn"}},
  };
  for (const auto& c : cases) {
    const auto page = users_.list_users(std::nullopt, c.search, 1, 50);
    ASSERT_TRUE(page) << c.search << ": " << page.error().debug();
    EXPECT_EQ(usernames(*page), c.expected) << c.search;
    // The count must apply the same escaped search as the page; a total from a different filter
    // would break paging in the caller.
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.expected.size())) << c.search;
  }
}

// --- lookups for many users ----------------------------------------------------------------

TEST_F(UserRepositoryTest, LookupsForManyUsersAnswerOnlyTheListedOnes) {
  // Ann is a manual administrator, bob will be an SSO one, dan an administrator without a source
  // and cid no administrator at all, so each rule of the lookups has a user who breaks it.
  const User ann = add_user("ann", true);
  const User bob = add_user("bob", true);
  const User cid = add_user("cid");
  const User dan = add_user("dan", true);
  run("UPDATE users SET admin_source = 'sso' WHERE id = $1", bob.id);
  run("UPDATE users SET admin_source = NULL WHERE id = $1", dan.id);
  // A non-administrator whose row still holds a source is not reported.
  run("UPDATE users SET admin_source = 'manual' WHERE id = $1", cid.id);
  run("UPDATE users SET enabled = FALSE, disabled_by_admin = TRUE WHERE id IN ($1, $2)", bob.id,
      cid.id);
  const Uuid red = add_team("red");
  const Uuid blue = add_team("blue");
  add_membership(ann.id, red, "sso");
  add_membership(ann.id, blue, "sso");
  add_membership(bob.id, red, "manual");
  add_membership(cid.id, red, "sso");

  const std::vector<Uuid> listed = {ann.id, bob.id, dan.id, cid.id};
  // Dan is left out although he is an administrator, because his source is null; the caller has to
  // treat a missing entry as "no known source".
  auto sources = users_.admin_sources_of_users(listed).value();
  // Sorting by source gives a fixed order, "manual" before "sso", whereas the user ids differ from
  // run to run.
  std::ranges::sort(sources, {}, &UserAdminSource::admin_source);
  EXPECT_EQ(sources, (std::vector<UserAdminSource>{{ann.id, "manual"}, {bob.id, "sso"}}));

  auto disabled = users_.disabled_by_admin_of_users(listed).value();
  std::ranges::sort(disabled);
  // The order of this lookup is not part of the check, so both sides are sorted before they are
  // compared.
  auto expected_disabled = std::vector<Uuid>{bob.id, cid.id};
  std::ranges::sort(expected_disabled);
  EXPECT_EQ(disabled, expected_disabled);
  EXPECT_TRUE(users_.disabled_by_admin_of_users({ann.id}).value().empty());

  // Bob is listed but his membership is manual, and cid has an SSO membership but is not listed;
  // neither may appear.
  const auto pairs = users_.sso_team_ids_of_users({ann.id, bob.id}).value();
  auto expected_pairs = std::vector<TeamAssignment>{{ann.id, red}, {ann.id, blue}};
  std::ranges::sort(expected_pairs, [](const auto& a, const auto& b) {
    return std::tie(a.user_id, a.team_id) < std::tie(b.user_id, b.team_id);
  });
  // Here only the expected side was sorted, so the lookup itself must return its pairs ordered by
  // user id and then team id.
  EXPECT_EQ(pairs, expected_pairs);
  EXPECT_TRUE(users_.sso_team_ids_of_users({}).value().empty());
}

// Each step adds or changes one thing, so the answer turns true only at the end, when an ordinary
// administrator is enabled. Counting the shadow user would report a usable administrator where
// there is none.
TEST_F(UserRepositoryTest, EnabledAdminExistsIgnoresShadowUsersAndDisabledAdmins) {
  EXPECT_FALSE(users_.enabled_admin_exists().value());
  add_system_client_shadow_admin("deploy-bot");
  EXPECT_FALSE(users_.enabled_admin_exists().value());
  const User admin = add_user("root", true);
  run("UPDATE users SET enabled = FALSE WHERE id = $1", admin.id);
  EXPECT_FALSE(users_.enabled_admin_exists().value());
  run("UPDATE users SET enabled = TRUE WHERE id = $1", admin.id);
  EXPECT_TRUE(users_.enabled_admin_exists().value());
}

// --- SSO-sourced assignments ---------------------------------------------------------------

class SsoAssignmentTest : public UserRepositoryTest {};

TEST_F(SsoAssignmentTest, AddingLeavesManualMembershipsManualAndReportsOnlyInsertedRows) {
  const User ann = add_user("ann");
  const Uuid manual = add_team("manual");
  const Uuid already_sso = add_team("already-sso");
  const Uuid fresh = add_team("fresh");
  add_membership(ann.id, manual, "manual");
  add_membership(ann.id, already_sso, "sso");

  // The call runs inside a transaction here and straight on the pool further down; both are
  // accepted, and with a transaction the caller has to commit.
  auto tx = pool_->begin().value();
  // Of the four ids, one is already a manual membership, one already an SSO one and one is given
  // twice, so a single new row remains to be inserted and reported.
  const auto added = add_sso_teams(tx, ann.id, {manual, fresh, already_sso, fresh});
  ASSERT_TRUE(added) << added.error().debug();
  EXPECT_EQ(*added, std::vector<Uuid>{fresh});
  ASSERT_TRUE(tx.commit());
  EXPECT_EQ(membership_source(ann.id, manual), "manual");
  EXPECT_EQ(membership_source(ann.id, fresh), "sso");

  EXPECT_TRUE(add_sso_teams(*pool_, ann.id, {}).value().empty());

  auto ids = list_sso_team_ids(*pool_, ann.id).value();
  auto expected = std::vector<Uuid>{already_sso, fresh};
  std::ranges::sort(expected);
  // The ids come back sorted: only the expected side was put in order.
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(users_.sso_team_ids(ann.id).value(), expected);
}

TEST_F(SsoAssignmentTest, AddingAMissingTeamFailsWithoutPartialResult) {
  const User ann = add_user("ann");
  const Uuid team = add_team("team");
  // The existing team does not rescue the call: the caller gets an error and not a list naming
  // just that team.
  const auto outcome = add_sso_teams(*pool_, ann.id, {team, Uuid::v4()});
  EXPECT_EQ(outcome.error().kind(), ErrorKind::DatabaseError);
}

TEST_F(SsoAssignmentTest, RemovingDeletesOnlySsoRows) {
  const User ann = add_user("ann");
  const Uuid manual = add_team("manual");
  const Uuid sso = add_team("sso");
  const Uuid other = add_team("other");
  add_membership(ann.id, manual, "manual");
  add_membership(ann.id, sso, "sso");
  add_membership(ann.id, other, "sso");
  // A manual membership is skipped without an error, and the count of 0 is how the caller learns
  // that nothing was removed.
  EXPECT_EQ(remove_sso_teams(*pool_, ann.id, {manual}).value(), 0);
  // The result counts deleted rows, not ids asked for: of the three, one is manual and one is
  // unknown, which leaves 1.
  EXPECT_EQ(remove_sso_teams(*pool_, ann.id, {manual, sso, Uuid::v4()}).value(), 1);
  EXPECT_EQ(membership_source(ann.id, manual), "manual");
  EXPECT_EQ(membership_source(ann.id, sso), "<no row>");
  EXPECT_EQ(membership_source(ann.id, other), "sso");
}

TEST_F(SsoAssignmentTest, FindExistingTeamIdsDropsUnknownIds) {
  const Uuid red = add_team("red");
  const Uuid blue = add_team("blue");
  // Unknown ids are dropped silently, so the caller can filter a list before adding memberships,
  // which would fail on a missing team.
  auto found = find_existing_team_ids(*pool_, {red, Uuid::v4(), blue}).value();
  std::ranges::sort(found);
  auto expected = std::vector<Uuid>{red, blue};
  std::ranges::sort(expected);
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(find_existing_team_ids(*pool_, {}).value().empty());
}

TEST_F(SsoAssignmentTest, GrantAndRevokeTouchOnlyWhatSsoOwns) {
  struct Case {
    const char* name;
    bool admin_before;
    const char* source_before;
    bool granted;
    bool revoked;  // when revoking from the state before
  };
  // A grant takes effect only for a user who is not yet an administrator, and a revoke only for
  // one whose source is "sso". A null source counts as not owned by SSO, so a legacy administrator
  // is neither relabelled nor demoted.
  const Case cases[] = {
      {"user", false, nullptr, true, false},
      {"manual admin", true, "manual", false, false},
      {"legacy admin", true, nullptr, false, false},
      {"sso admin", true, "sso", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const User user = add_user("user" + std::to_string(n++));
    const std::optional<std::string> source =
        c.source_before ? std::optional<std::string>(c.source_before) : std::nullopt;
    // Grant and revoke are each tried from the same starting state. The old updated_at makes a
    // write visible, since a touched row no longer shows the year 2000.
    const auto reset = [&] {
      run("UPDATE users SET is_admin = $1, admin_source = $2, updated_at = '2000-01-01Z' WHERE "
          "id = $3",
          c.admin_before, source, user.id);
    };
    reset();
    EXPECT_EQ(get_admin_state(*pool_, user.id).value(), (AdminState{c.admin_before, source}))
        << c.name;

    // The returned flag says whether this call changed the row, not whether the user is an
    // administrator: for "manual admin" it is false although the user is one.
    EXPECT_EQ(grant_sso_admin(*pool_, user.id).value(), c.granted) << c.name;
    const AdminState after_grant = get_admin_state(*pool_, user.id).value();
    if (c.granted) {
      EXPECT_EQ(after_grant, (AdminState{true, "sso"})) << c.name;
      EXPECT_NE(scalar("SELECT updated_at FROM users WHERE id = $1", user.id),
                "2000-01-01 00:00:00+00")
          << c.name;
      // A second grant finds nothing to do.
      EXPECT_FALSE(grant_sso_admin(*pool_, user.id).value()) << c.name;
    } else {
      EXPECT_EQ(after_grant, (AdminState{c.admin_before, source})) << c.name;
    }

    // Without this second reset the revoke would meet the state left by the grant, and the "user"
    // case would wrongly find an SSO administrator to demote.
    reset();
    EXPECT_EQ(revoke_sso_admin(*pool_, user.id).value(), c.revoked) << c.name;
    const AdminState after_revoke = get_admin_state(*pool_, user.id).value();
    if (c.revoked) {
      // A revoke clears the source along with the flag, so no stale "sso" stays behind on an
      // ordinary user.
      EXPECT_EQ(after_revoke, (AdminState{false, std::nullopt})) << c.name;
      EXPECT_FALSE(revoke_sso_admin(*pool_, user.id).value()) << c.name;
    } else {
      EXPECT_EQ(after_revoke, (AdminState{c.admin_before, source})) << c.name;
    }
  }

  const Uuid unknown = Uuid::v4();
  // For an unknown user, reading the state is an error, while a grant just reports that nothing
  // changed.
  EXPECT_EQ(get_admin_state(*pool_, unknown).error(), ServiceError::not_found(unknown));
  EXPECT_FALSE(grant_sso_admin(*pool_, unknown).value());
}

// --- identities ----------------------------------------------------------------------------

class UserIdentityTest : public UserRepositoryTest {
 protected:
  // Inserts with SQL and a fixed last_login, which lets tests compare the timestamp exactly.
  // Without an email the column is null. Returns the new row's id, not the user's.
  Uuid add_identity(const Uuid& user_id, const Uuid& provider_id, const std::string& subject,
                    std::optional<std::string> email = std::nullopt) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO user_identities (id, user_id, provider_id, subject, email, last_login) "
        "VALUES ($1, $2, $3, $4, $5, '2024-05-01 12:00:00.25+00')",
        id, user_id, provider_id, subject, email);
    return id;
  }

  UserIdentityRepository identities_{pool_};
};

TEST_F(UserIdentityTest, FindsAnIdentityByExactSubject) {
  const User ann = add_user("ann");
  const Uuid provider = add_provider("okta");
  const Uuid id = add_identity(ann.id, provider, "Subject-1", "ann@idp.example.com");

  // The lookup has two layers: value() needs the query to succeed, and the optional inside tells
  // whether a row matched. No match is therefore not an error, as the two misses below show.
  const auto found = identities_.find_by_provider_subject(provider, "Subject-1").value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, id);
  EXPECT_EQ(found->user_id, ann.id);
  EXPECT_EQ(found->provider_id, provider);
  EXPECT_EQ(found->email, "ann@idp.example.com");
  EXPECT_EQ(found->last_login, *parse_rfc3339("2024-05-01T12:00:00.250Z"));

  EXPECT_FALSE(identities_.find_by_provider_subject(provider, "subject-1").value());
  // A subject is unique only within its provider, so the same text under another provider must not
  // match.
  EXPECT_FALSE(identities_.find_by_provider_subject(Uuid::v4(), "Subject-1").value());

  auto tx = pool_->begin().value();
  EXPECT_TRUE(find_identity_by_provider_subject(tx, provider, "Subject-1").value());
}

TEST_F(UserIdentityTest, IdentitiesAreListedByUserThenSlugThenSubject) {
  const User ann = add_user("ann");
  const User bob = add_user("bob");
  add_user("cid");
  const Uuid zulu = add_provider("zulu");
  const Uuid alpha = add_provider("alpha");
  // The rows go in as z1, s2, s1 and must come out as s1, s2, z1: by provider slug first and by
  // subject within it.
  add_identity(ann.id, zulu, "z1");
  add_identity(ann.id, alpha, "s2");
  add_identity(ann.id, alpha, "s1", "ann@alpha.example.com");
  add_identity(bob.id, zulu, "b1");

  const auto of_ann = identities_.identities_of_user(ann.id).value();
  ASSERT_EQ(of_ann.size(), 3u);
  EXPECT_EQ(of_ann[0], (UserIdentitySummary{ann.id, "alpha", "s1", "ann@alpha.example.com",
                                            *parse_rfc3339("2024-05-01T12:00:00.25Z")}));
  EXPECT_EQ(of_ann[1].subject, "s2");
  EXPECT_EQ(of_ann[2].provider_slug, "zulu");

  // Bob is passed first, but the result is ordered by user id and not by the order of the
  // argument.
  const auto all = identities_.identities_of_users({bob.id, ann.id}).value();
  ASSERT_EQ(all.size(), 4u);
  // Ids are generated at run time, so which user comes first is worked out here. This needs Uuid's
  // comparison to agree with the database's ordering of ids.
  const Uuid first = std::min(ann.id, bob.id);
  EXPECT_EQ(all[0].user_id, first);
  EXPECT_TRUE(std::ranges::is_sorted(all, [](const auto& a, const auto& b) {
    return std::tie(a.user_id, a.provider_slug, a.subject) <
           std::tie(b.user_id, b.provider_slug, b.subject);
  }));
  EXPECT_TRUE(identities_.identities_of_users({}).value().empty());

  // Deleting a provider takes its identities with it.
  run("DELETE FROM sso_providers WHERE id = $1", alpha);
  // Ann had two identities at alpha and one at zulu, so one is left.
  EXPECT_EQ(identities_.identities_of_user(ann.id).value().size(), 1u);
}

TEST_F(UserIdentityTest, OnlyUniqueViolationsBecomeIdentityConflicts) {
  const User ann = add_user("ann");
  const Uuid provider = add_provider("okta");
  add_identity(ann.id, provider, "s1");
  const std::string insert =
      "INSERT INTO user_identities (id, user_id, provider_id, subject) VALUES ($1, $2, $3, $4)";

  // The row gets a new id and repeats only the user, provider and subject, so the uniqueness of
  // the identity is violated and not that of the primary key.
  auto duplicate = pool_->exec(insert, Uuid::v4(), ann.id, provider, std::string("s1"));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(map_identity_error(duplicate.error()), ServiceError::already_exists("identity"));

  // This user id does not exist, and the subject is new so that no uniqueness rule can fail first.
  // The mapping must hand this error back unchanged; reporting it as a taken identity would
  // mislead the caller.
  auto dangling = pool_->exec(insert, Uuid::v4(), Uuid::v4(), provider, std::string("s2"));
  ASSERT_FALSE(dangling);
  EXPECT_EQ(map_identity_error(dangling.error()), dangling.error());
  EXPECT_EQ(map_identity_error(dangling.error()).kind(), ErrorKind::DatabaseError);
}

}  // namespace
}  // namespace quorvel::db::user_repository_test
