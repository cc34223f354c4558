// Recording the reason given for a change: nothing without an engine, for a blank reason or
// while the team's check is off; a reason that cites a reference stored as decided by the rule
// (never asked of the service) and written into its activity; any other reason queued, asked
// and its verdict written; the stored reason cut to 1000 characters while the rule still reads
// the whole; failures only logged; and a rule result that lost its row to a newer input.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "database/audit/activity_log.hpp"
#include "db/judgment_fixture.hpp"
#include "db/pool_fixture.hpp"
#include "support/integrations/scripted_tessaron.hpp"
#include "support/log_capture.hpp"

namespace quorvel::testing::justification_record_test {
namespace {

using logic::judgment::JudgmentSubjectType;
using logic::judgment::ReasonKind;
using nlohmann::json;

// Follows a reason from the recording call to the stored judgment and the activity's metadata,
// with ScriptedTessaron giving the service's answers. The fixture makes one team and one activity
// for each test. A test sets the team's switches first, then records a reason, then polls the
// database where a judgment may finish after the call has returned. Results show up in three
// places: the ai_judgments row, the ai_justification member and the scripted service's call count.
// The repeat helper builds reasons of a known length for the cut at 1000 characters.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class JustificationRecordTest : public PoolDatabaseTest {
 protected:
  // The activity's metadata starts with nothing but a reason, so an ai_justification member found
  // later can only come from an applied verdict. Its id becomes the default subject of record.
  void SetUp() override {
    run("INSERT INTO teams (id, name, description) VALUES ($1, 'payments', '')", team_);
    activity_ = activities_
                    .log_activity(db::NewActivity{.activity_type = "kill_switch_activated",
                                                  .entity_type = "feature",
                                                  .entity_id = Uuid::v4().to_string(),
                                                  .description = "Kill switch activated",
                                                  .metadata = json{{"reason", "outage"}}})
                    .value()
                    .id;
  }

  // The defaults describe an emergency kill switch on this test's activity. A null engine here
  // means the fixture's engine, so the case without any engine cannot go through this helper and
  // calls the function directly.
  void record(std::string_view reason, ReasonKind kind = ReasonKind::EmergencyDisable,
              JudgmentSubjectType type = JudgmentSubjectType::Activity,
              std::optional<Uuid> subject = std::nullopt,
              const logic::judgment::JudgmentEngine* engine = nullptr) {
    logic::judgment::record_justification_check(engine ? engine : engine_.get(), team_,
                                                subject.value_or(activity_),
                                                std::string("checkout"), reason, kind, type);
  }

  // Any status other than pending ends the wait, a failed one included, so callers have to check
  // for done themselves.
  std::optional<db::AiJudgmentRow> finished(std::string_view type, const Uuid& subject) {
    return wait_for_judgment(engine_->judgments(), type, subject, "justification",
                             [](const db::AiJudgmentRow& row) { return row.status != "pending"; });
  }

  json metadata() {
    return json::parse(scalar("SELECT metadata::text FROM activity_log WHERE id = $1", activity_));
  }

