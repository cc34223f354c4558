// The judgment store: queueing resets the subject's row, the conditional updates of a run keyed
// by id and input, the retry sweep's pick-up, and reading judgments back by subject.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/transaction.hpp"

#include "core/uuid.hpp"
#include "database/integrations/ai_judgment.hpp"
#include "db/pool_fixture.hpp"

namespace quorvel::testing::ai_judgment_test {
namespace {

// Runs the judgment store on a real database with one team in place. queue() and read() go through
// the store, while run() and scalar() reach columns and states that its methods do not set
// directly.
class AiJudgmentStoreTest : public PoolDatabaseTest {
 protected:
  // The team row has to exist before anything is queued, since a judgment for an unknown team is
  // refused.
  void SetUp() override {
    run("INSERT INTO teams (id, name, description) VALUES ($1, 'judged', '')", team_);
  }

  // Inserts a row directly, so a test can choose any subject type, kind and status without going
  // through the queue. Derived data and completion time are filled in even for a pending row.
  void add_judgment(const Uuid& subject, std::string subject_type, std::string kind,
                    std::string status) {
    run("INSERT INTO ai_judgments (id, team_id, subject_type, subject_id, kind, status, input, "
        "input_hash, model, derived, completed_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, '{\"q\": 1}', 'h', 'judge-1', "
        "'{\"level\": \"low\"}', '2024-05-01T12:00:00Z')",
        Uuid::v4(), team_, subject_type, subject, kind, status);
  }

  // The hash is built from the input's text, so equal inputs share a hash and different inputs do
  // not. On failure the test is marked failed and an empty row is returned.
  db::AiJudgmentRow queue(const Uuid& subject, const nlohmann::json& input,
                         std::optional<Uuid> team = std::nullopt) {
    auto row = judgments_.upsert_pending(db::NewAiJudgment{
        .input_hash = "hash-" + input.dump(),
        .input = input,
        .team_id = team.value_or(team_),
        .subject_id = subject,
        .kind = "flag_kind",
        .subject_type = "feature",
    });
    EXPECT_TRUE(row) << row.error().debug();
    return row ? *row : db::AiJudgmentRow{};
  }

  // Loads the current state of a row queued earlier. The outer result says whether the query
  // worked, the inner optional whether a row was found, and both must hold before the double
  // dereference.
  db::AiJudgmentRow read(const db::AiJudgmentRow& row) {
    auto found = judgments_.find_for_subject(row.subject_type, row.subject_id, row.kind);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : db::AiJudgmentRow{};
  }

