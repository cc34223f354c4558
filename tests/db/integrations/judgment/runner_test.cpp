// One run of a stored judgment: the answer stored and applied, each failure to its status and
// attempts, and the overlaps the store has to keep consistent (two runs of one row, a re-queue
// while a run waits for the service).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/fifo_semaphore.hpp"
#include "db/judgment_engine_fixture.hpp"
#include "support/log_capture.hpp"

namespace quorvel::testing::runner_test {
namespace {

using logic::judgment::Json;
using logic::judgment::TessaronError;

// The tests either call run_judgment directly with a row from pending(), or go through
// queue_judgment when the background path itself is under test. The scripted tessaron_ is given
// its answers, usage or error before the run and counts the calls afterwards, task_ records what
// was applied, and stored() reads the row back, so an outcome can be checked at the service, the
// task and the database. Tests that end engine_ early do so to settle background work before the
// last checks, which read the database without the engine.
class JudgmentRunnerTest : public JudgmentEngineTest {};

TEST_F(JudgmentRunnerTest, StoresAndAppliesOnlyTheAnswersToTheQuestionsAsked) {
  // 0.75 has an exact binary form, so the equality checks on the stored answer do not depend on
  // rounding.
  tessaron_->answer("verdict", logic::judgment::NoulAnswer{.noul = 0.75});
  // An answer to nothing that was asked is the service's word alone: it goes nowhere.
  tessaron_->answer("unasked", logic::judgment::ChoiceAnswer{.choice = "drop", .confidence = 1});
  tessaron_->usage(logic::judgment::Usage{.input_tokens = 1234, .output_tokens = 5});
  const auto row = pending(Json{{"flag", "checkout"}});

  logic::judgment::run_judgment(*engine_, row, std::nullopt);

  const auto after = stored(row);
  EXPECT_EQ(after.status, "done");
  EXPECT_EQ(after.attempts, 1);
  EXPECT_EQ(after.model, "scripted-model");
  // Comparing the whole object, not just the "verdict" key, is what proves that "unasked" was
  // dropped.
  EXPECT_EQ(after.raw_answers, (Json{{"verdict", {{"type", "noul"}, {"noul", 0.75}}}}));
  EXPECT_EQ(after.derived, (Json{{"answered", {"verdict"}}}));
  EXPECT_EQ(after.input_tokens, 1234);
  EXPECT_EQ(after.error, std::nullopt);
  EXPECT_TRUE(after.completed_at.has_value());

  // Has to stop the test on a mismatch, because the next line indexes the first call.
  ASSERT_EQ(tessaron_->call_count(), 1u);
  const auto call = tessaron_->calls()[0];
  EXPECT_EQ(call.state, (Json{{"input", {{"flag", "checkout"}}}}));
  EXPECT_EQ(call.questions.size(), 1u);
  EXPECT_TRUE(call.questions.contains("verdict"));

  // The task gets the row as it stands after storing: status, derived, tokens and completion time
  // are those of the run, while the local row is still the pending copy.
  const auto applied = task_->applied();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].id, row.id);
  EXPECT_EQ(applied[0].status, "done");
  EXPECT_EQ(applied[0].derived, after.derived);
  EXPECT_EQ(applied[0].raw_answers, after.raw_answers);
  EXPECT_EQ(applied[0].input_tokens, 1234);
  EXPECT_EQ(applied[0].input, row.input);
  EXPECT_TRUE(applied[0].completed_at.has_value());
}

