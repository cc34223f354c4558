// The canary gate store against the real schema: a replacement that keeps the gates it names
// again (id, creation time, results) and drops the others with their results, its activity
// record with the images before and after, a failing replacement that leaves everything as it
// was, two replacements of one stage at once, the orders of the lists, and the result rows.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "database/audit/activity_log.hpp"
#include "database/governance/canary_gate.hpp"
#include "db/feature_fixture.hpp"

namespace quorvel::canary_gate_test {
namespace {

using nlohmann::json;

// Stores lists of canary gates for a stage and checks what comes back against the store's own
// lists, plain SQL counts and the activity log. gate() gives a valid gate that tests spoil or edit
// one field at a time; replace() sends a list together with an activity record and returns the
// stored gates, and add_result() hangs results on them. A gate has to be stored before a result
// can refer to it. Many checks rest on time stamps: rows written by one replacement share a time,
// and later replacements have later ones.
db::NewCanaryGate gate(std::string metric, std::string baseline = "control",
                       std::string canary = "treatment") {
  return db::NewCanaryGate{.metric_key = std::move(metric),
                           .baseline_variant = std::move(baseline),
                           .canary_variant = std::move(canary),
                           .direction = "HIGHER_IS_BETTER",
                           .threshold_pct = 5,
                           .min_sample_size = 100,
                           .window_minutes = 60,
                           .auto_rollback_on_fail = false,
                           .rollback_in_minutes = std::nullopt,
                           .enabled = true};
}

// The store adds the gate images to this metadata before writing the record, so no metadata at
// all, an empty object and a value that is not an object are three different inputs.
db::NewActivity replaced_activity(std::optional<json> metadata) {
  return db::NewActivity{.activity_type = "canary_gates_replaced",
                         .entity_type = "stage",
                         .entity_id = "stage",
                         .actor_id = std::nullopt,
                         .actor_name = std::string("tester"),
                         .description = "Replaced canary gates of a stage",
                         .metadata = std::move(metadata)};
}

// The helpers use EXPECT because GoogleTest's ASSERT macros return without a value and do not
// compile in functions that return one.
class CanaryGateStoreTest : public testing::FeatureDatabaseTest {
 protected:
  // For replacements that should succeed. On failure it reports the error and returns an empty
  // list, so callers check the size before they index when the number of gates matters.
  std::vector<db::CanaryGate> replace(const std::vector<db::NewCanaryGate>& gates,
                                      std::optional<json> metadata = json::object()) {
    auto stored = store_.replace_gates(stage_, feature_, environment_, gates,
                                       replaced_activity(std::move(metadata)));
    EXPECT_TRUE(stored) << stored.error().debug();
    return stored.value_or(std::vector<db::CanaryGate>{});
  }

  // Takes the flag and the threshold from the gate itself, so a result agrees with its gate. The
  // canary value and the regression are left unset so that empty values make the round trip too.
  db::CanaryGateResult add_result(const db::CanaryGate& gate, bool passed = true) {
    auto stored = store_.insert_gate_result({.gate_id = gate.id,
                                             .feature_id = gate.feature_id,
                                             .passed = passed,
                                             .reason = "judged",
                                             .baseline_sample_size = 120,
                                             .canary_sample_size = 130,
                                             .baseline_value = 0.1,
                                             .canary_value = std::nullopt,
                                             .regression_pct = std::nullopt,
                                             .threshold_pct = gate.threshold_pct,
                                             .rollback_triggered = false,
                                             .rollback_error = std::nullopt});
    EXPECT_TRUE(stored) << stored.error().debug();
    return stored.value_or(db::CanaryGateResult{});
  }

