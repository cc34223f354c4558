// Queueing flag-kind judgments, from a flag change and from the backfill, against a real store
// and engine (the service scripted in process): when a judgment is queued and when it is left
// alone (a person's kind, the team's switch, unchanged content, a failed judgment), how the
// backfill pages through a team's flags and counts, and the warnings of what went wrong.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/integrations/ai_judgment.hpp"
#include "database/integrations/team_ai_settings.hpp"
#include "db/feature_fixture.hpp"
#include "logic/flags/feature.hpp"
#include "logic/integrations/judgment/flag_kind.hpp"
#include "logic/judgment/service.hpp"
#include "support/integrations/scripted_tessaron.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"

namespace quorvel::flag_kind_queue_test {
namespace {

using logic::judgment::Json;
using testing::LogCapture;

using quorvel::testing::eventually;

// Queueing runs through a real engine and real tables; only the client that answers the judgments
// is scripted. A queued judgment is written to ai_judgments and, once answered, its kind is
// applied to the flag. Tests that check the queue alone call hold() first, so that judgments stay
// "pending"; the one that follows a judgment to its end polls with eventually().
class FlagKindQueueTest : public testing::FeatureDatabaseTest {
 protected:
  void SetUp() override {
    // The task is registered before anything is queued, and it gets its own feature repository,
    // because the engine works apart from the fixture's reads.
    engine_->register_judgment_task(std::make_shared<logic::judgment::FlagKindJudgment>(
        std::make_unique<db::FeatureRepository>(pool_)));
    switch_flag_kind(true);
  }
  // A held call would keep the engine's end waiting.
  void TearDown() override { tessaron_->release(); }

  void switch_flag_kind(bool on) {
    // An ASSERT inside a helper ends only the helper; the calling test goes on after a failed
    // upsert.
    ASSERT_TRUE(settings_.upsert(team_, db::TeamAiSwitches{.flag_kind = on}, std::nullopt));
  }

  Uuid add_described(const std::string& key, const std::string& description) {
    const Uuid id = add_feature(team_, key);
    run("UPDATE features SET description = $1, tags = '{web}' WHERE id = $2", description, id);
    return id;
  }

  // The flag as the feature service answers it after a change.
  logic::FeatureResponse answered(const Uuid& id) {
    return logic::feature_row_to_response(features_.get_feature(id).value());
  }

  void queue(const Uuid& id) {
    logic::judgment::queue_flag_kind_judgment(&runtime_, answered(id), team_);
  }

  std::optional<db::AiJudgmentRow> judgment_of(const Uuid& id) {
    // No row gives an empty optional, but a failed read makes value() throw. Tests that break the
    // ai_judgments table therefore do not call this afterwards.
    return judgments_.find_for_subject("feature", id, "flag_kind").value();
  }
  std::string status_of(const Uuid& id) {
    auto row = judgment_of(id);
    return row ? row->status : "none";
  }
  long judgment_count() { return count("SELECT count(*) FROM ai_judgments"); }

  // The warnings of the flag-kind judgment, each expected to start with `prefix` (the error's
  // text follows); their number.
  static std::size_t flag_kind_warnings(const LogCapture& logs, const std::string& prefix) {
    // Records of other log targets are passed over. A record of this target with another level or
    // prefix fails the test but is still counted.
    std::size_t warnings = 0;
    for (const auto& record : logs.records()) {
      if (record.target != logic::judgment::kFlagKindLogTarget) continue;
      EXPECT_EQ(record.level, spdlog::level::warn);
      EXPECT_TRUE(record.message.starts_with(prefix)) << record.message;
      ++warnings;
    }
    return warnings;
  }

  // The team's unclassified flags as the backfill endpoint reads them.
  Result<std::uint64_t> backfill() {
    return logic::judgment::backfill_flag_kind_judgments(
        *engine_, team_,
        [&](const std::optional<db::UnclassifiedCursor>& after, std::int64_t limit) {
          // Counts over the whole test and is not reset between calls: a run of two pages followed
          // by one of three leaves 5.
          ++pages_read_;
          return features_.list_unclassified_features(team_, after, limit);
        });
  }

