// The statements of SCIM user provisioning: the link of a new account and its unique keys, the
// locked reads of a link and an account, the soft delete, the removal of group memberships,
// the owner of an e-mail, the listing with every condition, and free user names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "database/identity/scim/scim_user_store.hpp"
#include "database/transaction.hpp"
#include "db/identity/sso/sso_fixture.hpp"
#include "logic/identity/account_naming.hpp"

namespace quorvel::testing::scim_user_store_test {
namespace {

using db::UserFilterAttribute;
using db::UserFilterCondition;

// Fixture for the single statements of user provisioning, with a short way to store a link and to
// read the SQL state out of an error.
class ScimUserStoreTest : public SsoDatabaseTest {
 protected:
  // Sets neither `adopted` nor `active`, so their defaults apply. The test of the locked reads
  // relies on the link being active.
  db::ScimUserRow insert(const db::User& user, const db::SsoProvider& provider,
                         const std::string& user_name,
                         std::optional<std::string> external_id = std::nullopt) {
    return db::insert_scim_user(*pool_, {.user_id = user.id,
                                         .provider_id = provider.id,
                                         .external_id = std::move(external_id),
                                         .user_name = user_name,
                                         .display_name = std::nullopt})
        .value();
  }

  // Gives an empty text for an error of another kind, so a comparison with "23505" fails with a
  // readable message and does not ask for a database failure that is not there.
  static std::string sqlstate(const ServiceError& error) {
    return error.kind() == ErrorKind::DatabaseError ? error.database_failure().sqlstate : "";
  }
};

// Covers three keys in turn: one link per account, one user name per provider in any case, and one
// external id per provider. It then shows when the values are free again.
TEST_F(ScimUserStoreTest, ALinkIsInsertedLiveAndItsUniqueKeysHold) {
  const auto corp = provider("corp");
  const auto other = provider("other");
  const auto alice = add_user("alice");
  const auto row = db::insert_scim_user(*pool_, {.user_id = alice.id,
                                                 .provider_id = corp.id,
                                                 .external_id = "ext-1",
                                                 .user_name = "Alice",
                                                 .display_name = "A",
                                                 .adopted = true,
                                                 .active = false})
                       .value();
  EXPECT_EQ(row.user_id, alice.id);
  EXPECT_TRUE(row.adopted);
  EXPECT_FALSE(row.deleted_at);
  // Read from the table because the inactive state has to reach the column. A boolean cast to text
  // gives "false", not the "f" seen in strings built with concat_ws.
  EXPECT_EQ(scalar("SELECT active::text FROM scim_users WHERE user_id = $1", alice.id), "false");

  struct Clash {
    std::string name;
    Uuid user;
    Uuid provider;
    std::string user_name;
    std::optional<std::string> external_id;
  };
  // Each entry breaks exactly one key. The first uses another provider and a new name, so only the
  // account repeats; the other two use new accounts and repeat either the name or the external id.
  for (const auto& clash : std::vector<Clash>{
           {"a second link of the account", alice.id, other.id, "x", std::nullopt},
           {"the name in another case", add_user("b").id, corp.id, "ALICE", std::nullopt},
           {"the external id", add_user("c").id, corp.id, "c", "ext-1"},
       }) {
    auto refused = db::insert_scim_user(
        *pool_, {.user_id = clash.user, .provider_id = clash.provider,
                 .external_id = clash.external_id, .user_name = clash.user_name});
    ASSERT_FALSE(refused.has_value()) << clash.name;
    EXPECT_EQ(sqlstate(refused.error()), "23505") << clash.name;
  }
  // Another provider, or a deleted holder, leaves the values free.
  insert(add_user("d"), other, "alice", "ext-1");
  // From here Alice's row no longer holds "Alice" and "ext-1" under corp, so the next insert can
  // take both, with the name in another case.
  run("UPDATE scim_users SET deleted_at = now() WHERE user_id = $1", alice.id);
  insert(add_user("e"), corp, "alice", "ext-1");
}

// Reads one account through both locking functions, which differ when nothing matches: one returns
// an error, the other an empty result.
TEST_F(ScimUserStoreTest, LockedReadsFindOnlyWhatTheyShould) {
  const auto corp = provider("corp");
  const auto other = provider("other");
  const auto alice = add_user("alice");
  insert(alice, corp, "Alice", "ext");
  // Only the account is disabled. The link stays active, so a read that mixed up the two states
  // would be caught below.
  run("UPDATE users SET enabled = FALSE, disabled_by_admin = TRUE WHERE id = $1", alice.id);

  auto tx = pool_->begin().value();
  const auto locked = db::lock_user_for_update(tx, alice.id).value();
  EXPECT_EQ(locked.user.id, alice.id);
  EXPECT_TRUE(locked.disabled_by_admin);
  // An unknown account is an error here, so a caller cannot go on without a row.
  auto missing = db::lock_user_for_update(tx, Uuid::v4());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

  // One row joins the link and the account: `user_name`, `external_id` and `active` come from the
  // link, `username`, `email` and the two disabling flags from the account.
  const auto joined = db::lock_scim_user_account(tx, corp.id, alice.id).value();
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->user_name, "Alice");
  EXPECT_EQ(joined->external_id, "ext");
  EXPECT_EQ(joined->email, "alice@example.com");
  EXPECT_EQ(joined->username, "alice");
  EXPECT_TRUE(joined->active);
  EXPECT_FALSE(joined->enabled);
  EXPECT_TRUE(joined->disabled_by_admin);
  // A link of another provider gives a successful empty result, unlike the missing account above.
  EXPECT_FALSE(db::lock_scim_user_account(tx, other.id, alice.id).value());
  // Releases the row locks. The update below runs on another connection and would wait for them
  // without end.
  ASSERT_TRUE(tx.commit().has_value());

