// Kill switches and emergency overrides under a clock the test sets: switching on now or on a
// schedule, clearing, and the timed changes the rollback loop applies, which change a flag
// only while it is still due or expired.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/clock.hpp"
#include "database/flags/feature_kill_switch.hpp"
#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_kill_switch_test {
namespace {

using db::Feature;
using db::KillSwitchRequest;
using std::chrono::minutes;
using std::chrono::seconds;

// 2030-01-01T00:00:00Z plus a fraction, so stored times show the clock was used.
const Timestamp kStart = from_unix_micros(1'893'456'000'123'456);

// Runs the repository's kill switch calls with time taken from a clock that moves only when a test
// sets or advances it, so stored times can be compared exactly instead of within a margin. As in
// the service, kill_switch_enabled = false is the engaged state. Listing a flag and changing it
// are separate calls, and the tests alter the flag in between to show that the change checks the
// condition again.
class FeatureKillSwitchTest : public testing::FeatureDatabaseTest {
 protected:
  // Reads through the pool and not through a test's open transaction, so it shows committed state.
  Feature get(const Uuid& id) { return features_.get_feature(id).value(); }

  // Shared by the test and the repository, so moving it here changes the time that clocked_ sees.
  // It must stay declared above clocked_, which takes it when constructed.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStart);
  db::FeatureRepository clocked_{pool_, clock_};
  Uuid team_ = add_team("payments");
  Uuid flag_ = add_feature(team_, "checkout");
};

TEST_F(FeatureKillSwitchTest, SwitchingOnNowRecordsTheOverrideAndTheTime) {
  const Uuid actor = add_user("oncall");
  const Timestamp expiry = kStart + minutes(90);
  // No minutes, zero and a negative number must all engage at once, with the same stored result.
  for (const std::optional<std::int32_t> minutes_given :
       {std::optional<std::int32_t>(), std::optional<std::int32_t>(0),
        std::optional<std::int32_t>(-5)}) {
    auto flag = clocked_.set_kill_switch_state(flag_, {.rollback_minutes = minutes_given,
                                                       .override_reason = "incident 7",
                                                       .override_expires_at = expiry,
                                                       .override_actor_id = actor});
    ASSERT_TRUE(flag) << flag.error().debug();
    EXPECT_FALSE(flag->kill_switch_enabled);
    EXPECT_FALSE(flag->active);
    EXPECT_EQ(flag->kill_switch_activated_at, kStart);
    EXPECT_EQ(flag->rollback_scheduled_at, std::nullopt);
    EXPECT_EQ(flag->emergency_override_reason, "incident 7");
    EXPECT_EQ(flag->emergency_override_expires_at, expiry);
    EXPECT_EQ(flag->emergency_override_actor_id, actor);
    EXPECT_EQ(flag->emergency_override_applied_at, kStart);
    // Releases the flag so that the next round starts from a served flag, not from one already
    // engaged.
    ASSERT_TRUE(clocked_.clear_kill_switch(flag_));
  }

  // A set without override details still stamps the applied time and empties the rest.
  ASSERT_TRUE(clocked_.set_kill_switch_state(flag_, {.override_reason = "old"}));
  // Moves the time on so that the new applied time can be told apart from the one stamped by the
  // set just before.
  clock_->advance(seconds(5));
  auto flag = clocked_.set_kill_switch_state(flag_, {});
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->emergency_override_reason, std::nullopt);
  EXPECT_EQ(flag->emergency_override_applied_at, kStart + seconds(5));
}

TEST_F(FeatureKillSwitchTest, ASchedulePlansTheSwitchAndKeepsServingUntilItIsDue) {
  auto flag = clocked_.set_kill_switch_state(flag_, {.rollback_minutes = 30});
  ASSERT_TRUE(flag);
  EXPECT_TRUE(flag->kill_switch_enabled);
  EXPECT_TRUE(flag->active);
  EXPECT_EQ(flag->kill_switch_activated_at, std::nullopt);
  // The due time is the clock's time plus the minutes, fraction included:
  // 2030-01-01T00:30:00.123456Z. The activation time stays empty until the switch really happens.
  EXPECT_EQ(flag->rollback_scheduled_at, kStart + minutes(30));
  EXPECT_EQ(flag->emergency_override_applied_at, kStart);

  // A second earlier: not due. At the very instant: due.
  clock_->set(kStart + minutes(30) - seconds(1));
  EXPECT_TRUE(clocked_.list_due_kill_switch_rollbacks().value().empty());
  clock_->set(kStart + minutes(30));
  auto due = clocked_.list_due_kill_switch_rollbacks().value();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, flag_);

