/*
 * Stores canary gates and the outcomes of their analyses, and swaps the whole gate list of a stage
 * in one transaction. A replacement locks the stage, reads its gates, pairs them with the new ones
 * by their three naming texts, then deletes, updates and inserts, and can record the lists before
 * and after in an activity row. Plain reads and result inserts go straight to the pool as single
 * statements. Gate rows from reads and writes alike pass through the same decoder, and database
 * failures are logged on the way out without being changed.
 */
#include "database/governance/canary_gate.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

// One column list serves the SELECTs and the RETURNING clauses, so that every gate statement feeds
// decode_canary_gate_row. That decoder looks columns up by name: a column it reads must stay in
// this list. It is a macro because adjacent string literals join at compile time, which a
// string_view constant could not do.
#define QUORVEL_CANARY_GATE_COLUMNS                                                          \
  "id, stage_id, feature_id, environment_id, metric_key, baseline_variant, canary_variant, " \
  "direction, threshold_pct, min_sample_size, window_minutes, auto_rollback_on_fail, "       \
  "rollback_in_minutes, enabled, created_at, updated_at"

// Held until the replacement ends, so that two replacements of one stage run one after the
// other and each decides on the gates the other left. FOR NO KEY UPDATE leaves the key share
// that the gate rows' foreign key takes free.
constexpr std::string_view kLockCanaryStageSql = R"(
  SELECT 1 FROM features_pipeline_stages WHERE id = $1 FOR NO KEY UPDATE)";

// The order is that of the "before" list. FOR UPDATE keeps the rows from being changed or deleted
// by others until the transaction ends, so the pairing made from them still holds when the writes
// run.
constexpr std::string_view kLockStageCanaryGatesSql =
    "SELECT " QUORVEL_CANARY_GATE_COLUMNS
    " FROM rollout_canary_gates WHERE stage_id = $1 ORDER BY created_at ASC FOR UPDATE";

// The stage condition confines the delete to this stage, whatever ids the array carries.
constexpr std::string_view kDeleteCanaryGatesSql =
    "DELETE FROM rollout_canary_gates WHERE stage_id = $1 AND id = ANY($2::uuid[])";

// The id and both times are not among the inserted columns; the database supplies them and
// RETURNING brings them back, so no second read is needed.
constexpr std::string_view kInsertCanaryGateSql =
    "INSERT INTO rollout_canary_gates (stage_id, feature_id, environment_id, metric_key, "
    "baseline_variant, canary_variant, direction, threshold_pct, min_sample_size, "
    "window_minutes, auto_rollback_on_fail, rollback_in_minutes, enabled) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) "
    "RETURNING " QUORVEL_CANARY_GATE_COLUMNS;

// The three texts that name the gate stay; everything else is the new gate's.
constexpr std::string_view kUpdateCanaryGateSql =
    "UPDATE rollout_canary_gates SET feature_id = $2, environment_id = $3, direction = $4, "
    "threshold_pct = $5, min_sample_size = $6, window_minutes = $7, "
    "auto_rollback_on_fail = $8, rollback_in_minutes = $9, enabled = $10, updated_at = NOW() "
    "WHERE id = $1 RETURNING " QUORVEL_CANARY_GATE_COLUMNS;

constexpr std::string_view kStageCanaryGatesSql =
    "SELECT " QUORVEL_CANARY_GATE_COLUMNS
    " FROM rollout_canary_gates WHERE stage_id = $1 ORDER BY created_at ASC";

constexpr std::string_view kCanaryGateSql =
    "SELECT " QUORVEL_CANARY_GATE_COLUMNS " FROM rollout_canary_gates WHERE id = $1";

// A replacement sets updated_at on the gates it keeps, which moves them towards the end of this
// order.
constexpr std::string_view kEnabledCanaryGatesSql =
    "SELECT " QUORVEL_CANARY_GATE_COLUMNS
    " FROM rollout_canary_gates WHERE enabled = TRUE ORDER BY updated_at ASC";

// The evaluation time is not a parameter: it is filled in by the database and read back with the
// new id.
constexpr std::string_view kInsertCanaryGateResultSql = R"(
  INSERT INTO rollout_canary_gate_results (gate_id, feature_id, passed, reason,
    baseline_sample_size, canary_sample_size, baseline_value, canary_value, regression_pct,
    threshold_pct, rollback_triggered, rollback_error)
  VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)
  RETURNING id, gate_id, feature_id, passed, reason, baseline_sample_size, canary_sample_size,
    baseline_value, canary_value, regression_pct, threshold_pct, rollback_triggered,
    rollback_error, evaluated_at)";

#undef QUORVEL_CANARY_GATE_COLUMNS