  // Counts by id in the results table alone, so it also works for a gate that has been removed.
  long results_of(const Uuid& gate) {
    return count("SELECT COUNT(*) FROM rollout_canary_gate_results WHERE gate_id = $1", gate);
  }
  long replaced_records() {
    return count("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'canary_gates_replaced'");
  }
  // Takes the newest record by creation time, which works because each replacement writes its
  // record in a transaction of its own. The cast to text gives the parser plain JSON.
  json last_metadata() {
    return json::parse(scalar(
        "SELECT metadata::text FROM activity_log WHERE activity_type = 'canary_gates_replaced' "
        "ORDER BY created_at DESC LIMIT 1"));
  }
  std::vector<db::CanaryGate> listed() {
    auto gates = store_.list_stage_gates(stage_);
    EXPECT_TRUE(gates) << gates.error().debug();
    return gates.value_or(std::vector<db::CanaryGate>{});
  }

  // Members are initialized in the order they are declared, and each id feeds the next: the
  // environment and the flag need the team, the stage needs both of them. Moving a line up would
  // pass on an id that is not yet set.
  Uuid team_ = add_team("checkout");
  Uuid environment_ = add_environment(team_, "production");
  Uuid feature_ = add_feature(team_, "new-checkout");
  Uuid stage_ = add_stage(feature_, environment_, 0);
  db::CanaryRepository store_{pool_};
};

TEST_F(CanaryGateStoreTest, ReplacementKeepsTheGatesItNamesAgainAndDropsTheRest) {
  const auto first = replace({gate("conversion"), gate("latency", "control", "fast")});
  ASSERT_EQ(first.size(), 2u);
  // A difference here would mean that the rows take their times one by one instead of from the
  // transaction.
  EXPECT_EQ(first[0].created_at, first[1].created_at) << "one transaction, one time";
  EXPECT_EQ(first[0].created_at, first[0].updated_at);
  add_result(first[0]);
  add_result(first[0], false);
  add_result(first[1]);

  // The conversion gate's threshold changes; the latency gate goes; a new one comes first.
  auto edited = gate("conversion");
  // Only settings change, not the metric or the variants, so this still names the gate stored
  // above.
  edited.threshold_pct = 7.5;
  edited.rollback_in_minutes = 30;
  edited.enabled = false;
  const auto second = replace({gate("signups"), edited});
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].metric_key, "signups");
  EXPECT_NE(second[0].id, first[0].id);
  // The new gate must not take over the id of the dropped latency gate either.
  EXPECT_NE(second[0].id, first[1].id);

  // The answer follows the order of the list given, so the kept gate is second although it is the
  // older one.
  const db::CanaryGate& kept = second[1];
  EXPECT_EQ(kept.id, first[0].id);
  EXPECT_EQ(kept.created_at, first[0].created_at);
  EXPECT_GT(kept.updated_at, first[0].updated_at);
  // The kept gate's update and the new gate's creation happen in one replacement and so carry the
  // same time.
  EXPECT_EQ(kept.updated_at, second[0].created_at);
  EXPECT_EQ(kept.threshold_pct, 7.5);
  EXPECT_EQ(kept.rollback_in_minutes, 30);
  EXPECT_FALSE(kept.enabled);
  EXPECT_EQ(results_of(kept.id), 2) << "the history of an edited gate stays";
  EXPECT_EQ(results_of(first[1].id), 0) << "a gate left out goes with its results";
  // Two gates were stored, latency went and signups came: 2 - 1 + 1 = 2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rollout_canary_gates"), 2);

  // Oldest first: the kept gate before the new one.
  const auto stored = listed();
  ASSERT_EQ(stored.size(), 2u);
  // The list turns the answer's order round: the answer was signups then conversion, the list
  // sorts by age.
  EXPECT_EQ(stored[0], kept);
  EXPECT_EQ(stored[1], second[0]);

  // The record shows the stage as it was, oldest first, and as it is, in the order given.
  const json metadata = last_metadata();
  ASSERT_EQ(metadata["before"].size(), 2u);
  ASSERT_EQ(metadata["after"].size(), 2u);
  EXPECT_EQ(metadata["after"][0]["metricKey"], "signups");
  EXPECT_EQ(metadata["after"][1], db::canary_gate_image(kept));
  EXPECT_EQ(metadata["after"][1]["thresholdPct"], 7.5);
  // The earlier image has to be taken before the update: it still shows 5 where the later one
  // shows 7.5.
  EXPECT_EQ(metadata["before"][0]["thresholdPct"], 5.0);
  EXPECT_EQ(metadata["before"][0]["id"], first[0].id.to_string());
}

