/*
 * Exercises the store behind per-flag usage figures against a PostgreSQL database. Reported client
 * and key pairs are first resolved to flag ids. Batches of counts are then added to daily rows
 * together with the reader's new cursor, and window figures are later recomputed from those rows
 * or old days purged. The cursor ties the steps together: a batch names the position it was read
 * from, and its counts and the new position are stored together or not at all. The tests check
 * return values and also read the tables directly, so a refused or failed batch must leave no
 * trace.
 */
#include "database/delivery/feature_usage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "database/transaction.hpp"
#include "db/feature_usage_fixture.hpp"

namespace quorvel::feature_usage_test {
namespace {

using namespace std::chrono_literals;
using db::BatchOutcome;
using db::DailyUsageCount;
using db::EvaluationCursor;
using std::chrono::days;
using std::chrono::sys_days;

class FeatureUsageStoreTest : public testing::FeatureUsageDatabaseTest {
 protected:
  // Unwraps the outcome of the query first, so an empty optional means that no cursor is stored
  // under the name, which is different from a read that failed.
  std::optional<EvaluationCursor> stored_cursor(std::string_view name = "feature_usage") {
    return usage_.get_cursor(name).value();
  }

  // A cursor position with a sub-second part, as stored event times have.
  static EvaluationCursor position(Timestamp at) { return {at, Uuid::v4()}; }

