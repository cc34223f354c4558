// The usage counted in memory for remote evaluations: batches add to the daily rows and the
// window counts the usage refresher keeps and to the dashboards' evaluation figures, counts from
// many threads all arrive, a stop writes what waits (and a count after it is written at once), a
// batch that fails is kept whole for the next, and a flag deleted meanwhile costs the batch
// nothing.
#include "logic/delivery/evaluation_usage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "database/delivery/feature_evaluation.hpp"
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
  const logic::UsageCaller caller_{.client_id = client_,
                                   .environment_id = environment_.to_string()};

  std::vector<logic::UsageEvaluation> both() const {
    return {{checkout_, "checkout"}, {search_, "search"}};
  }

  // "total/successful" of the team's dashboard summary around now, and the flags of its
  // per-flag page as "key:total".
  std::string summary() {
    auto stats = evaluations_.evaluation_stats({.team_id = team_}, now_ - 1min, now_ + 1min);
    if (!stats) return stats.error().debug();
    return std::to_string(stats->total_evaluations) + "/" +
           std::to_string(stats->successful_evaluations);
  }
  std::string per_flag() {
    auto page = evaluations_.per_feature_stats(now_ - 1min, now_ + 1min, {}, {}, team_, 10, 0);
    if (!page) return page.error().debug();
    std::string out;
    for (const auto& row : page->rows) {
      out += row.feature_key + ":" + std::to_string(row.total_evaluations) + " ";
    }
    return out;
  }

  db::FeatureEvaluationRepository evaluations_{pool_};
};

TEST_F(EvaluationUsageTest, BatchesAddToTheDailyRowsAndWindowsWithTheBulkShare) {
  add_daily(checkout_, today_, 5, 2, now_ - 1h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        usage_->count(caller_, {checkout_, "checkout"}, i % 4 == 0, now_);
    });
  }
  for (auto& thread : threads) thread.join();
  usage_->count(caller_, both(), true, now_ - 24h);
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

TEST_F(EvaluationUsageTest, BatchesAddToTheDashboardsFiguresWithTheFailedOnes) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        usage_->count(caller_, {checkout_, "checkout", i % 10 != 0}, false, now_);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  usage_->count(caller_, both(), true, now_);
  EXPECT_EQ(summary(), "0/0");
  usage_->flush();

  EXPECT_EQ(summary(), "202/182");
  EXPECT_EQ(per_flag(), "checkout:201 search:1 ");
  // One row per flag and minute, not one per evaluation.
  EXPECT_EQ(count("SELECT count(*) FROM feature_evaluation_counts"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM feature_evaluations"), 0);
  usage_->flush();
  EXPECT_EQ(summary(), "202/182");
}

TEST_F(EvaluationUsageTest, AStopWritesWhatWaitsAndLaterCountsAreWrittenAtOnce) {
  usage_->count(caller_, {search_, "search"}, false, now_);
  usage_->stop();
  EXPECT_EQ(daily(search_, today_), "1/0");
  EXPECT_EQ(summary(), "1/1");
  usage_->count(caller_, {search_, "search"}, true, now_);
  EXPECT_EQ(daily(search_, today_), "2/1");
  EXPECT_EQ(summary(), "2/2");
}

TEST_F(EvaluationUsageTest, ABatchThatFailsIsKeptWholeForTheNext) {
  usage_->count(caller_, both(), true, now_);
  // The dashboards' part of the batch cannot be stored for now: the daily part goes back too.
  run("ALTER TABLE feature_evaluation_counts ADD CONSTRAINT refused CHECK (false) NOT VALID");
  usage_->flush();
  EXPECT_EQ(daily(search_, today_), "<no row>");
  EXPECT_EQ(summary(), "0/0");

  usage_->count(caller_, {search_, "search"}, false, now_);
  run("ALTER TABLE feature_evaluation_counts DROP CONSTRAINT refused");
  usage_->stop();
  EXPECT_EQ(daily(search_, today_), "2/1");
  EXPECT_EQ(daily(checkout_, today_), "1/1");
  EXPECT_EQ(summary(), "3/3");
  EXPECT_EQ(per_flag(), "search:2 checkout:1 ");
}

TEST_F(EvaluationUsageTest, AFlagDeletedSinceItWasCountedIsPassedOver) {
  usage_->count(caller_, both(), false, now_);
  run("DELETE FROM features WHERE id = $1", checkout_);
  usage_->flush();
  EXPECT_EQ(daily(search_, today_), "1/0");
  EXPECT_EQ(count("SELECT count(*) FROM feature_evaluation_daily"), 1);
}

}  // namespace
}  // namespace quorvel::evaluation_usage_test