// Failures pass through untranslated; the one log record is written here.
Result<pqxx::result> canary_logged(Result<pqxx::result> outcome) {
  // The kind is checked first because the error's database failure is read only for a
  // DatabaseError. Other kinds go back without a log record here.
  if (!outcome && outcome.error().kind() == ErrorKind::DatabaseError) {
    log_failure(outcome.error().database_failure());
  }
  return outcome;
}

CanaryGate decode_canary_gate_row(const pqxx::row& row) {
  // rollback_in_minutes is tested for NULL before conversion, since converting a NULL field to a
  // plain integer throws. The other numbers and flags are converted directly and so must not be
  // NULL.
  return CanaryGate{
      .id = read_uuid(row["id"]),
      .stage_id = read_uuid(row["stage_id"]),
      .feature_id = read_uuid(row["feature_id"]),
      .environment_id = read_uuid(row["environment_id"]),
      .metric_key = read_text(row["metric_key"]),
      .baseline_variant = read_text(row["baseline_variant"]),
      .canary_variant = read_text(row["canary_variant"]),
      .direction = read_text(row["direction"]),
      .threshold_pct = row["threshold_pct"].as<double>(),
      .min_sample_size = row["min_sample_size"].as<std::int64_t>(),
      .window_minutes = row["window_minutes"].as<std::int32_t>(),
      .auto_rollback_on_fail = row["auto_rollback_on_fail"].as<bool>(),
      .rollback_in_minutes = row["rollback_in_minutes"].is_null()
                                 ? std::nullopt
                                 : std::optional(row["rollback_in_minutes"].as<std::int32_t>()),
      .enabled = row["enabled"].as<bool>(),
      .created_at = read_timestamp(row["created_at"]),
      .updated_at = read_timestamp(row["updated_at"]),
  };
}

// Takes the outcome of any statement that returns the gate columns, including the locking read and
// the writes. No rows is a success with an empty list; callers that need a row check for it
// themselves.
Result<std::vector<CanaryGate>> decode_canary_gate_rows(Result<pqxx::result> outcome) {
  auto rows = canary_logged(std::move(outcome));
  if (!rows) return fail(std::move(rows).error());
  return decoded([&] {
    std::vector<CanaryGate> gates;
    gates.reserve(rows->size());
    for (const auto& row : *rows) gates.push_back(decode_canary_gate_row(row));
    return gates;
  });
}

// The one row a write returns.
Result<CanaryGate> decode_written_canary_gate(Result<pqxx::result> outcome) {
  auto gates = decode_canary_gate_rows(std::move(outcome));
  if (!gates) return fail(std::move(gates).error());
  // An UPDATE by id that finds no row succeeds with an empty result. Here that becomes an error,
  // so a gate cannot silently go missing from the "after" list.
  if (gates->size() != 1) return fail(no_row_error(std::nullopt));
  return std::move(gates->front());
}

nlohmann::json canary_gate_images(const std::vector<CanaryGate>& gates) {
  // Started explicitly as an array: a default json value is null, and a stage without gates should
  // show as an empty list.
  nlohmann::json images = nlohmann::json::array();
  for (const auto& gate : gates) images.push_back(canary_gate_image(gate));
  return images;
}

// These three texts are a gate's identity within its stage. A changed threshold or direction
// therefore updates the stored gate, while a changed metric key, even in letter case alone,
// deletes it and inserts another.
bool names_same_canary_gate(const CanaryGate& stored, const NewCanaryGate& gate) {
  return stored.metric_key == gate.metric_key && stored.baseline_variant == gate.baseline_variant &&
         stored.canary_variant == gate.canary_variant;
}

// Inside the transaction: the "after" list in the order of `gates`, and the "before" list.
struct CanaryReplacement {
  std::vector<CanaryGate> before;
  std::vector<CanaryGate> after;
};

