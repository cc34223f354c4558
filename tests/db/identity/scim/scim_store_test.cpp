// The SCIM tables as the token, status, group and alert reads and writes see them: the active
// rule of tokens at its boundary, the once-a-minute touches, live rows against deleted ones and
// the one warning per user of refused deactivations.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "database/identity/scim/scim_group.hpp"
#include "database/identity/scim/scim_provider_status.hpp"
#include "database/identity/scim/scim_token.hpp"
#include "database/identity/scim_user.hpp"
#include "database/transaction.hpp"
#include "db/identity/sso/sso_fixture.hpp"

namespace quorvel::testing::scim_store_test {
namespace {

using std::chrono::seconds;

// A whole second, so that the stored text and the value compare equal.
Timestamp at(std::int64_t unix_seconds) { return *from_unix_seconds(unix_seconds); }

// Fixture of the token, status, group and alert tests. Its helpers write rows straight into the
// tables and read columns back by SQL, so an assertion on a stored value does not depend on the
// read function being tested.
class ScimStoreTest : public SsoDatabaseTest {
 protected:
  // The hash is "hash-" plus the name, so a test knows it in advance: the token named "lasting" is
  // looked up as "hash-lasting". Without `expires` the token has no end.
  db::ScimTokenRow add_token(const Uuid& provider, const std::string& name,
                             std::optional<Timestamp> expires = std::nullopt) {
    return db::insert_scim_token(*pool_, db::NewScimToken{.provider_id = provider,
                                                           .name = name,
                                                           .token_hash = "hash-" + name,
                                                           .token_prefix = "qvscim_abcdef",
                                                           .created_by = std::nullopt,
                                                           .expires_at = expires})
        .value();
  }

  // Gives the time as text in whole epoch seconds, so it can be compared with std::to_string of
  // the number the test passed in.
  std::string last_used(const Uuid& token) {
    return scalar("SELECT extract(epoch FROM last_used_at)::bigint FROM scim_tokens WHERE id = $1",
                  token);
  }
  // The same reading for the provider's status row; both touches are held against one table of
  // expected values.
  std::string last_request(const Uuid& provider) {
    return scalar("SELECT extract(epoch FROM last_request_at)::bigint FROM scim_provider_status "
                  "WHERE provider_id = $1",
                  provider);
  }

  // Writes a refusal directly, dated back by `age`, a PostgreSQL interval such as "3 days". The
  // provider's id is only text inside the JSON metadata, so no foreign key ties the record to the
  // provider and it can outlive it.
  void block(const db::User& user, const std::string& provider_id, const std::string& age) {
    run("INSERT INTO activity_log (activity_type, entity_type, entity_id, description, metadata, "
        "created_at) VALUES ('scim_deactivation_blocked', 'user', $1, 'blocked', "
        "jsonb_build_object('provider_id', $2::text), now() - $3::interval)",
        user.id.to_string(), provider_id, age);
  }

