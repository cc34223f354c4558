// The retry sweep: the switch read once per team and kind, the skip text for a team that
// switched the kind off, the oldest rows first, an unknown kind straight to the runner, and a
// failed claim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/judgment_engine_fixture.hpp"
#include "scheduler/ai_judgment_retry.hpp"
#include "support/log_capture.hpp"

namespace quorvel::testing::ai_judgment_retry_test {
namespace {

using logic::judgment::Json;

constexpr std::string_view kSkipText = "skipped: AI feature turned off for this team";

// Each test writes rows through the fixture, runs a sweep on its own thread against engine_, and
// then judges the result by the stored rows, the calls counted by tessaron_ and the captured log.
class AiJudgmentRetryTest : public JudgmentEngineTest {
 protected:
  // A row the sweep takes: failed, never claimed.
  db::AiJudgmentRow failed(const Json& input, std::string kind = "flag_kind",
                           std::optional<Uuid> team = std::nullopt) {
    // The row is queued as pending first and changed in the table afterwards. The returned struct
    // still holds the values from before the update, so tests read the outcome back with
    // stored(row).
    auto row = pending(input, std::move(kind), team);
    run("UPDATE ai_judgments SET status = 'failed', error = 'earlier' WHERE id = $1", row.id);
    return row;
  }

  // Switches not named by the caller keep their defaults. The assertion sits in a void helper, so
  // a failed upsert ends this helper but not the calling test.
  void switch_on(const Uuid& team, db::TeamAiSwitches switches) {
    ASSERT_TRUE(db::TeamAiSettingsRepository(pool_).upsert(team, switches, std::nullopt));
  }

