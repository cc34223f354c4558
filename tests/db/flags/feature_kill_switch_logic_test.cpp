// The kill switch through the feature service: the states a user's activation, schedule and
// release leave, the rollback loop's firing and expiry (conditional on the flag still being due
// or expired, also when passes run at once), and what each change records, publishes and
// notifies, only after its commit.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "db/feature_logic_fixture.hpp"
#include "logic/flags/feature.hpp"
#include "logic/targeting/snapshot_diff.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_kill_switch_logic_test {
namespace {

using json::Json;
using logic::FeatureActor;
using logic::FeatureResponse;
using std::chrono::minutes;

// Exercises the feature service's kill switch calls against a database and checks what a change
// leaves behind: the stored row, the activity and version records, the updates sent to subscribers
// and the notifications. A test puts the flag into a starting state through the service or with a
// raw UPDATE, makes the call, then reads everything back. The timed calls have three answers: an
// error, success with an empty optional when nothing was to be done, and success with the new
// state. Due and expiry times expected in texts go through plus_zero, because they are only known
// once the row exists.
std::string plus_zero(Timestamp at) { return format_rfc3339(at, Rfc3339Style::PlusZero); }

class FeatureKillSwitchLogicTest : public testing::FeatureLogicDatabaseTest {
 protected:
  // Reads the row anew on each call, so a copy taken before a service call can be compared whole
  // with one taken after it. The tests that expect no change depend on that comparison.
  db::Feature stored() { return features_.get_feature(flag_).value(); }

  // The flag ids published since the test began.
  std::vector<std::string> published() {
    std::vector<std::string> ids;
    for (;;) {
      // Taking an item removes it from the receiver, so a second call returns only what was
      // published after the first. Whatever is not an update ends the loop.
      auto item = receiver_.try_recv();
      if (!std::holds_alternative<cindral::FeatureUpdate>(item)) break;
      ids.push_back(std::get<cindral::FeatureUpdate>(item).feature().id());
    }
    return ids;
  }

  // The empty filter takes in the activities of any flag. Tests read element 0 only after
  // asserting that there is exactly one row, so they do not depend on the order of the result.
  std::vector<db::ActivityLog> activities() {
    return db::ActivityLogRepository(pool_).search_activities({}).value();
  }

  // Limited to flag_, unlike activities(). A change to another flag would not show up here.
  std::vector<db::FeatureVersionRow> versions() {
    return features_.list_feature_versions(flag_, 0, 100).value().versions;
  }

  // Served, with a kill switch scheduled a minute ago and the override record of a user.
  void schedule_due(std::optional<Timestamp> applied_at) {
    // Written straight to the table because the service cannot be asked for a due time in the
    // past: zero or negative minutes engage at once. The activation time is emptied so that a test
    // can see the firing fill it, and a nullopt applied_at is stored as NULL.
    run("UPDATE features SET kill_switch_enabled = true, active = true, "
        "kill_switch_activated_at = NULL, rollback_scheduled_at = now() - interval '1 minute', "
        "emergency_override_reason = 'planned', emergency_override_actor_id = $1, "
        "emergency_override_applied_at = $2 WHERE id = $3",
        user_, applied_at, flag_);
  }

  // Engaged, with an override whose expiry `offset` from now.
  void engage_expiring(std::string_view offset) {
    // The expiry is cut to whole seconds, which can move it up to a second earlier but never
    // later. With "-1 minute" at 12:00:30.7 it becomes 11:59:30, still in the past; with "1 hour"
    // it stays well ahead. The activation lies two hours back, before either expiry.
    run("UPDATE features SET kill_switch_enabled = false, active = false, "
        "kill_switch_activated_at = now() - interval '2 hours', rollback_scheduled_at = NULL, "
        "emergency_override_reason = 'outage', "
        "emergency_override_expires_at = date_trunc('second', now()) + $1::interval, "
        "emergency_override_actor_id = $2, emergency_override_applied_at = now() WHERE id = $3",
        offset, user_, flag_);
  }

