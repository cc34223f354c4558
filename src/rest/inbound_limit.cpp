#include "rest/inbound_limit.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "core/log.hpp"

namespace quorvel::rest {
namespace {

using std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr std::int64_t kNanosPerMinute = 60'000'000'000;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kMaxNanos = std::numeric_limits<std::int64_t>::max();
constexpr std::chrono::seconds kLogInterval{60};

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMaxNanos : sum;
}

TimePoint now_of(const LimiterClock& clock) {
  return clock ? clock() : std::chrono::steady_clock::now();
}

std::int64_t nanos_of(const LimiterClock& clock) {
  return std::chrono::duration_cast<nanoseconds>(now_of(clock).time_since_epoch()).count();
}

// Keys of the tables are hashed with a per-process random seed, so that nobody can choose
// addresses that all land in one shard.
std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  return seed;
}

std::uint64_t mix(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  value ^= value >> 33;
  return value;
}

std::uint64_t hash_bytes(std::uint64_t seed, const std::uint8_t* data, std::size_t size) {
  std::uint64_t hash = mix(seed ^ size);
  for (std::size_t offset = 0; offset < size; offset += 8) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, data + offset, std::min<std::size_t>(8, size - offset));
    hash = mix(hash ^ chunk);
  }
  return hash;
}

// Four shards per processor, a power of two so a mask picks the shard.
std::size_t shard_count() {
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  return std::bit_ceil(processors * 4);
}

std::size_t shard_index(std::uint64_t hash, std::size_t shards) {
  // The shard takes other bits than the map buckets inside it.
  return static_cast<std::size_t>(mix(hash + 0x9e3779b97f4a7c15ULL)) & (shards - 1);
}

}  // namespace

std::uint64_t retry_after_seconds(nanoseconds wait) {
  const std::int64_t count = wait.count();
  if (count <= 0) return 1;
  std::uint64_t seconds = static_cast<std::uint64_t>(count / kNanosPerSecond);
  if (count % kNanosPerSecond != 0) ++seconds;
  return std::max<std::uint64_t>(seconds, 1);
}

ApiError rate_limited(nanoseconds wait) {
  return ApiError::too_many_requests(retry_after_seconds(wait));
}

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
  if (value > kMax / factor) return static_cast<std::uint32_t>(kMax);
  return static_cast<std::uint32_t>(std::min(value * factor, kMax));
}

namespace {

// Allowed while TAT − τ ≤ now; written this way round so that a huge τ cannot underflow.
std::optional<nanoseconds> wait_of(std::int64_t tat, const Quota& quota, std::int64_t now_ns) {
  const std::int64_t latest = saturating_add(now_ns, quota.tolerance_ns);
  if (tat > latest) return nanoseconds(tat - latest);
  return std::nullopt;
}

}  // namespace

std::optional<nanoseconds> peek_cell(const CellState& state, const Quota& quota,
                                     std::int64_t now_ns) {
  return wait_of(state.load(std::memory_order_acquire), quota, now_ns);
}

