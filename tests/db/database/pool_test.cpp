#include "database/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <pqxx/connection>
#include <pqxx/nontransaction>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/inline_attempt.hpp"
#include "core/uuid.hpp"
#include "database/transaction.hpp"
#include "support/log_capture.hpp"
#include "support/test_database.hpp"
#include "support/eventually.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::db::pool_test {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;

using quorvel::testing::eventually;

int backend_pid(PooledConnection& connection) { return connection.connection().backendpid(); }

bool backend_alive(int pid) {
  pqxx::connection admin(TestDatabase::admin_url());
  pqxx::nontransaction tx(admin);
  return tx.exec_params1("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", pid)[0].as<int>() >
         0;
}

void terminate_backend(int pid) {
  pqxx::connection admin(TestDatabase::admin_url());
  pqxx::nontransaction tx(admin);
  tx.exec_params("SELECT pg_terminate_backend($1)", pid);
}

class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<Pool> connect(PoolOptions options = {}) {
    auto pool = Pool::connect(database_.url(), options);
    if (!pool) throw std::runtime_error("pool did not connect: " + pool.error().debug());
    return *pool;
  }

  static PooledConnection acquire(Pool& pool) {
    auto connection = pool.acquire();
    if (!connection) throw std::runtime_error("no connection: " + connection.error().debug());
    return std::move(*connection);
  }

  static std::int64_t count_rows(Pool& pool, std::string_view table) {
    auto rows = pool.exec(fmt::format("SELECT count(*) FROM {}", table));
    if (!rows) throw std::runtime_error(rows.error().debug());
    return (*rows)[0][0].as<std::int64_t>();
  }

  static void run(Pool& pool, std::string_view sql) {
    auto done = pool.exec(sql);
    if (!done) throw std::runtime_error(done.error().debug());
  }

  TestDatabase database_;
};

// --- Connecting ---------------------------------------------------------------------------

TEST_F(PoolTest, ConnectOpensTheFirstConnectionAndKeepsItIdle) {
  auto pool = connect();
  const auto status = pool->status();
  EXPECT_EQ(status.open, 1u);
  EXPECT_EQ(status.idle, 1u);
  EXPECT_EQ(status.waiting, 0u);
}

TEST(PoolConnectTest, UnusableUrlsFailWithTheClientsErrorAndNeverShowThePassword) {
  struct Case {
    std::string url;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"postgresql://postgres:hunter2secret@127.0.0.1:1/postgres", "hunter2secret"},
      {"host=127.0.0.1 port=1 user=postgres password=hunter2secret dbname=x", "hunter2secret"},
      // libpq quotes the undecodable part of the URL in its error: here the password.
      {"postgresql://postgres:s3cr%zzet@127.0.0.1:1/postgres", "s3cr%zzet"},
      {"postgresql://127.0.0.1:1/postgres?password=top%zzsecret", "top%zzsecret"},
      {"not a connection string", ""},
      {"postgresql://127.0.0.1:1/postgres?no_such_option=1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto pool = Pool::connect(c.url, {.acquire_timeout = 5s});
    ASSERT_FALSE(pool.has_value());
    ASSERT_EQ(pool.error().kind(), ErrorKind::DatabaseError);
    const auto& message = pool.error().database_failure().message;
    EXPECT_FALSE(message.empty());
    if (!c.password.empty()) {
      EXPECT_EQ(message.find(c.password), std::string::npos) << message;
    }
  }
}

TEST(PoolConnectTest, RefusesOptionsWithoutRoomForAConnection) {
  auto pool = Pool::connect("postgresql://127.0.0.1:1/postgres", {.max_connections = 0});
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().kind(), ErrorKind::InvalidInput);
}

// --- Acquiring and returning ----------------------------------------------------------------

TEST_F(PoolTest, ReturnedConnectionIsHandedOutAgain) {
  auto pool = connect();
  int first_pid = 0;
  {
    auto connection = acquire(*pool);
    first_pid = backend_pid(connection);
    EXPECT_EQ(pool->status().idle, 0u);
  }
  EXPECT_EQ(pool->status().idle, 1u);
  auto again = acquire(*pool);
  EXPECT_EQ(backend_pid(again), first_pid);
  EXPECT_EQ(pool->status().open, 1u);
}

