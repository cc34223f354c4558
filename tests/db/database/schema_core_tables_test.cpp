// The core tables as the repositories rely on them: seeded roles, defaults, the named checks and
// unique constraints the error mapping recognises, the same-team and variant triggers with their
// SQLSTATEs and messages, the allocation weight limit, the evaluation environment resolution and
// what deleting a team, a user, an environment, a flag or a stage takes with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "support/migrated_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::db::schema_core_tables_test {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;

// Fixed ids of the baseline rows, readable in failure output by their first digits.
const std::map<std::string, std::string, std::less<>> kIds = {
    {"teamA", "a0000000-0000-4000-8000-000000000001"},
    {"teamB", "b0000000-0000-4000-8000-000000000001"},
    {"userU", "c0000000-0000-4000-8000-000000000001"},
    {"userV", "c0000000-0000-4000-8000-000000000002"},
    {"envA", "e0000000-0000-4000-8000-0000000000a1"},
    {"envA2", "e0000000-0000-4000-8000-0000000000a2"},
    {"envB", "e0000000-0000-4000-8000-0000000000b1"},
    {"featureA", "f0000000-0000-4000-8000-0000000000a1"},
    {"featureA2", "f0000000-0000-4000-8000-0000000000a2"},
    {"featureB", "f0000000-0000-4000-8000-0000000000b1"},
    {"stageA", "d0000000-0000-4000-8000-0000000000a1"},
    {"stageA2", "d0000000-0000-4000-8000-0000000000a2"},
    {"contextA", "c0a00000-0000-4000-8000-0000000000a1"},
    {"contextB", "c0b00000-0000-4000-8000-0000000000b1"},
    {"pipelineA", "9a000000-0000-4000-8000-0000000000a1"},
    {"pipelineB", "9b000000-0000-4000-8000-0000000000b1"},
    {"clientA", "ca000000-0000-4000-8000-0000000000a1"},
    {"criterionA", "1a000000-0000-4000-8000-0000000000a1"},
    {"metricA", "3a000000-0000-4000-8000-0000000000a1"},
    {"policyA", "4a000000-0000-4000-8000-0000000000a1"},
    {"requestA", "4b000000-0000-4000-8000-0000000000a1"},
    {"systemClientA", "5c000000-0000-4000-8000-0000000000a1"},
    {"gateA", "6a000000-0000-4000-8000-0000000000a1"},
    {"missing", "00000000-0000-4000-8000-0000000000ff"},
};

// The name has to be a key of kIds, because the lookup result is dereferenced directly. The
// returned reference points into the map itself, so it stays valid for the whole run and can be
// joined into expected messages.
const std::string& id(std::string_view name) { return kIds.find(name)->second; }

// Replaces every `:name` of a known id by its quoted UUID; casts (`::uuid`) and words such as
// 'metrics:write' are left alone.
std::string expand(std::string_view sql) {
  // One pass from left to right: a known placeholder is swapped in one step, and everything else
  // is copied one character per round. For example `WHERE id = :userU` ends in
  // `'c0000000-0000-4000-8000-000000000001'`, quotes included.
  std::string out;
  for (std::size_t i = 0; i < sql.size();) {
    // In `::uuid` the first colon passes this test but is followed by another colon, so its name
    // is empty and is not found. The second colon fails the test because of the colon before it.
    // Both are then copied unchanged.
    if (sql[i] == ':' && (i == 0 || sql[i - 1] != ':')) {
      // The name is read as far as letters and digits go, so `:envA2` is looked up whole and never
      // taken for `:envA` followed by a 2. An underscore, comma or bracket ends it.
      std::size_t end = i + 1;
      while (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) != 0)) ++end;
      // Names that are not in the map are no error. The `:00` parts of a timestamp such as
      // '2026-01-01T00:00:00Z' land here as "00", miss, and stay as they are. A misspelt
      // placeholder also stays in the text, and PostgreSQL then rejects it as a syntax error.
      if (const auto found = kIds.find(sql.substr(i + 1, end - i - 1)); found != kIds.end()) {
        out += "'" + found->second + "'";
        i = end;
        continue;
      }
    }
    // After a missed lookup just the colon is copied here. The letters behind it follow in later
    // rounds, so no text is lost.
    out += sql[i++];
  }
  return out;
}

// Two teams that share the names of their environment, flag and context, so that every
// per-team unique constraint is seen to be per team.
constexpr std::string_view kBaseline = R"(
  INSERT INTO teams (id, name, description) VALUES (:teamA, 'alpha', ''), (:teamB, 'beta', '');
  INSERT INTO users (id, username, first_name, last_name, email) VALUES
    (:userU, 'ursula', 'Ursula', 'Ulm', 'ursula@example.com'),
    (:userV, 'victor', 'Victor', 'Vail', 'victor@example.com');
  INSERT INTO user_teams (user_id, team_id) VALUES (:userU, :teamA), (:userV, :teamA);
  INSERT INTO environments (id, name, active, team_id) VALUES
    (:envA, 'dev', TRUE, :teamA), (:envA2, 'prod', TRUE, :teamA), (:envB, 'dev', TRUE, :teamB);
  INSERT INTO features (id, key, feature_type, team_id) VALUES
    (:featureA, 'checkout', 'Simple', :teamA), (:featureA2, 'search', 'Contextual', :teamA),
    (:featureB, 'checkout', 'Simple', :teamB);
  INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, position)
    VALUES (:stageA, :featureA, :envA, 0, 'left'), (:stageA2, :featureA, :envA2, 1, 'right');
  INSERT INTO contexts (id, team_id, key) VALUES (:contextA, :teamA, 'beta'), (:contextB, :teamB, 'beta');
  INSERT INTO pipelines (id, name, active, team_id) VALUES
    (:pipelineA, 'main', TRUE, :teamA), (:pipelineB, 'main', TRUE, :teamB);
  INSERT INTO clients (id, team_id, name, client_type, api_key_hash, environment_id)
    VALUES (:clientA, :teamA, 'web', 'Web', 'hash-a', :envA);
  INSERT INTO feature_variants (feature_id, control, value) VALUES
    (:featureA, 'control', 'false'), (:featureA, 'treatment', 'true');
  INSERT INTO feature_stage_criteria (id, stage_id) VALUES (:criterionA, :stageA);
  INSERT INTO metrics (id, team_id, key, name, metric_type)
    VALUES (:metricA, :teamA, 'conversions', 'Conversions', 'conversion');
  INSERT INTO approval_policies (id, team_id, name, applies_to, approver_role_ids)
    VALUES (:policyA, :teamA, 'prod changes', 'all', '{}');
)";

// A violation expected from one statement: its SQLSTATE and the constraint the error names
// (empty: none is named), or a piece of the message for the raised trigger errors.
struct Violation {
  // Label of the case, shown with its failures through SCOPED_TRACE.
  std::string_view what;
  // Statement with its placeholders still in it; failure() expands them. Several tests build it
  // with `+`, so the view points at a temporary string that lives until the end of the
  // expect_violations call. Cases built that way must be written inside the call and not kept in a
  // named vector first.
  std::string_view sql;
  // PostgreSQL's five-character code. In these tests 23505 is a unique violation, 23503 a foreign
  // key violation, 23502 a NULL in a NOT NULL column, 23514 a check violation, and P0001 an
  // exception raised without a code of its own.
  std::string_view sqlstate;
  // An empty value skips the comparison altogether. It does not assert that the error came without
  // a constraint name.
  std::string_view constraint = {};
  // An owning string, unlike its neighbours, because the expected messages are put together from
  // fixed text and id(). It is matched as a substring, so a case may give just the beginning of a
  // message.
  std::string message = {};
};

// GoogleTest builds a new fixture object for each test, so each test constructs its own database_
// and pool_ and then gets the baseline from SetUp. The helpers split by what the test expects:
// run, value and count throw when a statement fails, while failure and expect_violations record a
// test failure when a statement succeeds.
class CoreTablesTest : public ::testing::Test {
 protected:
  // The members are already initialised when this runs, so the pool is connected. If a baseline
  // statement fails, run throws, and GoogleTest reports that and skips the test body.
  void SetUp() override { run(kBaseline); }

  // Throwing instead of asserting lets a helper return a value and be used inside an expression.
  // The exception ends the test at the first setup statement that fails, before later checks run
  // on incomplete data.
  pqxx::result run(std::string_view sql) {
    auto result = pool_->exec(expand(sql));
    if (!result) {
      // The message quotes the statement before expansion, so it shows `:teamA` rather than a
      // UUID. The database's own account of the error follows on the next line.
      throw std::runtime_error("statement failed: " + std::string(sql) + "\n" +
                               result.error().debug());
    }
    return *result;
  }

  // The first field of the first row as text, "NULL" for a NULL.
  std::string value(std::string_view sql) {
    // The statement need not be a SELECT: an INSERT with RETURNING works too, and its effect stays
    // in the database.
    const auto rows = run(sql);
    // A missing row is an error of its own, kept apart from a row whose first field is NULL.
    // Without this check a WHERE clause that matches nothing would lead to reading a row that is
    // not there.
    if (rows.empty()) throw std::runtime_error("no row: " + std::string(sql));
    // A boolean selected on its own arrives as PostgreSQL's "t" or "f". Expected texts depend on
    // how the query joins values: concat_ws also writes t and f, while the `||` operator casts to
    // text first and writes true and false.
    return rows[0][0].is_null() ? "NULL" : rows[0][0].as<std::string>();
  }

  // The query has to yield a number. A NULL would come back as the word "NULL", which stoll
  // refuses with an exception, so a sum over possibly no rows needs coalesce, whereas count(*)
  // does not.
  std::int64_t count(std::string_view sql) { return std::stoll(value(sql)); }

  // The failure of a statement expected to fail; an empty failure (after a test failure) when
  // it succeeded.
  DatabaseFailure failure(std::string_view sql) {
    // Goes to the pool directly instead of through run, because here the error is the wanted
    // result and must not become an exception.
    auto result = pool_->exec(expand(sql));
    // A statement that unexpectedly succeeds is recorded as a non-fatal failure. The empty result
    // then fails the SQLSTATE comparison too, and the remaining cases still run, though on data
    // that this statement may have changed.
    if (result) {
      ADD_FAILURE() << "succeeded: " << sql;
      return {};
    }
    // The SQLSTATE, constraint and message are read just from errors of kind DatabaseError. Any
    // other kind is reported as a test failure with its debug text, so it cannot pass for an
    // expected violation.
    if (result.error().kind() != ErrorKind::DatabaseError) {
      ADD_FAILURE() << "not a database error: " << result.error().debug();
      return {};
    }
    return result.error().database_failure();
  }

