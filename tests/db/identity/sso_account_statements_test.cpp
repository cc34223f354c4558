// The statements that SSO sign-in and SCIM provisioning share to find and make accounts: the
// password-less insert, the case-blind user name and e-mail reads, the free user name search,
// and the provider's live SCIM records.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/identity/scim/scim_user_lookup.hpp"
#include "database/identity/user.hpp"
#include "database/identity/user_identity.hpp"
#include "db/user_fixture.hpp"
#include "logic/identity/account_naming.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::sso_account_statements_test {
namespace {

// Calls the account statements directly on the pool and compares what they return with rows set up
// by SQL. Much of it turns on letter case: the unique keys and external ids heed it, while the
// searches by user name and e-mail do not.
class SsoAccountStatementsTest : public UserDatabaseTest {
 protected:
  // Derives the e-mail from the name, so that distinct names never clash on the unique e-mail key.
  // The casts give $2 one type in both of its uses.
  void add_named(const std::string& username) {
    run("INSERT INTO users (id, username, first_name, last_name, email) VALUES ($1, $2::text, 'f', "
        "'l', $2::text || '@taken.test')",
        Uuid::v4(), username);
  }
};

TEST_F(SsoAccountStatementsTest, AnSsoAccountIsInsertedWithoutPasswordAndUniqueByName) {
  const Timestamp at = now();
  const auto user = db::insert_sso_user(*pool_, {.username = "Mixed.Case",
                                                 .first_name = " F ",
                                                 .last_name = "L",
                                                 .email = "Mixed@Example.com",
                                                 .last_login = at})
                        .value();
  // The values come back as given: letter case is kept, and so are the spaces around the first
  // name.
  EXPECT_EQ(user.username, "Mixed.Case");
  EXPECT_EQ(user.first_name, " F ");
  EXPECT_EQ(user.email, "Mixed@Example.com");
  EXPECT_EQ(user.password_hash, std::nullopt);
  EXPECT_FALSE(user.is_admin);
  EXPECT_FALSE(user.is_temporary_password);
  EXPECT_TRUE(user.enabled);
  EXPECT_EQ(user.auth_source, "sso");
  EXPECT_EQ(user.last_login, at);
  // COALESCE is needed because joining a NULL admin_source would make the whole text NULL and hide
  // the second half.
  EXPECT_EQ(scalar("SELECT COALESCE(admin_source, 'NULL') || '/' || disabled_by_admin::text FROM "
                   "users WHERE id = $1",
                   user.id),
            "NULL/false");
  // An account made without a sign-in time keeps none, instead of getting the time of the insert.
  EXPECT_EQ(db::insert_sso_user(*pool_, {.username = "scim", .email = "scim@example.com"})
                .value()
                .last_login,
            std::nullopt);

  struct Clash {
    std::string username;
    std::string email;
    std::string field;
  };
  // Each row repeats exactly one of the two unique values, so the error has to name that very
  // field.
  for (const auto& clash : std::vector<Clash>{{"Mixed.Case", "other@example.com", "username"},
                                              {"other", "Mixed@Example.com", "email"}}) {
    SCOPED_TRACE(clash.field);
    const auto refused =
        db::insert_sso_user(*pool_, {.username = clash.username, .email = clash.email});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ServiceError::already_exists(clash.field));
  }
  // The unique keys heed letter case; the name check does not.
  EXPECT_TRUE(db::insert_sso_user(*pool_, {.username = "mixed.case", .email = "mixed@example.com"}));
  // By now "Mixed.Case" and "mixed.case" are both stored, so the check may match two rows and
  // still has to give one plain answer.
  EXPECT_TRUE(db::username_taken(*pool_, "MIXED.CASE").value());
  // One letter short of a taken name: the whole name is compared, not its beginning.
  EXPECT_FALSE(db::username_taken(*pool_, "mixed.cas").value());
}

TEST_F(SsoAccountStatementsTest, TheOldestAccountWithTheEmailIsFoundWithoutRegardToCase) {
  // Finding nobody is a successful result with an empty value, not an error.
  EXPECT_EQ(db::find_oldest_user_by_email(*pool_, "nobody@example.com").value(), std::nullopt);
  const db::User older = add_user("pat");  // pat@example.com
  run("INSERT INTO users (id, username, first_name, last_name, email, created_at) VALUES ($1, "
      "'pat2', 'f', 'l', 'PAT@example.com', now() + interval '1 minute')",
      Uuid::v4());
  // Searches in a third spelling that equals neither stored one, so both accounts match and age
  // decides.
  EXPECT_EQ(db::find_oldest_user_by_email(*pool_, "Pat@EXAMPLE.com").value(), older);
}

