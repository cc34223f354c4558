// The replacement of a provider's group mappings on its transaction: each refusal and limit in
// its order, with nothing changed; what is stored and recorded; and the resync of the
// provider's SCIM users that follows under mode "scim", and only there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "database/identity/sso/sso_group_mapping.hpp"
#include "database/transaction.hpp"
#include "db/identity/sso/sso_fixture.hpp"
#include "logic/identity/sso/scim_group_tx.hpp"
#include "logic/identity/sso/sso_provider_tx.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::sso_mapping_replacement_test {
namespace {

using logic::SsoMappingInput;

// The target defaults to empty, so an admin mapping, which must not have one, can be written with
// two arguments.
SsoMappingInput item(std::string group, std::string type, std::optional<Uuid> target = {}) {
  return SsoMappingInput{std::move(group), std::move(type), target};
}

// Counts pieces, not bytes: a two-byte piece repeated 255 times gives 255 characters in 510 bytes,
// which the length limit test depends on.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class SsoMappingReplacementTest : public SsoDatabaseTest {
 protected:
  // One replacement in its own transaction, committed when it succeeds.
  Result<std::vector<db::SsoGroupMapping>> replace(const Uuid& provider_id,
                                                   const std::vector<SsoMappingInput>& items) {
    // A refused replacement leaves this transaction uncommitted when it goes out of scope, so a
    // later read through the pool shows what was there before.
    auto tx = pool_->begin().value();
    auto stored = logic::replace_sso_mappings_tx(tx, activities_, provider_id, items, actor_);
    if (stored) EXPECT_TRUE(tx.commit().has_value());
    return stored;
  }

  // Reads through the pool instead of a test's open transaction, so it sees committed rows only.
  std::vector<db::SsoGroupMapping> stored(const Uuid& provider_id) {
    return db::list_provider_mappings_in(*pool_, provider_id).value();
  }

  // Declaration order matters here: actor_ copies its id and name from admin_, so admin_ has to be
  // initialised first.
  db::User admin_ = add_user("root", true);
  logic::ActingUser actor_{admin_.id, admin_.username};
  db::SsoProvider idp_ = provider("corp");
  Uuid role_ = add_role("Deployers");
  Uuid other_role_ = add_role("Auditors");
  Uuid team_ = add_team("Payments");
};