TEST_F(CanaryGateStoreTest, GateImageHasSixteenKeysWithNullsForWhatIsNotSet) {
  const auto stored = replace({gate("conversion")});
  ASSERT_EQ(stored.size(), 1u);
  const json image = db::canary_gate_image(stored[0]);
  // A key that holds null still counts towards the size, so all sixteen are there even with no
  // rollback delay set.
  EXPECT_EQ(image.size(), 16u);
  EXPECT_EQ(image["rollbackInMinutes"], nullptr);
  // The fixture's scalar() gives the text "NULL" for an SQL null, so the column is truly empty and
  // not zero.
  EXPECT_EQ(scalar("SELECT rollback_in_minutes FROM rollout_canary_gates"), "NULL");
  EXPECT_EQ(image["stageId"], stage_.to_string());
  EXPECT_EQ(image["createdAt"], format_rfc3339(stored[0].created_at, Rfc3339Style::Z));
  EXPECT_TRUE(image["createdAt"].get<std::string>().ends_with("Z"));

  auto infinite = stored[0];
  infinite.threshold_pct = std::numeric_limits<double>::infinity();
  // JSON has no infinity. Comparing with nullptr needs a real null in the image; a stored infinite
  // number would only turn into null when written out as text.
  EXPECT_EQ(db::canary_gate_image(infinite)["thresholdPct"], nullptr);
}

TEST_F(CanaryGateStoreTest, EmptyReplacementsStillWriteTheirRecord) {
  // A stage without gates: nothing before.
  EXPECT_TRUE(replace({}).empty());
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(last_metadata(), (json{{"before", json::array()}, {"after", json::array()}}));

  const auto stored = replace({gate("conversion")});
  // The result is there so that removing the gate has something to take along.
  add_result(stored[0]);
  EXPECT_TRUE(replace({}).empty());
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM rollout_canary_gate_results"), 0);
  const json metadata = last_metadata();
  EXPECT_EQ(metadata["before"].size(), 1u);
  EXPECT_EQ(metadata["after"], json::array());
  // One record for each replacement: empty on empty, one gate stored, and that gate removed.
  EXPECT_EQ(replaced_records(), 3);
}

TEST_F(CanaryGateStoreTest, MetadataKeepsItsKeysAndOtherKindsStayAsTheyAre) {
  // The caller's own "before" gives way to the store's, while the unrelated team_id key stays.
  replace({}, json{{"team_id", team_.to_string()}, {"before", "overwritten"}});
  json metadata = last_metadata();
  EXPECT_EQ(metadata["team_id"], team_.to_string());
  EXPECT_EQ(metadata["before"], json::array());

  // With no metadata given, an object is made to hold the two images.
  replace({}, std::nullopt);
  EXPECT_EQ(last_metadata(), (json{{"before", json::array()}, {"after", json::array()}}));

  // An array has no keys to put the images under, so it is stored exactly as given.
  replace({}, json::array({1, 2}));
  EXPECT_EQ(last_metadata(), json::array({1, 2}));
}

