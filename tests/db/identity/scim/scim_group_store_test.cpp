// The writes of SCIM group changes and the steps around them, on real transactions: new rows,
// renames, memberships added and removed as sets, the member values that name users, the proof
// that members are live SCIM users of the provider with its share locks holding off a
// concurrent SCIM user deletion, and the group activity record.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "database/identity/scim/scim_group.hpp"
#include "database/identity/scim/scim_group_store.hpp"
#include "database/transaction.hpp"
#include "db/identity/sso/sso_fixture.hpp"
#include "support/eventually.hpp"
#include "logic/identity/scim/scim_group_steps.hpp"
#include "logic/identity/scim/scim_user_tx.hpp"

namespace quorvel::testing::scim_group_store_test {
namespace {

using logic::ScimMemberIdSet;

// Takes its argument by value, so the caller's vector keeps its order. It serves both sides of a
// comparison, so no test depends on the order in which the store returns ids, and it puts lists of
// several ids in ascending order before they are passed to an add or remove.
std::vector<Uuid> sorted(std::vector<Uuid> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

class ScimGroupStoreTest : public SsoDatabaseTest {
 protected:
  void SetUp() override { corp_ = provider("corp"); }

  // Reuses the fixture's token_ rather than a new id on each call, so a test can compare the
  // recorded token with the one it passed in.
  logic::ScimCaller caller() const {
    return {.provider_slug = corp_.slug, .provider_id = corp_.id, .token_id = token_};
  }

  // A user provisioned by the provider, live unless deleted.
  Uuid scim_user(const std::string& name, const db::SsoProvider& of, bool deleted = false) {
    // The account comes first because the link refers to its id. The deleted flag goes to the link
    // alone, so a soft-deleted SCIM user here still has its account.
    const auto user = add_user(name);
    link_scim(user.id, of, deleted);
    return user.id;
  }

  long locks_waiting() {
    // Counts every session of this database that is blocked on a lock, whoever owns it. The tests
    // wait for exactly 1, so each may have only one blocked thread at that moment; a second one
    // would make the count 2 and the wait fail.
    return count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                 "wait_event_type = 'Lock'");
  }

  db::SsoProvider corp_;
  Uuid token_ = Uuid::v4();
};

TEST_F(ScimGroupStoreTest, GroupRowsAreCreatedAndRenamedWithTheirTimes) {
  auto tx = pool_->begin().value();
  // Both inserts share one transaction and the same name and external id, so a uniqueness rule on
  // either column would fail the second.
  const auto first = db::insert_scim_group(tx, corp_.id, "ops", std::string("ext")).value();
  // Neither name nor external id is unique.
  const auto second = db::insert_scim_group(tx, corp_.id, "ops", std::string("ext")).value();
  ASSERT_TRUE(tx.commit().has_value());
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.provider_id, corp_.id);
  EXPECT_EQ(first.display_name, "ops");
  EXPECT_EQ(first.external_id, "ext");
  EXPECT_EQ(first.created_at, first.updated_at);
  // In the text form, eight digits, a hyphen, four digits and a hyphen fill positions 1 to 14, so
  // position 15 is the UUID's version digit; 4 means a random id.
  EXPECT_EQ(scalar("SELECT substr(id::text, 15, 1) FROM scim_groups WHERE id = $1", first.id), "4");

