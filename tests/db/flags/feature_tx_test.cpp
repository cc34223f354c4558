// The flag changes made in a caller's transaction: emergency enabling, kill-switch activation
// and deletion, each with its activity record, the kill-switch ones with a version row; and
// what a caller that drops the transaction after a failure is left with.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "database/audit/activity_log.hpp"
#include "database/flags/feature_snapshot.hpp"
#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"
#include "logic/flags/feature_tx.hpp"
#include "logic/targeting/snapshot_diff.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_tx_test {
namespace {

using json::Json;
using logic::FeatureActor;
using std::chrono::minutes;

// 2030-01-01T10:00:00.250Z
const Timestamp kNow = from_unix_micros(1'893'492'000'250'000);

// Tests open a transaction, hand it to one of the flag changes and then commit it or let it go,
// since those functions leave that choice to their caller. Mind the sense of the column:
// kill_switch_enabled is true while the flag may serve, and engaging the kill switch sets it to
// false.
class FeatureTxTest : public testing::FeatureDatabaseTest {
 protected:
  db::Tx begin() { return pool_->begin().value(); }

  // Expects rather than asserts, because a GoogleTest ASSERT cannot be used in a function that
  // returns a value. With no record the check fails and an empty one is returned, so the caller
  // does not index into an empty list. Call it after the commit, as it does not read through the
  // test's transaction.
  db::ActivityLog only_activity() {
    auto activities = activities_.search_activities({}).value();
    EXPECT_EQ(activities.size(), 1u);
    return activities.empty() ? db::ActivityLog{} : activities[0];
  }

  std::vector<db::FeatureVersionRow> versions() {
    return features_.list_feature_versions(flag_, 0, 100).value().versions;
  }

  // The stored change summary read back, as "path change_type" lines.
  static std::string summary_paths(const Json& summary) {
    auto entries = logic::read_diff_entries(summary);
    EXPECT_TRUE(entries) << entries.error();
    std::string out;
    for (const auto& entry : entries.value_or(std::vector<logic::FeatureVersionDiffEntry>{}))
      out += entry.path + " " + entry.change_type + "\n";
    // Only path and kind of change are kept, not the values before and after. Two opposite changes
    // of the same fields therefore give the same text, which the version test makes use of.
    return out;
  }

  // Activates the kill switch in a transaction of its own and returns only the flag. On an error
  // it returns before the commit, so the transaction is dropped and the flag stays as it was.
  Result<logic::FeatureResponse> activate(std::optional<std::int32_t> minutes_given,
                                          std::string_view reason = "incident 7",
                                          std::optional<Timestamp> expires = std::nullopt) {
    auto tx = begin();
    auto result = logic::record_kill_switch_activation(tx, activities_, flag_.to_string(), reason,
                                                       actor_, minutes_given, expires, clock_);
    if (!result) return std::unexpected(std::move(result).error());
    EXPECT_TRUE(tx.commit());
    // The change names the activity it wrote.
    EXPECT_EQ(result->activity_id.to_string(),
              scalar("SELECT id FROM activity_log ORDER BY created_at DESC LIMIT 1"));
    return std::move(result->feature);
  }

  // Puts the flag back to serving with no trace of an activation, so that several cases can share
  // one fixture. The records go too, or only_activity would find more than one from the second
  // case on.
  void reset_flag() {
    run("DELETE FROM activity_log");
    run("DELETE FROM feature_versions");
    run("UPDATE features SET kill_switch_enabled = true, active = true, "
        "kill_switch_activated_at = NULL, rollback_scheduled_at = NULL, "
        "emergency_override_reason = NULL, emergency_override_expires_at = NULL, "
        "emergency_override_actor_id = NULL, emergency_override_applied_at = NULL");
  }

  // Stands still until a test advances it, so stored times can be compared exactly instead of
  // within a range.
  ManualClock clock_{kNow};
  db::ActivityLogRepository activities_{pool_};
  Uuid team_ = add_team("payments");
  Uuid flag_ = add_feature(team_, "checkout");
  Uuid user_ = add_user("oncall");
  // The name has a space at both ends, to show that it is recorded as given.
  std::optional<FeatureActor> actor_ = FeatureActor{.name = " Ops Person ", .id = user_};
};

TEST_F(FeatureTxTest, ActivationEngagesNowUnlessAPositiveDelayIsGiven) {
  const struct {
    std::optional<std::int32_t> minutes;
    // What the activity should hold for the minutes: the number as it was passed, so -5 stays -5
    // although it acts like 0, and a null when none was passed.
    Json metadata_minutes;
  } cases[] = {{std::nullopt, nullptr}, {0, 0}, {-5, -5}};
  for (const auto& c : cases) {
    // Each round has to start from a serving flag, because activating an engaged one would record
    // a different old state.
    reset_flag();
    auto flag = activate(c.minutes);
    ASSERT_TRUE(flag) << flag.error().debug();
    EXPECT_FALSE(flag->kill_switch_enabled);
    EXPECT_FALSE(flag->enabled);
    // Engaging at once sets the activation time and leaves the schedule empty. A positive delay on
    // a serving flag does the reverse.
    EXPECT_EQ(flag->kill_switch_activated_at, kNow);
    EXPECT_EQ(flag->rollback_scheduled_at, std::nullopt);
    EXPECT_EQ(flag->emergency_override_reason, "incident 7");
    EXPECT_EQ(flag->emergency_override_actor_id, user_.to_string());
    EXPECT_EQ(flag->emergency_override_applied_at, kNow);

    const auto activity = only_activity();
    EXPECT_EQ(activity.activity_type, "kill_switch_activated");
    EXPECT_EQ(activity.entity_type, "feature");
    EXPECT_EQ(activity.entity_id, flag_.to_string());
    EXPECT_EQ(activity.actor_id, user_);
    EXPECT_EQ(activity.actor_name, " Ops Person ");  // as given, not trimmed
    EXPECT_EQ(activity.description, "Kill switch activated for feature 'checkout'");
    // The whole object is compared, so a key added to or dropped from the metadata fails here. The
    // null expiry shows that an absent value keeps its key.
    EXPECT_EQ(activity.metadata, (Json{{"feature_id", flag_.to_string()},
                                       {"feature_key", "checkout"},
                                       {"rollback_in_minutes", c.metadata_minutes},
                                       {"reason", "incident 7"},
                                       {"old_state", {{"kill_switch_enabled", true}, {"active", true}}},
                                       {"new_state",
                                        {{"kill_switch_enabled", false}, {"active", false}}},
                                       {"expires_at", nullptr}}));
  }
}

TEST_F(FeatureTxTest, APositiveDelaySchedulesTheSwitchAndKeepsServing) {
  // Measured from the clock's 10:00:00.250, this is 11:30:00.250, the text expected in the
  // metadata below. The 30 minutes passed next give a schedule of 10:30:00.250.
  const Timestamp expiry = kNow + minutes(90);
  auto flag = activate(30, "", expiry);
  ASSERT_TRUE(flag) << flag.error().debug();
  // Until the scheduled time comes the flag goes on serving, although the reason and the expiry of
  // the override are already stored.
  EXPECT_TRUE(flag->kill_switch_enabled);
  EXPECT_TRUE(flag->enabled);
  EXPECT_EQ(flag->kill_switch_activated_at, std::nullopt);
  EXPECT_EQ(flag->rollback_scheduled_at, kNow + minutes(30));
  EXPECT_EQ(flag->emergency_override_reason, "");
  EXPECT_EQ(flag->emergency_override_expires_at, expiry);

  const auto activity = only_activity();
  EXPECT_EQ(activity.description,
            "Kill switch scheduled for feature 'checkout' at 2030-01-01T10:30:00.250+00:00 (in 30 "
            "minutes)");
  EXPECT_EQ(activity.metadata->at("rollback_in_minutes"), 30);
  EXPECT_EQ(activity.metadata->at("reason"), "");
  EXPECT_EQ(activity.metadata->at("expires_at"), "2030-01-01T11:30:00.250+00:00");
  // The state recorded as new is the one right after this change, not the one the schedule will
  // bring.
  EXPECT_EQ(activity.metadata->at("new_state"),
            (Json{{"kill_switch_enabled", true}, {"active", true}}));
}

TEST_F(FeatureTxTest, SchedulingAnEngagedFlagKeepsItEngaged) {
  ASSERT_TRUE(activate(std::nullopt, "outage"));
  // Removes the record of the first activation so that only_activity sees just the second.
  run("DELETE FROM activity_log");
  // Moves the clock to 10:01 so that times written by the second call differ from those of the
  // first.
  clock_.advance(minutes(1));
  auto flag = activate(30, "still out");
  ASSERT_TRUE(flag) << flag.error().debug();
  EXPECT_FALSE(flag->kill_switch_enabled);
  EXPECT_FALSE(flag->enabled);
  // Still the time of the first activation, 10:00 and not 10:01: a delay given for an engaged flag
  // neither releases it nor restarts it, and no schedule is stored.
  EXPECT_EQ(flag->kill_switch_activated_at, kNow);
  EXPECT_EQ(flag->rollback_scheduled_at, std::nullopt);
  EXPECT_EQ(flag->emergency_override_reason, "still out");  // the override is overwritten
  EXPECT_EQ(flag->emergency_override_applied_at, kNow + minutes(1));
  const auto activity = only_activity();
  // No scheduled time was stored, so the description says "unknown" in its place, while the
  // minutes are still those that were passed.
  EXPECT_EQ(activity.description,
            "Kill switch scheduled for feature 'checkout' at unknown (in 30 minutes)");
  EXPECT_EQ(activity.metadata->at("old_state"),
            (Json{{"kill_switch_enabled", false}, {"active", false}}));
}

TEST_F(FeatureTxTest, KillSwitchChangesWriteTheNextVersionWithItsDiff) {
  // The expiry is given so that this override field changes too and appears in the diff. The
  // schedule stays empty before and after, so it is not listed.
  ASSERT_TRUE(activate(std::nullopt, "outage", kNow + minutes(5)));
  auto tx = begin();
  auto released = logic::record_emergency_enable(tx, activities_, flag_.to_string(), "fixed", actor_);
  ASSERT_TRUE(released) << released.error().debug();
  // Built through the same transaction after the change and before the commit, so it shows the
  // state that the stored version should have captured.
  const Json snapshot_after = db::build_feature_config_snapshot(tx, flag_).value();
  ASSERT_TRUE(tx.commit());

  auto stored = versions();  // newest first
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].version_number, 1);
  EXPECT_EQ(stored[0].version_number, 2);
  for (const auto& version : stored) {
    // Engaging and releasing are both marked with the same source; the diff tells which of the two
    // it was.
    EXPECT_EQ(version.source, "kill_switch");
    EXPECT_EQ(version.actor_id, user_);
    EXPECT_EQ(version.actor_name, " Ops Person ");
  }
  EXPECT_EQ(stored[0].snapshot, snapshot_after);
  // The stored snapshot must also be readable by its own parser, not just equal to the one built
  // here.
  EXPECT_TRUE(db::parse_feature_config_snapshot(stored[0].snapshot));
  // Only what the change touched, in key order, every entry with its four keys.
  EXPECT_EQ(summary_paths(stored[1].change_summary),
            "feature.emergencyOverrideActorId changed\n"
            "feature.emergencyOverrideAppliedAt changed\n"
            "feature.emergencyOverrideExpiresAt changed\n"
            "feature.emergencyOverrideReason changed\n"
            "feature.enabled changed\n"
            "feature.killSwitchActivatedAt changed\n"
            "feature.killSwitchEnabled changed\n");
  // Index 4 is the fifth path in the list above, feature.enabled. The position depends on the
  // entries being sorted by path.
  EXPECT_EQ(stored[1].change_summary[4],
            (Json{{"path", "feature.enabled"},
                  {"change_type", "changed"},
                  {"before", true},
                  {"after", false}}));
  // The release takes back what the activation set, so it touches the same seven paths with the
  // values going the other way.
  EXPECT_EQ(summary_paths(stored[0].change_summary), summary_paths(stored[1].change_summary));
}