  db::FeatureUsageRepository usage_{pool_};
  // The clock is read once per test and the other times derive from it, so a run that crosses
  // midnight cannot disagree with itself about which day is today. It must stay declared above
  // today_, because members are initialised in declaration order.
  const Timestamp now_ = quorvel::now();
  const sys_days today_ = day_of(now_);
  const Uuid checkout_ = add_feature(team_, "checkout");
  const Uuid search_ = add_feature(team_, "search");
};

// --- cursor ------------------------------------------------------------------------------------

TEST_F(FeatureUsageStoreTest, CursorIsAbsentUntilSavedAndIsReplacedWhateverItHeld) {
  EXPECT_EQ(stored_cursor(), std::nullopt);

  // Even if now_ falls on a whole millisecond, this sum ends in 456 microseconds, so a cursor
  // stored with millisecond precision would not compare equal.
  const EvaluationCursor later = position(Timestamp(now_ + 123456us));
  ASSERT_TRUE(usage_.save_cursor("feature_usage", later));
  EXPECT_EQ(stored_cursor(), later);  // to the microsecond
  EXPECT_EQ(stored_cursor("another_reader"), std::nullopt);

  // Saving does not compare positions: a cursor three days older still replaces the later one. The
  // guard against a moved cursor belongs to add_daily_counts, not to save_cursor.
  const EvaluationCursor earlier = position(now_ - days(3));
  ASSERT_TRUE(usage_.save_cursor("feature_usage", earlier));
  EXPECT_EQ(stored_cursor(), earlier);
  // One row after two saves and a lookup of another name: the second save replaced the first, and
  // the lookup created nothing.
  EXPECT_EQ(count("SELECT count(*) FROM evaluation_cursors"), 1);
}

// --- resolving reported keys -------------------------------------------------------------------

TEST_F(FeatureUsageStoreTest, PairsResolveToTheFlagOfTheirClientsTeam) {
  const Uuid teammate = add_client(team_, environment_, "search-service");
  const Uuid other_team = add_team("Growth");
  const Uuid other_client =
      add_client(other_team, add_environment(other_team, "Production"), "growth-service");
  const Uuid growth_checkout = add_feature(other_team, "checkout");
  add_feature(other_team, "growth-only");
  // Creating and then deleting the client yields an id that was once valid but no longer leads to
  // a team.
  const Uuid gone = add_client(team_, environment_, "retired-service");
  run("DELETE FROM clients WHERE id = $1", gone);

  struct Case {
    const char* name;
    Uuid client;
    std::string key;
    // Empty when the pair must be left out of the result; an unknown pair is not an error.
    std::optional<Uuid> flag;
  };
  const std::vector<Case> cases = {
      {"own team's flag", client_, "checkout", checkout_},
      {"same key from a teammate client", teammate, "checkout", checkout_},
      {"same key from another team", other_client, "checkout", growth_checkout},
      {"key differs in letter case", client_, "Checkout", std::nullopt},
      {"key only in another team", client_, "growth-only", std::nullopt},
      {"client deleted", gone, "checkout", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One pair per call lets the whole result be compared, so a match from the wrong team cannot
    // hide among others.
    const std::vector<db::ClientFeatureKey> pairs = {{c.client, c.key}};
    const auto resolved = usage_.resolve_feature_ids(pairs);
    ASSERT_TRUE(resolved) << resolved.error().debug();
    if (c.flag) {
      EXPECT_EQ(*resolved, (std::vector<db::ResolvedFeatureKey>{{c.client, c.key, *c.flag}}));
    } else {
      EXPECT_TRUE(resolved->empty());
    }
  }
}

TEST_F(FeatureUsageStoreTest, RepeatedPairsResolveOnceAndAnEmptyListRunsNoStatement) {
  const std::string checkout = "checkout";
  const std::string search = "search";
  const std::vector<db::ClientFeatureKey> pairs = {
      {client_, checkout}, {client_, search}, {client_, checkout}, {client_, checkout}};
  auto resolved = usage_.resolve_feature_ids(pairs).value();
  // The order of the result is not part of what is checked, so it is sorted before the comparison.
  // Four pairs go in, three of them the same, and two come out.
  std::sort(resolved.begin(), resolved.end(),
            [](const auto& a, const auto& b) { return a.feature_key < b.feature_key; });
  EXPECT_EQ(resolved, (std::vector<db::ResolvedFeatureKey>{{client_, "checkout", checkout_},
                                                           {client_, "search", search_}}));

  // With the table renamed, a statement that reads clients would fail, so success below shows that
  // the empty list returned before reaching one.
  run("ALTER TABLE clients RENAME TO clients_elsewhere");
  const auto empty = usage_.resolve_feature_ids({});
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_TRUE(empty->empty());
}

// --- adding a batch ----------------------------------------------------------------------------

TEST_F(FeatureUsageStoreTest, BatchAddsToDailyRowsAndRaisesLatestTimes) {
  const sys_days yesterday = today_ - days(1);
  const Timestamp earlier = now_ - 2h;
  const Timestamp later = now_ - 1h;
  add_daily(checkout_, today_, 5, 0, later);
  // The stored time of `checkout` is later than anything in the batch; `search` has none.
  run("UPDATE features SET last_evaluated_at = $2 WHERE id = $1", checkout_, now_);
  const EvaluationCursor start = position(now_ - 1h);
  ASSERT_TRUE(usage_.save_cursor("feature_usage", start));

  // Counts add up per flag and day: the stored 5/0 for checkout plus 3/1 gives 8/1, while both
  // search rows are new. The day is taken as given and not derived from the time beside it;
  // shortly after midnight, now_ - 2h lies in yesterday although the row counts for today_.
  const std::vector<DailyUsageCount> rows = {
      {checkout_, today_, 3, 1, earlier},
      {search_, yesterday, 2, 2, earlier},
      {search_, today_, 1, 0, later},
  };
  const EvaluationCursor next = position(now_ - 5min);
  EXPECT_EQ(usage_.add_daily_counts("feature_usage", start, rows, next), BatchOutcome::Stored);

  EXPECT_EQ(daily(checkout_, today_), "8/1");
  EXPECT_EQ(scalar("SELECT last_evaluated_at = $2 FROM feature_evaluation_daily "
                   "WHERE feature_id = $1",
                   checkout_, later),
            "t");  // the later of the stored and the added time
  EXPECT_EQ(daily(search_, yesterday), "2/2");
  EXPECT_EQ(daily(search_, today_), "1/0");
  // The batch's time for checkout is two hours older than the stored one and must not pull it
  // back.
  EXPECT_EQ(scalar("SELECT last_evaluated_at = $2 FROM features WHERE id = $1", checkout_, now_),
            "t");
  // Two rows of the batch concern this flag, with times two hours and one hour ago. The flag must
  // get the greater of them, whichever row is handled first.
  EXPECT_EQ(scalar("SELECT last_evaluated_at = $2 FROM features WHERE id = $1", search_, later),
            "t");
  EXPECT_EQ(stored_cursor(), next);
}

// An empty start means that no cursor is expected yet, so this call creates it. The position
// advances even without counts, which lets a reader get past events that produced none.
TEST_F(FeatureUsageStoreTest, BatchWithoutRowsMovesOnlyTheCursor) {
  const EvaluationCursor next = position(now_);
  EXPECT_EQ(usage_.add_daily_counts("feature_usage", std::nullopt, {}, next), BatchOutcome::Stored);
  EXPECT_EQ(stored_cursor(), next);
  EXPECT_EQ(count("SELECT count(*) FROM feature_evaluation_daily"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM features WHERE last_evaluated_at IS NOT NULL"), "0");
}

// A flag deleted between resolving and adding fails the whole batch: nothing of it is kept,
// so the next attempt counts the same events again.
TEST_F(FeatureUsageStoreTest, FailedBatchKeepsNeitherCountsNorCursor) {
  const EvaluationCursor start = position(now_ - 1h);
  ASSERT_TRUE(usage_.save_cursor("feature_usage", start));
  const Uuid deleted = add_feature(team_, "deleted");
  run("DELETE FROM features WHERE id = $1", deleted);

  // The valid row comes first, so the checks below show that work already done for checkout is
  // undone as well, not merely that the bad row was skipped.
  const std::vector<DailyUsageCount> rows = {{checkout_, today_, 3, 0, now_},
                                             {deleted, today_, 1, 0, now_}};
  const auto outcome = usage_.add_daily_counts("feature_usage", start, rows, position(now_));

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::DatabaseError);
  // 23503 is PostgreSQL's foreign key violation, here raised because the daily row refers to a
  // flag that no longer exists.
  EXPECT_EQ(outcome.error().database_failure().sqlstate, "23503");
  EXPECT_EQ(count("SELECT count(*) FROM feature_evaluation_daily"), 0);
  EXPECT_EQ(scalar("SELECT last_evaluated_at FROM features WHERE id = $1", checkout_), "NULL");
  EXPECT_EQ(stored_cursor(), start);
}

// The batch commits only while the stored cursor still stands where the batch was read from.
TEST_F(FeatureUsageStoreTest, BatchIsRefusedWhenTheStoredCursorMovedOn) {
  const EvaluationCursor stored = position(now_ - 1h);
  const EvaluationCursor elsewhere = position(now_ - 2h);
  struct Case {
    const char* name;
    // What the table holds before the call; start, below, is what the batch claims to have been
    // read from. The two must match in time and id, and an absent cursor matches only an absent
    // one.
    std::optional<EvaluationCursor> stored;
    std::optional<EvaluationCursor> start;
    BatchOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"start is the stored cursor", stored, stored, BatchOutcome::Stored},
      {"no cursor stored and none expected", std::nullopt, std::nullopt, BatchOutcome::Stored},
      {"stored cursor moved on", stored, elsewhere, BatchOutcome::CursorMoved},
      {"same time, other id", stored, EvaluationCursor{stored.last_created_at, Uuid::v4()},
       BatchOutcome::CursorMoved},
      {"cursor created meanwhile", stored, std::nullopt, BatchOutcome::CursorMoved},
      {"cursor removed meanwhile", std::nullopt, stored, BatchOutcome::CursorMoved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs empty tables. Otherwise the first case's 4/0 would grow to 8/0 in the
    // second, and its saved cursor would stand where none is expected.
    run("DELETE FROM evaluation_cursors");
    run("DELETE FROM feature_evaluation_daily");
    if (c.stored) {
      ASSERT_TRUE(usage_.save_cursor("feature_usage", *c.stored));
    }
    const EvaluationCursor next = position(now_);
    const std::vector<DailyUsageCount> rows = {{checkout_, today_, 4, 0, now_}};

    EXPECT_EQ(usage_.add_daily_counts("feature_usage", c.start, rows, next), c.outcome);

    const bool stored_batch = c.outcome == BatchOutcome::Stored;
    EXPECT_EQ(daily(checkout_, today_), stored_batch ? "4/0" : "<no row>");
    // A refusal leaves the cursor exactly as it was, which includes not creating one where none
    // was stored.
    EXPECT_EQ(stored_cursor(), stored_batch ? std::optional(next) : c.stored);
  }
}

// Two readers of one cursor: the second waits for the first's transaction and then finds the
// cursor moved, so the events of the batch are counted once.
TEST_F(FeatureUsageStoreTest, BatchWaitsForAConcurrentReaderAndYieldsToIt) {
  const EvaluationCursor start = position(now_ - 1h);
  ASSERT_TRUE(usage_.save_cursor("feature_usage", start));
  // This open transaction plays the first reader. It keeps its connection until the commit, so the
  // pool has to supply another one for the second reader.
  auto first = pool_->begin().value();
  ASSERT_TRUE(
      first.exec("SELECT 1 FROM evaluation_cursors WHERE name = 'feature_usage' "
                 "FOR UPDATE"));

  // Runs on its own thread because the call blocks until the first transaction ends. The lambda
  // captures locals by reference, which holds because get() is called before they go out of scope.
  auto second = std::async(std::launch::async, [&] {
    const std::vector<DailyUsageCount> rows = {{checkout_, today_, 4, 0, now_}};
    return usage_.add_daily_counts("feature_usage", start, rows, position(now_));
  });
  // Without this wait the first reader might commit before the second had started, and the test
  // would pass without any overlap between them.
  wait_for_lock_waiters(1);
  const EvaluationCursor first_next = position(now_ - 30min);
  ASSERT_TRUE(first.exec("UPDATE evaluation_cursors SET last_created_at = $1, last_id = $2",
                         first_next.last_created_at, first_next.last_id));
  ASSERT_TRUE(first.commit());

  EXPECT_EQ(second.get(), BatchOutcome::CursorMoved);
  EXPECT_EQ(daily(checkout_, today_), "<no row>");
  EXPECT_EQ(stored_cursor(), first_next);
}

// The same when no cursor was stored yet: both readers would create it.
TEST_F(FeatureUsageStoreTest, FirstBatchYieldsToAConcurrentFirstBatch) {
  // There is no row to lock yet. The uncommitted insert takes that role: a second insert under the
  // same name has to wait until it is known whether this one commits.
  auto first = pool_->begin().value();
  const EvaluationCursor first_next = position(now_ - 30min);
  ASSERT_TRUE(
      first.exec("INSERT INTO evaluation_cursors (name, last_created_at, last_id) "
                 "VALUES ('feature_usage', $1, $2)",
                 first_next.last_created_at, first_next.last_id));

  auto second = std::async(std::launch::async, [&] {
    const std::vector<DailyUsageCount> rows = {{checkout_, today_, 4, 0, now_}};
    return usage_.add_daily_counts("feature_usage", std::nullopt, rows, position(now_));
  });
  wait_for_lock_waiters(1);
  ASSERT_TRUE(first.commit());

  // After the commit a cursor exists where the second reader expected none, so its batch is
  // refused just as if the row had been there from the start.
  EXPECT_EQ(second.get(), BatchOutcome::CursorMoved);
  EXPECT_EQ(daily(checkout_, today_), "<no row>");
  EXPECT_EQ(stored_cursor(), first_next);
}

// --- window counts and purge -------------------------------------------------------------------

TEST_F(FeatureUsageStoreTest, WindowsCountTheDaysThatEndAtToday) {
  struct Case {
    int days_ago;
    const char* windows;  // 7d/30d/90d of a flag whose only row is that day's, of 5
  };
  // A window of n days is today and the n - 1 days before it. A row 6 days old is therefore the
  // last inside the 7-day window and one 7 days old the first outside; 29 and 30, and 89 and 90,
  // mark the same edges for the longer windows.
  const std::vector<Case> cases = {
      {0, "5/5/5"},  {6, "5/5/5"},  {7, "0/5/5"},  {29, "0/5/5"},
      {30, "0/0/5"}, {89, "0/0/5"}, {90, "0/0/0"},
  };
  std::vector<Uuid> flags;
  for (const auto& c : cases) {
    const Uuid flag = add_feature(team_, "flag-" + std::to_string(c.days_ago));
    // Every row gets the same evaluation time, so only its day can decide which windows include
    // it. The windows sum the first figure, 5, not the 2.
    add_daily(flag, today_ - days(c.days_ago), 5, 2, now_);
    flags.push_back(flag);
  }
  // Stale figures without any daily row become zeros.
  run("UPDATE features SET evaluation_count_90d = 7 WHERE id = $1", search_);

  // Six flags change: the 90-day-old row counts nowhere, as before.
  EXPECT_EQ(usage_.refresh_window_counts(today_, std::nullopt), 6u + 1u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].days_ago);
    EXPECT_EQ(windows(flags[i]), cases[i].windows);
  }
  EXPECT_EQ(windows(search_), "0/0/0");
  // Figures that are right already are not written again.
  EXPECT_EQ(usage_.refresh_window_counts(today_, std::nullopt), 0u);
}

TEST_F(FeatureUsageStoreTest, WindowRefreshIsLimitedToTheGivenFlags) {
  add_daily(checkout_, today_, 3, 0, now_);
  add_daily(search_, today_, 4, 0, now_);

  // An empty list means no flags, whereas std::nullopt means all of them. Confusing the two would
  // refresh both flags here.
  EXPECT_EQ(usage_.refresh_window_counts(today_, std::vector<Uuid>{}), 0u);
  EXPECT_EQ(windows(checkout_), "0/0/0");
  EXPECT_EQ(usage_.refresh_window_counts(today_, std::vector<Uuid>{search_}), 1u);
  EXPECT_EQ(windows(search_), "4/4/4");
  // Checkout has a daily row of 3, yet its figures stay at zero because the refresh did not name
  // it.
  EXPECT_EQ(windows(checkout_), "0/0/0");
}

// The given day itself is kept. Rows 121 and 520 days old go, while those from 120 days ago and
// today stay, and a second purge with the same day finds nothing left to delete.
TEST_F(FeatureUsageStoreTest, PurgeDeletesTheDaysBeforeTheGivenOne) {
  const sys_days before = today_ - days(120);
  add_daily(checkout_, before - days(1), 1, 0, now_);
  add_daily(search_, before - days(400), 1, 0, now_);
  add_daily(checkout_, before, 2, 0, now_);
  add_daily(checkout_, today_, 3, 0, now_);

  EXPECT_EQ(usage_.purge_daily_counts(before), 2u);
  EXPECT_EQ(daily(checkout_, before), "2/0");
  EXPECT_EQ(daily(checkout_, today_), "3/0");
  EXPECT_EQ(count("SELECT count(*) FROM feature_evaluation_daily"), 2);
  EXPECT_EQ(usage_.purge_daily_counts(before), 0u);
}

}  // namespace
}  // namespace quorvel::feature_usage_test