  // Runs the cases in order against the same database. A refused statement changes nothing, so
  // each case sees the rows the test set up, and the cases do not depend on each other as long as
  // all are refused. An UPDATE case needs at least one matching row: an update of zero rows
  // succeeds and violates nothing.
  void expect_violations(const std::vector<Violation>& cases) {
    for (const auto& violation : cases) {
      // Adds the label to each failure reported in this round of the loop, including those
      // recorded inside failure().
      SCOPED_TRACE(violation.what);
      const auto failed = failure(violation.sql);
      // The database's message is printed with a mismatch, which usually tells at once which other
      // rule refused the statement first.
      EXPECT_EQ(failed.sqlstate, violation.sqlstate) << failed.message;
      if (!violation.constraint.empty()) {
        EXPECT_EQ(failed.constraint, violation.constraint);
      }
      if (!violation.message.empty()) {
        EXPECT_THAT(failed.message, HasSubstr(violation.message));
      }
    }
  }

  // Must stay declared before pool_. Members are initialised in this order, and the pool's
  // initialiser asks for the database's URL; destruction runs the other way round, so the fixture
  // lets go of its pool before the database object goes.
  testing::MigratedDatabase database_;
  // The lambda is called on the spot, so a failed connection throws while the fixture is being
  // constructed and the test fails there, instead of going on without a pool.
  std::shared_ptr<Pool> pool_ = [this] {
    auto pool = Pool::connect(database_.url());
    if (!pool) throw std::runtime_error(pool.error().debug());
    return *pool;
  }();
};

// --- Teams, users and roles ---------------------------------------------------------------

TEST(CoreSchemaSeedTest, NewDatabaseHoldsTheThreePredefinedRolesAndNoTeamOrUser) {
  // Sets up its own database instead of using the fixture, because the baseline adds teams and
  // users and this test is about what is there before any of that.
  testing::MigratedDatabase database;
  auto pool = Pool::connect(database.url());
  ASSERT_TRUE(pool.has_value()) << pool.error().debug();

  // Ordering by id makes the comparison by position below possible. The first two of these ids
  // also appear as literals in later tests that assign roles.
  auto roles = (*pool)->exec("SELECT id::text, name, description FROM roles ORDER BY id");
  ASSERT_TRUE(roles.has_value()) << roles.error().debug();
  const std::vector<std::vector<std::string>> expected = {
      {"00000000-0000-0000-0000-000000000001", "Approver",
       "Can approve deployment requests and stage changes"},
      {"00000000-0000-0000-0000-000000000002", "Requester",
       "Can request deployment and stage changes"},
      {"00000000-0000-0000-0000-000000000003", "Team Admin",
       "Can manage team settings and members"},
  };
  // Fatal on purpose: the loop below indexes the rows by the length of the expected list, so a
  // shorter result must not reach it.
  ASSERT_EQ(roles->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    for (std::size_t column = 0; column < 3; ++column) {
      EXPECT_EQ((*roles)[i][static_cast<int>(column)].as<std::string>(), expected[i][column]);
    }
  }

  // Counts cannot be negative, so one sum of zero shows that the three tables are empty.
  auto empty = (*pool)->exec(
      "SELECT (SELECT count(*) FROM teams) + (SELECT count(*) FROM users) + "
      "(SELECT count(*) FROM user_roles)");
  ASSERT_TRUE(empty.has_value()) << empty.error().debug();
  EXPECT_EQ((*empty)[0][0].as<std::int64_t>(), 0);
}

// The baseline names just the required columns of users and user_teams, so what is read back here
// are the column defaults.
TEST_F(CoreTablesTest, NewUserTakesTheDocumentedDefaults) {
  // concat_ws leaves NULL values out, separator included, which would shift the later fields. The
  // two columns expected to be NULL are therefore turned into "-" and keep their place in the list
  // of seven.
  EXPECT_EQ(value("SELECT concat_ws(',', is_admin, enabled, is_temporary_password, auth_source, "
                  "coalesce(admin_source, '-'), disabled_by_admin, coalesce(password_hash, '-')) "
                  "FROM users WHERE id = :userU"),
            "f,t,f,local,-,f,-");
  EXPECT_EQ(value("SELECT source FROM user_teams WHERE user_id = :userU"), "manual");
  // Inserted without a source, so that the next line reads the default. The role id is that of the
  // seeded Approver.
  run("INSERT INTO user_roles (user_id, role_id) VALUES (:userU, "
      "'00000000-0000-0000-0000-000000000001')");
  EXPECT_EQ(value("SELECT source FROM user_roles WHERE user_id = :userU"), "manual");
}

TEST_F(CoreTablesTest, UserAndRoleConstraintsAreNamed) {
  // Two cases below depend on this row: the second insert of the same pair needs something to
  // collide with, and the update of user_roles would succeed if there were no row to check.
  run("INSERT INTO user_roles (user_id, role_id) VALUES (:userU, "
      "'00000000-0000-0000-0000-000000000001')");
  // Each insert collides in a single column. The taken username comes with a free email and the
  // taken email with a free username, so the error can name just the constraint under test.
  expect_violations({
      {"username taken",
       "INSERT INTO users (id, username, first_name, last_name, email) VALUES "
       "(gen_random_uuid(), 'ursula', 'U', 'U', 'other@example.com')",
       "23505", "users_username_key"},
      {"email taken",
       "INSERT INTO users (id, username, first_name, last_name, email) VALUES "
       "(gen_random_uuid(), 'other', 'U', 'U', 'ursula@example.com')",
       "23505", "users_email_key"},
      {"role name taken", "INSERT INTO roles (name, description) VALUES ('Approver', '')", "23505",
       "roles_name_key"},
      {"role held twice",
       "INSERT INTO user_roles (user_id, role_id) VALUES (:userU, "
       "'00000000-0000-0000-0000-000000000001')",
       "23505", "user_roles_user_id_role_id_key"},
      {"team joined twice", "INSERT INTO user_teams (user_id, team_id) VALUES (:userU, :teamA)",
       "23505", "user_teams_pkey"},
      {"unknown auth source", "UPDATE users SET auth_source = 'ldap' WHERE id = :userU", "23514",
       "users_auth_source_check"},
      {"unknown admin source", "UPDATE users SET admin_source = 'scim' WHERE id = :userU", "23514",
       "users_admin_source_check"},
      {"unknown team source", "UPDATE user_teams SET source = 'scim' WHERE user_id = :userU",
       "23514", "user_teams_source_check"},
      {"unknown role source", "UPDATE user_roles SET source = 'scim' WHERE user_id = :userU",
       "23514", "user_roles_source_check"},
  });
}

TEST_F(CoreTablesTest, UserDisabledByAnAdministratorIsNeverEnabled) {
  // Both columns have to change together. New users are enabled by default, so setting
  // disabled_by_admin alone would itself break the rule that the two are never true at once.
  run("UPDATE users SET enabled = FALSE, disabled_by_admin = TRUE WHERE id = :userU");
  // The rule is tried from both sides: an update that turns on one flag while the other is set,
  // and a new row that arrives with both set.
  expect_violations({
      {"enabling alone", "UPDATE users SET enabled = TRUE WHERE id = :userU", "23514",
       "users_admin_disable_holds"},
      {"both in one new row",
       "INSERT INTO users (id, username, first_name, last_name, email, enabled, "
       "disabled_by_admin) VALUES (gen_random_uuid(), 'x', 'X', 'X', 'x@example.com', TRUE, TRUE)",
       "23514", "users_admin_disable_holds"},
  });
  // The refused update left the row as it was.
  EXPECT_EQ(value("SELECT enabled FROM users WHERE id = :userU"), "f");

  // The administrator's clearing and the enabling may come in one statement.
  run("UPDATE users SET enabled = TRUE, disabled_by_admin = FALSE WHERE id = :userU");
  // The check looks at the row as the statement leaves it, so the order of the two assignments
  // does not matter.
  EXPECT_EQ(value("SELECT enabled FROM users WHERE id = :userU"), "t");
}

// userV is deleted and userU stays. Rows that belong to userV must go, while rows that merely
// mention it as author or actor must stay with that column set to NULL.
TEST_F(CoreTablesTest, DeletingAUserRemovesWhatItOwnsAndForgetsWhatItDid) {
  // The two role rows point at each other's users on purpose. The one held by userV has to
  // disappear with its holder, and the one held by userU has to survive and lose its assigned_by.
  // Each of the other rows names userV either as its owner or as the person who acted.
  run(R"(
    INSERT INTO user_roles (user_id, role_id, assigned_by) VALUES
      (:userV, '00000000-0000-0000-0000-000000000001', :userU),
      (:userU, '00000000-0000-0000-0000-000000000002', :userV);
    INSERT INTO jwt_tokens (user_id, token_hash, expires_at, session_started_at)
      VALUES (:userV, 'access-v', now() + interval '1 hour', now());
    INSERT INTO refresh_tokens (id, user_id, family_id, token_hash, expires_at, session_started_at)
      VALUES (gen_random_uuid(), :userV, gen_random_uuid(), 'refresh-v', now() + interval '1 day', now());
    INSERT INTO cli_device_authorizations (id, device_code_hash, user_code, user_id, interval_secs, expires_at)
      VALUES (gen_random_uuid(), 'device-v', 'ABCD-EFGH', :userV, 5, now() + interval '10 minutes');
    INSERT INTO jwt_secrets (secret, created_by) VALUES ('sealed-secret', :userV);
    INSERT INTO activity_log (activity_type, entity_type, entity_id, actor_id, description, team_id)
      VALUES ('FEATURE_UPDATED', 'feature', :featureA, :userV, 'changed', :teamA);
    INSERT INTO feature_versions (feature_id, version_number, snapshot, actor_id)
      VALUES (:featureA, 1, '{}', :userV);
    UPDATE features SET emergency_override_actor_id = :userV WHERE id = :featureA;
    INSERT INTO rollout_templates (team_id, name, template_type, created_by)
      VALUES (:teamA, 'canary', 'progressive', :userV);
    INSERT INTO change_freeze_windows (team_id, name, environment_id, starts_at, ends_at, created_by)
      VALUES (:teamA, 'holidays', :envA, now(), now() + interval '1 day', :userV);
    INSERT INTO scheduled_feature_changes (team_id, feature_id, action, reason, scheduled_at, requested_by)
      VALUES (:teamA, :featureA, 'DISABLE_FEATURE', 'night', now() + interval '1 day', :userV);
  )");

  run("DELETE FROM users WHERE id = :userV");

  // The token and device tables are counted whole, as the setup gave them rows of userV alone. The
  // first two queries filter by user because userU still has rows there.
  for (const auto* owned : {
           "SELECT count(*) FROM user_teams WHERE user_id = :userV",
           "SELECT count(*) FROM user_roles WHERE user_id = :userV",
           "SELECT count(*) FROM jwt_tokens",
           "SELECT count(*) FROM refresh_tokens",
           "SELECT count(*) FROM cli_device_authorizations",
       }) {
    EXPECT_EQ(count(owned), 0) << owned;
  }
  // The signing secret the user rotated in keeps signing: only its author is forgotten.
  EXPECT_EQ(value("SELECT concat_ws(',', is_active, coalesce(created_by::text, '-')) "
                  "FROM jwt_secrets"),
            "t,-");
  // A count of one proves two things together: the row survived, and its reference was cleared. It
  // would be zero if the row had gone or if the column still held the old id. The features query
  // is limited to featureA because the other baseline flags never had an override actor.
  for (const auto* forgotten : {
           "SELECT count(*) FROM user_roles WHERE user_id = :userU AND assigned_by IS NULL",
           "SELECT count(*) FROM activity_log WHERE actor_id IS NULL",
           "SELECT count(*) FROM feature_versions WHERE actor_id IS NULL",
           "SELECT count(*) FROM features WHERE id = :featureA AND "
           "emergency_override_actor_id IS NULL",
           "SELECT count(*) FROM rollout_templates WHERE created_by IS NULL",
           "SELECT count(*) FROM change_freeze_windows WHERE created_by IS NULL",
           "SELECT count(*) FROM scheduled_feature_changes WHERE requested_by IS NULL",
       }) {
    EXPECT_EQ(count(forgotten), 1) << forgotten;
  }
}

