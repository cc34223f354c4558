// Roles and role assignments against the real schema: the store, its error wording, manual and
// SSO-sourced rows, and the role service with the activity records it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "database/identity/role.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/identity/role.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::role_test {
namespace {

using db::Role;
using db::RoleAssignment;
using db::RoleRepository;
using logic::RoleLogic;
using logic::RoleResponse;

// The parse result is dereferenced without a check, so pass well-formed ids only; an empty result
// here would be undefined behaviour.
Uuid id(std::string_view text) { return *Uuid::parse(text); }

// Ids that the migrations give the predefined roles; the first store test checks them against a
// new database. They are defined below id() because their initialisers call it.
const Uuid kApprover = id("00000000-0000-0000-0000-000000000001");
const Uuid kRequester = id("00000000-0000-0000-0000-000000000002");
const Uuid kTeamAdmin = id("00000000-0000-0000-0000-000000000003");

// One user_roles row as stored.
struct Assignment {
  // Tells a row updated in place from one deleted and inserted again, which would get another id.
  std::string row_id;
  std::string source;
  // Empty when the column is NULL, as for rows planted by grant().
  std::optional<std::string> assigned_by;
  std::string assigned_at;
  // Member-wise equality lets a test compare whole maps of rows before and after a call, with ids
  // and times included.
  bool operator==(const Assignment&) const = default;
};

// Gives each test its own migrated database. The helpers write rows directly with SQL, so a test
// can set up states that the store under test would refuse or change.
class RoleTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this helper only, not the calling test, which is marked as failed and
  // goes on.
  void run(std::string_view sql) { ASSERT_TRUE(pool_->exec(sql)) << sql; }

  // The e-mail address is derived from the name, so users with different names do not clash on
  // either. EXPECT is used because ASSERT cannot stand in a function that returns a value.
  Uuid add_user(std::string_view name) {
    const Uuid user = Uuid::v4();
    EXPECT_TRUE(
        pool_->exec("INSERT INTO users (id, username, password_hash, first_name, "
                    "last_name, email) VALUES ($1, $2, 'x', 'A', 'B', $3)",
                    user, name, std::string(name) + "@example.com"));
    return user;
  }

  // A role with a chosen id, so that orders by id are known.
  Uuid add_role(std::string_view role_id, std::string_view name) {
    // Fails if the name is taken, since role names are unique; the three predefined names are
    // present from the start.
    EXPECT_TRUE(pool_->exec("INSERT INTO roles (id, name, description) VALUES ($1, $2, 'd')",
                            id(role_id), name));
    return id(role_id);
  }

  // Writes the source as given and leaves assigned_by out, so neither the store's rules nor its
  // handling of SSO rows come into play.
  void grant(const Uuid& user, const Uuid& role, std::string_view source) {
    ASSERT_TRUE(pool_->exec("INSERT INTO user_roles (user_id, role_id, source) VALUES ($1, $2, $3)",
                            user, role, source));
  }

  // The user's rows by role.
  std::map<Uuid, Assignment> assignments(const Uuid& user) {
    // Ids and times are read as text, so that comparing two snapshots needs no conversion and
    // loses no precision.
    auto rows = pool_->exec(
        "SELECT role_id::text, id::text, source, assigned_by::text, assigned_at::text "
        "FROM user_roles WHERE user_id = $1",
        user);
    EXPECT_TRUE(rows);
    std::map<Uuid, Assignment> found;
    // Keying by role loses nothing, because a user can hold a role in one row only, whether manual
    // or SSO.
    for (const auto& row : *rows) {
      found[id(row[0].c_str())] =
          Assignment{row[1].c_str(), row[2].c_str(),
                     row[3].is_null() ? std::nullopt : std::optional<std::string>(row[3].c_str()),
                     row[4].c_str()};
    }
    return found;
  }

  // Expects a query that yields one row with a number in its first column.
  std::int64_t count(std::string_view sql) {
    auto rows = pool_->exec(sql);
    EXPECT_TRUE(rows) << sql;
    return (*rows)[0][0].as<std::int64_t>();
  }

  // The slug is fixed, so each test here adds at most one provider.
  Uuid add_provider() {
    const Uuid provider = Uuid::v4();
    EXPECT_TRUE(
        pool_->exec("INSERT INTO sso_providers (id, slug, display_name, issuer_url, "
                    "client_id) VALUES ($1, 'idp', 'IdP', 'https://idp.test', 'c')",
                    provider));
    return provider;
  }

  // The target is empty for the "admin" type, which points to no row, and is then stored as NULL.
  void map_group(const Uuid& provider, std::string_view group, std::string_view target_type,
                 std::optional<Uuid> target) {
    ASSERT_TRUE(
        pool_->exec("INSERT INTO sso_group_mappings (id, provider_id, group_value, "
                    "target_type, target_id) VALUES (gen_random_uuid(), $1, $2, $3, $4)",
                    provider, group, target_type, target));
  }

  // The order of these members matters: the database must exist before the pool connects and the
  // pool before the repository. They are destroyed in reverse, so connections close before the
  // database goes.
  testing::MigratedDatabase database_;
  std::shared_ptr<db::Pool> pool_ = *db::Pool::connect(database_.url());
  RoleRepository roles_{pool_};
};

