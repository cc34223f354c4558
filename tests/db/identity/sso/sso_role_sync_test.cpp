// SSO group sync against the real schema: which groups grant what, the add and remove
// switches, what is never touched (manual grants, deleted targets), the activity it writes,
// and the last-administrator guard with its rate-limited warning.
#include "logic/identity/sso/sso_role_sync.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "db/identity/sso/sso_fixture.hpp"
#include "database/transaction.hpp"
#include "support/log_capture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::sso_role_sync_test {
namespace {

using logic::SsoSyncSource;

class SsoRoleSyncTest : public SsoDatabaseTest {
 protected:
  // One sync in its own committed transaction.
  Result<void> sync(const Uuid& user, const std::set<std::string>& groups, bool remove, bool add,
                    const SsoSyncSource& source = SsoSyncSource::login()) {
    auto tx = pool_->begin().value();
    // The two switches are adjacent booleans, remove before add, so swapping them compiles without
    // complaint and inverts the result.
    auto outcome = logic::sync_sso_groups(tx, activities_, idp_, groups, user, remove, add, source);
    // On failure the transaction is dropped uncommitted and the error goes to the test.
    if (outcome) {
      EXPECT_TRUE(tx.commit().has_value());
    }
    return outcome;
  }

  std::vector<db::ActivityLog> syncs_of(const Uuid& user) {
    return activities_of(user.to_string(), "sso_role_sync");
  }
  // Warnings have an activity type of their own, so they never count among the sync records above.
  std::vector<db::ActivityLog> warnings_of(const Uuid& user) {
    return activities_of(user.to_string(), "sso_role_sync_warning");
  }

  // Repeats the log message word for word; a change of its wording has to be made here too.
  std::string kept_admin_log(const Uuid& user) {
    return "SSO sync kept admin for user " + user.to_string() +
           ": no other enabled admin would remain";
  }

