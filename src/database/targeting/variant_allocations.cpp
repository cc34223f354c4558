/*
 * Reads and writes the variant weights of a criterion with fixed SQL statements, whose rows all
 * pass through one decoder. The repository methods run single statements on the pool, except
 * set_allocations, which begins a transaction, has replace_allocations_in_tx delete and insert the
 * list, and commits. A caller with a transaction of its own calls lock_criterion_feature first,
 * then replace_allocations_in_tx, and commits itself. Database errors are passed up as they come,
 * and no weight is checked here before it is sent.
 */
#include "database/targeting/variant_allocations.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "database/columns.hpp"
#include "database/error_mapping.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kVariantAllocationsLogTarget =
    "cindral_backend::database::variant_allocations";

// OF c limits the lock to the criterion row; the joined stage, read only for its feature_id, stays
// unlocked.
constexpr std::string_view kLockCriterionFeatureSql = R"(
  SELECT s.feature_id
    FROM feature_stage_criteria c
    JOIN features_pipeline_stages s ON s.id = c.stage_id
   WHERE c.id = $1
     FOR NO KEY UPDATE OF c)";

constexpr std::string_view kDeleteCriterionAllocationsSql =
    "DELETE FROM variant_allocations WHERE criteria_id = $1";

// unnest walks the three arrays side by side, so element i of each forms one row, and $2 repeats
// the criterion on every row. The arrays have to be equally long: PostgreSQL fills a shorter one
// up with NULLs.
constexpr std::string_view kInsertCriterionAllocationsSql = R"(
  INSERT INTO variant_allocations (id, criteria_id, variant_control, weight)
  SELECT a.id, $2, a.variant_control, a.weight
    FROM unnest($1::uuid[], $3::text[], $4::int[]) AS a(id, variant_control, weight)
  RETURNING id, criteria_id, variant_control, weight, created_at, updated_at)";

constexpr std::string_view kAllocationsOfCriterionSql = R"(
  SELECT id, criteria_id, variant_control, weight, created_at, updated_at
    FROM variant_allocations WHERE criteria_id = $1
   ORDER BY variant_control)";

constexpr std::string_view kAllocationByIdSql = R"(
  SELECT id, criteria_id, variant_control, weight, created_at, updated_at
    FROM variant_allocations WHERE id = $1)";

constexpr std::string_view kInsertAllocationSql = R"(
  INSERT INTO variant_allocations (id, criteria_id, variant_control, weight)
  VALUES ($1, $2, $3, $4)
  RETURNING id, criteria_id, variant_control, weight, created_at, updated_at)";

// The weight is $1 and the id $2, the reverse of the method's parameters. With no matching row,
// RETURNING yields nothing, which is how a missing allocation shows.
constexpr std::string_view kUpdateAllocationWeightSql = R"(
  UPDATE variant_allocations SET weight = $1, updated_at = CURRENT_TIMESTAMP
   WHERE id = $2
  RETURNING id, criteria_id, variant_control, weight, created_at, updated_at)";

constexpr std::string_view kDeleteAllocationSql = "DELETE FROM variant_allocations WHERE id = $1";

// Each NULL column gets its own clock reading, so two reads of the same row may then compare
// unequal.
Timestamp allocation_time(const pqxx::field& field) {
  return read_optional_timestamp(field).value_or(now());
}

// Columns are found by name, so each statement feeding this has to return all six, in whatever
// order. A NULL weight makes the conversion throw, which is why callers run this inside decoded.
VariantAllocationRow decode_allocation_row(const pqxx::row& row) {
  return VariantAllocationRow{.id = read_uuid(row["id"]),
                              .criteria_id = read_uuid(row["criteria_id"]),
                              .variant_control = read_text(row["variant_control"]),
                              .weight = row["weight"].as<std::int32_t>(),
                              .created_at = allocation_time(row["created_at"]),
                              .updated_at = allocation_time(row["updated_at"])};
}

// The id is the one a missing row is reported with; an insert passes none, since it looks for no
// existing row.
Result<VariantAllocationRow> one_allocation_row(Result<pqxx::result> outcome,
                                                std::optional<Uuid> allocation_id) {
  auto row = one_row(std::move(outcome), allocation_id);
  if (!row) return std::unexpected(row.error());
  return decoded([&] { return decode_allocation_row(*row); });
}

std::shared_ptr<spdlog::logger> allocations_log() { return log::get(kVariantAllocationsLogTarget); }

}  // namespace

Result<std::optional<Uuid>> lock_criterion_feature(Tx& tx, const Uuid& criteria_id) {
  log::get(kVariantAllocationsLogTarget)
      ->debug("DB: lock_criterion_feature criteria_id={}", criteria_id.to_string());
  auto rows = mapped(tx.exec(kLockCriterionFeatureSql, criteria_id));
  if (!rows) return std::unexpected(rows.error());
  // An unknown criterion is a success without a value, so callers have to tell it apart from an
  // error.
  if (rows->empty()) return std::nullopt;
  return decoded([&] { return std::optional<Uuid>(read_uuid((*rows)[0][0])); });
}