  // The verdict lands after the row is finished: wait for it too.
  json recorded_verdict() {
    // Polls up to 500 times with 20 ms between, about ten seconds in all. If no verdict appears it
    // returns JSON null, which fails the caller's comparison instead of hanging the test.
    for (int i = 0; i < 500; ++i) {
      auto found = metadata();
      if (found.contains("ai_justification")) return found["ai_justification"];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }

  long judgments() { return count("SELECT COUNT(*) FROM ai_judgments"); }

  Uuid team_ = Uuid::v4();
  Uuid activity_;
  db::ActivityLogRepository activities_{pool_};
  std::shared_ptr<ScriptedTessaron> tessaron_ = std::make_shared<ScriptedTessaron>();
  // Has to stay below tessaron_: members are initialised in the order they are declared, and the
  // engine is built from that object. The test keeps its own pointer to script answers and to read
  // the calls made.
  std::shared_ptr<logic::judgment::JudgmentEngine> engine_ = make_judgment_engine(pool_, tessaron_);
};

// Tries four situations in turn: no settings, other switches only, blank reasons, and no engine.
// The checks come once at the end, so a row stored by an earlier step still fails the test.
TEST_F(JustificationRecordTest, NothingIsRecordedWithoutEngineReasonOrSwitch) {
  // No settings row: every switch off.
  record("fixes OPS-12");
  // Three other switches are on and justification_check is not named, which shows that none of
  // those turns the check on.
  set_team_ai_switches(*pool_, team_,
                       {.approval_risk = true, .flag_kind = true, .nl_search = true});
  record("fixes OPS-12");
  set_team_ai_switches(*pool_, team_, {.justification_check = true});
  // The switch is on now, so only blankness can stop these. The last reason ends with a no-break
  // space between ordinary ones, so trimming has to cover more than ASCII white space.
  for (std::string_view blank : {"", "   ", " \t\n\u00a0 "}) record(blank);
  logic::judgment::record_justification_check(nullptr, team_, activity_, std::nullopt,
                                              "fixes OPS-12", ReasonKind::EmergencyDisable,
                                              JudgmentSubjectType::Activity);
  EXPECT_EQ(judgments(), 0);
  EXPECT_EQ(tessaron_->call_count(), 0u);
  EXPECT_EQ(metadata(), (json{{"reason", "outage"}}));
}

TEST_F(JustificationRecordTest, AReasonCitingAReferenceIsDecidedByTheRule) {
  set_team_ai_switches(*pool_, team_, {.justification_check = true});
  // The spaces and the line break around the reason are trimmed before it is stored, as the
  // expected input below shows.
  record("  Fixes OPS-1234 \n");
  const auto row = finished("activity", activity_);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "done");
  EXPECT_EQ(row->team_id, team_);
  EXPECT_EQ(row->model, "rule");
  // The rule decides without a service call, so there are no tokens to count and no raw answers to
  // keep.
  EXPECT_EQ(row->input_tokens, std::nullopt);
  EXPECT_EQ(row->raw_answers, json::object());
  EXPECT_EQ(row->derived, (json{{"source", "rule"}, {"verdict", "ok"}}));
  const json input{{"feature_key", "checkout"},
                   {"reason", "Fixes OPS-1234"},
                   {"reason_kind", "emergency_disable"}};
  EXPECT_EQ(row->input, input);
  // The hash covers exactly the JSON that is stored as input, so hashing the expected input again
  // must give the same value. The last test of this fixture shows what it is for: a result whose
  // hash differs from the row's is dropped.
  EXPECT_EQ(row->input_hash, logic::judgment::judgment_content_hash(input));
  EXPECT_EQ(recorded_verdict(), (json{{"model", "rule"}, {"probability", 1.0}, {"verdict", "ok"}}));
  EXPECT_EQ(metadata()["reason"], "outage");
  EXPECT_EQ(tessaron_->call_count(), 0u);
}

TEST_F(JustificationRecordTest, ARuleResultAboutAnotherRecordIsOnlyStored) {
  set_team_ai_switches(*pool_, team_, {.justification_check = true});
  const Uuid window = Uuid::v4();
  record("see INC0012345", ReasonKind::FreezeWindow, JudgmentSubjectType::FreezeWindow, window);
  const auto row = finished("freeze_window", window);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "done");
  EXPECT_EQ(row->input["reason_kind"], "freeze_window");
  // Something that must not happen cannot be polled for, so this pause gives a wrongly written
  // verdict time to land before the metadata is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(metadata(), (json{{"reason", "outage"}}));
}

TEST_F(JustificationRecordTest, AnyOtherReasonIsAskedAndItsVerdictWritten) {
  set_team_ai_switches(*pool_, team_, {.justification_check = true});
  // The two scripted answers are told apart by the result: the probability written is 0.3, equal
  // to the concrete_cause answer, not 0.1. With these values the verdict comes out as weak.
  tessaron_->answer("placeholder_text", logic::judgment::NoulAnswer{0.1});
  tessaron_->answer("concrete_cause", logic::judgment::NoulAnswer{0.3});
  record("payments are down", ReasonKind::EmergencyEnable);
  const auto row = finished("activity", activity_);
  ASSERT_TRUE(row);
  ASSERT_EQ(row->status, "done") << row->error.value_or("");
  EXPECT_EQ(row->model, "scripted-model");
  EXPECT_EQ(row->derived->at("verdict"), "weak");
  EXPECT_EQ(recorded_verdict(),
            (json{{"model", "scripted-model"}, {"probability", 0.3}, {"verdict", "weak"}}));
  // One call brings back both answers. The service is given a sentence describing the action,
  // chosen by the reason kind, while the stored input holds the kind's short name.
  ASSERT_EQ(tessaron_->call_count(), 1u);
  EXPECT_EQ(tessaron_->calls()[0].state,
            (json{{"action", "Turn a feature flag back on after an emergency kill switch"},
                  {"feature_key", "checkout"},
                  {"reason", "payments are down"}}));
}

