// Flag stages: reads of one or many flags' stages, and the status writes that keep a stage's
// `enabled` in step with its status.
#include <string>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/flags/feature_repository.hpp"

namespace quorvel::db {
namespace {

// There is no ORDER BY, so a caller that needs the stages in a fixed order sorts them itself, as
// the snapshot builder does. The column list is the same in the other stage queries whose rows go
// through decode_feature_stage_row, so a new column has to be added to each of them.
constexpr std::string_view kStagesOfFeatureSql = R"(
  SELECT id, feature_id, environment_id, order_index, parent_stage_id, position, status, enabled
    FROM features_pipeline_stages WHERE feature_id = $1)";

constexpr std::string_view kStageByIdSql = R"(
  SELECT id, feature_id, environment_id, order_index, parent_stage_id, position, status, enabled
    FROM features_pipeline_stages WHERE id = $1)";

// The cast text `$1::uuid[]` is repeated as an argument in stages_of_features, so the two have to
// change together.
constexpr std::string_view kStagesOfFeaturesSql = R"(
  SELECT id, feature_id, environment_id, order_index, parent_stage_id, position, status, enabled
    FROM features_pipeline_stages WHERE feature_id = ANY($1::uuid[]))";

// Both objects are function-local statics, built once on the first call, with the language
// guarding against concurrent first calls. The text is declared first because the statement is
// built from it.
const PreparedStatement& stages_of_features() {
  static const std::string sql = list_planned_as_few(kStagesOfFeaturesSql, "$1::uuid[]");
  static const PreparedStatement statement{.name = "stages_of_features", .sql = sql};
  return statement;
}

// The same lock that the status UPDATE takes: it orders stage changes without holding up the
// rows that only reference the stage (criteria, context links).
constexpr std::string_view kStageRowLockSql = R"(
  SELECT id, feature_id, environment_id, order_index, parent_stage_id, position, status, enabled
    FROM features_pipeline_stages WHERE id = $1 FOR NO KEY UPDATE)";

constexpr std::string_view kStageExistsSql =
    "SELECT id FROM features_pipeline_stages WHERE id = $1";

// Takes the same lock as kStageRowLockSql but returns just the id, for callers that need the stage
// to exist and hold still without reading its columns.
constexpr std::string_view kStageLockSql =
    "SELECT id FROM features_pipeline_stages WHERE id = $1 FOR NO KEY UPDATE";

constexpr std::string_view kStageFeatureIdSql = R"(
  SELECT feature_id FROM features_pipeline_stages WHERE id = $1)";

// $2 is NULL where the status keeps the stage's serving as it is, so that the decision and the
// write are one statement and cannot be overtaken by a concurrent change of `enabled`.
constexpr std::string_view kMarkStageRequestedSql = R"(
  UPDATE features_pipeline_stages
     SET status = $1, enabled = COALESCE($2::boolean, enabled), requested_user = $3,
         requested_time = $4, approved_user = NULL, approved_time = NULL
   WHERE id = $5)";

// Unlike a new request, which clears an earlier approval, an approval leaves requested_user and
// requested_time in place, so the row then shows both sides.
constexpr std::string_view kMarkStageApprovedSql = R"(
  UPDATE features_pipeline_stages
     SET status = $1, enabled = COALESCE($2::boolean, enabled), approved_user = $3,
         approved_time = $4
   WHERE id = $5)";

// Forgets both the request and the approval. The stage id is $3 here, not $5 as in the two
// statements above.
constexpr std::string_view kResetStageStatusSql = R"(
  UPDATE features_pipeline_stages
     SET status = $1, enabled = COALESCE($2::boolean, enabled), requested_user = NULL,
         requested_time = NULL, approved_user = NULL, approved_time = NULL
   WHERE id = $3)";

// The order index is the sole sort key, so stages that share an index in different environments
// may come in either order.
constexpr std::string_view kStagesWithEnvironmentNamesSql = R"(
  SELECT s.id, s.environment_id, e.name AS environment_name, s.status
    FROM features_pipeline_stages s
    JOIN environments e ON e.id = s.environment_id
   WHERE s.feature_id = $1
   ORDER BY s.order_index)";

