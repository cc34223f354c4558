// Applying a justification result: `ai_justification` written into the metadata of the activity
// the reason belongs to (the rule's results with probability 1.0), the other members of the
// metadata kept, and judgments about other records only stored.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "database/audit/activity_log.hpp"
#include "db/judgment_fixture.hpp"
#include "db/pool_fixture.hpp"
#include "logic/judgment/justification.hpp"

namespace quorvel::testing::justification_apply_test {
namespace {

using nlohmann::json;

// Runs the step that applies a justification judgment directly against the activity_log table,
// without an engine or a queue. Each test inserts an activity through the repository, builds a
// finished judgment row, hands it to apply and reads the metadata back with plain SQL. The subject
// type and id of the judgment decide whether an activity is touched, and its derived answer and
// model decide what is written.
class JustificationApplyTest : public PoolDatabaseTest {
 protected:
  // Passing nullopt stores an activity with no metadata at all, which is a different start from an
  // empty object. The entity id is random and names no feature made here, since only the metadata
  // matters to these tests.
  Uuid add_activity(std::optional<json> metadata) {
    return activities_
        .log_activity(db::NewActivity{.activity_type = "kill_switch_activated",
                                      .entity_type = "feature",
                                      .entity_id = Uuid::v4().to_string(),
                                      .description = "Kill switch activated",
                                      .metadata = std::move(metadata)})
        .value()
        .id;
  }

  // Parsing the column's text makes the checks compare JSON values, so the order of keys in the
  // stored text does not matter.
  json metadata_of(const Uuid& activity) {
    return json::parse(scalar("SELECT metadata::text FROM activity_log WHERE id = $1", activity));
  }

  static db::AiJudgmentRow judgment_of(std::string subject_type, const Uuid& subject,
                                       std::optional<json> derived,
                                       std::optional<std::string> model) {
    return done_judgment("justification", std::move(subject_type), subject, std::move(derived),
                         std::move(model));
  }

  db::ActivityLogRepository activities_{pool_};
  // The task owns a separate repository on the same pool. The pool comes from the base class, so
  // it exists before these two members are initialised.
  logic::judgment::JustificationJudgment task_{std::make_unique<db::ActivityLogRepository>(pool_)};
};

// Each case pairs a derived answer and a model with the exact object expected under
// ai_justification. Only model, probability and verdict are carried over: source and hints drop
// out, and a member the answer lacks is written as null rather than left out.
TEST_F(JustificationApplyTest, WritesTheVerdictIntoTheActivity) {
  const struct {
    std::optional<json> derived;
    std::optional<std::string> model;
    json written;
  } cases[] = {
      {json{{"source", "rule"}, {"verdict", "ok"}}, "rule",
       json{{"model", "rule"}, {"probability", 1.0}, {"verdict", "ok"}}},
      {json{{"hints", {"This looks like placeholder text."}},
            {"probability", 0.2},
            {"source", "model"},
            {"verdict", "weak"}},
       "judge-1", json{{"model", "judge-1"}, {"probability", 0.2}, {"verdict", "weak"}}},
      // A probability the service could not give stays null; only the rule's is implied.
      {json{{"probability", nullptr}, {"source", "model"}, {"verdict", "ok"}}, "judge-1",
       json{{"model", "judge-1"}, {"probability", nullptr}, {"verdict", "ok"}}},
      {json{{"source", "model"}}, std::nullopt,
       json{{"model", nullptr}, {"probability", nullptr}, {"verdict", nullptr}}},
      {std::nullopt, std::nullopt,
       json{{"model", nullptr}, {"probability", nullptr}, {"verdict", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.derived ? c.derived->dump() : "absent");
    // The activity starts with an old ai_justification, so the comparison shows both that apply
    // replaces that member and that reason beside it survives.
    const Uuid activity = add_activity(json{{"reason", "outage"}, {"ai_justification", "old"}});
    ASSERT_TRUE(task_.apply(judgment_of("activity", activity, c.derived, c.model)));
    EXPECT_EQ(metadata_of(activity), (json{{"reason", "outage"}, {"ai_justification", c.written}}));
  }
  // An activity without metadata gets an object of its own.
  const Uuid bare = add_activity(std::nullopt);
  ASSERT_TRUE(task_.apply(
      judgment_of("activity", bare, json{{"source", "rule"}, {"verdict", "ok"}}, "rule")));
  EXPECT_EQ(metadata_of(bare)["ai_justification"]["probability"], 1.0);
}

// For each of these judgments apply still reports success: having nothing to write is not a
// failure, whether the subject is of another type or the activity id matches no row.
TEST_F(JustificationApplyTest, JudgmentsOfOtherRecordsAndMissingActivitiesChangeNothing) {
  const Uuid activity = add_activity(json{{"reason", "outage"}});
  for (std::string_view type : {"freeze_window", "scheduled_change", "approval_request"}) {
    SCOPED_TRACE(type);
    // Even when the record's id happens to be an activity's.
    ASSERT_TRUE(task_.apply(judgment_of(std::string(type), activity,
                                        json{{"source", "rule"}, {"verdict", "ok"}}, "rule")));
  }
  ASSERT_TRUE(task_.apply(
      judgment_of("activity", Uuid::v4(), json{{"source", "rule"}, {"verdict", "ok"}}, "rule")));
  EXPECT_EQ(metadata_of(activity), (json{{"reason", "outage"}}));
}

}  // namespace
}  // namespace quorvel::testing::justification_apply_test