  db::SsoProvider idp_ = provider("corp");
  // Keeps every administrator revocation of a test from meeting the last-administrator guard.
  db::User root_ = add_user("root", true);
};

TEST_F(SsoRoleSyncTest, TheSwitchesDecideWhatIsAddedAndWhatIsTakenBack) {
  struct Case {
    std::string name;
    bool remove;
    bool add;
    bool new_granted;  // the mapped role, team and admin flag
    bool old_kept;     // the SSO-held role, team and admin flag no group wants any more
  };
  // In all four cases new_granted follows add and old_kept follows remove inverted, so the two
  // switches work independently.
  const std::vector<Case> cases = {
      // What sign-in does under "authoritative" and the SCIM resync under "scim".
      {"add and remove", true, true, true, false},
      // What sign-in does under "additive".
      {"add only", false, true, true, true},
      {"remove only", true, false, false, false},
      {"neither", false, false, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and one provider, so the tag keeps names apart and keeps the
    // mappings of earlier cases from applying to later users.
    const std::string tag = std::to_string(n++);
    const db::User user = add_user("user" + tag);
    // A second user is needed because one account cannot show both directions of the admin flag:
    // the first starts without it and may gain it, this one holds it through SSO and may lose it.
    const db::User former_admin = add_sso_admin("former" + tag);
    const Uuid new_role = add_role("new role " + tag);
    const Uuid old_role = add_role("old role " + tag);
    const Uuid new_team = add_team("new team " + tag);
    const Uuid old_team = add_team("old team " + tag);
    map(idp_, "engineers" + tag, "role", new_role);
    map(idp_, "engineers" + tag, "team", new_team);
    map(idp_, "engineers" + tag, "admin");
    assign_role(user.id, old_role, "sso");
    add_membership(user.id, old_team, "sso");

    ASSERT_TRUE(sync(user.id, {"engineers" + tag}, c.remove, c.add).has_value());
    // An empty set of groups means that nothing is wanted, so whether the flag goes depends on the
    // remove switch alone.
    ASSERT_TRUE(sync(former_admin.id, {}, c.remove, c.add).has_value());

    std::set<Uuid> roles;
    std::set<Uuid> teams;
    if (c.new_granted) {
      roles.insert(new_role);
      teams.insert(new_team);
    }
    if (c.old_kept) {
      roles.insert(old_role);
      teams.insert(old_team);
    }
    EXPECT_EQ(role_ids(user.id, "sso"), roles);
    EXPECT_EQ(team_ids(user.id, "sso"), teams);
    EXPECT_EQ(admin_of(user.id), c.new_granted ? "true/sso" : "false/NULL");
    EXPECT_EQ(admin_of(former_admin.id), c.old_kept ? "true/sso" : "false/NULL");

    const auto records = syncs_of(user.id);
    // True for the "neither" case alone. Nothing changed there, so no record may exist and the
    // checks of its content are skipped.
    if (!c.new_granted && c.old_kept) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ(record.entity_type, "user");
    // At sign-in the user is the actor of their own sync, recorded by id and without a name.
    EXPECT_EQ(record.actor_id, user.id);
    EXPECT_EQ(record.actor_name, std::nullopt);
    EXPECT_EQ(record.description, "SSO group sync changed roles, teams or admin");
    // All keys are present even where nothing changed: "remove only" gives an empty added_roles,
    // the old role in removed_roles and a null admin_change.
    EXPECT_EQ(*record.metadata,
              (nlohmann::json{
                  {"provider_id", idp_.id.to_string()},
                  {"provider_slug", "corp"},
                  {"added_roles", texts(c.new_granted ? std::vector{new_role} : std::vector<Uuid>{})},
                  {"removed_roles", texts(c.old_kept ? std::vector<Uuid>{} : std::vector{old_role})},
                  {"added_teams", texts(c.new_granted ? std::vector{new_team} : std::vector<Uuid>{})},
                  {"removed_teams", texts(c.old_kept ? std::vector<Uuid>{} : std::vector{old_team})},
                  {"admin_change", c.new_granted ? nlohmann::json("granted") : nlohmann::json()},
                  {"source", "login"},
              }));
    const auto revoked = syncs_of(former_admin.id);
    // The revocation gets past the last-administrator guard because root_ is still an enabled
    // administrator.
    ASSERT_EQ(revoked.size(), c.old_kept ? 0u : 1u);
    if (!c.old_kept) {
      EXPECT_EQ(revoked[0].metadata->at("admin_change"), "revoked");
    }
  }
}

TEST_F(SsoRoleSyncTest, GroupValuesMatchByteForByte) {
  const Uuid role = add_role("Operators");
  map(idp_, "Admins", "role", role);
  // This value is stored with its leading blank, which a replacement of the mappings would have
  // trimmed, so it can show that the sync itself trims nothing.
  map(idp_, " ops", "role", role);
  struct Case {
    std::set<std::string> groups;
    bool granted;
  };
  // Neither case nor blanks are evened out on either side: "Admins " misses the mapping "Admins",
  // and "ops" misses " ops".
  const std::vector<Case> cases = {
      {{"Admins"}, true},    {{"admins"}, false}, {{"ADMINS"}, false}, {{"Admins "}, false},
      {{" ops"}, true},      {{"ops"}, false},    {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groups.empty() ? "<none>" : *c.groups.begin());
    // A new user for each case, so that a role granted in one cannot make the next one pass.
    const db::User user = add_user("user-" + Uuid::v4().to_string());
    ASSERT_TRUE(sync(user.id, c.groups, true, true).has_value());
    EXPECT_EQ(role_ids(user.id, "sso"), c.granted ? std::set{role} : std::set<Uuid>{});
  }
}

TEST_F(SsoRoleSyncTest, ManualGrantsAreNeverAddedChangedOrRemoved) {
  const db::User user = add_user("mia");
  const db::User manual_admin = add_user("boss", true);
  run("UPDATE users SET admin_source = NULL WHERE id = $1", root_.id);  // NULL counts as manual
  const Uuid role = add_role("Deployers");
  const Uuid team = add_team("Payments");
  const Uuid other_role = add_role("Auditors");
  assign_role(user.id, role, "manual");
  add_membership(user.id, team, "manual");
  // This role is mapped by no group, so it would be the first to go if removal did not look at
  // where a grant came from.
  assign_role(user.id, other_role, "manual");
  map(idp_, "deploy", "role", role);
  map(idp_, "deploy", "team", team);
  map(idp_, "admins", "admin");

  // Wanted by the groups and already held by hand: the rows stay manual, nothing is recorded.
  ASSERT_TRUE(sync(user.id, {"deploy"}, true, true).has_value());
  // The role is wanted and already held, so the manual row must neither turn into an SSO row nor
  // gain one beside it.
  EXPECT_EQ(role_ids(user.id, "manual"), (std::set{role, other_role}));
  EXPECT_TRUE(role_ids(user.id, "sso").empty());
  EXPECT_EQ(team_ids(user.id, "manual"), std::set{team});
  ASSERT_TRUE(sync(manual_admin.id, {"admins"}, true, true).has_value());
  EXPECT_EQ(admin_of(manual_admin.id), "true/manual");

  // No group wants them any more: removal takes back SSO rows only.
  ASSERT_TRUE(sync(user.id, {}, true, true).has_value());
  // Two manual administrators lose every group here, one marked 'manual' and one with no source.
  // Both keep the flag because of its origin; the last-administrator guard would not explain it,
  // as each has the other beside them.
  ASSERT_TRUE(sync(manual_admin.id, {}, true, true).has_value());
  ASSERT_TRUE(sync(root_.id, {}, true, true).has_value());
  EXPECT_EQ(role_ids(user.id, "manual"), (std::set{role, other_role}));
  EXPECT_EQ(team_ids(user.id, "manual"), std::set{team});
  EXPECT_EQ(admin_of(manual_admin.id), "true/manual");
  EXPECT_EQ(admin_of(root_.id), "true/NULL");
  // string_agg over no rows yields NULL, so this asserts that the whole activity log is empty, for
  // these users and all others, warnings included.
  EXPECT_EQ(scalar("SELECT string_agg(activity_type, ',') FROM activity_log"), "NULL");
}

TEST_F(SsoRoleSyncTest, TargetsDeletedSinceAreSkippedWithoutAnError) {
  const db::User user = add_user("mia");
  const Uuid live_role = add_role("Live");
  // Random ids stand in for deleted targets, so a mapping can be stored without its target
  // existing.
  const Uuid gone_role = Uuid::v4();
  const Uuid gone_team = Uuid::v4();
  map(idp_, "eng", "role", live_role);
  // The same group also maps to a live role: a dead target must be passed over without costing the
  // user the grants that are still valid.
  map(idp_, "eng", "role", gone_role);
  map(idp_, "eng", "team", gone_team);

  ASSERT_TRUE(sync(user.id, {"eng"}, true, true).has_value());
  EXPECT_EQ(role_ids(user.id, "sso"), std::set{live_role});
  EXPECT_TRUE(team_ids(user.id, "sso").empty());
  const auto records = syncs_of(user.id);
  ASSERT_EQ(records.size(), 1u);
  // The record lists what was really granted, not what the mappings asked for, so the two missing
  // targets do not appear in it.
  EXPECT_EQ(records[0].metadata->at("added_roles"), texts({live_role}));
  EXPECT_EQ(records[0].metadata->at("added_teams"), nlohmann::json::array());
}

TEST_F(SsoRoleSyncTest, ASyncThatChangesNothingWritesNoActivity) {
  const db::User user = add_user("mia");
  const Uuid role = add_role("Deployers");
  map(idp_, "deploy", "role", role);
  ASSERT_TRUE(sync(user.id, {"deploy"}, true, true).has_value());
  // The first sync does change something and is recorded, which makes the unchanged count below
  // meaningful.
  ASSERT_EQ(syncs_of(user.id).size(), 1u);
  const long before = activity_count();
  // An extra group without a mapping wants nothing, and the mapped role is already held, so there
  // is no difference to write.
  ASSERT_TRUE(sync(user.id, {"deploy", "unmapped"}, true, true).has_value());
  // With no groups the role is no longer wanted, but remove is off, so it stays and again nothing
  // is recorded.
  ASSERT_TRUE(sync(user.id, {}, false, true).has_value());
  EXPECT_EQ(activity_count(), before);
  EXPECT_EQ(role_ids(user.id, "sso"), std::set{role});
}

TEST_F(SsoRoleSyncTest, UnderScimTheActorIsTheSourcesNameAndTheTriggerIsRecorded) {
  const db::User user = add_user("mia");
  const Uuid role = add_role("Deployers");
  map(idp_, "deploy", "role", role);
  ASSERT_TRUE(sync(user.id, {"deploy"}, true, true,
                   SsoSyncSource::scim("scim:corp", std::string("mappings_replaced")))
                  .has_value());
  // The second sync takes the role back, so it too makes a change and leaves a record to compare
  // with the first.
  ASSERT_TRUE(sync(user.id, {}, true, true, SsoSyncSource::scim("scim:corp", std::nullopt))
                  .has_value());
  const auto records = syncs_of(user.id);
  ASSERT_EQ(records.size(), 2u);
  // Unlike a sign-in, a SCIM sync has no acting user, so the name is all that identifies the
  // source.
  EXPECT_EQ(records[0].actor_id, std::nullopt);
  EXPECT_EQ(records[0].actor_name, "scim:corp");
  EXPECT_EQ(records[0].metadata->at("source"), "scim");
  EXPECT_EQ(records[0].metadata->at("trigger"), "mappings_replaced");
  // Without a trigger the key is left out altogether, not stored as null.
  EXPECT_FALSE(records[1].metadata->contains("trigger"));
  EXPECT_EQ(records[1].metadata->at("removed_roles"), texts({role}));
}

class SsoLastAdminTest : public SsoRoleSyncTest {
 protected:
  // Member initialisers run before this body, so only_admin_ already exists when root_ gives up
  // the flag. root_ belongs to the base class and stays as a plain user.
  SsoLastAdminTest() {
    // The only enabled administrator holds the flag through SSO.
    run("UPDATE users SET is_admin = FALSE, admin_source = NULL WHERE id = $1", root_.id);
  }

  db::User only_admin_ = add_sso_admin("only");
  Uuid role_ = add_role("Deployers");
};

TEST_F(SsoLastAdminTest, TheFlagStaysAndOtherChangesAreStillMade) {
  // Gives the sync something else to remove, to show that keeping the flag does not stop the rest
  // of the work.
  assign_role(only_admin_.id, role_, "sso");
  // Has to exist before the sync, since it is the sync that writes the message looked for below.
  LogCapture logs;
  ASSERT_TRUE(sync(only_admin_.id, {}, true, true).has_value());

  EXPECT_EQ(admin_of(only_admin_.id), "true/sso");
  EXPECT_TRUE(role_ids(only_admin_.id, "sso").empty());
  EXPECT_TRUE(logs.contains(spdlog::level::warn, kept_admin_log(only_admin_.id)));
  const auto records = syncs_of(only_admin_.id);
  ASSERT_EQ(records.size(), 1u);
  // The flag did not change, so the sync record says nothing about it; the record exists because
  // of the removed role.
  EXPECT_TRUE(records[0].metadata->at("admin_change").is_null());
  EXPECT_EQ(records[0].metadata->at("removed_roles"), texts({role_}));
  const auto warnings = warnings_of(only_admin_.id);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].description, "SSO group sync kept admin: last enabled admin");
  // The warning carries the same metadata as the sync record plus a reason, so a field added to
  // one is expected in the other.
  auto expected = *records[0].metadata;
  expected["reason"] = "last_admin";
  EXPECT_EQ(*warnings[0].metadata, expected);
}