// Counts error-level records with the database prefix and no others, so unrelated log lines do not
// disturb the totals.
std::size_t database_errors(const testing::LogCapture& logs) {
  std::size_t found = 0;
  for (const auto& record : logs.records()) {
    if (record.level == spdlog::level::err && record.message.starts_with("Database error: ")) {
      ++found;
    }
  }
  return found;
}

// Keeps the order of the input, so comparing the result also checks the sorting done by the query.
std::vector<std::string> names_of(const std::vector<Role>& roles) {
  std::vector<std::string> names;
  for (const auto& role : roles) names.push_back(role.name);
  return names;
}

// --- the store ---------------------------------------------------------------------------------

TEST_F(RoleTest, NewDatabaseHoldsThePredefinedRolesByName) {
  // The expected positions follow the names: Approver, Requester, Team Admin.
  auto roles = roles_.list_roles();
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 3u);
  EXPECT_EQ((*roles)[0].id, kApprover);
  EXPECT_EQ((*roles)[0].name, "Approver");
  EXPECT_EQ((*roles)[0].description, "Can approve deployment requests and stage changes");
  EXPECT_EQ((*roles)[1].id, kRequester);
  EXPECT_EQ((*roles)[1].name, "Requester");
  EXPECT_EQ((*roles)[1].description, "Can request deployment and stage changes");
  EXPECT_EQ((*roles)[2].id, kTeamAdmin);
  EXPECT_EQ((*roles)[2].name, "Team Admin");
  EXPECT_EQ((*roles)[2].description, "Can manage team settings and members");

  // The service knows the predefined roles by exactly these ids.
  for (const auto& role : *roles) EXPECT_TRUE(logic::is_system_role_id(role.id)) << role.name;
  // The next id after the three is refused, so the check compares whole ids and not the run of
  // zeros they share.
  EXPECT_FALSE(logic::is_system_role_id(id("00000000-0000-0000-0000-000000000004")));
}

TEST_F(RoleTest, LookupsAnswerTheRoleOrWordTheAbsence) {
  auto approver = roles_.get_by_id(kApprover);
  ASSERT_TRUE(approver);
  EXPECT_EQ(approver->name, "Approver");
  // Looking up by name and by id has to lead to the same row.
  EXPECT_EQ(roles_.get_by_name("Approver")->id, kApprover);

  const Uuid missing = Uuid::v4();
  // An absence by id carries that id in the error, while an absence by name gives a fixed text
  // without the name.
  EXPECT_EQ(roles_.get_by_id(missing).error(), ServiceError::not_found(missing));
  // Names match exactly, letter case included.
  EXPECT_EQ(roles_.get_by_name("approver").error(), ServiceError::invalid_input("Role not found"));
  EXPECT_EQ(roles_.get_by_name("Nobody").error(), ServiceError::invalid_input("Role not found"));
}