TEST_F(PoolTest, SixthCallerWaitsUntilAConnectionIsReturned) {
  auto pool = connect();
  std::vector<PooledConnection> held;
  for (int i = 0; i < 5; ++i) held.push_back(acquire(*pool));
  EXPECT_EQ(pool->status().open, 5u);
  const int returned_pid = backend_pid(held.back());

  std::promise<int> served;
  std::thread sixth([&] {
    auto connection = pool->acquire();
    served.set_value(connection ? backend_pid(*connection) : -1);
  });
  ASSERT_TRUE(eventually([&] { return pool->status().waiting == 1; }));
  EXPECT_EQ(pool->status().open, 5u);

  held.pop_back();
  sixth.join();
  EXPECT_EQ(served.get_future().get(), returned_pid);
  EXPECT_EQ(pool->status().open, 5u);
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  auto pool = connect({.max_connections = 1});
  auto holder = acquire(*pool);

  constexpr int kWaiters = 8;
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      auto connection = pool->acquire();
      std::lock_guard lock(order_mutex);
      order.push_back(connection ? i : -1);
    });
    // The next thread starts only once this one is queued, so arrival order is known.
    ASSERT_TRUE(eventually([&] { return pool->status().waiting == std::size_t(i) + 1; }));
  }

  { auto released = std::move(holder); }
  for (auto& waiter : waiters) waiter.join();

  std::vector<int> expected(kWaiters);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

TEST_F(PoolTest, AcquireFailsAfterTheTimeoutAndLeavesNoStaleTicket) {
  auto pool = connect({.max_connections = 1, .acquire_timeout = 100ms});
  std::optional<PooledConnection> holder = acquire(*pool);

  auto late = pool->acquire();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(late.error().database_failure().message, "timed out waiting for a database connection");
  EXPECT_EQ(pool->status().waiting, 0u);

  // The connection goes back to the idle set, not to the caller that gave up.
  holder.reset();
  EXPECT_EQ(pool->status().idle, 1u);
  EXPECT_TRUE(pool->acquire().has_value());
}

TEST_F(PoolTest, SlowAcquisitionIsLoggedAsAWarning) {
  testing::LogCapture logs;
  auto pool = connect({.max_connections = 1, .slow_acquire_threshold = 20ms});
  std::optional<PooledConnection> holder = acquire(*pool);

  std::thread waiter([&] { EXPECT_TRUE(pool->acquire().has_value()); });
  ASSERT_TRUE(eventually([&] { return pool->status().waiting == 1; }));
  std::this_thread::sleep_for(100ms);
  holder.reset();
  waiter.join();

  const auto records = logs.records();
  const auto warning = std::ranges::find_if(records, [](const testing::LogRecord& record) {
    return record.level == spdlog::level::warn && record.target == "cindral_backend::database";
  });
  ASSERT_NE(warning, records.end());
  EXPECT_TRUE(warning->message.starts_with("Slow database connection acquisition: waited "))
      << warning->message;
}

TEST_F(PoolTest, ManyThreadsNeverUseMoreThanFiveConnections) {
  auto pool = connect();
  std::atomic<std::int64_t> most_seen = 0;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto rows =
            pool->exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()");
        if (!rows) {
          ++failures;
          continue;
        }
        const auto seen = (*rows)[0][0].as<std::int64_t>();
        auto previous = most_seen.load();
        while (seen > previous && !most_seen.compare_exchange_weak(previous, seen)) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(most_seen, 5);
  EXPECT_LE(pool->status().open, 5u);
  EXPECT_EQ(pool->status().waiting, 0u);
}

// --- Broken and expired connections -------------------------------------------------------

TEST_F(PoolTest, IdleConnectionWhoseBackendDiedIsReplacedBeforeHandOut) {
  // Without the round trip before hand-out only the connection's own state can tell that it
  // is dead: no statement may run on it either way.
  for (const bool test_before_acquire : {true, false}) {
    SCOPED_TRACE(test_before_acquire ? "tested before hand-out" : "not tested before hand-out");
    auto pool = connect({.test_before_acquire = test_before_acquire});
    int dead_pid = 0;
    {
      auto connection = acquire(*pool);
      dead_pid = backend_pid(connection);
    }
    terminate_backend(dead_pid);
    ASSERT_TRUE(eventually([&] { return !backend_alive(dead_pid); }));

    auto connection = acquire(*pool);
    EXPECT_NE(backend_pid(connection), dead_pid);
    EXPECT_TRUE(connection.exec("SELECT 1").has_value());
    EXPECT_EQ(pool->status().open, 1u);
  }
}