  // Some calls go through these repositories and others through the free functions, all on the
  // same pool, so both routes see the same rows.
  db::ScimTokenRepository tokens_{pool_};
  db::ScimUserRepository scim_users_{pool_};
  db::ScimGroupRepository groups_{pool_};
};

// Three tokens around one instant show the rule: an expiry at `now`, one a second later, and none.
// Revocation then ends the last one in the same lookups and counts.
TEST_F(ScimStoreTest, ATokenIsActiveUntilItsExpiryOrRevocation) {
  const Uuid provider = add_provider("corp");
  const Timestamp now = at(2'000'000'000);
  const auto expiring = add_token(provider, "expiring", now);
  const auto lasting = add_token(provider, "lasting", now + seconds(1));
  const auto forever = add_token(provider, "forever");
  EXPECT_EQ(forever.token_prefix, "qvscim_abcdef");
  EXPECT_FALSE(forever.expires_at.has_value());

  // An expiry equal to the lookup time has passed.
  EXPECT_FALSE(db::find_scim_token_by_hash(*pool_, "hash-expiring", now).value().has_value());
  // Compares the whole row, expiry included, which works because the expiry is a whole second and
  // loses nothing in storage.
  EXPECT_EQ(tokens_.find_active_token_by_hash("hash-lasting", now).value(), lasting);
  // At `now` the lasting and the unlimited token count. One second earlier the expiring one has a
  // second left, which makes three.
  EXPECT_EQ(db::count_active_scim_tokens(*pool_, provider, now).value(), 2);
  EXPECT_EQ(db::count_active_scim_tokens(*pool_, provider, now - seconds(1)).value(), 3);

  // Revoked once: the second revocation, and one under another provider, change nothing.
  const Uuid other = add_provider("other");
  // The wrong provider is tried first, while the token is still active: had this call revoked it,
  // the next one would return false.
  EXPECT_FALSE(db::revoke_scim_token_row(*pool_, forever.id, other, now).value());
  EXPECT_TRUE(db::revoke_scim_token_row(*pool_, forever.id, provider, now).value());
  // Comes five seconds later so that a repeated write would show: the listing below expects
  // revoked_at to be still the first time.
  EXPECT_FALSE(db::revoke_scim_token_row(*pool_, forever.id, provider, now + seconds(5)).value());
  EXPECT_FALSE(db::revoke_scim_token_row(*pool_, Uuid::v4(), provider, now).value());
  EXPECT_FALSE(db::find_scim_token_by_hash(*pool_, "hash-forever", now).value().has_value());
  // Only "lasting" is left, as "expiring" has run out and "forever" is revoked.
  EXPECT_EQ(db::count_active_scim_tokens(*pool_, provider, now).value(), 1);

  // The list keeps revoked and expired tokens: newest first.
  run("UPDATE scim_tokens SET created_at = now() - (CASE name WHEN 'expiring' THEN 3 WHEN "
      "'lasting' THEN 2 ELSE 1 END) * interval '1 hour'");
  // The update set the creation times 3, 2 and 1 hours back, so the expected order is forever,
  // lasting, expiring, however close together the inserts were.
  auto listed = tokens_.list_scim_tokens(provider).value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, forever.id);
  EXPECT_EQ(listed[0].revoked_at, now);
  EXPECT_EQ(listed[1].id, lasting.id);
  EXPECT_EQ(listed[2].id, expiring.id);
  EXPECT_TRUE(tokens_.list_scim_tokens(other).value().empty());
}

// The token touch and the provider touch get the same series of times, since both follow the same
// rule for when to write.
TEST_F(ScimStoreTest, TouchesWriteAtMostOnceAMinuteAndNeverGoBack) {
  const Uuid provider = add_provider("corp");
  const auto token = add_token(provider, "t");
  const std::int64_t t0 = 2'000'000'000;
  // `offset` is the time of the touch and `stored` the time expected in the row afterwards, both
  // in seconds after t0.
  struct Step {
    std::int64_t offset;
    std::int64_t stored;
  };
  // 59 seconds later changes nothing, 61 seconds later stores; an older time never wins.
  const std::vector<Step> steps = {{0, 0}, {59, 0}, {61, 61}, {30, 61}, {122, 122}};
  // The steps build on each other, as the rows are not reset. After 61 is stored, 30 is older and
  // leaves it alone, and 122 is 61 seconds later and is written.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.offset);
    // A touch that writes nothing still succeeds: the step at 59 seconds has to pass here although
    // the stored time stays at 0.
    ASSERT_TRUE(db::touch_scim_token_used(*pool_, token.id, at(t0 + step.offset)).has_value());
    ASSERT_TRUE(db::touch_scim_provider_request(*pool_, provider, at(t0 + step.offset)).has_value());
    EXPECT_EQ(last_used(token.id), std::to_string(t0 + step.stored));
    EXPECT_EQ(last_request(provider), std::to_string(t0 + step.stored));
  }

  // The first touch of a provider that only has a recorded error fills its request time.
  const Uuid erring = add_provider("erring");
  run("INSERT INTO scim_provider_status (provider_id, last_error_at, last_error) VALUES ($1, "
      "now(), '400 invalidValue: bad')",
      erring);
  // The row exists but its request time is NULL. A comparison with NULL is not true in SQL, so an
  // age check alone would never fill it; the recorded error must also survive the write.
  ASSERT_TRUE(db::touch_scim_provider_request(*pool_, erring, at(t0)).has_value());
  auto status = scim_users_.get_provider_status(erring).value();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->last_request_at, at(t0));
  EXPECT_EQ(status->last_error, "400 invalidValue: bad");
  EXPECT_TRUE(status->last_error_at.has_value());
  // A provider without a status row is a successful read with an empty result, not an error.
  EXPECT_FALSE(scim_users_.get_provider_status(add_provider("silent")).value().has_value());
  // The other way round: a provider that was only touched has a row, with no error in it.
  auto first = scim_users_.get_provider_status(provider).value();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->last_error.has_value());
}

