// The executor's statements over real rows: the claim takes the earliest due pending changes up
// to its limit, never hands one change to two concurrent claims and passes by a change that a
// move or cancellation holds; a status is written only
// from the status its writer expects, with the time of its kind; an execution starts only under
// the claim that holds its change; and changes left executing long after their claim or start
// wait again or are marked failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "database/governance/scheduled_change.hpp"
#include "database/migrations.hpp"
#include "database/transaction.hpp"
#include "db/scheduled_change_fixture.hpp"

namespace quorvel::scheduled_change_store_test {
namespace {

using db::ScheduledChangeStatus;

constexpr std::int64_t kExecutionStartMark = 20261229120000;

class ScheduledChangeStoreTest : public testing::ScheduledChangeDatabaseTest {
 protected:
  Uuid team_ = add_team("payments");
  Uuid flag_ = add_feature(team_, "checkout");
};

TEST_F(ScheduledChangeStoreTest, ClaimTakesTheEarliestDueUpToItsLimit) {
  std::vector<Uuid> due;
  for (int i = 0; i < 30; ++i) {
    due.push_back(add_change({.feature = flag_, .due = "-" + std::to_string(30 - i) + " minutes"}));
  }
  const Uuid at_now = add_change({.feature = flag_, .due = "0 seconds"});
  const Uuid later = add_change({.feature = flag_, .due = "1 minute"});
  const Uuid cancelled = add_change({.feature = flag_, .due = "-1 hour", .status = "CANCELLED"});
  run("UPDATE scheduled_feature_changes SET updated_at = now() - interval '1 day'");

  auto first = db::claim_due_scheduled_changes(*pool_, 25);
  ASSERT_TRUE(first) << first.error().debug();
  std::set<Uuid> claimed;
  for (const auto& change : *first) {
    EXPECT_EQ(change.status, "EXECUTING");
    claimed.insert(change.id);
  }
  EXPECT_EQ(claimed, std::set<Uuid>(due.begin(), due.begin() + 25));
  EXPECT_EQ(count("SELECT count(*) FROM scheduled_feature_changes WHERE status = 'EXECUTING' "
                  "AND updated_at > now() - interval '1 minute'"),
            25);

  auto second = db::claim_due_scheduled_changes(*pool_, 25);
  ASSERT_TRUE(second) << second.error().debug();
  std::set<Uuid> rest;
  for (const auto& change : *second) rest.insert(change.id);
  std::set<Uuid> expected(due.begin() + 25, due.end());
  expected.insert(at_now);
  EXPECT_EQ(rest, expected);

  auto third = db::claim_due_scheduled_changes(*pool_, 25);
  ASSERT_TRUE(third) << third.error().debug();
  EXPECT_TRUE(third->empty());
  EXPECT_EQ(state(later), "PENDING|-|-|false|false");
  EXPECT_EQ(state(cancelled), "CANCELLED|-|-|false|false");
}

TEST_F(ScheduledChangeStoreTest, ConcurrentClaimsNeverShareAChange) {
  constexpr int kChanges = 120;
  for (int i = 0; i < kChanges; ++i) add_change({.feature = flag_});
  std::mutex mutex;
  std::vector<Uuid> claimed;
  std::vector<std::thread> claimers;
  for (int t = 0; t < 4; ++t) {
    claimers.emplace_back([&] {
      for (;;) {
        auto batch = db::claim_due_scheduled_changes(*pool_, 7);
        ASSERT_TRUE(batch) << batch.error().debug();
        if (batch->empty()) return;
        const std::lock_guard lock(mutex);
        for (const auto& change : *batch) claimed.push_back(change.id);
      }
    });
  }
  for (auto& claimer : claimers) claimer.join();
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(kChanges));
  EXPECT_EQ(std::set<Uuid>(claimed.begin(), claimed.end()).size(),
            static_cast<std::size_t>(kChanges));
}

// A change being moved or cancelled is locked by that transaction: a claim passes it by instead
// of waiting, and takes it once the lock is gone.
TEST_F(ScheduledChangeStoreTest, ClaimSkipsAChangeLockedForAMove) {
  const Uuid change = add_change({.feature = flag_});
  auto tx = pool_->begin();
  ASSERT_TRUE(tx) << tx.error().debug();
  auto locked = db::lock_scheduled_change_time(*tx, change);
  ASSERT_TRUE(locked && *locked);
  auto claimed = db::claim_due_scheduled_changes(*pool_, 25);
  ASSERT_TRUE(claimed) << claimed.error().debug();
  EXPECT_TRUE(claimed->empty());
  ASSERT_TRUE(tx->commit());
  claimed = db::claim_due_scheduled_changes(*pool_, 25);
  ASSERT_TRUE(claimed) << claimed.error().debug();
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ(claimed->front().id, change);
}

// A final status is written once: a writer that finds the change moved on changes nothing.
TEST_F(ScheduledChangeStoreTest, StatusIsWrittenOnlyFromTheExpectedStatus) {
  const Uuid change = add_change({.feature = flag_, .status = "EXECUTING"});
  auto executed = db::update_scheduled_change_status(
      *pool_, change, ScheduledChangeStatus::Executed, "Scheduled change executed", std::nullopt,
      ScheduledChangeStatus::Executing);
  ASSERT_TRUE(executed) << executed.error().debug();
  ASSERT_TRUE(*executed);
  EXPECT_EQ((*executed)->status, "EXECUTED");
  EXPECT_TRUE((*executed)->executed_at.has_value());

  auto late = db::update_scheduled_change_status(*pool_, change, ScheduledChangeStatus::Failed,
                                                 std::nullopt, "database error: boom",
                                                 ScheduledChangeStatus::Executing);
  ASSERT_TRUE(late) << late.error().debug();
  EXPECT_FALSE(*late);
  EXPECT_EQ(state(change), "EXECUTED|Scheduled change executed|-|true|false");

  const Uuid waiting = add_change({.feature = flag_, .due = "1 hour"});
  auto cancelled = db::update_scheduled_change_status(
      *pool_, waiting, ScheduledChangeStatus::Cancelled, "Cancelled by user", std::nullopt,
      ScheduledChangeStatus::Pending);
  ASSERT_TRUE(cancelled) << cancelled.error().debug();
  ASSERT_TRUE(*cancelled);
  EXPECT_EQ(state(waiting), "CANCELLED|Cancelled by user|-|false|true");

  auto unknown =
      db::update_scheduled_change_status(*pool_, Uuid::v4(), ScheduledChangeStatus::Failed,
                                         std::nullopt, "x", ScheduledChangeStatus::Executing);
  ASSERT_TRUE(unknown) << unknown.error().debug();
  EXPECT_FALSE(*unknown);
}

// A change still executing ten minutes after its claim or its start was left by a process that
// stopped: it waits again when its execution had not started, and fails when it had.
TEST_F(ScheduledChangeStoreTest, ChangesExecutingTenMinutesAfterTheirClaimOrStartAreRecovered) {
  struct Row {
    const char* name;
    std::string status;
    const char* claimed;  // before now
    std::optional<std::string> started;
    std::string after;  // status|result|failure|executed_at set|cancelled_at set
  };
  const std::vector<Row> rows = {
      {"claimed, never started", "EXECUTING", "10 minutes 1 second", std::nullopt,
       "PENDING|-|-|false|false"},
      {"claimed a while ago, never started", "EXECUTING", "9 minutes", std::nullopt,
       "EXECUTING|-|-|false|false"},
      {"started long ago", "EXECUTING", "1 hour", "10 minutes 1 second",
       "FAILED|-|interrupted|true|false"},
      {"claimed long ago, started a while ago", "EXECUTING", "1 hour", "9 minutes",
       "EXECUTING|-|-|false|false"},
      {"waiting", "PENDING", "1 day", std::nullopt, "PENDING|-|-|false|false"},
  };
  std::vector<Uuid> ids;
  for (const auto& row : rows) {
    const Uuid id = add_change({.feature = flag_, .status = row.status});
    run("UPDATE scheduled_feature_changes SET updated_at = now() - $2::interval, "
        "execution_started_at = now() - $3::interval WHERE id = $1",
        id, std::string(row.claimed), row.started);
    ids.push_back(id);
  }

  auto recovered = db::recover_interrupted_scheduled_changes(*pool_, 600, "interrupted");
  ASSERT_TRUE(recovered) << recovered.error().debug();
  EXPECT_EQ(recovered->due_again, std::vector<Uuid>{ids[0]});
  EXPECT_EQ(recovered->failed, std::vector<Uuid>{ids[2]});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(state(ids[i]), rows[i].after);
  }
  // The one that waits again is claimed like any due change.
  auto claimed = db::claim_due_scheduled_changes(*pool_, 25);
  ASSERT_TRUE(claimed) << claimed.error().debug();
  std::set<Uuid> taken;
  for (const auto& change : *claimed) taken.insert(change.id);
  EXPECT_EQ(taken, (std::set<Uuid>{ids[0], ids[4]}));
}

