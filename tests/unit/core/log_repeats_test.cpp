// The limiter of repeated failure records on a clock the test sets: which failures are written,
// which are left out, and the counts the written ones carry.
#include "core/log_repeats.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "support/log_capture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::log::log_repeats_test {
namespace {

using namespace std::chrono_literals;
using Admitted = std::optional<std::uint64_t>;

class RepeatLimiterTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(Timestamp(std::chrono::sys_days(std::chrono::year(2026) /
                                                                    12 / 27)));
};

TEST_F(RepeatLimiterTest, RepeatsWithinTheWindowAreLeftOutAndCounted) {
  RepeatLimiter limiter(clock_);
  struct Step {
    std::chrono::microseconds advance;
    const char* target;
    const char* kind;
    Admitted admitted;
  };
  const std::vector<Step> steps = {
      {0s, "db", "refused", 0},
      {1s, "db", "refused", std::nullopt},
      {8s, "db", "refused", std::nullopt},
      // Another kind, or the same kind under another target, is a failure of its own.
      {0s, "db", "timed out", 0},
      {0s, "guard", "refused", 0},
      // The window is counted from the last record written: 10 s after it the next is written
      // with the count of those left out.
      {999'999us, "db", "refused", std::nullopt},
      {1us, "db", "refused", 3},
      {0s, "db", "timed out", std::nullopt},
      {1s, "db", "refused", std::nullopt},
      {10s, "db", "refused", 1},
      {0s, "db", "timed out", 1},
      // Nothing left out since: no count.
      {10s, "db", "refused", 0},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock_->advance(steps[i].advance);
    EXPECT_EQ(limiter.admit(steps[i].target, steps[i].kind), steps[i].admitted);
  }
}

TEST_F(RepeatLimiterTest, RecoveryAnswersWhatWasLeftOutAndForgetsEveryFailure) {
  RepeatLimiter limiter(clock_);
  EXPECT_EQ(limiter.recover(), 0u);
  for (int i = 0; i < 4; ++i) limiter.admit("db", "refused");
  for (int i = 0; i < 3; ++i) limiter.admit("guard", "secret");
  EXPECT_EQ(limiter.recover(), 5u);
  EXPECT_EQ(limiter.admit("db", "refused"), Admitted(0));
  EXPECT_EQ(limiter.recover(), 0u);
}

TEST_F(RepeatLimiterTest, AClockSetBackEndsTheWindow) {
  RepeatLimiter limiter(clock_);
  EXPECT_EQ(limiter.admit("db", "refused"), Admitted(0));
  EXPECT_EQ(limiter.admit("db", "refused"), std::nullopt);
  clock_->advance(-1h);
  EXPECT_EQ(limiter.admit("db", "refused"), Admitted(1));
  EXPECT_EQ(limiter.admit("db", "refused"), std::nullopt);
}

// Failures whose texts all differ are each written; the table makes room by dropping those with
// nothing to tell, and beyond its size a new kind is written without being followed.
TEST_F(RepeatLimiterTest, TheKindsFollowedAreBounded) {
  RepeatLimiter limiter(clock_, kRepeatWindow, 2);
  EXPECT_EQ(limiter.admit("db", "a"), Admitted(0));
  EXPECT_EQ(limiter.admit("db", "b"), Admitted(0));
  EXPECT_EQ(limiter.admit("db", "b"), std::nullopt);
  EXPECT_EQ(limiter.admit("db", "c"), Admitted(0));
  EXPECT_EQ(limiter.admit("db", "c"), Admitted(0));
  clock_->advance(kRepeatWindow);
  // "a" has nothing to tell and gives way; "b" keeps its count.
  EXPECT_EQ(limiter.admit("db", "c"), Admitted(0));
  EXPECT_EQ(limiter.admit("db", "c"), std::nullopt);
  EXPECT_EQ(limiter.admit("db", "b"), Admitted(1));
}

TEST(LogLimitedTest, AWrittenRepeatSaysHowManyWereLeftOutAndAFilteredOneCountsForNothing) {
  testing::LogCapture logs;
  const auto logger = log::get("quorvel::log_repeats_test");
  for (int i = 0; i < 3; ++i) {
    log_limited(*logger, spdlog::level::err, "refused", "Store refused: {}", i);
  }
  EXPECT_EQ(logs.count("Store refused: 0"), 1u);
  EXPECT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(left_out_note(2), " (2 more since the last such line)");
  EXPECT_EQ(left_out_note(0), "");

  // A record of a level the logger does not write is not counted as left out.
  logger->set_level(spdlog::level::critical);
  log_limited(*logger, spdlog::level::err, "refused", "Store refused: {}", 3);
  logger->set_level(spdlog::level::trace);
  EXPECT_EQ(repeat_limiter().recover(), 2u);
}

}  // namespace
}  // namespace quorvel::log::log_repeats_test
