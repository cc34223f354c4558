// The SCIM user transactions below HTTP: the three outcomes of a creation and the refusals of
// adoption, a recycled user name that must not bring back another person's account, the record
// of refused deactivations (once per user and day, also when two are refused at once), and the
// last two administrators deactivated at once.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "database/identity/scim/scim_user_store.hpp"
#include "database/transaction.hpp"
#include "db/identity/sso/sso_fixture.hpp"
#include "logic/identity/scim/scim_user_tx.hpp"

namespace quorvel::testing::scim_user_tx_test {
namespace {

using logic::ScimEmail;
using logic::ScimUserValues;

// The given and family names are fixed, which is why the account strings expected below contain
// "Given|Family". A test varies only what decides the outcome: name, address, external id and
// active state.
ScimUserValues values_of(const std::string& user_name, const std::string& email,
                         std::optional<std::string> external_id = std::nullopt,
                         bool active = true) {
  return ScimUserValues{.user_name = user_name,
                        .external_id = std::move(external_id),
                        .display_name = std::nullopt,
                        .given_name = "Given",
                        .family_name = "Family",
                        .emails = {ScimEmail{email, "work", true}},
                        .active = active};
}

// Fixture that runs the create and delete transactions as the provider "corp" and condenses the
// resulting account and link into one line of text each.
class ScimUserTxTest : public SsoDatabaseTest {
 protected:
  // GoogleTest runs this before each test body, so `corp_` is set by the time caller() and link()
  // use it.
  void SetUp() override { corp_ = provider("corp"); }

  logic::ScimCaller caller() const {
    return {.provider_slug = corp_.slug, .provider_id = corp_.id, .token_id = token_};
  }

  // Commits only when the creation succeeded. After a refusal the transaction ends without a
  // commit, so nothing written before the refusal remains.
  logic::ScimResult<logic::ScimCreated> create(const ScimUserValues& values) {
    auto tx = pool_->begin().value();
    const auto who = caller();
    auto created = logic::create_scim_user_tx({tx, activities_, who}, values);
    if (created) {
      EXPECT_TRUE(tx.commit().has_value());
    }
    return created;
  }

  // Opens a transaction of its own and commits only on success, like create(). That lets the last
  // test call it from two threads at once.
  logic::ScimResult<void> remove(const Uuid& user) {
    auto tx = pool_->begin().value();
    const auto who = caller();
    auto deleted = logic::delete_scim_user_tx({tx, activities_, who}, user, now());
    if (deleted) {
      EXPECT_TRUE(tx.commit().has_value());
    }
    return deleted;
  }

  // A missing password hash is written out as 'NULL', because concat_ws would drop the field and
  // shift the rest. Booleans appear as t or f.
  std::string account(const Uuid& user) {
    return scalar("SELECT concat_ws('|', username, first_name, last_name, email, enabled, "
                  "COALESCE(password_hash, 'NULL'), auth_source, is_admin) FROM users WHERE id = $1",
                  user);
  }

  // Six fields: whether the link is corp's, user name, external id, adopted, active, and whether
  // it is live. "t|bob|NULL|f|f|t" is an inactive but undeleted link that was not adopted.
  std::string link(const Uuid& user) {
    return scalar("SELECT concat_ws('|', provider_id = $2, user_name, COALESCE(external_id, "
                  "'NULL'), adopted, active, deleted_at IS NULL) FROM scim_users WHERE user_id = $1",
                  user, corp_.id);
  }

  // Uses the user's own id as the subject, so identities of different users do not collide.
  void give_identity(const Uuid& user, const db::SsoProvider& provider) {
    run("INSERT INTO user_identities (id, user_id, provider_id, subject) VALUES ($1, $2, $3, $4)",
        Uuid::v4(), user, provider.id, user.to_string());
  }