  // Fires two seconds late, as a polling loop may. The activation time must then be the moment of
  // firing, 30 minutes and 2 seconds after the start, and not the planned one.
  clock_->advance(seconds(2));
  auto activated = clocked_.activate_scheduled_kill_switch(flag_);
  ASSERT_TRUE(activated) << activated.error().debug();
  ASSERT_TRUE(activated->has_value());
  EXPECT_FALSE((*activated)->kill_switch_enabled);
  EXPECT_FALSE((*activated)->active);
  EXPECT_EQ((*activated)->kill_switch_activated_at, kStart + minutes(30) + seconds(2));
  EXPECT_EQ((*activated)->rollback_scheduled_at, std::nullopt);
  // The applied time of the schedule stays.
  EXPECT_EQ((*activated)->emergency_override_applied_at, kStart);
  EXPECT_TRUE(clocked_.list_due_kill_switch_rollbacks().value().empty());
}

TEST_F(FeatureKillSwitchTest, SchedulingNeverReleasesAnEngagedSwitch) {
  ASSERT_TRUE(clocked_.set_kill_switch_state(flag_, {.override_reason = "outage"}));
  clock_->advance(minutes(1));
  auto flag = clocked_.set_kill_switch_state(
      flag_, {.rollback_minutes = 30, .override_reason = "still out"});
  ASSERT_TRUE(flag);
  EXPECT_FALSE(flag->kill_switch_enabled);
  EXPECT_FALSE(flag->active);
  // The first activation time survives, while the applied time below moves on by the minute that
  // passed. The one says when the flag was forced off, the other when the override was last set.
  EXPECT_EQ(flag->kill_switch_activated_at, kStart);
  EXPECT_EQ(flag->rollback_scheduled_at, std::nullopt);
  EXPECT_EQ(flag->emergency_override_reason, "still out");
  EXPECT_EQ(flag->emergency_override_applied_at, kStart + minutes(1));
}

TEST_F(FeatureKillSwitchTest, TimedChangesLeaveAFlagThatIsNoLongerDueOrExpired) {
  // Listed as due, then cleared by a user before the loop gets to it.
  ASSERT_TRUE(clocked_.set_kill_switch_state(flag_, {.rollback_minutes = 1}));
  clock_->advance(minutes(2));
  ASSERT_EQ(clocked_.list_due_kill_switch_rollbacks().value().size(), 1u);
  ASSERT_TRUE(clocked_.clear_kill_switch(flag_));
  // The list read above is out of date by now. The activation checks the row again and answers
  // with an empty optional, so the user's release is not undone.
  auto activated = clocked_.activate_scheduled_kill_switch(flag_);
  ASSERT_TRUE(activated);
  EXPECT_FALSE(activated->has_value());
  EXPECT_TRUE(get(flag_).kill_switch_enabled);

  // Rescheduled later in the meantime: not due yet, left alone.
  ASSERT_TRUE(clocked_.set_kill_switch_state(flag_, {.rollback_minutes = 60}));
  // The clock stands at 2 minutes and the new schedule is due at 62, so there is nothing to do
  // yet.
  EXPECT_FALSE(clocked_.activate_scheduled_kill_switch(flag_).value().has_value());

  // A second activation of the same due flag changes nothing the second time.
  clock_->set(kStart + minutes(200));
  ASSERT_TRUE(clocked_.activate_scheduled_kill_switch(flag_).value().has_value());
  clock_->advance(seconds(30));
  EXPECT_FALSE(clocked_.activate_scheduled_kill_switch(flag_).value().has_value());
  // Still minute 200, although the second try came 30 seconds later: it did not stamp the time
  // again.
  EXPECT_EQ(get(flag_).kill_switch_activated_at, kStart + minutes(200));

  // An override restored before the loop's change: nothing left to restore.
  ASSERT_TRUE(
      clocked_.set_kill_switch_state(flag_, {.override_expires_at = clock_->now() + minutes(5)}));
  // The expiry was set 5 minutes ahead, so 6 minutes take the clock one minute past it.
  clock_->advance(minutes(6));
  ASSERT_EQ(clocked_.list_expired_emergency_overrides().value().size(), 1u);
  auto restored = clocked_.restore_expired_override(flag_);
  ASSERT_TRUE(restored);
  ASSERT_TRUE(restored->has_value());
  EXPECT_TRUE((*restored)->kill_switch_enabled);
  EXPECT_EQ((*restored)->emergency_override_expires_at, std::nullopt);
  EXPECT_FALSE(clocked_.restore_expired_override(flag_).value().has_value());

  // An override that has not expired yet is not ended early.
  ASSERT_TRUE(
      clocked_.set_kill_switch_state(flag_, {.override_expires_at = clock_->now() + minutes(5)}));
  EXPECT_FALSE(clocked_.restore_expired_override(flag_).value().has_value());
  // The flag stays forced off, since its new expiry is still 5 minutes ahead.
  EXPECT_FALSE(get(flag_).kill_switch_enabled);
}