// Works out the pairing fully in memory before the first write. With stored gates A and B and new
// gates B and C, in that order, kept becomes {false, true} and kept_as becomes {B's id, none}: A
// is deleted, B is updated, C is inserted, and "after" is B, C. The caller owns the transaction,
// so an error return here leaves commit undone.
Result<CanaryReplacement> replace_canary_gates_in(Tx& tx, const Uuid& stage_id,
                                                  const Uuid& feature_id,
                                                  const Uuid& environment_id,
                                                  const std::vector<NewCanaryGate>& gates) {
  // The stage row is locked before the gates are read because a stage without gates has no gate
  // rows to lock, and two replacements could then both start from an empty list. Only an error
  // stops here; the number of rows found is not looked at.
  if (auto locked = canary_logged(tx.exec(kLockCanaryStageSql, stage_id)); !locked) {
    return fail(std::move(locked).error());
  }
  auto before = decode_canary_gate_rows(tx.exec(kLockStageCanaryGatesSql, stage_id));
  if (!before) return fail(std::move(before).error());

  // Each stored gate is kept by the first new gate that names it; a second one is inserted and
  // meets the unique key.
  std::vector<std::optional<Uuid>> kept_as(gates.size());
  // Parallel to `before`, while kept_as is parallel to `gates`; the two are indexed by j and i and
  // must not be mixed up.
  std::vector<bool> kept(before->size(), false);
  for (std::size_t i = 0; i < gates.size(); ++i) {
    for (std::size_t j = 0; j < before->size(); ++j) {
      // Without the kept test, two new gates with the same three texts would both update one row,
      // and the later would overwrite the earlier unnoticed.
      if (!kept[j] && names_same_canary_gate((*before)[j], gates[i])) {
        kept[j] = true;
        kept_as[i] = (*before)[j].id;
        break;
      }
    }
  }
  // Whatever no new gate claimed. With an empty `gates` that is every stored gate, so an empty
  // list clears the stage.
  std::vector<Uuid> dropped;
  for (std::size_t j = 0; j < before->size(); ++j) {
    if (!kept[j]) dropped.push_back((*before)[j].id);
  }
  // Dropped first, so that nothing a new gate inserts can meet a gate on its way out.
  if (!dropped.empty()) {
    if (auto deleted = canary_logged(tx.exec(kDeleteCanaryGatesSql, stage_id, dropped)); !deleted) {
      return fail(std::move(deleted).error());
    }
  }

  // The stored gates were decoded before any write, so they still show the old values. `before` is
  // moved from here on; the loop below needs only kept_as, which holds its own copies of the ids.
  CanaryReplacement replacement{.before = std::move(*before), .after = {}};
  replacement.after.reserve(gates.size());
  for (std::size_t i = 0; i < gates.size(); ++i) {
    const NewCanaryGate& gate = gates[i];
    // A kept gate is addressed by its id alone, and its naming texts are not sent because they
    // already match. Its feature and environment are rewritten from the call's arguments. Both
    // branches return the stored row, so "after" shows what the database holds, including its
    // times.
    auto written =
        kept_as[i]
            ? decode_written_canary_gate(tx.exec(
                  kUpdateCanaryGateSql, *kept_as[i], feature_id, environment_id, gate.direction,
                  gate.threshold_pct, gate.min_sample_size, gate.window_minutes,
                  gate.auto_rollback_on_fail, gate.rollback_in_minutes, gate.enabled))
            : decode_written_canary_gate(tx.exec(
                  kInsertCanaryGateSql, stage_id, feature_id, environment_id, gate.metric_key,
                  gate.baseline_variant, gate.canary_variant, gate.direction, gate.threshold_pct,
                  gate.min_sample_size, gate.window_minutes, gate.auto_rollback_on_fail,
                  gate.rollback_in_minutes, gate.enabled));
    if (!written) return fail(std::move(written).error());
    replacement.after.push_back(std::move(*written));
  }
  return replacement;
}

}  // namespace

nlohmann::json canary_gate_image(const CanaryGate& gate) {
  // Each threshold or rollback choice wraps both branches in json because the conditional operator
  // needs one common type. JSON has no number for infinity or NaN, hence the null for a threshold
  // that is not finite.
  return nlohmann::json{
      {"id", gate.id.to_string()},
      {"stageId", gate.stage_id.to_string()},
      {"featureId", gate.feature_id.to_string()},
      {"environmentId", gate.environment_id.to_string()},
      {"metricKey", gate.metric_key},
      {"baselineVariant", gate.baseline_variant},
      {"canaryVariant", gate.canary_variant},
      {"direction", gate.direction},
      {"thresholdPct", std::isfinite(gate.threshold_pct) ? nlohmann::json(gate.threshold_pct)
                                                         : nlohmann::json(nullptr)},
      {"minSampleSize", gate.min_sample_size},
      {"windowMinutes", gate.window_minutes},
      {"autoRollbackOnFail", gate.auto_rollback_on_fail},
      {"rollbackInMinutes", gate.rollback_in_minutes ? nlohmann::json(*gate.rollback_in_minutes)
                                                     : nlohmann::json(nullptr)},
      {"enabled", gate.enabled},
      {"createdAt", format_rfc3339(gate.created_at, Rfc3339Style::Z)},
      {"updatedAt", format_rfc3339(gate.updated_at, Rfc3339Style::Z)},
  };
}

CanaryRepository::CanaryRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

