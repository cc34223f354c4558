// The switches of a notification type against the real schema: what applies with and without a
// stored row, the change of them (the row, the answer and the activity it records only when a
// switch changed) and the keys that are refused without anything written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "core/time.hpp"
#include "database/integrations/notification.hpp"
#include "db/user_fixture.hpp"
#include "logic/integrations/notification_preferences.hpp"

namespace quorvel::notification_preference_test {
namespace {

using logic::NotificationPreferenceUpdate;
using logic::NotificationSwitches;
using nlohmann::json;

// The helpers write and count with plain SQL, so a check on the tables does not rest on the
// repository it tests. Only switches_of reads through the logic, since the fallback to the
// defaults happens there.
class NotificationPreferenceTest : public testing::UserDatabaseTest {
 protected:
  long preference_rows() { return count("SELECT COUNT(*) FROM notification_preferences"); }
  long activities() {
    return count("SELECT COUNT(*) FROM activity_log WHERE entity_type = 'notification'");
  }
  // An upsert, because the schema already seeds rows for some types and a plain insert would hit
  // the conflict on notification_type. The fixed time in 2020 lets a later write show itself by a
  // newer updated_at.
  void store(std::string_view type, bool enabled, bool email, bool sms) {
    run("INSERT INTO notification_preferences (notification_type, enabled, email_enabled, "
        "sms_enabled, updated_at) VALUES ($1, $2, $3, $4, '2020-01-01T00:00:00Z') "
        "ON CONFLICT (notification_type) DO UPDATE SET enabled = $2, email_enabled = $3, "
        "sms_enabled = $4, updated_at = '2020-01-01T00:00:00Z'",
        type, enabled, email, sms);
  }
  // The result of the catalogue lookup is dereferenced unchecked, so the type must be a catalogue
  // key.
  NotificationSwitches switches_of(std::string_view type) {
    auto read =
        logic::read_notification_switches(repository_, *logic::find_notification_type(type));
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. On a
    // failed read the test is marked failed and goes on with value-initialised switches.
    EXPECT_TRUE(read) << read.error().debug();
    return read.value_or(NotificationSwitches{});
  }