TEST_F(SsoMappingReplacementTest, EachRefusalInItsOrderChangesNothing) {
  // Gives the refusals something to lose: with no mapping stored beforehand, a replacement that
  // deleted first and refused afterwards would look the same as one that changed nothing.
  map(idp_, "before", "admin");
  const auto previous = stored(idp_.id);
  const long activities = activity_count();
  const Uuid missing_provider = Uuid::v4();
  const Uuid missing = Uuid::v4();
  // These 1001 items also repeat one another and the next list is blank throughout, so both break
  // a later rule as well. The answer they get therefore shows which check runs first.
  std::vector<SsoMappingInput> too_many(1001, item("g", "admin"));
  std::vector<SsoMappingInput> too_many_blank(1001, item(" ", "admin"));

  struct Case {
    std::string name;
    Uuid provider;
    std::vector<SsoMappingInput> items;
    ServiceError expected;
  };
  auto refused = [](std::string message) { return ServiceError::invalid_input(std::move(message)); };
  // The order under test is provider, then number of items, then the items one by one. U+3000 is
  // the ideographic space, so blankness is not limited to ASCII. Role and team ids are swapped in
  // two cases to show that a target is looked up among the targets of its own type. In the "lookup
  // first" case the second item fails on its missing role before the blank third item is looked
  // at, so the items are not validated in separate passes per rule.
  const std::vector<Case> cases = {
      {"provider missing, before the limit", missing_provider, too_many,
       ServiceError::not_found(missing_provider)},
      {"1001 items, before their contents", idp_.id, too_many_blank,
       refused("at most 1000 mappings are allowed")},
      {"blank group value", idp_.id, {item(" \t\u3000", "admin")}, refused("groupValue is required")},
      {"empty group value", idp_.id, {item("", "role", role_)}, refused("groupValue is required")},
      {"256 characters", idp_.id, {item(repeat("x", 256), "admin")},
       refused("groupValue must be at most 255 characters")},
      {"admin with a target", idp_.id, {item("ops", "admin", role_)},
       refused("targetId must be null for an admin mapping")},
      {"role without a target", idp_.id, {item("ops", "role")},
       refused("targetId is required for a role mapping")},
      {"team without a target", idp_.id, {item("ops", "team")},
       refused("targetId is required for a team mapping")},
      {"missing role", idp_.id, {item("ops", "role", missing)},
       refused("role " + missing.to_string() + " does not exist")},
      {"a team's id as a role", idp_.id, {item("ops", "role", team_)},
       refused("role " + team_.to_string() + " does not exist")},
      {"a role's id as a team", idp_.id, {item("ops", "team", role_)},
       refused("team " + role_.to_string() + " does not exist")},
      {"type in capitals", idp_.id, {item("ops", "Role", role_)},
       refused("targetType must be one of role, team, admin")},
      {"type with blanks", idp_.id, {item("ops", " admin")},
       refused("targetType must be one of role, team, admin")},
      {"other type", idp_.id, {item("ops", "group")},
       refused("targetType must be one of role, team, admin")},
      {"admin twice, blanks aside", idp_.id, {item("ops", "admin"), item(" ops ", "admin")},
       refused("duplicate mapping for group 'ops'")},
      {"same role twice", idp_.id, {item("ops", "role", role_), item("ops", "role", role_)},
       refused("duplicate mapping for group 'ops'")},
      {"the first bad item decides: lookup first", idp_.id,
       {item("ok", "admin"), item("ops", "role", missing), item(" ", "admin")},
       refused("role " + missing.to_string() + " does not exist")},
      {"the first bad item decides: blank first", idp_.id,
       {item(" ", "admin"), item("ops", "role", missing)}, refused("groupValue is required")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = replace(c.provider, c.items);
    // Stops here on an unexpected success, because the next line reads the error, which exists
    // only on failure.
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.expected);
    // Checked for idp_ even when the case names a missing provider: a refusal must not touch
    // another provider's list either.
    EXPECT_EQ(stored(idp_.id), previous);
    EXPECT_EQ(activity_count(), activities);
  }
}

TEST_F(SsoMappingReplacementTest, TheStoredListIsAnsweredInTheStoresOrderWithNewIds) {
  map(idp_, "old", "admin");
  // At two bytes per character this is over 255 bytes but exactly 255 characters, so its
  // acceptance shows that the limit counts characters.
  const std::string multibyte = repeat("\u00e9", 255);  // 510 bytes
  // Near misses of the duplicate rule: "Ops" and "ops" differ in case, and "eng" maps to two
  // different roles, so all seven items are kept. The blanks around "zeta" must be gone once it is
  // stored.
  const std::vector<SsoMappingInput> items = {
      item("  zeta  ", "team", team_), item("Ops", "admin"),     item("ops", "admin"),
      item("eng", "role", role_),      item("eng", "role", other_role_), item(multibyte, "admin"),
      item(repeat("y", 255), "admin"),
  };
  auto first = replace(idp_.id, items);
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  // The answer has to match a fresh read in ids and order too, not just in content.
  EXPECT_EQ(*first, stored(idp_.id));
  std::vector<std::string> groups;
  for (const auto& mapping : *first) groups.push_back(mapping.group_value);
  EXPECT_EQ(first->size(), 7u);
  EXPECT_NE(std::find(groups.begin(), groups.end(), "zeta"), groups.end());
  EXPECT_EQ(std::find(groups.begin(), groups.end(), "old"), groups.end());
  EXPECT_NE(std::find(groups.begin(), groups.end(), multibyte), groups.end());

  // Sending the same list again still replaces the rows instead of keeping those that match, which
  // the new ids below show.
  auto second = replace(idp_.id, items);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), first->size());
  // Comparing position by position works because the order does not depend on the ids, which
  // differ between the two lists.
  for (std::size_t i = 0; i < first->size(); ++i) {
    EXPECT_NE((*second)[i].id, (*first)[i].id);
    // Takes over the old id so that one comparison covers the remaining fields of the mapping.
    auto same = (*second)[i];
    same.id = (*first)[i].id;
    EXPECT_EQ(same, (*first)[i]);
  }

  // Two records for two calls: a replacement is recorded even when the new list has the same
  // content as the old one.
  const auto records = activities_of(idp_.id.to_string(), "sso_mappings_updated");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].entity_type, "sso_provider");
  EXPECT_EQ(records[0].actor_id, admin_.id);
  EXPECT_EQ(records[0].actor_name, "root");
  EXPECT_EQ(records[0].description, "Replaced group mappings of SSO provider 'corp'");
  EXPECT_EQ(*records[0].metadata,
            (nlohmann::json{
                {"provider_id", idp_.id.to_string()}, {"slug", "corp"}, {"mapping_count", 7}}));
}

