// The canary service over real flags, metrics and aggregates: the checks of a replacement in
// their order (trimming, another team's metric, what the columns would refuse), and analyses
// that pass, regress or lack samples, with every rollback choice, the records they write and
// the loop's pass over the enabled gates.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/canary_fixture.hpp"
#include "logic/governance/canary.hpp"
#include "support/log_capture.hpp"

namespace quorvel::canary_logic_test {
namespace {

using logic::CanaryDirection;
using logic::CanaryError;
using logic::CanaryGateConfig;
using nlohmann::json;

using testing::canary_config;

// Tests call the service through canary_ and then read the tables with count and scalar, so a
// judgment is checked both as returned and as stored. The stage, flag, environment and the signup
// metric are set up by the base fixture.
class CanaryLogicTest : public testing::CanaryDatabaseTest {
 protected:
  // Counts over the whole log with no filter on a flag, so a test that runs several rollbacks has
  // to compare the count before and after each one.
  long kill_switch_records() {
    return count("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'kill_switch_activated'");
  }
};

// Every refused replacement is aimed at a stage that already holds a valid gate. A replacement
// that removed the old gates before its checks were done would show up in the list read at the
// end.
TEST_F(CanaryLogicTest, ReplacementChecksEachGateInOrderAndChangesNothingOnRefusal) {
  // Only the other team defines this key, so a lookup by key alone would find it and wrongly
  // accept the gate.
  add_metric(other_team_, "revenue", "numeric");
  // The gate that has to survive all refusals. Storing it accounts for the single replacement
  // record counted further down.
  const auto kept = add_gate(canary_config());

  // Starts from one well-formed gate and lets a case break only what it names, so the error can be
  // tied to that change.
  const auto with = [](auto change) {
    auto gate = canary_config("latency");
    change(gate);
    return gate;
  };
  // A case holds a list of gates, because some refusals depend on a later gate in the list or on
  // two gates together.
  struct Case {
    const char* name;
    std::vector<CanaryGateConfig> gates;
    CanaryError expected;
  };
  // The expected errors carry their full text, so a case fails when some other check refuses the
  // gates first.
  const std::vector<Case> cases = {
      {"blank metric key",
       {with([](auto& g) { g.metric_key = "  "; })},
       CanaryError::invalid_input("metricKey must not be empty")},
      {"blank baseline",
       {with([](auto& g) { g.baseline_variant = "\t"; })},
       CanaryError::invalid_input("baselineVariant must not be empty")},
      {"blank canary after a valid gate",
       {canary_config(), with([](auto& g) { g.canary_variant = ""; })},
       CanaryError::invalid_input("canaryVariant must not be empty")},
      {"equal but for spaces",
       {with([](auto& g) { g.canary_variant = " control "; })},
       CanaryError::invalid_input("baselineVariant and canaryVariant must be different")},
      {"negative threshold",
       {with([](auto& g) { g.threshold_pct = -0.5; })},
       CanaryError::invalid_input("thresholdPct must be >= 0")},
      {"threshold not a number",
       {with([](auto& g) { g.threshold_pct = std::nan(""); })},
       CanaryError::invalid_input("thresholdPct must be >= 0")},
      {"no samples",
       {with([](auto& g) { g.min_sample_size = 0; })},
       CanaryError::invalid_input("minSampleSize must be greater than 0")},
      {"no window",
       {with([](auto& g) { g.window_minutes = -1; })},
       CanaryError::invalid_input("windowMinutes must be greater than 0")},
      {"rollback delay of 0",
       {with([](auto& g) { g.rollback_in_minutes = 0; })},
       CanaryError::invalid_input("rollbackInMinutes must be greater than 0 when provided")},
      {"the threshold is checked before the metric",
       {with([](auto& g) {
         // Two faults in one gate, an unknown metric and a negative threshold. Only the threshold
         // is reported, which fixes the order of the two checks.
         g.metric_key = "nope";
         g.threshold_pct = -1;
       })},
       CanaryError::invalid_input("thresholdPct must be >= 0")},
      {"a metric only another team defines",
       {with([](auto& g) { g.metric_key = " revenue "; })},
       CanaryError::not_found("metric 'revenue' not found for feature team")},
      {"a metric key of another letter case",
       {with([](auto& g) { g.metric_key = "Signup"; })},
       CanaryError::not_found("metric 'Signup' not found for feature team")},
      {"a variant longer than its column",
       {with([](auto& g) {
         // Uses a metric the team does have, so that the gate gets past the metric lookup and the
         // length check is what refuses it.
         g.metric_key = "signup";
         // One character more than the 100 allowed.
         g.canary_variant = std::string(101, 'x');
       })},
       CanaryError::invalid_input("canaryVariant must be at most 100 characters")},
      {"two gates naming the same texts once trimmed",
       {canary_config(), canary_config(" signup", "control ", "treatment")},
       CanaryError::invalid_input(
           "canary gates must differ in metricKey, baselineVariant or canaryVariant")},
  };
  for (const auto& c : cases) {
    auto refused = canary_->replace_stage_gates(stage_, std::nullopt, c.gates);
    // Stops the test if a case is accepted, since error() has no meaning on a result that holds a
    // value.
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.expected) << c.name;
  }
  // Whole gates are compared, so the stage must hold exactly the gate stored at the start and
  // nothing from the refused lists.
  auto listed = canary_->list_stage_gates(stage_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<logic::CanaryGate>{kept});
  // Refusals write no record of their own, so the count stays at 1 after all cases.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE activity_type = "
                  "'canary_gates_replaced'"),
            1);

  // Characters count, not bytes: a hundred two-byte characters fit.
  auto wide = canary_config();
  wide.canary_variant.clear();
  // The loop builds 100 characters in 200 bytes. A limit counted in bytes would already be passed
  // at the 51st character.
  for (int i = 0; i < 100; ++i) wide.canary_variant += "\xC3\xA9";
  EXPECT_TRUE(canary_->replace_stage_gates(stage_, std::nullopt, {wide}));
}