// The deletion has to come first. With A 50 and B 50 stored, inserting A 70 and B 30 beforehand
// would repeat both controls and bring the total to 200, which the table refuses. After a failed
// statement PostgreSQL accepts no more work in the transaction, so the caller has to give it up.
Result<std::vector<VariantAllocationRow>> replace_allocations_in_tx(
    Tx& tx, const Uuid& criteria_id, const std::vector<NewVariantAllocation>& allocations) {
  log::get(kVariantAllocationsLogTarget)
      ->debug("DB: replace_allocations_in_tx criteria_id={}", criteria_id.to_string());
  if (auto deleted = mapped(tx.exec(kDeleteCriterionAllocationsSql, criteria_id)); !deleted) {
    return std::unexpected(deleted.error());
  }
  // An empty list is a valid replacement that just clears the criterion; no insert is sent.
  if (allocations.empty()) return std::vector<VariantAllocationRow>();

  std::vector<Uuid> ids;
  std::vector<std::string> controls;
  std::vector<std::int32_t> weights;
  ids.reserve(allocations.size());
  controls.reserve(allocations.size());
  weights.reserve(allocations.size());
  std::unordered_map<Uuid, std::size_t> position;
  for (const auto& allocation : allocations) {
    // The map's size before the insertion equals the index of this allocation: the first id maps
    // to 0, the second to 1.
    position.emplace(ids.emplace_back(Uuid::v4()), position.size());
    controls.push_back(allocation.variant_control);
    weights.push_back(allocation.weight);
  }
  auto rows = mapped(tx.exec(kInsertCriterionAllocationsSql, ids, criteria_id, controls, weights));
  if (!rows) return std::unexpected(rows.error());
  // RETURNING promises no order: the rows go back to the places of their ids in the list.
  return decoded([&] {
    // Sized in full up front, so that rows can be placed in any order. For the list A 60, B 40, a
    // B row that comes back first goes to place 1 and A to place 0.
    std::vector<VariantAllocationRow> stored(allocations.size());
    for (const auto& row : *rows) {
      VariantAllocationRow read = decode_allocation_row(row);
      // std::move is only a cast here, so read.id is still intact when the place is looked up.
      stored.at(position.at(read.id)) = std::move(read);
    }
    return stored;
  });
}

VariantAllocationRepository::VariantAllocationRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<std::vector<VariantAllocationRow>> VariantAllocationRepository::get_allocations_by_criteria(
    const Uuid& criteria_id) const {
  allocations_log()->debug("DB: get_allocations_by_criteria criteria_id={}",
                           criteria_id.to_string());
  auto rows = mapped(pool_->exec(kAllocationsOfCriterionSql, criteria_id));
  if (!rows) return std::unexpected(rows.error());
  // The list is built inside decoded, so a row that cannot be read fails the whole call instead of
  // leaving a gap.
  return decoded([&] {
    std::vector<VariantAllocationRow> allocations;
    allocations.reserve(rows->size());
    for (const auto& row : *rows) allocations.push_back(decode_allocation_row(row));
    return allocations;
  });
}

Result<VariantAllocationRow> VariantAllocationRepository::get_allocation_by_id(
    const Uuid& allocation_id) const {
  allocations_log()->debug("DB: get_allocation_by_id allocation_id={}", allocation_id.to_string());
  return one_allocation_row(pool_->exec(kAllocationByIdSql, allocation_id), allocation_id);
}

Result<VariantAllocationRow> VariantAllocationRepository::create_allocation(
    const Uuid& criteria_id, const NewVariantAllocation& allocation) const {
  allocations_log()->info("DB: create_allocation criteria_id={} variant={} weight={}",
                          criteria_id.to_string(), allocation.variant_control, allocation.weight);
  return one_allocation_row(pool_->exec(kInsertAllocationSql, Uuid::v4(), criteria_id,
                                        allocation.variant_control, allocation.weight),
                            std::nullopt);
}

// Sends no read beforehand: the UPDATE's returned row serves both as the answer and as proof that
// the allocation exists.
Result<VariantAllocationRow> VariantAllocationRepository::update_allocation(
    const Uuid& allocation_id, std::int32_t weight) const {
  allocations_log()->info("DB: update_allocation allocation_id={} weight={}",
                          allocation_id.to_string(), weight);
  return one_allocation_row(pool_->exec(kUpdateAllocationWeightSql, weight, allocation_id),
                            allocation_id);
}

Result<void> VariantAllocationRepository::delete_allocation(const Uuid& allocation_id) const {
  allocations_log()->info("DB: delete_allocation allocation_id={}", allocation_id.to_string());
  // The number of deleted rows is not looked at, so repeating a deletion succeeds too.
  auto deleted = mapped(pool_->exec(kDeleteAllocationSql, allocation_id));
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

Result<void> VariantAllocationRepository::delete_allocations_by_criteria(
    const Uuid& criteria_id) const {
  allocations_log()->info("DB: delete_allocations_by_criteria criteria_id={}",
                          criteria_id.to_string());
  auto deleted = mapped(pool_->exec(kDeleteCriterionAllocationsSql, criteria_id));
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

Result<std::vector<VariantAllocationRow>> VariantAllocationRepository::set_allocations(
    const Uuid& criteria_id, const std::vector<NewVariantAllocation>& allocations) const {
  allocations_log()->info("DB: set_allocations criteria_id={} count={}", criteria_id.to_string(),
                          allocations.size());
  auto tx = pool_->begin();
  if (!tx) return std::unexpected(tx.error());
  auto stored = replace_allocations_in_tx(*tx, criteria_id, allocations);
  // Leaves before the commit, so the deletion that already ran does not take effect without its
  // insert.
  if (!stored) return stored;
  // The rows are answered only once the commit has succeeded; until then they are provisional.
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return stored;
}

}  // namespace quorvel::db
