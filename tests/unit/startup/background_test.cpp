#include "startup/background.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "scheduler/periodic_task.hpp"
#include "startup/wiring.hpp"
#include "support/log_capture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::startup::background_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using scheduler::LateTicks;
using scheduler::next_due;
using scheduler::PeriodicTask;
using scheduler::spawn_periodic_task;
using scheduler::start_periodic_tasks;
using testing::LogCapture;

// Long enough never to run out on a slow machine; only reached when something is broken.
constexpr auto kPatience = 30s;

Clock::time_point at(Clock::duration since_start) { return Clock::time_point(since_start); }

// ---- the schedule ------------------------------------------------------------------------------

struct NextDueCase {
  const char* name;
  LateTicks late_ticks;
  Clock::duration period;
  Clock::duration due;
  Clock::duration now;
  Clock::duration expected;
};

TEST(NextDueTest, FollowsTheGridOrCatchesUp) {
  const NextDueCase cases[] = {
      {"on time", LateTicks::CatchUp, 5s, 10s, 10s, 15s},
      {"on time, skipping", LateTicks::Skip, 5s, 10s, 10s, 15s},
      {"a little late", LateTicks::CatchUp, 5s, 10s, 12s, 15s},
      {"a little late, skipping", LateTicks::Skip, 5s, 10s, 12s, 15s},
      {"late by periods: the next missed tick", LateTicks::CatchUp, 5s, 5s, 12s, 10s},
      {"late by periods, skipping: the next tick after now", LateTicks::Skip, 5s, 5s, 12s, 15s},
      {"late by exactly two periods, skipping", LateTicks::Skip, 5s, 5s, 15s, 20s},
      {"an hour behind: the next missed hour", LateTicks::CatchUp, 1h, 1h, 3h + 10min, 2h},
      {"an hour behind, skipping", LateTicks::Skip, 1h, 1h, 3h + 10min, 4h},
      {"zero period counts as one tick", LateTicks::Skip, 0s, 5s, 5s, 5s + Clock::duration(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_due(c.late_ticks, at(c.due), at(c.now), c.period), at(c.expected)) << c.name;
  }
}

// When each pass starts, for passes of the given lengths, the way the task's loop drives the
// schedule: wait for the due tick (or not, when it is already past), take it, run the pass.
std::vector<Clock::duration> pass_starts(LateTicks late_ticks, Clock::duration period,
                                         const std::vector<Clock::duration>& lengths) {
  std::vector<Clock::duration> starts;
  Clock::time_point clock = at(0s);
  Clock::time_point due = at(0s);
  for (auto length : lengths) {
    const auto start = std::max(clock, due);
    due = next_due(late_ticks, due, start, period);
    starts.push_back(start.time_since_epoch());
    clock = start + length;
  }
  return starts;
}

using Durations = std::vector<Clock::duration>;

TEST(NextDueTest, ShortPassesKeepToThePeriod) {
  for (auto late_ticks : {LateTicks::CatchUp, LateTicks::Skip}) {
    EXPECT_EQ(pass_starts(late_ticks, 5s, {1s, 1s, 1s, 1s}), (Durations{0s, 5s, 10s, 15s}));
  }
}

TEST(NextDueTest, SkippingTaskFollowsALongPassWithOneImmediatePassThenTheGrid) {
  // A 12 s pass with a 5 s period: one pass at once, then the 5 s grid from the start.
  EXPECT_EQ(pass_starts(LateTicks::Skip, 5s, {12s, 1s, 1s, 1s}), (Durations{0s, 12s, 15s, 20s}));
  // When that pass runs late too, the same again; the grid still holds.
  EXPECT_EQ(pass_starts(LateTicks::Skip, 5s, {12s, 9s, 1s, 1s}), (Durations{0s, 12s, 21s, 25s}));
}

TEST(NextDueTest, CatchingUpTaskRunsTheMissedPassesBackToBack) {
  EXPECT_EQ(pass_starts(LateTicks::CatchUp, 5s, {12s, 1s, 1s, 1s, 1s}),
            (Durations{0s, 12s, 13s, 15s, 20s}));
  // An hourly task whose pass took over three hours: the three missed hours at once.
  const auto first = 3h + 10min;
  EXPECT_EQ(pass_starts(LateTicks::CatchUp, 1h, {first, 1min, 1min, 1min, 1min}),
            (Durations{0s, first, first + 1min, first + 2min, 4h}));
}

// ---- the task runner ---------------------------------------------------------------------------

// Counts passes and lets the test wait for them.
class Passes {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return count_ >= n; });
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

PeriodicTask probe_task(std::function<Result<void>()> pass) {
  PeriodicTask task;
  task.log_target = "quorvel::test::probe";
  task.period = 10ms;
  task.pass = std::move(pass);
  task.failure_message = "Probe pass failed: {}";
  return task;
}

// Everything the tasks touch lives in the fixture, declared before the runtime, which stops the
// tasks when it goes: a test that ends early leaves no task behind with dangling references.
class PeriodicTaskTest : public ::testing::Test {
 protected:
  LogCapture logs;
  Passes passes;
  Passes other_passes;
  std::atomic<int> counter{0};
  std::atomic<int> most{0};
  std::mutex mutex;
  std::vector<std::size_t> observed;
  std::unique_ptr<Runtime> runtime =
      std::make_unique<Runtime>(RuntimeOptions{.io_threads = 2, .blocking_threads = 4});

  void SetUp() override { runtime->start(); }
  // Stops the tasks; afterwards nothing they do can race with the test's checks.
  void stop() { runtime.reset(); }
};