// These references block the deletion, in contrast to those of the previous test, which follow the
// user or are cleared.
TEST_F(CoreTablesTest, UserWhoTookPartInAStageChangeOrAnApprovalCannotBeDeleted) {
  // Requested by userU, so that the request alone does not tie userV down. In the voting case the
  // vote is then the one thing in the way.
  run("INSERT INTO approval_requests (id, policy_id, feature_id, change_type, change_payload, "
      "requested_by) VALUES (:requestA, :policyA, :featureA, 'stage', '{}', :userU)");
  // Each setup gives userV exactly one blocking reference, and the constraint is the foreign key
  // that has to report it. The team membership from the baseline does not count, since it goes
  // with the user.
  const struct {
    std::string_view what;
    std::string_view setup;
    std::string_view constraint;
  } cases[] = {
      {"requested a stage change",
       "UPDATE features_pipeline_stages SET requested_user = :userV WHERE id = :stageA",
       "features_pipeline_stages_requested_user_fkey"},
      {"approved a stage change",
       "UPDATE features_pipeline_stages SET approved_user = :userV WHERE id = :stageA",
       "features_pipeline_stages_approved_user_fkey"},
      {"requested an approval", "UPDATE approval_requests SET requested_by = :userV",
       "approval_requests_requested_by_fkey"},
      {"voted",
       "INSERT INTO approval_votes (request_id, approver_id, vote) "
       "VALUES (:requestA, :userV, 'approve')",
       "approval_votes_approver_id_fkey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A transaction for each case keeps the setups apart. If they piled up, an earlier reference
    // could block the deletion and the error would name the wrong constraint.
    auto tx = pool_->begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().debug();
    // Executed through the transaction and not through run, which would use the pool and so leave
    // the change outside the part that is rolled back.
    ASSERT_TRUE(tx->exec(expand(c.setup)).has_value());
    auto deleted = tx->exec(expand("DELETE FROM users WHERE id = :userV"));
    // Fatal, because the next lines read the error, which exists only after a refusal.
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().database_failure().sqlstate, "23503");
    EXPECT_EQ(deleted.error().database_failure().constraint, c.constraint);
  }  // each case rolls back with its transaction
  // Read through the pool after the transactions have ended, so it sees the state that was
  // actually kept.
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id = :userV"), 1);
}

TEST_F(CoreTablesTest, DeletingATeamRemovesEverythingItOwnsButNotItsActivityLog) {
  // Together with the baseline this puts a row of team A into each table listed below, so a zero
  // afterwards means removal and not a table that was empty from the start. Parents come before
  // the rows that refer to them, for example the request before its vote and the gate before its
  // result.
  run(R"(
    INSERT INTO context_entries (id, context_id, value) VALUES (gen_random_uuid(), :contextA, 'acme');
    INSERT INTO feature_stage_contexts (stage_id, context_id) VALUES (:stageA, :contextA);
    INSERT INTO client_web_origins (id, client_id, origin) VALUES (gen_random_uuid(), :clientA, 'https://a.example');
    INSERT INTO pipeline_stages (id, pipeline_id, environment_id, order_index, position)
      VALUES (gen_random_uuid(), :pipelineA, :envA, 0, 'left');
    INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES (:featureA2, :featureA);
    INSERT INTO variant_allocations (criteria_id, variant_control, weight) VALUES (:criterionA, 'control', 100);
    INSERT INTO rule_groups (criteria_id, logic_operator) VALUES (:criterionA, 'AND');
    INSERT INTO metric_events (metric_id, environment_id, user_context, value) VALUES (:metricA, :envA, 'u1', 1);
    INSERT INTO approval_requests (id, policy_id, feature_id, environment_id, change_type, change_payload, requested_by)
      VALUES (:requestA, :policyA, :featureA, :envA, 'stage', '{}', :userU);
    INSERT INTO approval_votes (request_id, approver_id, vote) VALUES (:requestA, :userV, 'approve');
    INSERT INTO system_clients (id, team_id, name, expires_at) VALUES (:systemClientA, :teamA, 'ci', now() + interval '1 year');
    INSERT INTO system_client_tokens (system_client_id, token_hash, expires_at) VALUES (:systemClientA, 'sc-token', now() + interval '1 year');
    INSERT INTO rollout_templates (team_id, name, template_type) VALUES (:teamA, 'canary', 'progressive');
    INSERT INTO change_freeze_windows (team_id, name, environment_type, starts_at, ends_at)
      VALUES (:teamA, 'quarter end', 'Production', now(), now() + interval '1 day');
    INSERT INTO scheduled_feature_changes (team_id, feature_id, stage_id, environment_id, action, reason, scheduled_at)
      VALUES (:teamA, :featureA, :stageA, :envA, 'STAGE_CHANGE', 'release', now() + interval '1 day');
    INSERT INTO rollout_canary_gates (id, stage_id, feature_id, environment_id, metric_key, baseline_variant,
                                      canary_variant, direction, threshold_pct, min_sample_size, window_minutes)
      VALUES (:gateA, :stageA, :featureA, :envA, 'conversions', 'control', 'treatment', 'HIGHER_IS_BETTER', 5, 100, 60);
    INSERT INTO rollout_canary_gate_results (gate_id, feature_id, passed, reason, baseline_sample_size,
                                             canary_sample_size, threshold_pct)
      VALUES (:gateA, :featureA, TRUE, 'ok', 100, 100, 5);
    INSERT INTO activity_log (activity_type, entity_type, entity_id, description, team_id)
      VALUES ('FEATURE_CREATED', 'feature', :featureA, 'created', :teamA);
  )");

  // An environment used by a client and a policy that has requests cannot be deleted on their own,
  // as other tests here show. Deleting the team works all the same, because the clients and
  // requests go within the same statement.
  run("DELETE FROM teams WHERE id = :teamA");

  // What remains belongs to team B.
  const std::vector<std::pair<std::string_view, std::int64_t>> remaining = {
      {"environments", 1},
      {"features", 1},
      {"contexts", 1},
      {"pipelines", 1},
      {"user_teams", 0},
      {"clients", 0},
      {"client_web_origins", 0},
      {"context_entries", 0},
      {"features_pipeline_stages", 0},
      {"feature_stage_contexts", 0},
      {"pipeline_stages", 0},
      {"feature_dependencies", 0},
      {"feature_variants", 0},
      {"feature_stage_criteria", 0},
      {"variant_allocations", 0},
      {"rule_groups", 0},
      {"metrics", 0},
      {"metric_events", 0},
      {"approval_policies", 0},
      {"approval_requests", 0},
      {"approval_votes", 0},
      {"system_clients", 0},
      {"system_client_tokens", 0},
      {"rollout_templates", 0},
      {"change_freeze_windows", 0},
      {"scheduled_feature_changes", 0},
      {"rollout_canary_gates", 0},
      {"rollout_canary_gate_results", 0},
  };
  // Whole tables are counted. That works because the baseline gives team B one environment, flag,
  // context and pipeline and nothing in the other tables, so a leftover row of team A shows up as
  // a higher number.
  for (const auto& [table, rows] : remaining) {
    EXPECT_EQ(count("SELECT count(*) FROM " + std::string(table)), rows) << table;
  }
  // Users are not owned by a team: their memberships are gone, but both accounts remain.
  EXPECT_EQ(count("SELECT count(*) FROM users"), 2);
  // The log entry still carries the id of a team that no longer exists. The value is neither
  // cleared nor a reason to refuse the deletion.
  EXPECT_EQ(value("SELECT team_id::text FROM activity_log"), id("teamA"));
}

// --- Tokens, signing secrets, device logins and system clients -----------------------------

TEST_F(CoreTablesTest, TokenTablesRefuseDuplicatesAndTokensWithoutASessionStart) {
  // These rows are what the duplicates below collide with, and the device row is also the target
  // of the status update. Without it that update would touch nothing and succeed.
  run(R"(
    INSERT INTO jwt_tokens (user_id, token_hash, expires_at, session_started_at)
      VALUES (:userU, 'access', now() + interval '1 hour', now());
    INSERT INTO refresh_tokens (id, user_id, family_id, token_hash, expires_at, session_started_at)
      VALUES (gen_random_uuid(), :userU, gen_random_uuid(), 'refresh', now() + interval '1 day', now());
    INSERT INTO cli_device_authorizations (id, device_code_hash, user_code, interval_secs, expires_at)
      VALUES (gen_random_uuid(), 'device', 'ABCD-EFGH', 5, now() + interval '10 minutes');
    INSERT INTO system_clients (id, team_id, name, expires_at) VALUES (:systemClientA, :teamA, 'ci', now() + interval '1 year');
    INSERT INTO system_client_tokens (system_client_id, token_hash, expires_at) VALUES (:systemClientA, 'sc-token', now() + interval '1 year');
  )");
  // The two device cases differ in which code they repeat: one reuses the device code with a new
  // user code, the other the reverse, so each reaches its own constraint. The cases without a
  // session start give no constraint, so just their SQLSTATE 23502 is compared.
  expect_violations({
      {"access token twice",
       "INSERT INTO jwt_tokens (user_id, token_hash, expires_at, session_started_at) "
       "VALUES (:userU, 'access', now(), now())",
       "23505", "jwt_tokens_token_hash_key"},
      {"refresh token twice",
       "INSERT INTO refresh_tokens (id, user_id, family_id, token_hash, expires_at, "
       "session_started_at) VALUES (gen_random_uuid(), :userU, gen_random_uuid(), 'refresh', "
       "now(), now())",
       "23505", "refresh_tokens_token_hash_key"},
      {"device code twice",
       "INSERT INTO cli_device_authorizations (id, device_code_hash, user_code, interval_secs, "
       "expires_at) VALUES (gen_random_uuid(), 'device', 'WXYZ-WXYZ', 5, now())",
       "23505", "cli_device_authorizations_device_code_hash_key"},
      {"user code twice",
       "INSERT INTO cli_device_authorizations (id, device_code_hash, user_code, interval_secs, "
       "expires_at) VALUES (gen_random_uuid(), 'other', 'ABCD-EFGH', 5, now())",
       "23505", "cli_device_authorizations_user_code_key"},
      {"system client token twice",
       "INSERT INTO system_client_tokens (system_client_id, token_hash, expires_at) "
       "VALUES (:systemClientA, 'sc-token', now())",
       "23505", "system_client_tokens_token_hash_key"},
      {"system client name taken in the team",
       "INSERT INTO system_clients (team_id, name, expires_at) VALUES (:teamA, 'ci', now())",
       "23505", "system_clients_team_id_name_key"},
      {"access token without session start",
       "INSERT INTO jwt_tokens (user_id, token_hash, expires_at) VALUES (:userU, 'x', now())",
       "23502"},
      {"refresh token without session start",
       "INSERT INTO refresh_tokens (id, user_id, family_id, token_hash, expires_at) VALUES "
       "(gen_random_uuid(), :userU, gen_random_uuid(), 'y', now())",
       "23502"},
      {"unknown device status", "UPDATE cli_device_authorizations SET status = 'expired'", "23514",
       "cli_device_authorizations_status_check"},
  });
  // A system client of the same name in another team is fine.
  run("INSERT INTO system_clients (team_id, name, expires_at) VALUES (:teamB, 'ci', now())");
  // The default status of the device row. It also shows that the refused update to 'expired' had
  // no effect.
  EXPECT_EQ(value("SELECT status FROM cli_device_authorizations"), "pending");
}