  db::SsoProvider corp_;
  // Stands only for the id the caller reports; it comes back in the metadata of the activity
  // records.
  Uuid token_ = Uuid::v4();
};

TEST_F(ScimUserTxTest, ANewUserGetsAPasswordlessAccountAndACreatedRecord) {
  // Occupies the account name, so the new user has to get a numbered one.
  add_user("alice");
  const auto created = create(values_of(" Alice ", "alice.w@corp.io", "ext-1")).value();
  EXPECT_FALSE(created.existing_account);
  EXPECT_EQ(account(created.user_id), "Alice2|Given|Family|alice.w@corp.io|t|NULL|sso|f");
  // The link keeps the name exactly as sent, spaces included, whereas the account name was made
  // from the trimmed form: " Alice " became "Alice2".
  EXPECT_EQ(link(created.user_id), "t| Alice |ext-1|f|t|t");
  const auto records = activities_of(created.user_id.to_string(), "scim_user_created");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].actor_name, "scim:corp");
  // The actor is the provider by name; there is no user account behind it, so the id is empty.
  EXPECT_FALSE(records[0].actor_id);
  EXPECT_EQ(records[0].description, "SCIM provider 'corp' created user 'Alice2'");
  // Compares the whole object, so an additional key in the metadata would fail as well.
  EXPECT_EQ(*records[0].metadata, (nlohmann::json{{"provider_id", corp_.id.to_string()},
                                                  {"token_id", token_.to_string()}}));

  // Inactive from the start: the account is made and disabled in the same transaction.
  const auto inactive = create(values_of("bob", "bob@corp.io", std::nullopt, false)).value();
  EXPECT_EQ(account(inactive.user_id), "bob|Given|Family|bob@corp.io|f|NULL|sso|f");
  EXPECT_EQ(link(inactive.user_id), "t|bob|NULL|f|f|t");
  EXPECT_EQ(activities_of(inactive.user_id.to_string(), "scim_user_created").size(), 1u);

  // The provider's own live users keep their names and external ids.
  for (const auto& [values, detail] : std::vector<std::pair<ScimUserValues, std::string>>{
           {values_of("BOB", "other@corp.io"), "userName is already in use"},
           {values_of("carol", "carol@corp.io", "ext-1"), "externalId is already in use"}}) {
    // "BOB" meets bob's link, which still holds its name although it is inactive, and "ext-1"
    // belongs to the first user. Each is refused with its own message.
    auto refused = create(values);
    ASSERT_FALSE(refused.has_value()) << detail;
    EXPECT_EQ(refused.error(), logic::ScimError::uniqueness(detail));
  }
}

// Deletion keeps the account and disables it, which is what allows a later creation to return the
// same id.
TEST_F(ScimUserTxTest, ADeletedUserComesBackByExternalIdOrByAnUnclaimedName) {
  const auto created = create(values_of("alice", "alice@corp.io", "ext-1")).value();
  ASSERT_TRUE(remove(created.user_id).has_value());
  // The first 30 characters end in "alice@corp.", enough to show that name and address outlived
  // the deletion.
  EXPECT_EQ(account(created.user_id).substr(0, 30), "alice|Given|Family|alice@corp.");
  EXPECT_EQ(scalar("SELECT enabled::text FROM users WHERE id = $1", created.user_id), "false");

  // Same external id, another user name: the same account, enabled again.
  const auto back = create(values_of("alice.new", "alice@corp.io", "ext-1")).value();
  // The external id decides, even though the user name sent is a different one.
  EXPECT_EQ(back.user_id, created.user_id);
  EXPECT_TRUE(back.existing_account);
  EXPECT_EQ(link(back.user_id), "t|alice.new|ext-1|f|t|t");
  const auto reactivated = activities_of(back.user_id.to_string(), "scim_user_reactivated");
  ASSERT_EQ(reactivated.size(), 1u);
  // Names the account, which is still "alice"; the new user name "alice.new" went to the link
  // only, as the line above shows.
  EXPECT_EQ(reactivated[0].description, "SCIM provider 'corp' relinked and reactivated user 'alice'");
  // Just the two values that differ are listed; the names and the e-mail were sent unchanged.
  EXPECT_EQ((*reactivated[0].metadata)["changed"],
            (nlohmann::json{"userName", "active"}));

  // By user name only when the deleted link knew no external id or the same one.
  const auto nameless = create(values_of("dana", "dana@corp.io")).value();
  ASSERT_TRUE(remove(nameless.user_id).has_value());
  // Neither the deleted link nor the new values have an external id, so the name alone decides,
  // and its case does not matter.
  EXPECT_EQ(create(values_of("DANA", "dana@corp.io")).value().user_id, nameless.user_id);
}