TEST_F(PeriodicTaskTest, PassesRunOnTheBlockingPoolAndTheStartMessageComesFirst) {
  // Taken before the task runs: `stop()` empties `runtime` before the runtime's threads are
  // joined, so a pass still running then must not reach the executor through it.
  const auto io = runtime->io_context().get_executor();
  auto task = probe_task([this, io]() -> Result<void> {
    if (io.running_in_this_thread()) ++counter;
    passes.add();
    return {};
  });
  task.start_message = "Starting probe with interval 0s";
  spawn_periodic_task(*runtime, std::move(task));

  ASSERT_TRUE(passes.wait_for(3));
  stop();
  EXPECT_EQ(counter.load(), 0);  // passes seen on an I/O thread
  const auto records = logs.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().level, spdlog::level::info);
  EXPECT_EQ(records.front().target, "quorvel::test::probe");
  EXPECT_EQ(records.front().message, "Starting probe with interval 0s");
  EXPECT_EQ(logs.count("Starting probe with interval 0s"), 1u);
}

TEST_F(PeriodicTaskTest, FailingPassIsLoggedOncePerPassAndTheTaskGoesOn) {
  const auto error = ServiceError::invalid_input("probe broke");
  const std::string expected = "Probe pass failed: " + error.message();
  // What each pass finds logged before it: every earlier failure, exactly once.
  auto task = probe_task([this, error, expected]() -> Result<void> {
    {
      std::lock_guard lock(mutex);
      observed.push_back(logs.count(expected));
    }
    passes.add();
    return fail(error);
  });
  task.failure_level = spdlog::level::err;
  spawn_periodic_task(*runtime, std::move(task));

  ASSERT_TRUE(passes.wait_for(5));
  stop();
  ASSERT_GE(observed.size(), 5u);
  for (std::size_t i = 0; i < observed.size(); ++i) EXPECT_EQ(observed[i], i);
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.target, "quorvel::test::probe");
    EXPECT_EQ(record.level, spdlog::level::err);
    EXPECT_EQ(record.message, expected);
  }
}

TEST_F(PeriodicTaskTest, PassThatThrowsIsLoggedAsAFailureAndTheTaskGoesOn) {
  auto task = probe_task([this]() -> Result<void> {
    passes.add();
    if (passes.count() == 1) throw std::runtime_error("exploded");
    return {};
  });
  spawn_periodic_task(*runtime, std::move(task));

  ASSERT_TRUE(passes.wait_for(3));
  stop();
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "Probe pass failed: exploded"));
}

class PassOverlapTest : public PeriodicTaskTest, public ::testing::WithParamInterface<LateTicks> {};

TEST_P(PassOverlapTest, PassesOfOneTaskNeverOverlap) {
  // Each pass outlasts several periods, so ticks are always overdue.
  auto task = probe_task([this]() -> Result<void> {
    const int running = ++counter;
    int seen = most.load();
    while (running > seen && !most.compare_exchange_weak(seen, running)) {
    }
    std::this_thread::sleep_for(5ms);
    --counter;
    passes.add();
    return {};
  });
  task.period = 1ms;
  task.late_ticks = GetParam();
  spawn_periodic_task(*runtime, std::move(task));

  ASSERT_TRUE(passes.wait_for(10));
  stop();
  EXPECT_EQ(most.load(), 1);  // passes running at once
}

INSTANTIATE_TEST_SUITE_P(BothLateTickRules, PassOverlapTest,
                         ::testing::Values(LateTicks::CatchUp, LateTicks::Skip));

TEST_F(PeriodicTaskTest, FirstPassWaitsForTheFirstDelay) {
  auto late = probe_task([this]() -> Result<void> {
    other_passes.add();
    return {};
  });
  late.first_delay = 1h;
  late.start_message = "Starting delayed probe";
  spawn_periodic_task(*runtime, std::move(late));
  spawn_periodic_task(*runtime, probe_task([this]() -> Result<void> {
    passes.add();
    return {};
  }));

  ASSERT_TRUE(passes.wait_for(5));
  stop();
  EXPECT_EQ(other_passes.count(), 0);
  // The start message does not wait for the delay.
  EXPECT_EQ(logs.count("Starting delayed probe"), 1u);
}

TEST_F(PeriodicTaskTest, DisabledSchedulersStartNothing) {
  std::vector<PeriodicTask> tasks;
  tasks.push_back(probe_task([this]() -> Result<void> {
    other_passes.add();
    return {};
  }));
  tasks.back().start_message = "Starting disabled probe";
  EXPECT_EQ(start_periodic_tasks(*runtime, std::move(tasks), /*schedulers_enabled=*/false), 0u);

  std::vector<PeriodicTask> enabled;
  enabled.push_back(probe_task([this]() -> Result<void> {
    passes.add();
    return {};
  }));
  EXPECT_EQ(start_periodic_tasks(*runtime, std::move(enabled), /*schedulers_enabled=*/true), 1u);

  ASSERT_TRUE(passes.wait_for(5));
  stop();
  EXPECT_EQ(other_passes.count(), 0);
  EXPECT_EQ(logs.count("Starting disabled probe"), 0u);
}

TEST_F(PeriodicTaskTest, ServerHasNoBackgroundTaskWithoutItsSubsystems) {
  Wiring wiring = wire_repositories(std::make_shared<const config::Config>(), nullptr);
  EXPECT_TRUE(background_tasks(wiring).empty());
  EXPECT_EQ(start_background_tasks(*runtime, wiring, /*schedulers_enabled=*/true), 0u);
}

}  // namespace
}  // namespace quorvel::startup::background_test