  // Suits only tests in which no call succeeded in changing a flag, since the records pile up over
  // the whole test. It also relies on the fixture adding its flag without recording an activity or
  // a version. The published() call empties the receiver.
  void expect_nothing_recorded_or_sent() {
    EXPECT_TRUE(activities().empty());
    EXPECT_TRUE(versions().empty());
    EXPECT_TRUE(notifications_.sent().empty());
    EXPECT_TRUE(published().empty());
  }

  // These initialisers run in this order while the fixture is constructed, before SetUp(), so the
  // base class must have the database ready in its constructor. flag_ needs team_, so team_ has to
  // stay above it.
  Uuid team_ = add_team("payments");
  Uuid flag_ = add_feature(team_, "checkout");
  Uuid user_ = add_user("oncall");  // first and last names "A" and "B"
  // Subscribed before the test body starts, so the receiver is already listening when the first
  // service call publishes.
  logic::FeatureUpdates::Receiver receiver_ = updates_.subscribe();
};

// Passing no minutes means engage now: the answer already shows the flag switched off, and the
// given expiry and actor are stored with it.
TEST_F(FeatureKillSwitchLogicTest, ActivationEngagesThenPublishesAndNotifies) {
  const Timestamp expiry = from_unix_micros(1'893'456'000'500'000);  // 2030-01-01T00:00:00.5Z
  auto flag = service_->activate_kill_switch(flag_.to_string(), std::nullopt, "incident 7", expiry,
                                             FeatureActor{.name = "Ada L", .id = user_});
  ASSERT_TRUE(flag) << flag.error().debug();
  // The column reads the other way round from what one may expect: false means the kill switch is
  // engaged and the flag is forced off, true means it is released.
  EXPECT_FALSE(flag->kill_switch_enabled);
  EXPECT_FALSE(flag->enabled);
  // The time is taken inside the call, so only its presence can be checked here.
  EXPECT_TRUE(flag->kill_switch_activated_at.has_value());
  EXPECT_EQ(flag->emergency_override_expires_at, expiry);
  EXPECT_EQ(flag->emergency_override_actor_id, user_.to_string());

  EXPECT_EQ(published(), std::vector<std::string>{flag_.to_string()});
  ASSERT_EQ(notifications_.sent().size(), 1u);
  const auto notification = notifications_.sent()[0];
  EXPECT_EQ(notification.notification_type, "kill_switch_activated");
  EXPECT_EQ(notification.subject, "Kill switch activated: checkout");
  EXPECT_EQ(notification.message, "Ada L activated the kill switch for feature 'checkout'.");
  EXPECT_EQ(notification.team_id, team_);
  EXPECT_EQ(notification.actor_id, user_);
  // The whole object is compared, so an extra or missing key fails as well. Without minutes both
  // rollback keys are present and null rather than left out. The expiry's half second is written
  // as .500 with an explicit +00:00 offset.
  EXPECT_EQ(notification.metadata.value(), (Json{{"feature_id", flag_.to_string()},
                                                 {"feature_key", "checkout"},
                                                 {"team_id", team_.to_string()},
                                                 {"rollback_in_minutes", nullptr},
                                                 {"rollback_scheduled_at", nullptr},
                                                 {"activated_by", "Ada L"},
                                                 {"reason", "incident 7"},
                                                 {"expires_at", "2030-01-01T00:00:00.500+00:00"}}));

  ASSERT_EQ(activities().size(), 1u);
  EXPECT_EQ(activities()[0].activity_type, "kill_switch_activated");
  ASSERT_EQ(versions().size(), 1u);
  EXPECT_EQ(versions()[0].source, "kill_switch");
}

TEST_F(FeatureKillSwitchLogicTest, ZeroOrNegativeMinutesEngageAtOnceLikeNone) {
  for (const std::int32_t given : {0, -5}) {
    // Releases the flag before each round; otherwise the round with -5 would find it still engaged
    // by the round with 0 and prove nothing.
    run("UPDATE features SET kill_switch_enabled = true, active = true");
    auto flag =
        service_->activate_kill_switch(flag_.to_string(), given, "r", std::nullopt, std::nullopt);
    ASSERT_TRUE(flag) << flag.error().debug();
    EXPECT_FALSE(flag->kill_switch_enabled);
    EXPECT_FALSE(flag->enabled);
    EXPECT_EQ(flag->rollback_scheduled_at, std::nullopt);
    // The sent list grows over both rounds, so the last entry is the one that belongs to this
    // call.
    const auto notification = notifications_.sent().back();
    EXPECT_EQ(notification.message, "Kill switch was activated for feature 'checkout'.");
    // The number is passed on as given, 0 or -5, and not turned into null, although it has the
    // same effect as giving none. The missing actor is what leads to the passive wording of the
    // message and the null activated_by.
    EXPECT_EQ(notification.metadata.value()["rollback_in_minutes"], given);
    EXPECT_EQ(notification.metadata.value()["activated_by"], nullptr);
    EXPECT_EQ(notification.actor_id, std::nullopt);
  }
}

TEST_F(FeatureKillSwitchLogicTest, AScheduleKeepsServingAndNamesItsDueTime) {
  // A blank name falls back to the user's first and last names.
  auto flag = service_->activate_kill_switch(flag_.to_string(), 15, "planned", std::nullopt,
                                             FeatureActor{.name = "  ", .id = user_});
  ASSERT_TRUE(flag) << flag.error().debug();
  EXPECT_TRUE(flag->kill_switch_enabled);
  EXPECT_TRUE(flag->enabled);
  // Both optionals must hold a value before the next line dereferences them, hence ASSERT rather
  // than EXPECT.
  ASSERT_TRUE(flag->rollback_scheduled_at && flag->emergency_override_applied_at);
  // An exact 15 minutes is possible only if both times derive from one reading of the clock. With
  // two readings they would differ by the time between them.
  EXPECT_EQ(*flag->rollback_scheduled_at - *flag->emergency_override_applied_at, minutes(15));
  const std::string due = plus_zero(*flag->rollback_scheduled_at);
  const auto notification = notifications_.sent().back();
  EXPECT_EQ(notification.message,
            "A B activated the kill switch for feature 'checkout' and scheduled automatic "
            "rollback in 15 minutes (at " +
                due + ").");
  EXPECT_EQ(notification.metadata.value()["rollback_scheduled_at"], due);
  EXPECT_EQ(notification.metadata.value()["activated_by"], "A B");

  // A second schedule replaces the first while the flag is still served. It is given without an
  // actor, which selects the other message form, "with automatic rollback in".
  ASSERT_TRUE(
      service_->activate_kill_switch(flag_.to_string(), 20, "later", std::nullopt, std::nullopt));
  // The call's answer was not kept, so the new due time is read from the table to build the
  // expected text.
  const auto rescheduled = stored();
  EXPECT_EQ(notifications_.sent().back().message,
            "Kill switch was activated for feature 'checkout' with automatic rollback in 20 "
            "minutes (at " +
                plus_zero(*rescheduled.rollback_scheduled_at) + ").");
}

TEST_F(FeatureKillSwitchLogicTest, SchedulingAnEngagedFlagKeepsItEngaged) {
  ASSERT_TRUE(service_->activate_kill_switch(flag_.to_string(), std::nullopt, "outage",
                                             std::nullopt, std::nullopt));
  // Kept for its activation time: the second call must not move the moment at which the flag was
  // first forced off.
  const auto engaged = stored();
  auto flag = service_->activate_kill_switch(flag_.to_string(), 30, "still out", std::nullopt,
                                             std::nullopt);
  ASSERT_TRUE(flag) << flag.error().debug();
  EXPECT_FALSE(flag->kill_switch_enabled);
  EXPECT_FALSE(flag->enabled);
  EXPECT_EQ(flag->kill_switch_activated_at, engaged.kill_switch_activated_at);
  // An engaged flag has nothing left to switch off later, so the 30 minutes produce no due time.
  // The override details are still replaced, as the new reason shows.
  EXPECT_EQ(flag->rollback_scheduled_at, std::nullopt);
  EXPECT_EQ(flag->emergency_override_reason, "still out");
  // No due time to name.
  EXPECT_EQ(notifications_.sent().back().message,
            "Kill switch was activated for feature 'checkout' with automatic rollback in 30 "
            "minutes.");
  EXPECT_EQ(notifications_.sent().back().metadata.value()["rollback_scheduled_at"], nullptr);
}

TEST_F(FeatureKillSwitchLogicTest, ReleasingServesTheFlagAndPublishesWithoutNotifying) {
  // The expiry is still an hour away, so it is the user's release that clears the override here
  // and not its running out.
  engage_expiring("1 hour");
  auto flag = service_->deactivate_kill_switch(flag_.to_string(), "fixed",
                                               FeatureActor{.name = "Ada", .id = user_});
  ASSERT_TRUE(flag) << flag.error().debug();
  EXPECT_TRUE(flag->kill_switch_enabled);
  EXPECT_TRUE(flag->enabled);
  EXPECT_EQ(flag->emergency_override_reason, std::nullopt);
  EXPECT_EQ(flag->emergency_override_expires_at, std::nullopt);
  EXPECT_EQ(published(), std::vector<std::string>{flag_.to_string()});
  // A release by a user is recorded and published but notifies nobody. The end of an expired
  // override differs: it sends a kill_switch_deactivated notification.
  EXPECT_TRUE(notifications_.sent().empty());
  ASSERT_EQ(activities().size(), 1u);
  EXPECT_EQ(activities()[0].activity_type, "kill_switch_deactivated");
  EXPECT_EQ(activities()[0].actor_name, "Ada");
  ASSERT_EQ(versions().size(), 1u);
  EXPECT_EQ(versions()[0].actor_id, user_);
}

TEST_F(FeatureKillSwitchLogicTest, BadAndUnknownIdsChangeAndAnnounceNothing) {
  const Uuid missing = Uuid::v4();
  // One id cannot be parsed and the other is well formed but belongs to no flag, so each call is
  // tried on both of its ways to refuse an id.
  for (const std::string& id : {std::string("abc"), missing.to_string()}) {
    std::vector<ServiceError> failures{
        service_->activate_kill_switch(id, std::nullopt, "r", std::nullopt, std::nullopt).error(),
        service_->deactivate_kill_switch(id, "r", std::nullopt).error(),
        service_->execute_scheduled_kill_switch(id, std::nullopt).error(),
        service_->expire_emergency_override(id).error(),
    };
    for (const auto& failure : failures) {
      // Text that does not parse is refused as invalid input. A well-formed id gets as far as the
      // lookup, and the error then carries that id back.
      if (id == "abc") {
        EXPECT_EQ(failure.kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(failure.text(), "Invalid UUID format");
      } else {
        EXPECT_EQ(failure.kind(), ErrorKind::NotFound);
        EXPECT_EQ(failure.id(), missing);
      }
    }
  }
  expect_nothing_recorded_or_sent();
}

TEST_F(FeatureKillSwitchLogicTest, AFailedActivityLeavesTheFlagAndAnnouncesNothing) {
  // The trigger makes each insert into activity_log raise an error, so the service call fails
  // while recording. The flag change must then be rolled back along with it, and nothing may be
  // published or notified.
  run("CREATE FUNCTION refuse_activity() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'refused'; END $$");
  run("CREATE TRIGGER refuse_activity BEFORE INSERT ON activity_log "
      "FOR EACH ROW EXECUTE FUNCTION refuse_activity()");
  EXPECT_FALSE(service_->activate_kill_switch(flag_.to_string(), std::nullopt, "r", std::nullopt,
                                              std::nullopt));
  // The row is rewritten here, so the checks on stored() below speak of the scheduled firing,
  // while the final check for records and messages covers both calls.
  schedule_due(std::nullopt);
  EXPECT_FALSE(service_->execute_scheduled_kill_switch(flag_.to_string(), std::nullopt));
  const auto flag = stored();
  EXPECT_TRUE(flag.kill_switch_enabled);
  EXPECT_EQ(flag.kill_switch_activated_at, std::nullopt);
  expect_nothing_recorded_or_sent();
}

TEST_F(FeatureKillSwitchLogicTest, TheLoopListsDueAndExpiredFlagsEarliestFirst) {
  // The second flag belongs to another team, so finding it in the list shows that the loop is not
  // limited to one team. It is one minute overdue and checkout five, so checkout comes first.
  const Uuid later = add_feature(add_team("search"), "ranking");
  run("UPDATE features SET rollback_scheduled_at = now() - interval '1 minute' WHERE id = $1",
      later);
  run("UPDATE features SET rollback_scheduled_at = now() - interval '5 minutes' WHERE id = $1",
      flag_);
  const Uuid future = add_feature(team_, "future");
  run("UPDATE features SET rollback_scheduled_at = now() + interval '5 minutes' WHERE id = $1",
      future);
  auto due = service_->list_due_kill_switch_rollbacks();
  ASSERT_TRUE(due) << due.error().debug();
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0].id, flag_.to_string());
  EXPECT_EQ((*due)[1].id, later.to_string());

  // Removes all schedules, so that the second list is about the expired override alone.
  run("UPDATE features SET rollback_scheduled_at = NULL");
  engage_expiring("-1 minute");
  auto expired = service_->list_expired_emergency_overrides();
  ASSERT_TRUE(expired) << expired.error().debug();
  ASSERT_EQ(expired->size(), 1u);
  EXPECT_EQ((*expired)[0].key, "checkout");
}

TEST_F(FeatureKillSwitchLogicTest, FiringADueScheduleEngagesAndKeepsTheOverride) {
  // A fixed time long past, 2023-11-14T22:13:20Z. If firing stamped the applied time anew, the
  // comparison below would show it.
  const Timestamp applied = from_unix_micros(1'700'000'000'000'000);
  schedule_due(applied);
  auto fired = service_->execute_scheduled_kill_switch(
      flag_.to_string(), FeatureActor{.name = "scheduler", .id = user_});
  ASSERT_TRUE(fired) << fired.error().debug();
  ASSERT_TRUE(fired->has_value());
  // The first star unwraps the result, the second the optional inside it. Both were asserted
  // above.
  const FeatureResponse& flag = **fired;
  EXPECT_FALSE(flag.kill_switch_enabled);
  EXPECT_FALSE(flag.enabled);
  EXPECT_TRUE(flag.kill_switch_activated_at.has_value());
  EXPECT_EQ(flag.rollback_scheduled_at, std::nullopt);
  EXPECT_EQ(flag.emergency_override_reason, "planned");
  EXPECT_EQ(flag.emergency_override_actor_id, user_.to_string());
  EXPECT_EQ(flag.emergency_override_applied_at, applied);

  ASSERT_EQ(activities().size(), 1u);
  const auto activity = activities()[0];
  EXPECT_EQ(activity.activity_type, "kill_switch_activated");
  EXPECT_EQ(activity.actor_name, "scheduler");
  EXPECT_EQ(activity.description,
            "Scheduled kill switch executed for feature 'checkout' (auto-disabled)");
  EXPECT_EQ(activity.metadata, (Json{{"feature_id", flag_.to_string()},
                                     {"feature_key", "checkout"},
                                     {"scheduled_execution", true}}));
  ASSERT_EQ(versions().size(), 1u);
  EXPECT_EQ(versions()[0].source, "kill_switch");
  auto summary = logic::read_diff_entries(versions()[0].change_summary).value();
  std::vector<std::string> paths;
  for (const auto& entry : summary) paths.push_back(entry.path);
  // Only the four fields that firing changed appear, in alphabetical order. The override's reason,
  // actor and applied time are absent because firing keeps them.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"feature.enabled", "feature.killSwitchActivatedAt",
                                      "feature.killSwitchEnabled", "feature.rollbackScheduledAt"}));

  EXPECT_EQ(published(), std::vector<std::string>{flag_.to_string()});
  ASSERT_EQ(notifications_.sent().size(), 1u);
  const auto notification = notifications_.sent()[0];
  EXPECT_EQ(notification.notification_type, "kill_switch_activated");
  EXPECT_EQ(notification.subject, "Scheduled kill switch executed: checkout");
  EXPECT_EQ(notification.message,
            "scheduler executed the scheduled kill switch for feature 'checkout'.");
  EXPECT_EQ(notification.actor_id, user_);
  // A scheduled firing has its own keys, scheduled_execution and executed_by, in place of the
  // activated_by, reason and rollback keys of a direct activation.
  EXPECT_EQ(notification.metadata.value(), (Json{{"feature_id", flag_.to_string()},
                                                 {"feature_key", "checkout"},
                                                 {"team_id", team_.to_string()},
                                                 {"scheduled_execution", true},
                                                 {"executed_by", "scheduler"}}));
}

