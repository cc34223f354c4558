// The activity loggers: the entity type each one writes, the role-assignment row, and a failed
// write, which comes back to the caller with nothing written and an error-level log record.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "database/audit/activity_log.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/audit/activity_logger.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::logic::activity_logger_test {
namespace {

using nlohmann::json;

// kTeam and kUser repeat the ids that SetUp inserts as SQL text, so the two places must change
// together.
const Uuid kTeam = *Uuid::parse("a0000000-0000-4000-8000-000000000001");
const Uuid kUser = *Uuid::parse("c0000000-0000-4000-8000-000000000001");
// SetUp inserts no role with this id; the tests here meet it again only as role_id in the
// metadata.
const Uuid kApprover = *Uuid::parse("00000000-0000-0000-0000-000000000001");

// Tests compare the whole activity log with exact row counts, so each one relies on starting with
// no activity rows.
class ActivityLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user row has to exist before a test names kUser as actor: an actor id with no user
    // behind it makes the write fail with a foreign-key error.
    auto seeded = pool_->exec(R"(
      INSERT INTO teams (id, name, description) VALUES
        ('a0000000-0000-4000-8000-000000000001', 'alpha', '');
      INSERT INTO users (id, username, first_name, last_name, email) VALUES
        ('c0000000-0000-4000-8000-000000000001', 'ursula', 'Ursula', 'Ulm', 'u@example.com');
    )");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on half-seeded
    // data.
    ASSERT_TRUE(seeded) << seeded.error().debug();
  }

  // Reads with a default filter. It throws on failure because ASSERT macros need a function
  // returning void; GoogleTest reports the exception as a test failure.
  std::vector<db::ActivityLog> all() {
    auto rows = repository_.search_activities({});
    if (!rows) throw std::runtime_error(rows.error().debug());
    return *rows;
  }

  // Declaration order matters: the pool needs the database's URL and the repository needs the
  // pool. Destruction runs in reverse, so the fixture lets go of its pool before the database
  // object goes.
  testing::MigratedDatabase database_;
  std::shared_ptr<db::Pool> pool_ = *db::Pool::connect(database_.url());
  db::ActivityLogRepository repository_{pool_};
};

using FamilyLogger = Result<void> (*)(const db::ActivityLogRepository&, std::string_view,
                                      std::string_view, std::optional<Uuid>,
                                      std::optional<std::string>, std::string, std::optional<json>);

TEST_F(ActivityLoggerTest, EachLoggerWritesItsEntityTypeAndPassesTheRestThrough) {
  const std::vector<std::pair<FamilyLogger, std::string>> family = {
      {log_feature_activity, "feature"},
      {log_user_activity, "user"},
      {log_team_activity, "team"},
      {log_client_activity, "client"},
      {log_environment_activity, "environment"},
      {log_pipeline_activity, "pipeline"},
  };
  // Every argument but the actor is built from the entity type, so a row can be checked without
  // knowing its position. For "team" the call passes "team_updated", "id-of-team" and {"key":
  // "team"}.
  for (const auto& [logger, entity_type] : family) {
    ASSERT_TRUE(logger(repository_, entity_type + "_updated", "id-of-" + entity_type, kUser,
                       "ursula", "Updated " + entity_type, json{{"key", entity_type}}))
        << entity_type;
  }
  // The general logger takes the entity type as an extra argument, so it does not fit the table
  // above. The empty optionals must come back as absent values.
  ASSERT_TRUE(log_activity(repository_, "audit_exported", "audit", "export", std::nullopt,
                           std::nullopt, "Exported", std::nullopt));

  const auto rows = all();
  // Six table entries and the general call make seven rows. Without this check the loop below
  // would pass on an empty log.
  ASSERT_EQ(rows.size(), family.size() + 1);
  for (const auto& row : rows) {
    if (row.entity_type == "audit") {
      EXPECT_EQ(row.activity_type, "audit_exported");
      EXPECT_EQ(row.entity_id, "export");
      EXPECT_EQ(row.actor_id, std::nullopt);
      EXPECT_EQ(row.actor_name, std::nullopt);
      EXPECT_EQ(row.metadata, std::nullopt);
      continue;
    }
    // Catches a logger that writes another's type: a user row stored as "team" would carry
    // "user_updated" where "team_updated" is expected.
    EXPECT_EQ(row.activity_type, row.entity_type + "_updated");
    EXPECT_EQ(row.entity_id, "id-of-" + row.entity_type);
    EXPECT_EQ(row.actor_id, kUser);
    EXPECT_EQ(row.actor_name, "ursula");
    EXPECT_EQ(row.description, "Updated " + row.entity_type);
    EXPECT_EQ(row.metadata, (json{{"key", row.entity_type}}));
  }
}