TEST_F(JustificationRecordTest, TheStoredReasonIsCutButTheRuleReadsItWhole) {
  set_team_ai_switches(*pool_, team_, {.justification_check = true});
  // With the x added, the first reason has 1200 characters in 2399 bytes. The cut counts
  // characters, so 1000 letters remain, which is 2000 bytes; counting bytes would leave only 500
  // letters. The two leading spaces must go before the cut, or they would use up two of the 1000
  // places.
  const std::string words = repeat("\xC3\xA9", 1199);  // accented letters, two bytes each
  const struct {
    std::string reason;
    std::string stored;
    std::optional<std::string> model;
  } cases[] = {
      {"  " + words + "x  ", repeat("\xC3\xA9", 1000), std::nullopt},
      // The only ticket key stands past the cut.
      {repeat("a", 1100) + " OPS-12", repeat("a", 1000), "rule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason.size());
    // A new subject for each case gives it a judgment row of its own, so the second reason does
    // not replace the first one's input.
    const Uuid subject = Uuid::v4();
    record(c.reason, ReasonKind::StageChange, JudgmentSubjectType::Activity, subject);
    const auto row = finished("activity", subject);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->input["reason"], c.stored);
    if (c.model) {
      EXPECT_EQ(row->model, c.model);
    }
  }
  // Only the reason without a reference was asked.
  EXPECT_EQ(tessaron_->call_count(), 1u);
}

// One reason goes by the rule and the other towards the service, so both paths meet the missing
// table. Each must return normally and leave one warning that names the activity.
TEST_F(JustificationRecordTest, FailuresToStoreAreLoggedNeverThrown) {
  set_team_ai_switches(*pool_, team_, {.justification_check = true});
  // The capture has to begin before the reasons are recorded, because the warnings are written
  // during those calls.
  LogCapture logs;
  run("ALTER TABLE ai_judgments RENAME TO ai_judgments_away");
  record("fixes #42");
  record("payments are down");
  // The table gets its name back before the checks, since judgments() counts its rows.
  run("ALTER TABLE ai_judgments_away RENAME TO ai_judgments");
  std::size_t warnings = 0;
  for (const auto& record : logs.records()) {
    if (record.level == spdlog::level::warn &&
        record.target == "cindral_backend::judgment::justification" &&
        record.message.starts_with("Could not record justification check for activity " +
                                   activity_.to_string() + ": "))
      ++warnings;
  }
  EXPECT_EQ(warnings, 2u);
  EXPECT_EQ(judgments(), 0);
}

TEST_F(JustificationRecordTest, ARuleResultForAnInputReplacedMeanwhileIsNotStored) {
  auto row = engine_->judgments().upsert_pending(db::NewAiJudgment{
      .input_hash = "newer",
      .input = json{{"reason", "newer"}},
      .team_id = team_,
      .subject_id = activity_,
      .kind = "justification",
      .subject_type = "activity",
  });
  ASSERT_TRUE(row) << row.error().debug();
  // The copy differs from the pending row only in its hash, so the hash alone must be what makes
  // record_rule_judgment leave the row pending and the activity untouched.
  db::AiJudgmentRow stale = *row;
  stale.input_hash = "older";
  logic::judgment::record_rule_judgment(*engine_, stale,
                                        logic::judgment::rule_justification_verdict());
  const auto kept = engine_->judgments().find_for_subject("activity", activity_, "justification");
  // The lookup gives a result holding an optional: the first test covers a failed query, the
  // second a missing row.
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->status, "pending");
  EXPECT_EQ(metadata(), (json{{"reason", "outage"}}));

  // The current input is stored and applied.
  logic::judgment::record_rule_judgment(*engine_, *row,
                                        logic::judgment::rule_justification_verdict());
  EXPECT_EQ(
      engine_->judgments().find_for_subject("activity", activity_, "justification").value()->status,
      "done");
  // Read without polling: on the rule's path both the row and the metadata are written before the
  // call returns.
  EXPECT_EQ(metadata()["ai_justification"],
            (json{{"model", "rule"}, {"probability", 1.0}, {"verdict", "ok"}}));
}

}  // namespace
}  // namespace quorvel::testing::justification_record_test