// Whether a stage in this status serves its flag: a deployed stage does, a stage that is not
// (or no longer) deployed does not, and the words in between keep what the stage had.
std::optional<bool> serving_for_stage_status(std::string_view status) {
  // The comparison is exact. A word in another letter case matches none of these and falls through
  // to the last return, which leaves `enabled` as stored.
  if (status == db_text(StageStatus::Deployed)) return true;
  if (status == db_text(StageStatus::NotDeployed) || status == db_text(StageStatus::Rollbacked)) {
    return false;
  }
  // Bound as NULL, so COALESCE in the status statements picks the stored `enabled`.
  return std::nullopt;
}

// Shared tail of the stage reads: a failed statement or a row that cannot be decoded becomes an
// error, while a query that matches nothing gives an empty list. Callers looking for a single
// stage have to test for that empty list themselves.
Result<std::vector<FeatureStageRow>> read_stage_rows(Result<pqxx::result> outcome) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    std::vector<FeatureStageRow> stages;
    stages.reserve(rows->size());
    for (const auto& row : *rows) stages.push_back(decode_feature_stage_row(row));
    return stages;
  });
}

// False means that no stage has the given id; it is not an error, so callers have to look at the
// value as well as at the Result. PostgreSQL counts a matched row as affected even if its values
// stay the same, so repeating a status still gives true.
Result<bool> one_stage_changed(Result<pqxx::result> outcome) {
  auto changed = mapped(std::move(outcome));
  if (!changed) return std::unexpected(changed.error());
  return changed->affected_rows() == 1;
}

}  // namespace

Result<std::vector<FeatureStageRow>> FeatureRepository::list_feature_stages(
    const Uuid& feature_id) const {
  return list_feature_stages_in_transaction(*pool_, feature_id);
}

// A missing stage is a successful result holding an empty optional; an error means that the read
// itself failed.
Result<std::optional<FeatureStageRow>> FeatureRepository::get_stage(const Uuid& stage_id) const {
  auto stages = read_stage_rows(pool_->exec(kStageByIdSql, stage_id));
  if (!stages) return std::unexpected(stages.error());
  if (stages->empty()) return std::optional<FeatureStageRow>();
  return std::optional<FeatureStageRow>(std::move(stages->front()));
}

// A flag without stages gets no entry in the result, because entries are created from the rows
// found. Callers should treat a missing key as "no stages".
Result<StagesByFeature> FeatureRepository::list_stages_of_features(
    std::span<const Uuid> feature_ids) const {
  // With no ids there is nothing to find, so the database is not asked.
  if (feature_ids.empty()) return StagesByFeature();
  auto stages = read_stage_rows(
      exec_for_ids(*pool_, kStagesOfFeaturesSql, stages_of_features, feature_ids.size(),
                   std::vector<Uuid>(feature_ids.begin(), feature_ids.end())));
  if (!stages) return std::unexpected(stages.error());
  StagesByFeature by_feature;
  // The map entry is found, with its key copied, before push_back moves the stage's contents out.
  for (auto& stage : *stages) by_feature[stage.feature_id].push_back(std::move(stage));
  return by_feature;
}

Result<std::optional<Uuid>> FeatureRepository::get_stage_feature_id(const Uuid& stage_id) const {
  auto rows = mapped(pool_->exec(kStageFeatureIdSql, stage_id));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Uuid>();
  return decoded([&] { return std::optional<Uuid>(read_uuid((*rows)[0][0])); });
}

// Runs on the pool, outside any transaction the caller has open. Code that must change the status
// together with other rows calls mark_stage_requested_in with its own transaction.
Result<bool> FeatureRepository::mark_stage_requested(const Uuid& stage_id, std::string_view status,
                                                     const Uuid& requested_user,
                                                     Timestamp requested_time) const {
  return mark_stage_requested_in(*pool_, stage_id, status, requested_user, requested_time);
}

Result<bool> FeatureRepository::mark_stage_approved(const Uuid& stage_id, std::string_view status,
                                                    const Uuid& approved_user) const {
  return mark_stage_approved_in(*pool_, stage_id, status, approved_user);
}

