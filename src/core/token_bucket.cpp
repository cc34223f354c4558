/*
 * Decides whether a caller may spend cells and how long a refused one waits, with one atomic
 * integer as the whole state of a bucket. Quota::of turns a rate into intervals, and the take and
 * peek functions compare the state with the time passed in, so calls on one bucket must read the
 * same clock. IdCells hashes an id to a shard and finds its state in that shard's map. Locks cover
 * the map lookup; the state itself changes by compare-and-swap outside them.
 */
#include "core/token_bucket.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "core/saturating.hpp"

namespace quorvel {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerMinute = 60'000'000'000;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kMaxNanos = std::numeric_limits<std::int64_t>::max();

// Each shift-xor and each multiplication by an odd constant can be undone, so different inputs
// give different outputs. The right shifts carry high bits down to the low ones, which the shard
// mask reads.
std::uint64_t mix(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  value ^= value >> 33;
  return value;
}

}  // namespace

std::chrono::steady_clock::time_point limiter_now(const LimiterClock& clock) {
  return clock ? clock() : std::chrono::steady_clock::now();
}

std::int64_t limiter_now_ns(const LimiterClock& clock) {
  return std::chrono::duration_cast<nanoseconds>(limiter_now(clock).time_since_epoch()).count();
}

std::uint64_t retry_after_seconds(nanoseconds wait) {
  const std::int64_t count = wait.count();
  if (count <= 0) return 1;
  // The division rounds down and the remainder test rounds up: 1.2 s gives 1, then 2, while
  // exactly 2 s stays 2.
  std::uint64_t seconds = static_cast<std::uint64_t>(count / kNanosPerSecond);
  if (count % kNanosPerSecond != 0) ++seconds;
  return std::max<std::uint64_t>(seconds, 1);
}

// For 100 per minute and a burst of 100, the interval is 600 ms and the tolerance 600 ms × 99 =
// 59.4 s. A rate above one cell per nanosecond is capped, which keeps the interval from becoming
// 0.
Quota Quota::of(std::uint64_t per_minute, std::uint64_t burst) {
  per_minute = std::max<std::uint64_t>(per_minute, 1);
  burst = std::max<std::uint64_t>(burst, 1);
  Quota quota;
  quota.emission_ns = std::max<std::int64_t>(
      kNanosPerMinute /
          static_cast<std::int64_t>(std::min<std::uint64_t>(per_minute, kNanosPerMinute)),
      1);
  std::int64_t tolerance = 0;
  if (__builtin_mul_overflow(quota.emission_ns, static_cast<std::int64_t>(burst - 1), &tolerance)) {
    tolerance = kMaxNanos;
  }
  quota.tolerance_ns = tolerance;
  return quota;
}

std::uint32_t saturating_quota(std::uint64_t value, std::uint64_t factor) {
  value = std::max<std::uint64_t>(value, 1);
  factor = std::max<std::uint64_t>(factor, 1);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Dividing first avoids a 64-bit overflow in the product. With factor 10 the largest value that
  // passes is 429,496,729; one more returns the maximum.
  if (value > kMax / factor) return static_cast<std::uint32_t>(kMax);
  return static_cast<std::uint32_t>(std::min(value * factor, kMax));
}

std::optional<nanoseconds> peek_cell(const CellState& state, const Quota& quota,
                                     std::int64_t now_ns) {
  // Allowed while TAT − τ ≤ now; written this way round so that a huge τ cannot underflow.
  const std::int64_t tat = state.load(std::memory_order_acquire);
  // Agrees with take_cells for a single cell: there one interval is added to both sides of the
  // comparison, here it is left out of both.
  const std::int64_t latest = saturating_add(now_ns, quota.tolerance_ns);
  if (tat > latest) return nanoseconds(tat - latest);
  return std::nullopt;
}