TEST_F(PoolTest, ConnectionThatBrokeInUseIsClosedWhenReturned) {
  auto pool = connect({.test_before_acquire = false});
  int dead_pid = 0;
  {
    auto connection = acquire(*pool);
    dead_pid = backend_pid(connection);
    terminate_backend(dead_pid);
    ASSERT_TRUE(eventually([&] { return !backend_alive(dead_pid); }));
    auto failed = connection.exec("SELECT 1");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::DatabaseError);
  }
  EXPECT_EQ(pool->status().open, 0u);

  auto fresh = acquire(*pool);
  EXPECT_NE(backend_pid(fresh), dead_pid);
  EXPECT_TRUE(fresh.exec("SELECT 1").has_value());
}

TEST_F(PoolTest, ConnectionIdleTooLongIsNotHandedOutAgain) {
  auto pool = connect({.idle_timeout = 1ms});
  int first_pid = 0;
  {
    auto connection = acquire(*pool);
    first_pid = backend_pid(connection);
  }
  std::this_thread::sleep_for(20ms);
  auto connection = acquire(*pool);
  EXPECT_NE(backend_pid(connection), first_pid);
}

TEST_F(PoolTest, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  auto pool = connect({.idle_timeout = 20ms});
  EXPECT_TRUE(eventually([&] { return pool->status().open == 0; }));
}

TEST_F(PoolTest, IdleTimeoutKeepsTheMinimumIdleConnectionsOpen) {
  auto pool = connect({.min_idle = 1, .idle_timeout = 1ms});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pool->status().open, 1u);
  EXPECT_EQ(pool->status().idle, 1u);
}

TEST_F(PoolTest, ConnectionPastItsLifetimeIsClosedWhenReturned) {
  auto pool = connect({.max_lifetime = 1ms});
  {
    auto connection = acquire(*pool);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pool->status().open, 0u);
}

TEST_F(PoolTest, ConnectionReturnedAfterThePoolIsGoneIsClosed) {
  auto pool = connect();
  auto connection = acquire(*pool);
  const int pid = backend_pid(connection);
  std::weak_ptr<Pool> watcher = pool;
  pool.reset();
  EXPECT_TRUE(watcher.expired());
  { auto last = std::move(connection); }
  EXPECT_TRUE(eventually([&] { return !backend_alive(pid); }));
}

// --- Statements and parameters ------------------------------------------------------------

TEST_F(PoolTest, ParametersAreBoundByTypeAndAbsentValuesAsNull) {
  auto pool = connect();
  const auto id = Uuid::v4();
  const std::string tricky = "it's'); DROP TABLE x; --";
  auto rows = pool->exec(
      "SELECT $1::text IS NULL, $2::int4 IS NULL, $3::text, $4::uuid, $5::int8, $6::bool, "
      "$7::text",
      std::optional<std::string>{}, std::optional<int>{}, std::string_view(tricky), id,
      std::int64_t{9'007'199'254'740'993}, true, std::optional<std::string_view>("here"));
  ASSERT_TRUE(rows.has_value()) << rows.error().debug();
  const auto row = (*rows)[0];
  EXPECT_TRUE(row[0].as<bool>());
  EXPECT_TRUE(row[1].as<bool>());
  EXPECT_EQ(row[2].as<std::string>(), tricky);
  EXPECT_EQ(row[3].as<std::string>(), id.to_string());
  EXPECT_EQ(row[4].as<std::int64_t>(), 9'007'199'254'740'993);
  EXPECT_TRUE(row[5].as<bool>());
  EXPECT_EQ(row[6].as<std::string>(), "here");
}

TEST_F(PoolTest, TextWithANulByteIsRefusedRatherThanCutShort) {
  auto pool = connect();
  run(*pool, "CREATE TABLE notes (body text)");
  auto inserted = pool->exec("INSERT INTO notes VALUES ($1)", std::string("ab\0cd", 5));
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(inserted.error().database_failure().sqlstate, "22021");
  EXPECT_EQ(count_rows(*pool, "notes"), 0);
}

TEST_F(PoolTest, ServerErrorsCarryTheirSqlstateAndConstraintWithoutBeingLogged) {
  auto pool = connect();
  run(*pool,
      "CREATE TABLE items (id int PRIMARY KEY, name text NOT NULL CHECK (name <> ''));"
      "CREATE TABLE children (id int PRIMARY KEY, item_id int REFERENCES items (id));"
      "INSERT INTO items VALUES (1, 'one')");

  struct Case {
    std::string sql;
    std::string sqlstate;
    std::string constraint;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM missing_table", "42P01", ""},
      {"INSERT INTO items VALUES (1, 'again')", "23505", "items_pkey"},
      {"INSERT INTO children VALUES (1, 42)", "23503", "children_item_id_fkey"},
      {"INSERT INTO items VALUES (2, '')", "23514", "items_name_check"},
      {"INSERT INTO items VALUES (3, NULL)", "23502", ""},
      {"SELECT 1 / 0", "22012", ""},
  };
  testing::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto result = pool->exec(c.sql);
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), ErrorKind::DatabaseError);
    const auto& failure = result.error().database_failure();
    EXPECT_EQ(failure.sqlstate, c.sqlstate);
    EXPECT_EQ(failure.constraint, c.constraint);
    EXPECT_FALSE(failure.message.empty());
  }
  // The error mapping of the repositories writes the one log record of a failure.
  EXPECT_TRUE(logs.records().empty());
  // A failed statement outside a transaction leaves the connection usable.
  EXPECT_EQ(count_rows(*pool, "items"), 1);
}