TEST_F(RoleTest, InsertStoresTheTextsAsGivenAndRefusesAnExactDuplicate) {
  auto ops = roles_.insert_role("Ops", "deploys");
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->name, "Ops");
  EXPECT_EQ(ops->description, "deploys");
  EXPECT_FALSE(logic::is_system_role_id(ops->id));
  // A role that was never edited has equal times, so a later difference means a change.
  EXPECT_EQ(ops->created_at, ops->updated_at);
  // The row returned by the insert must equal the one read back, which shows that the insert
  // answers with stored values.
  EXPECT_EQ(roles_.get_by_id(ops->id), ops);

  // The description differs, so it is the name alone that makes the duplicate, and the first row
  // stays as it was.
  EXPECT_EQ(roles_.insert_role("Ops", "again").error(), ServiceError::already_exists("role name"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE name = 'Ops'"), 1);

  // The store itself compares exactly; refusing look-alikes of the predefined names is the
  // service's rule.
  EXPECT_TRUE(roles_.insert_role("ops", "lower case"));
  EXPECT_TRUE(roles_.insert_role("approver", "legacy look-alike"));
}

TEST_F(RoleTest, NameLengthIsTheColumnsLimitInCharacters) {
  // Fifty characters of two bytes each are 100 bytes, so a limit counted in bytes would refuse
  // this name.
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "é";
  EXPECT_TRUE(roles_.insert_role(fifty, "two bytes each"));

  auto too_long = roles_.insert_role(std::string(51, 'x'), "d");
  ASSERT_FALSE(too_long);
  // The store does not check the length itself; the column refuses 51 characters and the failure
  // arrives as a database error. The service gives a worded refusal before it gets that far.
  EXPECT_EQ(too_long.error().kind(), ErrorKind::DatabaseError);
}

// One role is deleted from among rows that resemble it: another role of the same user, an SSO
// holder, and mappings to other targets.
TEST_F(RoleTest, DeleteRemovesTheRoleItsAssignmentsAndItsGroupMappingsOnly) {
  const Uuid role = add_role("00000000-0000-4000-8000-0000000000a1", "Ops");
  const Uuid other = add_role("00000000-0000-4000-8000-0000000000a2", "Dev");
  const Uuid team = Uuid::v4();
  run(fmt::format("INSERT INTO teams (id, name, description) VALUES ('{}', 't', '')", team));
  const Uuid manual_holder = add_user("ann");
  const Uuid sso_holder = add_user("bob");
  grant(manual_holder, role, "manual");
  grant(manual_holder, other, "manual");
  grant(sso_holder, role, "sso");
  const Uuid provider = add_provider();
  map_group(provider, "ops", "role", role);
  map_group(provider, "dev", "role", other);
  // The same group also maps to a team. Deletion has to go by the target role, since going by the
  // group name would take this row along.
  map_group(provider, "ops", "team", team);
  map_group(provider, "admins", "admin", std::nullopt);

  // An unknown id changes nothing, mappings included.
  const Uuid missing = Uuid::v4();
  EXPECT_EQ(roles_.delete_role(missing).error(), ServiceError::not_found(missing));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sso_group_mappings"), 4);

  ASSERT_TRUE(roles_.delete_role(role));
  EXPECT_EQ(roles_.get_by_id(role).error(), ServiceError::not_found(role));
  // The user keeps the other role, so just the rows of the deleted one are gone; this holds for
  // the manual and the SSO holder alike.
  EXPECT_EQ(names_of(*roles_.roles_of_user(manual_holder)), std::vector<std::string>{"Dev"});
  EXPECT_TRUE(roles_.roles_of_user(sso_holder)->empty());
  EXPECT_EQ(
      count(fmt::format("SELECT COUNT(*) FROM sso_group_mappings WHERE target_id = '{}'", role)),
      0);
  // Of four mappings one pointed to the deleted role; the other role, the team and the admin
  // mapping remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sso_group_mappings"), 3);

  // The store protects nothing: keeping the predefined roles is its callers' task.
  EXPECT_TRUE(roles_.delete_role(kRequester));
}

// The free function works inside a transaction that belongs to the caller and must not commit by
// itself.
TEST_F(RoleTest, DeletionInsideACallersTransactionRollsBackWithIt) {
  const Uuid role = add_role("00000000-0000-4000-8000-0000000000a1", "Ops");
  const Uuid provider = add_provider();
  map_group(provider, "ops", "role", role);
  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db::delete_role_with_mappings(*tx, role));
    const Uuid missing = Uuid::v4();
    // Deleting a missing role is an answer of the function and not a failed SQL statement, so the
    // transaction is still usable afterwards.
    EXPECT_EQ(db::delete_role_with_mappings(*tx, missing).error(),
              ServiceError::not_found(missing));
  }  // dropped without commit
  // Role and mapping are both back once the transaction has been dropped, so neither deletion was
  // committed separately.
  EXPECT_TRUE(roles_.get_by_id(role));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sso_group_mappings"), 1);
}

TEST_F(RoleTest, RolesOfUserListBothSourcesByNameOnAnyExecutor) {
  const Uuid user = add_user("ann");
  const Uuid ops = add_role("00000000-0000-4000-8000-0000000000a1", "Ops");
  grant(user, ops, "sso");
  grant(user, kRequester, "manual");
  grant(user, kApprover, "manual");
  // Sorted by name whatever the source of the row: the SSO role stands between two manual ones.
  EXPECT_EQ(names_of(*roles_.roles_of_user(user)),
            (std::vector<std::string>{"Approver", "Ops", "Requester"}));
  // An unknown user gives an empty list, not an error.
  EXPECT_TRUE(roles_.roles_of_user(Uuid::v4())->empty());

  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(
      tx->exec("INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", user, kTeamAdmin));
  EXPECT_EQ(db::roles_of_user_on_executor(*tx, user)->size(), 4u);  // sees its own transaction
  // The pool uses another connection, which cannot see the uncommitted fourth role.
  EXPECT_EQ(roles_.roles_of_user(user)->size(), 3u);
}

// The six roles involved cover each case of a replacement: SSO and not requested, SSO and
// requested, manual and not requested, manual and requested, and new.
TEST_F(RoleTest, ReplacingManualRolesLeavesSsoRowsAndTurnsARequestedSsoRowManual) {
  const Uuid admin = add_user("admin");
  const Uuid user = add_user("ann");
  const Uuid kept_sso = add_role("00000000-0000-4000-8000-0000000000a1", "Kept by SSO");
  const Uuid now_manual = add_role("00000000-0000-4000-8000-0000000000a2", "Was SSO");
  const Uuid dropped = add_role("00000000-0000-4000-8000-0000000000a3", "Dropped");
  const Uuid stays_manual = add_role("00000000-0000-4000-8000-0000000000a4", "Stays manual");
  const Uuid added = add_role("00000000-0000-4000-8000-0000000000a5", "Added");
  grant(user, kept_sso, "sso");
  grant(user, now_manual, "sso");
  grant(user, dropped, "manual");
  grant(user, stays_manual, "manual");
  // A snapshot with row ids and times, needed to tell rows kept in place from rows written again.
  const auto before = assignments(user);

  // Repeated ids give one row.
  ASSERT_TRUE(roles_.replace_manual_roles(user, {now_manual, stays_manual, added, added}, admin));

  const auto after = assignments(user);
  // Four rows: the untouched SSO one, the converted one, the rewritten manual one and the new one,
  // which was asked for twice.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_FALSE(after.contains(dropped));
  // Whole rows are compared, so an SSO role outside the request keeps its id, time, source and
  // missing assigner.
  EXPECT_EQ(after.at(kept_sso), before.at(kept_sso));
  // Manual wins: the SSO row becomes manual in place, keeping its id and time.
  EXPECT_EQ(after.at(now_manual).source, "manual");
  EXPECT_EQ(after.at(now_manual).row_id, before.at(now_manual).row_id);
  EXPECT_EQ(after.at(now_manual).assigned_at, before.at(now_manual).assigned_at);
  // A manual row is written anew.
  EXPECT_NE(after.at(stays_manual).row_id, before.at(stays_manual).row_id);
  // All requested roles end up the same way, including the converted one, which now names the
  // admin as its assigner.
  for (const Uuid& role : {now_manual, stays_manual, added}) {
    EXPECT_EQ(after.at(role).source, "manual");
    EXPECT_EQ(after.at(role).assigned_by, admin.to_string());
  }

  // An empty set removes every manual row and keeps the SSO ones.
  ASSERT_TRUE(roles_.replace_manual_roles(user, {}, std::nullopt));
  const auto emptied = assignments(user);
  // The role converted to manual above is removed too; having once come from SSO no longer keeps
  // it.
  ASSERT_EQ(emptied.size(), 1u);
  EXPECT_EQ(emptied.at(kept_sso).source, "sso");
}

