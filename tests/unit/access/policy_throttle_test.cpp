// The deny throttle on a clock the test moves by hand.
#include <gtest/gtest.h>

#include <string>

#include "logic/access/policy.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::policy_throttle_test {
namespace {

using logic::PolicyDenyThrottle;
using logic::ThrottleKey;
using std::chrono::seconds;

const PolicyDenyThrottle::Clock::time_point kStart{std::chrono::hours(1)};

ThrottleKey key(int n, std::string scope = "team") {
  return ThrottleKey{"actor-" + std::to_string(n), "act_in_team:feature", std::move(scope)};
}

TEST(PolicyDenyThrottleTest, AdmitsAKeyOncePerWindow) {
  PolicyDenyThrottle throttle;
  EXPECT_TRUE(throttle.admit_at(kStart, key(1)));
  EXPECT_FALSE(throttle.admit_at(kStart + seconds(59), key(1)));
  EXPECT_TRUE(throttle.admit_at(kStart, key(2)));  // another key is independent
  // The window is counted from the last admission, not from the last refusal.
  EXPECT_TRUE(throttle.admit_at(kStart + seconds(60), key(1)));
  EXPECT_FALSE(throttle.admit_at(kStart + seconds(119), key(1)));
  // An instant later than now (a racing thread) counts as young.
  EXPECT_FALSE(throttle.admit_at(kStart, key(1)));
}

TEST(PolicyDenyThrottleTest, ExpiredEntriesAreDroppedOnAdmission) {
  PolicyDenyThrottle throttle;
  for (int i = 0; i < 10; ++i) throttle.admit_at(kStart, key(i));
  EXPECT_EQ(throttle.size(), 10u);
  EXPECT_TRUE(throttle.admit_at(kStart + seconds(60), key(100)));
  EXPECT_EQ(throttle.size(), 1u);
}

TEST(PolicyDenyThrottleTest, FullThrottleFallsBackToTheOverflowKey) {
  PolicyDenyThrottle throttle;
  for (std::size_t i = 0; i < PolicyDenyThrottle::kCapacity; ++i) {
    ASSERT_TRUE(throttle.admit_at(kStart, key(static_cast<int>(i))));
  }
  const ThrottleKey overflow{"actor-x", "act_in_team:feature", "*"};
  // Without an overflow key nothing new gets in.
  EXPECT_FALSE(throttle.admit_at(kStart + seconds(1), key(-1, "a")));
  // With one, the first new key of that actor and action is admitted under the overflow key,
  // the next is not, whatever its team.
  EXPECT_TRUE(throttle.admit_at(kStart + seconds(1), key(-1, "a"), overflow));
  EXPECT_FALSE(throttle.admit_at(kStart + seconds(2), key(-1, "b"), overflow));
  EXPECT_EQ(throttle.size(), PolicyDenyThrottle::kCapacity + 1);
  // Keys already held are still refused, and once everything expires there is room again.
  EXPECT_FALSE(throttle.admit_at(kStart + seconds(2), key(5), overflow));
  EXPECT_TRUE(throttle.admit_at(kStart + seconds(61), key(-1, "b"), overflow));
  EXPECT_EQ(throttle.size(), 1u);
}

}  // namespace
}  // namespace quorvel::policy_throttle_test