// An attempt is counted before the service is called, so a request that never left goes from 0 to
// 1 and back to 0, while a timeout or an HTTP 503 stays at 1.
TEST_F(JudgmentRunnerTest, AServiceErrorFailsTheRowAndCountsTheAttemptOnlyWhenTheRequestLeft) {
  struct Case {
    TessaronError error;
    std::int32_t attempts_after;
  };
  const std::vector<Case> cases = {
      // Not sent: the attempt is given back.
      {{.kind = TessaronError::Kind::Busy}, 0},
      {{.kind = TessaronError::Kind::NotConfigured}, 0},
      // Sent: the attempt stays counted.
      {{.kind = TessaronError::Kind::Timeout}, 1},
      {{.kind = TessaronError::Kind::Http, .text = "overloaded", .status = 503}, 1},
      {{.kind = TessaronError::Kind::Decode, .text = "not JSON"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    LogCapture logs;
    tessaron_->fail_next(c.error);
    const auto row = pending(Json{{"case", c.error.message()}});

    logic::judgment::run_judgment(*engine_, row, std::nullopt);

    const auto after = stored(row);
    EXPECT_EQ(after.status, "failed");
    EXPECT_EQ(after.error, c.error.message());
    EXPECT_EQ(after.attempts, c.attempts_after);
    // A failed run sets no completion time, unlike a done one.
    EXPECT_EQ(after.completed_at, std::nullopt);
    EXPECT_TRUE(logs.contains(spdlog::level::warn,
                              "AI judgment " + row.id.to_string() + " (flag_kind) failed"));
  }
  // Busy and NotConfigured are in this count too: it counts calls to the scripted client, not
  // requests that left it. Five cases give five calls, though only three keep their attempt.
  EXPECT_EQ(tessaron_->call_count(), cases.size());
  EXPECT_TRUE(task_->applied().empty());
}

TEST_F(JudgmentRunnerTest, AKindWithoutATaskFailsWithoutAnAttempt) {
  // "approval_risk" has no task in this engine; "mystery" is no kind at all.
  for (const std::string kind : {"approval_risk", "mystery"}) {
    SCOPED_TRACE(kind);
    LogCapture logs;
    // The database row has kind approval_risk in both rounds and only the copy handed to the
    // runner changes. The error and the log line must therefore name the kind of the row passed
    // in.
    const auto row = pending(Json{{"kind", kind}}, "approval_risk");
    auto as_read = row;
    as_read.kind = kind;

    logic::judgment::run_judgment(*engine_, as_read, std::nullopt);

    const auto after = stored(row);
    EXPECT_EQ(after.status, "failed");
    EXPECT_EQ(after.error, "no handler registered for kind " + kind);
    EXPECT_EQ(after.attempts, 0);
    EXPECT_TRUE(logs.contains(spdlog::level::warn,
                              "AI judgment " + row.id.to_string() + " (" + kind + ") failed"));
  }
  EXPECT_EQ(tessaron_->call_count(), 0u);
}

TEST_F(JudgmentRunnerTest, ARowWithItsThreeAttemptsUsedIsNotRunAgain) {
  LogCapture logs;
  const auto row = pending(Json{{"flag", "spent"}});
  // The local row was read before this update and knows nothing of the three attempts, so the
  // limit has to be enforced against the database, not against the caller's copy.
  run("UPDATE ai_judgments SET attempts = 3, status = 'failed', error = 'earlier' WHERE id = $1",
      row.id);

  logic::judgment::run_judgment(*engine_, row, std::nullopt);

  EXPECT_EQ(tessaron_->call_count(), 0u);
  const auto after = stored(row);
  EXPECT_EQ(after.status, "failed");
  // The earlier error surviving shows that the refused run wrote nothing over it.
  EXPECT_EQ(after.error, "earlier");
  EXPECT_EQ(after.attempts, 3);
  // The normal end of such a run: nothing to say.
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(JudgmentRunnerTest, NoPermitWithinTheWaitLeavesTheRowPendingForTheSweep) {
  LogCapture logs;
  const auto row = pending(Json{{"flag", "crowded"}});
  FifoSemaphore& permits = engine_->background_permits();
  std::vector<SemaphorePermit> held;
  // Draining until nothing is available keeps the test independent of the engine's permit count.
  // No other run is active here, so an acquire after a count above zero does not have to wait.
  while (permits.available() > 0) {
    ASSERT_EQ(permits.acquire(std::nullopt), FifoSemaphore::Outcome::Acquired);
    held.emplace_back(permits);
  }

  // This thread holds all the permits for the whole call, so the 50 ms must run out. Attempts
  // staying at 0 shows that the permit comes before the attempt is counted.
  logic::judgment::run_judgment(*engine_, row, std::chrono::milliseconds(50));

  EXPECT_EQ(tessaron_->call_count(), 0u);
  const auto after = stored(row);
  EXPECT_EQ(after.status, "pending");
  EXPECT_EQ(after.attempts, 0);
  EXPECT_TRUE(logs.contains(spdlog::level::warn,
                            "AI judgment " + row.id.to_string() +
                                " (flag_kind) not started: background queue full; left for the "
                                "retry sweep"));
}

TEST_F(JudgmentRunnerTest, TheEnginesEndStopsAQueuedRunWaitingForAPermit) {
  // With a limit of one, the single acquire below is enough to make the queued run wait.
  engine_->with_background_limit(1);
  // Never given back: the semaphore goes with the engine.
  ASSERT_EQ(engine_->background_permits().acquire(std::nullopt), FifoSemaphore::Outcome::Acquired);
  const Uuid subject = Uuid::v4();
  ASSERT_TRUE(logic::judgment::queue_judgment(*engine_, team_, logic::judgment::JudgmentSubjectType::Feature,
                                       subject, logic::judgment::JudgmentKind::FlagKind, Json{}));
  // Lets the run reach its wait; had it not, the pool drops it and the outcome is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Without the permits closed, the end would wait out the run's 60 s.
  auto ended = std::async(std::launch::async, [&] { engine_.reset(); });
  // 20 s is well below the run's 60 s, so an end that sat out the wait would show up as a timeout
  // here.
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ended.get();

  EXPECT_EQ(tessaron_->call_count(), 0u);
  auto found = judgments_.find_for_subject("feature", subject, "flag_kind");
  // The outer check is for a query that succeeded, the inner one for a row that was found.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->status, "pending");
  EXPECT_EQ((*found)->attempts, 0);
}

TEST_F(JudgmentRunnerTest, InputTokensAreStoredOnlyWhenTheyFitTheColumn) {
  struct Case {
    std::uint32_t tokens;
    std::optional<std::int32_t> stored;
  };
  // The column is a signed 32-bit integer: 2147483647 is its largest value and is stored, while
  // 2147483648 is one too many and is stored as null instead of wrapping to a negative number.
  const std::vector<Case> cases = {
      {0, 0}, {2147483647u, 2147483647}, {2147483648u, std::nullopt}, {4294967295u, std::nullopt}};
  tessaron_->answer("verdict", logic::judgment::NoulAnswer{.noul = 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokens);
    tessaron_->usage(logic::judgment::Usage{.input_tokens = c.tokens});
    const auto row = pending(Json{{"tokens", c.tokens}});
    logic::judgment::run_judgment(*engine_, row, std::nullopt);
    const auto after = stored(row);
    // A count that does not fit costs only the count; the judgment still completes.
    EXPECT_EQ(after.status, "done");
    EXPECT_EQ(after.input_tokens, c.stored);
  }
}

TEST_F(JudgmentRunnerTest, AFailedApplyLeavesTheResultDoneAndIsNotRetried) {
  LogCapture logs;
  tessaron_->answer("verdict", logic::judgment::NoulAnswer{.noul = 0});
  task_->fail_apply(ServiceError::invalid_input("flag gone"));
  const auto row = pending(Json{{"flag", "gone"}});
  // Makes the row an hour old, so that the empty claim below cannot be put down to the row being
  // fresh.
  run("UPDATE ai_judgments SET created_at = NOW() - INTERVAL '1 hour' WHERE id = $1", row.id);

  logic::judgment::run_judgment(*engine_, row, std::nullopt);

  EXPECT_EQ(stored(row).status, "done");
  // The failing call is recorded as well, so one entry means apply was tried exactly once.
  EXPECT_EQ(task_->applied().size(), 1u);
  EXPECT_TRUE(logs.contains(spdlog::level::err,
                            "AI judgment " + row.id.to_string() +
                                " (flag_kind) apply step failed: " +
                                ServiceError::invalid_input("flag gone").message()));
  auto retried = judgments_.claim_retryable(50);
  ASSERT_TRUE(retried) << retried.error().debug();
  EXPECT_TRUE(retried->empty());
}

TEST_F(JudgmentRunnerTest, TwoOverlappingRunsOfOneRowApplyOnce) {
  tessaron_->answer("verdict", logic::judgment::NoulAnswer{.noul = 0.5});
  const auto row = pending(Json{{"flag", "twice"}});
  // Must come before the threads start. With answers held back, both runs are inside the service
  // call before either can store a result, which makes the overlap certain rather than a matter of
  // timing.
  tessaron_->hold();
  std::thread first([&] { logic::judgment::run_judgment(*engine_, row, std::nullopt); });
  std::thread second([&] { logic::judgment::run_judgment(*engine_, row, std::nullopt); });
  ASSERT_TRUE(tessaron_->wait_for_calls(2));
  tessaron_->release();
  first.join();
  second.join();

  const auto after = stored(row);
  EXPECT_EQ(after.status, "done");
  // Each run reached the service on an attempt of its own.
  EXPECT_EQ(after.attempts, 2);
  // Two answers came back but one was applied. Which run wins is not fixed, so the test checks
  // only the number.
  EXPECT_EQ(task_->applied().size(), 1u);
}

TEST_F(JudgmentRunnerTest, AReQueueWithANewInputWinsOverTheRunOfTheOldOne) {
  tessaron_->answer("verdict", logic::judgment::NoulAnswer{.noul = 0.5});
  // Set before queueing, since the run starts in the background and could otherwise finish before
  // the re-queue.
  tessaron_->hold();
  const Uuid subject = Uuid::v4();
  const Json old_input{{"description", "old"}};
  const Json new_input{{"description", "new"}};
  auto queued = logic::judgment::queue_judgment(*engine_, team_, logic::judgment::JudgmentSubjectType::Feature,
                                         subject, logic::judgment::JudgmentKind::FlagKind, old_input);
  ASSERT_TRUE(queued) << queued.error().debug();
  // Makes sure the old input is already with the service when the new one arrives.
  ASSERT_TRUE(tessaron_->wait_for_calls(1));

  auto requeued = logic::judgment::queue_judgment(*engine_, team_,
                                           logic::judgment::JudgmentSubjectType::Feature, subject,
                                           logic::judgment::JudgmentKind::FlagKind, new_input);
  ASSERT_TRUE(requeued) << requeued.error().debug();
  // Queueing the same subject and kind again reuses the row, so the id stays the same.
  EXPECT_EQ(*requeued, *queued);
  ASSERT_TRUE(tessaron_->wait_for_calls(2));
  tessaron_->release();
  // Both runs are under way: the engine's end waits for them.
  engine_.reset();

  auto found = judgments_.find_for_subject("feature", subject, "flag_kind");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->status, "done");
  EXPECT_EQ((*found)->input, new_input);
  // Two calls were made, yet the count is 1: the re-queue starts it over for the new input, and
  // the old run's attempt is no longer part of it.
  EXPECT_EQ((*found)->attempts, 1);
  const auto applied = task_->applied();
  // The old run also got an answer, but it belongs to an input the row no longer holds, so it must
  // not reach the task.
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].input, new_input);
  EXPECT_EQ(applied[0].input_hash, logic::judgment::judgment_content_hash(new_input));
}