TEST_F(RoleTest, AFailedReplacementLeavesTheEarlierRows) {
  const Uuid user = add_user("ann");
  grant(user, kApprover, "manual");
  grant(user, kRequester, "sso");
  const auto before = assignments(user);

  // Role ids are not looked up first: the foreign key refuses an unknown one, after the
  // deletion and a first insert have run.
  auto unknown_role = roles_.replace_manual_roles(user, {kTeamAdmin, Uuid::v4()}, std::nullopt);
  ASSERT_FALSE(unknown_role);
  EXPECT_EQ(unknown_role.error().kind(), ErrorKind::DatabaseError);
  // Row ids are part of the comparison, so this proves a rollback and not merely a second insert
  // of the same role.
  EXPECT_EQ(assignments(user), before);

  // The same failure from the other side: here the role exists and the user does not.
  auto unknown_user = roles_.replace_manual_roles(Uuid::v4(), {kApprover}, std::nullopt);
  ASSERT_FALSE(unknown_user);
  EXPECT_EQ(unknown_user.error().kind(), ErrorKind::DatabaseError);
}

TEST_F(RoleTest, RemovingAManualRoleTellsWhatHappened) {
  const Uuid user = add_user("ann");
  grant(user, kApprover, "manual");
  grant(user, kRequester, "sso");

  // Three outcomes are kept apart: true for a removed manual row, false when the user does not
  // hold the role, and an error when the role comes from SSO.
  EXPECT_EQ(roles_.remove_manual_role(user, kApprover), true);
  EXPECT_FALSE(assignments(user).contains(kApprover));
  EXPECT_EQ(roles_.remove_manual_role(user, kTeamAdmin), false);
  EXPECT_EQ(roles_.remove_manual_role(user, kRequester).error(),
            ServiceError(ErrorKind::SsoManaged));
  // The refusal leaves the SSO row in place, so single-role sign-on data cannot be taken away
  // through the manual path.
  EXPECT_EQ(assignments(user).at(kRequester).source, "sso");
}

TEST_F(RoleTest, HoldingARoleByNameCountsBothSourcesAndLetterCase) {
  const Uuid user = add_user("ann");
  grant(user, kApprover, "sso");
  grant(user, kTeamAdmin, "manual");
  EXPECT_EQ(roles_.user_has_role_named(user, "Approver"), true);
  EXPECT_EQ(roles_.user_has_role_named(user, "Team Admin"), true);
  // The letter case must match the stored name, so the lower-case form is a different and unheld
  // role.
  EXPECT_EQ(roles_.user_has_role_named(user, "approver"), false);
  EXPECT_EQ(roles_.user_has_role_named(user, "Requester"), false);
}

TEST_F(RoleTest, SsoRoleIdsListOnlySsoRowsInIdOrder) {
  const Uuid ann = add_user("ann");
  const Uuid bob = add_user("bob");
  const Uuid cid = add_user("cid");
  const Uuid high = add_role("00000000-0000-4000-8000-0000000000f0", "High");
  grant(ann, high, "sso");
  grant(ann, kTeamAdmin, "sso");
  grant(ann, kApprover, "manual");
  grant(bob, kRequester, "sso");
  grant(cid, kApprover, "manual");

  // Team Admin comes first because its id is the lower one; the manual Approver row is left out.
  EXPECT_EQ(roles_.sso_role_ids(ann), (std::vector<Uuid>{kTeamAdmin, high}));
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  EXPECT_EQ(db::sso_role_ids_of_user(*tx, ann), (std::vector<Uuid>{kTeamAdmin, high}));
  // A user with nothing but manual roles has no SSO ids, and is missing from the pairs below as
  // well.
  EXPECT_TRUE(roles_.sso_role_ids(cid)->empty());

  // An empty list of users gives an empty result, not the roles of every user.
  EXPECT_TRUE(roles_.sso_role_ids_of_users({})->empty());
  auto pairs = roles_.sso_role_ids_of_users({cid, bob, ann});
  ASSERT_TRUE(pairs);
  std::vector<RoleAssignment> expected = {{ann, kTeamAdmin}, {ann, high}, {bob, kRequester}};
  // User ids are random, so the order of ann and bob is not known when the test is written; the
  // expected pairs are sorted by user and then by role to match the query.
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return std::tie(a.user_id, a.role_id) < std::tie(b.user_id, b.role_id);
  });
  EXPECT_EQ(*pairs, expected);
}

