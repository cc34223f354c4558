#include "scheduler/feature_usage_refresh.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "database/delivery/feature_usage.hpp"
#include "database/transaction.hpp"
#include "db/feature_usage_fixture.hpp"
#include "startup/background.hpp"
#include "startup/wiring.hpp"
#include "support/log_capture.hpp"

namespace quorvel::scheduler::feature_usage_refresh_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::days;
using std::chrono::sys_days;
using testing::LogCapture;

class FeatureUsageRefreshTest : public testing::FeatureUsageDatabaseTest {
 protected:
  FeatureUsageRefresher refresher() const {
    return FeatureUsageRefresher(std::make_unique<db::FeatureEvaluationRepository>(pool_),
                                 db::FeatureUsageRepository(pool_), clock_);
  }

  FeatureUsageRefreshSummary refresh(FeatureUsageRefresher& refresher) {
    auto summary = refresher.refresh_feature_usage();
    EXPECT_TRUE(summary) << summary.error().debug();
    return summary.value_or(FeatureUsageRefreshSummary{});
  }

  std::optional<db::EvaluationCursor> stored_cursor() {
    return usage_.get_cursor("feature_usage").value();
  }

  // Sum of every daily count, "count/bulk_count".
  std::string counted() {
    return scalar(
        "SELECT COALESCE(SUM(count), 0) || '/' || COALESCE(SUM(bulk_count), 0) "
        "FROM feature_evaluation_daily");
  }

