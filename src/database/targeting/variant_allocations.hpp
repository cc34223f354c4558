// The weighted variant split of a stage criterion, replaced as a whole on a transaction that
// the caller began, or read and written row by row through VariantAllocationRepository. The table
// keeps one allocation per criterion and variant control, each weight within 0..100, and refuses
// (by trigger) any write that brings a criterion's total above 100; such refusals come back as
// DatabaseError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {

struct NewVariantAllocation {
  std::string variant_control;  // as sent, untrimmed
  std::int32_t weight = 0;
  bool operator==(const NewVariantAllocation&) const = default;
};

struct VariantAllocationRow {
  Uuid id;
  Uuid criteria_id;
  std::string variant_control;
  std::int32_t weight = 0;
  Timestamp created_at;  // the time of reading for a NULL column
  Timestamp updated_at;
  bool operator==(const VariantAllocationRow&) const = default;
};

// The same table on pooled connections, committed data only; each replacement in a transaction
// of its own, so that it writes the whole new list or nothing.
class VariantAllocationRepository {
 public:
  explicit VariantAllocationRepository(std::shared_ptr<Pool> pool);

  // By variant control; empty for a criterion without allocations or an id of no criterion.
  Result<std::vector<VariantAllocationRow>> get_allocations_by_criteria(
      const Uuid& criteria_id) const;
  // NotFound carrying the id when there is no such allocation.
  Result<VariantAllocationRow> get_allocation_by_id(const Uuid& allocation_id) const;
  // A control the criterion already has is RecordAlreadyExists "record".
  Result<VariantAllocationRow> create_allocation(const Uuid& criteria_id,
                                                 const NewVariantAllocation& allocation) const;
  // Changes the weight only. NotFound carrying the id when there is no such allocation.
  Result<VariantAllocationRow> update_allocation(const Uuid& allocation_id,
                                                 std::int32_t weight) const;
  // An id of no allocation, or a criterion without any, deletes nothing and succeeds.
  Result<void> delete_allocation(const Uuid& allocation_id) const;
  Result<void> delete_allocations_by_criteria(const Uuid& criteria_id) const;
  // As replace_allocations_in_tx, committed.
  Result<std::vector<VariantAllocationRow>> set_allocations(
      const Uuid& criteria_id, const std::vector<NewVariantAllocation>& allocations) const;

 private:
  std::shared_ptr<Pool> pool_;
};

// Locks the criterion row (FOR NO KEY UPDATE, the lock the weight trigger takes as well) until
// the transaction ends, so that replacements of one criterion's allocations apply one after
// the other, and answers the flag that owns the criterion; none when no criterion has the id.
Result<std::optional<Uuid>> lock_criterion_feature(Tx& tx, const Uuid& criteria_id);

// Deletes every allocation of the criterion and inserts the new ones (fresh ids); answers the
// stored rows in list order.
Result<std::vector<VariantAllocationRow>> replace_allocations_in_tx(
    Tx& tx, const Uuid& criteria_id, const std::vector<NewVariantAllocation>& allocations);

}  // namespace quorvel::db