TEST_F(FeatureKillSwitchLogicTest, FiringFillsAMissingAppliedTime) {
  schedule_due(std::nullopt);
  // A lower bound taken just before the call, so the filled time must come from the firing and not
  // from the schedule, which was due a minute ago.
  const Timestamp before = now();
  auto fired = service_->execute_scheduled_kill_switch(flag_.to_string(), std::nullopt);
  ASSERT_TRUE(fired && fired->has_value());
  const auto applied = (*fired)->emergency_override_applied_at;
  ASSERT_TRUE(applied.has_value());
  EXPECT_GE(*applied, before);
  // The missing applied time is filled with the very value used as the activation time, not with a
  // second reading of the clock.
  EXPECT_EQ(applied, (*fired)->kill_switch_activated_at);
  EXPECT_EQ(notifications_.sent().back().message,
            "Scheduled kill switch executed for feature 'checkout'.");
}

TEST_F(FeatureKillSwitchLogicTest, FiringAFlagThatIsNotDueChangesNothing) {
  // Released (never scheduled), scheduled for later, and engaged with a stale schedule column.
  const char* states[] = {
      "kill_switch_enabled = true, active = true, rollback_scheduled_at = NULL",
      "kill_switch_enabled = true, active = true, "
      "rollback_scheduled_at = now() + interval '5 minutes'",
      "kill_switch_enabled = false, active = false, "
      "rollback_scheduled_at = now() - interval '5 minutes'",
  };
  for (const char* state : states) {
    // Each state sets the same three columns, so nothing from the round before carries over.
    run(std::string("UPDATE features SET ") + state);
    const auto unchanged = stored();
    auto fired = service_->execute_scheduled_kill_switch(flag_.to_string(), std::nullopt);
    ASSERT_TRUE(fired) << fired.error().debug();
    // Not being due is no error: the call succeeds with an empty optional, which lets the loop
    // pass over the flag.
    EXPECT_FALSE(fired->has_value()) << state;
    EXPECT_EQ(stored(), unchanged) << state;
  }
  expect_nothing_recorded_or_sent();
}