TEST_F(SsoMappingReplacementTest, LimitsAreInclusiveAndAnEmptyListRemovesEverything) {
  std::vector<SsoMappingInput> thousand;
  // The group values have to differ, since the same group with the same role would be refused as a
  // duplicate before the limit of 1000 could be shown to be inclusive.
  for (int i = 0; i < 1000; ++i) thousand.push_back(item("group " + std::to_string(i), "role", role_));
  auto full = replace(idp_.id, thousand);
  ASSERT_TRUE(full.has_value()) << full.error().debug();
  EXPECT_EQ(full->size(), 1000u);

  // An empty list is a valid request to remove all mappings, not a missing argument.
  auto emptied = replace(idp_.id, {});
  ASSERT_TRUE(emptied.has_value());
  EXPECT_TRUE(emptied->empty());
  EXPECT_TRUE(stored(idp_.id).empty());
  const auto records = activities_of(idp_.id.to_string(), "sso_mappings_updated");
  ASSERT_EQ(records.size(), 2u);
  // Records come oldest first, so index 1 is the emptying, which is recorded with a count of zero.
  EXPECT_EQ(records[1].metadata->at("mapping_count"), 0);
}

TEST_F(SsoMappingReplacementTest, ARowTheTableRefusesIsNamedAndEndsTheReplacement) {
  auto tx = pool_->begin().value();
  // Calls the database function directly, because the logic layer refuses an admin mapping with a
  // target before any row is written. The valid first row shows that one bad row fails the whole
  // call.
  auto refused = db::replace_provider_mappings(
      tx, idp_.id, {{"ok", "admin", std::nullopt}, {"bad", "admin", role_}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ServiceError::invalid_input(std::string(db::kMappingTargetInconsistent)));

  // A row that repeats an earlier one of the same call is skipped.
  auto tx2 = pool_->begin().value();
  // Runs on a fresh transaction, since PostgreSQL accepts no further statements on one that has
  // failed until it is rolled back. The logic layer would refuse this repeat as a duplicate; here
  // it is dropped and one row remains.
  auto repeated = db::replace_provider_mappings(
      tx2, idp_.id, {{"ops", "admin", std::nullopt}, {"ops", "admin", std::nullopt}});
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->size(), 1u);
}