TEST_F(RoleTest, SsoSyncTouchesOnlySsoRows) {
  const Uuid ann = add_user("ann");
  const Uuid missing = Uuid::v4();
  grant(ann, kApprover, "manual");
  grant(ann, kRequester, "sso");
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);

  // Ids without a role are dropped from the answer and do not cause an error, so a sync can filter
  // its targets before it writes.
  auto existing = db::find_existing_role_ids(*tx, {kApprover, missing, kTeamAdmin});
  ASSERT_TRUE(existing);
  // Sorted here so that the check does not depend on the order in which the function answers.
  std::sort(existing->begin(), existing->end());
  EXPECT_EQ(*existing, (std::vector<Uuid>{kApprover, kTeamAdmin}));

  // A role held manually stays manual and is not reported as added.
  EXPECT_EQ(db::add_sso_roles(*tx, ann, {kApprover, kTeamAdmin, kRequester}),
            (std::vector<Uuid>{kTeamAdmin}));
  // Nothing to add is a success with an empty answer.
  EXPECT_EQ(db::add_sso_roles(*tx, ann, {}), std::vector<Uuid>{});
  // Removal leaves the manual row of the same role alone.
  EXPECT_EQ(db::remove_sso_roles(*tx, ann, {kApprover, kTeamAdmin}), 1);
  // Must come before the rows are read: assignments() goes through the pool, on a connection that
  // sees committed data only.
  ASSERT_TRUE(tx->commit());

  auto rows = assignments(ann);
  // Team Admin was added and removed again within the transaction, which leaves the two rows from
  // the setup.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[kApprover].source, "manual");
  EXPECT_EQ(rows[kRequester].source, "sso");
  EXPECT_FALSE(rows[kRequester].assigned_by.has_value());
}

TEST_F(RoleTest, DeletingAUserRemovesItsRowsAndClearsItsAssignments) {
  const Uuid admin = add_user("admin");
  const Uuid user = add_user("ann");
  ASSERT_TRUE(roles_.replace_manual_roles(user, {kApprover}, admin));
  // The deleted user is the assigner, not the holder: the assignment stays and just the reference
  // to the assigner is cleared.
  run(fmt::format("DELETE FROM users WHERE id = '{}'", admin));
  EXPECT_EQ(assignments(user).at(kApprover).assigned_by, std::nullopt);
  // Now the holder goes, and the rows go along with that user.
  run(fmt::format("DELETE FROM users WHERE id = '{}'", user));
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_roles"), 0);
}

TEST_F(RoleTest, ConstraintFailuresAreWordedForRoles) {
  const Uuid user = add_user("ann");
  // Runs the raw insert through the mapping function under test, so the tests below see its
  // wording and not the driver's error.
  const auto assign = [&](const Uuid& role) {
    return db::map_role_constraint_error(
        pool_->exec("INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", user, role));
  };
  // Starts after the user has been added, so the counts below cover the statements of this test
  // alone.
  testing::LogCapture logs;

  ASSERT_TRUE(assign(kApprover));
  // The second insert of the same pair breaks the unique rule on assignments and is worded as a
  // duplicate user role, not as a duplicate name.
  EXPECT_EQ(assign(kApprover).error(), ServiceError::already_exists("user role"));
  // The same kind of failure on another table gets another word, so the mapping must look at which
  // constraint was broken.
  EXPECT_EQ(db::map_role_constraint_error(
                pool_->exec("INSERT INTO roles (name, description) VALUES ('Approver', 'd')"))
                .error(),
            ServiceError::already_exists("role name"));
  // A unique constraint of another table.
  EXPECT_EQ(db::map_role_constraint_error(
                pool_->exec("INSERT INTO users (id, username, first_name, last_name, email) "
                            "VALUES (gen_random_uuid(), 'ann', 'A', 'B', 'x@example.com')"))
                .error(),
            ServiceError::already_exists("record"));
  EXPECT_EQ(database_errors(logs), 0u);  // refusals of input are not faults

  // A role or user that does not exist is a foreign-key failure: a database error, logged.
  const auto unknown_role = assign(Uuid::v4());
  ASSERT_FALSE(unknown_role);
  EXPECT_EQ(unknown_role.error().kind(), ErrorKind::DatabaseError);
  const auto unknown_user = db::map_role_constraint_error(pool_->exec(
      "INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", Uuid::v4(), kApprover));
  ASSERT_FALSE(unknown_user);
  EXPECT_EQ(unknown_user.error().kind(), ErrorKind::DatabaseError);
  // One record for each foreign-key failure, the unknown role and the unknown user; the three
  // duplicates before them added none.
  EXPECT_EQ(database_errors(logs), 2u);

  // Errors of other kinds pass unchanged; a missing row is worded by whether an id was given.
  const Uuid missing = Uuid::v4();
  EXPECT_EQ(db::map_role_constraint_error(ServiceError::not_found(missing)),
            ServiceError::not_found(missing));
  // With an id the error carries it; without one it falls back to the text used for lookups by
  // name.
  EXPECT_EQ(db::role_not_found(missing), ServiceError::not_found(missing));
  EXPECT_EQ(db::role_not_found(std::nullopt), ServiceError::invalid_input("Role not found"));
}