std::optional<nanoseconds> take_cells(CellState& state, const Quota& quota, std::uint64_t count,
                                      std::int64_t now_ns) {
  if (count == 0) return std::nullopt;
  std::int64_t increment = 0;
  // The range test must come first, because a larger count would turn negative in the cast.
  if (count > static_cast<std::uint64_t>(kMaxNanos) ||
      __builtin_mul_overflow(quota.emission_ns, static_cast<std::int64_t>(count), &increment)) {
    increment = kMaxNanos;
  }
  // The cells fit while the TAT they leave behind, less one interval, is within τ of now.
  const std::int64_t latest =
      saturating_add(saturating_add(now_ns, quota.tolerance_ns), quota.emission_ns);
  std::int64_t tat = state.load(std::memory_order_acquire);
  for (;;) {
    // Starting from now when the TAT is in the past keeps an idle bucket from saving up more than
    // its burst. With T = 600 ms and a burst of 3, latest is now + 1800 ms: three immediate cells
    // move the TAT to now + 600, 1200 and 1800 ms, and a fourth would need 2400, so it waits 600
    // ms.
    const std::int64_t next = saturating_add(std::max(tat, now_ns), increment);
    // A refusal leaves the state unchanged, so repeated refused calls don't lengthen the wait.
    if (next > latest) return nanoseconds(next - latest);
    // A failed exchange, which the weak form may also report spuriously, reloads tat, so the next
    // round judges the newest state.
    if (state.compare_exchange_weak(tat, next, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      return std::nullopt;
    }
  }
}

std::optional<nanoseconds> take_cell(CellState& state, const Quota& quota, std::int64_t now_ns) {
  return take_cells(state, quota, 1, now_ns);
}

void give_back_cell(CellState& state, const Quota& quota) {
  std::int64_t tat = state.load(std::memory_order_acquire);
  // Never below 0, the state of a fresh key.
  while (!state.compare_exchange_weak(tat, std::max<std::int64_t>(tat - quota.emission_ns, 0),
                                      std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

std::uint64_t limiter_seed() {
  // A function-local static is initialised once even when threads race here, so all tables in the
  // process share one seed.
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  return seed;
}

std::uint64_t limiter_hash(std::uint64_t seed, const std::uint8_t* data, std::size_t size) {
  // The size goes into the start value because a short last chunk is filled up with zeros: without
  // it, "a" and "a" followed by a zero byte would hash alike.
  std::uint64_t hash = mix(seed ^ size);
  for (std::size_t offset = 0; offset < size; offset += 8) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, data + offset, std::min<std::size_t>(8, size - offset));
    hash = mix(hash ^ chunk);
  }
  return hash;
}

std::size_t limiter_shard_count() {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. Six
  // processors give 24, rounded up to 32 shards.
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  return std::bit_ceil(processors * 4);
}

std::size_t limiter_shard_index(std::uint64_t hash, std::size_t shards) {
  // The shard takes other bits than the map buckets inside it.
  return static_cast<std::size_t>(mix(hash + 0x9e3779b97f4a7c15ULL)) & (shards - 1);
}

IdCells::IdCells() : seed_(limiter_seed()) {
  const std::size_t count = limiter_shard_count();
  shards_.reserve(count);
  // A shard holds a mutex and so cannot be moved; the vector keeps pointers instead. It is not
  // changed after construction, which lets shard_of read it without a lock.
  for (std::size_t i = 0; i < count; ++i) shards_.push_back(std::make_unique<Shard>());
}

IdCells::Shard& IdCells::shard_of(const Uuid& id) {
  const auto& bytes = id.bytes();
  return *shards_[limiter_shard_index(limiter_hash(seed_, bytes.data(), bytes.size()),
                                      shards_.size())];
}

// A bucket is never removed, and the map's nodes never move, so the reference outlives the lock.
CellState& IdCells::cell(const Uuid& id) {
  Shard& shard = shard_of(id);
  {
    std::shared_lock lock(shard.mutex);
    if (auto found = shard.cells.find(id); found != shard.cells.end()) return found->second;
  }
  std::unique_lock lock(shard.mutex);
  // Another thread may have added the id between the two locks; try_emplace then keeps that bucket
  // and its TAT and returns it.
  return shard.cells.try_emplace(id, 0).first->second;
}

CellState* IdCells::find(const Uuid& id) {
  Shard& shard = shard_of(id);
  std::shared_lock lock(shard.mutex);
  auto found = shard.cells.find(id);
  return found == shard.cells.end() ? nullptr : &found->second;
}

}  // namespace quorvel