TEST_F(CoreTablesTest, SystemClientTokenWithoutScopesHoldsTheFourDefaultScopes) {
  run(R"(
    INSERT INTO system_clients (id, team_id, name, expires_at) VALUES (:systemClientA, :teamA, 'ci', now() + interval '1 year');
    INSERT INTO system_client_tokens (system_client_id, token_hash, expires_at) VALUES (:systemClientA, 'sc-token', now() + interval '1 year');
  )");
  // The scopes are joined in the order stored in the array, so the test fixes their order as well
  // as their number. The flag reads "false" and not "f" because `||` casts it to text.
  EXPECT_EQ(value("SELECT array_to_string(scopes, ' ') || ' / ' || name || ' / ' || is_revoked "
                  "FROM system_client_tokens"),
            "evaluate metrics:write admin:read flag:write / default / false");
}

TEST_F(CoreTablesTest, DeletingASystemClientRemovesItsTokensButNotItsShadowUser) {
  // The user is given the same id as the system client. That shared value is what links the two
  // here, and the insert into users is an ordinary one with the source 'system'.
  run(R"(
    INSERT INTO system_clients (id, team_id, name, expires_at) VALUES (:systemClientA, :teamA, 'ci', now() + interval '1 year');
    INSERT INTO users (id, username, first_name, last_name, email, auth_source)
      VALUES (:systemClientA, 'system-ci', 'ci', 'ci', 'ci@system.invalid', 'system');
    INSERT INTO system_client_tokens (system_client_id, token_hash, expires_at) VALUES (:systemClientA, 'sc-token', now() + interval '1 year');
  )");
  // The tokens follow the client. The user with the same id is not touched by the database, so
  // removing or keeping it is left to the caller.
  run("DELETE FROM system_clients WHERE id = :systemClientA");
  EXPECT_EQ(count("SELECT count(*) FROM system_client_tokens"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id = :systemClientA"), 1);
}

TEST_F(CoreTablesTest, AtMostOneSigningSecretIsActive) {
  // Two inactive secrets next to an active one are accepted, which shows that the uniqueness
  // covers the active rows alone.
  run("INSERT INTO jwt_secrets (secret, is_active, deactivated_at) VALUES "
      "('old-1', FALSE, now()), ('old-2', FALSE, now()), ('current', TRUE, NULL)");
  // The insert leaves out is_active, and the default is TRUE, so it competes with 'current' for
  // the single active place.
  expect_violations({
      {"second active secret", "INSERT INTO jwt_secrets (secret) VALUES ('another')", "23505",
       "idx_jwt_secrets_active_unique"},
  });
  // Rotation: deactivate the current one, then activate the next.
  run("UPDATE jwt_secrets SET is_active = FALSE, deactivated_at = now() WHERE is_active");
  // This has to come after the deactivation. Inserted first, the new secret would be active beside
  // the old one and be refused like the case above.
  run("INSERT INTO jwt_secrets (secret) VALUES ('next')");
  // The index allows one active row at most, so taking the first row of the result is unambiguous.
  EXPECT_EQ(value("SELECT secret FROM jwt_secrets WHERE is_active"), "next");
}

// --- Environments, contexts and SDK clients ------------------------------------------------

TEST_F(CoreTablesTest, ClientEnvironmentMustBelongToTheClientsTeam) {
  // The baseline gives no type, so this is the default, and it holds whatever the environment is
  // called.
  EXPECT_EQ(value("SELECT environment_type FROM environments WHERE id = :envA"), "Development");

  // Moving within the team is allowed: envA and envA2 both belong to team A. The refusals below
  // are therefore about the team and not about changing the environment as such.
  run("UPDATE clients SET environment_id = :envA2 WHERE id = :clientA");
  // envB does exist, so a plain reference to the environment would accept it. What fails is the
  // lookup of the client's team together with the environment, hence a foreign key error and not a
  // check violation.
  expect_violations({
      {"moved to another team's environment",
       "UPDATE clients SET environment_id = :envB WHERE id = :clientA", "23503",
       "clients_team_environment_fkey"},
      {"created in another team's environment",
       "INSERT INTO clients (id, team_id, name, client_type, api_key_hash, environment_id) "
       "VALUES (gen_random_uuid(), :teamA, 'other', 'Backend', 'hash-x', :envB)",
       "23503", "clients_team_environment_fkey"},
  });
  // Still the environment from the permitted move; the refused one did not get through.
  EXPECT_EQ(value("SELECT environment_id::text FROM clients WHERE id = :clientA"), id("envA2"));

  // Two foreign keys of clients lead to this environment, and either may be the one that reports
  // the deletion. The test accepts both names and does not depend on the order in which they are
  // checked.
  const auto blocked = failure("DELETE FROM environments WHERE id = :envA2");
  EXPECT_EQ(blocked.sqlstate, "23503");
  EXPECT_THAT(blocked.constraint,
              AnyOf("clients_environment_id_fkey", "clients_team_environment_fkey"));
}

TEST_F(CoreTablesTest, NamesAreUniquePerTeamAndValuesAreChecked) {
  // The baseline has no context entries or web origins, so the two rows inserted here give the
  // duplicate cases something to collide with.
  run("INSERT INTO context_entries (id, context_id, value) VALUES (gen_random_uuid(), "
      ":contextA, 'acme')");
  run("INSERT INTO client_web_origins (id, client_id, origin) VALUES (gen_random_uuid(), "
      ":clientA, 'https://a.example')");
  // Each duplicate differs from the existing row in the other unique columns. The repeated key
  // hash is tried in team B, where the name 'web' is still free, so the error can come from the
  // hash alone; it also shows that a hash is unique across teams, unlike the names.
  expect_violations({
      {"environment name",
       "INSERT INTO environments (id, name, active, team_id) VALUES "
       "(gen_random_uuid(), 'dev', TRUE, :teamA)",
       "23505", "environments_name_team_id_key"},
      {"context key",
       "INSERT INTO contexts (id, team_id, key) VALUES (gen_random_uuid(), "
       ":teamA, 'beta')",
       "23505", "contexts_team_id_key_key"},
      {"client name",
       "INSERT INTO clients (id, team_id, name, client_type, api_key_hash, "
       "environment_id) VALUES (gen_random_uuid(), :teamA, 'web', 'Web', 'h2', :envA)",
       "23505", "clients_name_team_id_key"},
      {"client key hash (constraint keeps the column's old name)",
       "INSERT INTO clients (id, team_id, name, client_type, api_key_hash, environment_id) "
       "VALUES (gen_random_uuid(), :teamB, 'web', 'Web', 'hash-a', :envB)",
       "23505", "clients_api_key_key"},
      {"client type", "UPDATE clients SET client_type = 'Mobile'", "23514",
       "clients_client_type_check"},
      {"context entry",
       "INSERT INTO context_entries (id, context_id, value) VALUES "
       "(gen_random_uuid(), :contextA, 'acme')",
       "23505", "context_entries_context_id_value_key"},
      {"empty context entry",
       "INSERT INTO context_entries (id, context_id, value) VALUES "
       "(gen_random_uuid(), :contextA, '')",
       "23514", "context_entries_value_check"},
      {"web origin",
       "INSERT INTO client_web_origins (id, client_id, origin) VALUES "
       "(gen_random_uuid(), :clientA, 'https://a.example')",
       "23505", "client_web_origins_client_id_origin_key"},
      {"pipeline name",
       "INSERT INTO pipelines (id, name, active, team_id) VALUES "
       "(gen_random_uuid(), 'main', TRUE, :teamA)",
       "23505", "pipelines_name_team_id_key"},
      {"flag key",
       "INSERT INTO features (id, key, feature_type, team_id) VALUES "
       "(gen_random_uuid(), 'checkout', 'Simple', :teamA)",
       "23505", "features_key_team_id_key"},
      {"metric key",
       "INSERT INTO metrics (team_id, key, name, metric_type) VALUES "
       "(:teamA, 'conversions', 'Again', 'numeric')",
       "23505", "metrics_team_id_key_key"},
  });
  // The same client name in another team is fine.
  run("INSERT INTO clients (id, team_id, name, client_type, api_key_hash, environment_id) "
      "VALUES (gen_random_uuid(), :teamB, 'web', 'Backend', 'hash-b', :envB)");
}

TEST_F(CoreTablesTest, DeletingAnEnvironmentRemovesItsStagesAndKeepsItsRecords) {
  // The client has to leave envA first, because an environment in use by a client cannot be
  // deleted. The gate is attached to stageA2, which lies in envA2, but names envA as its
  // environment. Its removal therefore shows the effect of the environment itself and not of a
  // deleted stage.
  run(R"(
    UPDATE clients SET environment_id = :envA2 WHERE id = :clientA;
    INSERT INTO pipeline_stages (id, pipeline_id, environment_id, order_index, position)
      VALUES (gen_random_uuid(), :pipelineA, :envA, 0, 'left');
    INSERT INTO change_freeze_windows (team_id, name, environment_id, starts_at, ends_at)
      VALUES (:teamA, 'freeze', :envA, now(), now() + interval '1 day');
    INSERT INTO scheduled_feature_changes (team_id, feature_id, environment_id, action, reason, scheduled_at)
      VALUES (:teamA, :featureA, :envA, 'ENABLE_FEATURE', 'launch', now() + interval '1 day');
    INSERT INTO rollout_canary_gates (id, stage_id, feature_id, environment_id, metric_key, baseline_variant,
                                      canary_variant, direction, threshold_pct, min_sample_size, window_minutes)
      VALUES (:gateA, :stageA2, :featureA, :envA, 'conversions', 'control', 'treatment', 'HIGHER_IS_BETTER', 5, 100, 60);
    INSERT INTO metric_events (metric_id, environment_id, user_context, value) VALUES (:metricA, :envA, 'u1', 1);
    INSERT INTO metric_aggregations (metric_id, environment_id, time_bucket, sample_size)
      VALUES (:metricA, :envA, '2026-01-01T00:00:00Z', 1);
    INSERT INTO feature_evaluations (feature_key, environment_id, client_id, evaluation_result, evaluation_success)
      VALUES ('checkout', :envA, :clientA, TRUE, TRUE);
  )");
  // The insert gave just the text environment_id, and the reference was filled in from it.
  // Checking that here ensures that the empty reference found at the end results from the
  // deletion.
  ASSERT_EQ(value("SELECT environment_ref_id::text FROM feature_evaluations"), id("envA"));

  run("DELETE FROM environments WHERE id = :envA");

  // stageA was in envA and goes with it; stageA2 of the same flag is in envA2 and stays.
  EXPECT_EQ(count("SELECT count(*) FROM features_pipeline_stages WHERE id = :stageA"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM features_pipeline_stages WHERE id = :stageA2"), 1);
  // The criterion has no link to the environment in this data except through stageA, so its
  // removal follows in a second step from that of the stage.
  for (const auto* table : {"pipeline_stages", "change_freeze_windows", "rollout_canary_gates",
                            "feature_stage_criteria"}) {
    EXPECT_EQ(count("SELECT count(*) FROM " + std::string(table)), 0) << table;
  }
  // These records are history or plans, and they stay with an empty environment. A count of one
  // shows both that the row survived and that the id was cleared.
  for (const auto* set_null : {
           "SELECT count(*) FROM scheduled_feature_changes WHERE environment_id IS NULL",
           "SELECT count(*) FROM metric_events WHERE environment_id IS NULL",
           "SELECT count(*) FROM metric_aggregations WHERE environment_id IS NULL",
       }) {
    EXPECT_EQ(count(set_null), 1) << set_null;
  }
  // An evaluation holds the environment twice. The reference is cleared, while the text keeps the
  // id it was recorded with, so the origin can still be read after the environment has gone.
  EXPECT_EQ(value("SELECT coalesce(environment_ref_id::text, '-') || ' ' || environment_id "
                  "FROM feature_evaluations"),
            "- " + id("envA"));
}

// --- Flags, stages, dependencies and versions -----------------------------------------------

TEST_F(CoreTablesTest, NewFlagAndStageTakeTheDocumentedDefaults) {
  // The final 0 also shows that tags is an empty array and not NULL: cardinality of NULL is NULL,
  // which concat_ws would leave out, and the list would end one field earlier.
  EXPECT_EQ(value("SELECT concat_ws(',', kill_switch_enabled, active, lifecycle_stage, "
                  "evaluation_count_7d, evaluation_count_30d, evaluation_count_90d, "
                  "cardinality(tags)) FROM features WHERE id = :featureA"),
            "t,t,active,0,0,0,0");
  // Joined with `||`, so the flag reads "false" here, whereas the query above shows booleans as
  // "t". A NULL in either column would make the whole result NULL.
  EXPECT_EQ(value("SELECT status || ',' || enabled FROM features_pipeline_stages "
                  "WHERE id = :stageA"),
            "NOT_DEPLOYED,false");
  run("INSERT INTO feature_versions (feature_id, version_number, snapshot) "
      "VALUES (:featureA, 1, '{}')");
  // The source and the summary were not given in the insert. The default summary is an empty JSON
  // list, not an empty object.
  EXPECT_EQ(value("SELECT source || ' ' || change_summary::text FROM feature_versions"),
            "update []");
}

// The refused values come first and the accepted ones after them, so the test fails both when a
// check becomes looser and when it becomes stricter than the lists here.
TEST_F(CoreTablesTest, FlagStageAndVersionChecksAreNamed) {
  // The first version and the dependency below are the rows that the two "twice" cases repeat.
  run("INSERT INTO feature_versions (feature_id, version_number, snapshot) "
      "VALUES (:featureA, 1, '{}')");
  run("INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES (:featureA2, "
      ":featureA)");
  // Values are chosen so that a case meets just its own rule. The second stage in envA uses
  // position 7, since 0 and 1 are taken; the unknown version source uses number 2, since 1 exists.
  // The duplicate position needs two new rows in one statement, as featureA2 has no stage yet, and
  // they use different environments.
  expect_violations({
      {"feature type in upper case", "UPDATE features SET feature_type = 'SIMPLE'", "23514",
       "features_feature_type_check"},
      {"removed lifecycle stage", "UPDATE features SET lifecycle_stage = 'permanent'", "23514",
       "features_lifecycle_stage_check"},
      {"unknown flag kind", "UPDATE features SET flag_kind = 'temporary'", "23514",
       "features_flag_kind_check"},
      {"unknown flag kind source", "UPDATE features SET flag_kind_source = 'admin'", "23514",
       "features_flag_kind_source_check"},
      {"unknown stage status", "UPDATE features_pipeline_stages SET status = 'DEPLOYING'", "23514",
       "features_pipeline_stages_status_check"},
      {"second stage of a flag in one environment",
       "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
       "position) VALUES (gen_random_uuid(), :featureA, :envA, 7, 'x')",
       "23505", "features_pipeline_stages_feature_id_environment_id_key"},
      {"second stage of a flag at one position",
       "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
       "position) VALUES (gen_random_uuid(), :featureA2, :envA, 0, 'x'), "
       "(gen_random_uuid(), :featureA2, :envA2, 0, 'x')",
       "23505", "features_pipeline_stages_feature_id_order_index_key"},
      {"flag depends on itself",
       "INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES (:featureA, "
       ":featureA)",
       "23514", "feature_dependencies_check"},
      {"dependency twice",
       "INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES (:featureA2, "
       ":featureA)",
       "23505", "feature_dependencies_pkey"},
      {"version number twice",
       "INSERT INTO feature_versions (feature_id, version_number, snapshot) VALUES (:featureA, "
       "1, '{}')",
       "23505", "feature_versions_feature_number_key"},
      {"unknown version source",
       "INSERT INTO feature_versions (feature_id, version_number, snapshot, source) VALUES "
       "(:featureA, 2, '{}', 'import')",
       "23514", "feature_versions_source_check"},
  });
  // The complete set of statuses this test expects to be accepted. run throws if the check refuses
  // one of them, so reaching the end of the loop is the assertion.
  for (const auto* stage_status :
       {"NOT_DEPLOYED", "DEPLOYMENT_REQUESTED", "DEPLOYMENT_APPROVED", "DEPLOYMENT_REJECTED",
        "DEPLOYED", "ROLLBACK_REQUESTED", "ROLLBACK_APPROVED", "ROLLBACK_REJECTED", "ROLLBACKED"}) {
    run("UPDATE features_pipeline_stages SET status = '" + std::string(stage_status) +
        "' WHERE id = :stageA");
  }
  for (const auto* stage : {"draft", "active", "deprecated", "archived"}) {
    run("UPDATE features SET lifecycle_stage = '" + std::string(stage) + "' WHERE id = :featureA");
  }
}

TEST_F(CoreTablesTest, StageMustUseAnEnvironmentOfItsFlagsTeam) {
  // The cases complete this statement with the flag, the environment, the position in the order
  // and the closing bracket.
  const std::string insert_stage =
      "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
      "position) VALUES (gen_random_uuid(), ";
  // Two kinds of refusal are told apart by SQLSTATE: 23514 when both rows exist but belong to
  // different teams, 23503 when one of them does not exist. The second message names both ids, as
  // it does not say which one is missing. The constraint stays empty because the message is what
  // identifies these errors.
  expect_violations({
      {"environment of another team", insert_stage + ":featureA2, :envB, 0, 'x')", "23514", "",
       "features_pipeline_stages requires feature " + id("featureA2") + " and environment " +
           id("envB") + " to belong to the same team"},
      {"missing environment", insert_stage + ":featureA2, :missing, 0, 'x')", "23503", "",
       "features_pipeline_stages references missing feature " + id("featureA2") +
           " or environment " + id("missing")},
      {"missing flag", insert_stage + ":missing, :envA, 0, 'x')", "23503", "",
       "features_pipeline_stages references missing feature " + id("missing") + " or environment " +
           id("envA")},
      {"moved to another team's environment",
       "UPDATE features_pipeline_stages SET environment_id = :envB WHERE id = :stageA", "23514", "",
       "features_pipeline_stages requires feature " + id("featureA") + " and environment " +
           id("envB") + " to belong to the same team"},
  });

  // Within the team a stage may move.
  run(insert_stage + ":featureA2, :envA2, 0, 'x')");
  // Moves the stage just created from envA2 to envA. featureA2 has no other stage, so the rule of
  // one stage per environment does not get in the way.
  run("UPDATE features_pipeline_stages SET environment_id = :envA WHERE feature_id = :featureA2");
}

TEST_F(CoreTablesTest, StageContextMustBelongToTheStagesTeam) {
  // A permitted pair comes first. It is also the row that the last case tries to move, which would
  // otherwise update nothing and succeed.
  run("INSERT INTO feature_stage_contexts (stage_id, context_id) VALUES (:stageA, :contextA)");
  // The same split as for stages: 23514 for two teams, 23503 for a missing row. The last case
  // compares just the start of the message, the other three the ids as well.
  expect_violations({
      {"context of another team",
       "INSERT INTO feature_stage_contexts (stage_id, context_id) VALUES (:stageA2, :contextB)",
       "23514", "",
       "feature_stage_contexts requires stage " + id("stageA2") + " and context " + id("contextB") +
           " to belong to the same team"},
      {"missing context",
       "INSERT INTO feature_stage_contexts (stage_id, context_id) VALUES (:stageA2, :missing)",
       "23503", "",
       "feature_stage_contexts references missing stage " + id("stageA2") + " or context " +
           id("missing")},
      {"missing stage",
       "INSERT INTO feature_stage_contexts (stage_id, context_id) VALUES (:missing, :contextA)",
       "23503", "",
       "feature_stage_contexts references missing stage " + id("missing") + " or context " +
           id("contextA")},
      {"moved to another team's context",
       "UPDATE feature_stage_contexts SET context_id = :contextB", "23514", "",
       "feature_stage_contexts requires stage"},
  });
}

TEST_F(CoreTablesTest, DeletingAFlagRemovesItsStagesDependenciesAndHistory) {
  // The two flags depend on each other, so featureA appears once as the dependent and once as the
  // one depended on. Deleting it has to remove both rows, whichever column holds it.
  run(R"(
    INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES (:featureA2, :featureA), (:featureA, :featureA2);
    INSERT INTO feature_versions (feature_id, version_number, snapshot) VALUES (:featureA, 1, '{}');
    INSERT INTO feature_evaluation_daily (feature_id, day, count, last_evaluated_at) VALUES (:featureA, '2026-01-01', 3, now());
    INSERT INTO approval_requests (id, policy_id, feature_id, change_type, change_payload, requested_by, status)
      VALUES (:requestA, :policyA, :featureA, 'stage', '{}', :userU, 'approved');
    INSERT INTO approval_votes (request_id, approver_id, vote) VALUES (:requestA, :userV, 'approve');
    INSERT INTO rollout_canary_gates (id, stage_id, feature_id, environment_id, metric_key, baseline_variant,
                                      canary_variant, direction, threshold_pct, min_sample_size, window_minutes)
      VALUES (:gateA, :stageA, :featureA, :envA, 'conversions', 'control', 'treatment', 'LOWER_IS_BETTER', 0, 1, 1);
    INSERT INTO user_flag_assignments (user_id, feature_id, environment_id, assigned) VALUES ('u1', :featureA, :envA, TRUE);
  )");

  run("DELETE FROM features WHERE id = :featureA");

  // Whole tables are counted, as neither the baseline nor the setup put rows of another flag into
  // them. Votes and criteria go in a second step, with their request and their stage.
  for (const auto* table :
       {"feature_dependencies", "feature_versions", "feature_evaluation_daily", "approval_requests",
        "approval_votes", "rollout_canary_gates", "feature_variants", "features_pipeline_stages",
        "feature_stage_criteria"}) {
    EXPECT_EQ(count("SELECT count(*) FROM " + std::string(table)), 0) << table;
  }
  // Sticky assignments carry no key to the flag; the application removes them itself.
  EXPECT_EQ(count("SELECT count(*) FROM user_flag_assignments"), 1);
  // The flag that was linked to the deleted one stays; just the links are gone.
  EXPECT_EQ(count("SELECT count(*) FROM features WHERE id = :featureA2"), 1);
}

// --- Targeting criteria, rules and variants -------------------------------------------------

TEST_F(CoreTablesTest, AllocationsOfACriterionAddUpToAtMostOneHundred) {
  // 25 + 25 + 50 is exactly 100, so the limit itself is still allowed and each further point is
  // too much.
  run("INSERT INTO variant_allocations (criteria_id, variant_control, weight) VALUES "
      "(:criterionA, 'a', 25), (:criterionA, 'b', 25), (:criterionA, 'c', 50)");

  // One text serves two cases, as both end at 101: a new weight of 1 gives 100 + 1, and raising
  // 'a' from 25 to 26 gives 100 - 25 + 26. The old weight of an updated row is therefore not
  // counted in addition to the new one.
  const std::string over =
      "Total weight for criteria " + id("criterionA") + " exceeds 100 (current total: 101)";
  // The repeated variant has weight 0, so the total stays at 100 and the unique constraint is
  // reached instead of the limit. Weights outside 0 to 100 are caught by the column's own check
  // with its own SQLSTATE, even for a criterion that does not exist.
  expect_violations({
      {"a fourth allocation",
       "INSERT INTO variant_allocations (criteria_id, variant_control, weight) VALUES "
       "(:criterionA, 'd', 1)",
       "P0001", "", over},
      {"raising one weight",
       "UPDATE variant_allocations SET weight = 26 WHERE variant_control = 'a'", "P0001", "", over},
      {"a weight above 100",
       "INSERT INTO variant_allocations (criteria_id, variant_control, weight) VALUES "
       "(gen_random_uuid(), 'x', 101)",
       "23514", "variant_allocations_weight_check"},
      {"a negative weight",
       "UPDATE variant_allocations SET weight = -1 WHERE variant_control = 'a'", "23514",
       "variant_allocations_weight_check"},
      {"one variant twice",
       "INSERT INTO variant_allocations (criteria_id, variant_control, weight) VALUES "
       "(:criterionA, 'a', 0)",
       "23505", "variant_allocations_criteria_id_variant_control_key"},
  });
  // The refused statements left the three weights as they were. Each entry is the variant key
  // followed directly by its weight.
  EXPECT_EQ(value("SELECT string_agg(variant_control || weight, ' ' ORDER BY variant_control) "
                  "FROM variant_allocations"),
            "a25 b25 c50");

  // A statement of several rows is judged as a whole.
  run("DELETE FROM variant_allocations");
  // Either row alone would fit, but 60 + 41 is 101.
  const auto failed = failure(
      "INSERT INTO variant_allocations (criteria_id, variant_control, weight) VALUES "
      "(:criterionA, 'a', 60), (:criterionA, 'b', 41)");
  EXPECT_EQ(failed.sqlstate, "P0001");
  // The first row is not kept either: the statement is stored completely or not at all.
  EXPECT_EQ(count("SELECT count(*) FROM variant_allocations"), 0);
}

// Two writers of one criterion take turns, so that each cannot stay under the limit alone
// while both together exceed it.
TEST_F(CoreTablesTest, ConcurrentAllocationsOfOneCriterionCannotTogetherExceedOneHundred) {
  // This transaction stays open with its 60 points uncommitted while the second writer starts.
  // That writer cannot see them yet, so it has to be made to wait.
  auto first = pool_->begin();
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  ASSERT_TRUE(first
                  ->exec(expand("INSERT INTO variant_allocations (criteria_id, variant_control, "
                                "weight) VALUES (:criterionA, 'a', 60)"))
                  .has_value());

  // The second insert is expected to block until the first commits, so it needs a thread of its
  // own; launch::async rules out a deferred call that would run inside get(). With the open first
  // transaction and the polling query below, up to three connections are in use at the same time.
  auto second = std::async(std::launch::async, [this]() -> Result<void> {
    auto tx = pool_->begin();
    if (!tx) return fail(tx.error());
    if (auto inserted = tx->exec(expand("INSERT INTO variant_allocations (criteria_id, "
                                        "variant_control, weight) VALUES (:criterionA, 'b', 60)"));
        !inserted) {
      return fail(inserted.error());
    }
    // The result reports a refusal from either place, the insert or the commit.
    return tx->commit();
  });

  // Let the second writer reach the criterion's lock before the first commits.
  bool waiting = false;
  // Polls for at most 2000 rounds of 5 ms, about ten seconds plus the time of the queries, and
  // stops as soon as the wait is seen.
  for (int i = 0; i < 2000 && !waiting; ++i) {
    // If the second writer has already finished, it did not wait, and further polling is
    // pointless. The flag stays false and the check below reports it.
    if (second.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
    // Looks for a session that waits on a lock while running the insert. The polling query cannot
    // find itself, since its own text begins with SELECT.
    waiting = count(
                  "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                  "AND query LIKE 'INSERT INTO variant_allocations%'") > 0;
  }
  // Not fatal, so that the first transaction is still committed. Leaving the test here would
  // destroy the future first, and its destructor waits for the thread, which may itself be waiting
  // for the lock that the first transaction holds.
  EXPECT_TRUE(waiting) << "the second writer did not wait for the first";
  ASSERT_TRUE(first->commit().has_value());

  // Waits for the thread. Once the first commit is visible, the second writer's total is 60 + 60 =
  // 120, so it has to fail although its own weight would fit.
  const auto outcome = second.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().database_failure().sqlstate, "P0001");
  // Just the first writer's weight was stored.
  EXPECT_EQ(count("SELECT coalesce(sum(weight), 0) FROM variant_allocations"), 60);
}

TEST_F(CoreTablesTest, CriterionMaySelectOnlyAVariantOfItsFlag) {
  const std::string insert_criterion =
      "INSERT INTO feature_stage_criteria (id, stage_id, variant_selection_mode, "
      "selected_variant_control) VALUES (gen_random_uuid(), ";
  // Weighted split may still name a variant; it must exist all the same.
  run(insert_criterion + ":stageA, 'SPECIFIC_VARIANT', 'treatment')");
  // These two inserts succeed because 'control' is a variant of featureA and because a weighted
  // split may leave the variant empty.
  run(insert_criterion + ":stageA, 'WEIGHTED_SPLIT', 'control')");
  run(insert_criterion + ":stageA, 'WEIGHTED_SPLIT', NULL)");
  // A variant that does not exist is refused with 23503 and a message, on insert as well as on
  // update. Choosing SPECIFIC_VARIANT without naming one breaks a named check instead, hence 23514
  // and a constraint in the last case.
  expect_violations({
      {"unknown variant", insert_criterion + ":stageA, 'SPECIFIC_VARIANT', 'ghost')", "23503", "",
       "feature_stage_criteria selected variant ghost does not exist for feature " +
           id("featureA")},
      {"changed to an unknown variant",
       "UPDATE feature_stage_criteria SET selected_variant_control = 'ghost' WHERE id = "
       ":criterionA",
       "23503", "", "feature_stage_criteria selected variant ghost does not exist"},
      {"missing stage", insert_criterion + ":missing, 'SPECIFIC_VARIANT', 'control')", "23503", "",
       "feature_stage_criteria references missing stage " + id("missing")},
      {"specific variant without a variant",
       insert_criterion + ":stageA, 'SPECIFIC_VARIANT', NULL)", "23514",
       "check_specific_variant_set"},
  });
  // The baseline criterion was created with just its stage, so this shows the default mode and
  // priority, and that the refused update changed nothing.
  EXPECT_EQ(value("SELECT variant_selection_mode::text || ' ' || priority FROM "
                  "feature_stage_criteria WHERE id = :criterionA"),
            "WEIGHTED_SPLIT 0");

  // The database does not stop a selected variant from being deleted.
  run("DELETE FROM feature_variants WHERE control = 'treatment'");
  // The criterion inserted at the start of the test still names 'treatment', so code that reads
  // criteria can meet a selected variant that is no longer there.
  EXPECT_EQ(count("SELECT count(*) FROM feature_stage_criteria WHERE "
                  "selected_variant_control = 'treatment'"),
            1);
}

TEST_F(CoreTablesTest, VariantRuleAndConditionChecksAreNamed) {
  run("INSERT INTO feature_variants (feature_id, control, value) VALUES (:featureA2, 'on', "
      "'{\"colour\": \"blue\"}')");
  // The type is still the default "boolean" although the value is a JSON object. The database does
  // not derive the type from the value, so whoever inserts another kind has to set it.
  EXPECT_EQ(value("SELECT value_type::text FROM feature_variants WHERE control = 'on'"), "boolean");
  // The conditions below take their group id from a SELECT over rule_groups. With exactly one
  // group, each of those statements inserts exactly one row; with none it would insert nothing and
  // succeed without testing anything.
  run("INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES "
      "(gen_random_uuid(), :criterionA, 'OR')");
  // The operators this test expects to be accepted. run throws if one of them is refused.
  for (const auto* op :
       {"EQUALS", "NOT_EQUALS", "GREATER_THAN", "LESS_THAN", "GREATER_THAN_OR_EQUAL",
        "LESS_THAN_OR_EQUAL", "CONTAINS", "STARTS_WITH", "ENDS_WITH", "REGEX", "IN", "NOT_IN",
        "SEMVER_GREATER_THAN", "SEMVER_LESS_THAN"}) {
    run("INSERT INTO rule_conditions (group_id, context_key, operator, value) "
        "SELECT id, 'plan', '" +
        std::string(op) + "', '\"pro\"' FROM rule_groups");
  }
  expect_violations({
      {"variant key twice",
       "INSERT INTO feature_variants (feature_id, control, value) VALUES "
       "(:featureA, 'control', 'true')",
       "23505", "unique_variant_per_feature"},
      {"unknown logic operator",
       "INSERT INTO rule_groups (criteria_id, logic_operator) VALUES (:criterionA, 'XOR')", "23514",
       "rule_groups_logic_operator_check"},
      {"unknown operator",
       "INSERT INTO rule_conditions (group_id, context_key, operator, value) "
       "SELECT id, 'plan', 'LIKE', '\"pro\"' FROM rule_groups",
       "23514", "valid_operator"},
  });
  // One row for each of the 14 operators above; the refused 'LIKE' added none. They share position
  // 0, so order_index has a default and does not have to differ within a group.
  EXPECT_EQ(count("SELECT count(*) FROM rule_conditions WHERE order_index = 0"), 14);
}

// --- Evaluations and metrics ---------------------------------------------------------------

TEST_F(CoreTablesTest, EvaluationEnvironmentIsResolvedFromTheTextOrTheClient) {
  // "-" stands for an unresolved reference. clientA is in envA, so envA as the result means that
  // the text was not read as an id and the client decided. The text with version digit 0 in its
  // third group goes that way, whereas the well-formed but unknown id does not fall back to the
  // client.
  const struct {
    std::string_view what;
    std::string environment_text;
    std::string_view client;
    std::string expected;
  } cases[] = {
      {"UUID of an environment", id("envA2"), ":clientA", id("envA2")},
      {"UUID in upper case", "E0000000-0000-4000-8000-0000000000A2", ":clientA", id("envA2")},
      // A well-formed id of no environment stays unresolved rather than failing the batch.
      {"UUID of no environment", id("missing"), ":clientA", "-"},
      {"UUID-like text outside versions 1 to 5", "e0000000-0000-0000-8000-0000000000a2", ":clientA",
       id("envA")},
      {"a name", "production", ":clientA", id("envA")},
      {"a name from an unknown client", "production", ":missing", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The insert offers envB as the reference, yet no case expects it back, so a value supplied by
    // the writer is replaced. RETURNING gives the row as stored, after the resolution has taken
    // place.
    EXPECT_EQ(value("INSERT INTO feature_evaluations (feature_key, environment_id, client_id, "
                    "evaluation_result, evaluation_success, environment_ref_id) VALUES "
                    "('checkout', '" +
                    c.environment_text + "', " + std::string(c.client) +
                    ", TRUE, TRUE, :envB) RETURNING coalesce(environment_ref_id::text, '-')"),
              c.expected);
  }

  // Changing the text resolves again.
  run("UPDATE feature_evaluations SET environment_id = :envA2 WHERE environment_id = "
      "'production'");
  // The first two cases gave two rows with envA2. The update adds the two rows with the text
  // 'production', including the one with an unknown client, as the new text is an id and needs no
  // client: 2 + 2 = 4.
  EXPECT_EQ(count("SELECT count(*) FROM feature_evaluations WHERE environment_ref_id = :envA2"), 4);
}

TEST_F(CoreTablesTest, EvaluationsOutliveTheirClientAndAreStoredOncePerFingerprint) {
  // The cases complete this statement with the fingerprint and the source. 'dev' is plain text and
  // not an id, which the column accepts.
  const std::string insert =
      "INSERT INTO feature_evaluations (feature_key, environment_id, client_id, "
      "evaluation_result, evaluation_success, ingest_fingerprint, source) VALUES "
      "('checkout', 'dev', :clientA, FALSE, TRUE, ";
  run(insert + "'fp-1', 'single')");
  // The same fingerprint is skipped without an error when the statement asks for it; the same
  // insert without that clause is refused below.
  run(insert + "'fp-1', 'bulk') ON CONFLICT (ingest_fingerprint) DO NOTHING");
  // Two rows without a fingerprint are both stored, since the unique index does not treat NULLs as
  // equal.
  run(insert + "NULL, NULL)");
  run(insert + "NULL, 'bulk')");
  expect_violations({
      {"fingerprint twice", insert + "'fp-1', NULL)", "23505",
       "idx_feature_evaluations_ingest_fingerprint"},
      {"unknown source", insert + "'fp-2', 'poll')", "23514", "feature_evaluations_source_check"},
  });
  // Three rows remain: the first one and the two without a fingerprint. No row set
  // prior_assignment, so its default is false in all three. One row is 'single', which shows that
  // the skipped repeat did not overwrite the source of the first.
  EXPECT_EQ(value("SELECT concat_ws(',', count(*), count(*) FILTER (WHERE NOT prior_assignment), "
                  "count(*) FILTER (WHERE source = 'single')) FROM feature_evaluations"),
            "3,3,1");

  run("DELETE FROM clients WHERE id = :clientA");
  // The rows keep the id of the deleted client: client_id is neither cleared nor a reason to
  // refuse the deletion.
  EXPECT_EQ(count("SELECT count(*) FROM feature_evaluations WHERE client_id = :clientA"), 3);
}

TEST_F(CoreTablesTest, ConversionsAndAggregatesMatchRowsWhoseFlagEnvironmentOrVariantIsNull) {
  // Flag, environment and variant are NULL here, the case in which a usual unique index would let
  // duplicates through, as PostgreSQL by default treats NULLs as different.
  const std::string conversion =
      "INSERT INTO metric_events (metric_id, feature_key, environment_id, user_context, variant, "
      "value, is_conversion) VALUES (:metricA, NULL, NULL, 'u1', NULL, 1, TRUE)";
  // The condition belongs to the conflict target. The uniqueness applies to conversions alone, and
  // PostgreSQL picks such a partial index only if the statement repeats its condition.
  const std::string on_conflict =
      " ON CONFLICT (metric_id, feature_key, environment_id, user_context, variant) "
      "WHERE is_conversion DO NOTHING";
  run(conversion);
  // Skipped, which shows that two rows with NULL in the same places count as equal here.
  run(conversion + on_conflict);
  run("INSERT INTO metric_events (metric_id, feature_key, environment_id, user_context, variant, "
      "value, is_conversion) VALUES (:metricA, 'checkout', :envA, 'u1', 'control', 1, TRUE)" +
      on_conflict);
  // Plain observations are never de-duplicated.
  for (int i = 0; i < 2; ++i) {
    // The two rows are identical and both stored: is_conversion is false by default, which keeps
    // them out of the unique index.
    run("INSERT INTO metric_events (metric_id, user_context, value) VALUES (:metricA, 'u1', 2.5)");
  }
  expect_violations({
      {"conversion twice", conversion, "23505", "metric_events_conversion_unique"},
      {"unknown metric type",
       "INSERT INTO metrics (team_id, key, name, metric_type) VALUES (:teamA, 'x', 'X', 'ratio')",
       "23514", "metrics_metric_type_check"},
  });
  // The conversion with NULLs and the one for 'checkout'; the skipped repeat is not counted.
  EXPECT_EQ(count("SELECT count(*) FROM metric_events WHERE is_conversion"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM metric_events WHERE NOT is_conversion"), 2);

  // The conflict target contains the same nullable columns as above. The update assigns the new
  // numbers and does not add them to the old ones, so writing a time bucket again replaces it. The
  // number is inserted at both {0} places.
  const std::string aggregate =
      "INSERT INTO metric_aggregations (metric_id, feature_key, environment_id, variant, "
      "time_bucket, sample_size, conversion_count) VALUES (:metricA, NULL, NULL, NULL, "
      "'2026-01-01T10:00:00Z', {0}, {0}) ON CONFLICT (metric_id, feature_key, environment_id, "
      "variant, time_bucket) DO UPDATE SET sample_size = EXCLUDED.sample_size, "
      "conversion_count = EXCLUDED.conversion_count";
  // fmt::runtime is needed because the statement is an ordinary string and not a constant that fmt
  // could check at compile time.
  run(fmt::format(fmt::runtime(aggregate), 3));
  run(fmt::format(fmt::runtime(aggregate), 7));
  // string_agg shows the number of rows and their content at once: a second row would give "3,7"
  // and adding up would give "10".
  EXPECT_EQ(value("SELECT string_agg(sample_size::text, ',') FROM metric_aggregations"), "7");
}

// --- Approval policies, requests and votes ---------------------------------------------------

TEST_F(CoreTablesTest, ApprovalDefaultsAndChecks) {
  // The insert names just the required columns, so the query below reads the defaults of the rest.
  // The request is also what later keeps the policy from being deleted.
  run("INSERT INTO approval_requests (id, policy_id, feature_id, change_type, change_payload, "
      "requested_by) VALUES (:requestA, :policyA, :featureA, 'stage', '{}', :userU)");
  // The last two fields show that the list of eligible approvers starts as an empty array and not
  // as NULL, and that no override is enabled. The counters of votes and of failures start at zero.
  EXPECT_EQ(value("SELECT concat_ws(',', status, approval_source, approved_count, "
                  "rejected_count, reconcile_failures, auto_approve_failures, "
                  "cardinality(eligible_approver_ids), admin_override_enabled) "
                  "FROM approval_requests"),
            "pending,quorvel,0,0,0,0,0,f");
  // Read from the baseline policy, which sets neither of these columns; "-" at the end means that
  // it is not marked as deleted.
  EXPECT_EQ(value("SELECT concat_ws(',', required_approvers, enabled, ai_risk_mode, "
                  "fallback_to_roles, allow_admin_override, cardinality(approver_user_ids), "
                  "coalesce(deleted_at::text, '-')) FROM approval_policies"),
            "1,t,advisory,t,f,0,-");
  run("INSERT INTO approval_votes (request_id, approver_id, vote) VALUES (:requestA, :userV, "
      "'approve')");
  // The second vote differs from the first in its value and is still refused, so an approver has
  // one vote per request, whatever it says. The unknown vote comes from userU, who has not voted
  // yet, so that it meets the check and not the unique constraint.
  expect_violations({
      {"second vote of one approver",
       "INSERT INTO approval_votes (request_id, approver_id, vote) VALUES (:requestA, :userV, "
       "'reject')",
       "23505", "approval_votes_request_id_approver_id_key"},
      {"unknown vote",
       "INSERT INTO approval_votes (request_id, approver_id, vote) VALUES (:requestA, :userU, "
       "'abstain')",
       "23514", "approval_votes_vote_check"},
      {"unknown status", "UPDATE approval_requests SET status = 'expired'", "23514",
       "approval_requests_status_check"},
      {"unknown approval source", "UPDATE approval_requests SET approval_source = 'slack'", "23514",
       "approval_requests_approval_source_check"},
      {"unknown scope", "UPDATE approval_policies SET applies_to = 'staging_only'", "23514",
       "approval_policies_applies_to_check"},
      {"unknown AI risk mode", "UPDATE approval_policies SET ai_risk_mode = 'strict'", "23514",
       "approval_policies_ai_risk_mode_check"},
      {"hard delete of a policy with requests", "DELETE FROM approval_policies", "23503",
       "approval_requests_policy_id_fkey"},
  });
  // Policies are deleted softly; the request keeps its policy.
  run("UPDATE approval_policies SET deleted_at = now()");
  // Marking the policy as deleted is an ordinary update, so the foreign key that refused the
  // DELETE is not involved.
  EXPECT_EQ(value("SELECT policy_id::text FROM approval_requests"), id("policyA"));
}

// --- Scheduled changes, freeze windows, pipelines, templates and canary gates ---------------

TEST_F(CoreTablesTest, PipelineStageMustUseAnEnvironmentOfThePipelinesTeam) {
  const std::string insert_stage =
      "INSERT INTO pipeline_stages (id, pipeline_id, environment_id, order_index, position) "
      "VALUES (gen_random_uuid(), ";
  // The valid stage occupies envA and position 0 in pipelineA. The last three cases below need it,
  // one to move it and two to collide with it.
  run(insert_stage + ":pipelineA, :envA, 0, 'left')");
  // The same rule as for the stages of a flag, with the pipeline in place of the flag. To keep the
  // two unique constraints apart, one case repeats the environment at a free position and the
  // other repeats the position in a free environment.
  expect_violations({
      {"environment of another team", insert_stage + ":pipelineA, :envB, 1, 'x')", "23514", "",
       "pipeline_stages requires pipeline " + id("pipelineA") + " and environment " + id("envB") +
           " to belong to the same team"},
      {"missing pipeline", insert_stage + ":missing, :envA, 1, 'x')", "23503", "",
       "pipeline_stages references missing pipeline " + id("missing") + " or environment " +
           id("envA")},
      {"missing environment", insert_stage + ":pipelineA, :missing, 1, 'x')", "23503", "",
       "pipeline_stages references missing pipeline " + id("pipelineA") + " or environment " +
           id("missing")},
      {"moved to another team's pipeline", "UPDATE pipeline_stages SET pipeline_id = :pipelineB",
       "23514", "", "pipeline_stages requires pipeline " + id("pipelineB")},
      {"environment twice in a pipeline", insert_stage + ":pipelineA, :envA, 1, 'x')", "23505",
       "pipeline_stages_pipeline_id_environment_id_key"},
      {"position twice in a pipeline", insert_stage + ":pipelineA, :envA2, 0, 'x')", "23505",
       "pipeline_stages_pipeline_id_order_index_key"},
  });
}

TEST_F(CoreTablesTest, FreezeWindowsAndScheduledChangesAreChecked) {
  // Also the row on which the unknown action and the unknown status are tried below.
  run("INSERT INTO scheduled_feature_changes (team_id, feature_id, action, reason, "
      "scheduled_at) VALUES (:teamA, :featureA, 'ARCHIVE_FEATURE', 'stale', now())");
  // Status, time zone and payload were not given; the payload starts as an empty JSON object.
  EXPECT_EQ(value("SELECT concat_ws(',', status, timezone, payload::text) FROM "
                  "scheduled_feature_changes"),
            "PENDING,UTC,{}");
  // A window may name a type of environment instead of a single one. Naming neither is refused
  // below.
  run("INSERT INTO change_freeze_windows (team_id, name, environment_type, starts_at, ends_at) "
      "VALUES (:teamA, 'by type', 'Production', now(), now() + interval '1 hour')");
  EXPECT_EQ(value("SELECT concat_ws(',', timezone, recurrence, active) FROM "
                  "change_freeze_windows"),
            "UTC,NONE,t");
  // The cases complete this with environment, environment type, start, end and recurrence, in that
  // order.
  const std::string window =
      "INSERT INTO change_freeze_windows (team_id, name, environment_id, environment_type, "
      "starts_at, ends_at, recurrence) VALUES (:teamA, 'w', ";
  // An end equal to the start is already refused, so a window must have a length above zero. The
  // two rules over several columns carry names in PostgreSQL's numbering style, `_check` and
  // `_check1`, which say nothing about their meaning, so the case labels do.
  expect_violations({
      {"ends when it starts",
       window + ":envA, NULL, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'NONE')", "23514",
       "change_freeze_windows_check"},
      {"covers nothing", window + "NULL, NULL, now(), now() + interval '1 hour', 'NONE')", "23514",
       "change_freeze_windows_check1"},
      {"unknown recurrence", window + ":envA, NULL, now(), now() + interval '1 hour', 'MONTHLY')",
       "23514", "change_freeze_windows_recurrence_check"},
      {"unknown action", "UPDATE scheduled_feature_changes SET action = 'DELETE_FEATURE'", "23514",
       "scheduled_feature_changes_action_check"},
      {"unknown status", "UPDATE scheduled_feature_changes SET status = 'DONE'", "23514",
       "scheduled_feature_changes_status_check"},
  });
}

TEST_F(CoreTablesTest, RolloutTemplatesAreSystemWideOrOfOneTeamWithNamesUniqueIgnoringCase) {
  // Four rows named alike are accepted. The system templates have no team and may even repeat a
  // name exactly, and teams A and B each have their own, so uniqueness applies within one team.
  run(R"(
    INSERT INTO rollout_templates (team_id, name, template_type, is_system) VALUES
      (NULL, 'Canary', 'progressive', TRUE), (NULL, 'Canary', 'progressive', TRUE),
      (:teamA, 'Canary', 'progressive', FALSE), (:teamB, 'canary', 'progressive', FALSE);
  )");
  // None of the rows was given a config, so it does not matter which one LIMIT picks.
  EXPECT_EQ(value("SELECT config::text FROM rollout_templates LIMIT 1"), "{}");
  // The first two cases break the scope rule from either side: a system template must not have a
  // team, and any other must have one. 'CANARY' meets the 'Canary' of team A; its different
  // template type does not help, as the type is not part of the uniqueness.
  expect_violations({
      {"system template of a team",
       "INSERT INTO rollout_templates (team_id, name, template_type, is_system) VALUES "
       "(:teamA, 'x', 'progressive', TRUE)",
       "23514", "rollout_templates_scope_check"},
      {"team template without a team",
       "INSERT INTO rollout_templates (name, template_type) VALUES ('x', 'progressive')", "23514",
       "rollout_templates_scope_check"},
      {"same name in other case",
       "INSERT INTO rollout_templates (team_id, name, template_type) VALUES (:teamA, 'CANARY', "
       "'linear')",
       "23505", "idx_rollout_templates_team_name"},
  });
}

TEST_F(CoreTablesTest, CanaryGatesAreCheckedAndGoWithTheirStage) {
  // The cases complete this with the canary variant, the direction, the threshold, the sample size
  // and the window.
  const std::string gate =
      "INSERT INTO rollout_canary_gates (stage_id, feature_id, environment_id, metric_key, "
      "baseline_variant, canary_variant, direction, threshold_pct, min_sample_size, "
      "window_minutes) VALUES (:stageA, :featureA, :envA, 'conversions', 'control', ";
  // Threshold 0, one sample and one minute are accepted, while -0.5, 0 and 0 are refused below.
  // The gate inserted here is also the one that the duplicate case repeats.
  run(gate + "'treatment', 'HIGHER_IS_BETTER', 0, 1, 1)");
  EXPECT_EQ(value("SELECT concat_ws(',', auto_rollback_on_fail, enabled) FROM "
                  "rollout_canary_gates"),
            "f,t");
  // The duplicate has another direction and threshold and is still refused, so these are not part
  // of what makes a gate unique. Its constraint name looks cut off because PostgreSQL limits
  // identifiers to 63 bytes, which is the length of this one. The other cases use the variant
  // 'other' to stay clear of it.
  expect_violations({
      {"same metric and variants", gate + "'treatment', 'LOWER_IS_BETTER', 1, 1, 1)", "23505",
       "rollout_canary_gates_stage_id_metric_key_baseline_variant_c_key"},
      {"negative threshold", gate + "'other', 'HIGHER_IS_BETTER', -0.5, 1, 1)", "23514",
       "rollout_canary_gates_threshold_pct_check"},
      {"no samples", gate + "'other', 'HIGHER_IS_BETTER', 1, 0, 1)", "23514",
       "rollout_canary_gates_min_sample_size_check"},
      {"empty window", gate + "'other', 'HIGHER_IS_BETTER', 1, 1, 0)", "23514",
       "rollout_canary_gates_window_minutes_check"},
      {"unknown direction", gate + "'other', 'SIDEWAYS', 1, 1, 1)", "23514",
       "rollout_canary_gates_direction_check"},
  });

  // The result takes its gate id from the single gate in the table. Of the two planned changes one
  // refers to the stage and the other has no stage, so the deletion can be seen to make a
  // difference between them.
  run(R"(
    INSERT INTO rollout_canary_gate_results (gate_id, feature_id, passed, reason,
                                             baseline_sample_size, canary_sample_size, threshold_pct)
      SELECT id, feature_id, FALSE, 'regressed', 10, 10, 0 FROM rollout_canary_gates;
    INSERT INTO scheduled_feature_changes (team_id, feature_id, stage_id, action, requested_status, reason, scheduled_at)
      VALUES (:teamA, :featureA, :stageA, 'STAGE_CHANGE', 'DEPLOYED', 'release', now()),
             (:teamA, :featureA, NULL, 'DISABLE_FEATURE', NULL, 'night', now());
  )");
  run("DELETE FROM features_pipeline_stages WHERE id = :stageA");
  EXPECT_EQ(count("SELECT count(*) FROM rollout_canary_gates"), 0);
  // The results refer to the gate and not to the stage, so they go in a second step when the gate
  // is removed.
  EXPECT_EQ(count("SELECT count(*) FROM rollout_canary_gate_results"), 0);
  // The plan for the deleted stage is gone, not kept with an empty stage. The one for the flag as
  // a whole is untouched.
  EXPECT_EQ(value("SELECT string_agg(action, ',') FROM scheduled_feature_changes"),
            "DISABLE_FEATURE");
}

}  // namespace
}  // namespace quorvel::db::schema_core_tables_test