  db::NotificationRepository repository_{pool_};
};

TEST_F(NotificationPreferenceTest, TheStoredRowAppliesElseTheCatalogueDefaults) {
  // Seeded row, no row at all, and a stored row with every switch away from the default.
  run("DELETE FROM notification_preferences WHERE notification_type = 'feature_deployed'");
  // The defaults are on, on, off, so the stored off, off, on differs in all three places. A single
  // switch taken from the defaults would fail the last comparison.
  store("user_added_to_team", false, false, true);
  EXPECT_EQ(switches_of("feature_created"), (NotificationSwitches{true, true, false}));
  EXPECT_EQ(switches_of("feature_deployed"), (NotificationSwitches{true, true, false}));
  EXPECT_EQ(switches_of("feature_rolled_back"), (NotificationSwitches{true, true, false}));
  EXPECT_EQ(switches_of("user_added_to_team"), (NotificationSwitches{false, false, true}));
}

TEST_F(NotificationPreferenceTest, TheSeededRowsAndTheCatalogueListEveryTypeOnce) {
  // The schema seeds seven of the nine types; a row of a key the catalogue does not know is
  // never listed.
  run("INSERT INTO notification_preferences (notification_type, enabled, email_enabled, "
      "sms_enabled) VALUES ('retired_type', FALSE, FALSE, TRUE)");
  auto stored = repository_.list_preferences();
  ASSERT_TRUE(stored) << stored.error().debug();
  const auto listed = logic::catalogue_preference_responses(*stored);
  // Fatal on purpose: the loop uses one index for both lists, and a longer answer would read past
  // the end of the catalogue. An entry for retired_type would also show up here as one too many.
  ASSERT_EQ(listed.size(), logic::kNotificationCatalogue.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& key = logic::kNotificationCatalogue[i].key;
    SCOPED_TRACE(key);
    EXPECT_EQ(listed[i].notification_type, key);
    EXPECT_EQ(
        (NotificationSwitches{listed[i].enabled, listed[i].email_enabled, listed[i].sms_enabled}),
        (NotificationSwitches{true, true, false}));
    // The seeded rows hold the same switches as the defaults, so the values cannot tell the two
    // apart. Only updated_at can: it is empty where no row stands behind the entry.
    const bool seeded = key != "feature_rolled_back" && key != "kill_switch_deactivated";
    EXPECT_EQ(listed[i].updated_at.has_value(), seeded);
  }
}

TEST_F(NotificationPreferenceTest, AnUpdateStoresTheNewSwitchesAndListsWhatChanged) {
  struct Case {
    std::string name;
    std::string sent_key;
    std::optional<NotificationSwitches> before;  // none: no stored row
    // An empty optional leaves the switch at its current value, which is not the same as sending
    // false.
    std::optional<bool> enabled;
    std::optional<bool> email_enabled;
    std::optional<bool> sms_enabled;
    // The switches expected in the answer and in the table alike, including those the update did
    // not mention.
    NotificationSwitches after;
    std::vector<std::string> changed;  // empty: no activity
  };
  // For example, a stored on, off, on with only enabled sent as false gives off, off, on and the
  // single changed field "enabled". Sending false, true, true over a stored off, on, on changes
  // nothing, so its list stays empty although all three switches were given.
  const std::vector<Case> cases = {
      {"sms on for a type without a row",
       "feature_rolled_back",
       std::nullopt,
       {},
       {},
       true,
       {true, true, true},
       {"sms_enabled"}},
      {"master and e-mail off, in the fixed order",
       "feature_created",
       NotificationSwitches{true, true, false},
       false,
       false,
       {},
       {false, false, false},
       {"enabled", "email_enabled"}},
      {"master off keeps the channel switches",
       "stage_change_approved",
       NotificationSwitches{true, false, true},
       false,
       {},
       {},
       {false, false, true},
       {"enabled"}},
      {"all three changed",
       "kill_switch_activated",
       NotificationSwitches{false, false, true},
       true,
       true,
       false,
       {true, true, false},
       {"enabled", "email_enabled", "sms_enabled"}},
      {"values given equal to the stored ones",
       "team_created",
       NotificationSwitches{false, true, true},
       false,
       true,
       true,
       {false, true, true},
       {}},
      {"blanks around the key are dropped",
       " \t kill_switch_deactivated\u00a0\n",
       std::nullopt,
       {},
       false,
       {},
       {true, false, false},
       {"email_enabled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below expect at most one activity and read the log without a WHERE clause, so
    // entries of the previous case must be gone.
    run("DELETE FROM activity_log");
    // The update gets the key as sent, blanks included, while the setup and the expectations use
    // the trimmed one. The no-break space in the last case has to be trimmed too.
    const std::string key(text::trim(c.sent_key));
    if (c.before) {
      store(key, c.before->enabled, c.before->email_enabled, c.before->sms_enabled);
    } else {
      // Makes the state "no stored row" hold whether or not the schema seeds this type.
      run("DELETE FROM notification_preferences WHERE notification_type = $1", key);
    }
    // Counted after the setup, so the difference further down is due to the update alone: one row
    // more where there was none, otherwise the same number.
    const long rows_before = preference_rows();

    const Timestamp started = now();
    auto answer = logic::update_notification_preference(
        repository_, NotificationPreferenceUpdate{.notification_type = c.sent_key,
                                                  .enabled = c.enabled,
                                                  .email_enabled = c.email_enabled,
                                                  .sms_enabled = c.sms_enabled});
    ASSERT_TRUE(answer) << answer.error().debug();

    const auto* entry = logic::find_notification_type(key);
    EXPECT_EQ(answer->notification_type, key);
    EXPECT_EQ(answer->label, entry->title);
    EXPECT_EQ(answer->recipient_scope, entry->audience);
    EXPECT_EQ((NotificationSwitches{answer->enabled, answer->email_enabled, answer->sms_enabled}),
              c.after);
    ASSERT_TRUE(answer->updated_at.has_value());
    // The five seconds allow for a clock slightly behind the test's. As store() writes a time in
    // 2020, this also shows that the row is written again when no switch changed.
    EXPECT_GE(*answer->updated_at, started - std::chrono::seconds(5));

    auto stored = repository_.get_preference(key);
    // Two layers: the outer one is empty when the query failed, the inner one when there is no
    // row. Both must hold before the double dereference below.
    ASSERT_TRUE(stored && *stored);
    // The answer must carry the very time that was stored, not one taken separately.
    EXPECT_EQ((**stored).updated_at, *answer->updated_at);
    EXPECT_EQ(switches_of(key), c.after);
    EXPECT_EQ(preference_rows(), rows_before + (c.before ? 0 : 1));

    if (c.changed.empty()) {
      EXPECT_EQ(activities(), 0);
      continue;
    }
    ASSERT_EQ(activities(), 1);
    // Comparing parsed JSON ignores the order of the object's keys but not that of the
    // changed_fields array. The entry holds all three switches as they are after the update, not
    // just the changed ones.
    EXPECT_EQ(json::parse(scalar("SELECT metadata::text FROM activity_log")),
              (json{{"notification_type", key},
                    {"enabled", c.after.enabled},
                    {"email_enabled", c.after.email_enabled},
                    {"sms_enabled", c.after.sms_enabled},
                    {"changed_fields", c.changed}}));
    EXPECT_EQ(scalar("SELECT entity_id FROM activity_log"), key);
  }
}

TEST_F(NotificationPreferenceTest, TheActivityNamesTheTypeAndTheActor) {
  const auto admin = add_user("prefadmin", true);
  struct Case {
    std::string name;
    std::optional<logic::ActingUser> actor;
    // Expected values are text; scalar gives "NULL" for an SQL NULL.
    std::string actor_id;
    std::string actor_name;
  };
  const std::vector<Case> cases = {
      {"acting user", logic::ActingUser{admin.id, "prefadmin"}, admin.id.to_string(), "prefadmin"},
      {"no actor", std::nullopt, "NULL", "NULL"},
  };
  // Flipped after each update so that both rounds change something: first the seeded true becomes
  // false, then false becomes true. With the same value twice, the second round would record no
  // activity.
  bool enabled = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM activity_log");
    auto answer = logic::update_notification_preference(
        repository_, {.notification_type = "team_created", .actor = c.actor, .enabled = enabled});
    ASSERT_TRUE(answer) << answer.error().debug();
    enabled = !enabled;
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE "
                    "activity_type = 'notification_preference_updated' AND "
                    "entity_type = 'notification' AND entity_id = 'team_created' AND "
                    "description = 'Updated the team_created notification preference'"),
              1);
    EXPECT_EQ(scalar("SELECT actor_id FROM activity_log"), c.actor_id);
    EXPECT_EQ(scalar("SELECT actor_name FROM activity_log"), c.actor_name);
  }
}

TEST_F(NotificationPreferenceTest, AnUpdateWithoutSwitchesStoresTheCurrentValuesAgain) {
  // Creates the row with the defaults where there was none; moves updated_at on where there was.
  for (const std::string key : {"kill_switch_deactivated", "feature_deployed"}) {
    SCOPED_TRACE(key);
    const bool existed = count(
                             "SELECT COUNT(*) FROM notification_preferences WHERE "
                             "notification_type = $1",
                             key) == 1;
    // On, off, on differs from the defaults, so the expectation can tell stored values written
    // again from defaults written over them. It also sets updated_at back to 2020 for the
    // comparison below.
    if (existed) store(key, true, false, true);
    const auto expected =
        existed ? NotificationSwitches{true, false, true} : NotificationSwitches{true, true, false};

    auto answer = logic::update_notification_preference(repository_, {.notification_type = key});
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ((NotificationSwitches{answer->enabled, answer->email_enabled, answer->sms_enabled}),
              expected);
    EXPECT_EQ(switches_of(key), expected);
    ASSERT_TRUE(answer->updated_at.has_value());
    EXPECT_GT(*answer->updated_at, parse_rfc3339("2020-01-01T00:00:00Z").value());
    // Creating the missing row is no activity either, because the switches that apply stay the
    // same.
    EXPECT_EQ(activities(), 0);
  }
}

TEST_F(NotificationPreferenceTest, AKeyOutsideTheCatalogueIsRefusedAndNothingIsWritten) {
  // The whole table as one text, ordered so that equal contents give equal text. It includes
  // updated_at, so a row merely written again would be noticed as well.
  const std::string before =
      scalar("SELECT json_agg(p ORDER BY notification_type)::text FROM notification_preferences p");
  // Blank keys, wrong case and near misses. The last key ends in a zero-width space, which does
  // not count as a blank to be trimmed, unlike the no-break space accepted in the update test.
  for (const std::string key :
       {"", "   ", "\u2003", "Feature_created", "KILL_SWITCH_ACTIVATED", "feature_created_",
        "feature created", "unknown_type", "feature_created\u200b"}) {
    // The brackets keep empty and blank keys visible in the failure output.
    SCOPED_TRACE("[" + key + "]");
    auto refused = logic::update_notification_preference(
        repository_, {.notification_type = key, .enabled = false, .sms_enabled = true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().text(), logic::kUnsupportedNotificationType);
    EXPECT_EQ(refused.error().message(), "Invalid input: Unsupported notification type");
  }
  EXPECT_EQ(
      scalar("SELECT json_agg(p ORDER BY notification_type)::text FROM notification_preferences p"),
      before);
  EXPECT_EQ(activities(), 0);
}

TEST_F(NotificationPreferenceTest, AFailedWriteStoresNeitherTheRowNorTheActivity) {
  // An activity the log refuses: the switch change goes with it.
  run("CREATE FUNCTION refuse_activity() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'activity refused'; END $$");
  // The exception raised before the insert makes the statement fail, and with it the transaction
  // it runs in.
  run("CREATE TRIGGER refuse_activity BEFORE INSERT ON activity_log "
      "FOR EACH ROW EXECUTE FUNCTION refuse_activity()");
  // This has to be a real change: the seeded row has enabled on. An update that changes no switch
  // records no activity and would not reach the trigger.
  auto refused = logic::update_notification_preference(
      repository_, {.notification_type = "feature_created", .enabled = false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(switches_of("feature_created"), (NotificationSwitches{true, true, false}));
}

}  // namespace
}  // namespace quorvel::notification_preference_test