// The order is begin, replace, activity, commit. Every failure returns before or at the commit, so
// the gate changes and the activity row stand or fall together.
Result<std::vector<CanaryGate>> CanaryRepository::replace_gates(
    const Uuid& stage_id, const Uuid& feature_id, const Uuid& environment_id,
    const std::vector<NewCanaryGate>& gates, std::optional<NewActivity> activity) const {
  auto tx = pool_->begin();
  if (!tx) {
    // Logged by hand because canary_logged takes only query results, and beginning a transaction
    // yields another type. The commit below does the same.
    if (tx.error().kind() == ErrorKind::DatabaseError) log_failure(tx.error().database_failure());
    return fail(std::move(tx).error());
  }
  auto replaced = replace_canary_gates_in(*tx, stage_id, feature_id, environment_id, gates);
  if (!replaced) return fail(std::move(replaced).error());
  if (activity) {
    // Only absent metadata becomes an object. Metadata that is present but holds JSON null is not
    // an object and is left alone by the next test.
    if (!activity->metadata) activity->metadata = nlohmann::json::object();
    // Assigning by a text key throws on a JSON array, string or number, so other kinds must not
    // reach these lines.
    if (activity->metadata->is_object()) {
      (*activity->metadata)["before"] = canary_gate_images(replaced->before);
      (*activity->metadata)["after"] = canary_gate_images(replaced->after);
    }
    // Logged by the activity store itself.
    if (auto written = insert_activity_row(*tx, std::move(*activity)); !written) {
      return fail(std::move(written).error());
    }
  }
  // Nothing is answered until the commit succeeds, so a caller never receives gates that were not
  // stored.
  if (auto committed = tx->commit(); !committed) {
    if (committed.error().kind() == ErrorKind::DatabaseError) {
      log_failure(committed.error().database_failure());
    }
    return fail(std::move(committed).error());
  }
  // The activity got images built as separate JSON values, so the gates themselves can be moved
  // out.
  return std::move(replaced->after);
}

Result<std::vector<CanaryGate>> CanaryRepository::list_stage_gates(const Uuid& stage_id) const {
  return decode_canary_gate_rows(pool_->exec(kStageCanaryGatesSql, stage_id));
}

Result<std::optional<CanaryGate>> CanaryRepository::get_gate(const Uuid& gate_id) const {
  auto gates = decode_canary_gate_rows(pool_->exec(kCanaryGateSql, gate_id));
  if (!gates) return fail(std::move(gates).error());
  // An unknown id is a success holding no gate, which keeps it apart from a failed query.
  if (gates->empty()) return std::optional<CanaryGate>();
  return std::optional<CanaryGate>(std::move(gates->front()));
}

Result<std::vector<CanaryGate>> CanaryRepository::list_enabled_gates() const {
  return decode_canary_gate_rows(pool_->exec(kEnabledCanaryGatesSql));
}

Result<CanaryGateResult> CanaryRepository::insert_gate_result(
    const NewCanaryGateResult& result) const {
  // Stored as given: the pass mark, the regression and the threshold are not compared with each
  // other or with the gate here. The threshold is kept per result, so a later change to the gate
  // does not alter what an old result was measured against.
  auto rows = canary_logged(
      pool_->exec(kInsertCanaryGateResultSql, result.gate_id, result.feature_id, result.passed,
                  result.reason, result.baseline_sample_size, result.canary_sample_size,
                  result.baseline_value, result.canary_value, result.regression_pct,
                  result.threshold_pct, result.rollback_triggered, result.rollback_error));
  if (!rows) return fail(std::move(rows).error());
  // Tested before decoding, because the code below takes row 0 without looking at the count.
  if (rows->empty()) return fail(no_row_error(std::nullopt));
  return decoded([&] {
    const pqxx::row row = (*rows)[0];
    // Built from the returned row and not from the argument, so the answer carries the stored
    // values. The two measured values and the regression may be NULL and come back as absent,
    // which is different from 0.
    return CanaryGateResult{
        .id = read_uuid(row["id"]),
        .gate_id = read_uuid(row["gate_id"]),
        .feature_id = read_uuid(row["feature_id"]),
        .passed = row["passed"].as<bool>(),
        .reason = read_text(row["reason"]),
        .baseline_sample_size = row["baseline_sample_size"].as<std::int64_t>(),
        .canary_sample_size = row["canary_sample_size"].as<std::int64_t>(),
        .baseline_value = read_optional_double(row["baseline_value"]),
        .canary_value = read_optional_double(row["canary_value"]),
        .regression_pct = read_optional_double(row["regression_pct"]),
        .threshold_pct = row["threshold_pct"].as<double>(),
        .rollback_triggered = row["rollback_triggered"].as<bool>(),
        .rollback_error = read_optional_text(row["rollback_error"]),
        .evaluated_at = read_timestamp(row["evaluated_at"]),
    };
  });
}

// The new repository shares this one's pool and opens none of its own; the shared pointer keeps
// the pool alive while either exists.
std::unique_ptr<CanaryRepository> CanaryRepository::rebind() const {
  return std::make_unique<CanaryRepository>(pool_);
}

}  // namespace quorvel::db