// --- Transactions -------------------------------------------------------------------------

class TxTest : public PoolTest {
 protected:
  void SetUp() override {
    pool_ = connect();
    run(*pool_, "CREATE TABLE items (id int PRIMARY KEY, name text)");
  }

  Tx begin() {
    auto tx = pool_->begin();
    if (!tx) throw std::runtime_error("no transaction: " + tx.error().debug());
    return std::move(*tx);
  }

  std::shared_ptr<Pool> pool_;
};

TEST_F(TxTest, DroppedWithoutCommitRollsBack) {
  {
    auto tx = begin();
    ASSERT_TRUE(tx.exec("INSERT INTO items VALUES ($1, $2)", 1, "one").has_value());
  }
  EXPECT_EQ(count_rows(*pool_, "items"), 0);
  EXPECT_EQ(pool_->status().open, pool_->status().idle);
}

TEST_F(TxTest, CommitMakesTheWorkVisibleAndGivesTheConnectionBack) {
  auto tx = begin();
  ASSERT_TRUE(tx.exec("INSERT INTO items VALUES ($1, $2)", 1, "one").has_value());
  EXPECT_EQ(count_rows(*pool_, "items"), 0);  // not yet visible to other connections

  ASSERT_TRUE(tx.commit().has_value());
  EXPECT_EQ(pool_->status().open, pool_->status().idle);
  EXPECT_EQ(count_rows(*pool_, "items"), 1);

  auto after = tx.exec("SELECT 1");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind(), ErrorKind::DatabaseError);
  EXPECT_FALSE(tx.commit().has_value());
}

TEST_F(TxTest, CommitAfterAFailedStatementRollsBackAndFails) {
  auto tx = begin();
  ASSERT_TRUE(tx.exec("INSERT INTO items VALUES (1, 'one')").has_value());
  auto duplicate = tx.exec("INSERT INTO items VALUES (1, 'again')");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().database_failure().sqlstate, "23505");

  auto committed = tx.commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(count_rows(*pool_, "items"), 0);
  EXPECT_TRUE(pool_->exec("SELECT 1").has_value());
}

TEST_F(TxTest, ViolationFoundAtCommitIsReportedByCommit) {
  run(*pool_,
      "CREATE TABLE tags (name text CONSTRAINT tags_name_key UNIQUE DEFERRABLE INITIALLY "
      "DEFERRED)");
  auto tx = begin();
  ASSERT_TRUE(tx.exec("INSERT INTO tags VALUES ('a'), ('a')").has_value());
  auto committed = tx.commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().database_failure().sqlstate, "23505");
  EXPECT_EQ(committed.error().database_failure().constraint, "tags_name_key");
  EXPECT_EQ(count_rows(*pool_, "tags"), 0);
}

