// One pass of the kill-switch rollback loop over real flags: due kill switches fire, expired
// overrides end (also on a flag the same pass fired), flags not yet due or no longer forced
// stay as they are, each change is published once and logged, and a failed listing ends the
// pass with its error.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "db/feature_logic_fixture.hpp"
#include "scheduler/kill_switch_rollback.hpp"
#include "support/log_capture.hpp"

namespace quorvel::kill_switch_rollback_test {
namespace {

class KillSwitchRollbackTest : public testing::FeatureLogicDatabaseTest {
 protected:
  // Served with a kill switch scheduled `offset` from now, and an override expiring `expiry`
  // from now (none: no expiry).
  void schedule(const Uuid& flag, std::string_view offset,
                std::optional<std::string> expiry = std::nullopt) {
    run("UPDATE features SET kill_switch_enabled = true, active = true, "
        "rollback_scheduled_at = now() + $1::interval, emergency_override_reason = 'planned', "
        "emergency_override_applied_at = now() - interval '1 hour', "
        "emergency_override_expires_at = now() + $2::interval WHERE id = $3",
        offset, expiry, flag);
  }

  // Switched off, with an override expiring `expiry` from now.
  void engage(const Uuid& flag, std::string_view expiry) {
    run("UPDATE features SET kill_switch_enabled = false, active = false, "
        "kill_switch_activated_at = now() - interval '2 hours', "
        "emergency_override_reason = 'outage', emergency_override_applied_at = now(), "
        "emergency_override_expires_at = now() + $1::interval WHERE id = $2",
        expiry, flag);
  }

  std::string state(const Uuid& flag) {
    return scalar(
        "SELECT concat_ws('/', kill_switch_enabled, active, kill_switch_activated_at IS NOT NULL, "
        "rollback_scheduled_at IS NOT NULL, emergency_override_reason IS NOT NULL) "
        "FROM features WHERE id = $1",
        flag);
  }

  std::vector<std::string> published() {
    std::vector<std::string> keys;
    for (;;) {
      auto item = receiver_.try_recv();
      if (!std::holds_alternative<cindral::FeatureUpdate>(item)) break;
      keys.push_back(std::get<cindral::FeatureUpdate>(item).feature().key());
    }
    std::ranges::sort(keys);
    return keys;
  }

  Uuid team_ = add_team("payments");
  logic::FeatureUpdates::Receiver receiver_ = updates_.subscribe();
};

TEST_F(KillSwitchRollbackTest, PassFiresDueSwitchesEndsExpiredOverridesAndLeavesTheRest) {
  const Uuid due = add_feature(team_, "due");
  const Uuid later = add_feature(team_, "later");
  const Uuid expired = add_feature(team_, "expired");
  const Uuid lasting = add_feature(team_, "lasting");
  const Uuid both = add_feature(team_, "both");
  const Uuid served = add_feature(team_, "served");
  schedule(due, "-1 minute");
  schedule(later, "10 minutes");
  engage(expired, "-1 second");
  engage(lasting, "1 hour");
  // Due and expired alike: fired, then restored within the same pass.
  schedule(both, "-2 minutes", "-1 minute");
  // An expiry in the past on a flag that is served again forces nothing: not listed.
  run("UPDATE features SET emergency_override_expires_at = now() - interval '1 minute', "
      "emergency_override_reason = 'old' WHERE id = $1",
      served);
  testing::LogCapture logs;

  auto processed = scheduler::process_kill_switch_rollbacks(*service_);
  ASSERT_TRUE(processed) << processed.error().debug();
  EXPECT_EQ(*processed, 4u);

  EXPECT_EQ(state(due), "f/f/t/f/t");  // fired, override kept
  EXPECT_EQ(state(later), "t/t/f/t/t");
  EXPECT_EQ(state(expired), "t/t/f/f/f");
  EXPECT_EQ(state(lasting), "f/f/t/f/t");
  EXPECT_EQ(state(both), "t/t/f/f/f");
  EXPECT_EQ(state(served), "t/t/f/f/t");
  EXPECT_EQ(published(), (std::vector<std::string>{"both", "both", "due", "expired"}));

  EXPECT_EQ(logs.count("Auto-disabled feature via scheduled rollback: due (ID(\"" +
                       due.to_string() + "\"))"),
            1u);
  EXPECT_EQ(logs.count("Expired emergency override and restored feature: expired (ID(\"" +
                       expired.to_string() + "\"))"),
            1u);

  // Nothing is left to do: a second pass changes and publishes nothing.
  processed = scheduler::process_kill_switch_rollbacks(*service_);
  ASSERT_TRUE(processed) << processed.error().debug();
  EXPECT_EQ(*processed, 0u);
  EXPECT_TRUE(published().empty());
}

TEST_F(KillSwitchRollbackTest, FailedListingEndsThePass) {
  const Uuid due = add_feature(team_, "due");
  schedule(due, "-1 minute");
  run("ALTER TABLE features RENAME COLUMN rollback_scheduled_at TO rollback_due_at");
  auto processed = scheduler::process_kill_switch_rollbacks(*service_);
  ASSERT_FALSE(processed);
  EXPECT_EQ(processed.error().kind(), ErrorKind::DatabaseError);
  EXPECT_TRUE(published().empty());
}

}  // namespace
}  // namespace quorvel::kill_switch_rollback_test