// Each case starts from two stored gates and one result, and has to leave the gates, the result
// and the number of records untouched. The lists leave out at least one stored gate, so a removal
// already made would have to be undone as well.
TEST_F(CanaryGateStoreTest, FailedReplacementLeavesGatesResultsAndLogAsTheyWere) {
  const auto stored = replace({gate("conversion"), gate("latency")});
  add_result(stored[0]);
  const auto records = replaced_records();

  auto too_long = gate("signups");
  // 101 characters, more than the column takes.
  too_long.canary_variant = std::string(101, 'v');
  auto bad_direction = gate("signups");
  // The schema's check minds upper and lower case: this is the accepted direction in small
  // letters.
  bad_direction.direction = "higher_is_better";
  // The first case repeats a gate that is already stored, the second one that is not, so
  // duplicates are refused both among kept gates and among new ones. The third puts a valid gate
  // ahead of the bad one, so a failure late in the list has to undo the whole.
  const struct {
    const char* name;
    std::vector<db::NewCanaryGate> gates;
  } cases[] = {
      {"two gates naming the same texts", {gate("conversion"), gate("conversion")}},
      {"two new gates naming the same texts", {gate("signups"), gate("signups")}},
      {"a text longer than its column", {gate("conversion"), too_long}},
      {"a direction the schema refuses", {bad_direction}},
  };
  for (const auto& c : cases) {
    auto refused = store_.replace_gates(stage_, feature_, environment_, c.gates,
                                        replaced_activity(json::object()));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind(), ErrorKind::DatabaseError) << c.name;
    EXPECT_EQ(listed(), stored) << c.name;
    EXPECT_EQ(results_of(stored[0].id), 1) << c.name;
    EXPECT_EQ(replaced_records(), records) << c.name;
  }

  // A stage that does not exist has nothing to replace.
  auto missing = store_.replace_gates(Uuid::v4(), feature_, environment_, {gate("x")},
                                      replaced_activity(json::object()));
  ASSERT_FALSE(missing);
  // The failed replacement must not leave an activity record for a stage that is not there.
  EXPECT_EQ(replaced_records(), records);
}

