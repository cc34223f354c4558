// The SCIM user lookups a provisioning decides by: live and deleted links by user name and
// external id, a link of any state by its user, and a deleted link made live again.
#include <gtest/gtest.h>

#include <string>

#include "core/error.hpp"
#include "database/identity/scim/scim_user_lookup.hpp"
#include "database/transaction.hpp"
#include "db/identity/sso/sso_fixture.hpp"

namespace quorvel::testing::scim_user_lookup_test {
namespace {

// Fixture that writes links directly in the state a test needs, including deleted ones of a chosen
// age, without going through the functions that create and delete them.
class ScimUserLookupTest : public SsoDatabaseTest {
 protected:
  // A link of the user; `deleted_ago` makes it deleted that long ago.
  void link(const db::User& user, const db::SsoProvider& provider, const std::string& user_name,
            std::optional<std::string> external_id,
            std::optional<std::string> deleted_ago = std::nullopt) {
    // An empty `deleted_ago` arrives as NULL, and now() minus NULL is NULL, so the link is stored
    // with no deletion time and is live. "2 days" gives a time two days back.
    run("INSERT INTO scim_users (user_id, provider_id, user_name, external_id, deleted_at) "
        "VALUES ($1, $2, $3, $4, now() - $5::interval)",
        user.id, provider.id, user_name, external_id, deleted_ago);
  }
};

TEST_F(ScimUserLookupTest, DeletedLinksAreFoundByNameInAnyCaseAndByExactExternalId) {
  const auto corp = provider("corp");
  const auto other = provider("other");
  const auto older = add_user("older");
  const auto newer = add_user("newer");
  const auto live = add_user("live");
  const auto elsewhere = add_user("elsewhere");
  // Two deleted links may share both the name and the external id; the lookups then have to pick
  // one, and the differing ages make the choice certain.
  link(older, corp, "Alice", "ext-1", "2 days");
  link(newer, corp, "alice", "ext-1", "1 day");
  link(live, corp, "bob", "ext-2");
  link(elsewhere, other, "carol", "ext-3", "1 hour");

  // Neither stored spelling, "Alice" or "alice", equals the one asked for, so both rows match only
  // because case is ignored.
  auto by_name = db::find_deleted_scim_user_by_user_name(*pool_, corp.id, "ALICE").value();
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->user_id, newer.id);  // deleted last
  EXPECT_EQ(db::find_deleted_scim_user_by_external_id(*pool_, corp.id, "ext-1").value()->user_id,
            newer.id);
  // The external id is compared letter by letter, unlike the user name.
  EXPECT_FALSE(db::find_deleted_scim_user_by_external_id(*pool_, corp.id, "EXT-1").value());
  // Live links and other providers' links are not deleted links of this provider.
  EXPECT_FALSE(db::find_deleted_scim_user_by_user_name(*pool_, corp.id, "bob").value());
  EXPECT_FALSE(db::find_deleted_scim_user_by_external_id(*pool_, corp.id, "ext-2").value());
  EXPECT_FALSE(db::find_deleted_scim_user_by_user_name(*pool_, corp.id, "carol").value());

  // By user: whichever provider, deleted or not.
  auto any = db::find_scim_user_by_user_id(*pool_, elsewhere.id).value();
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->provider_id, other.id);
  EXPECT_TRUE(any->deleted_at.has_value());
  // A user without a link gives an empty result, not an error.
  EXPECT_FALSE(db::find_scim_user_by_user_id(*pool_, add_user("unlinked").id).value());
  EXPECT_TRUE(db::find_live_scim_user(*pool_, corp.id, live.id).value().has_value());
  // The link exists under this very provider and is rejected only because it is deleted.
  EXPECT_FALSE(db::find_live_scim_user(*pool_, corp.id, newer.id).value().has_value());
}

// Starts from a deleted link of another provider with every value set, so that a column the relink
// fails to overwrite shows up in the comparison.
TEST_F(ScimUserLookupTest, ARelinkMakesTheLinkLiveUnderTheProviderWithItsNewValues) {
  const auto corp = provider("corp");
  const auto other = provider("other");
  const auto user = add_user("user");
  link(user, other, "old", "old-ext", "1 day");
  // Needs no WHERE, since the table holds this one link. The creation time is moved a week back so
  // that a renewed one could not pass for the kept one.
  run("UPDATE scim_users SET created_at = now() - interval '1 week', display_name = 'Old'");
  const std::string created = scalar("SELECT created_at::text FROM scim_users");

  ASSERT_TRUE(db::relink_scim_user(*pool_, {.user_id = user.id,
                                            .provider_id = corp.id,
                                            .external_id = std::nullopt,
                                            .user_name = "New",
                                            .display_name = std::nullopt,
                                            .adopted = true,
                                            .active = false})
                  .has_value());
  // concat_ws skips NULL arguments, which would shift the fields, so COALESCE spells them out.
  // Expected: new provider and name, the old external id and display name cleared, adopted,
  // inactive, not deleted, created as before, updated just now.
  EXPECT_EQ(scalar("SELECT concat_ws('|', provider_id, COALESCE(external_id, 'NULL'), user_name, "
                   "COALESCE(display_name, 'NULL'), adopted, active, COALESCE(deleted_at::text, "
                   "'NULL'), created_at, updated_at > now() - interval '5 seconds') FROM "
                   "scim_users"),
            corp.id.to_string() + "|NULL|New|NULL|t|f|NULL|" + created + "|t");

  // A relink only changes a link that exists; for a user without one it reports NotFound and does
  // not create it.
  auto missing = db::relink_scim_user(*pool_, {.user_id = add_user("unlinked").id,
                                               .provider_id = corp.id,
                                               .user_name = "x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

  // Bringing back a name a live link of the provider holds in another case breaks the index.
  const auto taken = add_user("taken");
  // This link could be stored because it is deleted. "New" is live under corp by now, so reviving
  // the link as "NEW" collides.
  link(taken, corp, "dup", std::nullopt, "1 hour");
  auto revived = db::relink_scim_user(*pool_, {.user_id = taken.id,
                                               .provider_id = corp.id,
                                               .user_name = "NEW"});
  ASSERT_FALSE(revived.has_value());
  // Must hold before the next line, which reads details that belong to a database error.
  ASSERT_EQ(revived.error().kind(), ErrorKind::DatabaseError);
  // 23505 is PostgreSQL's code for a unique violation, so a caller can tell a name clash from
  // other database errors.
  EXPECT_EQ(revived.error().database_failure().sqlstate, "23505");
}

}  // namespace
}  // namespace quorvel::testing::scim_user_lookup_test