// Parameters are bound by position: status $1, serving $2, user $3, time $4, stage $5. Clearing
// the approval in the same statement means that an approval given for an earlier request does not
// carry over to this one.
Result<bool> mark_stage_requested_in(Executor& executor, const Uuid& stage_id,
                                     std::string_view status, const Uuid& requested_user,
                                     Timestamp requested_time) {
  return one_stage_changed(executor.exec(kMarkStageRequestedSql, status,
                                         serving_for_stage_status(status), requested_user,
                                         requested_time, stage_id));
}

// The approval time is taken from this process's clock, whereas a request's time is passed in. A
// nil user is stored as NULL, so an approval without a person has a time but no approver.
Result<bool> mark_stage_approved_in(Executor& executor, const Uuid& stage_id,
                                    std::string_view status, const Uuid& approved_user) {
  const Timestamp approved_time = now();
  const std::optional<Uuid> approver =
      approved_user.is_nil() ? std::nullopt : std::optional<Uuid>(approved_user);
  return one_stage_changed(executor.exec(kMarkStageApprovedSql, status,
                                         serving_for_stage_status(status), approver, approved_time,
                                         stage_id));
}

Result<bool> FeatureRepository::reset_stage_status(const Uuid& stage_id,
                                                   std::string_view status) const {
  return reset_stage_status_in(*pool_, stage_id, status);
}

Result<bool> reset_stage_status_in(Executor& executor, const Uuid& stage_id,
                                   std::string_view status) {
  return one_stage_changed(
      executor.exec(kResetStageStatusSql, status, serving_for_stage_status(status), stage_id));
}

// Takes an Executor, so it also serves plain pool reads, as list_feature_stages does. Given a
// transaction, it sees that transaction's own uncommitted stage changes.
Result<std::vector<FeatureStageRow>> list_feature_stages_in_transaction(Executor& tx,
                                                                        const Uuid& feature_id) {
  return read_stage_rows(tx.exec(kStagesOfFeatureSql, feature_id));
}

// The row stays locked until the transaction ends, so a decision based on the returned status
// holds for the write that follows. Under PostgreSQL's default isolation, a call that had to wait
// returns the row as the other transaction left it. For a missing stage it returns an empty
// optional and locks nothing.
Result<std::optional<FeatureStageRow>> lock_stage_row(Tx& tx, const Uuid& stage_id) {
  auto stages = read_stage_rows(tx.exec(kStageRowLockSql, stage_id));
  if (!stages) return std::unexpected(stages.error());
  if (stages->empty()) return std::optional<FeatureStageRow>();
  return std::optional<FeatureStageRow>(std::move(stages->front()));
}

// A missing stage is an error here, unlike in lock_stage_row. The lock lasts as long as the
// transaction the statement runs in, so `lock` is of use when the executor is a transaction that
// goes on to write.
Result<void> require_feature_stage(Executor& executor, const Uuid& stage_id, bool lock) {
  auto rows = mapped(executor.exec(lock ? kStageLockSql : kStageExistsSql, stage_id));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return fail(ServiceError::not_found(stage_id));
  return {};
}

// The columns are read by name, so the aliases in the query and the names here have to agree.
// Reading a value can throw, and the catch turns that into an error of the Result instead of
// letting the exception escape.
Result<std::vector<StageEnvironmentRow>> list_stages_with_environment_names(
    Tx& tx, const Uuid& feature_id) {
  auto rows = tx.exec(kStagesWithEnvironmentNamesSql, feature_id);
  if (!rows) return std::unexpected(rows.error());
  try {
    std::vector<StageEnvironmentRow> stages;
    stages.reserve(rows->size());
    for (const auto& row : *rows) {
      stages.push_back(StageEnvironmentRow{
          .id = read_uuid(row["id"]),
          .environment_id = read_uuid(row["environment_id"]),
          .environment_name = read_text(row["environment_name"]),
          .status = read_text(row["status"]),
      });
    }
    return stages;
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
}

}  // namespace quorvel::db