TEST_F(FeatureTxTest, EmergencyEnableReleasesAndClearsEveryOverrideColumn) {
  ASSERT_TRUE(activate(15, "planned", kNow + minutes(60)));
  // Activating with a delay stores the override and a schedule but leaves the flag serving.
  // Switching it off by hand gives a row that is both off and scheduled, so the release has to
  // turn it on and clear the schedule in one go.
  run("UPDATE features SET kill_switch_enabled = false, active = false");
  run("DELETE FROM activity_log");
  auto tx = begin();
  auto changed =
      logic::record_emergency_enable(tx, activities_, flag_.to_string(), "", std::nullopt);
  ASSERT_TRUE(changed) << changed.error().debug();
  ASSERT_TRUE(tx.commit());
  // The returned change has to point at the record it wrote, so a caller can refer to that
  // activity without searching for it.
  EXPECT_EQ(changed->activity_id, only_activity().id);
  const auto* flag = &changed->feature;
  EXPECT_TRUE(flag->kill_switch_enabled);
  EXPECT_TRUE(flag->enabled);
  EXPECT_EQ(flag->kill_switch_activated_at, std::nullopt);
  EXPECT_EQ(flag->rollback_scheduled_at, std::nullopt);
  EXPECT_EQ(flag->emergency_override_reason, std::nullopt);
  EXPECT_EQ(flag->emergency_override_expires_at, std::nullopt);
  EXPECT_EQ(flag->emergency_override_actor_id, std::nullopt);
  EXPECT_EQ(flag->emergency_override_applied_at, std::nullopt);

  // Without an actor both records name nobody.
  const auto activity = only_activity();
  EXPECT_EQ(activity.activity_type, "kill_switch_deactivated");
  EXPECT_EQ(activity.description, "Feature is enabled and kill switch deactivated for 'checkout'");
  EXPECT_EQ(activity.actor_id, std::nullopt);
  EXPECT_EQ(activity.actor_name, std::nullopt);
  // Unlike an activation, this record has no keys for the delay or the expiry.
  EXPECT_EQ(activity.metadata, (Json{{"feature_id", flag_.to_string()},
                                     {"feature_key", "checkout"},
                                     {"reason", ""},
                                     {"old_state", {{"kill_switch_enabled", false}, {"active", false}}},
                                     {"new_state", {{"kill_switch_enabled", true}, {"active", true}}}}));
  // The newest version comes first, so this is the one written by the release. The activation
  // before it did have an actor.
  const auto latest = versions().front();
  EXPECT_EQ(latest.actor_id, std::nullopt);
  EXPECT_EQ(latest.actor_name, std::nullopt);
}

