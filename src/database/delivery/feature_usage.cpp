/*
 * Keeps daily evaluation counts per flag in PostgreSQL and derives from them the last evaluation
 * time and the 7, 30 and 90 day totals on the flags' own rows. Counts arrive in two ways. A batch
 * read past a named cursor is stored by add_daily_counts, which moves the cursor in the same
 * transaction so that the batch counts once. Counts made in memory go through add_counted_usage,
 * which has no cursor to detect a repeat. Both send their rows as parallel arrays, one per column,
 * which the SQL unnests into rows again.
 */
#include "database/delivery/feature_usage.hpp"

#include <algorithm>
#include <exception>
#include <pqxx/result>
#include <pqxx/row>
#include <tuple>
#include <utility>

#include "database/columns.hpp"
#include "database/failure.hpp"
#include "database/params.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

// Takes no lock, so the position may be out of date by the time a batch is stored;
// add_daily_counts compares it again under a lock.
constexpr std::string_view kGetCursorSql = R"(
  SELECT last_created_at, last_id FROM evaluation_cursors WHERE name = $1)";

// Writes the position it is given, even an earlier one. The check against the stored position lies
// in add_daily_counts, not here.
constexpr std::string_view kSaveCursorSql = R"(
  INSERT INTO evaluation_cursors (name, last_created_at, last_id, updated_at)
  VALUES ($1, $2, $3, NOW())
  ON CONFLICT (name) DO UPDATE SET
    last_created_at = EXCLUDED.last_created_at,
    last_id = EXCLUDED.last_id,
    updated_at = NOW())";

// Taken first in every counting transaction: a second reader of the same name waits here until
// the first commits, and then reads the cursor that reader left.
constexpr std::string_view kLockCursorSql = R"(
  SELECT last_created_at, last_id FROM evaluation_cursors WHERE name = $1 FOR UPDATE)";

// A reader that found no cursor creates it. A second such reader waits on the unique key until
// the first commits, then inserts nothing.
constexpr std::string_view kClaimCursorSql = R"(
  INSERT INTO evaluation_cursors (name, last_created_at, last_id, updated_at)
  VALUES ($1, $2, $3, NOW())
  ON CONFLICT (name) DO NOTHING)";

// The flag is looked up in the client's team, so one key used by two teams resolves to a different
// flag for each. A pair with an unknown client or key yields no row.
constexpr std::string_view kResolveFeatureIdsSql = R"(
  SELECT p.client_id, p.feature_key, f.id
  FROM UNNEST($1::uuid[], $2::text[]) AS p (client_id, feature_key)
  JOIN clients c ON c.id = p.client_id
  JOIN features f ON f.team_id = c.team_id AND f.key = p.feature_key)";

// Adds to what is stored: a day holding 10 that receives 3 ends at 13. A (feature_id, day) pair
// may occur only once per call, because PostgreSQL refuses to update the same row twice in one ON
// CONFLICT statement. SELECT * matches by position, so the arrays must keep the order of the
// column list.
constexpr std::string_view kAddDailyCountsSql = R"(
  INSERT INTO feature_evaluation_daily
    (feature_id, day, count, last_evaluated_at, bulk_count)
  SELECT * FROM UNNEST(
    $1::uuid[], $2::date[], $3::bigint[], $4::timestamptz[], $5::bigint[]
  )
  ON CONFLICT (feature_id, day) DO UPDATE SET
    count = feature_evaluation_daily.count + EXCLUDED.count,
    bulk_count = feature_evaluation_daily.bulk_count + EXCLUDED.bulk_count,
    last_evaluated_at = GREATEST(
      feature_evaluation_daily.last_evaluated_at,
      EXCLUDED.last_evaluated_at
    ))";

// As kAddDailyCountsSql, for counts made in memory: a flag deleted since it was counted is
// passed over instead of failing the whole batch on its foreign key.
constexpr std::string_view kAddCountedUsageSql = R"(
  INSERT INTO feature_evaluation_daily
    (feature_id, day, count, last_evaluated_at, bulk_count)
  SELECT t.feature_id, t.day, t.count, t.last_evaluated_at, t.bulk_count
  FROM UNNEST(
    $1::uuid[], $2::date[], $3::bigint[], $4::timestamptz[], $5::bigint[]
  ) AS t (feature_id, day, count, last_evaluated_at, bulk_count)
  JOIN features f ON f.id = t.feature_id
  ON CONFLICT (feature_id, day) DO UPDATE SET
    count = feature_evaluation_daily.count + EXCLUDED.count,
    bulk_count = feature_evaluation_daily.bulk_count + EXCLUDED.bulk_count,
    last_evaluated_at = GREATEST(
      feature_evaluation_daily.last_evaluated_at,
      EXCLUDED.last_evaluated_at
    ))";