TEST_F(SsoMappingReplacementTest, ConcurrentReplacementsOfOneProviderLeaveTheLaterList) {
  using namespace std::chrono_literals;
  // Left open on purpose: its uncommitted replacement is what the second one has to wait for.
  auto earlier = pool_->begin().value();
  ASSERT_TRUE(logic::replace_sso_mappings_tx(earlier, activities_, idp_.id,
                                             {item("a", "admin"), item("shared", "role", role_)},
                                             actor_)
                  .has_value());
  // Needs its own thread, because the call blocks until the first transaction ends.
  auto later = std::async(std::launch::async, [&] {
    return replace(idp_.id, {item("b", "admin"), item("shared", "role", role_)});
  });
  // Waits up to 500 × 10 ms, about 5 seconds, until some session in this database is waiting for a
  // lock, so the check below does not merely catch a thread that has not started yet.
  for (int i = 0; i < 500 && count("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                   "current_database() AND wait_event_type = 'Lock'") == 0;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(later.wait_for(100ms), std::future_status::timeout);
  // Has to come before get(): the second replacement cannot finish while this transaction is open,
  // so the reverse order would hang.
  ASSERT_TRUE(earlier.commit().has_value());
  auto answered = later.get();
  ASSERT_TRUE(answered.has_value()) << answered.error().debug();
  std::vector<std::string> groups;
  for (const auto& mapping : stored(idp_.id)) groups.push_back(mapping.group_value);
  // "a" must be gone although it was uncommitted when the second call began, and "shared", present
  // in both lists, must appear once. Without the wait, the second call could miss the first one's
  // rows when deleting.
  EXPECT_EQ(groups, (std::vector<std::string>{"b", "shared"}));
  EXPECT_EQ(*answered, stored(idp_.id));
}

// The provider's SCIM users in every mode: only "scim" resyncs them, and only then are their
// rows locked.
TEST_F(SsoMappingReplacementTest, OnlyUnderScimAreTheProvidersScimUsersResynced) {
  for (const std::string mode : {"authoritative", "additive", "off", "scim"}) {
    SCOPED_TRACE(mode);
    const bool scim = mode == "scim";
    // The UPDATE below computes both values from the old row, so enabled is derived from the
    // protocol as it was before it becomes 'saml'.
    const auto idp = provider("idp-" + mode, mode);
    // Neither the enabled flag nor the protocol matters.
    run("UPDATE sso_providers SET enabled = (protocol = 'oidc'), protocol = 'saml' WHERE id = $1",
        idp.id);
    const db::User by_name = add_user("name-" + mode);
    const db::User by_external_id = add_user("ext-" + mode);
    const db::User deleted = add_user("gone-" + mode);
    const db::User outsider = add_user("outside-" + mode);
    const Uuid stale_role = add_role("stale " + mode);
    for (const auto& user : {by_name, by_external_id, deleted}) {
      // The third argument marks the link as deleted, which is the case for one of the three
      // users. The outsider gets no link at all.
      link_scim(user.id, idp, user.id == deleted.id);
    }
    for (const auto& user : {by_name, by_external_id, deleted, outsider}) {
      // This SSO-held role is mapped by nothing, so a sync takes it away. Whether it survives
      // tells if a user was synced.
      assign_role(user.id, stale_role, "sso");
    }
    // The two groups are reached in different ways: the mapping "Engineering" matches a display
    // name, while "grp-7" matches the external id of "Sales".
    const Uuid engineering = add_scim_group(idp, "Engineering", std::string("grp-42"));
    join_scim_group(engineering, by_name.id);
    join_scim_group(add_scim_group(idp, "Sales", std::string("grp-7")), by_external_id.id);
    // Puts the deleted user in a mapped group, so that a resync ignoring the deletion would show
    // as a new role.
    join_scim_group(engineering, deleted.id);
    const Uuid team = add_team("team " + mode);

    auto tx = pool_->begin().value();
    // Stays uncommitted during the probes below, because its row locks end with the commit.
    auto replaced = logic::replace_sso_mappings_tx(
        tx, activities_, idp.id,
        {item("Engineering", "role", role_), item("grp-7", "team", team), item("grp-7", "admin")},
        actor_);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().debug();
    auto probe = pool_->begin().value();
    // NOWAIT turns a held lock into an immediate error instead of a wait, so success means the row
    // is free. It takes a second transaction to see this, as a transaction is not blocked by its
    // own locks.
    auto locked = probe.exec("SELECT 1 FROM scim_users WHERE user_id = $1 FOR UPDATE NOWAIT",
                             by_name.id);
    EXPECT_EQ(locked.has_value(), !scim);
    // A separate transaction again, because under "scim" the first probe has failed and can run
    // nothing more.
    auto deleted_row = pool_->begin().value();
    EXPECT_TRUE(deleted_row
                    .exec("SELECT 1 FROM scim_users WHERE user_id = $1 FOR UPDATE NOWAIT",
                          deleted.id)
                    .has_value());
    ASSERT_TRUE(tx.commit().has_value());

    EXPECT_EQ(role_ids(by_name.id, "sso"), scim ? std::set{role_} : std::set{stale_role});
    // This user's group maps to a team and to admin but to no role, so under "scim" the stale role
    // goes and nothing takes its place.
    EXPECT_EQ(role_ids(by_external_id.id, "sso"), scim ? std::set<Uuid>{} : std::set{stale_role});
    EXPECT_EQ(team_ids(by_external_id.id, "sso"), scim ? std::set{team} : std::set<Uuid>{});
    EXPECT_EQ(admin_of(by_external_id.id), scim ? "true/sso" : "false/NULL");
    EXPECT_EQ(role_ids(deleted.id, "sso"), std::set{stale_role});
    EXPECT_EQ(role_ids(outsider.id, "sso"), std::set{stale_role});

    const auto records = activities_of(by_name.id.to_string(), "sso_role_sync");
    // Outside "scim" the replacement leaves no sync record for the user, matching the unchanged
    // grants above.
    ASSERT_EQ(records.size(), scim ? 1u : 0u);
    if (scim) {
      // The actor is built from the provider's slug and has no id, although an administrator made
      // the replacement.
      EXPECT_EQ(records[0].actor_name, "scim:idp-scim");
      EXPECT_EQ(records[0].actor_id, std::nullopt);
      EXPECT_EQ(records[0].metadata->at("trigger"), "mappings_replaced");
      EXPECT_EQ(records[0].metadata->at("source"), "scim");
    }
  }
}

TEST_F(SsoMappingReplacementTest, TheResyncOfGivenUsersReadsDisplayNamesAndExternalIds) {
  const auto idp = provider("corp-scim", "scim");
  const db::User one = add_user("one");
  const db::User two = add_user("two");
  const Uuid shared = add_scim_group(idp, "Ops", std::string("Eng"));
  const Uuid named = add_scim_group(idp, "Eng");  // its name equals the other's external id
  // User one is in the group named "Ops" with external id "Eng", so both mappings apply: the role
  // through the external id, the team through the name. User two is in the group named "Eng" and
  // gets the role alone.
  join_scim_group(shared, one.id);
  join_scim_group(named, two.id);
  map(idp, "Eng", "role", role_);
  map(idp, "Ops", "team", team_);
  // A group of another provider with the mapped name does not count.
  const auto elsewhere = provider("elsewhere", "scim");
  // If groups were not limited to the provider being synced, this membership would give user two
  // the team mapped to "Ops".
  join_scim_group(add_scim_group(elsewhere, "Ops"), two.id);

  auto tx = pool_->begin().value();
  ASSERT_TRUE(logic::resync_scim_user_grants(tx, activities_, idp, {one.id, two.id}, std::nullopt,
                                             "scim-admin")
                  .has_value());
  ASSERT_TRUE(tx.commit().has_value());
  EXPECT_EQ(role_ids(one.id, "sso"), std::set{role_});
  EXPECT_EQ(team_ids(one.id, "sso"), std::set{team_});
  EXPECT_EQ(role_ids(two.id, "sso"), std::set{role_});
  EXPECT_TRUE(team_ids(two.id, "sso").empty());
  const auto records = activities_of(one.id.to_string(), "sso_role_sync");
  ASSERT_EQ(records.size(), 1u);
  // The name passed in is recorded as it stands, without the "scim:" prefix seen after a
  // replacement.
  EXPECT_EQ(records[0].actor_name, "scim-admin");
  EXPECT_FALSE(records[0].metadata->contains("trigger"));

  // The user leaves every group: the sync takes back what the mappings granted.
  run("DELETE FROM scim_group_members WHERE user_id = $1", one.id);
  auto again = pool_->begin().value();
  // With no memberships left, the user's set of groups is empty, so nothing is wanted and both SSO
  // grants are removed.
  ASSERT_TRUE(logic::resync_scim_user_grants(again, activities_, idp, {one.id}, std::nullopt, "x")
                  .has_value());
  ASSERT_TRUE(again.commit().has_value());
  EXPECT_TRUE(role_ids(one.id, "sso").empty());
  EXPECT_TRUE(team_ids(one.id, "sso").empty());
}

}  // namespace
}  // namespace quorvel::testing::sso_mapping_replacement_test