// A flag that is already serving is neither refused nor skipped: the call still writes an activity
// and a version, so the request can be traced even though nothing changed.
TEST_F(FeatureTxTest, EmergencyEnableOfAServedFlagStillRecordsAnEmptyDiff) {
  auto tx = begin();
  auto flag = logic::record_emergency_enable(tx, activities_, flag_.to_string(), "check", actor_);
  ASSERT_TRUE(flag) << flag.error().debug();
  ASSERT_TRUE(tx.commit());
  const auto activity = only_activity();
  EXPECT_EQ(activity.metadata->at("old_state"), activity.metadata->at("new_state"));
  ASSERT_EQ(versions().size(), 1u);
  // No difference is stored as an empty array, not as a null.
  EXPECT_EQ(versions()[0].change_summary, Json::array());
}

TEST_F(FeatureTxTest, IdsInAnyUuidFormAreWrittenLowerCaseHyphenated) {
  std::string upper = flag_.to_string();
  // toupper takes an int that must be within the range of unsigned char, hence the cast before the
  // call.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto tx = begin();
  // Braces and capitals name the same flag. The records must hold the id as parsed and written out
  // again, since a search by the usual form would miss the text passed here.
  ASSERT_TRUE(logic::record_kill_switch_activation(tx, activities_, "{" + upper + "}", "r",
                                                   actor_, std::nullopt, std::nullopt, clock_));
  ASSERT_TRUE(tx.commit());
  const auto activity = only_activity();
  EXPECT_EQ(activity.entity_id, flag_.to_string());
  EXPECT_EQ(activity.metadata->at("feature_id"), flag_.to_string());
}

