// The daily cleanup of stale branch scans: its schedule (a minute after start, then daily, days
// missed while stalled caught up), what one pass logs, and that it hands its failure to the task
// runner with the database's text kept out.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "scheduler/code_refs_cleanup.hpp"
#include "scheduler/periodic_task.hpp"
#include "support/log_capture.hpp"

namespace quorvel::scheduler::code_refs_cleanup_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Durations = std::vector<Clock::duration>;
using std::chrono::days;

// When each pass starts, from the task's start at 0, for passes of the given lengths (a long one
// stands for a stalled process): the clock is the test's, the schedule the runner's own.
Durations pass_starts(const scheduler::PeriodicTask& task, const Durations& lengths) {
  Durations starts;
  Clock::time_point clock{};
  Clock::time_point due = Clock::time_point{} + task.first_delay;
  for (const auto length : lengths) {
    const auto start = std::max(clock, due);
    due = scheduler::next_due(task.late_ticks, due, start, task.period);
    starts.push_back(start.time_since_epoch());
    clock = start + length;
  }
  return starts;
}

scheduler::PeriodicTask task_deleting(std::uint64_t count,
                                      std::vector<std::int32_t>* asked = nullptr) {
  return code_refs_cleanup_task(
      [count, asked](std::int32_t retention) -> Result<std::uint64_t> {
        if (asked) asked->push_back(retention);
        return count;
      },
      30);
}

TEST(CodeRefsCleanupSchedule, FirstPassAfterAMinuteThenDailyCatchingUpMissedDays) {
  const auto task = task_deleting(0);
  EXPECT_EQ(task.log_target, "cindral_backend::scheduler::code_refs_cleanup");
  EXPECT_EQ(task.start_message, std::nullopt);
  EXPECT_EQ(pass_starts(task, {1s, 1s, 1s}), (Durations{60s, 60s + days(1), 60s + days(2)}));
  // Stalled for three days and an hour during the first pass: the missed days run back to back,
  // then the daily grid from the first pass holds again.
  const auto stall = days(3) + 1h;
  EXPECT_EQ(pass_starts(task, {stall, 1s, 1s, 1s, 1s}),
            (Durations{60s, 60s + stall, 60s + stall + 1s, 60s + stall + 2s, 60s + days(4)}));
}

TEST(CodeRefsCleanupPass, LogsOnlyARunThatDeletedScans) {
  struct Case {
    std::uint64_t deleted;
    std::optional<std::string> logged;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt},
      {1, "code refs retention: deleted 1 branches"},
      {3, "code refs retention: deleted 3 branches"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deleted);
    testing::LogCapture logs;
    std::vector<std::int32_t> asked;
    const auto task = task_deleting(c.deleted, &asked);
    EXPECT_TRUE(task.pass().has_value());
    EXPECT_EQ(asked, std::vector<std::int32_t>{30});
    const auto records = logs.records();
    if (!c.logged) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::info);
    EXPECT_EQ(records[0].target, "cindral_backend::scheduler::code_refs_cleanup");
    EXPECT_EQ(records[0].message, *c.logged);
  }
}

TEST(CodeRefsCleanupPass, AFailureIsLeftToTheRunnerAsAWarningWithoutTheDatabasesText) {
  testing::LogCapture logs;
  const auto task = code_refs_cleanup_task(
      [](std::int32_t) -> Result<std::uint64_t> {
        return fail(ServiceError::database(
            DatabaseFailure{.message = "relation \"x\" does not exist", .sqlstate = "42P01"}));
      },
      30);
  const auto outcome = task.pass();
  ASSERT_FALSE(outcome.has_value());
  // The pass itself logs nothing; the runner logs the task's failure message once per pass.
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(task.failure_level, spdlog::level::warn);
  EXPECT_EQ(fmt::format(fmt::runtime(task.failure_message), outcome.error().message()),
            "code refs retention failed: Database error occurred");
}

TEST(CodeRefsCleanupPass, RetentionReachesTheDeletionUnchangedAndNeverNegative) {
  for (const std::uint32_t configured : {1u, 30u, 36500u, 4'000'000'000u}) {
    SCOPED_TRACE(configured);
    std::vector<std::int32_t> asked;
    const auto task = code_refs_cleanup_task(
        [&asked](std::int32_t retention) -> Result<std::uint64_t> {
          asked.push_back(retention);
          return 0;
        },
        configured);
    ASSERT_TRUE(task.pass().has_value());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], static_cast<std::int32_t>(std::min<std::uint32_t>(configured, INT32_MAX)));
  }
}

}  // namespace
}  // namespace quorvel::scheduler::code_refs_cleanup_test