// The start of an execution is marked once, and only under the claim that took the change: a
// copy of an older claim, of a change waiting again or claimed anew, starts nothing.
TEST_F(ScheduledChangeStoreTest, AnExecutionStartsOnlyUnderTheClaimThatHoldsTheChange) {
  add_change({.feature = flag_});
  auto first = db::claim_due_scheduled_changes(*pool_, 25);
  ASSERT_TRUE(first && first->size() == 1u);
  const db::ScheduledFeatureChange stale = first->front();
  run("UPDATE scheduled_feature_changes SET status = 'PENDING', updated_at = now() - interval "
      "'1 minute'");
  EXPECT_FALSE(db::start_scheduled_change(*pool_, stale).value());
  auto second = db::claim_due_scheduled_changes(*pool_, 25);
  ASSERT_TRUE(second && second->size() == 1u);
  EXPECT_FALSE(db::start_scheduled_change(*pool_, stale).value());
  EXPECT_TRUE(db::start_scheduled_change(*pool_, second->front()).value());
  EXPECT_FALSE(db::start_scheduled_change(*pool_, second->front()).value());
  EXPECT_EQ(count("SELECT count(*) FROM scheduled_feature_changes WHERE execution_started_at IS "
                  "NOT NULL"),
            1);
}

// Changes claimed before starts were marked may have started: the migration that adds the mark
// counts every change executing then as started, so none of them is run a second time.
TEST_F(ScheduledChangeStoreTest, ChangesExecutingBeforeStartsWereMarkedCountAsStarted) {
  const auto migrations = db::embedded_migrations();
  const auto migration = std::ranges::find(migrations, kExecutionStartMark, &db::Migration::version);
  ASSERT_NE(migration, migrations.end());
  run("ALTER TABLE scheduled_feature_changes DROP COLUMN execution_started_at");
  const Uuid executing = add_change({.feature = flag_, .status = "EXECUTING"});
  const Uuid waiting = add_change({.feature = flag_});
  run("UPDATE scheduled_feature_changes SET updated_at = now() - interval '1 hour'");
  ASSERT_TRUE(pool_->exec(migration->sql));

  EXPECT_EQ(count("SELECT count(*) FROM scheduled_feature_changes WHERE id = $1 AND "
                  "execution_started_at = updated_at",
                  executing),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM scheduled_feature_changes WHERE id = $1 AND "
                  "execution_started_at IS NULL",
                  waiting),
            1);
  auto recovered = db::recover_interrupted_scheduled_changes(*pool_, 600, "interrupted");
  ASSERT_TRUE(recovered) << recovered.error().debug();
  EXPECT_TRUE(recovered->due_again.empty());
  EXPECT_EQ(recovered->failed, std::vector<Uuid>{executing});
}

}  // namespace
}  // namespace quorvel::scheduled_change_store_test