// The counts and the dashboards' roll-ups in one call (see the migration that adds them), which
// resolves the environment references by a record's rule.
constexpr std::string_view kAddCountedEvaluationsSql = R"(
  SELECT add_feature_evaluation_counts($1::timestamptz[], $2::varchar[], $3::varchar[],
                                       $4::uuid[], $5::bigint[], $6::bigint[],
                                       $7::timestamptz[]))";

// One batch can hold several days of a flag, and an UPDATE joined to several rows would apply just
// one of them, hence the MAX per flag first. GREATEST keeps a late batch of older evaluations from
// moving the time back.
constexpr std::string_view kRaiseLastEvaluatedSql = R"(
  UPDATE features f
  SET last_evaluated_at = GREATEST(
    COALESCE(f.last_evaluated_at, '-infinity'::timestamptz),
    latest.last_evaluated_at
  )
  FROM (
    SELECT feature_id, MAX(last_evaluated_at) AS last_evaluated_at
    FROM UNNEST($1::uuid[], $2::timestamptz[]) AS t (feature_id, last_evaluated_at)
    GROUP BY feature_id
  ) latest
  WHERE f.id = latest.feature_id)";

// Windows include today: if today is the 30th, the 7 day window starts on the 24th and the 30 day
// window on the 1st. The LEFT JOIN keeps flags without any counted day, so their old totals fall
// to 0. Rows whose totals are unchanged are not written. A NULL $2 selects all flags, an empty
// array none.
constexpr std::string_view kRefreshWindowCountsSql = R"(
  UPDATE features f
  SET evaluation_count_7d = COALESCE(w.c7, 0),
      evaluation_count_30d = COALESCE(w.c30, 0),
      evaluation_count_90d = COALESCE(w.c90, 0)
  FROM features f2
  LEFT JOIN (
    SELECT feature_id,
      SUM(count) FILTER (WHERE day >= $1::date - 6) AS c7,
      SUM(count) FILTER (WHERE day >= $1::date - 29) AS c30,
      SUM(count) AS c90
    FROM feature_evaluation_daily
    WHERE day >= $1::date - 89
    GROUP BY feature_id
  ) w ON w.feature_id = f2.id
  WHERE f.id = f2.id
    AND ($2::uuid[] IS NULL OR f.id = ANY($2))
    AND (f.evaluation_count_7d, f.evaluation_count_30d, f.evaluation_count_90d)
      IS DISTINCT FROM (COALESCE(w.c7, 0), COALESCE(w.c30, 0), COALESCE(w.c90, 0)))";

// The given day itself is kept. The 90 day total reads back to today - 89, so a later cutoff would
// lower that total at the next refresh.
constexpr std::string_view kPurgeDailyCountsSql = R"(
  DELETE FROM feature_evaluation_daily WHERE day < $1)";

// Turns an exception thrown while reading columns into an error value, so callers handle it like a
// failed query.
template <class Decode>
auto usage_decoded(Decode&& decode) -> Result<decltype(decode())> {
  try {
    return decode();
  } catch (const std::exception& error) {
    return std::unexpected(database_error(error));
  }
}

// No row means the cursor was never stored, which is a normal result and not an error. Columns are
// read by position, so both cursor queries must select last_created_at before last_id.
Result<std::optional<EvaluationCursor>> read_usage_cursor(const pqxx::result& rows) {
  return usage_decoded([&]() -> std::optional<EvaluationCursor> {
    if (rows.empty()) return std::nullopt;
    return EvaluationCursor{read_timestamp(rows[0][0]), read_uuid(rows[0][1])};
  });
}

}  // namespace

FeatureUsageRepository::FeatureUsageRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

// An absent value is to be passed on as `start` to add_daily_counts, which then claims the name
// instead of locking its row.
Result<std::optional<EvaluationCursor>> FeatureUsageRepository::get_cursor(
    std::string_view name) const {
  auto rows = pool_->exec(kGetCursorSql, name);
  if (!rows) return std::unexpected(rows.error());
  return read_usage_cursor(*rows);
}