TEST_F(FeatureKillSwitchLogicTest, EndingAnExpiredOverrideRestoresTheFlag) {
  engage_expiring("-1 minute");
  // Read before the call, because restoring clears the expiry that the activity and the
  // notification must still name.
  const auto previous = stored();
  auto restored = service_->expire_emergency_override(flag_.to_string());
  ASSERT_TRUE(restored) << restored.error().debug();
  ASSERT_TRUE(restored->has_value());
  const FeatureResponse& flag = **restored;
  EXPECT_TRUE(flag.kill_switch_enabled);
  EXPECT_TRUE(flag.enabled);
  EXPECT_EQ(flag.kill_switch_activated_at, std::nullopt);
  EXPECT_EQ(flag.rollback_scheduled_at, std::nullopt);
  EXPECT_EQ(flag.emergency_override_reason, std::nullopt);
  EXPECT_EQ(flag.emergency_override_expires_at, std::nullopt);
  EXPECT_EQ(flag.emergency_override_actor_id, std::nullopt);
  EXPECT_EQ(flag.emergency_override_applied_at, std::nullopt);

  const std::string expired_at = plus_zero(*previous.emergency_override_expires_at);
  ASSERT_EQ(activities().size(), 1u);
  const auto activity = activities()[0];
  EXPECT_EQ(activity.activity_type, "kill_switch_deactivated");
  EXPECT_EQ(activity.actor_id, std::nullopt);
  // No user ends an expired override, so the actor id stays empty and the name "System" stands in,
  // in the activity and in the version alike.
  EXPECT_EQ(activity.actor_name, "System");
  EXPECT_EQ(activity.description,
            "Emergency override expired for feature 'checkout'; feature was restored");
  // The reason and expiry come from the row as it was before the change, since the restored row no
  // longer has them. The old and new states appear here but not in the notification's metadata.
  EXPECT_EQ(activity.metadata,
            (Json{{"feature_id", flag_.to_string()},
                  {"feature_key", "checkout"},
                  {"expired_override", true},
                  {"reason", "outage"},
                  {"expired_at", expired_at},
                  {"old_state", {{"kill_switch_enabled", false}, {"active", false}}},
                  {"new_state", {{"kill_switch_enabled", true}, {"active", true}}}}));
  ASSERT_EQ(versions().size(), 1u);
  EXPECT_EQ(versions()[0].source, "kill_switch");
  EXPECT_EQ(versions()[0].actor_id, std::nullopt);
  EXPECT_EQ(versions()[0].actor_name, "System");

  EXPECT_EQ(published(), std::vector<std::string>{flag_.to_string()});
  ASSERT_EQ(notifications_.sent().size(), 1u);
  const auto notification = notifications_.sent()[0];
  EXPECT_EQ(notification.notification_type, "kill_switch_deactivated");
  EXPECT_EQ(notification.subject, "Emergency override expired: checkout");
  EXPECT_EQ(notification.message,
            "Emergency override expired for feature 'checkout'; the feature was restored.");
  EXPECT_EQ(notification.actor_id, std::nullopt);
  EXPECT_EQ(notification.team_id, team_);
  EXPECT_EQ(notification.metadata.value(), (Json{{"feature_id", flag_.to_string()},
                                                 {"feature_key", "checkout"},
                                                 {"team_id", team_.to_string()},
                                                 {"expired_override", true},
                                                 {"reason", "outage"},
                                                 {"expired_at", expired_at}}));
}