// --- the service -------------------------------------------------------------------------------

class RoleLogicTest : public RoleTest {
 protected:
  // One activity_log row as stored; the optional members are empty where the column is NULL.
  struct Activity {
    std::string entity_type;
    std::string entity_id;
    std::optional<std::string> actor_id;
    std::optional<std::string> actor_name;
    std::string description;
    std::optional<std::string> metadata;
  };

  // Rows come oldest first, with the id settling equal times, so that at(1) can mean the second
  // record written by a test.
  std::vector<Activity> activities(std::string_view type) {
    auto rows = pool_->exec(
        "SELECT entity_type, entity_id, actor_id::text, actor_name, description, metadata::text "
        "FROM activity_log WHERE activity_type = $1 ORDER BY created_at, id",
        type);
    EXPECT_TRUE(rows);
    std::vector<Activity> found;
    // Keeps NULL apart from an empty string, which c_str() alone could not do.
    auto optional = [](const pqxx::field& field) {
      return field.is_null() ? std::nullopt : std::optional<std::string>(field.c_str());
    };
    for (const auto& row : *rows) {
      found.push_back({row[0].c_str(), row[1].c_str(), optional(row[2]), optional(row[3]),
                       row[4].c_str(), optional(row[5])});
    }
    return found;
  }

  // Names a real user, inserted while the fixture is built, because an activity record refers to
  // its actor by foreign key. It can use the pool here since the base class is constructed first.
  RoleLogic::Actor actor_ = {add_user("admin"), "admin"};
  // Shares the repository of the base fixture, so tests can change rows past the service and check
  // what it then answers.
  RoleLogic logic_{roles_, db::ActivityLogRepository(pool_)};
};

TEST_F(RoleLogicTest, CreateTrimsStoresAndRecordsTheRole) {
  auto created = logic_.create_role("  Ops \t", " deploys ", actor_);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->name, "Ops");
  EXPECT_EQ(created->description, "deploys");
  // Both times come from one insert, and the view returned by the service keeps them equal.
  EXPECT_EQ(created->created_at, created->updated_at);
  // Reading the role again gives the same view, so the trimmed texts are what was stored and not
  // just what was returned.
  EXPECT_EQ(logic_.get_role(created->id), created);

  const auto records = activities("role_created");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].entity_type, "role");
  EXPECT_EQ(records[0].entity_id, created->id);
  EXPECT_EQ(records[0].actor_id, actor_.user_id.to_string());
  EXPECT_EQ(records[0].actor_name, "admin");
  EXPECT_EQ(records[0].description, "Created role 'Ops'");
  // Creating a role adds no metadata, and the column stays NULL rather than holding an empty
  // object.
  EXPECT_EQ(records[0].metadata, std::nullopt);

  // Without an actor the record names none.
  ASSERT_TRUE(logic_.create_role("Dev", "builds", std::nullopt));
  EXPECT_EQ(activities("role_created").at(1).actor_id, std::nullopt);
  EXPECT_EQ(activities("role_created").at(1).actor_name, std::nullopt);
}

TEST_F(RoleLogicTest, CreateRefusesBadNamesAndDescriptionsInOrder) {
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "é";
  EXPECT_TRUE(logic_.create_role(fifty, "d", actor_));

  // The order of the rules shows in the first case: name and description are both empty and the
  // name is reported. The last case passes the text checks and fails because the name was taken
  // just above.
  const struct {
    std::string name;
    std::string description;
    ServiceError error;
  } cases[] = {
      {"   ", "", ServiceError::invalid_input("Role name cannot be empty")},
      {fifty + "é", "d", ServiceError::invalid_input("Role name cannot exceed 50 characters")},
      {"Ops", " \n ", ServiceError::invalid_input("Role description cannot be empty")},
      {"Ops", "", ServiceError::invalid_input("Role description cannot be empty")},
      {fifty, "d", ServiceError::already_exists("role name")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logic_.create_role(c.name, c.description, actor_).error(), c.error) << c.name;
  }
  // The three predefined roles and the one valid name; no refused case left a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM roles"), 4);
  EXPECT_EQ(activities("role_created").size(), 1u);
}