  // Waits for a log record of `target` that starts with `prefix`.
  static bool logged(const LogCapture& logs, std::string_view target, std::string_view prefix) {
    for (int i = 0; i < 3000; ++i) {
      for (const auto& record : logs.records()) {
        if (record.target == target && record.message.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  db::FeatureUsageRepository usage_{pool_};
  // Events are stored well before the settle delay unless a test says otherwise.
  const Timestamp stored_at_ = quorvel::now() - 10min;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(quorvel::now());
  const Uuid checkout_ = add_feature(team_, "checkout");
  const Uuid search_ = add_feature(team_, "search");
};

// --- the keyset read ---------------------------------------------------------------------------

TEST_F(FeatureUsageRefreshTest, KeysetReadReturnsSettledEventsAfterTheCursorInOrder) {
  const Timestamp t1 = stored_at_ - 1min;
  const Uuid low{Uuid::Bytes{0x10}};
  const Uuid mid{Uuid::Bytes{0x20}};
  const Uuid high{Uuid::Bytes{0x30}};
  add_event(client_, "checkout", stored_at_, std::nullopt, "bulk", high);
  add_event(client_, "checkout", t1, stored_at_ - 1h, std::nullopt, mid);
  add_event(client_, "search", t1, std::nullopt, "single", low);
  add_event(client_, "search", quorvel::now() - 30s);  // not settled yet
  const db::FeatureEvaluationRepository evaluations(pool_);

  struct Case {
    const char* name;
    db::EvaluationCursor cursor;
    std::int64_t limit;
    std::vector<Uuid> expected;
  };
  const std::vector<Case> cases = {
      {"from the start", {stored_at_ - 1h, Uuid()}, 10, {low, mid, high}},
      {"same time, after the cursor's id", {t1, low}, 10, {mid, high}},
      {"the cursor's own event is left out", {t1, mid}, 10, {high}},
      {"limited", {stored_at_ - 1h, Uuid()}, 2, {low, mid}},
      {"nothing after the last", {stored_at_, high}, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = evaluations.evaluations_after_cursor(c.cursor, kUsageSettleDelay, c.limit);
    ASSERT_TRUE(events) << events.error().debug();
    std::vector<Uuid> ids;
    for (const auto& event : *events) ids.push_back(event.id);
    EXPECT_EQ(ids, c.expected);
  }

  const auto all =
      evaluations.evaluations_after_cursor({stored_at_ - 1h, Uuid()}, kUsageSettleDelay, 10);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1],
            (db::EvaluationCursorRow{mid, t1, client_, "checkout", stored_at_ - 1h, std::nullopt}));
  EXPECT_EQ((*all)[2].source, "bulk");
  // Without a settle delay the newest event is read too.
  EXPECT_EQ(evaluations.evaluations_after_cursor({stored_at_, high}, 0s, 10)->size(), 1u);
}

// --- one run -----------------------------------------------------------------------------------

TEST_F(FeatureUsageRefreshTest, FirstRunCountsEventsPerFlagAndDayAndCreatesTheCursor) {
  const Uuid teammate = add_client(team_, environment_, "search-service");
  const Uuid gone = add_client(team_, environment_, "retired-service");
  const Timestamp three_days_ago = stored_at_ - days(3);
  add_event(client_, "checkout", stored_at_);
  add_event(client_, "checkout", stored_at_, std::nullopt, "single");
  add_event(teammate, "checkout", stored_at_, std::nullopt, "bulk");
  // A reported time after the event's arrival counts as its arrival.
  add_event(client_, "checkout", stored_at_, stored_at_ + 2h);
  // A time reported in the past counts on its own day.
  add_event(client_, "checkout", stored_at_, three_days_ago);
  add_event(client_, "search", stored_at_ - 1min, std::nullopt, "bulk");
  // Read and passed, but counted nowhere.
  add_event(client_, "no-such-flag", stored_at_);
  add_event(gone, "checkout", stored_at_);
  run("DELETE FROM clients WHERE id = $1", gone);
  const Uuid last = add_event(client_, "Checkout", stored_at_ + 1s);
  // Older than the first run's reach, and too recent: neither is read.
  add_event(client_, "checkout", clock_->now() - days(91));
  add_event(client_, "checkout", quorvel::now() - 30s);
  EXPECT_EQ(stored_cursor(), std::nullopt);

  auto usage = refresher();
  EXPECT_EQ(refresh(usage),
            (FeatureUsageRefreshSummary{.events_read = 9, .batches_stored = 1, .caught_up = true}));

  EXPECT_EQ(daily(checkout_, day_of(stored_at_)), "4/1");
  EXPECT_EQ(daily(checkout_, day_of(three_days_ago)), "1/0");
  EXPECT_EQ(daily(search_, day_of(stored_at_ - 1min)), "1/1");
  EXPECT_EQ(count("SELECT count(*) FROM feature_evaluation_daily"), 3);
  EXPECT_EQ(
      scalar("SELECT last_evaluated_at = $2 FROM features WHERE id = $1", checkout_, stored_at_),
      "t");
  EXPECT_EQ(stored_cursor(), (db::EvaluationCursor{stored_at_ + 1s, last}));
  // The first run refreshes the windows at once.
  EXPECT_EQ(windows(checkout_), "5/5/5");
  EXPECT_EQ(windows(search_), "1/1/1");
}

TEST_F(FeatureUsageRefreshTest, WindowsWaitForTheHourAndThePurgeForTheNextDay) {
  // Noon, so that the hour below stays within the day.
  const sys_days today = day_of(clock_->now());
  clock_->set(Timestamp(today) + 12h);
  add_event(client_, "checkout", stored_at_);
  auto usage = refresher();
  ASSERT_EQ(refresh(usage).events_read, 1u);
  ASSERT_EQ(windows(checkout_), "1/1/1");

  // Within the hour and the day: counted, but neither refreshed nor purged.
  add_event(client_, "checkout", stored_at_ + 1s);
  add_daily(search_, today - days(121), 1, 0, stored_at_);
  clock_->advance(59min);
  EXPECT_EQ(refresh(usage),
            (FeatureUsageRefreshSummary{.events_read = 1, .batches_stored = 1, .caught_up = true}));
  EXPECT_EQ(daily(checkout_, day_of(stored_at_)), "2/0");
  EXPECT_EQ(windows(checkout_), "1/1/1");
  EXPECT_EQ(daily(search_, today - days(121)), "1/0");

  // A run without events refreshes once the hour is full.
  clock_->advance(1min);
  EXPECT_EQ(refresh(usage),
            (FeatureUsageRefreshSummary{.events_read = 0, .batches_stored = 0, .caught_up = true}));
  EXPECT_EQ(windows(checkout_), "2/2/2");
  EXPECT_EQ(daily(search_, today - days(121)), "1/0");

  // The next UTC day purges what is older than 120 days before it.
  clock_->set(Timestamp(today + days(1)));
  add_daily(search_, today - days(119), 1, 0, stored_at_);
  refresh(usage);
  EXPECT_EQ(daily(search_, today - days(121)), "<no row>");
  EXPECT_EQ(daily(search_, today - days(119)), "1/0");
}

// A run that clears a backlog of at least one full batch refreshes the windows at once.
TEST_F(FeatureUsageRefreshTest, FullBatchIsFollowedByAnotherReadAndAFreshWindow) {
  auto usage = refresher();
  refresh(usage);
  add_events(client_, "checkout", stored_at_, kUsageBatchLimit);
  clock_->advance(5min);

  const auto summary = refresh(usage);

  EXPECT_EQ(summary, (FeatureUsageRefreshSummary{
                         .events_read = 50000, .batches_stored = 1, .caught_up = true}));
  EXPECT_EQ(feature_usage_refresh_summary(summary),
            "Feature usage refresh counted 50000 evaluations in 1 batches");
  EXPECT_EQ(windows(checkout_), "50000/50000/50000");
}

TEST_F(FeatureUsageRefreshTest, SummaryTellsWhenARunLeftABacklog) {
  EXPECT_EQ(feature_usage_refresh_summary(
                {.events_read = 500000, .batches_stored = 10, .caught_up = false}),
            "Feature usage refresh counted 500000 evaluations in 10 batches (catching up)");
}

// A failed run keeps nothing of its batch; the next run counts the same events, once.
TEST_F(FeatureUsageRefreshTest, FailedRunIsRetriedFromTheStoredCursor) {
  add_event(client_, "checkout", stored_at_);
  add_event(client_, "search", stored_at_);
  auto usage = refresher();
  run("ALTER TABLE feature_evaluation_daily RENAME TO feature_evaluation_daily_elsewhere");

  const auto failed = usage.refresh_feature_usage();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(failed.error().message(), "Database error occurred");
  EXPECT_EQ(stored_cursor(), std::nullopt);

  run("ALTER TABLE feature_evaluation_daily_elsewhere RENAME TO feature_evaluation_daily");
  EXPECT_EQ(refresh(usage).events_read, 2u);
  EXPECT_EQ(counted(), "2/0");
  EXPECT_EQ(windows(checkout_), "1/1/1");
}

// Two server processes refresh at the same moment: both read the same batch, both try to store
// it, and the one that comes second finds the cursor moved and stores nothing. Held apart by a
// lock of the test until both wait, so that the race is certain to happen.
TEST_F(FeatureUsageRefreshTest, TwoRefreshersAtOnceCountEachEventOnce) {
  for (const bool cursor_stored : {true, false}) {
    SCOPED_TRACE(cursor_stored ? "cursor stored" : "no cursor yet");
    run("DELETE FROM feature_evaluations");
    run("DELETE FROM feature_evaluation_daily");
    run("DELETE FROM evaluation_cursors");
    add_events(client_, "checkout", stored_at_, 300);
    add_event(client_, "search", stored_at_, std::nullopt, "bulk");

    if (cursor_stored) {
      ASSERT_TRUE(usage_.save_cursor("feature_usage", {stored_at_ - 1h, Uuid()}));
    }
    std::optional<db::Tx> holder(pool_->begin().value());
    if (cursor_stored) {
      ASSERT_TRUE(holder->exec("SELECT 1 FROM evaluation_cursors FOR UPDATE"));
    } else {
      // An uncommitted first cursor: both refreshers see none and then wait to create theirs.
      ASSERT_TRUE(
          holder->exec("INSERT INTO evaluation_cursors (name, last_created_at, last_id) "
                       "VALUES ('feature_usage', $1, $2)",
                       stored_at_ - 1h, Uuid()));
    }
    auto first = refresher();
    auto second = refresher();
    auto one = std::async(std::launch::async, [&] { return first.refresh_feature_usage(); });
    auto other = std::async(std::launch::async, [&] { return second.refresh_feature_usage(); });
    wait_for_lock_waiters(2);
    if (cursor_stored) {
      ASSERT_TRUE(holder->commit());
    } else {
      holder.reset();  // rolls back
    }

    const auto a = one.get();
    const auto b = other.get();
    ASSERT_TRUE(a) << a.error().debug();
    ASSERT_TRUE(b) << b.error().debug();
    EXPECT_EQ(a->events_read + b->events_read, 301u);
    EXPECT_EQ(a->batches_stored + b->batches_stored, 1u);
    EXPECT_EQ(counted(), "301/1");
    EXPECT_EQ(windows(checkout_), "300/300/300");
  }
}

// --- the background task -----------------------------------------------------------------------

TEST_F(FeatureUsageRefreshTest, ServerStartsTheRefresherWhichRunsAtOnce) {
  add_event(client_, "checkout", stored_at_);
  add_event(client_, "search", stored_at_);
  LogCapture logs;
  const startup::Wiring wiring =
      startup::wire_repositories(std::make_shared<const config::Config>(), pool_);
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  runtime->start();

  EXPECT_EQ(startup::start_background_tasks(*runtime, wiring, /*schedulers_enabled=*/false), 0u);
  EXPECT_FALSE(
      logs.contains(spdlog::level::info, "Starting feature usage refresher with interval 300s"));
  startup::start_background_tasks(*runtime, wiring, /*schedulers_enabled=*/true);
  EXPECT_TRUE(logged(logs, kFeatureUsageRefreshLogTarget, "Feature usage refresh counted"));
  runtime.reset();

  EXPECT_TRUE(
      logs.contains(spdlog::level::info, "Starting feature usage refresher with interval 300s"));
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "Feature usage refresh counted 2 evaluations in 1 batches"));
  EXPECT_EQ(counted(), "2/0");
}

TEST_F(FeatureUsageRefreshTest, FailedRunIsLoggedAsAWarningAndTheTaskLivesOn) {
  add_event(client_, "checkout", stored_at_);
  run("ALTER TABLE feature_evaluation_daily RENAME TO feature_evaluation_daily_elsewhere");
  LogCapture logs;
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  runtime->start();

  scheduler::spawn_periodic_task(*runtime, feature_usage_refresher_task(refresher()));
  EXPECT_TRUE(logged(logs, kFeatureUsageRefreshLogTarget, "Feature usage refresh failed"));
  runtime.reset();

  EXPECT_TRUE(
      logs.contains(spdlog::level::warn, "Feature usage refresh failed: Database error occurred"));
}

}  // namespace
}  // namespace quorvel::scheduler::feature_usage_refresh_test