TEST_F(FeatureKillSwitchLogicTest, AnOverrideThatIsNotExpiredOrNoLongerForcesIsLeftAlone) {
  const char* states[] = {
      // Expires later.
      "kill_switch_enabled = false, active = false, "
      "emergency_override_expires_at = now() + interval '5 minutes'",
      // No expiry at all.
      "kill_switch_enabled = false, active = false, emergency_override_expires_at = NULL",
      // Expired, but served again by hand: nothing forces the flag any more.
      "kill_switch_enabled = true, active = true, rollback_scheduled_at = NULL, "
      "emergency_override_expires_at = now() - interval '5 minutes'",
  };
  for (const char* state : states) {
    // The reason makes an override record present in each state, so the flag is left alone because
    // of its expiry or its released switch and not for want of an override.
    run(std::string("UPDATE features SET emergency_override_reason = 'r', ") + state);
    const auto unchanged = stored();
    auto restored = service_->expire_emergency_override(flag_.to_string());
    ASSERT_TRUE(restored) << restored.error().debug();
    EXPECT_FALSE(restored->has_value()) << state;
    EXPECT_EQ(stored(), unchanged) << state;
  }
  expect_nothing_recorded_or_sent();
}

TEST_F(FeatureKillSwitchLogicTest, AnExpiryCancelsAScheduleThatHasNotFiredYet) {
  // The flag is not engaged, only scheduled. That pending schedule is enough for the expiry to
  // act; the same released flag with a NULL schedule is left alone in the test above.
  run("UPDATE features SET rollback_scheduled_at = now() + interval '1 hour', "
      "emergency_override_expires_at = now() - interval '1 minute'");
  auto restored = service_->expire_emergency_override(flag_.to_string());
  ASSERT_TRUE(restored && restored->has_value());
  // Had the schedule stayed, it would come due an hour later and force the flag off on behalf of
  // an override that had already ended.
  EXPECT_EQ(stored().rollback_scheduled_at, std::nullopt);
}

