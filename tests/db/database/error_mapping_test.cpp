// The shared database error mapping against errors the real server raises.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "database/error_mapping.hpp"
#include "database/pool.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::db::error_mapping_test {
namespace {

// Provokes failures with real SQL on a migrated database and compares the ServiceError that comes
// out, chosen by constraint, by trigger or by default. Tests that need just the mapped value go
// through failure_of; the log test keeps the raw error, because it also checks its debug text and
// constraint name. Where log records are counted, the LogCapture must exist before the failure is
// mapped. The closing tests use the same pool for one_row and for array parameters.
class ErrorMappingTest : public ::testing::Test {
 protected:
  // Throws when the statement succeeds, so a constraint that no longer fires fails the test here
  // instead of reading an error that does not exist.
  ServiceError failure_of(std::string_view sql) {
    auto outcome = pool_->exec(sql);
    if (outcome) throw std::runtime_error("statement did not fail: " + std::string(sql));
    return map_database_error(outcome.error());
  }

  // Must stay declared before pool_: members initialize in order and pool_ needs the URL, and in
  // reverse order the fixture's pool handle goes before the database.
  testing::MigratedDatabase database_;
  std::shared_ptr<Pool> pool_ = *Pool::connect(database_.url());
};

TEST_F(ErrorMappingTest, UniqueViolationsAreWordedByConstraint) {
  // The placeholders take username and email. As a run-time string it needs fmt::runtime, since
  // fmt checks plain format strings at compile time.
  const std::string user =
      "INSERT INTO users (id, username, password_hash, first_name, last_name, email) VALUES "
      "(gen_random_uuid(), '{}', 'x', 'a', 'b', '{}')";
  ASSERT_TRUE(pool_->exec(fmt::format(fmt::runtime(user), "ann", "ann@example.com")));
  // Each insert repeats one column only, so a single constraint can be the cause: "ann" with a new
  // address gives "username", "bob" with ann's address gives "email".
  EXPECT_EQ(failure_of(fmt::format(fmt::runtime(user), "ann", "other@example.com")),
            ServiceError::already_exists("username"));
  EXPECT_EQ(failure_of(fmt::format(fmt::runtime(user), "bob", "ann@example.com")),
            ServiceError::already_exists("email"));
  // No role is inserted here, so the clash relies on one the migrated database already holds. The
  // expected word is the general "record", not a column.
  EXPECT_EQ(failure_of("INSERT INTO roles (name, description) VALUES ('Approver', 'x')"),
            ServiceError::already_exists("record"));
}

TEST_F(ErrorMappingTest, SameTeamTriggersBecomeReadableSentences) {
  ASSERT_TRUE(pool_->exec(R"(
    INSERT INTO teams (id, name, description) VALUES
      ('00000000-0000-4000-8000-00000000000a', 'a', ''),
      ('00000000-0000-4000-8000-00000000000b', 'b', '');
    INSERT INTO environments (id, team_id, name, active) VALUES
      ('00000000-0000-4000-8000-0000000000e1', '00000000-0000-4000-8000-00000000000b', 'prod', true);
    INSERT INTO pipelines (id, team_id, name, active) VALUES
      ('00000000-0000-4000-8000-0000000000c1', '00000000-0000-4000-8000-00000000000a', 'p', true);
  )"));
  // The pipeline belongs to team a and the environment to team b. Both ids exist, so the team
  // mismatch is what gets refused, not a dangling reference.
  EXPECT_EQ(
      failure_of(
          "INSERT INTO pipeline_stages (id, pipeline_id, environment_id, order_index, position) "
          "VALUES (gen_random_uuid(), '00000000-0000-4000-8000-0000000000c1', "
          "'00000000-0000-4000-8000-0000000000e1', 0, 'first')"),
      ServiceError::invalid_input(
          "Stage environments must belong to the same team as the pipeline"));
}

TEST_F(ErrorMappingTest, LogLinesCarryThePrimaryMessageAloneNeverTheRowValues) {
  const std::string user =
      "INSERT INTO users (id, username, password_hash, first_name, last_name, email) VALUES "
      "(gen_random_uuid(), '{}', 'x', 'a', 'b', '{}')";
  ASSERT_TRUE(pool_->exec(fmt::format(fmt::runtime(user), "grace", "grace@example.com")));
  // Starts after the seeding insert, so the count of two below covers just the mapping's record
  // and the explicit one.
  testing::LogCapture logs;
  // Logged by the mapping itself and, as a 500 would log it, through the error's debug form.
  const auto refused = pool_->exec(fmt::format(fmt::runtime(user), "grace", "hopper@example.com"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(map_database_error(refused.error()), ServiceError::already_exists("username"));
  log::get("cindral_backend::rest::error")->error("{}", refused.error().debug());

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message,
            "Database error: ERROR:  23505: duplicate key value violates unique constraint "
            "\"users_username_key\"");
  for (const auto& record : records) {
    // Row values come first, then pieces of PostgreSQL's verbose error report; the newline catches
    // further report lines of any kind.
    for (std::string_view leak :
         {"grace", "hopper", "example.com", "DETAIL", "Key (", "LOCATION", ".c:", "\n"}) {
      EXPECT_EQ(record.message.find(leak), std::string::npos) << leak << " in " << record.message;
    }
  }
  EXPECT_EQ(refused.error().database_failure().constraint, "users_username_key");
}

TEST_F(ErrorMappingTest, OtherFailuresStayDatabaseErrorsAndAreLoggedOnce) {
  testing::LogCapture logs;
  auto error = failure_of("SELECT * FROM no_such_table");
  EXPECT_EQ(error.kind(), ErrorKind::DatabaseError);
  // The caller gets a fixed sentence; the server's text goes to the log record checked below.
  EXPECT_EQ(error.message(), "Database error occurred");
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "cindral_backend::database");
  EXPECT_TRUE(records[0].message.starts_with("Database error: ")) << records[0].message;
}

TEST_F(ErrorMappingTest, MissingRowIsNotFoundOnlyWithAnId) {
  const Uuid id = Uuid::v4();
  // Both calls find no row for a fresh random id; only the id passed as second argument turns that
  // into not_found.
  auto with_id = one_row(pool_->exec("SELECT id FROM teams WHERE id = $1", id), id);
  EXPECT_EQ(with_id.error(), ServiceError::not_found(id));
  auto without = one_row(pool_->exec("SELECT id FROM teams WHERE id = $1", id));
  EXPECT_EQ(without.error().kind(), ErrorKind::DatabaseError);
}

TEST_F(ErrorMappingTest, ArrayParametersKeepTheirElements) {
  // Elements that array literal syntax would split, unescape or drop unless quoted: separator,
  // quote, backslash, braces and the empty string.
  const std::vector<std::string> items = {"plain",       "with,comma", "quote\"d",
                                          "back\\slash", "{}",         ""};
  auto result = pool_->exec("SELECT unnest($1::text[])", items);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    EXPECT_EQ((*result)[i][0].as<std::string>(), items[i]);
  const std::vector<Uuid> ids = {Uuid::v4(), Uuid::v4()};
  auto uuids = pool_->exec("SELECT cardinality($1::uuid[])", ids);
  ASSERT_TRUE(uuids.has_value());
  EXPECT_EQ((*uuids)[0][0].as<int>(), 2);
}

}  // namespace
}  // namespace quorvel::db::error_mapping_test