  // Moves updated_at behind created_at. The later check that created_at < updated_at can then hold
  // only if the rename itself writes a new time.
  run("UPDATE scim_groups SET updated_at = now() - interval '1 hour' WHERE id = $1", first.id);
  auto rename = pool_->begin().value();
  // The missing external id is written as NULL and does not mean "leave as it is": the row held
  // "ext" before and is expected to hold NULL afterwards.
  EXPECT_EQ(db::update_scim_group(rename, first.id, "Ops", std::nullopt).value(), 1u);
  // A group that is gone changes nothing and is no error.
  EXPECT_EQ(db::update_scim_group(rename, Uuid::v4(), "x", std::nullopt).value(), 0u);
  // PostgreSQL's now() stays at the transaction's start time, so reading it here, before the
  // commit, gives the very value the update should have stored. Read from another transaction it
  // would differ.
  const std::string tx_time = rename.exec("SELECT now()::text").value()[0][0].c_str();
  ASSERT_TRUE(rename.commit().has_value());
  // concat_ws skips NULL arguments, so without the COALESCE a cleared external id would vanish
  // from the string instead of showing as a field of its own.
  EXPECT_EQ(scalar("SELECT concat_ws('|', display_name, COALESCE(external_id, 'NULL'), "
                   "updated_at = $2::timestamptz, created_at < updated_at) FROM scim_groups WHERE id = $1",
                   first.id, tx_time),
            "Ops|NULL|t|t");
}

TEST_F(ScimGroupStoreTest, MembershipsChangeAsSetsAndReportOnlyWhatChanged) {
  const Uuid alice = scim_user("alice", corp_);
  const Uuid bob = scim_user("bob", corp_);
  const Uuid carol = scim_user("carol", corp_);
  const Uuid group = add_scim_group(corp_, "ops");
  join_scim_group(group, alice);

  auto tx = pool_->begin().value();
  // Alice already is a member: she is left as she is and not reported.
  EXPECT_EQ(sorted(db::add_scim_group_members(tx, group, sorted({alice, bob, carol})).value()),
            sorted({bob, carol}));
  // Repeating an add and adding nobody both succeed with an empty result, so a caller can take the
  // returned ids as exactly the memberships that are new.
  EXPECT_TRUE(db::add_scim_group_members(tx, group, {bob}).value().empty());
  EXPECT_TRUE(db::add_scim_group_members(tx, group, {}).value().empty());
  // Someone who is no member is ignored.
  EXPECT_EQ(sorted(db::remove_scim_group_members(tx, group, sorted({alice, Uuid::v4(), carol}))
                       .value()),
            sorted({alice, carol}));
  // Alice was removed by the previous call in this same transaction, so a repeated removal reports
  // nobody.
  EXPECT_TRUE(db::remove_scim_group_members(tx, group, {alice}).value().empty());
  ASSERT_TRUE(tx.commit().has_value());
  // Reads through the pool after the commit, so it sees stored rows: alice, bob and carol were
  // members, and alice and carol were removed.
  EXPECT_EQ(db::list_scim_group_member_ids(*pool_, group).value(), std::vector<Uuid>{bob});

  // An account that does not exist is a database error, not a silent skip.
  auto failing = pool_->begin().value();
  // A failed statement aborts its PostgreSQL transaction, so this case has one of its own that is
  // not committed.
  EXPECT_FALSE(db::add_scim_group_members(failing, group, {Uuid::v4()}).has_value());
}

TEST_F(ScimGroupStoreTest, MemberValuesNameUsersInEveryFormOfAnId) {
  const Uuid id = Uuid::parse("6ba7b810-9dad-41d1-80b4-00c04fd430c8").value();
  // Sorts below the other id, so a request that names it second shows whether the result is
  // reordered.
  const Uuid other = Uuid::parse("00000000-0000-4000-8000-000000000001").value();
  struct Case {
    std::string name;
    std::vector<std::string> values;
    std::optional<ScimMemberIdSet> ids;  // none: refused
  };
  // The four spellings must collapse into one element. One value that is no id refuses the whole
  // list, even beside a valid one, and surrounding white space is not trimmed.
  const std::vector<Case> cases = {
      {"none", {}, ScimMemberIdSet{}},
      {"hyphenated", {"6ba7b810-9dad-41d1-80b4-00c04fd430c8"}, ScimMemberIdSet{id}},
      {"one id in four forms and two cases",
       {"6BA7B810-9DAD-41D1-80B4-00C04FD430C8", "6ba7b8109dad41d180b400c04fd430c8",
        "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-41d1-80b4-00c04fd430c8"},
       ScimMemberIdSet{id}},
      {"ascending whatever the request's order",
       {"6ba7b810-9dad-41d1-80b4-00c04fd430c8", "00000000-0000-4000-8000-000000000001"},
       ScimMemberIdSet{other, id}},
      {"a user name", {"6ba7b810-9dad-41d1-80b4-00c04fd430c8", "alice"}, std::nullopt},
      {"an e-mail address", {"alice@corp.io"}, std::nullopt},
      {"white space around an id", {" 6ba7b810-9dad-41d1-80b4-00c04fd430c8"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = logic::collect_scim_member_ids(c.values);
    if (c.ids) {
      ASSERT_TRUE(ids.has_value());
      EXPECT_EQ(*ids, *c.ids);
    } else {
      ASSERT_FALSE(ids.has_value());
      // Compares the whole error. The detail is the same text the check against the database
      // gives, so a malformed value and an unknown user read alike to the client.
      EXPECT_EQ(ids.error(), logic::ScimError::bad_request("invalidValue",
                                                           "members must be users of this provider"));
    }
  }
}

TEST_F(ScimGroupStoreTest, OnlyLiveScimUsersOfTheProviderAreMembers) {
  const auto other = provider("other");
  const Uuid live = scim_user("live", corp_);
  const Uuid inactive = scim_user("inactive", corp_);
  // Deactivates the SCIM user without deleting it; such a user must still be accepted as a member.
  run("UPDATE scim_users SET active = FALSE WHERE user_id = $1", inactive);
  const Uuid deleted = scim_user("deleted", corp_, true);
  const Uuid foreign = scim_user("foreign", other);
  const Uuid local = add_user("local").id;
  struct Case {
    std::string name;
    ScimMemberIdSet members;
    bool accepted;
  };
  // The refused sets that also hold the live user show that one bad member fails the whole set,
  // while an empty set passes.
  const std::vector<Case> cases = {
      {"nobody", {}, true},
      {"live and deactivated users of the provider", {live, inactive}, true},
      {"a soft-deleted SCIM user", {live, deleted}, false},
      {"a SCIM user of another provider", {foreign, live}, false},
      {"a local account", {local}, false},
      {"no account at all", {Uuid::v4()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = pool_->begin().value();
    auto checked = logic::check_scim_members_live(tx, corp_.id, c.members);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      EXPECT_EQ(checked.error().detail, "members must be users of this provider");
    }
  }
}

TEST_F(ScimGroupStoreTest, TheMemberCheckAndAConcurrentScimUserDeletionExcludeEachOther) {
  const Uuid alice = scim_user("alice", corp_);
  const Uuid bob = scim_user("bob", corp_);
  const Uuid group = add_scim_group(corp_, "ops");
  const auto who = caller();
  // Runs on another thread, so it opens its own transaction, and it commits only when the deletion
  // succeeded. It captures by reference, so the test has to collect the future before its locals
  // go away.
  auto delete_user = [&](const Uuid& user) {
    auto tx = pool_->begin().value();
    auto deleted = logic::delete_scim_user_tx({tx, activities_, who}, user, now());
    if (!deleted) return false;
    return tx.commit().has_value();
  };

  // The check holds its share locks: a deletion of a checked member waits for the group change
  // to end, and the membership written meanwhile is removed by the deletion.
  {
    auto tx = pool_->begin().value();
    ASSERT_TRUE(logic::check_scim_members_live(tx, corp_.id, {alice, bob}).has_value());
    // The async policy forces a real thread. A deferred call would start only at get(), after the
    // commit below, and nothing would ever be seen waiting.
    auto deletion = std::async(std::launch::async, delete_user, alice);
    // Waits until the deletion is really blocked. Without this, the timeout checked next could
    // merely mean that the thread had not reached its lock yet.
    ASSERT_TRUE(eventually([&] { return locks_waiting() == 1; }));
    EXPECT_EQ(deletion.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Written in the transaction that holds the share locks, while alice's deletion is already
    // waiting. The deletion must therefore find a membership that was committed after it began to
    // wait.
    ASSERT_TRUE(db::add_scim_group_members(tx, group, sorted({alice, bob})).has_value());
    ASSERT_TRUE(tx.commit().has_value());
    EXPECT_TRUE(deletion.get());
  }
  EXPECT_EQ(db::list_scim_group_member_ids(*pool_, group).value(), std::vector<Uuid>{bob});

  // A deletion under way when the check runs makes the check wait, then refuse the user.
  const Uuid carol = scim_user("carol", corp_);
  auto deleting = pool_->begin().value();
  // Left uncommitted on purpose, so that its locks are still held when the check starts on the
  // other thread.
  ASSERT_TRUE(logic::delete_scim_user_tx({deleting, activities_, who}, carol, now()).has_value());
  auto check = std::async(std::launch::async, [&] {
    auto tx = pool_->begin().value();
    return logic::check_scim_members_live(tx, corp_.id, {bob, carol});
  });
  ASSERT_TRUE(eventually([&] { return locks_waiting() == 1; }));
  // The commit releases the check, which must then judge carol by her deleted state. Bob is still
  // live, so the refusal can only come from her.
  ASSERT_TRUE(deleting.commit().has_value());
  auto refused = check.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, "members must be users of this provider");
}

TEST_F(ScimGroupStoreTest, TwoDeletionsOfOneGroupSerialiseAndTheSecondFindsNone) {
  const Uuid alice = scim_user("alice", corp_);
  const Uuid group = add_scim_group(corp_, "ops");
  join_scim_group(group, alice);
  const auto who = caller();
  auto first = pool_->begin().value();
  // The first deletion stays open and keeps its hold on the group, so the second has to queue
  // behind it.
  ASSERT_TRUE(logic::delete_scim_group_tx({first, activities_, who}, group).has_value());
  auto second = std::async(std::launch::async, [&] {
    auto tx = pool_->begin().value();
    auto deleted = logic::delete_scim_group_tx({tx, activities_, who}, group);
    if (deleted) {
      // EXPECT is needed here because a failing ASSERT does a plain return, which does not compile
      // in a lambda that returns a value.
      EXPECT_TRUE(tx.commit().has_value());
    }
    return deleted;
  });
  ASSERT_TRUE(eventually([&] { return locks_waiting() == 1; }));
  ASSERT_TRUE(first.commit().has_value());
  auto refused = second.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), logic::ScimError::not_found());
  // Exactly one record shows that the refused deletion left no activity of its own.
  EXPECT_EQ(activities_of(group.to_string(), "scim_group_deleted").size(), 1u);
}

TEST_F(ScimGroupStoreTest, TheGroupActivityNamesTheProviderTokenAndGroup) {
  // No group row is created for this id: the record is built from the values passed in, so it can
  // also be written for a group that no longer exists.
  const Uuid group = Uuid::v4();
  const auto who = caller();
  auto tx = pool_->begin().value();
  ASSERT_TRUE(logic::record_scim_group_activity(
                  {tx, activities_, who},
                  {.activity_type = "scim_group_deleted",
                   .action = "deleted",
                   .group_id = group,
                   .extra = {{"removed_members", 3}}})
                  .has_value());
  ASSERT_TRUE(tx.commit().has_value());
  auto records = activities_of(group.to_string(), "scim_group_deleted");
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  EXPECT_EQ(record.entity_type, "scim_group");
  // The caller is a provider's token and not a user account, so there is no actor id and the
  // actor's name is built from the provider's slug.
  EXPECT_FALSE(record.actor_id.has_value());
  EXPECT_EQ(record.actor_name, "scim:corp");
  EXPECT_EQ(record.description, "SCIM provider 'corp' deleted group " + group.to_string());
  // The whole object is compared, so an additional key would fail too. The extra values stand
  // beside the three ids at the top level and are not nested.
  EXPECT_EQ(record.metadata, (nlohmann::json{{"provider_id", corp_.id.to_string()},
                                             {"token_id", token_.to_string()},
                                             {"group_id", group.to_string()},
                                             {"removed_members", 3}}));
}

}  // namespace
}  // namespace quorvel::testing::scim_group_store_test