// Moves the cursor outside any batch. A batch that started from the old position and takes its
// lock after this finds a different one and ends in CursorMoved.
Result<void> FeatureUsageRepository::save_cursor(std::string_view name,
                                                 const EvaluationCursor& cursor) const {
  auto saved = pool_->exec(kSaveCursorSql, name, cursor.last_created_at, cursor.last_id);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

Result<std::vector<ResolvedFeatureKey>> FeatureUsageRepository::resolve_feature_ids(
    std::span<const ClientFeatureKey> pairs) const {
  // Nothing to resolve, so the database is not asked.
  if (pairs.empty()) return std::vector<ResolvedFeatureKey>{};

  // The views borrow the keys held by `pairs`; owned strings are made only for the pairs that
  // remain.
  std::vector<std::pair<Uuid, std::string_view>> distinct;
  distinct.reserve(pairs.size());
  for (const auto& pair : pairs) distinct.emplace_back(pair.client_id, pair.feature_key);
  // std::unique drops only neighbouring repeats, so sorting must come first: (A, x), (B, y), (A,
  // x) becomes (A, x), (B, y). Without this the join would return a row for every repeat.
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  std::vector<Uuid> clients;
  std::vector<std::string> keys;
  clients.reserve(distinct.size());
  keys.reserve(distinct.size());
  for (const auto& [client, key] : distinct) {
    clients.push_back(client);
    keys.emplace_back(key);
  }

  auto rows = pool_->exec(kResolveFeatureIdsSql, clients, keys);
  if (!rows) return std::unexpected(rows.error());
  return usage_decoded([&] {
    std::vector<ResolvedFeatureKey> resolved;
    resolved.reserve(rows->size());
    for (const auto& row : *rows) {
      resolved.push_back({read_uuid(row[0]), read_text(row[1]), read_uuid(row[2])});
    }
    return resolved;
  });
}

// `start` is the position the batch was read from and `cursor` the one it ends at. CursorMoved
// means another reader got there first: the counts were not added, and the batch must be read
// again from the current position.
Result<BatchOutcome> FeatureUsageRepository::add_daily_counts(
    std::string_view cursor_name, const std::optional<EvaluationCursor>& start,
    std::span<const DailyUsageCount> rows, const EvaluationCursor& cursor) const {
  auto tx = pool_->begin();
  if (!tx) return std::unexpected(tx.error());

  if (start) {
    auto locked = tx->exec(kLockCursorSql, cursor_name);
    if (!locked) return std::unexpected(locked.error());
    auto stored = read_usage_cursor(*locked);
    if (!stored) return std::unexpected(stored.error());
    // Two readers may both start at P. The first commits and leaves Q; the second, released from
    // the lock, reads Q, differs from P and stops before counting the same rows again. A row
    // deleted meanwhile differs as well.
    if (*stored != start) return BatchOutcome::CursorMoved;
  } else {
    auto claimed = tx->exec(kClaimCursorSql, cursor_name, cursor.last_created_at, cursor.last_id);
    if (!claimed) return std::unexpected(claimed.error());
    if (claimed->affected_rows() == 0) return BatchOutcome::CursorMoved;
  }

  // A batch without counts still moves the cursor below; otherwise the same evaluations would be
  // read again and again.
  if (!rows.empty()) {
    std::vector<Uuid> features;
    std::vector<std::string> days;
    std::vector<std::int64_t> counts;
    std::vector<std::string> latest;
    std::vector<std::int64_t> bulk_counts;
    features.reserve(rows.size());
    days.reserve(rows.size());
    counts.reserve(rows.size());
    latest.reserve(rows.size());
    bulk_counts.reserve(rows.size());
    for (const auto& row : rows) {
      features.push_back(row.feature_id);
      days.push_back(date_text(row.day));
      counts.push_back(row.count);
      latest.push_back(*to_param(row.last_evaluated_at));
      bulk_counts.push_back(row.bulk_count);
    }
    auto added = tx->exec(kAddDailyCountsSql, features, days, counts, latest, bulk_counts);
    if (!added) return std::unexpected(added.error());
    auto raised = tx->exec(kRaiseLastEvaluatedSql, features, latest);
    if (!raised) return std::unexpected(raised.error());
  }

  // Belongs to the same transaction as the counts: committed apart, a failure between the two
  // would lose a batch or count it twice. After a claim it rewrites the position just inserted.
  auto moved = tx->exec(kSaveCursorSql, cursor_name, cursor.last_created_at, cursor.last_id);
  if (!moved) return std::unexpected(moved.error());
  auto committed = tx->commit();
  if (!committed) return std::unexpected(committed.error());
  return BatchOutcome::Stored;
}

namespace {

// Runs inside the caller's transaction and leaves the commit to it. Index i of each array
// describes the same row, and the arguments must follow the order $1 to $7 of the SQL function
// call.
Result<void> add_counted_evaluations(Executor& tx,
                                     std::span<const CountedEvaluations> evaluations) {
  if (evaluations.empty()) return {};
  std::vector<std::string> minutes, keys, environments, latest;
  std::vector<Uuid> clients;
  std::vector<std::int64_t> totals, successful;
  for (const auto& row : evaluations) {
    minutes.push_back(*to_param(row.minute));
    keys.push_back(row.feature_key);
    environments.push_back(row.environment_id);
    clients.push_back(row.client_id);
    totals.push_back(row.total);
    successful.push_back(row.successful);
    latest.push_back(*to_param(row.last_evaluated_at));
  }
  auto added = tx.exec(kAddCountedEvaluationsSql, minutes, keys, environments, clients, totals,
                       successful, latest);
  if (!added) return std::unexpected(added.error());
  return {};
}

}  // namespace

// Calling this again with the same counts adds them again. Unlike add_daily_counts, it also
// refreshes the window totals of the flags it touched.
Result<void> FeatureUsageRepository::add_counted_usage(
    std::chrono::sys_days today, std::span<const DailyUsageCount> rows,
    std::span<const CountedEvaluations> evaluations) const {
  if (rows.empty() && evaluations.empty()) return {};
  std::vector<Uuid> features;
  std::vector<std::string> days;
  std::vector<std::int64_t> counts;
  std::vector<std::string> latest;
  std::vector<std::int64_t> bulk_counts;
  for (const auto& row : rows) {
    features.push_back(row.feature_id);
    days.push_back(date_text(row.day));
    counts.push_back(row.count);
    latest.push_back(*to_param(row.last_evaluated_at));
    bulk_counts.push_back(row.bulk_count);
  }
  auto tx = pool_->begin();
  if (!tx) return std::unexpected(tx.error());
  auto added = tx->exec(kAddCountedUsageSql, features, days, counts, latest, bulk_counts);
  if (!added) return std::unexpected(added.error());
  auto raised = tx->exec(kRaiseLastEvaluatedSql, features, latest);
  if (!raised) return std::unexpected(raised.error());
  // A flag counted on two days appears twice in `features`; the refresh needs it once.
  std::vector<Uuid> distinct = features;
  std::ranges::sort(distinct);
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Must follow the insert, whose rows it sums. With no usage rows the list is empty but still
  // present, so no flag is refreshed; an absent list would refresh them all.
  auto windows = tx->exec(kRefreshWindowCountsSql, date_text(today),
                          std::optional<std::vector<Uuid>>(std::move(distinct)));
  if (!windows) return std::unexpected(windows.error());
  // Done before the commit, so that a failure here also keeps the daily counts from being
  // committed.
  if (auto stored = add_counted_evaluations(*tx, evaluations); !stored) {
    return std::unexpected(stored.error());
  }
  auto committed = tx->commit();
  if (!committed) return std::unexpected(committed.error());
  return {};
}

// Needed even for flags without new evaluations, since their old days leave a window only when
// this runs with a later `today`. Returns how many flags had a total that changed, not how many
// were examined.
Result<std::uint64_t> FeatureUsageRepository::refresh_window_counts(
    std::chrono::sys_days today, const std::optional<std::vector<Uuid>>& feature_ids) const {
  auto updated = pool_->exec(kRefreshWindowCountsSql, date_text(today), feature_ids);
  if (!updated) return std::unexpected(updated.error());
  return static_cast<std::uint64_t>(updated->affected_rows());
}

// Returns the number of rows deleted, one per flag and day.
Result<std::uint64_t> FeatureUsageRepository::purge_daily_counts(
    std::chrono::sys_days before) const {
  auto deleted = pool_->exec(kPurgeDailyCountsSql, date_text(before));
  if (!deleted) return std::unexpected(deleted.error());
  return static_cast<std::uint64_t>(deleted->affected_rows());
}

}  // namespace quorvel::db