  // The returned number covers skipped rows as well as rows that were run: three rows of a
  // switched-off kind give 3.
  std::size_t sweep() { return scheduler::run_ai_judgment_retry_sweep(*engine_); }
};

TEST_F(AiJudgmentRetryTest, NothingEligibleSaysNothing) {
  LogCapture logs;
  pending(Json{{"fresh", true}});  // pending, but queued just now
  EXPECT_EQ(sweep(), 0u);
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(AiJudgmentRetryTest, RowsOfATeamWithTheKindSwitchedOffAreMarkedWithTheSkipText) {
  LogCapture logs;
  std::vector<db::AiJudgmentRow> rows;
  for (int i = 0; i < 3; ++i) rows.push_back(failed(Json{{"n", i}}));
  // The team has switched another kind on, not this one.
  switch_on(team_, {.approval_risk = true});

  EXPECT_EQ(sweep(), 3u);

  for (const auto& row : rows) {
    const auto after = stored(row);
    EXPECT_EQ(after.status, "failed");
    EXPECT_EQ(after.error, kSkipText);
    // Skipping is not an attempt: the counter stays at 0 and the model is not called, although the
    // row's error is replaced.
    EXPECT_EQ(after.attempts, 0);
  }
  EXPECT_EQ(tessaron_->call_count(), 0u);
  EXPECT_EQ(logs.count("AI judgment retry sweep re-ran 3 judgment(s)"), 1u);
  EXPECT_EQ(logs.records().back().target, "cindral_backend::scheduler::ai_judgment_retry");
}

TEST_F(AiJudgmentRetryTest, TheSwitchIsReadOncePerTeamAndKindInASweep) {
  // A failing read warns once per read: three rows of one team and kind make one read, a row
  // of another kind of the same team a second one.
  const auto approval_task =
      std::make_shared<RecordingTask>(logic::judgment::JudgmentKind::ApprovalRisk);
  // With a task registered for the second kind, its row does not count as unknown, a case that
  // bypasses the switch.
  engine_->register_judgment_task(approval_task);
  std::vector<db::AiJudgmentRow> rows;
  for (int i = 0; i < 3; ++i) rows.push_back(failed(Json{{"n", i}}));
  rows.push_back(failed(Json{{"n", 9}}, "approval_risk"));
  LogCapture logs;
  // The rows are queued before the table goes away, so the sweep's own reads are the ones that
  // fail.
  run("ALTER TABLE team_ai_settings RENAME TO team_ai_settings_away");

  EXPECT_EQ(sweep(), 4u);

  std::size_t warnings = 0;
  for (const auto& record : logs.records()) {
    if (record.message.starts_with("Could not read AI settings for team " + team_.to_string())) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 2u);
  // A switch that cannot be read counts as off, so the rows get the skip text instead of being
  // run.
  for (const auto& row : rows) EXPECT_EQ(stored(row).error, kSkipText);
  EXPECT_EQ(logs.count("AI judgment retry sweep re-ran 4 judgment(s)"), 1u);
}

TEST_F(AiJudgmentRetryTest, RowsOfATeamWithTheKindSwitchedOnAreRunAgain) {
  // One prepared answer is enough, because just the row of the switched-on team reaches the model.
  tessaron_->answer("verdict", logic::judgment::NoulAnswer{.noul = 0.25});
  const Uuid other_team = Uuid::v4();
  run("INSERT INTO teams (id, name, description) VALUES ($1, 'other', '')", other_team);
  switch_on(team_, {.flag_kind = true});
  const auto on = failed(Json{{"team", "on"}});
  // The other team never saved its settings: off.
  const auto off = failed(Json{{"team", "off"}}, "flag_kind", other_team);

  // One row run and one row skipped make 2, while the model sees a single call.
  EXPECT_EQ(sweep(), 2u);

  EXPECT_EQ(stored(on).status, "done");
  EXPECT_EQ(stored(on).attempts, 1);
  EXPECT_EQ(stored(off).error, kSkipText);
  EXPECT_EQ(tessaron_->call_count(), 1u);
  EXPECT_EQ(task_->applied().size(), 1u);
}

TEST_F(AiJudgmentRetryTest, ASweepTakesTheOldestFiftyAndLeavesTheRestToTheNext) {
  for (int i = 0; i < 120; ++i) failed(Json{{"n", i}});
  // Row n was queued n minutes before the newest.
  run("UPDATE ai_judgments SET created_at = NOW() - make_interval(mins => (input->>'n')::int)");

  // Row 119 is the oldest and row 0 the newest, so the first fifty are rows 70 to 119. The two
  // counts below agree at 50, which shows that no newer row was claimed.
  EXPECT_EQ(sweep(), 50u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_judgments WHERE claims = 1"), 50);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_judgments WHERE claims = 1 AND (input->>'n')::int >= 70"),
            50);
  // After the first fifty, 70 rows remain: 50 go now, 20 in the next sweep and none after that.
  // With claims at 1 for 120 rows, no row was taken twice.
  EXPECT_EQ(sweep(), 50u);
  EXPECT_EQ(sweep(), 20u);
  EXPECT_EQ(sweep(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_judgments WHERE claims = 1"), 120);
}

TEST_F(AiJudgmentRetryTest, AnUnknownKindGoesStraightToTheRunner) {
  // The constraint has to go before the update below can store a kind outside its list.
  run("ALTER TABLE ai_judgments DROP CONSTRAINT ai_judgments_kind_check");
  const auto row = failed(Json{{"odd", true}});
  run("UPDATE ai_judgments SET kind = 'mystery' WHERE id = $1", row.id);
  // A switch read would fail loudly.
  run("ALTER TABLE team_ai_settings RENAME TO team_ai_settings_away");
  LogCapture logs;

  EXPECT_EQ(sweep(), 1u);

  // The struct in row still says flag_kind, so the lookup names the new kind itself. The check
  // that follows covers both the query's success and the presence of a row.
  auto found = judgments_.find_for_subject("feature", row.subject_id, "mystery");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->error, "no handler registered for kind mystery");
  for (const auto& record : logs.records()) {
    EXPECT_FALSE(record.message.starts_with("Could not read AI settings")) << record.message;
  }
}

TEST_F(AiJudgmentRetryTest, AFailedClaimIsLoggedAndEndsTheSweep) {
  failed(Json{{"n", 1}});
  // With the table gone the claim itself fails, and the sweep reports 0 rather than passing the
  // error on.
  run("ALTER TABLE ai_judgments RENAME TO ai_judgments_away");
  LogCapture logs;

  EXPECT_EQ(sweep(), 0u);

  EXPECT_TRUE(logs.contains(spdlog::level::err,
                            "Could not claim retryable AI judgments: Database error occurred"));
  for (const auto& record : logs.records()) {
    if (record.message.starts_with("Could not claim")) {
      EXPECT_EQ(record.target, "cindral_backend::judgment::service");
    }
    // A failed claim must not be followed by the summary line, which would read like a finished
    // sweep.
    EXPECT_FALSE(record.message.starts_with("AI judgment retry sweep")) << record.message;
  }
}

TEST_F(AiJudgmentRetryTest, TheLoopSweepsAtOnceAndCatchesUpMissedTicks) {
  const auto task = scheduler::ai_judgment_retry_task(engine_);
  EXPECT_EQ(task.period, std::chrono::seconds(60));
  EXPECT_EQ(task.first_delay, std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(task.late_ticks, scheduler::LateTicks::CatchUp);
  EXPECT_EQ(task.log_target, "cindral_backend::scheduler::ai_judgment_retry");

  const auto row = failed(Json{{"n", 1}});
  // The pass is called by hand, without a running loop. The team has saved no settings, so the row
  // is skipped, and the pass still returns true.
  ASSERT_TRUE(task.pass());
  EXPECT_EQ(stored(row).error, kSkipText);
}

}  // namespace
}  // namespace quorvel::testing::ai_judgment_retry_test
