// The executor's statements over real rows: the claim takes the earliest due pending changes up
// to its limit, never hands one change to two concurrent claims and passes by a change that a
// move or cancellation holds; a status is written only
// from the status its writer expects, with the time of its kind; and changes left executing
// long after their claim are marked failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "database/governance/scheduled_change.hpp"
#include "database/transaction.hpp"
#include "db/scheduled_change_fixture.hpp"

namespace quorvel::scheduled_change_store_test {
namespace {

using db::ScheduledChangeStatus;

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

TEST_F(ScheduledChangeStoreTest, ChangesExecutingTenMinutesAfterTheirClaimAreFailed) {
  const Uuid stuck = add_change({.feature = flag_, .status = "EXECUTING"});
  const Uuid running = add_change({.feature = flag_, .status = "EXECUTING"});
  const Uuid waiting = add_change({.feature = flag_, .due = "-1 day"});
  run("UPDATE scheduled_feature_changes SET updated_at = now() - interval '10 minutes 1 second' "
      "WHERE id IN ($1, $2)",
      stuck, waiting);
  run("UPDATE scheduled_feature_changes SET updated_at = now() - interval '9 minutes' WHERE id = "
      "$1",
      running);

  auto failed = db::fail_interrupted_scheduled_changes(*pool_, 600, "interrupted");
  ASSERT_TRUE(failed) << failed.error().debug();
  EXPECT_EQ(*failed, std::vector<Uuid>{stuck});
  EXPECT_EQ(state(stuck), "FAILED|-|interrupted|true|false");
  EXPECT_EQ(state(running), "EXECUTING|-|-|false|false");
  EXPECT_EQ(state(waiting), "PENDING|-|-|false|false");
}

}  // namespace
}  // namespace quorvel::scheduled_change_store_test
