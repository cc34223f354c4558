// Request limiters of the endpoints outsiders can hammer (login, device login, SCIM, the Jira
// webhook) and the throttles of the two exports. Every limiter is built once at start-up and
// shared by all workers, so its counts span the whole process. Their buckets are the house's
// token bucket (core/token_bucket.hpp), one cell a request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/ip_network.hpp"
#include "config/sections.hpp"
#include "core/token_bucket.hpp"
#include "core/uuid.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

inline constexpr std::string_view kInboundLimitLogTarget = "cindral_backend::rest::inbound_limit";

// The 429 answer for a refusal that must wait `wait`.
ApiError rate_limited(std::chrono::nanoseconds wait);

// Whether a check takes a cell (the request is charged) or only looks (a request refused on its
// head when the check would refuse it, and charged later when it reaches the handler).
enum class LimitUse { Take, Peek };

// One bucket without a key.
class GlobalBucket {
 public:
  explicit GlobalBucket(Quota quota) : quota_(quota) {}
  std::optional<std::chrono::nanoseconds> check(std::int64_t now_ns,
                                                LimitUse use = LimitUse::Take) {
    return use == LimitUse::Take ? take_cell(state_, quota_, now_ns)
                                 : peek_cell(state_, quota_, now_ns);
  }

 private:
  Quota quota_;
  CellState state_{0};
};

// Outcome of one address-table check.
enum class AddressCheck { Tracked, Untracked, Refused };

// Buckets keyed by caller address. At most kMaxKeys keys; beyond that new addresses pass
// untracked, and every 256th such overflow sweeps out idle keys to make room.
class AddressTable {
 public:
  static constexpr std::size_t kMaxKeys = 10000;
  static constexpr std::uint64_t kSweepEvery = 256;

  // Full: IPv4 as is, IPv4-mapped as IPv4, other IPv6 by /64. Slash48: IPv6 by its first 48 bits.
  enum class Granularity { Full, Slash48 };

  AddressTable(Quota quota, Granularity granularity);
  AddressTable(const AddressTable&) = delete;
  AddressTable& operator=(const AddressTable&) = delete;

  // `address` none: untracked. `wait` receives the wait of a refusal. A peek adds no key: an
  // address without one passes, tracked while the table has room for it.
  AddressCheck check(const std::optional<config::IpAddress>& address, std::int64_t now_ns,
                     std::chrono::nanoseconds& wait, LimitUse use = LimitUse::Take);

  std::size_t size() const { return size_.load(); }

 private:
  struct Key {
    std::array<std::uint8_t, 17> bytes{};  // family tag, then the kept address bytes
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Key, CellState, KeyHash> cells;
    explicit Shard(KeyHash hash) : cells(16, hash) {}
  };

  Key normalise(const config::IpAddress& address) const;
  Shard& shard_of(const Key& key);
  bool reserve_slot();
  void sweep(std::int64_t now_ns);

  Quota quota_;
  Granularity granularity_;
  KeyHash hash_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> size_{0};
  std::atomic<std::uint64_t> overflows_{0};
};

// Login, and the address part of SCIM: a /48 table at 10q, an address table at q and a global
// bucket at 30q.
class AddressLimiter {
 public:
  AddressLimiter(std::uint32_t per_minute, LimiterClock clock = {});

 private:
  friend std::expected<void, ApiError> check_keyed_limit(
      AddressLimiter& limiter, const std::optional<config::IpAddress>& address, LimitUse use);
  AddressTable networks_;
  AddressTable addresses_;
  GlobalBucket global_;
  LimiterClock clock_;
};
using LoginLimiter = AddressLimiter;

// One device-login endpoint: an address table at q and a global bucket at q × total_factor.
class DevicePairLimiter {
 public:
  DevicePairLimiter(std::uint32_t per_minute, std::uint32_t total_factor, LimiterClock clock = {});

 private:
  friend std::expected<void, ApiError> check_device_auth_limit(
      DevicePairLimiter& pair, const std::optional<config::IpAddress>& address, LimitUse use);
  AddressTable addresses_;
  GlobalBucket global_;
  LimiterClock clock_;
};

struct DeviceAuthLimiter {
  explicit DeviceAuthLimiter(const config::DeviceLoginConfig& settings, LimiterClock clock = {});
  DevicePairLimiter authorize;
  DevicePairLimiter token;
};

struct InboundDecision {
  bool limited = false;
  std::uint64_t retry_after_secs = 0;
};

// Buckets keyed by record id, without a limit on the number of keys, plus one bucket for
// requests whose id leads nowhere, and the throttled log line of refusals.
class KeyedLimiter {
 public:
  static constexpr std::uint32_t kUnknownBurst = 10;

  KeyedLimiter(std::string label, std::uint32_t per_minute, std::uint32_t burst,
               std::uint32_t unknown_per_minute, LimiterClock clock = {});
  KeyedLimiter(const KeyedLimiter&) = delete;
  KeyedLimiter& operator=(const KeyedLimiter&) = delete;

  const std::string& label() const { return label_; }