TEST_F(JudgmentRunnerTest, QueueingStoresThePendingRowAndRunsItInTheBackground) {
  tessaron_->answer("verdict", logic::judgment::NoulAnswer{.noul = 0.5});
  const Uuid subject = Uuid::v4();
  const Json input{{"b", 2}, {"a", 1}};
  auto queued = logic::judgment::queue_judgment(*engine_, team_, logic::judgment::JudgmentSubjectType::Feature,
                                         subject, logic::judgment::JudgmentKind::FlagKind, input);
  ASSERT_TRUE(queued) << queued.error().debug();
  // The run is on another thread, so the test polls for its apply instead of checking at once.
  ASSERT_TRUE(eventually([&] { return task_->applied().size() == 1; }));
  auto found = judgments_.find_for_subject("feature", subject, "flag_kind");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, *queued);
  EXPECT_EQ((*found)->team_id, team_);
  EXPECT_EQ((*found)->input_hash, logic::judgment::judgment_content_hash(input));
}

TEST_F(JudgmentRunnerTest, AStoreErrorWhileQueueingComesBackAndNothingRuns) {
  // A team that does not exist breaks the row's foreign key.
  const Uuid nobody = Uuid::v4();
  auto queued = logic::judgment::queue_judgment(*engine_, nobody, logic::judgment::JudgmentSubjectType::Feature,
                                         Uuid::v4(), logic::judgment::JudgmentKind::FlagKind, Json{});
  ASSERT_FALSE(queued);
  // Ending the engine first settles any background work, so zero calls means that nothing was
  // queued, not that the check came too early.
  engine_.reset();
  EXPECT_EQ(tessaron_->call_count(), 0u);
  // Counts the whole table, so it relies on the test starting without judgment rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_judgments"), 0);
}

