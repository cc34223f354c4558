// Changing a team's AI switches: the switches before and after go into the change's activity
// record on the change's own transaction, so a record never says a change happened that was
// not kept, and a second change of the same team waits for the first and records what the
// first left as its "old".
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/integrations/team_ai_settings.hpp"
#include "db/pool_fixture.hpp"
#include "logic/integrations/team_ai_settings.hpp"

namespace quorvel::testing::team_ai_settings_logic_test {
namespace {

using db::TeamAiSwitches;

// The ids are made with the members, before SetUp runs, so SetUp can insert the team and the user
// under the same ids the tests then use.
class TeamAiSettingsChangeTest : public PoolDatabaseTest {
 protected:
  void SetUp() override {
    run("INSERT INTO teams (id, name, description) VALUES ($1, 'ai team', '')", team_);
    run("INSERT INTO users (id, username, password_hash, first_name, last_name, email) "
        "VALUES ($1, 'root', 'x', 'R', 'Oot', 'root@example.com')",
        admin_.id);
  }

  // Gathers all AI settings records into one text, oldest first, so a single comparison checks
  // their number, order and content. With no record it gives "[]" instead of NULL.
  std::string records() {
    return scalar(
        "SELECT COALESCE(json_agg(json_build_object('entity', entity_type || ':' || entity_id, "
        "'actor', actor_id::text || ':' || actor_name, 'description', description, "
        "'metadata', metadata) ORDER BY created_at, id)::text, '[]') "
        "FROM activity_log WHERE activity_type = 'ai_settings_updated'");
  }

  std::string stored_row() {
    return scalar(
        "SELECT COALESCE((SELECT concat_ws(',', approval_risk, justification_check, flag_kind, "
        "nl_search, updated_by) FROM team_ai_settings WHERE team_id = $1), '<none>')",
        team_);
  }