TEST_F(FeatureTxTest, BadOrUnknownIdsFailBeforeAnythingIsWritten) {
  const Uuid missing = Uuid::v4();
  for (const std::string& id : {std::string("not-a-uuid"), missing.to_string()}) {
    // The two ids fail at different points: the malformed one while it is parsed, the unknown one
    // only when no flag is found for it. That is why their error kinds differ.
    const bool malformed = id == "not-a-uuid";
    auto tx = begin();
    std::vector<ServiceError> failures;
    failures.push_back(
        logic::record_emergency_enable(tx, activities_, id, "r", actor_).error());
    failures.push_back(logic::record_kill_switch_activation(tx, activities_, id, "r", actor_, 5,
                                                            std::nullopt, clock_)
                           .error());
    failures.push_back(
        logic::delete_feature_in_transaction(tx, activities_, id, "k", team_, actor_).error());
    for (const auto& failure : failures) {
      if (malformed) {
        EXPECT_EQ(failure.kind(), ErrorKind::InvalidInput);
        // The caller sees the parser's own message, unchanged.
        EXPECT_EQ(failure.text(), Uuid::parse(id).error());
      } else {
        EXPECT_EQ(failure.kind(), ErrorKind::NotFound);
        EXPECT_EQ(failure.id(), missing);
      }
    }
    // Nothing failed inside the database for a malformed id: the transaction is still usable.
    if (malformed) {
      EXPECT_TRUE(tx.commit());
    }
  }
  // Counted after both rounds. As the malformed round was committed, a record written before the
  // id was checked would show up here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_versions"), 0);
  EXPECT_EQ(scalar("SELECT kill_switch_enabled FROM features WHERE id = $1", flag_), "t");
}