// Trimming is checked on the returned gate, and the record of the change is checked column by
// column and then through its metadata.
TEST_F(CanaryLogicTest, ReplacementTrimsAndRecordsWhoReplacedWhat) {
  const logic::ActingUser actor{.id = add_user("lead"), .username = "lead"};
  // Once trimmed the variants are "control" and "Control". They differ in letter case only, so the
  // check for equal variants must not ignore case.
  auto gate = canary_config(" signup ", "\tcontrol", "Control ");
  gate.direction = CanaryDirection::LowerIsBetter;
  // Negative zero compares equal to zero, so it passes the "must be >= 0" check although it
  // carries a minus sign.
  gate.threshold_pct = -0.0;
  auto stored = canary_->replace_stage_gates(stage_, actor, {gate});
  ASSERT_TRUE(stored) << stored.error().display();
  ASSERT_EQ(stored->size(), 1u);
  const auto& g = stored->front();
  EXPECT_EQ(g.metric_key, "signup");
  EXPECT_EQ(g.baseline_variant, "control");
  EXPECT_EQ(g.canary_variant, "Control") << "letter case makes another variant";
  EXPECT_EQ(g.direction, CanaryDirection::LowerIsBetter);
  EXPECT_EQ(g.stage_id, stage_);
  EXPECT_EQ(g.feature_id, feature_);
  EXPECT_EQ(g.environment_id, environment_);
  // Reads the column itself, because the returned enum does not show which word was stored.
  EXPECT_EQ(scalar("SELECT direction FROM rollout_canary_gates"), "LOWER_IS_BETTER");

  // concat_ws leaves out NULL arguments, so a missing actor or team would shorten the string and
  // fail the comparison.
  EXPECT_EQ(scalar("SELECT concat_ws('|', entity_type, entity_id, actor_id, actor_name, "
                   "description, team_id) FROM activity_log WHERE activity_type = "
                   "'canary_gates_replaced'"),
            "stage|" + stage_.to_string() + "|" + actor.id.to_string() +
                "|lead|Replaced canary gates of a stage|" + team_.to_string());
  const json metadata = json::parse(scalar(
      "SELECT metadata::text FROM activity_log WHERE activity_type = 'canary_gates_replaced'"));
  EXPECT_EQ(metadata["team_id"], team_.to_string());
  EXPECT_EQ(metadata["feature_id"], feature_.to_string());
  EXPECT_EQ(metadata["environment_id"], environment_.to_string());
  // A stage without earlier gates is recorded as an empty array, not as null or a missing key.
  EXPECT_EQ(metadata["before"], json::array());
  EXPECT_EQ(metadata["after"].size(), 1u);

  // An empty list still looks the stage up, then empties it with a record.
  EXPECT_TRUE(canary_->replace_stage_gates(stage_, std::nullopt, {}).value().empty());
  // No stage has this fresh id. The list sent for it is empty, so no gate check can refuse it and
  // the error must come from the stage lookup.
  const Uuid missing = Uuid::v4();
  auto refused = canary_->replace_stage_gates(missing, std::nullopt, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CanaryError::not_found("stage " + missing.to_string() + " not found"));
  // Listing differs from replacing here: an unknown stage gives an empty list and no error.
  EXPECT_TRUE(canary_->list_stage_gates(missing).value().empty());
}