std::optional<nanoseconds> take_cell(CellState& state, const Quota& quota, std::int64_t now_ns) {
  std::int64_t tat = state.load(std::memory_order_acquire);
  for (;;) {
    if (auto wait = wait_of(tat, quota, now_ns)) return wait;
    const std::int64_t next = saturating_add(std::max(tat, now_ns), quota.emission_ns);
    if (state.compare_exchange_weak(tat, next, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      return std::nullopt;
    }
  }
}

void give_back_cell(CellState& state, const Quota& quota) {
  std::int64_t tat = state.load(std::memory_order_acquire);
  // Never below 0, the state of a fresh key.
  while (!state.compare_exchange_weak(tat, std::max<std::int64_t>(tat - quota.emission_ns, 0),
                                      std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

// ---------------------------------------------------------------------------------------------
// Address table

std::size_t AddressTable::KeyHash::operator()(const Key& key) const noexcept {
  return static_cast<std::size_t>(hash_bytes(seed, key.bytes.data(), key.bytes.size()));
}

AddressTable::AddressTable(Quota quota, Granularity granularity)
    : quota_(quota), granularity_(granularity), hash_{process_seed()} {
  const std::size_t count = shard_count();
  shards_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) shards_.push_back(std::make_unique<Shard>(hash_));
}

AddressTable::Key AddressTable::normalise(const config::IpAddress& address) const {
  const config::IpAddress canonical = address.to_ipv4_mapped().value_or(address);
  const auto bytes = canonical.bytes();
  Key key;
  if (canonical.is_v4()) {
    key.bytes[0] = 4;
    std::copy_n(bytes.begin(), 4, key.bytes.begin() + 1);
  } else {
    key.bytes[0] = 6;
    const std::size_t kept = granularity_ == Granularity::Slash48 ? 6 : 8;
    std::copy_n(bytes.begin(), kept, key.bytes.begin() + 1);
  }
  return key;
}

AddressTable::Shard& AddressTable::shard_of(const Key& key) {
  return *shards_[shard_index(hash_(key), shards_.size())];
}

bool AddressTable::reserve_slot() {
  std::size_t current = size_.load();
  while (current < kMaxKeys) {
    if (size_.compare_exchange_weak(current, current + 1)) return true;
  }
  return false;
}

void AddressTable::sweep(std::int64_t now_ns) {
  // A key whose TAT lies an emission interval in the past is back to a full burst: forgetting
  // it changes nothing for its next request.
  const std::int64_t idle_before = now_ns - quota_.emission_ns;
  for (auto& shard : shards_) {
    std::unique_lock lock(shard->mutex);
    const auto removed = std::erase_if(shard->cells, [&](const auto& entry) {
      return entry.second.load(std::memory_order_acquire) <= idle_before;
    });
    size_.fetch_sub(removed);
  }
}

AddressCheck AddressTable::check(const std::optional<config::IpAddress>& address,
                                 std::int64_t now_ns, nanoseconds& wait, LimitUse use) {
  if (!address) return AddressCheck::Untracked;
  const Key key = normalise(*address);
  Shard& shard = shard_of(key);

  const auto apply = [&](CellState& state) {
    const auto refused =
        use == LimitUse::Take ? take_cell(state, quota_, now_ns) : peek_cell(state, quota_, now_ns);
    if (refused) {
      wait = *refused;
      return AddressCheck::Refused;
    }
    return AddressCheck::Tracked;
  };

  {
    std::shared_lock lock(shard.mutex);
    if (auto found = shard.cells.find(key); found != shard.cells.end()) return apply(found->second);
  }
  if (use == LimitUse::Peek) {
    return size_.load() < kMaxKeys ? AddressCheck::Tracked : AddressCheck::Untracked;
  }

  if (size_.load() >= kMaxKeys) {
    const std::uint64_t previous = overflows_.fetch_add(1);
    if (previous % kSweepEvery != 0) return AddressCheck::Untracked;
    sweep(now_ns);
    if (size_.load() >= kMaxKeys) return AddressCheck::Untracked;
  }

  std::unique_lock lock(shard.mutex);
  if (auto found = shard.cells.find(key); found != shard.cells.end()) return apply(found->second);
  // Another thread may have taken the last free key meanwhile.
  if (!reserve_slot()) return AddressCheck::Untracked;
  auto [inserted, _] = shard.cells.try_emplace(key, 0);
  return apply(inserted->second);
}

// ---------------------------------------------------------------------------------------------
// Address limiters

AddressLimiter::AddressLimiter(std::uint32_t per_minute, LimiterClock clock)
    : networks_(Quota::of(saturating_quota(per_minute, 10)), AddressTable::Granularity::Slash48),
      addresses_(Quota::of(std::max<std::uint32_t>(per_minute, 1)),
                 AddressTable::Granularity::Full),
      global_(Quota::of(saturating_quota(per_minute, 30))),
      clock_(std::move(clock)) {}

std::expected<void, ApiError> check_keyed_limit(AddressLimiter& limiter,
                                                const std::optional<config::IpAddress>& address,
                                                LimitUse use) {
  const std::int64_t now = nanos_of(limiter.clock_);
  nanoseconds wait{0};

  bool check_address = true;
  if (address && !address->is_v4() && !address->to_ipv4_mapped()) {
    switch (limiter.networks_.check(address, now, wait, use)) {
      case AddressCheck::Refused:
        return std::unexpected(rate_limited(wait));
      case AddressCheck::Untracked:
        check_address = false;
        break;
      case AddressCheck::Tracked:
        break;
    }
  }
  if (check_address) {
    switch (limiter.addresses_.check(address, now, wait, use)) {
      case AddressCheck::Refused:
        return std::unexpected(rate_limited(wait));
      case AddressCheck::Tracked:
        return {};
      case AddressCheck::Untracked:
        break;
    }
  }
  if (auto refused = limiter.global_.check(now, use)) {
    return std::unexpected(rate_limited(*refused));
  }
  return {};
}

DevicePairLimiter::DevicePairLimiter(std::uint32_t per_minute, std::uint32_t total_factor,
                                     LimiterClock clock)
    : addresses_(Quota::of(std::max<std::uint32_t>(per_minute, 1)),
                 AddressTable::Granularity::Full),
      global_(Quota::of(saturating_quota(per_minute, total_factor))),
      clock_(std::move(clock)) {}

std::expected<void, ApiError> check_device_auth_limit(
    DevicePairLimiter& pair, const std::optional<config::IpAddress>& address, LimitUse use) {
  const std::int64_t now = nanos_of(pair.clock_);
  nanoseconds wait{0};
  if (pair.addresses_.check(address, now, wait, use) == AddressCheck::Refused) {
    return std::unexpected(rate_limited(wait));
  }
  if (auto refused = pair.global_.check(now, use)) return std::unexpected(rate_limited(*refused));
  return {};
}

DeviceAuthLimiter::DeviceAuthLimiter(const config::DeviceLoginConfig& settings, LimiterClock clock)
    : authorize(settings.authorize_per_minute, settings.total_factor, clock),
      token(settings.token_per_minute, settings.total_factor, clock) {}

// ---------------------------------------------------------------------------------------------
// Id tables

KeyedLimiter::KeyedLimiter(std::string label, std::uint32_t per_minute, std::uint32_t burst,
                           std::uint32_t unknown_per_minute, LimiterClock clock)
    : label_(std::move(label)),
      quota_(Quota::of(per_minute, burst)),
      unknown_(Quota::of(unknown_per_minute, kUnknownBurst)),
      seed_(process_seed()),
      clock_(std::move(clock)) {
  const std::size_t count = shard_count();
  shards_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) shards_.push_back(std::make_unique<Shard>());
}

InboundDecision check_inbound_limit(KeyedLimiter& limiter, const Uuid& id) {
  const std::int64_t now = nanos_of(limiter.clock_);
  const auto& bytes = id.bytes();
  auto& shard = *limiter.shards_[shard_index(hash_bytes(limiter.seed_, bytes.data(), bytes.size()),
                                             limiter.shards_.size())];
  std::optional<nanoseconds> refused;
  bool found = false;
  {
    std::shared_lock lock(shard.mutex);
    if (auto cell = shard.cells.find(id); cell != shard.cells.end()) {
      found = true;
      refused = take_cell(cell->second, limiter.quota_, now);
    }
  }
  if (!found) {
    std::unique_lock lock(shard.mutex);
    auto [cell, _] = shard.cells.try_emplace(id, 0);
    refused = take_cell(cell->second, limiter.quota_, now);
  }
  if (!refused) return {};
  report_inbound_rate_limited(limiter, id.to_string());
  return {.limited = true, .retry_after_secs = retry_after_seconds(*refused)};
}

InboundDecision inbound_limit_unknown_key(KeyedLimiter& limiter) {
  auto refused = limiter.unknown_.check(nanos_of(limiter.clock_));
  if (!refused) return {};
  report_inbound_rate_limited(limiter, "unknown");
  return {.limited = true, .retry_after_secs = retry_after_seconds(*refused)};
}

void give_back_inbound_cell(KeyedLimiter& limiter, const Uuid& id) {
  const auto& bytes = id.bytes();
  auto& shard = *limiter.shards_[shard_index(hash_bytes(limiter.seed_, bytes.data(), bytes.size()),
                                             limiter.shards_.size())];
  std::shared_lock lock(shard.mutex);
  if (auto cell = shard.cells.find(id); cell != shard.cells.end()) {
    give_back_cell(cell->second, limiter.quota_);
  }
}

void report_inbound_rate_limited(KeyedLimiter& limiter, const std::string& key_text) {
  std::lock_guard lock(limiter.log_mutex_);
  auto& entry = limiter.log_[key_text];
  ++entry.count;
  const TimePoint now = now_of(limiter.clock_);
  if (entry.last_line && now - *entry.last_line < kLogInterval) return;
  log::get(kInboundLimitLogTarget)
      ->warn("{} {}: {} requests rate limited in the last minute", limiter.label_, key_text,
             entry.count);
  entry.last_line = now;
  entry.count = 0;
}

ScimLimiter::ScimLimiter(const config::ScimConfig& settings, LimiterClock clock)
    : tokens(std::make_shared<KeyedLimiter>("SCIM token", settings.requests_per_minute,
                                            settings.burst, settings.unknown_token_per_minute,
                                            clock)),
      addresses(settings.unknown_token_per_minute, clock) {}

// ---------------------------------------------------------------------------------------------
// Constructors of start-up

std::shared_ptr<LoginLimiter> build_login_limiter(std::uint32_t login_per_minute,
                                                  LimiterClock clock) {
  return std::make_shared<LoginLimiter>(login_per_minute, std::move(clock));
}

std::shared_ptr<DeviceAuthLimiter> build_limiters(const config::DeviceLoginConfig& settings,
                                                  LimiterClock clock) {
  return std::make_shared<DeviceAuthLimiter>(settings, std::move(clock));
}

std::shared_ptr<ScimLimiter> build_scim_limiter(const config::ScimConfig& settings,
                                                LimiterClock clock) {
  return std::make_shared<ScimLimiter>(settings, std::move(clock));
}

std::shared_ptr<KeyedLimiter> build_keyed_limiter(std::string label, std::uint32_t per_minute,
                                                  std::uint32_t burst,
                                                  std::uint32_t unknown_per_minute,
                                                  LimiterClock clock) {
  return std::make_shared<KeyedLimiter>(std::move(label), per_minute, burst, unknown_per_minute,
                                        std::move(clock));
}

std::shared_ptr<JiraInboundLimiter> build_jira_inbound_limiter(const config::JiraConfig& settings,
                                                               LimiterClock clock) {
  constexpr std::uint32_t kUnknownIntegrationPerMinute = 30;
  return build_keyed_limiter("Jira integration", settings.inbound_per_minute,
                             settings.inbound_burst, kUnknownIntegrationPerMinute,
                             std::move(clock));
}

std::shared_ptr<KeyedLimiter> build_password_check_limiter(std::uint32_t login_per_minute,
                                                           LimiterClock clock) {
  return build_keyed_limiter("Password check", login_per_minute, login_per_minute, login_per_minute,
                             std::move(clock));
}

// ---------------------------------------------------------------------------------------------
// Export throttles

ExportAuditThrottle::ExportAuditThrottle(LimiterClock clock) : clock_(std::move(clock)) {}

bool acquire_snapshot_export_slot(ExportAuditThrottle& throttle, const Uuid& user_id,
                                  const Uuid& team_id) {
  std::lock_guard lock(throttle.mutex_);
  const TimePoint now = now_of(throttle.clock_);
  const auto pair = std::make_pair(user_id, team_id);
  if (auto found = throttle.last_audit_.find(pair);
      found != throttle.last_audit_.end() && now - found->second < ExportAuditThrottle::kAgeLimit) {
    return false;
  }
  std::erase_if(throttle.last_audit_, [&](const auto& entry) {
    return now - entry.second >= ExportAuditThrottle::kAgeLimit;
  });
  // A full map must not cost an export its record: it is audited without a slot, so only the
  // pairs already tracked keep their hourly limit until room frees up.
  if (throttle.last_audit_.size() >= ExportAuditThrottle::kMaxPairs) return true;
  throttle.last_audit_[pair] = now;
  return true;
}

void release_snapshot_export_slot(ExportAuditThrottle& throttle, const Uuid& user_id,
                                  const Uuid& team_id) {
  std::lock_guard lock(throttle.mutex_);
  throttle.last_audit_.erase(std::make_pair(user_id, team_id));
}

std::shared_ptr<ExportAuditThrottle> build_limiter_state() {
  return std::make_shared<ExportAuditThrottle>();
}

}  // namespace quorvel::rest