TEST_F(SsoAccountStatementsTest, SystemClientsAndProviderIdentitiesAreRecognised) {
  const Uuid shadow = add_system_client_shadow_admin("robot");
  const db::User person = add_user("person");
  EXPECT_TRUE(db::is_system_client_id(*pool_, shadow).value());
  EXPECT_FALSE(db::is_system_client_id(*pool_, person.id).value());

  // The identity is made at one of two providers, which shows that the check heeds the provider
  // and not merely the user.
  const Uuid here = add_provider("here");
  const Uuid there = add_provider("there");
  db::insert_user_identity(*pool_, {.user_id = person.id,
                                    .provider_id = there,
                                    .subject = "s",
                                    .email = "p@example.com",
                                    .last_login = now()})
      .value();
  EXPECT_FALSE(db::user_has_provider_identity(*pool_, person.id, here).value());
  EXPECT_TRUE(db::user_has_provider_identity(*pool_, person.id, there).value());
  // A second identity of one subject at one provider is refused by its key.
  const auto twice = db::insert_user_identity(*pool_, {.user_id = shadow,
                                                       .provider_id = there,
                                                       .subject = "s",
                                                       .email = "r@example.com",
                                                       .last_login = now()});
  ASSERT_FALSE(twice.has_value());
  // The two inserts name different users and e-mails, so the clash comes from provider and subject
  // alone.
  EXPECT_EQ(twice.error(), ServiceError::already_exists("identity"));
}

