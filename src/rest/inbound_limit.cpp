/*
 * Charges requests against token buckets and turns a refusal into the wait the client is told, as
 * a 429 error or an InboundDecision. AddressTable spreads its keys over separately locked shards
 * and answers tracked, untracked or refused; the check around it decides from that whether a
 * global bucket is asked too. Id checks take a cell of the id's own bucket and log refusals at a
 * throttled rate. An address check reads the clock once, so its buckets judge the same instant.
 */
#include "rest/inbound_limit.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace quorvel::rest {
namespace {

using std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr std::chrono::seconds kLogInterval{60};

}  // namespace

ApiError rate_limited(nanoseconds wait) {
  return ApiError::too_many_requests(retry_after_seconds(wait));
}

// ---------------------------------------------------------------------------------------------
// Address table

std::size_t AddressTable::KeyHash::operator()(const Key& key) const noexcept {
  return static_cast<std::size_t>(limiter_hash(seed, key.bytes.data(), key.bytes.size()));
}

// Each shard's map gets a copy of hash_, so choosing a shard and searching it use the same seed.
// Shards sit behind pointers because a mutex cannot be moved.
AddressTable::AddressTable(Quota quota, Granularity granularity)
    : quota_(quota), granularity_(granularity), hash_{limiter_seed()} {
  const std::size_t count = limiter_shard_count();
  shards_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) shards_.push_back(std::make_unique<Shard>(hash_));
}

// Full keeps 8 bytes of an IPv6 address, so hosts that differ only in bytes 9 to 16 share a
// bucket; Slash48 keeps 6, which also joins networks that differ in bytes 7 and 8. Unused key
// bytes stay zero, as comparison and hash cover all 17. The leading 4 or 6 keeps an IPv4 address
// apart from an IPv6 prefix with the same bytes.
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
  return *shards_[limiter_shard_index(hash_(key), shards_.size())];
}

// Counts a key before it is inserted, by compare-and-swap, so threads in different shards cannot
// push size_ past kMaxKeys. A failed swap reloads current: if two threads try at 9999, one makes
// it 10000 and the other returns false.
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
  // Locks one shard at a time, exclusively, since erasing would pull cells from under readers. The
  // caller must hold no shard lock, or it would wait for itself here.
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
    // A shared lock is enough to charge a cell, which is atomic. It must last until apply returns,
    // because a sweep may erase the entry once the lock is released.
    std::shared_lock lock(shard.mutex);
    if (auto found = shard.cells.find(key); found != shard.cells.end()) return apply(found->second);
  }
  if (use == LimitUse::Peek) {
    return size_.load() < kMaxKeys ? AddressCheck::Tracked : AddressCheck::Untracked;
  }

  if (size_.load() >= kMaxKeys) {
    // previous counts from 0, so overflows 0, 256, 512 and so on pay for a sweep of the whole
    // table, while the 255 between them return at once. Without this, each new address would walk
    // a full table.
    const std::uint64_t previous = overflows_.fetch_add(1);
    if (previous % kSweepEvery != 0) return AddressCheck::Untracked;
    sweep(now_ns);
    if (size_.load() >= kMaxKeys) return AddressCheck::Untracked;
  }

  std::unique_lock lock(shard.mutex);
  // The shared lock was dropped before this one was taken, so another thread may have inserted the
  // key. Without the second look the key would reserve two slots and leave size_ too high for
  // good.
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

