#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rest/inbound_limit.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::rest::rate_limit_test {
namespace {

using namespace std::chrono_literals;
using config::IpAddress;
using quorvel::testing::LogCapture;
using quorvel::testing::ManualClock;

IpAddress ip(std::string_view text) { return IpAddress::parse(text).value(); }

IpAddress v4_number(std::uint32_t n) {
  return IpAddress::v4({static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
}

Uuid id_of(std::uint8_t n) {
  Uuid::Bytes bytes{};
  bytes[15] = n;
  bytes[6] = 0x40;
  return Uuid(bytes);
}

// How many of `attempts` consecutive logins pass.
int passes(AddressLimiter& limiter, const std::optional<IpAddress>& address, int attempts) {
  int passed = 0;
  for (int i = 0; i < attempts; ++i) passed += check_keyed_limit(limiter, address).has_value();
  return passed;
}

std::uint64_t retry_of(const std::expected<void, ApiError>& result) {
  EXPECT_FALSE(result.has_value());
  if (result) return 0;
  EXPECT_EQ(result.error().kind(), ApiErrorKind::TooManyRequests);
  return result.error().retry_after_secs();
}

TEST(RetryAfter, RoundsUpToWholeSecondsAtLeastOne) {
  struct Case {
    std::chrono::nanoseconds wait;
    std::uint64_t seconds;
  };
  const Case cases[] = {
      {0ns, 1},    {-5s, 1}, {1ns, 1},          {200ms, 1},        {1s, 1},
      {1010ms, 2}, {6s, 6},  {5999999999ns, 6}, {6000000001ns, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after_seconds(c.wait), c.seconds) << c.wait.count();
  }
}

TEST(RetryAfter, RateLimitedAnswerCarriesRetryAfterHeader) {
  const auto error = rate_limited(1010ms);
  EXPECT_EQ(error.kind(), ApiErrorKind::TooManyRequests);
  EXPECT_EQ(error.retry_after_secs(), 2u);
  const auto response = error.to_response();
  EXPECT_EQ(response.status, 429u);
  EXPECT_EQ(response.headers.get("Retry-After"), "2");
}

TEST(RateLimitQuota, EmissionIntervalToleranceAndSaturation) {
  const Quota ten = Quota::of(10);
  EXPECT_EQ(ten.emission_ns, 6'000'000'000);
  EXPECT_EQ(ten.tolerance_ns, 54'000'000'000);

  const Quota zero = Quota::of(0, 0);  // raised to 1 request per minute, burst 1
  EXPECT_EQ(zero.emission_ns, 60'000'000'000);
  EXPECT_EQ(zero.tolerance_ns, 0);

  const Quota seven = Quota::of(7, 3);  // integer division of the interval
  EXPECT_EQ(seven.emission_ns, 8'571'428'571);
  EXPECT_EQ(seven.tolerance_ns, 2 * 8'571'428'571);

  const Quota huge = Quota::of(1, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(huge.tolerance_ns, std::numeric_limits<std::int64_t>::max());

  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(saturating_quota(10, 30), 300u);
  EXPECT_EQ(saturating_quota(0, 10), 10u);
  EXPECT_EQ(saturating_quota(kMax, 30), kMax);
  EXPECT_EQ(saturating_quota(200'000'000, 30), kMax);
  EXPECT_EQ(saturating_quota(143'165'576, 30), 4'294'967'280u);
}

TEST(RateLimitBucket, BurstThenOneCellPerIntervalWithExactWait) {
  ManualClock clock;
  CellState state{0};
  const Quota quota = Quota::of(30, 10);  // T = 2 s
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(take_cell(state, quota, clock.ns())) << i;
  EXPECT_EQ(take_cell(state, quota, clock.ns()), std::chrono::nanoseconds(2s));

  clock.advance(1500ms);
  const std::int64_t tat_before = state.load();
  EXPECT_EQ(take_cell(state, quota, clock.ns()), std::chrono::nanoseconds(500ms));
  EXPECT_EQ(state.load(), tat_before) << "a refusal leaves the state alone";

  clock.advance(500ms);
  EXPECT_FALSE(take_cell(state, quota, clock.ns()));
  EXPECT_TRUE(take_cell(state, quota, clock.ns()));

  // A long pause refills the burst but never beyond it.
  clock.advance(10min);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(take_cell(state, quota, clock.ns())) << i;
  EXPECT_TRUE(take_cell(state, quota, clock.ns()));
}

// Several cells at once (the events of one report): all of them or none, with the wait until
// they all fit.
TEST(RateLimitBucket, SeveralCellsAreTakenTogetherOrNotAtAll) {
  ManualClock clock;
  CellState state{0};
  const Quota quota = Quota::of(60, 10);  // T = 1 s
  EXPECT_FALSE(take_cells(state, quota, 6, clock.ns()));
  const std::int64_t tat_before = state.load();
  EXPECT_EQ(take_cells(state, quota, 5, clock.ns()), std::chrono::nanoseconds(1s));
  EXPECT_EQ(state.load(), tat_before) << "a refusal takes none of the cells";
  EXPECT_FALSE(take_cells(state, quota, 4, clock.ns()));
  EXPECT_EQ(take_cells(state, quota, 3, clock.ns()), std::chrono::nanoseconds(3s));
  EXPECT_FALSE(take_cells(state, quota, 0, clock.ns())) << "nothing asked, nothing refused";

  clock.advance(2500ms);
  EXPECT_EQ(take_cells(state, quota, 3, clock.ns()), std::chrono::nanoseconds(500ms));
  EXPECT_FALSE(take_cells(state, quota, 2, clock.ns()));

  // One cell at a time is the same bucket.
  clock.advance(1s);
  EXPECT_FALSE(take_cell(state, quota, clock.ns()));
  EXPECT_TRUE(take_cell(state, quota, clock.ns()));

  // A long pause refills the burst but never beyond it, so more than the burst never fits.
  clock.advance(10min);
  EXPECT_EQ(take_cells(state, quota, 11, clock.ns()), std::chrono::nanoseconds(1s));
  EXPECT_FALSE(take_cells(state, quota, 10, clock.ns()));
  CellState fresh{0};
  EXPECT_TRUE(take_cells(fresh, quota, std::numeric_limits<std::uint64_t>::max(), clock.ns()));
  EXPECT_EQ(fresh.load(), 0);
}

TEST(LoginLimiter, EleventhLoginWithinASecondWaitsSixSeconds) {
  ManualClock clock;
  auto limiter = build_login_limiter(10, clock.fn());
  const auto address = ip("192.0.2.7");
  EXPECT_EQ(passes(*limiter, address, 10), 10);
  clock.advance(900ms);
  EXPECT_EQ(retry_of(check_keyed_limit(*limiter, address)), 6u);

  // Other addresses are not affected.
  EXPECT_TRUE(check_keyed_limit(*limiter, ip("192.0.2.8")));

  clock.advance(5100ms);
  EXPECT_TRUE(check_keyed_limit(*limiter, address));
  EXPECT_FALSE(check_keyed_limit(*limiter, address));
}

TEST(LoginLimiter, AddressesShareBucketsByNormalisedKey) {
  struct Case {
    const char* first;
    const char* second;
    bool shared;
  };
  const Case cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},  // one /64
      {"::ffff:192.0.2.7", "192.0.2.7", true},            // mapped and plain IPv4
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},      // other /64 of one /48
      {"192.0.2.7", "192.0.2.8", false},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    auto limiter = build_login_limiter(10, clock.fn());
    EXPECT_EQ(passes(*limiter, ip(c.first), 10), 10) << c.first;
    EXPECT_EQ(check_keyed_limit(*limiter, ip(c.second)).has_value(), !c.shared)
        << c.first << " / " << c.second;
  }
}

TEST(LoginLimiter, OneSlash48SharesTenTimesTheQuota) {
  ManualClock clock;
  auto limiter = build_login_limiter(10, clock.fn());
  // Ten /64 networks of one /48 use their ten logins each: 100 = 10q.
  for (int net = 0; net < 10; ++net) {
    const auto address = ip("2001:db8:7:" + std::to_string(net) + "::1");
    EXPECT_EQ(passes(*limiter, address, 10), 10) << net;
  }
  const auto refused = check_keyed_limit(*limiter, ip("2001:db8:7:99::1"));
  EXPECT_EQ(retry_of(refused), 1u);  // the /48 bucket's interval is 0.6 s
  EXPECT_TRUE(check_keyed_limit(*limiter, ip("2001:db8:8::1"))) << "another /48";
}

TEST(LoginLimiter, UnknownAddressIsLimitedOnlyByTheGlobalBucket) {
  ManualClock clock;
  auto limiter = build_login_limiter(10, clock.fn());
  EXPECT_EQ(passes(*limiter, std::nullopt, 400), 300);  // 30q
  EXPECT_EQ(retry_of(check_keyed_limit(*limiter, std::nullopt)), 1u);
  // Tracked addresses do not draw on the global bucket.
  EXPECT_TRUE(check_keyed_limit(*limiter, ip("198.51.100.1")));
}

// A peek answers what a take would, with the same wait, and takes nothing: for an address, an
// IPv6 /48 and the global bucket alike.
TEST(LoginLimiter, APeekRefusesWhatATakeWouldAndTakesNothing) {
  ManualClock clock;
  auto limiter = build_login_limiter(2, clock.fn());
  const std::vector<std::optional<IpAddress>> callers = {ip("192.0.2.7"), ip("2001:db8::1"),
                                                         std::nullopt};
  for (const auto& caller : callers) {
    SCOPED_TRACE(caller ? caller->to_string() : "unknown");
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(check_keyed_limit(*limiter, caller, LimitUse::Peek));
    const int quota = caller ? 2 : 60;
    EXPECT_EQ(passes(*limiter, caller, quota), quota);
    const auto peeked = retry_of(check_keyed_limit(*limiter, caller, LimitUse::Peek));
    EXPECT_EQ(retry_of(check_keyed_limit(*limiter, caller)), peeked);
    clock.advance(1h);
  }

  auto device = build_limiters(config::DeviceLoginConfig{}, clock.fn());
  const auto address = ip("198.51.100.7");
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(check_device_auth_limit(device->authorize, address, LimitUse::Peek));
  }
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(check_device_auth_limit(device->authorize, address));
  EXPECT_FALSE(check_device_auth_limit(device->authorize, address, LimitUse::Peek));
}

TEST(DeviceAuthLimiter, EveryRequestCountsAgainstTheGlobalBucket) {
  ManualClock clock;
  config::DeviceLoginConfig settings;
  settings.authorize_per_minute = 2;
  settings.token_per_minute = 3;
  settings.total_factor = 5;
  auto limiter = build_limiters(settings, clock.fn());

  // authorize: 2 per address, 10 overall.
  int passed = 0;
  for (std::uint32_t n = 0; n < 20; ++n) {
    for (int i = 0; i < 3; ++i) {
      passed += check_device_auth_limit(limiter->authorize, v4_number(0x0A000000 + n)).has_value();
    }
  }
  EXPECT_EQ(passed, 10);
  EXPECT_EQ(retry_of(check_device_auth_limit(limiter->authorize, ip("203.0.113.1"))), 6u);
  // The token pair has buckets of its own; unknown addresses count only globally.
  int token_passed = 0;
  for (int i = 0; i < 30; ++i) {
    token_passed += check_device_auth_limit(limiter->token, std::nullopt).has_value();
  }
  EXPECT_EQ(token_passed, 15);
}

TEST(DeviceAuthLimiter, GlobalCapSaturatesAtTheLargestQuota) {
  ManualClock clock;
  config::DeviceLoginConfig settings;
  settings.token_per_minute = 143'165'577;  // × 30 is just past the 32-bit maximum
  settings.total_factor = 30;
  auto limiter = build_limiters(settings, clock.fn());
  // A wrapped product would be a quota of 14 per minute.
  EXPECT_EQ(
      [&] {
        int passed = 0;
        for (int i = 0; i < 1000; ++i) {
          passed += check_device_auth_limit(limiter->token, std::nullopt).has_value();
        }
        return passed;
      }(),
      1000);
}

TEST(AddressTable, FullTablePassesNewKeysUntrackedAndSweepsEvery256thOverflow) {
  ManualClock clock;
  const Quota quota = Quota::of(10);
  AddressTable table(quota, AddressTable::Granularity::Full);
  std::chrono::nanoseconds wait{0};
  for (std::uint32_t n = 0; n < AddressTable::kMaxKeys; ++n) {
    ASSERT_EQ(table.check(v4_number(n), clock.ns(), wait), AddressCheck::Tracked);
  }
  EXPECT_EQ(table.size(), AddressTable::kMaxKeys);
  // Known keys are still limited.
  EXPECT_EQ(table.check(v4_number(5), clock.ns(), wait), AddressCheck::Tracked);

  // First overflow sweeps, but every key is busy: untracked.
  EXPECT_EQ(table.check(ip("203.0.113.1"), clock.ns(), wait), AddressCheck::Untracked);
  EXPECT_EQ(table.size(), AddressTable::kMaxKeys);

  // Once keys are idle, only the 256th overflow after the first sweeps again.
  clock.advance(13s);
  for (int i = 1; i < 256; ++i) {
    ASSERT_EQ(table.check(ip("203.0.113.2"), clock.ns(), wait), AddressCheck::Untracked) << i;
  }
  EXPECT_EQ(table.size(), AddressTable::kMaxKeys);
  EXPECT_EQ(table.check(ip("203.0.113.2"), clock.ns(), wait), AddressCheck::Tracked);
  // Key 5 took two cells, so its TAT is 12 s ahead of the start and survived; all others went.
  EXPECT_EQ(table.size(), 2u);
}

TEST(AddressTable, SweepKeepsKeysThatAreStillBusy) {
  ManualClock clock;
  AddressTable table(Quota::of(10), AddressTable::Granularity::Full);
  std::chrono::nanoseconds wait{0};
  for (std::uint32_t n = 0; n < AddressTable::kMaxKeys; ++n) {
    table.check(v4_number(n), clock.ns(), wait);
  }
  clock.advance(12s);  // TAT = start + 6 s = now − T: idle
  for (std::uint32_t n = 0; n < 10; ++n) table.check(v4_number(n), clock.ns(), wait);  // busy again
  EXPECT_EQ(table.check(ip("203.0.113.1"), clock.ns(), wait), AddressCheck::Tracked);
  EXPECT_EQ(table.size(), 11u);
  // The busy keys kept their state.
  for (int i = 0; i < 9; ++i) table.check(v4_number(0), clock.ns(), wait);
  EXPECT_EQ(table.check(v4_number(0), clock.ns(), wait), AddressCheck::Refused);
}

TEST(LoginLimiter, FullAddressTableFallsBackToTheGlobalBucket) {
  ManualClock clock;
  auto limiter = build_login_limiter(10, clock.fn());
  for (std::uint32_t n = 0; n < AddressTable::kMaxKeys; ++n) {
    ASSERT_TRUE(check_keyed_limit(*limiter, v4_number(n)));
  }
  // New addresses now pass untracked and share the global 300.
  int passed = 0;
  for (std::uint32_t n = 0; n < 400; ++n) {
    passed += check_keyed_limit(*limiter, v4_number(0x20000000 + n)).has_value();
  }
  EXPECT_EQ(passed, 300);
}

TEST(KeyedLimiter, PerIdBurstIsolationAndUnknownBucket) {
  ManualClock clock;
  auto limiter = build_keyed_limiter("Jira integration", 120, 60, 30, clock.fn());
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(check_inbound_limit(*limiter, id_of(1)).limited) << i;
  const auto refused = check_inbound_limit(*limiter, id_of(1));
  EXPECT_TRUE(refused.limited);
  EXPECT_EQ(refused.retry_after_secs, 1u);  // T = 0.5 s
  EXPECT_FALSE(check_inbound_limit(*limiter, id_of(2)).limited);

  // Missing integrations share one bucket: 10 at once, then one every 2 seconds.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(inbound_limit_unknown_key(*limiter).limited) << i;
  const auto unknown = inbound_limit_unknown_key(*limiter);
  EXPECT_TRUE(unknown.limited);
  EXPECT_EQ(unknown.retry_after_secs, 2u);
  clock.advance(2s);
  EXPECT_FALSE(inbound_limit_unknown_key(*limiter).limited);
  EXPECT_TRUE(inbound_limit_unknown_key(*limiter).limited);
}

TEST(KeyedLimiter, RefusalsAreLoggedAtOnceThenAtMostOnceAMinute) {
  LogCapture capture;
  ManualClock clock;
  auto limiter = build_keyed_limiter("Jira integration", 1, 1, 30, clock.fn());
  const Uuid id = id_of(7);
  const std::string prefix = "Jira integration " + id.to_string() + ": ";

  ASSERT_FALSE(check_inbound_limit(*limiter, id).limited);
  EXPECT_TRUE(check_inbound_limit(*limiter, id).limited);
  EXPECT_TRUE(
      capture.contains(spdlog::level::warn, prefix + "1 requests rate limited in the last minute"));

  capture.clear();
  for (int i = 0; i < 50; ++i) {
    clock.advance(1s);
    ASSERT_TRUE(check_inbound_limit(*limiter, id).limited);
  }
  EXPECT_TRUE(capture.records().empty());

  clock.advance(10s);  // 60 s after the first line; the bucket refilled, so use the log directly
  report_inbound_rate_limited(*limiter, id.to_string());
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, kInboundLimitLogTarget);
  EXPECT_EQ(records[0].message, prefix + "51 requests rate limited in the last minute");

  // Each key text has its own entry; the unknown bucket logs under "unknown".
  capture.clear();
  for (int i = 0; i < 11; ++i) inbound_limit_unknown_key(*limiter);
  EXPECT_TRUE(capture.contains(
      spdlog::level::warn, "Jira integration unknown: 1 requests rate limited in the last minute"));
}

TEST(ScimLimiter, TokensAndAddressesFollowTheirSettings) {
  ManualClock clock;
  config::ScimConfig settings;  // 600 per minute, burst 300, 30 per minute for unknown tokens
  auto limiter = build_scim_limiter(settings, clock.fn());
  EXPECT_EQ(limiter->tokens->label(), "SCIM token");
  int passed = 0;
  for (int i = 0; i < 400; ++i) passed += !check_inbound_limit(*limiter->tokens, id_of(3)).limited;
  EXPECT_EQ(passed, 300);
  EXPECT_EQ(passes(limiter->addresses, ip("192.0.2.1"), 40), 30);
}

// Many threads on one bucket at one instant: exactly the burst passes, never more or fewer.
TEST(RateLimitConcurrency, NoLostOrExtraPermits) {
  ManualClock clock;
  constexpr int kThreads = 8;
  constexpr int kAttempts = 500;

  auto keyed = build_keyed_limiter("Jira integration", 100, 100, 30, clock.fn());
  auto login = build_login_limiter(10, clock.fn());
  std::atomic<int> keyed_passed{0};
  std::atomic<int> global_passed{0};
  std::atomic<int> shared_address_passed{0};
  std::atomic<int> own_address_passed{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto own = v4_number(0x0B000000 + t);
      for (int i = 0; i < kAttempts; ++i) {
        keyed_passed += !check_inbound_limit(*keyed, id_of(9)).limited;
        global_passed += check_keyed_limit(*login, std::nullopt).has_value();
        shared_address_passed += check_keyed_limit(*login, ip("192.0.2.50")).has_value();
        own_address_passed += check_keyed_limit(*login, own).has_value();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(keyed_passed.load(), 100);
  EXPECT_EQ(global_passed.load(), 300);
  EXPECT_EQ(shared_address_passed.load(), 10);
  EXPECT_EQ(own_address_passed.load(), 10 * kThreads);
}

// Threads taking several cells at once from one bucket: exactly as many whole takes pass as the
// burst holds, and none in part.
TEST(RateLimitConcurrency, SeveralCellsAtOnceNeverOverfillTheBurst) {
  ManualClock clock;
  CellState state{0};
  const Quota quota = Quota::of(60, 100);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) passed += !take_cells(state, quota, 3, clock.ns());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(passed.load(), 33);
  // One cell is left.
  EXPECT_TRUE(take_cells(state, quota, 2, clock.ns()));
  EXPECT_FALSE(take_cell(state, quota, clock.ns()));
}

TEST(RateLimitConcurrency, NewKeysNeverOverfillTheAddressTable) {
  ManualClock clock;
  AddressTable table(Quota::of(10), AddressTable::Granularity::Full);
  constexpr std::uint32_t kThreads = 8;
  constexpr std::uint32_t kPerThread = 1500;  // 12000 distinct keys
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::chrono::nanoseconds wait{0};
      for (std::uint32_t i = 0; i < kPerThread; ++i) {
        table.check(v4_number(t * kPerThread + i), clock.ns(), wait);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(table.size(), AddressTable::kMaxKeys);
}

TEST(ExportAuditThrottle, OneAuditPerUserTeamAndHour) {
  ManualClock clock;
  ExportAuditThrottle throttle(clock.fn());
  const Uuid user = id_of(1), team = id_of(2), other_team = id_of(3);

  EXPECT_TRUE(acquire_snapshot_export_slot(throttle, user, team));
  clock.advance(59min);
  EXPECT_FALSE(acquire_snapshot_export_slot(throttle, user, team));
  EXPECT_TRUE(acquire_snapshot_export_slot(throttle, user, other_team));
  clock.advance(1min);  // refusals did not refresh the instant
  EXPECT_TRUE(acquire_snapshot_export_slot(throttle, user, team));

  // A failed audit write gives the pair back.
  release_snapshot_export_slot(throttle, user, team);
  EXPECT_TRUE(acquire_snapshot_export_slot(throttle, user, team));
}

// A full map audits new pairs without tracking them (each of their exports is audited), while
// the tracked pairs keep their hourly limit; once pairs age out new ones are tracked again.
TEST(ExportAuditThrottle, FullMapAuditsNewPairsWithoutTrackingThem) {
  ManualClock clock;
  ExportAuditThrottle throttle(clock.fn());
  const auto tracked = [](std::uint32_t n) {
    Uuid::Bytes bytes{};
    bytes[0] = static_cast<std::uint8_t>(n >> 8);
    bytes[1] = static_cast<std::uint8_t>(n);
    return Uuid(bytes);
  };
  for (std::uint32_t n = 0; n < ExportAuditThrottle::kMaxPairs; ++n) {
    ASSERT_TRUE(acquire_snapshot_export_slot(throttle, tracked(n), id_of(0)));
  }
  EXPECT_TRUE(acquire_snapshot_export_slot(throttle, id_of(200), id_of(201)));
  EXPECT_TRUE(acquire_snapshot_export_slot(throttle, id_of(200), id_of(201)));
  EXPECT_FALSE(acquire_snapshot_export_slot(throttle, tracked(7), id_of(0)));
  release_snapshot_export_slot(throttle, id_of(200), id_of(201));  // nothing to give back
  EXPECT_FALSE(acquire_snapshot_export_slot(throttle, tracked(8), id_of(0)));

  clock.advance(1h);
  EXPECT_TRUE(acquire_snapshot_export_slot(throttle, id_of(200), id_of(201)));
  EXPECT_FALSE(acquire_snapshot_export_slot(throttle, id_of(200), id_of(201)));
}

}  // namespace
}  // namespace quorvel::rest::rate_limit_test