TEST_F(RoleLogicTest, PredefinedRoleNamesAreTakenInEveryLetterCase) {
  for (const std::string name : {"Approver", "approver", "APPROVER", "rEqUeStEr", "TEAM ADMIN",
                                 "team admin", "  Team admin  "}) {
    // The last spelling also has spaces around it, so trimming has to come before the comparison
    // with the reserved names.
    EXPECT_EQ(logic_.create_role(name, "look-alike", actor_).error(),
              ServiceError::already_exists("role name"))
        << name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM roles"), 3);
  EXPECT_TRUE(activities("role_created").empty());

  // Only the whole name counts, after trimming; other spellings are ordinary names.
  for (const std::string name : {"Approvers", "Team  Admin", "TeamAdmin", "Requester 2"}) {
    // Two spaces inside, no space, or an added letter make another name; inner spaces are not
    // merged.
    EXPECT_TRUE(logic_.create_role(name, "custom", actor_)) << name;
  }
}

TEST_F(RoleLogicTest, DeleteKnowsSystemRolesByIdNotByName) {
  for (const Uuid& system : {kApprover, kRequester, kTeamAdmin}) {
    // Refused by id before anything is removed, and the count below confirms that all three rows
    // are still there.
    EXPECT_EQ(logic_.delete_role(system.to_string(), actor_).error(),
              ServiceError::invalid_input("System roles cannot be deleted"));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM roles"), 3);

  // A look-alike left by older data is an ordinary role and can be removed.
  auto legacy = roles_.insert_role("approver", "created before names were reserved");
  ASSERT_TRUE(legacy);
  const Uuid holder = add_user("ann");
  grant(holder, legacy->id, "manual");
  // Its name matches a predefined one except for letter case, yet its id does not, so the deletion
  // goes through.
  ASSERT_TRUE(logic_.delete_role(legacy->id.to_string(), actor_));
  EXPECT_EQ(roles_.get_by_id(legacy->id).error(), ServiceError::not_found(legacy->id));
  EXPECT_EQ(names_of(*roles_.roles_of_user(holder)), std::vector<std::string>{});

  const auto records = activities("role_deleted");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].entity_type, "role");
  EXPECT_EQ(records[0].entity_id, legacy->id.to_string());
  EXPECT_EQ(records[0].actor_name, "admin");
  // The record still names the role although its row is gone, so the name has to be read no later
  // than the deletion.
  EXPECT_EQ(records[0].description, "Deleted role 'approver'");
  EXPECT_EQ(records[0].metadata, std::nullopt);
}

TEST_F(RoleLogicTest, DeleteParsesTheIdAndWritesNothingOnFailure) {
  auto ops = logic_.create_role("Ops", "d", actor_);
  ASSERT_TRUE(ops);
  // Any standard form of the id, upper case included; the record names the canonical form.
  const std::string braced = "{" + ops->id + "}";
  std::string upper = braced;
  // The cast to unsigned char is needed because toupper is undefined for negative values. Braces
  // and hyphens come out unchanged; the letters a to f change.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(logic_.delete_role(upper, std::nullopt));
  EXPECT_EQ(activities("role_deleted").at(0).entity_id, ops->id);

  const Uuid missing = Uuid::v4();
  EXPECT_EQ(logic_.delete_role(missing.to_string(), actor_).error(),
            ServiceError::not_found(missing));
  // The text is passed on from parsing the id, with positions counted from 1, so the very first
  // character is reported as found at 1.
  EXPECT_EQ(logic_.delete_role("not-a-uuid", actor_).error(),
            ServiceError::invalid_input(
                "invalid character: expected an optional prefix of `urn:uuid:` followed by "
                "[0-9a-fA-F-], found `n` at 1"));
  // Still the one record of the successful deletion; neither a missing role nor a malformed id
  // adds another.
  EXPECT_EQ(activities("role_deleted").size(), 1u);
}

TEST_F(RoleLogicTest, ReadsAnswerRoleViews) {
  // Sets one time with a fraction and one without, because the two are printed differently below:
  // .12 becomes .120, and a zero fraction is left out.
  run("UPDATE roles SET created_at = '2025-03-01 09:15:00.12+00', "
      "updated_at = '2025-03-01 09:15:00+00' WHERE name = 'Approver'");
  // The form without hyphens is accepted as well and finds the same role.
  auto approver = logic_.get_role("00000000000000000000000000000001");
  ASSERT_TRUE(approver);
  // Compared as text, so the order of the keys and the camel-case names are fixed along with the
  // values.
  EXPECT_EQ(to_json(*approver).dump(),
            R"({"id":"00000000-0000-0000-0000-000000000001","name":"Approver",)"
            R"("description":"Can approve deployment requests and stage changes",)"
            R"("createdAt":"2025-03-01T09:15:00.120+00:00",)"
            R"("updatedAt":"2025-03-01T09:15:00+00:00"})");

  auto listed = logic_.list_roles();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->front(), *approver);
  EXPECT_EQ(to_json(*listed).size(), 3u);

  // One digit short of the 32 that the form without hyphens needs, so the length is reported.
  EXPECT_EQ(logic_.get_role("0000000000000000000000000000001").error(),
            ServiceError::invalid_input(
                "invalid length: expected length 32 for simple format, found 31"));
  EXPECT_EQ(logic_.get_user_roles("x").error().kind(), ErrorKind::InvalidInput);
  // A well-formed id of no user gives an empty list; just a malformed one is an error.
  EXPECT_TRUE(logic_.get_user_roles(Uuid::v4().to_string())->empty());

  run("DELETE FROM roles");
  EXPECT_TRUE(logic_.list_roles()->empty());
  // An empty list must be written as an array; a JSON value that was never made an array would be
  // printed as null.
  EXPECT_EQ(to_json(std::vector<RoleResponse>{}).dump(), "[]");
}