TEST_F(SsoLastAdminTest, TheWarningIsRecordedAtMostOncePerUserIn24Hours) {
  const db::SsoProvider other = provider("other");
  LogCapture logs;
  ASSERT_TRUE(sync(only_admin_.id, {}, true, true).has_value());
  ASSERT_TRUE(sync(only_admin_.id, {}, true, true).has_value());
  // A warning through another provider counts too.
  {
    // Written out because the fixture's sync helper always uses idp_, and this one has to go
    // through the other provider.
    auto tx = pool_->begin().value();
    ASSERT_TRUE(logic::sync_sso_groups(tx, activities_, other, {}, only_admin_.id, true, true,
                                       SsoSyncSource::login())
                    .has_value());
    ASSERT_TRUE(tx.commit().has_value());
  }
  // The limit applies to the activity record and not to the log: three syncs give three log lines
  // but one warning.
  EXPECT_EQ(logs.count(kept_admin_log(only_admin_.id)), 3u);
  EXPECT_EQ(warnings_of(only_admin_.id).size(), 1u);
  // Nothing else changed, so no sync record either.
  EXPECT_TRUE(syncs_of(only_admin_.id).empty());

  run("UPDATE activity_log SET created_at = now() - interval '25 hours' WHERE activity_type = "
      "'sso_role_sync_warning'");
  // The earlier warning has just been moved back 25 hours, outside the 24-hour window, so this
  // sync writes a second one.
  ASSERT_TRUE(sync(only_admin_.id, {}, true, true).has_value());
  EXPECT_EQ(warnings_of(only_admin_.id).size(), 2u);
  EXPECT_EQ(admin_of(only_admin_.id), "true/sso");
}

