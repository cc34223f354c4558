// Evaluation record store: the evaluations that SDKs, edge nodes and relays report (table
// `feature_evaluations`), written idempotently and read back as lists, counts and statistics.
// The counts and statistics also hold the evaluations the server answered itself and counted in
// memory (table `feature_evaluation_counts`, written by the feature usage store), which name no
// user: lists, a user's count and distinct users are the records' alone.
//
// Every write carries an ingest fingerprint that the store computes from the evaluation's
// content; the unique index on it makes writing the same logical event twice leave one row.
//
// Failures are the database client's error unchanged (a DatabaseError carrying what the client
// reported): nothing here maps constraint violations into messages or logs them, the recording
// service wraps them as its own database error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <pqxx/row>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/feature_evaluation_records.hpp"
#include "database/delivery/feature_usage.hpp"
#include "database/failure.hpp"

namespace quorvel::db {

class Pool;

// The most rows one INSERT statement of a batch carries (13 parameters each).
inline constexpr std::size_t kEvaluationInsertChunk = 1000;

// SHA-256 (64 lower-case hexadecimal characters) of the evaluation written as compact JSON with
// a fixed key order; nested objects with their keys in ascending byte order. With a dedupe key
// the time counts as 0 and the key is part of the text; without one the time counts in whole
// milliseconds. `source` is not part of it.
std::string compute_ingest_fingerprint(const NewFeatureEvaluation& evaluation);

// Reads a row by column name; a result without a `source` column gives none for it.
// Throws what the client throws for any other missing column or mistyped value.
FeatureEvaluationRecord decode_feature_evaluation_row(const pqxx::row& row);

// Runs a reader over result rows; what the client throws while reading is its error like any
// other failure of this store: a DatabaseError, neither logged nor mapped.
template <class Decode>
auto decode_evaluation_rows(Decode&& decode) -> Result<decltype(decode())> {
  try {
    return decode();
  } catch (const std::exception& error) {
    return std::unexpected(database_error(error));
  }
}

class FeatureEvaluationRepository {
 public:
  explicit FeatureEvaluationRepository(std::shared_ptr<Pool> pool);

  // Stores the evaluation, or finds the row that already holds its fingerprint (whose `source`
  // is then none), and returns that row.
  Result<FeatureEvaluationRecord> insert_evaluation(const NewFeatureEvaluation& evaluation) const;

  // Stores the list in one transaction, in statements of at most kEvaluationInsertChunk rows,
  // and returns the rows this call inserted, chunk after chunk. Evaluations whose fingerprint is
  // stored already (or came earlier in the list) are left out. A failure stores nothing. An
  // empty list runs no statement. A batch the database ends to break a deadlock is tried again,
  // three times in all.
  Result<std::vector<FeatureEvaluationRecord>> insert_evaluations_batch(
      const std::vector<NewFeatureEvaluation>& evaluations) const;

  // Whether any of the ids is an environment of a team other than `team_id` (ids of no
  // environment are not). The ids may repeat.
  Result<bool> names_other_team_environment(const Uuid& team_id,
                                            const std::vector<Uuid>& environment_ids) const;

  // Newest first (by `evaluated_at`); `source` is none.
  Result<std::vector<FeatureEvaluationRecord>> list_evaluations(
      const EvaluationFilter& filter) const;
  // Ignores the filter's limit and offset.
  Result<std::int64_t> count_evaluations(const EvaluationFilter& filter) const;

  // Buckets of `interval_minutes` minutes, restarting at every full hour, oldest first; slots
  // without evaluations have no bucket. The width must be 1 to 60 (the service checks it).
  Result<std::vector<EvaluationRateBucket>> evaluation_rate_series(
      const EvaluationScope& scope, Timestamp from_time, Timestamp to_time,
      std::int32_t interval_minutes) const;
  Result<EvaluationStats> evaluation_stats(const EvaluationScope& scope, Timestamp from_time,
                                           Timestamp to_time) const;
  // Most evaluated first (equal totals by flag key, so that pages neither repeat nor skip a
  // flag), read in one statement with the count of all matching flags (and, for a team's or
  // every team's page with users seen again after the window, a second one for them).
  Result<FeatureEvaluationStatsPage> per_feature_stats(
      Timestamp from_time, Timestamp to_time, const std::optional<std::string>& environment_id,
      const std::optional<Uuid>& client_id, const std::optional<Uuid>& team_id,
      std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) const;

  // Another repository over the same pool.
  std::unique_ptr<FeatureEvaluationRepository> rebind() const;

 private:
  // One try of insert_evaluations_batch, in one transaction.
  Result<std::vector<FeatureEvaluationRecord>> insert_batch_once(
      const std::vector<NewFeatureEvaluation>& evaluations) const;

  std::shared_ptr<Pool> pool_;

  // --- Reads of the usage refresher (feature_evaluation_usage.cpp) --------------------------
 public:
  // The events strictly after `cursor` in (`created_at`, `id`) order, oldest first, at most
  // `limit`, leaving out those inserted less than `settle_delay` before the database's current
  // transaction time.
  Result<std::vector<EvaluationCursorRow>> evaluations_after_cursor(
      const EvaluationCursor& cursor, std::chrono::microseconds settle_delay,
      std::int64_t limit) const;
};

}  // namespace quorvel::db