// The global bucket is a fallback here: a request whose address is tracked returns before it and
// spends nothing there. IPv4 senders, mapped or not, skip the /48 table. A missing address comes
// back Untracked from the address table and so is counted in the global bucket.
std::expected<void, ApiError> check_keyed_limit(AddressLimiter& limiter,
                                                const std::optional<config::IpAddress>& address,
                                                LimitUse use) {
  const std::int64_t now = limiter_now_ns(limiter.clock_);
  nanoseconds wait{0};

  bool check_address = true;
  if (address && !address->is_v4() && !address->to_ipv4_mapped()) {
    switch (limiter.networks_.check(address, now, wait, use)) {
      case AddressCheck::Refused:
        return std::unexpected(rate_limited(wait));
      case AddressCheck::Untracked:
        // An address whose /48 could not be tracked must not get a bucket of its own, or each
        // address of that network would bring a fresh quota. It goes to the global bucket instead.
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

// Unlike in check_keyed_limit, a tracked address must still pass the global bucket, so the total
// holds for all senders together. The address is checked first, so a sender refused there spends
// no global cell that others could use.
std::expected<void, ApiError> check_device_auth_limit(
    DevicePairLimiter& pair, const std::optional<config::IpAddress>& address, LimitUse use) {
  const std::int64_t now = limiter_now_ns(pair.clock_);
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
      clock_(std::move(clock)) {}

InboundDecision check_inbound_limit(KeyedLimiter& limiter, const Uuid& id) {
  const auto refused =
      take_cell(limiter.cells_.cell(id), limiter.quota_, limiter_now_ns(limiter.clock_));
  if (!refused) return {};
  report_inbound_rate_limited(limiter, id.to_string());
  return {.limited = true, .retry_after_secs = retry_after_seconds(*refused)};
}

InboundDecision inbound_limit_unknown_key(KeyedLimiter& limiter) {
  auto refused = limiter.unknown_.check(limiter_now_ns(limiter.clock_));
  if (!refused) return {};
  report_inbound_rate_limited(limiter, "unknown");
  return {.limited = true, .retry_after_secs = retry_after_seconds(*refused)};
}

// Call this only after check_inbound_limit admitted the same id. A refused check took no cell, so
// giving one back would add to the id's quota. An id without a cell is left alone.
void give_back_inbound_cell(KeyedLimiter& limiter, const Uuid& id) {
  if (CellState* cell = limiter.cells_.find(id)) give_back_cell(*cell, limiter.quota_);
}

void report_inbound_rate_limited(KeyedLimiter& limiter, const std::string& key_text) {
  std::lock_guard lock(limiter.log_mutex_);
  auto& entry = limiter.log_[key_text];
  ++entry.count;
  const TimePoint now = limiter_now(limiter.clock_);
  // A key's first refusal has no last_line and is logged at once with a count of 1. If 40 more
  // follow within 60 seconds they are only counted, and the next one after that logs 41.
  if (entry.last_line && now - *entry.last_line < kLogInterval) return;
  log::get(kInboundLimitLogTarget)
      ->warn("{} {}: {} requests rate limited in the last minute", limiter.label_, key_text,
             entry.count);
  entry.last_line = now;
  entry.count = 0;
}

// unknown_token_per_minute serves twice: as the rate of the single bucket for unknown tokens, and
// as the rate per address in addresses.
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

std::shared_ptr<AddressLimiter> build_jira_sender_limiter(LimiterClock clock) {
  return std::make_shared<AddressLimiter>(kJiraFailedDeliveriesPerMinute, std::move(clock));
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
  const TimePoint now = limiter_now(throttle.clock_);
  const auto pair = std::make_pair(user_id, team_id);
  if (auto found = throttle.last_audit_.find(pair);
      found != throttle.last_audit_.end() && now - found->second < ExportAuditThrottle::kAgeLimit) {
    return false;
  }
  // Uses the same now as the test above, so an entry is either young enough to refuse or old
  // enough to erase: after an audit at 10:00, an export at 10:59 gets false and one at 11:00 gets
  // true. Erasing first keeps expired pairs out of the size test.
  std::erase_if(throttle.last_audit_, [&](const auto& entry) {
    return now - entry.second >= ExportAuditThrottle::kAgeLimit;
  });
  // A full map must not cost an export its record: it is audited without a slot, so only the
  // pairs already tracked keep their hourly limit until room frees up.
  if (throttle.last_audit_.size() >= ExportAuditThrottle::kMaxPairs) return true;
  throttle.last_audit_[pair] = now;
  return true;
}

// Meant for a caller whose acquire returned true. After a false it would erase the earlier
// export's entry and let a second audit through within the hour.
void release_snapshot_export_slot(ExportAuditThrottle& throttle, const Uuid& user_id,
                                  const Uuid& team_id) {
  std::lock_guard lock(throttle.mutex_);
  throttle.last_audit_.erase(std::make_pair(user_id, team_id));
}

std::shared_ptr<ExportAuditThrottle> build_limiter_state() {
  return std::make_shared<ExportAuditThrottle>();
}

}  // namespace quorvel::rest