// Passes that run at once (two loop ticks, two server processes) change a flag once: the
// second finds it no longer due or expired and writes and sends nothing.
TEST_F(FeatureKillSwitchLogicTest, ConcurrentPassesChangeAFlagOnce) {
  constexpr int kPasses = 4;
  // Runs the given pass on four threads and returns how many of them reported a change. An empty
  // optional counts as none.
  const auto race = [&](auto&& pass) {
    std::latch start(kPasses);
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<std::optional<FeatureResponse>> outcomes(kPasses);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPasses; ++i) {
      threads.emplace_back([&, i] {
        // Holds each thread until all four have arrived, so that the passes overlap as much as
        // possible.
        start.arrive_and_wait();
        auto outcome = pass();
        // A failed ASSERT leaves only this thread's lambda. Its outcome then stays empty and is
        // not counted as a change.
        ASSERT_TRUE(outcome) << outcome.error().debug();
        outcomes[i] = std::move(*outcome);
      });
    }
    // All threads must be joined before the outcomes are read.
    for (auto& thread : threads) thread.join();
    int changed = 0;
    for (const auto& outcome : outcomes) changed += outcome.has_value() ? 1 : 0;
    return changed;
  };

  schedule_due(std::nullopt);
  EXPECT_EQ(race([&] { return service_->execute_scheduled_kill_switch(flag_.to_string(), {}); }),
            1);
  EXPECT_EQ(activities().size(), 1u);
  EXPECT_EQ(versions().size(), 1u);
  EXPECT_EQ(notifications_.sent().size(), 1u);
  EXPECT_EQ(published().size(), 1u);

  // The first race left the flag engaged, so a past expiry is all it takes to make it ready for
  // the second race.
  run("UPDATE features SET emergency_override_expires_at = now() - interval '1 minute'");
  EXPECT_EQ(race([&] { return service_->expire_emergency_override(flag_.to_string()); }), 1);
  EXPECT_EQ(activities().size(), 2u);
  EXPECT_EQ(versions().size(), 2u);
  EXPECT_EQ(notifications_.sent().size(), 2u);
  // Still 1 while the other counts reach 2: the earlier published() call emptied the receiver,
  // whereas activities, versions and notifications add up.
  EXPECT_EQ(published().size(), 1u);
  EXPECT_TRUE(stored().kill_switch_enabled);
}

}  // namespace
}  // namespace quorvel::feature_kill_switch_logic_test
