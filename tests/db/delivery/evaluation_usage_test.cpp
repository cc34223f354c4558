// The usage counted in memory for remote evaluations: batches add to the daily rows and the
// window counts the usage refresher keeps, counts from many threads all arrive, a stop writes
// what waits (and a count after it is written at once), and a flag deleted meanwhile costs the
// batch nothing.
#include "logic/delivery/evaluation_usage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "db/feature_usage_fixture.hpp"

namespace quorvel::evaluation_usage_test {
namespace {

using namespace std::chrono_literals;

class EvaluationUsageTest : public testing::FeatureUsageDatabaseTest {
 protected:
  // Never written by its own timer within a test: only flush and stop write.
  std::shared_ptr<logic::EvaluationUsage> usage_ = logic::EvaluationUsage::start(pool_, 1h);
  const Timestamp now_ = quorvel::now();
  const std::chrono::sys_days today_ = day_of(now_);
  const Uuid checkout_ = add_feature(team_, "checkout");
  const Uuid search_ = add_feature(team_, "search");
};

TEST_F(EvaluationUsageTest, BatchesAddToTheDailyRowsAndWindowsWithTheBulkShare) {
  add_daily(checkout_, today_, 5, 2, now_ - 1h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) usage_->count(checkout_, i % 4 == 0, now_);
    });
  }
  for (auto& thread : threads) thread.join();
  usage_->count(std::vector<Uuid>{checkout_, search_}, true, now_ - 24h);
  usage_->flush();

  EXPECT_EQ(daily(checkout_, today_), "405/102");
  EXPECT_EQ(daily(checkout_, today_ - std::chrono::days(1)), "1/1");
  EXPECT_EQ(daily(search_, today_ - std::chrono::days(1)), "1/1");
  EXPECT_EQ(windows(checkout_), "406/406/406");
  EXPECT_EQ(windows(search_), "1/1/1");
  EXPECT_EQ(scalar("SELECT last_evaluated_at = $2 FROM features WHERE id = $1", checkout_, now_),
            "t");
  // Written once: a second flush adds nothing.
  usage_->flush();
  EXPECT_EQ(daily(checkout_, today_), "405/102");
}

TEST_F(EvaluationUsageTest, AStopWritesWhatWaitsAndLaterCountsAreWrittenAtOnce) {
  usage_->count(search_, false, now_);
  usage_->stop();
  EXPECT_EQ(daily(search_, today_), "1/0");
  usage_->count(search_, true, now_);
  EXPECT_EQ(daily(search_, today_), "2/1");
}

TEST_F(EvaluationUsageTest, AFlagDeletedSinceItWasCountedIsPassedOver) {
  usage_->count(std::vector<Uuid>{checkout_, search_}, false, now_);
  run("DELETE FROM features WHERE id = $1", checkout_);
  usage_->flush();
  EXPECT_EQ(daily(search_, today_), "1/0");
  EXPECT_EQ(count("SELECT count(*) FROM feature_evaluation_daily"), 1);
}

}  // namespace
}  // namespace quorvel::evaluation_usage_test
