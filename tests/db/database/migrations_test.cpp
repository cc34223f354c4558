// The migration runner against a real PostgreSQL: order, bookkeeping, refusals, the lock.
#include "database/migrations.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "database/pool.hpp"
#include "support/migrated_database.hpp"
#include "support/test_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::db::migrations_test {
namespace {

using testing::TestDatabase;

std::shared_ptr<Pool> connect(const TestDatabase& database) {
  auto pool = Pool::connect(database.url());
  if (!pool) throw std::runtime_error(pool.error().debug());
  return *pool;
}

std::int64_t count(Pool& pool, const std::string& sql) {
  auto result = pool.exec(sql);
  if (!result) throw std::runtime_error(result.error().debug());
  return (*result)[0][0].as<std::int64_t>();
}

bool table_exists(Pool& pool, std::string_view name) {
  return count(pool, fmt::format("SELECT count(*) FROM pg_tables WHERE tablename = '{}'", name)) ==
         1;
}

const std::string kRecordTable(kMigrationTable);

using Outcome = std::expected<void, std::string>;

std::string describe(const Outcome& outcome) { return outcome ? "success" : outcome.error(); }

const Migration kFirst{1, "create a", "CREATE TABLE a (id INT);"};
const Migration kSecond{2, "create b", "CREATE TABLE b (id INT); INSERT INTO b VALUES (1);"};
const Migration kThird{3, "create index",
                       "-- no-transaction\nCREATE INDEX CONCURRENTLY IF NOT "
                       "EXISTS b_id_idx ON b (id);"};
const Migration kAll[] = {kFirst, kSecond, kThird};

class MigrationRunnerTest : public ::testing::Test {
 protected:
  TestDatabase database_;
  std::shared_ptr<Pool> pool_ = connect(database_);
};

TEST_F(MigrationRunnerTest, AppliesInOrderAndRecordsEachOnce) {
  {
    auto outcome = run_migrations(*pool_, kAll);
    ASSERT_TRUE(outcome.has_value()) << describe(outcome);
  }
  EXPECT_TRUE(table_exists(*pool_, "a"));
  EXPECT_EQ(count(*pool_, "SELECT count(*) FROM b"), 1);
  EXPECT_EQ(count(*pool_, "SELECT count(*) FROM pg_indexes WHERE indexname = 'b_id_idx'"), 1);

  auto rows = pool_->exec(fmt::format(
      "SELECT version, description, success, length(checksum), execution_time >= 0 FROM {} "
      "ORDER BY version",
      kRecordTable));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*rows)[i][0].as<std::int64_t>(), kAll[i].version);
    EXPECT_EQ((*rows)[i][1].as<std::string>(), kAll[i].description);
    EXPECT_TRUE((*rows)[i][2].as<bool>());
    EXPECT_EQ((*rows)[i][3].as<int>(), 48);
    EXPECT_TRUE((*rows)[i][4].as<bool>());
  }

  // A second run finds everything recorded and changes nothing.
  const std::string snapshot = fmt::format(
      "SELECT string_agg(version || ':' || installed_on || ':' || execution_time, ',') FROM {}",
      kRecordTable);
  auto before = pool_->exec(snapshot);
  {
    auto outcome = run_migrations(*pool_, kAll);
    ASSERT_TRUE(outcome.has_value()) << describe(outcome);
  }
  EXPECT_EQ(count(*pool_, "SELECT count(*) FROM b"), 1);
  EXPECT_EQ((*pool_->exec(snapshot))[0][0].as<std::string>(), (*before)[0][0].as<std::string>());
}

TEST_F(MigrationRunnerTest, RefusesAnAppliedMigrationWhoseTextChanged) {
  ASSERT_TRUE(run_migrations(*pool_, kAll).has_value());
  // One byte more, in a comment.
  const Migration changed{2, "create b",
                          std::string_view("CREATE TABLE b (id INT); INSERT INTO b VALUES (1);-")};
  const Migration list[] = {kFirst, changed, kThird};
  EXPECT_EQ(run_migrations(*pool_, list).error(),
            "migration 2 was previously applied but has been modified");
}

TEST_F(MigrationRunnerTest, RefusesARecordedVersionThisBuildDoesNotHave) {
  ASSERT_TRUE(run_migrations(*pool_, kAll).has_value());
  const Migration older[] = {kFirst, kThird};
  EXPECT_EQ(run_migrations(*pool_, older).error(),
            "migration 2 was previously applied but is missing in the resolved migrations");
}

TEST_F(MigrationRunnerTest, RefusesAPartiallyAppliedMigration) {
  const Migration first[] = {kFirst};
  ASSERT_TRUE(run_migrations(*pool_, first).has_value());
  ASSERT_TRUE(pool_->exec(fmt::format("UPDATE {} SET success = false", kRecordTable)));
  auto result = run_migrations(*pool_, kAll);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("migration 1 is partially applied"), std::string::npos);
  EXPECT_FALSE(table_exists(*pool_, "b"));
}