TEST_F(SsoLastAdminTest, WhoCountsAsAnotherEnabledAdministrator) {
  struct Case {
    std::string name;
    std::string other;  // SQL making the other user what the case names; empty: a system client
    bool revoked;
  };
  // A system client's shadow user and a disabled administrator do not count, so the flag stays in
  // both cases. An enabled manual administrator does count, and the flag can go.
  const std::vector<Case> cases = {
      {"shadow user of a system client", "", false},
      {"disabled administrator", "UPDATE users SET is_admin = TRUE, enabled = FALSE WHERE id = $1",
       false},
      {"enabled manual administrator",
       "UPDATE users SET is_admin = TRUE, admin_source = 'manual' WHERE id = $1", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    // Only the case's own administrators remain.
    run("UPDATE users SET is_admin = FALSE, admin_source = NULL");
    // Must come after the reset, which clears every flag in the table. A new user per case also
    // keeps the 24-hour limit, which is per user, from swallowing the warning of a later case.
    const db::User admin = add_sso_admin("sso-admin-" + tag);
    if (c.other.empty()) {
      add_system_client_shadow_admin("client-" + tag);
    } else {
      const db::User other = add_user("other-" + tag);
      run(c.other, other.id);
    }
    ASSERT_TRUE(sync(admin.id, {}, true, true).has_value());
    EXPECT_EQ(admin_of(admin.id), c.revoked ? "false/NULL" : "true/sso");
    // The two outcomes exclude each other: a warning is written when the flag is kept and none
    // when it is revoked.
    EXPECT_EQ(warnings_of(admin.id).size(), c.revoked ? 0u : 1u);
  }
}

TEST_F(SsoRoleSyncTest, AnAdminMappingGrantsOnlyToNonAdministrators) {
  map(idp_, "admins", "admin");
  const db::User plain = add_user("plain");
  const db::User manual = add_user("boss", true);
  ASSERT_TRUE(sync(plain.id, {"admins"}, true, true).has_value());
  ASSERT_TRUE(sync(manual.id, {"admins"}, true, true).has_value());
  EXPECT_EQ(admin_of(plain.id), "true/sso");
  // The mapping does not take over a flag that was granted by hand; otherwise a later sync without
  // the group could revoke it.
  EXPECT_EQ(admin_of(manual.id), "true/manual");
  EXPECT_EQ(syncs_of(plain.id).size(), 1u);
  // Wanting what is already held is no change, so no record is written for the manual
  // administrator.
  EXPECT_TRUE(syncs_of(manual.id).empty());
}

}  // namespace
}  // namespace quorvel::testing::sso_role_sync_test