TEST_F(RoleLogicTest, AssignRecordsEveryListedRoleAndAnswersTheResult) {
  const Uuid user = add_user("ann");
  const Uuid ops = add_role("00000000-0000-4000-8000-0000000000a1", "Ops");
  grant(user, ops, "sso");
  grant(user, kRequester, "sso");
  grant(user, kTeamAdmin, "manual");

  // Approver is listed twice. Of the roles held before, Ops turns from SSO to manual, Requester
  // stays through SSO, and the manual Team Admin is dropped for not being listed.
  auto result = logic_.assign_roles(
      user.to_string(), {kApprover.to_string(), ops.to_string(), kApprover.to_string()}, actor_);
  ASSERT_TRUE(result);
  std::vector<std::string> names;
  for (const auto& role : *result) names.push_back(role.name);
  // The answer is everything the user holds afterwards, sorted by name, and not just the roles
  // that were asked for.
  EXPECT_EQ(names, (std::vector<std::string>{"Approver", "Ops", "Requester"}));
  EXPECT_EQ(assignments(user).at(ops).source, "manual");
  EXPECT_EQ(assignments(user).at(kApprover).assigned_by, actor_.user_id.to_string());

  const auto records = activities("role_assigned");
  ASSERT_EQ(records.size(), 3u);  // repetitions included
  EXPECT_EQ(records[0].entity_type, "user");
  EXPECT_EQ(records[0].entity_id, user.to_string());
  EXPECT_EQ(records[0].actor_id, actor_.user_id.to_string());
  EXPECT_EQ(records[0].actor_name, "admin");
  // A multiset keeps the repeated Approver entry but ignores order, which records written close
  // together need not promise.
  std::multiset<std::string> descriptions;
  for (const auto& record : records) descriptions.insert(record.description);
  EXPECT_EQ(descriptions, (std::multiset<std::string>{"Assigned role 'Approver' to user",
                                                      "Assigned role 'Approver' to user",
                                                      "Assigned role 'Ops' to user"}));

  // An empty list leaves the SSO-held roles and records nothing.
  auto emptied = logic_.assign_roles(user.to_string(), {}, std::nullopt);
  ASSERT_TRUE(emptied);
  // Approver and Ops were manual by now and are removed; Ops is no longer protected, since the
  // first call had converted it.
  ASSERT_EQ(emptied->size(), 1u);
  EXPECT_EQ(emptied->front().name, "Requester");
  EXPECT_EQ(activities("role_assigned").size(), 3u);
}

TEST_F(RoleLogicTest, AssignFailsWholeOnABadIdOrUnknownRole) {
  const Uuid user = add_user("ann");
  grant(user, kApprover, "manual");
  const auto before = assignments(user);

  // The first id is valid and the second is not; the whole call is refused and Requester is not
  // assigned.
  EXPECT_EQ(logic_.assign_roles(user.to_string(), {kRequester.to_string(), "nope"}, actor_)
                .error()
                .kind(),
            ErrorKind::InvalidInput);
  // The user id is checked even when there are no roles to assign.
  EXPECT_EQ(logic_.assign_roles("nope", {}, actor_).error().kind(), ErrorKind::InvalidInput);
  // A well-formed id passes the parsing and fails in the database, so the error kind differs from
  // the two cases above.
  auto unknown = logic_.assign_roles(user.to_string(), {Uuid::v4().to_string()}, actor_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::DatabaseError);

  // Checked after all three failures: rows, ids and times are unchanged, so the manual Approver
  // was not lost to a half-done replacement.
  EXPECT_EQ(assignments(user), before);
  EXPECT_TRUE(activities("role_assigned").empty());
}

TEST_F(RoleLogicTest, HoldingARoleIsCaseSensitive) {
  const Uuid user = add_user("ann");
  grant(user, kApprover, "sso");
  EXPECT_EQ(logic_.user_has_role(user.to_string(), "Approver"), true);
  EXPECT_EQ(logic_.user_has_role(user.to_string(), "approver"), false);
  // A malformed user id is an error and not false, so callers can tell bad input from a role that
  // is not held.
  EXPECT_EQ(logic_.user_has_role("bad", "Approver").error().kind(), ErrorKind::InvalidInput);
}

TEST_F(RoleLogicTest, AFailedActivityWriteDoesNotUndoTheChange) {
  // An actor that names no user makes the record's foreign key fail.
  const RoleLogic::Actor ghost = {Uuid::v4(), "ghost"};
  testing::LogCapture logs;
  // The role is stored even though its activity record cannot be, so the caller sees a success.
  auto created = logic_.create_role("Ops", "d", ghost);
  ASSERT_TRUE(created);
  EXPECT_TRUE(roles_.get_by_id(*Uuid::parse(created->id)));
  EXPECT_TRUE(activities("role_created").empty());
  EXPECT_GE(logs.records().size(), 1u);  // the failed write leaves a trace

  // Deletion follows the same rule as creation, and the count returns to the three predefined
  // roles.
  ASSERT_TRUE(logic_.delete_role(created->id, ghost));
  EXPECT_EQ(count("SELECT COUNT(*) FROM roles"), 3);
}

TEST_F(RoleLogicTest, ARebindServesTheSameDatabase) {
  // rebind() can fail, so its result is checked before use.
  auto copy = logic_.rebind();
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->create_role("Ops", "d", actor_));
  // The role was created through the copy and is counted through the original, so both work on the
  // same data: three predefined roles and one new.
  EXPECT_EQ(logic_.list_roles()->size(), 4u);
}

}  // namespace
}  // namespace quorvel::role_test