TEST_F(MigrationRunnerTest, FailingMigrationLeavesNothingAndIsRetriedNextTime) {
  const Migration broken{2, "create b", "CREATE TABLE b (id INT); SELECT 1/0;"};
  const Migration list[] = {kFirst, broken, kThird};
  auto result = run_migrations(*pool_, list);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("while executing migration 2: ")) << result.error();
  EXPECT_NE(result.error().find("division by zero"), std::string::npos) << result.error();
  EXPECT_TRUE(table_exists(*pool_, "a"));
  EXPECT_FALSE(table_exists(*pool_, "b"));
  EXPECT_EQ(count(*pool_, "SELECT count(*) FROM " + kRecordTable), 1);

  // The lock was given back: the mended list applies on the same pool.
  {
    auto outcome = run_migrations(*pool_, kAll);
    ASSERT_TRUE(outcome.has_value()) << describe(outcome);
  }
  EXPECT_EQ(count(*pool_, "SELECT count(*) FROM " + kRecordTable), 3);
}

TEST_F(MigrationRunnerTest, ConcurrentRunsApplyEachMigrationOnce) {
  const Migration slow{2, "slow", "SELECT pg_sleep(0.3); CREATE TABLE b (id INT);"};
  const Migration list[] = {kFirst, slow};
  auto other_pool = connect(database_);
  Outcome first, second;
  std::thread a([&] { first = run_migrations(*pool_, list); });
  std::thread b([&] { second = run_migrations(*other_pool, list); });
  a.join();
  b.join();
  EXPECT_TRUE(first.has_value()) << describe(first);
  EXPECT_TRUE(second.has_value()) << describe(second);
  EXPECT_EQ(count(*pool_, "SELECT count(*) FROM " + kRecordTable), 2);
}

TEST(SplitStatementsTest, SplitsAtLineEndingSemicolonsAndDropsComments) {
  EXPECT_EQ(split_statements("-- no-transaction\n-- why\nDROP INDEX CONCURRENTLY IF EXISTS i;\n"
                             "CREATE INDEX CONCURRENTLY i\n  ON t (a);\n"),
            (std::vector<std::string>{"DROP INDEX CONCURRENTLY IF EXISTS i;\n",
                                      "CREATE INDEX CONCURRENTLY i\n  ON t (a);\n"}));
  EXPECT_EQ(split_statements("SELECT 1"), std::vector<std::string>{"SELECT 1\n"});
}

TEST_F(MigrationRunnerTest, NoTransactionMigrationRunsSeveralStatements) {
  const Migration rebuild{4, "rebuild index",
                          "-- no-transaction\nDROP INDEX CONCURRENTLY IF EXISTS b_id_idx;\n"
                          "CREATE INDEX CONCURRENTLY IF NOT EXISTS b_id_idx ON b (id);\n"};
  const Migration list[] = {kFirst, kSecond, rebuild};
  {
    auto outcome = run_migrations(*pool_, list);
    ASSERT_TRUE(outcome.has_value()) << describe(outcome);
  }
  EXPECT_EQ(count(*pool_,
                  "SELECT count(*) FROM pg_index x JOIN pg_class i ON i.oid = "
                  "x.indexrelid WHERE i.relname = 'b_id_idx' AND x.indisvalid"),
            1);
}

TEST(MigrationLockKeyTest, IsTheCrcOfTheNameTimesTheFactor) {
  EXPECT_EQ(migration_lock_key("postgres"), 368907709894077238);
  EXPECT_EQ(migration_lock_key("quorvel_db"), 182882746931534242);
}

TEST(EmbeddedMigrationsTest, AreOrderedWithDistinctVersionsAndOneOutsideATransaction) {
  auto migrations = embedded_migrations();
  ASSERT_FALSE(migrations.empty());
  for (std::size_t i = 1; i < migrations.size(); ++i) {
    EXPECT_LT(migrations[i - 1].version, migrations[i].version);
  }
  std::vector<std::int64_t> outside;
  for (const auto& m : migrations) {
    if (m.no_transaction()) outside.push_back(m.version);
  }
  EXPECT_EQ(outside, std::vector<std::int64_t>{20261022100000});
}

TEST(EmbeddedMigrationsTest, ApplyToAFreshDatabaseAndThenFindNothingToDo) {
  testing::MigratedDatabase database;
  auto pool = connect(database);
  EXPECT_EQ(count(*pool, "SELECT count(*) FROM " + kRecordTable),
            static_cast<std::int64_t>(embedded_migrations().size()));
  {
    auto outcome = run_migrations(*pool);
    ASSERT_TRUE(outcome.has_value()) << describe(outcome);
  }
}

}  // namespace
}  // namespace quorvel::db::migrations_test
