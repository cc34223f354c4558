// Feature usage store: the per-flag usage figures folded from stored evaluation events.
//
// Events (table `feature_evaluations`) are read in insert order behind a keyset cursor (table
// `evaluation_cursors`, one row per reader), counted into one row per flag and UTC day (table
// `feature_evaluation_daily`), and the daily rows are summed into each flag's 7-, 30- and 90-day
// evaluation counts; each flag also keeps the time of its latest counted evaluation. Those four
// figures are columns of `features`.
//
// Failures are the database client's error unchanged (a DatabaseError carrying what the client
// reported); nothing is mapped, retried or logged here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

class Pool;

// A position in the order (`created_at`, `id`) of `feature_evaluations`. The time is carried
// exactly as the database stored it, so that the next read excludes exactly what was consumed.
struct EvaluationCursor {
  Timestamp last_created_at;
  Uuid last_id;

  bool operator==(const EvaluationCursor&) const = default;
};

// One evaluation event as the keyset read returns it.
struct EvaluationCursorRow {
  Uuid id;
  Timestamp created_at;
  Uuid client_id;
  std::string feature_key;
  Timestamp evaluated_at;
  std::optional<std::string> source;  // "single", "bulk", or none (counts as single)

  bool operator==(const EvaluationCursorRow&) const = default;
};

// A flag key as one SDK client reported it. The key is viewed, not owned: it stays with the
// caller's events.
struct ClientFeatureKey {
  Uuid client_id;
  std::string_view feature_key;
};

// The flag that a (client, key) pair names.
struct ResolvedFeatureKey {
  Uuid client_id;
  std::string feature_key;
  Uuid feature_id;

  bool operator==(const ResolvedFeatureKey&) const = default;
};

// What one batch adds to one daily row.
struct DailyUsageCount {
  Uuid feature_id;
  std::chrono::sys_days day;  // UTC
  std::int64_t count = 0;
  std::int64_t bulk_count = 0;  // the part of `count` that came from bulk polls
  Timestamp last_evaluated_at;

  bool operator==(const DailyUsageCount&) const = default;
};

// What one batch adds to the evaluation figures of the dashboards (table
// `feature_evaluation_counts`): the evaluations of one flag that one client made in one
// environment within one minute. They name no user.
struct CountedEvaluations {
  std::string feature_key;
  // The environment as the stages hold it (canonical text); its reference is resolved from it
  // when the batch is stored.
  std::string environment_id;
  Uuid client_id;
  Timestamp minute;  // a whole minute (UTC)
  std::int64_t total = 0;
  std::int64_t successful = 0;  // at most `total`
  Timestamp last_evaluated_at;  // within the minute

  bool operator==(const CountedEvaluations&) const = default;
};

// What became of a batch handed to add_daily_counts.
enum class BatchOutcome {
  // Its counts and the cursor past it are committed.
  Stored,
  // The stored cursor no longer stood where the batch started: another reader of the same name
  // (a second server process on the database) counted these events first. Nothing was written.
  CursorMoved,
};

class FeatureUsageRepository {
 public:
  explicit FeatureUsageRepository(std::shared_ptr<Pool> pool);

  // None for a name never saved.
  Result<std::optional<EvaluationCursor>> get_cursor(std::string_view name) const;

  // Replaces the named cursor whatever it held, backwards too.
  Result<void> save_cursor(std::string_view name, const EvaluationCursor& cursor) const;

  // The flags the pairs name, in the database's order. Each distinct pair is sent once; a pair
  // whose client is gone, or whose key (compared byte for byte) names no flag of the client's
  // team, yields nothing. An empty list runs no statement.
  Result<std::vector<ResolvedFeatureKey>> resolve_feature_ids(
      std::span<const ClientFeatureKey> pairs) const;

  // One transaction: adds `rows` to the daily rows (each (flag, day) at most once in `rows`),
  // raises the flags' latest evaluation times, and moves the named cursor to `cursor`, which
  // happens also when `rows` is empty.
  //
  // `start` is the cursor the batch was read after, none when no cursor was stored then. The
  // cursor row is locked first and must still hold `start` (or still be missing); otherwise the
  // batch was counted by another reader, nothing is written and the answer is CursorMoved. So
  // any number of readers of one name count every event once.
  Result<BatchOutcome> add_daily_counts(std::string_view cursor_name,
                                        const std::optional<EvaluationCursor>& start,
                                        std::span<const DailyUsageCount> rows,
                                        const EvaluationCursor& cursor) const;

  // One transaction: adds evaluations counted in memory to the daily rows (a flag that is gone
  // is passed over), raises the flags' latest evaluation times, sets the window counts of
  // those flags as of `today`, and stores `evaluations`, the same evaluations as the dashboards
  // count them, whose roll-ups the database keeps. No cursor is involved: these evaluations were
  // never stored as events. Empty lists write nothing of theirs.
  Result<void> add_counted_usage(std::chrono::sys_days today, std::span<const DailyUsageCount> rows,
                                 std::span<const CountedEvaluations> evaluations = {}) const;

  // Sets each flag's 7-, 30- and 90-day counts (bulk evaluations included) to the sums of its
  // daily rows on or after `today` - 6, - 29 and - 89; a flag without such rows gets zeros.
  // Only the flags of `feature_ids` when given (an empty list: none). Writes only the flags
  // whose counts change, and answers how many it wrote.
  Result<std::uint64_t> refresh_window_counts(
      std::chrono::sys_days today, const std::optional<std::vector<Uuid>>& feature_ids) const;

  // Deletes the daily rows of days before `before`; answers how many.
  Result<std::uint64_t> purge_daily_counts(std::chrono::sys_days before) const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