TEST_F(ActivityLoggerTest, TeamRowsBelongToTheTeamAndUserRowsToNone) {
  // With no metadata, the entity id is the only argument that holds the team's id.
  ASSERT_TRUE(log_team_activity(repository_, "team_updated", kTeam.to_string(), kUser, "ursula",
                                "Updated team 'alpha'", std::nullopt));
  ASSERT_TRUE(log_user_activity(repository_, "user_updated", kUser.to_string(), kUser, "ursula",
                                "Updated user 'ursula'", json{{"email", "u@example.com"}}));
  // Here the entity is a user, and the team's id appears only under team_id in the metadata.
  ASSERT_TRUE(log_user_activity(repository_, "user_added_to_team", kUser.to_string(), kUser,
                                "ursula", "User 'ursula' added to team",
                                json{{"team_id", kTeam.to_string()}}));

  for (const auto& row : all()) {
    if (row.activity_type == "team_updated") {
      EXPECT_EQ(row.entity_type, "team");
      EXPECT_EQ(row.metadata, std::nullopt);
      EXPECT_EQ(row.team_id, kTeam);
    } else if (row.activity_type == "user_updated") {
      EXPECT_EQ(row.team_id, std::nullopt);
    } else {
      EXPECT_EQ(row.team_id, kTeam);
    }
  }
}

TEST_F(ActivityLoggerTest, RoleAssignmentNamesRoleAndUser) {
  ASSERT_TRUE(
      log_role_assigned(repository_, kUser, kApprover, "Approver", std::nullopt, std::nullopt));
  ASSERT_TRUE(log_role_assigned(repository_, kUser, kApprover, "Approver", kUser, "ursula"));

  const auto rows = all();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.activity_type, "role_assigned");
    EXPECT_EQ(row.entity_type, "user");
    EXPECT_EQ(row.entity_id, "c0000000-0000-4000-8000-000000000001");
    EXPECT_EQ(row.description, "Assigned role 'Approver' to user");
    EXPECT_EQ(row.metadata, (json{{"user_id", "c0000000-0000-4000-8000-000000000001"},
                                  {"role_id", "00000000-0000-0000-0000-000000000001"},
                                  {"role_name", "Approver"}}));
    EXPECT_EQ(row.team_id, std::nullopt);
    // Actor id and name are stored together or not at all.
    EXPECT_EQ(row.actor_id.has_value(), row.actor_name.has_value());
  }
  // The two booleans add up as integers, so exactly one row has an actor, whichever row comes
  // first.
  EXPECT_EQ(rows[0].actor_id.has_value() + rows[1].actor_id.has_value(), 1);
}

TEST_F(ActivityLoggerTest, FailedWriteReturnsTheDatabaseErrorWritesNothingAndIsLogged) {
  // A fresh random id that matches no user, so each call below fails on its actor alone.
  const Uuid gone = Uuid::v4();
  const std::vector<std::function<Result<void>()>> calls = {
      [&] {
        return log_feature_activity(repository_, "feature_deleted", "f", gone, "ghost",
                                    "Deleted feature with ID 'f'", std::nullopt);
      },
      [&] {
        return log_activity(repository_, "role_created", "role", "r", gone, "ghost",
                            "Created role 'r'", std::nullopt);
      },
      [&] { return log_role_assigned(repository_, kUser, kApprover, "Approver", gone, "ghost"); },
  };
  for (const auto& call : calls) {
    // A new capture for each call keeps the count of one record from including earlier failures.
    testing::LogCapture logs;
    auto outcome = call();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), ErrorKind::DatabaseError);
    // SQLSTATE 23503 is a foreign-key violation.
    EXPECT_EQ(outcome.error().database_failure().sqlstate, "23503");
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
  }
  EXPECT_TRUE(all().empty());
}

TEST_F(ActivityLoggerTest, RowStaysWhenTheCallersTransactionRollsBack) {
  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx);
    // The uncommitted delete keeps the team row locked. An insert that needed a foreign-key lock
    // on that row would wait for tx, which cannot end before the logger returns.
    ASSERT_TRUE(tx->exec("DELETE FROM teams"));
    // The logger is given the repository, built on the pool, and not tx, so its row does not
    // depend on how tx ends. Leaving the block without a commit undoes only the delete.
    ASSERT_TRUE(log_team_activity(repository_, "team_updated", kTeam.to_string(), std::nullopt,
                                  std::nullopt, "Updated team 'alpha'", std::nullopt));
  }
  EXPECT_EQ(all().size(), 1u);
}

}  // namespace
}  // namespace quorvel::logic::activity_logger_test