TEST_F(TxTest, RolledBackConnectionIsCleanForTheNextTransaction) {
  auto pool = connect({.max_connections = 1});
  run(*pool, "CREATE TABLE marks (n int)");
  {
    auto tx = pool->begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->exec("INSERT INTO marks VALUES (1)").has_value());
    ASSERT_FALSE(tx->exec("SELECT * FROM missing_table").has_value());
  }
  auto tx = pool->begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->exec("INSERT INTO marks VALUES (2)").has_value());
  ASSERT_TRUE(tx->commit().has_value());
  auto rows = pool->exec("SELECT array_agg(n)::text FROM marks");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ((*rows)[0][0].as<std::string>(), "{2}");
}

TEST_F(TxTest, SavepointUndoesAFailedStepAndKeepsTheRest) {
  auto tx = begin();
  ASSERT_TRUE(tx.exec("INSERT INTO items VALUES (1, 'one')").has_value());

  ASSERT_TRUE(tx.begin_savepoint().has_value());
  ASSERT_TRUE(tx.exec("INSERT INTO items VALUES (2, 'two')").has_value());
  // Bound parameters: the client library itself closes a transaction whose unparameterised
  // statement failed.
  ASSERT_FALSE(tx.exec("INSERT INTO items VALUES ($1, $2)", 1, "again").has_value());
  const auto undone = tx.rollback_to_savepoint();
  ASSERT_TRUE(undone.has_value()) << undone.error().debug();

  ASSERT_TRUE(tx.begin_savepoint().has_value());
  ASSERT_TRUE(tx.exec("INSERT INTO items VALUES (3, 'three')").has_value());
  ASSERT_TRUE(tx.release_savepoint().has_value());

  ASSERT_TRUE(tx.commit().has_value());
  auto rows = pool_->exec("SELECT string_agg(name, ',' ORDER BY id) FROM items");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ((*rows)[0][0].as<std::string>(), "one,three");
}

TEST_F(TxTest, SavepointRefusedAfterAFailureOutsideIt) {
  auto tx = begin();
  ASSERT_TRUE(tx.exec("INSERT INTO items VALUES (1, 'one')").has_value());
  ASSERT_FALSE(tx.exec("INSERT INTO items VALUES (1, 'again')").has_value());
  EXPECT_FALSE(tx.begin_savepoint().has_value());
  EXPECT_FALSE(tx.rollback_to_savepoint().has_value());
  // The failure is not forgotten: the commit still refuses.
  EXPECT_FALSE(tx.commit().has_value());
  EXPECT_EQ(count_rows(*pool_, "items"), 0);
}


// --- Callers that must not wait ---------------------------------------------------------------