  // Storing any judgment of this flag fails from now on.
  void refuse_judgments_of(const Uuid& id) {
    // The id is written into the function's text, since a function body cannot take the
    // statement's parameters. The function and trigger names are fixed, so this can be called once
    // per database.
    run(
        fmt::format("CREATE FUNCTION refuse_judgment() RETURNS trigger AS $$ BEGIN "
                    "IF NEW.subject_id = '{}' THEN RAISE EXCEPTION 'judgment refused'; END IF; "
                    "RETURN NEW; END $$ LANGUAGE plpgsql",
                    id.to_string()));
    // The exception is raised before the row is written and aborts the statement, so a refused
    // flag is left without a judgment and judgments of other flags pass.
    run("CREATE TRIGGER refuse_judgment BEFORE INSERT OR UPDATE ON ai_judgments "
        "FOR EACH ROW EXECUTE FUNCTION refuse_judgment()");
  }

  Uuid team_ = add_team("payments");
  db::TeamAiSettingsRepository settings_{pool_};
  db::AiJudgmentRepository judgments_{pool_};
  int pages_read_ = 0;
  // Members are built in declaration order: the client first, then the engine that uses it, then
  // the runtime that refers to both. Reordering them would hand over empty pointers.
  std::shared_ptr<testing::ScriptedTessaron> tessaron_ =
      std::make_shared<testing::ScriptedTessaron>();
  std::shared_ptr<logic::judgment::JudgmentEngine> engine_ =
      std::make_shared<logic::judgment::JudgmentEngine>(
          tessaron_, std::make_unique<db::AiJudgmentRepository>(pool_),
          std::make_unique<db::TeamAiSettingsRepository>(pool_));
  logic::judgment::AiRuntime runtime_{
      .model = "scripted-model", .client = tessaron_, .engine = engine_};
};

TEST_F(FlagKindQueueTest, AChangedFlagIsJudgedAndGetsItsKind) {
  // The answer is scripted before the flag is queued, as the engine may ask at once. The option
  // "odd" is not a flag kind and is there to be dropped from the derived probabilities.
  tessaron_->answer(
      "kind",
      logic::judgment::ChoiceAnswer{
          .choice = "ops", .probabilities = {{"ops", 0.8}, {"odd", 0.2}}, .confidence = 0.8});
  const Uuid flag = add_described("maintenance-mode", "Switches the shop into maintenance");
  queue(flag);

  ASSERT_TRUE(eventually([&] { return status_of(flag) == "done"; })) << status_of(flag);
  const auto row = *judgment_of(flag);
  EXPECT_EQ(row.team_id, team_);
  const auto flag_row = features_.get_feature(flag).value();
  EXPECT_EQ(row.input, logic::judgment::build_flag_kind_input(flag_row.key, flag_row.description,
                                                              flag_row.purpose, flag_row.tags,
                                                              flag_row.feature_type));
  // Of the two scripted probabilities only ops with 0.8 remains, and it is not scaled up to 1
  // after "odd" is removed.
  EXPECT_EQ(row.derived,
            (Json{{"confidence", 0.8}, {"kind", "ops"}, {"probabilities", {{"ops", 0.8}}}}));
  // A second wait is needed because the judgment's status and the flag's kind live in different
  // tables, and "done" may be visible before the kind is.
  ASSERT_TRUE(eventually([&] { return features_.get_feature(flag)->flag_kind.has_value(); }));
  const auto judged = features_.get_feature(flag).value();
  EXPECT_EQ(judged.flag_kind, db::FlagKind::Ops);
  EXPECT_EQ(judged.flag_kind_source, db::FlagKindSource::Ai);
  // Compared as a float: the stored value is 0.8 rounded to 32 bits, which is not equal to the
  // double 0.8.
  EXPECT_EQ(judged.flag_kind_confidence, 0.8f);

  ASSERT_EQ(tessaron_->call_count(), 1u);
  const auto call = tessaron_->calls()[0];
  // The service is sent only the input's "feature" part; the content hash stays behind.
  EXPECT_EQ(call.state, (Json{{"feature", row.input["feature"]}}));
  EXPECT_EQ(call.questions.size(), 1u);
}

TEST_F(FlagKindQueueTest, UnchangedContentIsNotJudgedAgainWhateverItsJudgmentBecame) {
  // With the client held, no answer can overwrite the statuses that the loop below sets by hand.
  tessaron_->hold();
  const Uuid flag = add_described("checkout", "The new checkout");
  queue(flag);
  // Checked without waiting: the pending row is written before queueing returns.
  ASSERT_EQ(status_of(flag), "pending");
  const auto first = *judgment_of(flag);

  // The type is not judged content; a failed or finished judgment of the same content stays.
  run("UPDATE features SET feature_type = 'Contextual' WHERE id = $1", flag);
  for (const char* status : {"pending", "done", "failed", "skipped"}) {
    SCOPED_TRACE(status);
    run("UPDATE ai_judgments SET status = $1 WHERE id = $2", std::string(status), first.id);
    // The status set by hand must survive, even "failed". Queueing from a flag change does not
    // retry a failure; only the backfill does.
    queue(flag);
    EXPECT_EQ(status_of(flag), status);
    EXPECT_EQ(judgment_of(flag)->input_hash, first.input_hash);
  }

  // New content is judged again, over the same row.
  run("UPDATE features SET description = 'The checkout, again' WHERE id = $1", flag);
  queue(flag);
  // The row was last set to "skipped". New content brings it back to "pending" under the same id,
  // so a flag has one judgment row however often it is edited.
  const auto second = *judgment_of(flag);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.status, "pending");
  EXPECT_NE(second.input["content_hash"], first.input["content_hash"]);
  EXPECT_EQ(judgment_count(), 1);
}

TEST_F(FlagKindQueueTest, NothingIsQueuedWhenJudgmentsAreOffOrAPersonChoseTheKind) {
  tessaron_->hold();
  const Uuid by_hand = add_described("by-hand", "Chosen by a person");
  // The flag's content is new and the switch is on, so only the source 'user' keeps it out of the
  // queue.
  run("UPDATE features SET flag_kind = 'ops', flag_kind_source = 'user' WHERE id = $1", by_hand);
  queue(by_hand);

  const Uuid flag = add_described("plain", "A plain flag");
  // A missing runtime, a runtime without an engine and an id that does not parse are all passed
  // over quietly, without an exception.
  logic::judgment::queue_flag_kind_judgment(nullptr, answered(flag), team_);
  const logic::judgment::AiRuntime without_engine{
      .model = "m", .client = tessaron_, .engine = nullptr};
  logic::judgment::queue_flag_kind_judgment(&without_engine, answered(flag), team_);
  auto odd_id = answered(flag);
  odd_id.id = "not-an-id";
  logic::judgment::queue_flag_kind_judgment(&runtime_, odd_id, team_);
  // Another team's switch is not this one's.
  logic::judgment::queue_flag_kind_judgment(&runtime_, answered(flag), add_team("search"));
  switch_flag_kind(false);
  queue(flag);
  // One count covers every attempt above, so a single row written by any of them fails here.
  EXPECT_EQ(judgment_count(), 0);

  switch_flag_kind(true);
  // The same flag is queued normally at last, which shows that the flag itself was not the reason
  // for the earlier refusals.
  queue(flag);
  EXPECT_EQ(status_of(flag), "pending");
}

TEST_F(FlagKindQueueTest, FailuresAreWarnedAboutAndNeverReachTheCaller) {
  const Uuid refused = add_described("refused", "Its judgment cannot be stored");
  refuse_judgments_of(refused);
  {
    // The inner scope ends this capture before the second failure is provoked; each capture should
    // hold one warning with its own prefix.
    LogCapture logs;
    queue(refused);
    EXPECT_EQ(status_of(refused), "none");
    EXPECT_EQ(
        flag_kind_warnings(
            logs, fmt::format("Could not queue flag kind judgment for feature {}: ", refused)),
        1u);
  }

  // Queueing first looks up the existing judgment. With the column renamed that read already
  // fails, so the warning says "read" where the trigger's said "queue".
  run("ALTER TABLE ai_judgments RENAME COLUMN input_hash TO input_hash_moved");
  LogCapture logs;
  const Uuid flag = add_described("unreadable", "Its judgment cannot be read");
  queue(flag);
  EXPECT_EQ(flag_kind_warnings(
                logs, fmt::format("Could not read flag kind judgment for feature {}: ", flag)),
            1u);
}

TEST_F(FlagKindQueueTest, BackfillPagesThroughTheTeamFiveHundredACall) {
  tessaron_->hold();
  // The integer division g / 3 gives up to three flags the same creation time: 3, 4 and 5 all get
  // second 1. Flags 999, 1000 and 1001 share second 333, so the end of the second page, at 1000,
  // falls between equals, and paging has to use the id as well as the time.
  run("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage, created_at) "
      "SELECT gen_random_uuid(), 'flag-' || lpad(g::text, 4, '0'), 'Simple', $1, 'active', "
      "timestamptz '2026-01-01 00:00:00+00' + (g / 3) * interval '1 second' "
      "FROM generate_series(1, 1200) AS g",
      team_);
  // Counts how many flags in a stretch of the listing order have a judgment. The answer equals the
  // limit only if the stretch has no gap.
  const auto in_order = [&](int offset, int limit) {
    return count(fmt::format(
        "SELECT count(*) FROM (SELECT id FROM features WHERE team_id = '{}' "
        "ORDER BY created_at, id OFFSET {} LIMIT {}) f JOIN ai_judgments j ON j.subject_id = f.id",
        team_.to_string(), offset, limit));
  };

  // The first 100 in listing order already wait for their judgments.
  auto first_hundred = pool_->exec(
      fmt::format("SELECT id FROM features WHERE team_id = '{}' ORDER BY created_at, id LIMIT 100",
                  team_.to_string()));
  ASSERT_TRUE(first_hundred);
  for (const auto& row : *first_hundred) queue(Uuid::parse(row[0].c_str()).value());
  ASSERT_EQ(judgment_count(), 100);

  // 400 of the first page, then the second page until 500 are queued.
  EXPECT_EQ(backfill().value(), 500u);
  EXPECT_EQ(judgment_count(), 600);
  EXPECT_EQ(in_order(0, 600), 600);
  EXPECT_EQ(pages_read_, 2);

  // What waits is skipped: the rest of the second page, then the third (and last) one.
  EXPECT_EQ(backfill().value(), 500u);
  // This call starts again from the first page: 500 skipped there, 100 skipped and 400 queued on
  // the second, 100 queued on the third. That makes three more pages, 5 in all.
  EXPECT_EQ(judgment_count(), 1100);
  EXPECT_EQ(in_order(0, 1100), 1100);
  EXPECT_EQ(pages_read_, 5);

  // Only the last 100 of the 1200 are left, so the call ends with the listing and not at its
  // limit; the call after it finds nothing to queue.
  EXPECT_EQ(backfill().value(), 100u);
  EXPECT_EQ(judgment_count(), 1200);
  EXPECT_EQ(backfill().value(), 0u);
}

TEST_F(FlagKindQueueTest, BackfillQueuesFailedAndChangedJudgmentsAgainAndSkipsTheRest) {
  tessaron_->hold();
  std::vector<Uuid> flags;
  for (const char* key : {"pending", "done", "skipped", "failed", "changed", "new"}) {
    flags.push_back(add_described(key, std::string("Flag ") + key));
  }
  // The sixth flag, "new", is left without a judgment.
  for (std::size_t i = 0; i < 5; ++i) queue(flags[i]);
  run("UPDATE ai_judgments SET status = 'done' WHERE subject_id = $1", flags[1]);
  run("UPDATE ai_judgments SET status = 'skipped' WHERE subject_id = $1", flags[2]);
  run("UPDATE ai_judgments SET status = 'failed' WHERE subject_id = $1", flags[3]);
  run("UPDATE ai_judgments SET status = 'done' WHERE subject_id = $1", flags[4]);
  // Its judgment stays "done", but the edited tags no longer match the content that was judged,
  // which is what makes it due again.
  run("UPDATE features SET tags = '{web,mobile}' WHERE id = $1", flags[4]);
  // Never listed: a person's kind, an archived flag, another team's flag.
  run("UPDATE features SET flag_kind = 'ops', flag_kind_source = 'user' WHERE id = $1",
      add_described("by-hand", "Chosen by a person"));
  run("UPDATE features SET archived_at = now() WHERE id = $1",
      add_described("archived", "Archived"));
  add_feature(add_team("search"), "elsewhere");

  // The three are the failed, the changed and the new flag. Unlike queueing from a flag change,
  // the backfill gives a failed judgment another try.
  EXPECT_EQ(backfill().value(), 3u);
  EXPECT_EQ(status_of(flags[0]), "pending");
  EXPECT_EQ(status_of(flags[1]), "done");
  EXPECT_EQ(status_of(flags[2]), "skipped");
  EXPECT_EQ(status_of(flags[3]), "pending");
  EXPECT_EQ(status_of(flags[4]), "pending");
  EXPECT_EQ(status_of(flags[5]), "pending");
  // Five rows from the start and one for "new"; the failed and changed flags reuse theirs, and the
  // unlisted flags have none.
  EXPECT_EQ(judgment_count(), 6);
}

TEST_F(FlagKindQueueTest, BackfillCountsOnlyWhatItQueued) {
  tessaron_->hold();
  const Uuid first = add_described("first", "First");
  const Uuid refused = add_described("refused", "Refused");
  const Uuid last = add_described("last", "Last");
  // The shifted times fix the listing order and put the refused flag in the middle, so the last
  // flag is reached only if the run goes on after a failure.
  run("UPDATE features SET created_at = created_at + interval '1 second' WHERE id = $1", refused);
  run("UPDATE features SET created_at = created_at + interval '2 seconds' WHERE id = $1", last);
  refuse_judgments_of(refused);

  LogCapture logs;
  EXPECT_EQ(backfill().value(), 2u);
  EXPECT_EQ(status_of(first), "pending");
  EXPECT_EQ(status_of(refused), "none");
  EXPECT_EQ(status_of(last), "pending");
  EXPECT_EQ(flag_kind_warnings(
                logs, fmt::format("Could not queue flag kind judgment for feature {}: ", refused)),
            1u);
}

TEST_F(FlagKindQueueTest, BackfillReadsNothingWhileTheSwitchIsOffAndStopsAtAFailedRead) {
  add_described("waiting", "Waits for the switch");
  switch_flag_kind(false);
  EXPECT_EQ(backfill().value(), 0u);
  // The switch is checked before the first page is read, not flag by flag.
  EXPECT_EQ(pages_read_, 0);
  EXPECT_EQ(judgment_count(), 0);

  switch_flag_kind(true);
  // The reader is handed in by the caller, so a failed page can be played without touching the
  // database. Its error comes back as the result of the whole run.
  const auto failed = logic::judgment::backfill_flag_kind_judgments(
      *engine_, team_, [](const std::optional<db::UnclassifiedCursor>&, std::int64_t) {
        return Result<std::vector<db::Feature>>(
            std::unexpected(ServiceError::database({.message = "connection lost"})));
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::DatabaseError);

  // Here the page is read normally and the lookup of the flag's judgment fails. For a single
  // queued flag this is only a warning; the backfill stops and returns the error.
  run("ALTER TABLE ai_judgments RENAME COLUMN input_hash TO input_hash_moved");
  const auto unreadable = backfill();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), ErrorKind::DatabaseError);
}

}  // namespace
}  // namespace quorvel::flag_kind_queue_test