// Follows one name through its life: taken by Alice, refused to Carol while that row lives, and
// given to Carol once the row is marked deleted.
TEST_F(ScimStoreTest, DeletedScimUsersAreNeitherCountedNorFoundAndFreeTheirName) {
  const auto corp = provider("corp");
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  const auto carol = add_user("carol");
  run("INSERT INTO scim_users (user_id, provider_id, user_name, external_id) VALUES ($1, $2, "
      "'Alice', 'ext-a'), ($3, $2, 'bob', NULL)",
      alice.id, corp.id, bob.id);
  EXPECT_EQ(scim_users_.count_active_scim_users(corp.id).value(), 2);
  auto found = scim_users_.get_active_scim_user(corp.id, alice.id).value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->user_name, "Alice");
  EXPECT_EQ(found->external_id, "ext-a");
  // Alice's link is live but belongs to corp, so asking under another provider finds nothing.
  EXPECT_FALSE(scim_users_.get_active_scim_user(provider("other").id, alice.id).value());

  // A name that differs only in case is taken while the first row lives.
  EXPECT_FALSE(pool_->exec("INSERT INTO scim_users (user_id, provider_id, user_name) VALUES ($1, "
                           "$2, 'ALICE')",
                           carol.id, corp.id)
                   .has_value());
  // The row stays in the table and only gets a deletion time. That alone takes it out of the count
  // and the lookup and lets the insert of 'ALICE' below succeed.
  run("UPDATE scim_users SET deleted_at = now() WHERE user_id = $1", alice.id);
  EXPECT_EQ(scim_users_.count_active_scim_users(corp.id).value(), 1);
  EXPECT_FALSE(scim_users_.get_active_scim_user(corp.id, alice.id).value().has_value());
  run("INSERT INTO scim_users (user_id, provider_id, user_name) VALUES ($1, $2, 'ALICE')",
      carol.id, corp.id);
  // Bob and Carol; Alice's deleted row is still stored but not counted.
  EXPECT_EQ(scim_users_.count_active_scim_users(corp.id).value(), 2);

  // Deleted or live, of any provider: the user rows that exist are share-locked in order.
  auto tx = pool_->begin().value();
  // An id without a SCIM row is left out of the result and does not make the call fail.
  const Uuid nobody = Uuid::v4();
  // The ids go in unsorted and come back sorted, Alice's deleted row among them. One fixed order
  // of locking is what keeps transactions with overlapping sets from waiting for each other in a
  // circle.
  auto locked = db::lock_scim_user_rows(tx, {carol.id, nobody, alice.id, bob.id}).value();
  std::vector<Uuid> expected = {alice.id, bob.id, carol.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(locked, expected);
}