// Two replacements of a stage that has no gate yet, each naming the same gate: the second must
// see the gate the first stored and keep it, not insert it again and fail on the unique key.
TEST_F(CanaryGateStoreTest, ConcurrentReplacementsOfOneStageApplyOneAfterTheOther) {
  auto holder = pool_->begin();
  ASSERT_TRUE(holder);
  // Holds the stage row so that both replacements pile up behind it. This lock mode shuts out
  // others of its own kind but lets through the key-share locks that foreign key checks take.
  ASSERT_TRUE(holder->exec("SELECT 1 FROM features_pipeline_stages WHERE id = $1 FOR NO KEY UPDATE",
                           stage_));

  // One slot for each thread, so the threads never write to the same object. The slots are read
  // only after both threads are joined.
  std::vector<db::CanaryGate> answers[2];
  std::vector<std::thread> replacements;
  for (auto& answer : answers) {
    // The captured answer refers to the array element itself, not to the loop variable, so it
    // stays valid after the iteration ends.
    replacements.emplace_back([&] {
      auto stored = store_.replace_gates(stage_, feature_, environment_, {gate("conversion")},
                                         replaced_activity(json::object()));
      EXPECT_TRUE(stored) << stored.error().debug();
      answer = stored.value_or(std::vector<db::CanaryGate>{});
    });
  }
  // Both wait for the stage before they read its gates.
  for (int i = 0; i < 500 && count("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                   "current_database() AND wait_event_type = 'Lock' AND query "
                                   "LIKE '%FROM features_pipeline_stages WHERE id%'") != 2;
       ++i) {
    // Polls up to 500 times with 10 ms between, about five seconds at the least, and then goes on
    // either way, so a missed wait cannot hang the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Releases the stage. One replacement takes the lock and the other waits until the first has
  // committed.
  ASSERT_TRUE(holder->commit());
  for (auto& replacement : replacements) replacement.join();

  ASSERT_EQ(answers[0].size(), 1u);
  ASSERT_EQ(answers[1].size(), 1u);
  // Equal ids mean that the later replacement found the earlier one's gate and kept it.
  EXPECT_EQ(answers[0][0].id, answers[1][0].id);
  EXPECT_EQ(listed().size(), 1u);
  // Both replacements write a record, even though the second adds no gate.
  EXPECT_EQ(replaced_records(), 2);
}

TEST_F(CanaryGateStoreTest, FlagAndEnvironmentAreWrittenAsGiven) {
  // The store does not check that they are the stage's.
  const Uuid other_feature = add_feature(team_, "other");
  // Both ids exist, so the foreign keys hold, but neither belongs to the stage being replaced.
  const Uuid other_environment = add_environment(team_, "staging");
  auto stored = store_.replace_gates(stage_, other_feature, other_environment,
                                     {gate("a"), gate("b")}, std::nullopt);
  ASSERT_TRUE(stored) << stored.error().debug();
  for (const auto& g : *stored) {
    EXPECT_EQ(g.feature_id, other_feature);
    EXPECT_EQ(g.environment_id, other_environment);
  }
  // Here the activity itself is absent, unlike the empty metadata elsewhere, so the gates are
  // stored without a log entry.
  EXPECT_EQ(replaced_records(), 0) << "no record without one";
}

TEST_F(CanaryGateStoreTest, EnabledGatesComeLeastRecentlyUpdatedFirst) {
  const Uuid second_stage = add_stage(feature_, add_environment(team_, "staging"), 1);
  auto disabled = gate("off");
  // Stored along with the older gate, so that the lists below would show a third id if disabled
  // gates were not left out.
  disabled.enabled = false;
  const auto older = replace({gate("conversion"), disabled});
  auto newer =
      store_.replace_gates(second_stage, feature_, environment_, {gate("latency")}, std::nullopt);
  ASSERT_TRUE(newer) << newer.error().debug();

  // Reads the list afresh at each call, so the same check serves before and after the edit. Only
  // ids are compared, since the edit changes the update time.
  const auto ids = [&] {
    auto enabled = store_.list_enabled_gates();
    EXPECT_TRUE(enabled) << enabled.error().debug();
    std::vector<Uuid> out;
    for (const auto& g : enabled.value_or(std::vector<db::CanaryGate>{})) out.push_back(g.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<Uuid>{older[0].id, newer->front().id}));

  // Editing the older stage's gate makes it the most recently updated.
  replace({gate("conversion"), disabled});
  // The replacement sent the same settings as before, so merely naming a gate again renews its
  // update time and moves it to the back.
  EXPECT_EQ(ids(), (std::vector<Uuid>{newer->front().id, older[0].id}));
}

TEST_F(CanaryGateStoreTest, GatesAreReadByIdAndResultsComeBackAsStored) {
  const auto stored = replace({gate("conversion")});
  auto found = store_.get_gate(stored[0].id);
  ASSERT_TRUE(found) << found.error().debug();
  EXPECT_EQ(*found, stored[0]);
  auto missing = store_.get_gate(Uuid::v4());
  // An unknown id is not an error: the call succeeds and holds an empty value, so the two levels
  // are checked one after the other.
  ASSERT_TRUE(missing) << missing.error().debug();
  EXPECT_EQ(*missing, std::nullopt);

  // A failed result is used so that the stored flag differs from the helper's default.
  const auto result = add_result(stored[0], false);
  EXPECT_EQ(result.gate_id, stored[0].id);
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(result.baseline_value, 0.1);
  EXPECT_EQ(result.canary_value, std::nullopt);
  // The threshold was copied from the gate, where gate() set it to 5.
  EXPECT_EQ(result.threshold_pct, 5);
  // Only one result exists in this test, so the query needs no condition.
  EXPECT_EQ(scalar("SELECT id FROM rollout_canary_gate_results"), result.id.to_string());

  // A result of a gate that is gone fails on the foreign key.
  auto orphan = store_.insert_gate_result({.gate_id = Uuid::v4(),
                                           .feature_id = feature_,
                                           .passed = true,
                                           .reason = "r",
                                           .threshold_pct = 1});
  // The flag id is a real one and only the gate id is made up, so the refusal comes from the
  // gate's foreign key.
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), ErrorKind::DatabaseError);
}

}  // namespace
}  // namespace quorvel::canary_gate_test