// A thread that must not wait never gets a connection, not even one lying idle: each way of
// borrowing one abandons the attempt before anything is sent, and leaves the pool as it was.
TEST_F(PoolTest, AnAttemptThatMustNotBlockNeverBorrowsAConnection) {
  auto pool = connect();
  run(*pool, "CREATE TABLE attempt_marks (n int)");
  struct Case {
    const char* name;
    std::function<bool(Pool&)> borrow;  // true when it got a connection
  };
  const std::vector<Case> cases = {
      {"acquire", [](Pool& p) { return p.acquire().has_value(); }},
      {"exec", [](Pool& p) { return p.exec("INSERT INTO attempt_marks VALUES (1)").has_value(); }},
      {"begin", [](Pool& p) {
         auto tx = p.begin();
         if (!tx) return false;
         (void)tx->exec("INSERT INTO attempt_marks VALUES (2)");
         (void)tx->commit();
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(pool->status().idle, 1u);
    bool borrowed = false;
    bool returned = false;
    EXPECT_FALSE(inline_attempt::run([&] {
      borrowed = c.borrow(*pool);
      returned = true;
    }));
    EXPECT_FALSE(returned);
    EXPECT_FALSE(borrowed);
    EXPECT_EQ(pool->status().open, 1u);
    EXPECT_EQ(pool->status().idle, 1u);
    EXPECT_EQ(pool->status().waiting, 0u);
    // Outside the attempt the same call works.
    EXPECT_TRUE(c.borrow(*pool));
  }
  EXPECT_EQ(count_rows(*pool, "attempt_marks"), 2);
}

// --- Prepared statements ------------------------------------------------------------------

// The statements of these tests: each name with one text, as in the server.
constexpr PreparedStatement kShiftedNumber{.name = "pool_test_shifted_number",
                                           .sql = "SELECT $1::int + 1, $2::text IS NULL"};
constexpr PreparedStatement kProbeValue{.name = "pool_test_probe_value",
                                        .sql = "SELECT v FROM probe WHERE id = $1"};

std::int64_t prepared_here(PooledConnection& connection, std::string_view name) {
  auto rows = connection.exec("SELECT count(*) FROM pg_prepared_statements WHERE name = $1", name);
  if (!rows) throw std::runtime_error(rows.error().debug());
  return (*rows)[0][0].as<std::int64_t>();
}

// Whatever the executor, the statement answers as it would unprepared, and the one connection
// of the pool holds it prepared once: a transaction that rolls back, or one whose earlier
// statement failed before the statement could be prepared, leaves no trace that would make a
// later run fail.
TEST_F(PoolTest, APreparedStatementAnswersOnEveryExecutorAndIsPreparedOncePerConnection) {
  auto pool = connect({.max_connections = 1});
  struct Case {
    std::string name;
    std::function<Result<pqxx::result>(int, std::optional<std::string>)> run;
  };
  const std::vector<Case> cases = {
      {"failed transaction before its first run",
       [&](int n, std::optional<std::string> text) {
         {
           auto tx = pool->begin();
           if (!tx) return Result<pqxx::result>(std::unexpected(tx.error()));
           EXPECT_FALSE(tx->exec("SELECT 1 / $1::int", 0).has_value());
           EXPECT_FALSE(tx->exec_prepared(kShiftedNumber, n, text).has_value());
         }
         // What the failed transaction could not prepare, the next statement does.
         return pool->exec_prepared(kShiftedNumber, n, text);
       }},
      {"pool", [&](int n, std::optional<std::string> text) {
         return pool->exec_prepared(kShiftedNumber, n, text);
       }},
      {"borrowed connection", [&](int n, std::optional<std::string> text) {
         auto connection = acquire(*pool);
         return connection.exec_prepared(kShiftedNumber, n, text);
       }},
      {"committed transaction", [&](int n, std::optional<std::string> text) {
         auto tx = pool->begin();
         if (!tx) return Result<pqxx::result>(std::unexpected(tx.error()));
         auto rows = tx->exec_prepared(kShiftedNumber, n, text);
         EXPECT_TRUE(tx->commit().has_value());
         return rows;
       }},
      {"rolled-back transaction", [&](int n, std::optional<std::string> text) {
         auto tx = pool->begin();
         if (!tx) return Result<pqxx::result>(std::unexpected(tx.error()));
         return tx->exec_prepared(kShiftedNumber, n, text);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& text : {std::optional<std::string>("set"), std::optional<std::string>()}) {
      ++n;
      auto rows = c.run(n, text);
      ASSERT_TRUE(rows.has_value()) << rows.error().debug();
      EXPECT_EQ((*rows)[0][0].as<int>(), n + 1);
      EXPECT_EQ((*rows)[0][1].as<bool>(), !text.has_value());
    }
  }
  auto connection = acquire(*pool);
  EXPECT_EQ(prepared_here(connection, kShiftedNumber.name), 1);
  EXPECT_EQ(pool->status().open, 1u);
}

// The refusals and failures of a prepared statement are those of any statement: a NUL byte is
// refused before anything is sent, a server error carries its SQLSTATE, a borrowed connection
// stays usable and a transaction with the failure does not commit.
TEST_F(PoolTest, APreparedStatementFailsAsAnyOther) {
  auto pool = connect({.max_connections = 1});
  constexpr PreparedStatement kDivided{.name = "pool_test_divided",
                                       .sql = "SELECT 10 / $1::int, $2::text"};
  {
    auto connection = acquire(*pool);
    auto refused = connection.exec_prepared(kDivided, 1, std::string("a\0b", 3));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().database_failure().sqlstate, "22021");
    EXPECT_EQ(prepared_here(connection, kDivided.name), 0);

    auto divided = connection.exec_prepared(kDivided, 0, "x");
    ASSERT_FALSE(divided.has_value());
    EXPECT_EQ(divided.error().kind(), ErrorKind::DatabaseError);
    EXPECT_EQ(divided.error().database_failure().sqlstate, "22012");
    auto rows = connection.exec_prepared(kDivided, 5, "x");
    ASSERT_TRUE(rows.has_value()) << rows.error().debug();
    EXPECT_EQ((*rows)[0][0].as<int>(), 2);
  }
  auto tx = pool->begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_FALSE(tx->exec_prepared(kDivided, 0, "x").has_value());
  auto committed = tx->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind(), ErrorKind::DatabaseError);
}

// A connection that is closed and replaced starts with nothing prepared: the statement is
// prepared again on the new one, whether the old one died idle or in use.
TEST_F(PoolTest, AReplacedConnectionPreparesTheStatementAnew) {
  auto pool = connect({.max_connections = 1, .test_before_acquire = false});
  for (const bool in_use : {false, true}) {
    SCOPED_TRACE(in_use ? "died in use" : "died idle");
    int dead_pid = 0;
    {
      auto connection = acquire(*pool);
      ASSERT_TRUE(connection.exec_prepared(kShiftedNumber, 1, "x").has_value());
      dead_pid = backend_pid(connection);
      if (in_use) {
        terminate_backend(dead_pid);
        ASSERT_TRUE(eventually([&] { return !backend_alive(dead_pid); }));
        EXPECT_FALSE(connection.exec_prepared(kShiftedNumber, 1, "x").has_value());
      }
    }
    if (!in_use) {
      terminate_backend(dead_pid);
      ASSERT_TRUE(eventually([&] { return !backend_alive(dead_pid); }));
    }
    auto connection = acquire(*pool);
    EXPECT_NE(backend_pid(connection), dead_pid);
    auto rows = connection.exec_prepared(kShiftedNumber, 41, "x");
    ASSERT_TRUE(rows.has_value()) << rows.error().debug();
    EXPECT_EQ((*rows)[0][0].as<int>(), 42);
  }
}

// A column that changes type under a prepared statement makes the server refuse the statement
// on every later run. Outside a transaction it is prepared anew and answers at once; a
// transaction can only fail, and its connection is replaced by one that prepares it anew.
TEST_F(PoolTest, APreparedStatementWhoseColumnsChangedTypeIsPreparedAnew) {
  auto pool = connect({.max_connections = 1});
  run(*pool, "CREATE TABLE probe (id int PRIMARY KEY, v int); INSERT INTO probe VALUES (1, 7)");
  const auto value = [](Result<pqxx::result> rows) {
    EXPECT_TRUE(rows.has_value()) << rows.error().debug();
    return rows && !rows->empty() ? (*rows)[0][0].as<std::string>() : "<none>";
  };
  int first_pid = 0;
  {
    auto connection = acquire(*pool);
    first_pid = backend_pid(connection);
    EXPECT_EQ(value(connection.exec_prepared(kProbeValue, 1)), "7");
    ASSERT_TRUE(connection.exec("ALTER TABLE probe ALTER COLUMN v TYPE numeric(4, 1)"));
    EXPECT_EQ(value(connection.exec_prepared(kProbeValue, 1)), "7.0");
    EXPECT_EQ(backend_pid(connection), first_pid);
  }
  EXPECT_EQ(value(pool->exec_prepared(kProbeValue, 1)), "7.0");
  run(*pool, "ALTER TABLE probe ALTER COLUMN v TYPE text");
  {
    auto tx = pool->begin();
    ASSERT_TRUE(tx.has_value());
    auto refused = tx->exec_prepared(kProbeValue, 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().database_failure().sqlstate, "0A000");
  }
  EXPECT_EQ(pool->status().open, 0u);
  auto tx = pool->begin();
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(value(tx->exec_prepared(kProbeValue, 1)), "7.0");
  EXPECT_TRUE(tx->commit().has_value());
}

// With every connection in use, an attempt is not queued behind the holders: it is abandoned
// at once instead of waiting for the acquire timeout.
TEST_F(PoolTest, AnAttemptIsNeverQueuedForABusyPool) {
  auto pool = connect({.max_connections = 1, .acquire_timeout = 10s});
  auto held = acquire(*pool);
  bool got = false;
  EXPECT_FALSE(inline_attempt::run([&] {
    got = pool->acquire().has_value();
  }));
  EXPECT_FALSE(got);
  EXPECT_EQ(pool->status().waiting, 0u);
  EXPECT_EQ(pool->status().open, 1u);
}

}  // namespace
}  // namespace quorvel::db::pool_test