// Two people get the same user name one after the other, and only their external ids tell them
// apart.
TEST_F(ScimUserTxTest, ARecycledUserNameDoesNotBringBackAnotherPersonsAccount) {
  const auto first = create(values_of("sam", "sam.one@corp.io", "person-1")).value();
  ASSERT_TRUE(remove(first.user_id).has_value());

  const auto second = create(values_of("sam", "sam.two@corp.io", "person-2")).value();
  EXPECT_NE(second.user_id, first.user_id);
  EXPECT_FALSE(second.existing_account);
  // The disabled account still occupies "sam", so the second person becomes "sam2".
  EXPECT_EQ(account(second.user_id), "sam2|Given|Family|sam.two@corp.io|t|NULL|sso|f");
  // The first person's link must stay deleted and the account disabled; a match by name alone
  // would have revived both.
  EXPECT_EQ(scalar("SELECT (deleted_at IS NOT NULL)::text FROM scim_users WHERE user_id = $1",
                   first.user_id),
            "true");
  EXPECT_EQ(scalar("SELECT enabled::text FROM users WHERE id = $1", first.user_id), "false");
}

TEST_F(ScimUserTxTest, OnlyAnSsoAccountOfThisProviderIsAdopted) {
  const auto other = provider("other");
  const auto member = add_user("member");
  // The stored address differs in case from the one sent below, so adoption has to match it
  // regardless of case.
  run("UPDATE users SET auth_source = 'sso', email = 'Member@Corp.io' WHERE id = $1", member.id);
  give_identity(member.id, corp_);
  const auto adopted = create(values_of("m", "member@corp.io", "ext-m")).value();
  EXPECT_EQ(adopted.user_id, member.id);
  EXPECT_TRUE(adopted.existing_account);
  // The fourth field is t here: the link is marked as adopted, unlike the links of accounts that
  // SCIM created.
  EXPECT_EQ(link(member.id), "t|m|ext-m|t|t|t");
  const auto records = activities_of(member.id.to_string(), "scim_user_adopted");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].description, "SCIM provider 'corp' took over user 'member'");
  EXPECT_EQ((*records[0].metadata)["changed"], (nlohmann::json{"name"}));

  // `prepare` puts a fresh account into the state that rules out adoption.
  struct Case {
    std::string name;
    std::function<void(const db::User&)> prepare;
  };
  // The administrator and the user linked elsewhere also get what the adopted member had, an SSO
  // source and an identity at corp, so only the added condition can cause the refusal.
  const std::vector<Case> cases = {
      {"a local password account", [](const db::User&) {}},
      {"an identity of another provider only",
       [&](const db::User& user) {
         run("UPDATE users SET auth_source = 'sso' WHERE id = $1", user.id);
         give_identity(user.id, other);
       }},
      {"an administrator",
       [&](const db::User& user) {
         run("UPDATE users SET auth_source = 'sso', is_admin = TRUE WHERE id = $1", user.id);
         give_identity(user.id, corp_);
       }},
      {"a live link of another provider",
       [&](const db::User& user) {
         run("UPDATE users SET auth_source = 'sso' WHERE id = $1", user.id);
         give_identity(user.id, corp_);
         link_scim(user.id, other);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto user = add_user("case" + std::to_string(++n));
    c.prepare(user);
    const long before = activity_count();
    // The user name is new and no external id is sent, so the address is the only thing pointing
    // to the existing account.
    auto refused = create(values_of("u" + std::to_string(n), user.email));
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error(), logic::email_not_managed_error()) << c.name;
    // A refused adoption leaves no trace in the activity log.
    EXPECT_EQ(activity_count(), before) << c.name;
  }
}