TEST_F(FeatureKillSwitchTest, ExpiredOverridesAreListedOnlyWhileTheFlagIsStillForced) {
  const Uuid other_team = add_team("search");
  const Uuid later = add_feature(other_team, "ranking");
  const Uuid served = add_feature(team_, "served");
  ASSERT_TRUE(clocked_.set_kill_switch_state(later, {.override_expires_at = kStart + minutes(2)}));
  // This flag is only scheduled and still served, yet its expired override is listed: a pending
  // schedule counts as forcing just as an engaged switch does.
  ASSERT_TRUE(clocked_.set_kill_switch_state(
      flag_, {.rollback_minutes = 60, .override_expires_at = kStart + minutes(1)}));
  // Served again by hand while its override record stays: not forced, not listed.
  run("UPDATE features SET emergency_override_expires_at = $1 WHERE id = $2", kStart + minutes(1),
      served);

  // Exactly the later flag's expiry, so its place in the list shows that an override counts as
  // expired from that very instant on.
  clock_->set(kStart + minutes(2));
  auto expired = clocked_.list_expired_emergency_overrides().value();
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].id, flag_);  // earliest expiry first, every team
  EXPECT_EQ(expired[1].id, later);
  EXPECT_FALSE(clocked_.restore_expired_override(served).value().has_value());
}

TEST_F(FeatureKillSwitchTest, DueFlagsComeEarliestFirstFromEveryTeam) {
  const Uuid other = add_feature(add_team("search"), "ranking");
  // Due after 10 minutes, the other flag after 5. At minute 10 both are due, and the one set
  // second must come first.
  ASSERT_TRUE(clocked_.set_kill_switch_state(flag_, {.rollback_minutes = 10}));
  ASSERT_TRUE(clocked_.set_kill_switch_state(other, {.rollback_minutes = 5}));
  // A flag whose switch is on is never due, whatever its schedule column says.
  const Uuid engaged = add_feature(team_, "engaged");
  // Its schedule lies before the other two, so it would head the list if the switch state were not
  // checked.
  run("UPDATE features SET kill_switch_enabled = false, rollback_scheduled_at = $1 WHERE id = $2",
      kStart, engaged);
  clock_->advance(minutes(10));
  auto due = clocked_.list_due_kill_switch_rollbacks().value();
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].id, other);
  EXPECT_EQ(due[1].id, flag_);
}