TEST_F(FeatureTxTest, AFailingStepLeavesNothingOnceTheCallerDropsTheTransaction) {
  // The version insert, the last step, is refused: the error comes back as the store gave it.
  run("CREATE FUNCTION refuse_version() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'refused'; END $$");
  // The trigger fires before a version row goes in, by which time the flag and the activity have
  // already been written in the same transaction. These earlier writes are what has to disappear.
  run("CREATE TRIGGER refuse_version BEFORE INSERT ON feature_versions "
      "FOR EACH ROW EXECUTE FUNCTION refuse_version()");
  {
    // The block ends the transaction's life without a commit, which undoes its writes before the
    // counts below are taken.
    auto tx = begin();
    auto flag = logic::record_kill_switch_activation(tx, activities_, flag_.to_string(), "r",
                                                     actor_, std::nullopt, std::nullopt, clock_);
    ASSERT_FALSE(flag);
    EXPECT_EQ(flag.error().kind(), ErrorKind::DatabaseError);
  }
  {
    // A new transaction is needed, as PostgreSQL refuses further statements in one where a
    // statement has failed.
    auto tx = begin();
    EXPECT_FALSE(logic::record_emergency_enable(tx, activities_, flag_.to_string(), "r", actor_));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log"), 0);
  EXPECT_EQ(scalar("SELECT kill_switch_enabled FROM features WHERE id = $1", flag_), "t");
  // The override is gone as well, so the whole update of the flag was undone and not just the
  // switch.
  EXPECT_EQ(scalar("SELECT emergency_override_reason FROM features WHERE id = $1", flag_), "NULL");
}

TEST_F(FeatureTxTest, DeletionRemovesTheFlagAndRecordsTheKeyTheCallerPassed) {
  const Uuid environment = add_environment(team_, "production");
  // This row refers to the flag, so the deletion also has to cope with a flag that is in use and
  // leave no assignment behind.
  run("INSERT INTO user_flag_assignments (user_id, feature_id, environment_id, assigned) "
      "VALUES ('u1', $1, $2, TRUE)",
      flag_, environment);
  auto tx = begin();
  // The flag's stored key is "checkout". Passing another one shows that the description and the
  // metadata take the caller's word and do not look the key up.
  ASSERT_TRUE(logic::delete_feature_in_transaction(tx, activities_, flag_.to_string(),
                                                   "checkout-old", team_, std::nullopt));
  ASSERT_TRUE(tx.commit());
  EXPECT_EQ(count("SELECT COUNT(*) FROM features"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_flag_assignments"), 0);
  // Unlike the kill-switch changes, a deletion leaves no version row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_versions"), 0);
  const auto activity = only_activity();
  EXPECT_EQ(activity.activity_type, "feature_deleted");
  EXPECT_EQ(activity.entity_type, "feature");
  EXPECT_EQ(activity.entity_id, flag_.to_string());
  EXPECT_EQ(activity.description, "Deleted feature 'checkout-old'");
  EXPECT_EQ(activity.actor_id, std::nullopt);
  EXPECT_EQ(activity.metadata, (Json{{"feature_id", flag_.to_string()},
                                     {"feature_key", "checkout-old"},
                                     {"team_id", team_.to_string()}}));

  // Dropped instead of committed: the flag stays.
  const Uuid other = add_feature(team_, "other");
  {
    // The deletion itself succeeds here. Only the missing commit at the end of the block keeps the
    // flag.
    auto dropped = begin();
    ASSERT_TRUE(logic::delete_feature_in_transaction(dropped, activities_, other.to_string(),
                                                     "other", team_, actor_));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM features"), 1);
  // The one record left is that of the first, committed deletion; the record of the dropped one
  // went with its transaction.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log"), 1);
}

}  // namespace
}  // namespace quorvel::feature_tx_test
