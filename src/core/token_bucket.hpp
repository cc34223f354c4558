// The house's token bucket, shared by the request limiters of rest/ and the metric service's
// quota of events.
//
// A bucket follows the generic cell rate algorithm: q cells per minute give an emission interval
// T = 60 s / q, a burst b gives a tolerance of T × (b − 1); the state is one theoretical arrival
// time (TAT) updated by compare-and-swap, so two callers never both take the last cell.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/uuid.hpp"

namespace quorvel {

// Tests hand in a clock they move by hand; production uses the steady clock.
using LimiterClock = std::function<std::chrono::steady_clock::time_point()>;

std::chrono::steady_clock::time_point limiter_now(const LimiterClock& clock);
// The same in nanoseconds since the clock's epoch, as the bucket states count.
std::int64_t limiter_now_ns(const LimiterClock& clock);

// Whole seconds a refused caller is told to wait: rounded up, at least 1.
std::uint64_t retry_after_seconds(std::chrono::nanoseconds wait);

// q cells per minute with a burst of b; both raised to at least 1.
struct Quota {
  std::int64_t emission_ns = 0;   // T
  std::int64_t tolerance_ns = 0;  // τ = T × (b − 1), saturating

  static Quota of(std::uint64_t per_minute, std::uint64_t burst);
  static Quota of(std::uint64_t per_minute) { return of(per_minute, per_minute); }
};

// Products of quotas (10q, 30q, q × factor) saturate at the 32-bit maximum.
std::uint32_t saturating_quota(std::uint64_t value, std::uint64_t factor);

// The state of one bucket: the TAT in nanoseconds of the steady clock, 0 for a fresh key.
using CellState = std::atomic<std::int64_t>;

// Applies the quota at `now_ns`: nullopt when allowed (and the cell taken), else the wait.
std::optional<std::chrono::nanoseconds> take_cell(CellState& state, const Quota& quota,
                                                  std::int64_t now_ns);
// Takes `count` cells at once or none: nullopt when all were free, else the wait until they
// are. More cells than the burst never fit, so the caller refuses such a request itself.
std::optional<std::chrono::nanoseconds> take_cells(CellState& state, const Quota& quota,
                                                   std::uint64_t count, std::int64_t now_ns);
// Undoes one taken cell, for a request that turned out not to count.
void give_back_cell(CellState& state, const Quota& quota);

// What take_cell would answer at `now_ns`, taking nothing.
std::optional<std::chrono::nanoseconds> peek_cell(const CellState& state, const Quota& quota,
                                                  std::int64_t now_ns);

// The hashing behind the keyed tables: keys are hashed with a per-process random seed, so that
// nobody can choose keys that all land in one shard.
std::uint64_t limiter_seed();
std::uint64_t limiter_hash(std::uint64_t seed, const std::uint8_t* data, std::size_t size);
// Four shards per processor, a power of two so a mask picks the shard.
std::size_t limiter_shard_count();
std::size_t limiter_shard_index(std::uint64_t hash, std::size_t shards);

// One bucket per record id, without a limit on the number of ids: for ids that only
// authenticated callers or existing records bring in.
class IdCells {
 public:
  IdCells();
  IdCells(const IdCells&) = delete;
  IdCells& operator=(const IdCells&) = delete;

  // The id's bucket, added fresh the first time; it stays for the life of the table.
  CellState& cell(const Uuid& id);
  // The id's bucket when it has one.
  CellState* find(const Uuid& id);

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Uuid, CellState> cells;
  };
  Shard& shard_of(const Uuid& id);

  std::uint64_t seed_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace quorvel
