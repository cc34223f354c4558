/*
 * Replaces the weighted variants stored for one criterion inside the caller's transaction, and can
 * lock that criterion and look up its feature beforehand. The row lock lasts until the transaction
 * ends, so callers that run lock_criterion_feature first take turns on a criterion; the
 * replacement does not take that lock itself. Nothing is committed here, so the delete and the
 * insert take effect together or not at all.
 */
#include "database/variant_allocations.hpp"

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

// OF c locks the criterion row alone and leaves the stage free; NO KEY UPDATE conflicts with
// itself yet admits the key-share locks of foreign key checks.
constexpr std::string_view kLockCriterionFeatureSql = R"(
  SELECT s.feature_id
    FROM feature_stage_criteria c
    JOIN features_pipeline_stages s ON s.id = c.stage_id
   WHERE c.id = $1
     FOR NO KEY UPDATE OF c)";

constexpr std::string_view kDeleteCriterionAllocationsSql =
    "DELETE FROM variant_allocations WHERE criteria_id = $1";

// unnest pairs the three arrays by place and would pad a shorter one with NULL, so they must have
// equal lengths.
constexpr std::string_view kInsertCriterionAllocationsSql = R"(
  INSERT INTO variant_allocations (id, criteria_id, variant_control, weight)
  SELECT a.id, $2, a.variant_control, a.weight
    FROM unnest($1::uuid[], $3::text[], $4::int[]) AS a(id, variant_control, weight)
  RETURNING id, criteria_id, variant_control, weight, created_at, updated_at)";

Timestamp allocation_time(const pqxx::field& field) {
  return read_optional_timestamp(field).value_or(now());
}

}  // namespace

Result<std::optional<Uuid>> lock_criterion_feature(Tx& tx, const Uuid& criteria_id) {
  log::get(kVariantAllocationsLogTarget)
      ->debug("DB: lock_criterion_feature criteria_id={}", criteria_id.to_string());
  auto rows = mapped(tx.exec(kLockCriterionFeatureSql, criteria_id));
  if (!rows) return std::unexpected(rows.error());
  // Without a matching criterion and stage there is no row, and nothing was locked.
  if (rows->empty()) return std::nullopt;
  return decoded([&] { return std::optional<Uuid>(read_uuid((*rows)[0][0])); });
}

Result<std::vector<VariantAllocationRow>> replace_allocations_in_tx(
    Tx& tx, const Uuid& criteria_id, const std::vector<NewVariantAllocation>& allocations) {
  log::get(kVariantAllocationsLogTarget)
      ->debug("DB: replace_allocations_in_tx criteria_id={}", criteria_id.to_string());
  if (auto deleted = mapped(tx.exec(kDeleteCriterionAllocationsSql, criteria_id)); !deleted) {
    return std::unexpected(deleted.error());
  }
  if (allocations.empty()) return std::vector<VariantAllocationRow>();

  std::vector<Uuid> ids;
  std::vector<std::string> controls;
  std::vector<std::int32_t> weights;
  ids.reserve(allocations.size());
  controls.reserve(allocations.size());
  weights.reserve(allocations.size());
  std::unordered_map<Uuid, std::size_t> position;
  for (const auto& allocation : allocations) {
    // Both arguments are evaluated before the insertion, so size() is still the place of this id:
    // 0 for the first, 1 for the second.
    position.emplace(ids.emplace_back(Uuid::v4()), position.size());
    controls.push_back(allocation.variant_control);
    weights.push_back(allocation.weight);
  }
  auto rows = mapped(tx.exec(kInsertCriterionAllocationsSql, ids, criteria_id, controls, weights));
  if (!rows) return std::unexpected(rows.error());
  // RETURNING promises no order: the rows go back to the places of their ids in the list.
  return decoded([&] {
    std::vector<VariantAllocationRow> stored(allocations.size());
    for (const auto& row : *rows) {
      VariantAllocationRow read{.id = read_uuid(row["id"]),
                                .criteria_id = read_uuid(row["criteria_id"]),
                                .variant_control = read_text(row["variant_control"]),
                                .weight = row["weight"].as<std::int32_t>(),
                                .created_at = allocation_time(row["created_at"]),
                                .updated_at = allocation_time(row["updated_at"])};
      // at() throws for an id that was not sent instead of quietly adding a place.
      stored.at(position.at(read.id)) = std::move(read);
    }
    return stored;
  });
}

}  // namespace quorvel::db
