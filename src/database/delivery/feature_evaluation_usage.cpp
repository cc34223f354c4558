// The keyset read of the feature usage refresher over `feature_evaluations`.
#include <exception>
#include <pqxx/result>
#include <pqxx/row>

#include "database/columns.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

// Served by the index on (created_at, id), never by an offset.
constexpr std::string_view kEvaluationsAfterCursorSql = R"(
  SELECT id, created_at, client_id, feature_key, evaluated_at, source
  FROM feature_evaluations
  WHERE (created_at, id) > ($1, $2) AND created_at < NOW() - $3::interval
  ORDER BY created_at, id
  LIMIT $4)";

// An interval of whole microseconds, as PostgreSQL reads it.
std::string settle_interval_text(std::chrono::microseconds delay) {
  return std::to_string(delay.count()) + " microseconds";
}

}  // namespace

Result<std::vector<EvaluationCursorRow>> FeatureEvaluationRepository::evaluations_after_cursor(
    const EvaluationCursor& cursor, std::chrono::microseconds settle_delay,
    std::int64_t limit) const {
  auto rows = pool_->exec(kEvaluationsAfterCursorSql, cursor.last_created_at, cursor.last_id,
                          settle_interval_text(settle_delay), limit);
  if (!rows) return std::unexpected(rows.error());
  try {
    // Columns are found by name once, not per row: a batch holds up to tens of thousands.
    const auto id = rows->column_number("id");
    const auto created_at = rows->column_number("created_at");
    const auto client_id = rows->column_number("client_id");
    const auto feature_key = rows->column_number("feature_key");
    const auto evaluated_at = rows->column_number("evaluated_at");
    const auto source = rows->column_number("source");
    std::vector<EvaluationCursorRow> events;
    events.reserve(rows->size());
    for (const auto& row : *rows) {
      events.push_back({read_uuid(row[id]), read_timestamp(row[created_at]),
                        read_uuid(row[client_id]), read_text(row[feature_key]),
                        read_timestamp(row[evaluated_at]), read_optional_text(row[source])});
    }
    return events;
  } catch (const std::exception& error) {
    return std::unexpected(database_error(error));
  }
}

}  // namespace quorvel::db