TEST_F(SsoAccountStatementsTest, TheFirstFreeUsernameIsFoundWithoutRegardToCase) {
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string base;
    std::string expected;
  };
  const std::string hundred(100, 'h');
  // In the second case "jdoe" is held by "Jdoe" and "jdoe2" by "JDOE2", which leaves 3 as the
  // first free number. The names stay in the table from case to case, so the bases must not
  // overlap.
  const std::vector<Case> cases = {
      {"free base", {}, "free", "free"},
      {"base and base2 taken in other case", {"Jdoe", "JDOE2"}, "jdoe", "jdoe3"},
      {"a base of 100 characters keeps 99 before 2", {hundred}, hundred,
       std::string(99, 'h') + "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : c.taken) add_named(name);
    EXPECT_EQ(logic::unique_username_candidate(*pool_, c.base).value(), c.expected);
  }

  // Ten is the first number of two digits: 98 characters of the base before it.
  const std::string other(100, 'o');
  add_named(other);
  // Takes the numbers 2 to 9, each after 99 characters of the base, as the search itself would
  // form them. The next try is 10, and 98 + 2 characters again make 100.
  run("INSERT INTO users (id, username, first_name, last_name, email) SELECT gen_random_uuid(), "
      "left($1, 99) || n, 'f', 'l', 'o' || n || '@taken.test' FROM generate_series(2, 9) n",
      other);
  EXPECT_EQ(logic::unique_username_candidate(*pool_, other).value(), std::string(98, 'o') + "10");

  // With all thousand candidates taken: 91 characters, "-" and eight hexadecimal digits.
  const std::string base = std::string(95, 'b');
  add_named(base);
  // The base and the numbers 2 to 1000 make the thousand candidates. At 95 characters plus at most
  // four digits they reach 99, so left() cuts nothing here.
  run("INSERT INTO users (id, username, first_name, last_name, email) SELECT gen_random_uuid(), "
      "left($1, 100 - length(n::text)) || n, 'f', 'l', 'b' || n || '@taken.test' FROM "
      "generate_series(2, 1000) n",
      base);
  // Only the fallback shortens this base, from 95 to 91 characters: 91 + 1 + 8 = 100. Just the
  // form of the ending is checked, not its value.
  const std::string fallback = logic::unique_username_candidate(*pool_, base).value();
  ASSERT_EQ(fallback.size(), 100u);
  EXPECT_EQ(fallback.substr(0, 92), std::string(91, 'b') + "-");
  EXPECT_EQ(fallback.substr(92).find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(SsoAccountStatementsTest, TheProvidersLiveScimRecordsAreFoundByTheirKeys) {
  const Uuid provider = add_provider("corp");
  const Uuid other = add_provider("other");
  const auto record = [&](const Uuid& at, const db::User& user, const std::string& external_id,
                          const std::string& user_name, bool deleted,
                          const std::string& created = "0 seconds") {
    // The CASE has no ELSE, so a record that is not deleted gets a NULL deleted_at, which marks it
    // as live. The interval may be negative to date a record back.
    run("INSERT INTO scim_users (user_id, provider_id, external_id, user_name, deleted_at, "
        "created_at) VALUES ($1, $2, $3, $4, CASE WHEN $5 THEN now() END, now() + $6::interval)",
        user.id, at, external_id, user_name, deleted, created);
  };
  const db::User live = add_user("live");
  const db::User deleted = add_user("deleted");
  const db::User elsewhere = add_user("elsewhere");
  // One live record, one deleted at the same provider and one live at another, so each miss below
  // has a single cause.
  record(provider, live, "EXT-1", "Live.User", false);
  record(provider, deleted, "EXT-2", "deleted.user", true);
  record(other, elsewhere, "EXT-3", "elsewhere.user", false);

  // Reduces the record to its user id, so that a hit and a miss can be compared in one line.
  const auto by_external = [&](const std::string& value) {
    auto found = db::find_scim_user_by_external_id(*pool_, provider, value).value();
    return found ? std::optional<Uuid>(found->user_id) : std::nullopt;
  };
  const auto by_name = [&](const std::string& value) {
    auto found = db::find_scim_user_by_user_name(*pool_, provider, value).value();
    return found ? std::optional<Uuid>(found->user_id) : std::nullopt;
  };
  EXPECT_EQ(by_external("EXT-1"), live.id);
  // External ids are matched with their letter case, unlike the user names below.
  EXPECT_EQ(by_external("ext-1"), std::nullopt);
  EXPECT_EQ(by_external("EXT-2"), std::nullopt);
  EXPECT_EQ(by_external("EXT-3"), std::nullopt);
  EXPECT_EQ(by_name("LIVE.user"), live.id);
  EXPECT_EQ(by_name("deleted.user"), std::nullopt);
  EXPECT_EQ(by_name("elsewhere.user"), std::nullopt);

  // The first value() opens the result and the second the optional record inside it.
  const auto row = db::find_scim_user_by_external_id(*pool_, provider, "EXT-1").value().value();
  EXPECT_EQ(row.provider_id, provider);
  EXPECT_EQ(row.user_name, "Live.User");
  EXPECT_EQ(row.display_name, std::nullopt);
  EXPECT_FALSE(row.adopted);
  EXPECT_EQ(row.deleted_at, std::nullopt);

  // By the account's e-mail: of two live records the older one.
  const db::User twin_new = add_user("twin-new");
  const db::User twin_old = add_user("twin-old");
  // Upper-casing this address frees the lower-case spelling, which the next statement gives to the
  // other account. In the reverse order the unique key would refuse it.
  run("UPDATE users SET email = upper(email) WHERE id = $1", twin_new.id);
  run("UPDATE users SET email = $2 WHERE id = $1", twin_old.id, "twin-new@example.com");
  record(provider, twin_new, "EXT-4", "twin.new", false, "1 minute");
  // This account was added second but its SCIM record is dated two minutes before the other, so
  // the age of the record decides, not that of the account.
  record(provider, twin_old, "EXT-5", "twin.old", false, "-1 minute");
  EXPECT_EQ(db::find_scim_user_by_account_email(*pool_, provider, "Twin-New@example.com")
                .value()
                ->user_id,
            twin_old.id);
  // The account still has this address, but its record is deleted.
  EXPECT_EQ(db::find_scim_user_by_account_email(*pool_, provider, "deleted@example.com").value(),
            std::nullopt);
  // This record is live, but at the other provider.
  EXPECT_EQ(db::find_scim_user_by_account_email(*pool_, other, "live@example.com").value(),
            std::nullopt);
}

}  // namespace
}  // namespace quorvel::testing::sso_account_statements_test