// The limit of one record must hold for calls in a row and for two at the same moment, when
// neither can count on the other's record being there yet.
TEST_F(ScimUserTxTest, ARefusedDeactivationIsRecordedOncePerUserAndDay) {
  const auto admin = add_user("root", true);
  const logic::ScimError refusal{409, std::nullopt, "last enabled admin", std::nullopt};
  // Starts two threads with the same refusal. get() waits for both and passes on an exception, so
  // the records are counted only after both calls are done.
  auto record_at_once = [&] {
    std::vector<std::future<void>> running;
    for (int i = 0; i < 2; ++i) {
      running.push_back(std::async(std::launch::async, [&] {
        logic::record_blocked_scim_deactivation(pool_, activities_, caller(), refusal, admin.id);
      }));
    }
    for (auto& one : running) one.get();
  };
  record_at_once();
  const auto records = activities_of(admin.id.to_string(), "scim_deactivation_blocked");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].description, "SCIM provider 'corp' could not deactivate user " +
                                        admin.id.to_string() + ": last enabled admin");
  EXPECT_EQ(records[0].actor_name, "scim:corp");

  // Not another within a day, from another provider either; a day later again.
  logic::record_blocked_scim_deactivation(pool_, activities_,
                                          {"other", add_provider("other"), Uuid::v4()}, refusal,
                                          admin.id);
  // Even another reason for the refusal adds no record: what counts is the user and the day.
  logic::record_blocked_scim_deactivation(
      pool_, activities_, caller(), logic::ScimError::uniqueness("value already in use"), admin.id);
  EXPECT_EQ(activities_of(admin.id.to_string(), "scim_deactivation_blocked").size(), 1u);
  // Moves the existing record just beyond a day, so the next pair of calls may add one again, and
  // only one: the count goes from 1 to 2.
  run("UPDATE activity_log SET created_at = now() - interval '25 hours'");
  record_at_once();
  EXPECT_EQ(activities_of(admin.id.to_string(), "scim_deactivation_blocked").size(), 2u);
}

// Either deletion would be allowed alone. If both checked for another enabled administrator before
// either had committed, both could pass and none would be left.
TEST_F(ScimUserTxTest, OfTheLastTwoAdministratorsDeletedAtOnceOneStays) {
  std::vector<Uuid> admins;
  for (const char* name : {"one", "two"}) {
    const auto created = create(values_of(name, std::string(name) + "@corp.io")).value();
    // The right is given after the creation, so the two are ordinary SCIM users that became
    // administrators.
    run("UPDATE users SET is_admin = TRUE WHERE id = $1", created.user_id);
    admins.push_back(created.user_id);
  }
  // Without this, an enabled account named "admin" would be a third administrator and both
  // deletions could succeed.
  run("UPDATE users SET enabled = FALSE WHERE username = 'admin'");
  std::vector<std::future<logic::ScimResult<void>>> running;
  for (const Uuid& id : admins) {
    // The id is captured by value, since the loop variable changes while the thread may still be
    // running.
    running.push_back(std::async(std::launch::async, [this, id] { return remove(id); }));
  }
  int refused = 0;
  for (auto& one : running) {
    auto outcome = one.get();
    if (!outcome) {
      ++refused;
      EXPECT_EQ(outcome.error(),
                (logic::ScimError{409, std::nullopt, "last enabled admin", std::nullopt}));
    }
  }
  // Exactly one is refused; which of the two depends on timing and is left open.
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE is_admin AND enabled"), 1);
}

}  // namespace
}  // namespace quorvel::testing::scim_user_tx_test