TEST_F(FeatureKillSwitchTest, ActivationKeepsAnEarlierAppliedTimeOrFillsIt) {
  const Uuid actor = add_user("oncall");
  ASSERT_TRUE(clocked_.set_kill_switch_state(
      flag_, {.rollback_minutes = 1, .override_reason = "r", .override_actor_id = actor}));
  const Uuid bare = add_feature(team_, "bare");
  // Only the schedule column is written, so this flag has no applied time, which a schedule set
  // through the repository would have stamped.
  run("UPDATE features SET rollback_scheduled_at = $1 WHERE id = $2", kStart, bare);
  clock_->advance(minutes(3));
  auto kept = clocked_.activate_scheduled_kill_switch(flag_).value().value();
  EXPECT_EQ(kept.emergency_override_applied_at, kStart);
  EXPECT_EQ(kept.emergency_override_reason, "r");
  EXPECT_EQ(kept.emergency_override_actor_id, actor);
  auto filled = clocked_.activate_scheduled_kill_switch(bare).value().value();
  // Filled with the time of firing, minute 3, whereas the other flag keeps the time at which its
  // schedule was set.
  EXPECT_EQ(filled.emergency_override_applied_at, kStart + minutes(3));
}

TEST_F(FeatureKillSwitchTest, ClearingCancelsASchedule) {
  ASSERT_TRUE(
      clocked_.set_kill_switch_state(flag_, {.rollback_minutes = 1, .override_reason = "r"}));
  auto flag = clocked_.clear_kill_switch(flag_).value();
  EXPECT_TRUE(flag.kill_switch_enabled);
  EXPECT_TRUE(flag.active);
  EXPECT_EQ(flag.rollback_scheduled_at, std::nullopt);
  EXPECT_EQ(flag.emergency_override_reason, std::nullopt);
  EXPECT_EQ(flag.emergency_override_applied_at, std::nullopt);
  // Well past the cancelled due time of 1 minute, so a schedule left behind would be listed now.
  clock_->advance(minutes(5));
  EXPECT_TRUE(clocked_.list_due_kill_switch_rollbacks().value().empty());
}

TEST_F(FeatureKillSwitchTest, AnIdOfNoFlagAnswersNotFoundAndChangesNothing) {
  const Uuid missing = Uuid::v4();
  const auto expect_not_found = [&](const ServiceError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::NotFound);
    EXPECT_EQ(error.id(), missing);
  };
  expect_not_found(clocked_.set_kill_switch_state(missing, {}).error());
  expect_not_found(clocked_.clear_kill_switch(missing).error());
  // An unknown id is an error here, unlike a known flag that is not due, which gives success with
  // an empty optional.
  expect_not_found(clocked_.activate_scheduled_kill_switch(missing).error());
  expect_not_found(clocked_.restore_expired_override(missing).error());
  EXPECT_EQ(count("SELECT COUNT(*) FROM features WHERE kill_switch_enabled = false"), 0);
}

TEST_F(FeatureKillSwitchTest, TransactionFormsShowTheChangeThatARollbackDiscards) {
  {
    auto tx = pool_->begin().value();
    // The transaction form takes the clock as an argument because it stamps times. The clearing
    // form below needs none, since it only empties them.
    auto flag =
        db::set_kill_switch_state_in_transaction(tx, flag_, {.override_reason = "r"}, *clock_);
    ASSERT_TRUE(flag) << flag.error().debug();
    // The answer shows the change as seen inside the transaction, before anything is committed.
    EXPECT_FALSE(flag->kill_switch_enabled);
    EXPECT_EQ(flag->kill_switch_activated_at, kStart);
  }  // dropped: rolled back
  // Read after the block has ended, when the dropped transaction has been rolled back, so the flag
  // is found released as before.
  EXPECT_TRUE(get(flag_).kill_switch_enabled);

  ASSERT_TRUE(clocked_.set_kill_switch_state(flag_, {}));
  auto tx = pool_->begin().value();
  auto cleared = db::clear_kill_switch_in_transaction(tx, flag_);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->kill_switch_enabled);
  // Without this commit the clearing would be lost like the change above, and the flag would stay
  // engaged.
  ASSERT_TRUE(tx.commit());
  EXPECT_TRUE(get(flag_).kill_switch_enabled);

  auto missing_tx = pool_->begin().value();
  EXPECT_EQ(db::set_kill_switch_state_in_transaction(missing_tx, Uuid::v4(), {}).error().kind(),
            ErrorKind::NotFound);
}

}  // namespace
}  // namespace quorvel::feature_kill_switch_test