 private:
  friend InboundDecision check_inbound_limit(KeyedLimiter& limiter, const Uuid& id);
  friend InboundDecision inbound_limit_unknown_key(KeyedLimiter& limiter);
  friend void give_back_inbound_cell(KeyedLimiter& limiter, const Uuid& id);
  friend void report_inbound_rate_limited(KeyedLimiter& limiter, const std::string& key_text);
  struct LogEntry {
    std::uint64_t count = 0;
    std::optional<std::chrono::steady_clock::time_point> last_line;
  };

  std::string label_;
  Quota quota_;
  GlobalBucket unknown_;
  IdCells cells_;
  std::mutex log_mutex_;
  std::unordered_map<std::string, LogEntry> log_;
  LimiterClock clock_;
};
using JiraInboundLimiter = KeyedLimiter;

// SCIM: buckets per token id, and per address for requests without a usable token.
struct ScimLimiter {
  explicit ScimLimiter(const config::ScimConfig& settings, LimiterClock clock = {});
  std::shared_ptr<KeyedLimiter> tokens;
  AddressLimiter addresses;
};

// Constructors of start-up; the clock is for tests.
std::shared_ptr<LoginLimiter> build_login_limiter(std::uint32_t login_per_minute,
                                                  LimiterClock clock = {});
std::shared_ptr<DeviceAuthLimiter> build_limiters(const config::DeviceLoginConfig& settings,
                                                  LimiterClock clock = {});
std::shared_ptr<ScimLimiter> build_scim_limiter(const config::ScimConfig& settings,
                                                LimiterClock clock = {});
std::shared_ptr<KeyedLimiter> build_keyed_limiter(std::string label, std::uint32_t per_minute,
                                                  std::uint32_t burst,
                                                  std::uint32_t unknown_per_minute,
                                                  LimiterClock clock = {});
// Inbound Jira deliveries: per integration at `inbound_per_minute` with a burst of
// `inbound_burst`, spent only by deliveries that proved themselves, and 30 a minute for
// requests that name no usable integration.
std::shared_ptr<JiraInboundLimiter> build_jira_inbound_limiter(const config::JiraConfig& settings,
                                                               LimiterClock clock = {});
// Inbound Jira deliveries that fail their proof, per sender address as the login limiter counts
// them: 30 a minute from one address (300 from an IPv6 /48, 900 from all senders together).
inline constexpr std::uint32_t kJiraFailedDeliveriesPerMinute = 30;
std::shared_ptr<AddressLimiter> build_jira_sender_limiter(LimiterClock clock = {});
// Wrong current passwords of the own password change, per user at the login quota: a cell is
// taken before the password is checked (so that guesses sent together cannot all pass) and
// given back when the check did not fail.
std::shared_ptr<KeyedLimiter> build_password_check_limiter(std::uint32_t login_per_minute,
                                                           LimiterClock clock = {});

// Login and the SCIM address part.
std::expected<void, ApiError> check_keyed_limit(AddressLimiter& limiter,
                                                const std::optional<config::IpAddress>& address,
                                                LimitUse use = LimitUse::Take);
// One pair of the device-login limiter.
std::expected<void, ApiError> check_device_auth_limit(
    DevicePairLimiter& pair, const std::optional<config::IpAddress>& address,
    LimitUse use = LimitUse::Take);
// Id tables: the id's own bucket, or the unknown bucket.
InboundDecision check_inbound_limit(KeyedLimiter& limiter, const Uuid& id);
InboundDecision inbound_limit_unknown_key(KeyedLimiter& limiter);
// Gives back the cell a check of `id` took, when the request it admitted is not to count.
void give_back_inbound_cell(KeyedLimiter& limiter, const Uuid& id);
// The throttled warning of refusals: at once for a key's first, then at most once a minute.
void report_inbound_rate_limited(KeyedLimiter& limiter, const std::string& key_text);

// Limits the audit records of the edge snapshot export to one per user, team and hour.
class ExportAuditThrottle {
 public:
  static constexpr std::size_t kMaxPairs = 10000;
  static constexpr std::chrono::seconds kAgeLimit{3600};

  explicit ExportAuditThrottle(LimiterClock clock = {});

 private:
  friend bool acquire_snapshot_export_slot(ExportAuditThrottle& throttle, const Uuid& user_id,
                                           const Uuid& team_id);
  friend void release_snapshot_export_slot(ExportAuditThrottle& throttle, const Uuid& user_id,
                                           const Uuid& team_id);
  std::mutex mutex_;
  std::map<std::pair<Uuid, Uuid>, std::chrono::steady_clock::time_point> last_audit_;
  LimiterClock clock_;
};

// True when this export is to be audited: always, except for a pair audited less than an hour
// ago. With kMaxPairs pairs tracked a new pair is audited without being tracked, so releasing
// it afterwards changes nothing.
bool acquire_snapshot_export_slot(ExportAuditThrottle& throttle, const Uuid& user_id,
                                  const Uuid& team_id);
// Forgets the pair, so that the next export is audited again.
void release_snapshot_export_slot(ExportAuditThrottle& throttle, const Uuid& user_id,
                                  const Uuid& team_id);

// The shared limiter state of the HTTP application: the (empty) export audit throttle.
std::shared_ptr<ExportAuditThrottle> build_limiter_state();

}  // namespace quorvel::rest