TEST_F(ScimStoreTest, GroupSummariesOrderByNameThenIdAndCountMembers) {
  const auto corp = provider("corp");
  const auto other = provider("other");
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  // Two groups share a name on purpose, so only the id can decide between them.
  const Uuid ops1 = add_scim_group(corp, "ops");
  const Uuid ops2 = add_scim_group(corp, "ops", "ext-ops");
  const Uuid admins = add_scim_group(corp, "admins");
  add_scim_group(other, "elsewhere");
  join_scim_group(ops1, alice.id);
  join_scim_group(ops1, bob.id);
  join_scim_group(admins, bob.id);

  // The limit is far above the three groups of corp; "elsewhere" is missing because it belongs to
  // the other provider, not because of a cut.
  auto summaries = db::list_scim_group_summaries(*pool_, corp.id, 1000).value();
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(summaries[0].group.id, admins);
  EXPECT_EQ(summaries[0].member_count, 1);
  // std::minmax returns references, which is fine here since ops1 and ops2 live to the end of the
  // test; passing temporaries would leave them dangling.
  const auto [low, high] = std::minmax(ops1, ops2);
  EXPECT_EQ(summaries[1].group.id, low);
  EXPECT_EQ(summaries[2].group.id, high);
  // Which "ops" comes first depends on the generated ids. If ops1 is the lower one it stands at
  // index 1, otherwise at 2.
  EXPECT_EQ(summaries[low == ops1 ? 1 : 2].member_count, 2);
  // A group without members must still be listed, with a count of 0.
  EXPECT_EQ(summaries[low == ops2 ? 1 : 2].member_count, 0);
  EXPECT_EQ(summaries[low == ops2 ? 1 : 2].group.external_id, "ext-ops");
  // With three groups a limit of 2 really cuts the list, while the count below takes no limit and
  // says 3.
  EXPECT_EQ(db::list_scim_group_summaries(*pool_, corp.id, 2).value().size(), 2u);
  EXPECT_EQ(groups_.count_scim_groups(corp.id).value(), 3);
  EXPECT_EQ(groups_.count_scim_groups(add_provider("empty")).value(), 0);

  EXPECT_EQ(groups_.get_scim_group(corp.id, admins).value()->display_name, "admins");
  // The group exists, but its id alone is not enough: the provider has to match too.
  EXPECT_FALSE(groups_.get_scim_group(other.id, admins).value().has_value());
  std::vector<Uuid> members = {alice.id, bob.id};
  std::sort(members.begin(), members.end());
  EXPECT_EQ(db::list_scim_group_member_ids(*pool_, ops1).value(), members);

  {
    // The block ends this transaction before the deletes below. They run on another connection of
    // the pool and would otherwise wait for the lock held on ops1.
    auto tx = pool_->begin().value();
    // Groups of another provider are not locked; those found come in id order.
    auto locked = db::lock_scim_groups(tx, corp.id, {ops2, admins, ops1, Uuid::v4()}).value();
    std::vector<Uuid> ids;
    for (const auto& group : locked) ids.push_back(group.id);
    std::vector<Uuid> expected = {ops1, ops2, admins};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    EXPECT_TRUE(db::lock_scim_groups(tx, other.id, {ops1}).value().empty());
  }

  // Deleting under the wrong provider must leave the group in place, or the next call could not
  // return true. A second delete finds nothing and returns false, not an error.
  EXPECT_FALSE(db::delete_scim_group(*pool_, other.id, ops1).value());
  EXPECT_TRUE(db::delete_scim_group(*pool_, corp.id, ops1).value());
  EXPECT_FALSE(db::delete_scim_group(*pool_, corp.id, ops1).value());
  // ops1 had two members, whose rows have to go together with the group.
  EXPECT_EQ(count("SELECT count(*) FROM scim_group_members WHERE group_id = $1", ops1), 0);
}

// Each user stands for one rule: "twice" for one row per user, "old" for the time window,
// "disabled" for accounts already off, "orphan" for a provider that no longer exists.
TEST_F(ScimStoreTest, BlockedDeactivationsAreOnePerStillEnabledUserNewestFirst) {
  const auto corp = provider("corp");
  const auto gone = provider("gone");
  const auto twice = add_user("twice");
  const auto old = add_user("old");
  const auto disabled = add_user("disabled");
  const auto orphan = add_user("orphan");
  block(twice, corp.id.to_string(), "3 days");
  block(twice, corp.id.to_string(), "1 hour");
  // Eight days is just outside the seven days asked for below.
  block(old, corp.id.to_string(), "8 days");
  block(disabled, corp.id.to_string(), "2 hours");
  // The record is recent enough, so only the disabled account can be the reason it is missing from
  // the list.
  run("UPDATE users SET enabled = FALSE WHERE id = $1", disabled.id);
  block(orphan, gone.id.to_string(), "2 days");
  // The refusal stays behind, and its listing has an empty slug where the provider was.
  run("DELETE FROM sso_providers WHERE id = $1", gone.id);

  auto rows = scim_users_.list_blocked_deactivations(now() - std::chrono::hours(24 * 7)).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].user_id, twice.id);
  EXPECT_EQ(rows[0].username, "twice");
  EXPECT_EQ(rows[0].provider_slug, "corp");
  // Tells the two records of "twice" apart: the one an hour old passes, the one three days old
  // would not.
  EXPECT_LT(now() - rows[0].blocked_at, std::chrono::hours(2));
  EXPECT_EQ(rows[1].user_id, orphan.id);
  EXPECT_FALSE(rows[1].provider_slug.has_value());
}

}  // namespace
}  // namespace quorvel::testing::scim_store_test