  Uuid team_ = Uuid::v4();
  logic::ActingUser admin_{.id = Uuid::v4(), .username = "root"};
  logic::TeamAiSettingsLogic settings_{db::TeamAiSettingsRepository(pool_),
                                       db::ActivityLogRepository(pool_), pool_};
};

TEST_F(TeamAiSettingsChangeTest, RecordsTheSwitchesBeforeAndAfterEachChangeWithItsActor) {
  const TeamAiSwitches first{.approval_risk = true, .nl_search = true};
  auto saved = settings_.update(team_, first, admin_);
  ASSERT_TRUE(saved) << saved.error().debug();
  EXPECT_EQ(saved->switches, first);
  EXPECT_EQ(saved->updated_by, admin_.id);
  EXPECT_TRUE(saved->updated_at.has_value());
  EXPECT_EQ(settings_.get(team_).value(), *saved);

  // The same values again still make a record, with "old" and "new" equal.
  ASSERT_TRUE(settings_.update(team_, first, admin_));
  // Names none of the switches that were on before. An update replaces all four, so approval_risk
  // and nl_search go back to off, as kSecond expects.
  const TeamAiSwitches second{.justification_check = true, .flag_kind = true};
  ASSERT_TRUE(settings_.update(team_, second, admin_));

  const std::string actor = admin_.id.to_string() + ":root";
  const std::string entity = "team:" + team_.to_string();
  // The text must match PostgreSQL's output to the blank: json_build_object puts one on both sides
  // of the colon, while the metadata inside has one only after it.
  const auto record = [&](const char* old_switches, const char* new_switches) {
    return R"({"entity" : ")" + entity + R"(", "actor" : ")" + actor +
           R"(", "description" : "AI settings updated", "metadata" : {"new": )" + new_switches +
           R"(, "old": )" + old_switches + "}}";
  };
  // The keys stand in the order of jsonb, shorter names first and equal lengths by their bytes:
  // flag_kind, nl_search, approval_risk, justification_check.
  constexpr auto kNone =
      R"({"flag_kind": false, "nl_search": false, "approval_risk": false, "justification_check": false})";
  constexpr auto kFirst =
      R"({"flag_kind": false, "nl_search": true, "approval_risk": true, "justification_check": false})";
  constexpr auto kSecond =
      R"({"flag_kind": true, "nl_search": false, "approval_risk": false, "justification_check": true})";
  EXPECT_EQ(records(), "[" + record(kNone, kFirst) + ", " + record(kFirst, kFirst) + ", " +
                           record(kFirst, kSecond) + "]");
}

TEST_F(TeamAiSettingsChangeTest, ATeamThatDoesNotExistIsNotFoundAndNothingIsWritten) {
  const Uuid missing = Uuid::v4();
  auto saved = settings_.update(missing, {.nl_search = true}, admin_);
  ASSERT_FALSE(saved);
  // The error carries the id that was asked for. The two checks after it make sure that neither a
  // settings row nor a record was left.
  EXPECT_EQ(saved.error(), ServiceError::not_found(missing));
  EXPECT_EQ(count("SELECT count(*) FROM team_ai_settings"), 0);
  EXPECT_EQ(records(), "[]");
  // Reading it is no error: it has every switch off.
  EXPECT_EQ(settings_.get(missing).value(), db::TeamAiSettings{});
}

TEST_F(TeamAiSettingsChangeTest, AChangeWhoseRecordCannotBeWrittenIsNotKept) {
  // Saved before the trigger exists, because this change needs its own record to be written.
  ASSERT_TRUE(settings_.update(team_, {.flag_kind = true}, admin_));
  const std::string before = stored_row();
  // The trigger makes each insert into activity_log fail and leaves team_ai_settings writable. The
  // new switches can then be kept out only by the shared transaction being rolled back.
  run("CREATE FUNCTION refuse_activity() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'activity log unavailable'; END $$");
  run("CREATE TRIGGER refuse_activity BEFORE INSERT ON activity_log "
      "FOR EACH ROW EXECUTE FUNCTION refuse_activity()");

  auto saved = settings_.update(team_, {.approval_risk = true}, admin_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::DatabaseError) << saved.error().debug();
  EXPECT_EQ(stored_row(), before);
}

TEST_F(TeamAiSettingsChangeTest, ASecondChangeWaitsForTheFirstAndRecordsWhatItLeft) {
  const db::TeamAiSettingsRepository repository(pool_);
  // Before a team's first save there is no settings row to wait on; the team is.
  for (const bool saved_before : {true, false}) {
    SCOPED_TRACE(saved_before ? "after a first save" : "before the first save");
    const Uuid team = Uuid::v4();
    run("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", team,
        "team " + team.to_string());
    if (saved_before) {
      // Saving with no switch on creates the settings row. Both rounds therefore start with all
      // switches off and differ only in whether that row exists.
      ASSERT_TRUE(settings_.update(team, {}, admin_));
    }

    // The first change, held open by the test after its read.
    auto first = pool_->begin();
    ASSERT_TRUE(first) << first.error().debug();
    // This read takes the lock that the second change has to wait for, and it is held until the
    // commit below.
    ASSERT_TRUE(repository.get_for_update(*first, team));

    // The async policy starts the call on a thread of its own at once. A deferred one would not
    // run until get() and could not be seen waiting.
    auto second = std::async(std::launch::async, [&] {
      return settings_.update(team, {.nl_search = true}, admin_);
    });
    // The second change is seen waiting on a lock before the first goes on.
    bool waiting = false;
    // Looks up to 3000 times, 10 ms apart, so it gives up after about 30 seconds instead of
    // hanging when no lock wait appears.
    for (int i = 0; i < 3000 && !waiting; ++i) {
      waiting = count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND wait_event_type = 'Lock'") > 0;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waiting);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Written through the repository and not the logic, so the first change makes no activity
    // record and the newest one belongs to the second change.
    ASSERT_TRUE(repository.upsert(*first, team, {.approval_risk = true}, admin_.id));
    // The commit frees the lock. It has to come before get(), which would otherwise wait for a
    // change that cannot go on.
    ASSERT_TRUE(first->commit());
    auto saved = second.get();
    ASSERT_TRUE(saved) << saved.error().debug();
    EXPECT_EQ(saved->switches, (TeamAiSwitches{.nl_search = true}));

    // approval_risk is true in "old", although all switches were off when the second change began.
    // It must therefore have read the switches after its wait; a read made before would have
    // recorded false.
    EXPECT_EQ(scalar("SELECT metadata->'old' FROM activity_log WHERE activity_type = "
                     "'ai_settings_updated' AND entity_id = $1 ORDER BY created_at DESC, id DESC "
                     "LIMIT 1",
                     team.to_string()),
              R"({"flag_kind": false, "nl_search": false, "approval_risk": true, )"
              R"("justification_check": false})");
  }
}

}  // namespace
}  // namespace quorvel::testing::team_ai_settings_logic_test
