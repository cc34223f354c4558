/*
 * Checks how a libpqxx exception is turned into an SQLSTATE, a constraint name and a one-line
 * message, and how those become a service error with a log record. describe_failure does the
 * extraction; database_error builds the error silently, while to_service_error, map_database_error
 * and no_row_error each leave one record. A LogCapture therefore has to exist before the call
 * whose record is examined. The last test is separate and covers the text form of bound statement
 * parameters.
 */
#include <gtest/gtest.h>

#include <pqxx/except>
#include <functional>
#include <stdexcept>
#include <vector>

#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/params.hpp"
#include "support/log_capture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::db::database_failure_test {
namespace {

// What libpq writes for a server error in verbose mode.
constexpr const char* kVerboseUniqueViolation =
    "ERROR:  23505: duplicate key value violates unique constraint \"users_username_key\"\n"
    "DETAIL:  Key (username)=(ada) already exists.\n"
    "SCHEMA NAME:  public\n"
    "TABLE NAME:  users\n"
    "CONSTRAINT NAME:  users_username_key\n"
    "LOCATION:  _bt_check_unique, nbtinsert.c:664\n";

TEST(DescribeFailureTest, ServerErrorGivesSqlstateConstraintAndText) {
  // The exception is given only the text, the query and the SQLSTATE, so the constraint name can
  // come only from the CONSTRAINT NAME line of the verbose text.
  const pqxx::unique_violation error(kVerboseUniqueViolation, "INSERT ...", "23505");
  const auto failure = describe_failure(error);
  EXPECT_EQ(failure.sqlstate, "23505");
  EXPECT_EQ(failure.constraint, "users_username_key");
  // The primary message alone: the detail names the row's values, the location the server's
  // source.
  EXPECT_EQ(failure.message,
            "ERROR:  23505: duplicate key value violates unique constraint \"users_username_key\"");
}

// A server error may have an SQLSTATE but no constraint line, while a lost connection or a plain
// exception has neither. In each case the missing field is an empty string, and the message loses
// its trailing newline.
TEST(DescribeFailureTest, ErrorsWithoutServerFieldsLeaveThemEmpty) {
  const pqxx::sql_error no_constraint("ERROR:  42P01: relation \"x\" does not exist\n", "",
                                      "42P01");
  const pqxx::broken_connection lost("server closed the connection unexpectedly\n");
  const std::runtime_error other("boom");
  struct Case {
    // Held as the base class, so describe_failure has to recognise the kind of error from its
    // dynamic type.
    const std::exception* error;
    std::string sqlstate;
    std::string message;
  };
  for (const auto& c :
       {Case{&no_constraint, "42P01", "ERROR:  42P01: relation \"x\" does not exist"},
        Case{&lost, "", "server closed the connection unexpectedly"}, Case{&other, "", "boom"}}) {
    const auto failure = describe_failure(*c.error);
    EXPECT_EQ(failure.sqlstate, c.sqlstate);
    EXPECT_EQ(failure.constraint, "");
    EXPECT_EQ(failure.message, c.message);
  }
}

// The client raises the server's rollbacks as classes of their own, which carry no SQLSTATE:
// the class gives it, and the text is cut to its first line like any server error's.
TEST(DescribeFailureTest, RollbacksGiveTheSqlstateOfTheirClassAndThePrimaryLine) {
  // Starts with a newline so that the primary line ends right where this text is appended; none of
  // it may reach the expected message.
  const std::string detail =
      "\nDETAIL:  Process 25801 waits for ShareLock on transaction 4885; blocked by process "
      "25797.\nCONTEXT:  while inserting index tuple (0,1)\n";
  const pqxx::deadlock_detected deadlock("ERROR:  40P01: deadlock detected" + detail);
  const pqxx::serialization_failure serialization(
      "ERROR:  40001: could not serialize access" + detail);
  const pqxx::statement_completion_unknown unknown("ERROR:  40003: completion unknown" + detail);
  // The base class of the three above in libpqxx. The more specific classes have to be recognised
  // first, or a deadlock would be reported as 40000 instead of 40P01.
  const pqxx::transaction_rollback rollback("ERROR:  40000: rolled back" + detail);
  struct Case {
    const std::exception* error;
    std::string sqlstate;
    std::string message;
  };
  for (const auto& c : {Case{&deadlock, "40P01", "ERROR:  40P01: deadlock detected"},
                        Case{&serialization, "40001", "ERROR:  40001: could not serialize access"},
                        Case{&unknown, "40003", "ERROR:  40003: completion unknown"},
                        Case{&rollback, "40000", "ERROR:  40000: rolled back"}}) {
    const auto failure = describe_failure(*c.error);
    EXPECT_EQ(failure.sqlstate, c.sqlstate);
    EXPECT_EQ(failure.message, c.message);
  }
}

TEST(DescribeFailureTest, OnlyToServiceErrorWritesTheLogRecord) {
  testing::LogCapture logs;
  const pqxx::sql_error error("ERROR:  22012: division by zero\n", "SELECT 1/0", "22012");

  // Gives the same error as to_service_error below, but must leave the capture empty, so that a
  // caller can build an error without a second record appearing for one failure.
  const auto quiet = database_error(error);
  EXPECT_TRUE(logs.records().empty());

  const auto logged = to_service_error(error);
  EXPECT_EQ(logged, quiet);
  EXPECT_EQ(logged.kind(), ErrorKind::DatabaseError);
  // Stops the test here if there is no record, since front() on an empty vector is undefined.
  ASSERT_EQ(logs.records().size(), 1u);
  const auto record = logs.records().front();
  EXPECT_EQ(record.level, spdlog::level::err);
  EXPECT_EQ(record.target, "cindral_backend::database");
  EXPECT_EQ(record.message, "Database error: ERROR:  22012: division by zero");
}

// The one record of a failure has the level of what it became: a refusal of the request (a
// taken name, a missing row) is debug, a failure of the server is error.
TEST(DatabaseErrorMappingTest, TheRecordsLevelFollowsWhatTheFailureBecame) {
  const auto id = *Uuid::parse("5f0c7c1e-4b8f-4f6e-9d4b-2a6f3c9e1d10");
  // Builds an already described failure without an exception: the code 42P01 gives the message
  // "ERROR:  42P01: reason". An empty constraint stands for a failure that names none.
  const auto failure = [](std::string sqlstate, std::string constraint) {
    return ServiceError::database({"ERROR:  " + sqlstate + ": reason", sqlstate, constraint});
  };
  struct Case {
    const char* name;
    // Deferred because making the error is what writes the record. Built directly in the table,
    // every error would be logged before the loop's capture exists.
    std::function<ServiceError()> make;
    ErrorKind kind;
    spdlog::level::level_enum level;
  };
  // The same function can end at either level: 23505 on the username constraint becomes
  // RecordAlreadyExists at debug, 42P01 stays DatabaseError at err. For a missing row the id
  // decides, as without one there is nothing to report as not found.
  const std::vector<Case> cases = {
      {"a taken name", [&] { return map_database_error(failure("23505", "users_username_key")); },
       ErrorKind::RecordAlreadyExists, spdlog::level::debug},
      {"a missing row with its id", [&] { return no_row_error(id); }, ErrorKind::NotFound,
       spdlog::level::debug},
      {"a missing row nobody named", [] { return no_row_error(std::nullopt); },
       ErrorKind::DatabaseError, spdlog::level::err},
      {"a broken statement", [&] { return map_database_error(failure("42P01", "")); },
       ErrorKind::DatabaseError, spdlog::level::err},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the count of one below covers that case alone.
    testing::LogCapture logs;
    EXPECT_EQ(c.make().kind(), c.kind);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().level, c.level);
    EXPECT_EQ(records.front().target, "cindral_backend::database");
    EXPECT_TRUE(records.front().message.starts_with("Database error: ")) << records.front().message;
  }
}

TEST(ParamsTest, ValuesTakeTheirTextFormAndAbsentOnesBindNull) {
  const auto id = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  // Absent values keep their position, whether a typed empty optional or a bare nullopt, so later
  // parameters don't shift. The literal is worth its own argument: a const char* converts
  // implicitly to bool, and choosing that conversion would bind "true" instead of the text.
  const auto params =
      bind_params(std::optional<int>{}, std::optional<std::string>("x"), id, false,
                  std::int64_t{-42}, std::string_view("view"), "literal", std::nullopt);
  EXPECT_EQ(params[0], std::nullopt);
  EXPECT_EQ(params[1], "x");
  EXPECT_EQ(params[2], "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(params[3], "false");
  EXPECT_EQ(params[4], "-42");
  EXPECT_EQ(params[5], "view");
  EXPECT_EQ(params[6], "literal");
  EXPECT_EQ(params[7], std::nullopt);
}

}  // namespace
}  // namespace quorvel::db::database_failure_test