  Uuid team_ = Uuid::v4();
  db::AiJudgmentRepository judgments_{pool_};
};

TEST_F(AiJudgmentStoreTest, QueueingResetsTheSubjectsRowWhateverItsStatus) {
  const Uuid subject = Uuid::v4();
  const auto first = queue(subject, {{"v", 1}});
  EXPECT_EQ(first.status, "pending");
  EXPECT_EQ(first.attempts, 0);
  EXPECT_EQ(first.subject_type, "feature");
  EXPECT_EQ(first.kind, "flag_kind");
  EXPECT_EQ(first.input, nlohmann::json({{"v", 1}}));
  EXPECT_EQ(first.completed_at, std::nullopt);
  // Claiming and finishing the row fills attempts, model, tokens and answers, so the reset below
  // has something to clear.
  ASSERT_TRUE(judgments_.claim_attempt(first.id, first.input_hash).value());
  ASSERT_TRUE(judgments_
                  .mark_done(first.id, first.input_hash,
                             {.model = "m", .input_tokens = 7, .raw_answers = {{"a", 1}},
                              .derived = {{"d", 1}}})
                  .value());
  // Sets the sweep's own columns and moves the creation time back a day, so that a queueing which
  // left any of them alone would be noticed.
  run("UPDATE ai_judgments SET claims = 4, claimed_at = NOW(), "
      "created_at = NOW() - INTERVAL '1 day' WHERE id = $1", first.id);

  const Uuid other_team = Uuid::v4();
  // Queueing for an unknown team fails, so the second team needs its row first.
  run("INSERT INTO teams (id, name, description) VALUES ($1, 'moved', '')", other_team);
  // The same input again, under another team.
  const auto again = queue(subject, {{"v", 1}}, other_team);

  // The same id shows that the row was reset in place. A run that still holds this id therefore
  // reaches the new row state, and the input hash is what tells it apart.
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.team_id, other_team);
  EXPECT_EQ(again.status, "pending");
  EXPECT_EQ(again.attempts, 0);
  EXPECT_EQ(again.model, std::nullopt);
  EXPECT_EQ(again.raw_answers, std::nullopt);
  EXPECT_EQ(again.derived, std::nullopt);
  EXPECT_EQ(again.input_tokens, std::nullopt);
  EXPECT_EQ(again.error, std::nullopt);
  EXPECT_EQ(again.completed_at, std::nullopt);
  // The row was backdated by 24 hours, so it passes this check only if queueing renewed the
  // creation time. The sweep judges a pending row's age by that time.
  EXPECT_GT(again.created_at, first.created_at - std::chrono::hours(1));
  EXPECT_EQ(scalar("SELECT claims::text || ',' || (claimed_at IS NULL)::text FROM ai_judgments "
                   "WHERE id = $1", first.id),
            "0,true");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_judgments"), 1);
}

TEST_F(AiJudgmentStoreTest, QueueingForATeamThatDoesNotExistFails) {
  EXPECT_FALSE(judgments_.upsert_pending({.input_hash = "h", .input = {{"v", 1}},
                                          .team_id = Uuid::v4(), .subject_id = Uuid::v4(),
                                          .kind = "flag_kind", .subject_type = "feature"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_judgments"), 0);
}

TEST_F(AiJudgmentStoreTest, AnAttemptIsCountedOnlyForTheRunningInputBelowThree) {
  // One row state and whether claiming an attempt from it should succeed.
  struct Case {
    const char* name;
    const char* setup;  // run on the row; $1 its id
    bool same_hash;
    bool counted;
  };
  // "SELECT $1::uuid" changes nothing; it just accepts the id that each setup statement is given.
  // The cases with two and three attempts stand on either side of the limit: the third attempt is
  // granted, a fourth is not.
  const std::vector<Case> cases = {
      {"pending", "SELECT $1::uuid", true, true},
      {"failed with two", "UPDATE ai_judgments SET status = 'failed', attempts = 2 WHERE id = $1",
       true, true},
      {"three used", "UPDATE ai_judgments SET attempts = 3 WHERE id = $1", true, false},
      {"another input", "SELECT $1::uuid", false, false},
      {"done", "UPDATE ai_judgments SET status = 'done' WHERE id = $1", true, false},
      {"skipped", "UPDATE ai_judgments SET status = 'skipped' WHERE id = $1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = queue(Uuid::v4(), {{"case", c.name}});
    run(c.setup, row.id);
    // Read after the setup, because the setup itself may change the number of attempts.
    const auto before = read(row).attempts;
    // "other" plays a run whose input has since been replaced. It must not use up an attempt of
    // the new input.
    auto claimed = judgments_.claim_attempt(row.id, c.same_hash ? row.input_hash : "other");
    ASSERT_TRUE(claimed) << claimed.error().debug();
    // A refused claim is a successful call that returns false, not an error.
    EXPECT_EQ(*claimed, c.counted);
    EXPECT_EQ(read(row).attempts, before + (c.counted ? 1 : 0));
  }
}

TEST_F(AiJudgmentStoreTest, RacingClaimsNeverTakeMoreThanThreeAttempts) {
  const auto row = queue(Uuid::v4(), {{"race", true}});
  // Atomic because the threads below increment it at the same time.
  std::atomic<int> counted = 0;
  std::vector<std::thread> runs;
  // Eight claims compete for three attempts. Checking and counting must be one step in the
  // database: if a claim first read the number and then wrote it, two of them could both see 2 and
  // both go ahead.
  for (int i = 0; i < 8; ++i) {
    runs.emplace_back([&] {
      // A database error counts as no claim here, so it would show up as a total below three.
      if (judgments_.claim_attempt(row.id, row.input_hash).value_or(false)) ++counted;
    });
  }
  // All threads must end before the counter and the row are read, and before the locals they hold
  // by reference go away.
  for (auto& thread : runs) thread.join();
  EXPECT_EQ(counted, 3);
  EXPECT_EQ(read(row).attempts, 3);
}

TEST_F(AiJudgmentStoreTest, ARefundNeverGoesBelowZeroAndIgnoresTheStatus) {
  const auto row = queue(Uuid::v4(), {{"refund", true}});
  // Nothing has been claimed yet, so there is no attempt to give back and the call reports false.
  EXPECT_FALSE(judgments_.refund_attempt(row.id, row.input_hash).value());
  EXPECT_EQ(read(row).attempts, 0);

  run("UPDATE ai_judgments SET status = 'done', attempts = 2 WHERE id = $1", row.id);
  // A refund with the wrong hash changes nothing. With the right one the count goes from 2 to 1
  // even though the row is already done, and the status stays as it was.
  EXPECT_FALSE(judgments_.refund_attempt(row.id, "other").value());
  EXPECT_TRUE(judgments_.refund_attempt(row.id, row.input_hash).value());
  EXPECT_EQ(read(row).attempts, 1);
  EXPECT_EQ(read(row).status, "done");
}

TEST_F(AiJudgmentStoreTest, AResultIsStoredOnceAndOnlyForTheRunningInput) {
  const auto row = queue(Uuid::v4(), {{"done", true}});
  // The nested braces become JSON objects because each inner list is a pair that starts with a
  // string. Leaving input_tokens empty checks that a missing token count is stored as null.
  const db::JudgmentResult result{.model = "judge-2",
                                  .input_tokens = std::nullopt,
                                  .raw_answers = {{"q", {{"type", "noul"}, {"noul", 1.0}}}},
                                  .derived = {{"kind", "ops"}}};
  // A result computed for another input is dropped, and the row goes on waiting for its own.
  EXPECT_FALSE(judgments_.mark_done(row.id, "other", result).value());
  EXPECT_EQ(read(row).status, "pending");

  // A failed row can still be finished. The earlier error is put there to show that a stored
  // result clears it.
  run("UPDATE ai_judgments SET status = 'failed', error = 'earlier' WHERE id = $1", row.id);
  EXPECT_TRUE(judgments_.mark_done(row.id, row.input_hash, result).value());
  const auto done = read(row);
  EXPECT_EQ(done.status, "done");
  EXPECT_EQ(done.model, "judge-2");
  EXPECT_EQ(done.raw_answers, result.raw_answers);
  EXPECT_EQ(done.derived, result.derived);
  EXPECT_EQ(done.input_tokens, std::nullopt);
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_TRUE(done.completed_at.has_value());

  // A second run's result, or its failure, finds the row finished.
  EXPECT_FALSE(judgments_.mark_done(row.id, row.input_hash, result).value());
  EXPECT_FALSE(judgments_.mark_failed(row.id, row.input_hash, "late").value());
  // Compares the whole row, so neither late call may touch the error, the answers or the
  // completion time.
  EXPECT_EQ(read(row), done);
}

TEST_F(AiJudgmentStoreTest, ADocumentThatIsNotJsonTextFailsLikeAStatement) {
  const auto row = queue(Uuid::v4(), {{"utf8", true}});
  // The bytes ff fe are not valid UTF-8, and nlohmann's dump throws on such text by default. The
  // caller must get an error value instead of an exception, and the row must stay pending.
  auto stored = judgments_.mark_done(
      row.id, row.input_hash,
      {.model = "m", .raw_answers = {}, .derived = {{"text", std::string("\xff\xfe")}}});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(read(row).status, "pending");
}

TEST_F(AiJudgmentStoreTest, MarkingFailedKeepsTheRowUnfinished) {
  const auto row = queue(Uuid::v4(), {{"failed", true}});
  // A failure reported for another input is ignored, like a result for another input.
  EXPECT_FALSE(judgments_.mark_failed(row.id, "other", "boom").value());
  EXPECT_TRUE(judgments_.mark_failed(row.id, row.input_hash, "boom").value());
  auto failed = read(row);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "boom");
  // No completion time, because a failed row is not final: it can be claimed again or picked up by
  // the sweep.
  EXPECT_EQ(failed.completed_at, std::nullopt);
  // A failed row may fail again.
  EXPECT_TRUE(judgments_.mark_failed(row.id, row.input_hash, "again").value());
  EXPECT_EQ(read(row).error, "again");
}

TEST_F(AiJudgmentStoreTest, SkippingWithdrawsAnUnfinishedRowWhateverItsInput) {
  const auto done = queue(Uuid::v4(), {{"skip", "done"}});
  // The status is set directly, since only the refusal to withdraw a finished row matters here.
  run("UPDATE ai_judgments SET status = 'done' WHERE id = $1", done.id);
  EXPECT_FALSE(judgments_.skip_subject("feature", done.subject_id, "flag_kind", "decided").value());
  EXPECT_EQ(read(done).status, "done");

  const auto failed = queue(Uuid::v4(), {{"skip", "failed"}});
  run("UPDATE ai_judgments SET status = 'failed', error = 'boom' WHERE id = $1", failed.id);
  // The subject has no row of this kind, so nothing is withdrawn and its "flag_kind" row is left
  // alone.
  EXPECT_FALSE(judgments_.skip_subject("feature", failed.subject_id, "justification", "x").value());
  // The call names the subject and takes no input hash, so it reaches the row whatever input it
  // holds.
  EXPECT_TRUE(
      judgments_.skip_subject("feature", failed.subject_id, "flag_kind", "decided").value());
  const auto skipped = read(failed);
  EXPECT_EQ(skipped.status, "skipped");
  // The reason for skipping goes into the error column and replaces the earlier failure text.
  EXPECT_EQ(skipped.error, "decided");
  EXPECT_TRUE(skipped.completed_at.has_value());
  // Final: no run can claim it.
  EXPECT_FALSE(judgments_.claim_attempt(failed.id, failed.input_hash).value());
}

TEST_F(AiJudgmentStoreTest, FindingOneSubjectGivesItsRowOrNone) {
  const auto row = queue(Uuid::v4(), {{"find", true}});
  auto found = judgments_.find_for_subject("feature", row.subject_id, "flag_kind");
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, row);
  auto other_kind = judgments_.find_for_subject("feature", row.subject_id, "justification");
  // A subject without a row is a successful lookup with an empty optional, so callers can tell it
  // from a failed query.
  ASSERT_TRUE(other_kind);
  EXPECT_FALSE(*other_kind);
}

TEST_F(AiJudgmentStoreTest, TheSweepPicksUpWhatFailedOrWasLeftPending) {
  // A row state and whether one sweep should pick it up.
  struct Case {
    const char* name;
    const char* setup;  // run on the row; $1 its id
    bool swept;
  };
  // The cases sit on both sides of each limit. A pending row must be old enough, with 90 seconds
  // too fresh and 3 minutes enough, while a failed one may go at once unless it was picked up
  // recently. Two attempts and 9 claims still pass; 3 attempts or 10 claims do not. Finished and
  // skipped rows stay out however old they are.
  const std::vector<Case> cases = {
      {"pending 90 s ago",
       "UPDATE ai_judgments SET created_at = NOW() - INTERVAL '90 seconds' WHERE id = $1", false},
      {"pending 3 min ago, 2 attempts, 9 claims",
       "UPDATE ai_judgments SET created_at = NOW() - INTERVAL '3 minutes', attempts = 2, "
       "claims = 9 WHERE id = $1",
       true},
      {"failed just now", "UPDATE ai_judgments SET status = 'failed' WHERE id = $1", true},
      {"failed, picked up a minute ago",
       "UPDATE ai_judgments SET status = 'failed', claimed_at = NOW() - INTERVAL '1 minute' "
       "WHERE id = $1",
       false},
      {"failed, picked up 3 min ago",
       "UPDATE ai_judgments SET status = 'failed', claimed_at = NOW() - INTERVAL '3 minutes' "
       "WHERE id = $1",
       true},
      {"failed, 3 attempts",
       "UPDATE ai_judgments SET status = 'failed', attempts = 3 WHERE id = $1", false},
      {"failed, 10 claims", "UPDATE ai_judgments SET status = 'failed', claims = 10 WHERE id = $1",
       false},
      {"done long ago",
       "UPDATE ai_judgments SET status = 'done', created_at = NOW() - INTERVAL '1 day' "
       "WHERE id = $1",
       false},
      {"skipped long ago",
       "UPDATE ai_judgments SET status = 'skipped', created_at = NOW() - INTERVAL '1 day' "
       "WHERE id = $1",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sweep looks at the whole table, so rows of earlier cases have to go or they would be
    // picked up too.
    run("DELETE FROM ai_judgments");
    const auto row = queue(Uuid::v4(), {{"case", c.name}});
    run(c.setup, row.id);
    // Taken after the setup, since one case starts with 9 claims and another with 10.
    const long claims_before = count("SELECT claims FROM ai_judgments WHERE id = $1", row.id);
    auto claimed = judgments_.claim_retryable(50);
    ASSERT_TRUE(claimed) << claimed.error().debug();
    ASSERT_EQ(claimed->size(), c.swept ? 1u : 0u);
    // A pick-up raises the claim count by one, and a row that was passed over keeps its count.
    EXPECT_EQ(count("SELECT claims FROM ai_judgments WHERE id = $1", row.id),
              claims_before + (c.swept ? 1 : 0));
    if (!c.swept) continue;
    EXPECT_EQ((*claimed)[0].id, row.id);
    // The pick-up must renew the claim time. In the case picked up 3 minutes ago, the old time
    // would fail this check.
    EXPECT_EQ(scalar("SELECT (claimed_at > NOW() - INTERVAL '1 minute')::text FROM ai_judgments "
                     "WHERE id = $1", row.id),
              "true");
    // Picked up just now: not again for 2 minutes.
    EXPECT_TRUE(judgments_.claim_retryable(50).value().empty());
  }
}

TEST_F(AiJudgmentStoreTest, TheTenthClaimIsTheLast) {
  const auto row = queue(Uuid::v4(), {{"claims", 9}});
  // One claim below the limit, so the next sweep takes the row and brings it to 10.
  run("UPDATE ai_judgments SET status = 'failed', claims = 9 WHERE id = $1", row.id);
  EXPECT_EQ(judgments_.claim_retryable(50).value().size(), 1u);
  // Moves the last pick-up an hour back, so the waiting time cannot be the reason for the refusal
  // that follows. Only the claim count is left to stop it.
  run("UPDATE ai_judgments SET claimed_at = NOW() - INTERVAL '1 hour' WHERE id = $1", row.id);
  EXPECT_TRUE(judgments_.claim_retryable(50).value().empty());
  EXPECT_EQ(count("SELECT claims FROM ai_judgments WHERE id = $1", row.id), 10);
}

TEST_F(AiJudgmentStoreTest, TheSweepTakesTheOldestFirstUpToItsLimitAndPassesLockedRows) {
  std::vector<db::AiJudgmentRow> rows;
  // The age goes into the input so that the SQL below can read it back as minutes: rows[4] becomes
  // the oldest at 4 minutes and rows[0] the newest.
  for (int i = 0; i < 5; ++i) rows.push_back(queue(Uuid::v4(), {{"age", i}}));
  run("UPDATE ai_judgments SET status = 'failed', "
      "created_at = NOW() - make_interval(mins => (input->>'age')::int)");
  // Another process's sweep holds the oldest.
  auto other = pool_->begin();
  ASSERT_TRUE(other);
  // The lock lasts until the open transaction ends, which is only after the sweep below. A sweep
  // that waited for locked rows would therefore hang this test.
  ASSERT_TRUE(other->exec("SELECT id FROM ai_judgments WHERE id = $1 FOR UPDATE", rows[4].id));

  // With rows[4] locked, the two oldest free rows are rows[3] and rows[2]. The limit of two leaves
  // the younger ones for a later sweep.
  auto claimed = judgments_.claim_retryable(2);
  ASSERT_TRUE(claimed) << claimed.error().debug();
  std::vector<Uuid> ids;
  for (const auto& row : *claimed) ids.push_back(row.id);
  // Both lists are sorted by id because the test fixes which rows are taken, not the order they
  // are returned in.
  std::sort(ids.begin(), ids.end());
  std::vector<Uuid> expected = {rows[3].id, rows[2].id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  ASSERT_TRUE(other->commit());
}

TEST_F(AiJudgmentStoreTest, FindsTheListedSubjectsOfOneTypeAndKind) {
  const Uuid first = Uuid::v4(), second = Uuid::v4(), unlisted = Uuid::v4();
  add_judgment(first, "approval_request", "approval_risk", "done");
  add_judgment(second, "approval_request", "approval_risk", "pending");
  add_judgment(unlisted, "approval_request", "approval_risk", "done");
  // The same subject under another kind, and the same id as another type of subject.
  add_judgment(first, "approval_request", "justification", "done");
  add_judgment(second, "feature", "approval_risk", "done");

  // The third id has no judgment. It is left out of the result without an error, so the result can
  // be shorter than the list and callers must match rows by subject_id.
  const std::vector<Uuid> ids = {first, second, Uuid::v4()};
  auto rows = judgments_.find_for_subjects("approval_request", ids, "approval_risk");
  ASSERT_TRUE(rows) << rows.error().debug();
  ASSERT_EQ(rows->size(), 2u);
  // Puts the row of `first` in front, so the checks below can use fixed positions whatever order
  // the store returned.
  std::sort(rows->begin(), rows->end(),
            [&](const auto& a, const auto& b) { return (a.subject_id == first) > (b.subject_id == first); });
  EXPECT_EQ((*rows)[0].subject_id, first);
  EXPECT_EQ((*rows)[0].status, "done");
  EXPECT_EQ((*rows)[0].team_id, team_);
  EXPECT_EQ((*rows)[0].kind, "approval_risk");
  EXPECT_EQ((*rows)[0].model, "judge-1");
  // The "done" row of the right type and kind was found, with its JSON columns parsed back into
  // documents.
  EXPECT_EQ((*rows)[0].derived, nlohmann::json({{"level", "low"}}));
  EXPECT_EQ((*rows)[0].input, nlohmann::json({{"q", 1}}));
  EXPECT_TRUE((*rows)[0].completed_at.has_value());
  EXPECT_EQ((*rows)[1].subject_id, second);
  EXPECT_EQ((*rows)[1].status, "pending");
}

TEST_F(AiJudgmentStoreTest, NoSubjectsSendsNoStatement) {
  // With the table renamed, any statement that reads it fails, so a success can only mean that
  // none was sent.
  run("ALTER TABLE ai_judgments RENAME TO ai_judgments_away");
  auto rows = judgments_.find_for_subjects("approval_request", {}, "approval_risk");
  ASSERT_TRUE(rows) << rows.error().debug();
  EXPECT_TRUE(rows->empty());
  const std::vector<Uuid> ids = {Uuid::v4()};
  // The counter-check: with one id the same call fails, which proves that the rename really breaks
  // the query.
  EXPECT_FALSE(judgments_.find_for_subjects("approval_request", ids, "approval_risk"));
}

}  // namespace
}  // namespace quorvel::testing::ai_judgment_test