TEST_F(JudgmentRunnerTest, TheSwitchReadGivesFalseWithoutARowAndOnAStoreError) {
  using logic::judgment::AiFeature;
  db::TeamAiSettingsRepository settings(pool_);
  // No settings row exists yet, so every switch must read as off.
  for (auto feature : {AiFeature::ApprovalRisk, AiFeature::JustificationCheck,
                       AiFeature::FlagKind, AiFeature::NlSearch}) {
    EXPECT_FALSE(logic::judgment::read_team_ai_settings(*engine_, team_, feature));
  }
  ASSERT_TRUE(settings.upsert(team_, {.flag_kind = true}, std::nullopt));
  EXPECT_TRUE(logic::judgment::read_team_ai_settings(*engine_, team_, AiFeature::FlagKind));
  // The row now exists with only flag_kind set; a switch left out of the upsert still reads as
  // off.
  EXPECT_FALSE(logic::judgment::read_team_ai_settings(*engine_, team_, AiFeature::NlSearch));

  LogCapture logs;
  // Renaming the table makes the next read fail with a real database error. The stored switch is
  // still on, so the false below can come only from the error path.
  run("ALTER TABLE team_ai_settings RENAME TO team_ai_settings_away");
  EXPECT_FALSE(logic::judgment::read_team_ai_settings(*engine_, team_, AiFeature::FlagKind));
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "Could not read AI settings for team " +
                                                     team_.to_string() +
                                                     ": Database error occurred"));
}

}  // namespace
}  // namespace quorvel::testing::runner_test