  run("UPDATE scim_users SET deleted_at = now()");
  auto after = pool_->begin().value();
  // Run in a new transaction after the update, and empty because the link is now deleted although
  // its row exists.
  EXPECT_FALSE(db::lock_scim_user_account(after, corp.id, alice.id).value());
}

// First the link is marked deleted and a repeat refused, then the memberships are removed by their
// own function; they are added after the soft delete, so only that function can have removed them.
TEST_F(ScimUserStoreTest, ASoftDeleteHappensOnceAndMembershipsGoWithTheirIds) {
  const auto corp = provider("corp");
  const auto alice = add_user("alice");
  insert(alice, corp, "alice");
  const Timestamp first = parse_rfc3339("2026-03-04T05:06:07Z").value();
  ASSERT_TRUE(db::soft_delete_scim_user(*pool_, alice.id, first).has_value());
  // An hour later, so that a second write would move the stored times. It is refused with
  // NotFound, and the query below finds both columns still at the first time.
  auto again = db::soft_delete_scim_user(*pool_, alice.id, first + std::chrono::hours(1));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(scalar("SELECT (deleted_at = $1 AND updated_at = $1)::text FROM scim_users", first),
            "true");

  std::set<Uuid> groups;
  for (const char* name : {"a", "b", "c"}) {
    const Uuid group = add_scim_group(corp, name);
    join_scim_group(group, alice.id);
    groups.insert(group);
  }
  const auto removed = db::remove_user_group_memberships(*pool_, alice.id).value();
  // The number is checked apart from the set, because a set would hide an id returned twice. The
  // order of the ids is left open.
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_EQ(std::set<Uuid>(removed.begin(), removed.end()), groups);
  EXPECT_EQ(count("SELECT count(*) FROM scim_group_members"), 0);
  // With no membership left the call succeeds and returns an empty list.
  EXPECT_TRUE(db::remove_user_group_memberships(*pool_, alice.id).value().empty());
}

TEST_F(ScimUserStoreTest, AnEmailBelongsToAnotherUserInAnyLetterCase) {
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  // The last argument names the user who may hold the address. For Bob the address is Alice's and
  // taken; for Alice herself it is not. With nullopt nobody is exempt.
  EXPECT_TRUE(db::email_taken_by_other_user(*pool_, "ALICE@example.com", bob.id).value());
  EXPECT_FALSE(db::email_taken_by_other_user(*pool_, "ALICE@example.com", alice.id).value());
  EXPECT_TRUE(db::email_taken_by_other_user(*pool_, "alice@EXAMPLE.com", std::nullopt).value());
  EXPECT_FALSE(db::email_taken_by_other_user(*pool_, "carol@example.com", std::nullopt).value());
}

// Builds four links that differ in one respect each, then runs a table of filters over them and
// ends with the paging limits.
TEST_F(ScimUserStoreTest, TheListingMatchesEveryConditionWithBoundValues) {
  const auto corp = provider("corp");
  const auto other = provider("other");
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  const auto gone = add_user("gone");
  const auto elsewhere = add_user("elsewhere");
  insert(alice, corp, "Alice", "Ext-A");
  insert(bob, corp, "bob", std::nullopt);
  insert(gone, corp, "gone", "ext-g");
  // Has Alice's name and external id under another provider, so a filter that forgot the provider
  // would list one user too many.
  insert(elsewhere, other, "alice", "Ext-A");
  // Makes Bob's link the oldest, which puts him before Alice in the unfiltered listing although he
  // was inserted later.
  run("UPDATE scim_users SET created_at = now() - interval '1 hour' WHERE user_id = $1", bob.id);
  run("UPDATE scim_users SET deleted_at = now() WHERE user_id = $1", gone.id);
  // Bob gets an inactive link with an enabled account, and the next line gives Alice the reverse.
  // A filter on the wrong column would therefore return the wrong one of the two.
  run("UPDATE scim_users SET active = FALSE WHERE user_id = $1", bob.id);
  run("UPDATE users SET enabled = FALSE, disabled_by_admin = TRUE WHERE id = $1", alice.id);

  // `users` holds the expected ids in listing order, so a case checks the order as well as the
  // matches.
  struct Case {
    std::string name;
    std::vector<UserFilterCondition> conditions;
    std::vector<Uuid> users;
  };
  // Builds a condition with a text value; the cases on active pass a boolean instead.
  const auto text = [](UserFilterAttribute attribute, std::string value) {
    return UserFilterCondition{attribute, std::move(value)};
  };
  // All conditions of a case must hold together, so two different user names match nobody. Values
  // that cannot match, such as an id that is no UUID, a boolean for a name or text that looks like
  // SQL, give an empty page and not an error.
  const std::vector<Case> cases = {
      {"no condition: live users, oldest link first", {}, {bob.id, alice.id}},
      {"user name in any case", {text(UserFilterAttribute::UserName, "ALICE")}, {alice.id}},
      {"external id exactly", {text(UserFilterAttribute::ExternalId, "ext-a")}, {}},
      {"external id", {text(UserFilterAttribute::ExternalId, "Ext-A")}, {alice.id}},
      {"id in capitals", {text(UserFilterAttribute::Id, alice.id.to_string())}, {alice.id}},
      {"id in braces",
       {text(UserFilterAttribute::Id, "{" + text::to_upper_ascii(bob.id.to_string()) + "}")},
       {bob.id}},
      {"id after urn:uuid:", {text(UserFilterAttribute::Id, "urn:uuid:" + bob.id.to_string())}, {bob.id}},
      {"id that is no UUID", {text(UserFilterAttribute::Id, "x")}, {}},
      {"e-mail in any case", {text(UserFilterAttribute::Email, "BOB@Example.com")}, {bob.id}},
      {"the provider's active, not the account's enabled",
       {UserFilterCondition{UserFilterAttribute::Active, true}}, {alice.id}},
      {"inactive", {UserFilterCondition{UserFilterAttribute::Active, false}}, {bob.id}},
      {"manager matches nobody", {text(UserFilterAttribute::Manager, "m")}, {}},
      {"a value of the wrong kind matches nobody",
       {UserFilterCondition{UserFilterAttribute::UserName, true}}, {}},
      {"two values of one attribute", {text(UserFilterAttribute::UserName, "alice"),
                                       text(UserFilterAttribute::UserName, "bob")}, {}},
      {"a value that looks like SQL", {text(UserFilterAttribute::UserName, "x') OR TRUE --")}, {}},
  };
  for (const auto& c : cases) {
    const auto page = db::list_scim_user_page(*pool_, corp.id, c.conditions, 0, 10).value();
    std::vector<Uuid> listed;
    for (const auto& row : page.rows) listed.push_back(row.user_id);
    EXPECT_EQ(listed, c.users) << c.name;
    // With offset 0 and room for ten rows, the total must equal the number of rows listed.
    EXPECT_EQ(page.total, static_cast<std::int64_t>(c.users.size())) << c.name;
  }
  // Offset 1 passes over Bob, the oldest link. The total still counts both users, as it ignores
  // the paging.
  const auto skipped = db::list_scim_user_page(*pool_, corp.id, {}, 1, 10).value();
  ASSERT_EQ(skipped.rows.size(), 1u);
  EXPECT_EQ(skipped.rows[0].user_id, alice.id);
  EXPECT_EQ(skipped.total, 2);
  // PostgreSQL rejects a negative OFFSET, so the -4 cannot reach it as given. A limit of 0 returns
  // no rows but still the total.
  const auto none = db::list_scim_user_page(*pool_, corp.id, {}, -4, 0).value();
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(none.total, 2);
}

// Alice is in two groups of corp and one of another provider, Bob in one of corp, which shows the
// filter by provider and the order within a user.
TEST_F(ScimUserStoreTest, GroupsOfListedUsersComeOfTheProviderOnlyOldestFirst) {
  const auto corp = provider("corp");
  const auto other = provider("other");
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  const Uuid newer = add_scim_group(corp, "newer");
  const Uuid older = add_scim_group(corp, "older");
  const Uuid foreign = add_scim_group(other, "foreign");
  // "older" was created after "newer", so without this change the order by age would be the
  // reverse of what the names say.
  run("UPDATE scim_groups SET created_at = now() - interval '1 day' WHERE id = $1", older);
  for (const Uuid& group : {newer, older, foreign}) join_scim_group(group, alice.id);
  join_scim_group(newer, bob.id);

  const auto rows = db::load_scim_user_groups(*pool_, corp.id, {alice.id, bob.id}).value();
  std::vector<std::pair<Uuid, std::string>> got;
  for (const auto& row : rows) got.emplace_back(row.user_id, row.display_name);
  auto expected = std::vector<std::pair<Uuid, std::string>>{
      {alice.id, "older"}, {alice.id, "newer"}, {bob.id, "newer"}};
  // The rows are sorted by user id before the age of the group. The ids are generated, so either
  // user may come first and the expectation follows the actual order.
  if (bob.id < alice.id) expected = {{bob.id, "newer"}, {alice.id, "older"}, {alice.id, "newer"}};
  EXPECT_EQ(got, expected);
}

TEST_F(ScimUserStoreTest, AFreeUserNameIsTheFirstCandidateNoAccountHasInAnyCase) {
  // "Jo" is taken by "jo" and "Jo2" by "JO2", each in another case, so the first free candidate is
  // "Jo3". The result keeps the letters as they were asked for.
  add_user("jo");
  add_user("JO2");
  auto tx = pool_->begin().value();
  EXPECT_EQ(logic::unique_username_candidate(tx, "Jo").value(), "Jo3");
  EXPECT_EQ(logic::unique_username_candidate(tx, "fresh").value(), "fresh");

  // With the base and all its numbered forms taken, a random suffix within 100 characters.
  const std::string base(95, 'x');
  // Fills the candidates 1 to 1000: n = 1 is the bare base, n = 2 the base with "2" at 96
  // characters, n = 1000 the base with "1000" at 99. `tx` was begun earlier and must still see
  // these rows.
  run("INSERT INTO users (id, username, first_name, last_name, email) "
      "SELECT gen_random_uuid(), CASE WHEN n = 1 THEN $1 ELSE left($1, 100 - length(n::text)) || n "
      "END, 'f', 'l', 'u' || n || '@x.io' FROM generate_series(1, 1000) AS n",
      base);
  // 91 letters of the base, a hyphen and 8 hexadecimal digits make exactly 100, so the base of 95
  // is shortened by four to make room for the suffix.
  const std::string fallback = logic::unique_username_candidate(tx, base).value();
  EXPECT_EQ(fallback.size(), 100u);
  EXPECT_EQ(fallback.substr(0, 92), std::string(91, 'x') + "-");
  // npos means that no character after the hyphen falls outside the hexadecimal digits.
  EXPECT_EQ(fallback.substr(92).find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing::scim_user_store_test