// A stored direction that is not one of the known words must be reported. Falling back to a
// default could judge a metric the wrong way round.
TEST_F(CanaryLogicTest, StoredDirectionOutsideTheWordsFailsTheList) {
  const auto gate = add_gate(canary_config());
  // The constraint has to go first, otherwise the database would refuse the update that plants the
  // bad word.
  run("ALTER TABLE rollout_canary_gates DROP CONSTRAINT rollout_canary_gates_direction_check");
  run("UPDATE rollout_canary_gates SET direction = 'UP' WHERE id = $1", gate.id);
  auto listed = canary_->list_stage_gates(stage_);
  // One unreadable row fails the whole list; it is not skipped.
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(),
            CanaryError::invalid_input("unsupported canary direction 'UP' for gate " +
                                       gate.id.to_string()));
}

// The samples are chosen so that each row that must stay out would visibly change a sample count
// or a rate if it were counted.
TEST_F(CanaryLogicTest, AnalysisJudgesTheWindowOfWholeHoursOfTheFlagsOwnTeam) {
  // Another team's metric of the same key and flag key must not count.
  const Uuid foreign = add_metric(other_team_, "signup", "conversion");
  // With these samples the canary rate would fall from 99/1000 to 99/101000, and the gate would
  // fail instead of pass.
  add_aggregate(foreign, "treatment", 100000, 0);
  // A window of two hours covers whole hours: from the start of the hour holding its start
  // (two hours before the current one), so not the hour before that.
  add_aggregate(signup_, "control", 400, 40, 0);
  // The last argument is the age of the row in hours. The rows aged 0, 1 and 2 add up to 400 + 400
  // + 200 = 1000 samples and 40 + 40 + 20 = 100 conversions, a rate of 0.1.
  add_aggregate(signup_, "control", 400, 40, 1);
  add_aggregate(signup_, "control", 200, 20, 2);
  // Just outside the window. Counting it would give 100/6000, about 0.017, and the canary would
  // then look better than the baseline.
  add_aggregate(signup_, "control", 5000, 0, 3);
  // A canary rate of 99/1000 = 0.099, slightly below the baseline's 0.1.
  add_aggregate(signup_, "treatment", 1000, 99, 0);
  // Another environment of the same flag does not count either.
  add_aggregate(signup_, "treatment", 1000, 0, 0, add_environment(team_, "staging"));
  auto config = canary_config();
  config.window_minutes = 120;
  const auto gate = add_gate(config);

  // The two empty arguments are the forced rollback choice and the acting user. Without them the
  // gate's own setting decides, and no caller is named.
  auto analysis = canary_->analyze_gate(gate.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(analysis) << analysis.error().display();
  EXPECT_EQ(analysis->baseline.variant, "control");
  EXPECT_EQ(analysis->baseline.summary.sample_size, 1000);
  EXPECT_DOUBLE_EQ(analysis->baseline.summary.value.value(), 0.1);
  EXPECT_EQ(analysis->canary.summary.sample_size, 1000);
  EXPECT_DOUBLE_EQ(analysis->canary.summary.value.value(), 0.099);
  EXPECT_TRUE(analysis->result.passed);
  // The regression is relative to the baseline: (0.1 - 0.099) / 0.1 is 1 percent. Neither rate is
  // exact in binary, hence the tolerance.
  EXPECT_NEAR(analysis->result.regression_pct.value(), 1.0, 1e-9);
  EXPECT_EQ(analysis->result.reason,
            "Canary gate passed: regression 1.0000% is within threshold 5.0000%");
  EXPECT_EQ(analysis->metric_key, "signup");
  EXPECT_EQ(analysis->feature_id, feature_);
  // The judgment is also stored, as exactly one passed result.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rollout_canary_gate_results WHERE passed"), 1);
}

// Runs the judgment at the points where its outcome flips: the minimum sample size, a regression
// equal to the threshold, the direction, and a baseline of zero.
TEST_F(CanaryLogicTest, JudgmentsAtTheirEdges) {
  // The regression is empty when no comparison was made, which is not the same as a regression of
  // 0.
  struct Case {
    const char* name;
    long baseline_samples, baseline_conversions, canary_samples, canary_conversions;
    CanaryDirection direction;
    double threshold;
    bool passed;
    std::string reason;
    std::optional<double> regression;
  };
  // When higher is better, the regression is the drop relative to the baseline: 10/100 against
  // 9/100 gives 10 percent. When lower is better the same drop is an improvement, reported as 0
  // and not as a negative number. The case of 100/200 against 50/200 gives 0.5 and 0.25, both
  // exact in binary, so 50 can equal its threshold without rounding. A baseline of 0 cannot be
  // divided by, and a worse canary then counts as a regression of 100 percent.
  const std::vector<Case> cases = {
      {"samples equal to the minimum are enough", 100, 10, 100, 9, CanaryDirection::HigherIsBetter,
       5, false, "Canary gate failed: regression 10.0000% exceeded threshold 5.0000%", 10.0},
      {"one sample short", 100, 10, 99, 9, CanaryDirection::HigherIsBetter, 5, false,
       "Insufficient sample size for canary analysis (baseline=100, canary=99, minRequired=100)",
       std::nullopt},
      {"the other direction passes", 100, 10, 100, 9, CanaryDirection::LowerIsBetter, 5, true,
       "Canary gate passed: regression 0.0000% is within threshold 5.0000%", 0.0},
      {"a regression equal to the threshold passes", 200, 100, 200, 50,
       CanaryDirection::HigherIsBetter, 50, true,
       "Canary gate passed: regression 50.0000% is within threshold 50.0000%", 50.0},
      {"four decimals", 300, 100, 300, 99, CanaryDirection::HigherIsBetter, 0.25, false,
       "Canary gate failed: regression 1.0000% exceeded threshold 0.2500%", 1.0},
      {"a baseline of 0 against a worse canary", 100, 0, 100, 20, CanaryDirection::LowerIsBetter,
       50, false, "Canary gate failed: regression 100.0000% exceeded threshold 50.0000%", 100.0},
  };
  for (const auto& c : cases) {
    // Samples of the previous case would otherwise be added to this one and change both its counts
    // and its rates.
    run("DELETE FROM metric_aggregations");
    add_aggregate(signup_, "control", c.baseline_samples, c.baseline_conversions);
    add_aggregate(signup_, "treatment", c.canary_samples, c.canary_conversions);
    auto gate = canary_config();
    gate.direction = c.direction;
    gate.threshold_pct = c.threshold;
    const auto stored = add_gate(gate);
    auto analysis = canary_->analyze_gate(stored.id, std::nullopt, std::nullopt);
    ASSERT_TRUE(analysis) << c.name << ": " << analysis.error().display();
    EXPECT_EQ(analysis->result.passed, c.passed) << c.name;
    EXPECT_EQ(analysis->result.reason, c.reason) << c.name;
    // Both sides must agree on whether there is a regression before the optional is dereferenced
    // below.
    ASSERT_EQ(analysis->result.regression_pct.has_value(), c.regression.has_value()) << c.name;
    if (c.regression) {
      EXPECT_NEAR(*analysis->result.regression_pct, *c.regression, 1e-9) << c.name;
    }
  }

  // Samples without a value to sum.
  run("DELETE FROM metric_aggregations");
  // There are enough samples here, so the gate gets past the sample check and fails only because
  // the baseline has no value to compare.
  add_aggregate(signup_, "control", 100, std::nullopt);
  add_aggregate(signup_, "treatment", 100, 5);
  const auto stored = add_gate(canary_config());
  // Rollback is forced on to show that even this does not switch off a flag when no regression
  // could be measured.
  auto analysis = canary_->analyze_gate(stored.id, true, std::nullopt);
  ASSERT_TRUE(analysis) << analysis.error().display();
  EXPECT_FALSE(analysis->result.passed);
  EXPECT_EQ(analysis->result.reason,
            "Metric data for 'signup' could not be calculated for one or both variants");
  EXPECT_EQ(analysis->baseline.summary.value, std::nullopt);
  EXPECT_FALSE(analysis->result.rollback_triggered);
  // This state means the flag is on and no kill switch is scheduled.
  EXPECT_EQ(flag_state(), "t/t/f");
}

// All cases use a gate that fails, so the only thing that varies is who decides about the
// rollback.
TEST_F(CanaryLogicTest, RollbackFollowsTheForcedChoiceElseTheGates) {
  // An empty force leaves the decision to the gate. Both true and false override it, so false is
  // not the same as empty.
  struct Case {
    const char* name;
    bool auto_rollback;
    std::optional<bool> force;
    bool triggered;
  };
  const std::vector<Case> cases = {
      {"gate off, not forced", false, std::nullopt, false},
      {"gate off, forced", false, true, true},
      {"gate on, not forced", true, std::nullopt, true},
      {"gate on, forced off", true, false, false},
  };
  for (const auto& c : cases) {
    // An earlier case may have switched the flag off. Without this reset, later rollbacks would be
    // skipped because the flag is already off.
    run("UPDATE features SET kill_switch_enabled = true, active = true, "
        "kill_switch_activated_at = NULL, rollback_scheduled_at = NULL WHERE id = $1",
        feature_);
    // regressing_gate brings its own samples, and rows left from the case before would be summed
    // with them.
    run("DELETE FROM metric_aggregations");
    const auto gate = regressing_gate(c.auto_rollback);
    // Taken per case, because the records of earlier cases stay in the log.
    const auto before = kill_switch_records();
    auto analysis = canary_->analyze_gate(gate.id, c.force, std::nullopt);
    ASSERT_TRUE(analysis) << c.name << ": " << analysis.error().display();
    EXPECT_FALSE(analysis->result.passed) << c.name;
    EXPECT_EQ(analysis->result.rollback_triggered, c.triggered) << c.name;
    // A rollback that was not wanted is no error, so this stays empty in the cases without one as
    // well.
    EXPECT_EQ(analysis->result.rollback_error, std::nullopt) << c.name;
    // A rollback without a delay switches the flag off at once and leaves nothing scheduled.
    EXPECT_EQ(flag_state(), c.triggered ? "f/f/f" : "t/t/f") << c.name;
    EXPECT_EQ(kill_switch_records() - before, c.triggered ? 1 : 0) << c.name;
  }
}

// Two records come out of one call, and they name different actors: the kill switch names the
// caller, the analysis does not.
TEST_F(CanaryLogicTest, RollbackOnDemandNamesTheCallerAndTheLoopNobody) {
  const auto gate = regressing_gate(true);
  const logic::FeatureActor lead{.name = "lead", .id = add_user("lead")};
  ASSERT_TRUE(canary_->analyze_gate(gate.id, std::nullopt, lead));
  EXPECT_EQ(scalar("SELECT concat_ws('|', actor_id, actor_name) FROM activity_log WHERE "
                   "activity_type = 'kill_switch_activated'"),
            lead.id.to_string() + "|lead");
  // The analysis record is the governance's, whoever asked.
  EXPECT_EQ(scalar("SELECT concat_ws('|', actor_id IS NULL, actor_name) FROM activity_log "
                   "WHERE activity_type = 'canary_gate_failed'"),
            "t|canary-governance");
}

// Runs the same failing gate three times while the state of the flag changes. The judgment stays
// the same each time, and only the rollback and the end of the reason differ.
TEST_F(CanaryLogicTest, NoKillSwitchForAFlagAlreadyOffOrAlreadyScheduled) {
  // The second argument is the rollback delay in minutes, so a rollback schedules the kill switch
  // instead of pulling it at once.
  const auto gate = regressing_gate(true, 15);
  // The note about a skipped rollback is added after the judgment, so the measured regression
  // stays readable in the reason.
  const std::string suffix_off =
      "; rollback skipped because feature is already in a safe disabled state";
  const std::string suffix_scheduled =
      "; rollback skipped because a kill switch is already scheduled for the feature";
  const std::string failed = "Canary gate failed: regression 10.0000% exceeded threshold 5.0000%";

  // The first failing analysis schedules the kill switch 15 minutes ahead.
  auto first = canary_->analyze_gate(gate.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->result.rollback_triggered);
  EXPECT_EQ(first->result.reason, failed);
  // The flag is still on, but a kill switch is now scheduled.
  EXPECT_EQ(flag_state(), "t/t/t");
  // Kept as text for comparison after the second analysis. If each failing analysis set a new
  // time, analyses less than 15 minutes apart would keep pushing the rollback ahead and it would
  // never happen.
  const std::string due =
      scalar("SELECT rollback_scheduled_at FROM features WHERE id = $1", feature_);

  // Later ones leave that schedule alone, so that it comes due.
  auto second = canary_->analyze_gate(gate.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_FALSE(second->result.rollback_triggered);
  EXPECT_EQ(second->result.reason, failed + suffix_scheduled);
  EXPECT_EQ(scalar("SELECT rollback_scheduled_at FROM features WHERE id = $1", feature_), due);
  // Still the record of the first analysis only; a skipped rollback writes none.
  EXPECT_EQ(kill_switch_records(), 1);

  // Switched off already: nothing to do either.
  run("UPDATE features SET kill_switch_enabled = false, active = false, "
      "rollback_scheduled_at = NULL WHERE id = $1",
      feature_);
  // Forcing the rollback does not help either: the check for a flag that is already off comes
  // before the forced choice takes effect.
  auto third = canary_->analyze_gate(gate.id, true, std::nullopt);
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_FALSE(third->result.rollback_triggered);
  EXPECT_EQ(third->result.reason, failed + suffix_off);
  EXPECT_EQ(kill_switch_records(), 1);
  // Each analysis left its own record, so the newest has to be picked. Its description is built
  // from the final reason, with the note about the skipped rollback.
  EXPECT_EQ(scalar("SELECT description FROM activity_log WHERE activity_type = "
                   "'canary_gate_failed' ORDER BY created_at DESC LIMIT 1"),
            "Canary analysis failed for feature 'new-checkout' using metric 'signup': " + failed +
                suffix_off);
}

// Follows one failing analysis into the result row and the activity record, then shows what is
// recorded when there are no samples to judge.
TEST_F(CanaryLogicTest, AnalysisRecordsItsResultAndActivity) {
  const auto gate = regressing_gate(true);
  auto analysis = canary_->analyze_gate(gate.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(analysis) << analysis.error().display();

  const auto& result = analysis->result;
  // The query needs no filter because this is the first analysis in the test. The error column is
  // tested with IS NULL, as concat_ws would leave a NULL out of the string.
  EXPECT_EQ(scalar("SELECT concat_ws('|', id, gate_id, feature_id, passed, baseline_sample_size, "
                   "canary_sample_size, baseline_value, canary_value, threshold_pct, "
                   "rollback_triggered, rollback_error IS NULL) FROM rollout_canary_gate_results"),
            result.id.to_string() + "|" + gate.id.to_string() + "|" + feature_.to_string() +
                "|f|1000|1000|0.1|0.09|5|t|t");
  // The record is filed under the flag, not under the gate or the stage. Those two can be found
  // only through the metadata.
  EXPECT_EQ(scalar("SELECT concat_ws('|', entity_type, entity_id, team_id) FROM activity_log "
                   "WHERE activity_type = 'canary_gate_failed'"),
            "feature|" + feature_.to_string() + "|" + team_.to_string());
  // Kept const on purpose: on a json that can change, operator[] adds a missing key as null. That
  // would let the null check below pass and would alter the size.
  const json metadata = json::parse(
      scalar("SELECT metadata::text FROM activity_log WHERE activity_type = 'canary_gate_failed'"));
  EXPECT_EQ(metadata["gate_id"], gate.id.to_string());
  EXPECT_EQ(metadata["stage_id"], stage_.to_string());
  EXPECT_EQ(metadata["environment_id"], environment_.to_string());
  EXPECT_EQ(metadata["baseline_variant"], "control");
  EXPECT_EQ(metadata["canary_variant"], "treatment");
  EXPECT_EQ(metadata["threshold_pct"], 5.0);
  EXPECT_NEAR(metadata["regression_pct"].get<double>(), 10.0, 1e-9);
  EXPECT_EQ(metadata["baseline_sample_size"], 1000);
  EXPECT_EQ(metadata["rollback_triggered"], true);
  EXPECT_EQ(metadata["rollback_error"], nullptr);
  // Fixes the number of keys, so adding one to the record means updating this test.
  EXPECT_EQ(metadata.size(), 13u);

  // A gate with too few samples passes no judgment on the flag and records a failure.
  run("DELETE FROM metric_aggregations");
  ASSERT_TRUE(canary_->analyze_gate(gate.id, true, std::nullopt));
  // One record is from the regression above and one from the analysis without samples. Both use
  // the same activity type.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'canary_gate_failed'"),
            2);
  EXPECT_EQ(json::parse(
                scalar("SELECT metadata::text FROM activity_log WHERE activity_type = "
                       "'canary_gate_failed' ORDER BY created_at DESC LIMIT 1"))["regression_pct"],
            nullptr);

  // An unknown gate is an error that names the id, unlike a gate that exists but lacks samples.
  const Uuid missing = Uuid::v4();
  auto refused = canary_->analyze_gate(missing, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            CanaryError::not_found("canary gate " + missing.to_string() + " not found"));
}

// A rollback that fails must not lose the analysis: the error is expected in the returned result,
// in the stored row and in the activity metadata.
TEST_F(CanaryLogicTest, FailedKillSwitchIsRecordedAndTheAnalysisStands) {
  const auto gate = regressing_gate(true);
  // The kill switch's own write fails: its activity type is refused by the log.
  run("ALTER TABLE activity_log ADD CONSTRAINT no_kill_switch_records CHECK (activity_type <> "
      "'kill_switch_activated')");
  // The constraint refuses only the kill switch's record, so the analysis can still write its own
  // and the call succeeds.
  auto analysis = canary_->analyze_gate(gate.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(analysis) << analysis.error().display();
  EXPECT_FALSE(analysis->result.rollback_triggered);
  // The kill switch's own text, nothing of the database's.
  EXPECT_EQ(analysis->result.rollback_error, ServiceError::database({}).message());
  // The flag is still on: switching it off and recording that stand or fall together.
  EXPECT_EQ(flag_state(), "t/t/f");
  EXPECT_EQ(scalar("SELECT rollback_error FROM rollout_canary_gate_results"),
            ServiceError::database({}).message());
  EXPECT_EQ(json::parse(scalar("SELECT metadata::text FROM activity_log WHERE activity_type = "
                               "'canary_gate_failed'"))["rollback_error"],
            ServiceError::database({}).message());
}

// Four gates are stored: two that can be analysed, one that is disabled and one whose result the
// database refuses. The pass has to get through all of them without stopping at the failure.
TEST_F(CanaryLogicTest, LoopAnalysesEnabledGatesAndSkipsOnesThatFail) {
  // Both variants convert at 100/1000, so the regression is 0 whichever of them is taken as the
  // baseline, and both enabled gates pass.
  add_aggregate(signup_, "control", 1000, 100);
  add_aggregate(signup_, "treatment", 1000, 100);
  auto disabled = canary_config("signup", "control", "other");
  disabled.enabled = false;
  // The second gate swaps baseline and canary. That makes it a different gate from the first, so
  // the list is not refused as a duplicate.
  auto stored = canary_->replace_stage_gates(
      stage_, std::nullopt,
      {canary_config(), canary_config("signup", "treatment", "control"), disabled});
  ASSERT_TRUE(stored) << stored.error().display();
  // A second flag with a stage of its own, so that the constraint added below hits this gate and
  // spares the others.
  const Uuid broken_flag = add_feature(team_, "broken");
  const Uuid broken_stage = add_stage(broken_flag, environment_, 1);
  ASSERT_TRUE(canary_->replace_stage_gates(broken_stage, std::nullopt, {canary_config()}));
  // The result of this gate cannot be stored.
  run("ALTER TABLE rollout_canary_gate_results ADD CONSTRAINT only_checkout CHECK (feature_id "
      "<> '" +
      broken_flag.to_string() + "')");

  // Has to exist before the pass starts, or the message about the failing gate would be missed.
  testing::LogCapture logs;
  auto analysed = canary_->analyze_gates();
  ASSERT_TRUE(analysed) << analysed.error().display();
  // Counts only the gates analysed and stored, so neither the disabled gate nor the failing one is
  // in it.
  EXPECT_EQ(*analysed, 2u);
  EXPECT_EQ(logs.count("canary analysis failed for one gate: database error: " +
                       ServiceError::database({}).message()),
            1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rollout_canary_gate_results"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'canary_gate_passed'"),
            2);

  // The loop leaves a disabled gate alone; asked for, it is analysed all the same.
  auto asked = canary_->analyze_gate(stored->back().id, std::nullopt, std::nullopt);
  ASSERT_TRUE(asked) << asked.error().display();
  // Exactly one result, from this call. The loop would have left another had it not skipped the
  // gate.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rollout_canary_gate_results WHERE gate_id = $1",
                  stored->back().id),
            1);
}

}  // namespace
}  // namespace quorvel::canary_logic_test
