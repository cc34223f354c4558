// What a database that refuses every connection leaves in the log while statements keep failing
// against it: each failure written once, not once per statement, and its end written once with
// the count of the records left out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"
#include "support/log_capture.hpp"
#include "support/test_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::db::outage_log_test {
namespace {

using testing::LogCapture;
using testing::TestDatabase;

class OutageLogTest : public ::testing::Test {
 protected:
  // The records at warning level or above under the database's target.
  static std::vector<std::string> database_lines(const LogCapture& logs) {
    std::vector<std::string> lines;
    for (const auto& record : logs.records()) {
      if (record.target == kLogTarget && record.level >= spdlog::level::warn) {
        lines.push_back(record.message);
      }
    }
    return lines;
  }

  TestDatabase database_;
  std::shared_ptr<Pool> pool_ = *Pool::connect(database_.url(), {.max_connections = 2});
};

TEST_F(OutageLogTest, AFailureRepeatedByEveryStatementIsWrittenOnceAndTheRecoveryOnce) {
  ASSERT_TRUE(pool_->exec("SELECT 1"));
  // A statement the database refuses is no outage.
  ASSERT_FALSE(pool_->exec("SELECT no_such_column"));
  EXPECT_TRUE(pool_->reachable());
  LogCapture logs;
  database_.refuse_connections(true);
  constexpr int kStatements = 20;
  for (int i = 0; i < kStatements; ++i) {
    auto outcome = mapped(pool_->exec("SELECT 1"));
    ASSERT_FALSE(outcome);
    // The callers' answers are what they always were.
    EXPECT_EQ(outcome.error().kind(), ErrorKind::DatabaseError);
  }
  // The pool says so, for the callers that answer an outage otherwise than another failure.
  EXPECT_FALSE(pool_->reachable());
  database_.refuse_connections(false);
  ASSERT_TRUE(pool_->exec("SELECT 1"));
  ASSERT_TRUE(pool_->exec("SELECT 1"));
  EXPECT_TRUE(pool_->reachable());

  const auto lines = database_lines(logs);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("Database error: ")) << lines[0];
  EXPECT_NE(lines[0].find("is not currently accepting connections"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1], fmt::format("Database reachable again after {} failed connection "
                                  "attempt(s); {} repeated failure record(s) were left out of "
                                  "the log",
                                  kStatements, kStatements - 1));

  // A failure after the recovery is news again: it is written at once.
  logs.clear();
  database_.refuse_connections(true);
  EXPECT_FALSE(mapped(pool_->exec("SELECT 1")));
  database_.refuse_connections(false);
  EXPECT_EQ(database_lines(logs).size(), 1u);
}

}  // namespace
}  // namespace quorvel::db::outage_log_test
