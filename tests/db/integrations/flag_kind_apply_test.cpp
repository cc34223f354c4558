// Applying a finished flag-kind judgment to the stored flag: a confident kind lands with the
// source "ai" and its confidence; a person's kind, a flag changed since the judgment was queued,
// a deleted flag and a result without a kind leave everything as it was; a failed read is the
// run's error.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/feature_fixture.hpp"
#include "logic/integrations/judgment/flag_kind.hpp"

namespace quorvel::flag_kind_apply_test {
namespace {

using logic::judgment::Json;

// Tests call apply() directly with a finished judgment row built in memory, so neither the engine
// nor the ai_judgments table takes part. Each one stores a flag, builds the input from the stored
// row, applies a derived result and reads the three kind columns back as one text.
class FlagKindApplyTest : public testing::FeatureDatabaseTest {
 protected:
  // A flag with texts, as the store keeps them.
  Uuid add_described(const std::string& key, const std::string& description,
                     const std::vector<std::string>& tags) {
    // The purpose keeps its outer blanks on purpose-built data: building the input when queueing
    // and again when applying must treat them alike, or no kind would ever land here.
    const Uuid id = add_feature(team_, key);
    run("UPDATE features SET description = $1, purpose = $2, tags = $3 WHERE id = $4", description,
        std::string("  roll out the new page "), tags, id);
    return id;
  }

  // The input a queueing would have stored for the flag as it stands now.
  Json current_input(const Uuid& id) {
    // Reads the flag afresh on each call, so the moment of the call decides which content the
    // judgment stands for. Called before an edit it gives a stale input, called after it a
    // matching one.
    const auto flag = features_.get_feature(id).value();
    return logic::judgment::build_flag_kind_input(flag.key, flag.description, flag.purpose,
                                                  flag.tags, flag.feature_type);
  }

  // The row is never written to the database; only the subject, the input and the derived result
  // differ between tests.
  static db::AiJudgmentRow finished(const Uuid& subject, Json input, std::optional<Json> derived) {
    db::AiJudgmentRow row;
    row.id = Uuid::v4();
    row.subject_type = "feature";
    row.subject_id = subject;
    row.kind = "flag_kind";
    row.status = "done";
    row.input = std::move(input);
    row.derived = std::move(derived);
    return row;
  }

  std::string stored_kind(const Uuid& id) {
    // In SQL, joining a NULL with || makes the whole text NULL, so each column is replaced by '-'
    // first. An untouched flag reads "-/-/-", a judged one for example "ops/ai/0.5".
    return scalar(
        "SELECT coalesce(flag_kind, '-') || '/' || coalesce(flag_kind_source, '-') || '/' || "
        "coalesce(flag_kind_confidence::text, '-') FROM features WHERE id = $1",
        id);
  }

  Uuid team_ = add_team("payments");
  logic::judgment::FlagKindJudgment task_{std::make_unique<db::FeatureRepository>(pool_)};
};

TEST_F(FlagKindApplyTest, StoresAConfidentKindWithItsConfidence) {
  const Uuid flag = add_described("new-checkout", "The new checkout page", {"checkout", "web"});
  // An earlier AI kind is replaced by the newer judgment.
  run("UPDATE features SET flag_kind = 'release', flag_kind_source = 'ai', "
      "flag_kind_confidence = 0.9 WHERE id = $1",
      flag);
  // The new confidence is lower than the stored 0.9 and still wins: confidences are not compared,
  // the newer judgment replaces the older AI kind.
  const Json derived = {{"kind", "ops"}, {"confidence", 0.5}, {"probabilities", {{"ops", 0.5}}}};
  ASSERT_TRUE(task_.apply(finished(flag, current_input(flag), derived)));
  EXPECT_EQ(stored_kind(flag), "ops/ai/0.5");
}

TEST_F(FlagKindApplyTest, ReadsTheConfidenceAsANumberOrZero) {
  struct Case {
    const char* name;
    Json confidence;
    std::string expected;
  };
  // 1 and 0.75 have exact 32-bit forms, so their text comes back unchanged. The text "0.9" is not
  // parsed: it counts as 0, like null, while the kind itself is still stored.
  const Case cases[] = {
      {"an integer", 1, "experiment/ai/1"},
      {"a fraction narrowed to 32 bits", 0.75, "experiment/ai/0.75"},
      {"a text", "0.9", "experiment/ai/0"},
      {"null", nullptr, "experiment/ai/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid flag = add_described(std::string("flag-") + c.name, "A flag", {});
    const Json derived = {{"kind", "experiment"}, {"confidence", c.confidence}};
    ASSERT_TRUE(task_.apply(finished(flag, current_input(flag), derived)));
    EXPECT_EQ(stored_kind(flag), c.expected);
  }
  // A missing confidence takes the same path as an unreadable one and lands as 0.
  const Uuid without = add_described("no-confidence", "A flag", {});
  ASSERT_TRUE(task_.apply(finished(without, current_input(without), Json{{"kind", "config"}})));
  EXPECT_EQ(stored_kind(without), "config/ai/0");
}

TEST_F(FlagKindApplyTest, LeavesAPersonsKindAlone) {
  const Uuid flag = add_described("by-hand", "Chosen by a person", {});
  run("UPDATE features SET flag_kind = 'permission', flag_kind_source = 'user' WHERE id = $1",
      flag);
  const Json derived = {{"kind", "ops"}, {"confidence", 0.99}};
  // The input is built after the person's choice, so its content matches and only the source
  // 'user' can hold the kind back. Leaving the flag alone still counts as success.
  ASSERT_TRUE(task_.apply(finished(flag, current_input(flag), derived)));
  EXPECT_EQ(stored_kind(flag), "permission/user/-");
}

TEST_F(FlagKindApplyTest, LeavesAFlagChangedSinceItsJudgmentWasQueued) {
  const Uuid flag = add_described("edited", "Before the edit", {"a"});
  // Taken before any change to this flag; the last step applies it after the type has changed.
  const Json queued = current_input(flag);
  const Json derived = {{"kind", "ops"}, {"confidence", 0.9}};
  struct Change {
    const char* name;
    const char* sql;
  };
  const Change changes[] = {
      {"description", "UPDATE features SET description = 'After the edit' WHERE id = $1"},
      {"tag order", "UPDATE features SET tags = '{b,a}' WHERE id = $1"},
      {"key", "UPDATE features SET key = 'edited-again' WHERE id = $1"},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    // Every change gets its own flag, so each edit alone has to make the queued input stale.
    const Uuid changed = add_described(std::string("edited-") + change.name, "Before", {"a"});
    const Json judged = current_input(changed);
    run(change.sql, changed);
    ASSERT_TRUE(task_.apply(finished(changed, judged, derived)));
    EXPECT_EQ(stored_kind(changed), "-/-/-");
  }
  // The type is not judged content: changing it keeps the judgment applicable.
  run("UPDATE features SET feature_type = 'Contextual' WHERE id = $1", flag);
  // An input without a hash is never taken for the flag's content.
  Json unhashed = queued;
  unhashed.erase("content_hash");
  ASSERT_TRUE(task_.apply(finished(flag, unhashed, derived)));
  EXPECT_EQ(stored_kind(flag), "-/-/-");
  // Same flag and same result as just before, now with the hash in place: it lands, which shows
  // that the missing hash alone had blocked it.
  ASSERT_TRUE(task_.apply(finished(flag, queued, derived)));
  EXPECT_EQ(stored_kind(flag), "ops/ai/0.9");
}

TEST_F(FlagKindApplyTest, ResultsWithoutAKindChangeNothing) {
  const Uuid flag = add_described("unclear", "Hard to tell", {});
  const Json input = current_input(flag);
  // In order: no result, two values that are not objects, no kind, a null kind, a number, an
  // unknown name, and a known name in the wrong case. Kind names are matched case-sensitively.
  const std::optional<Json> results[] = {
      std::nullopt,
      Json("ops"),
      Json::array({"ops"}),
      Json{{"confidence", 0.9}},
      Json{{"kind", nullptr}, {"confidence", 0.9}},
      Json{{"kind", 5}, {"confidence", 0.9}},
      Json{{"kind", "unknown"}, {"confidence", 0.9}},
      Json{{"kind", "Ops"}, {"confidence", 0.9}},
  };
  for (const auto& derived : results) {
    SCOPED_TRACE(derived ? derived->dump() : "absent");
    // All results go to the same flag, so a kind stored by one of them would also show in the
    // cases after it.
    ASSERT_TRUE(task_.apply(finished(flag, input, derived)));
    EXPECT_EQ(stored_kind(flag), "-/-/-");
  }
}

TEST_F(FlagKindApplyTest, ADeletedFlagIsNoErrorButAFailedReadIs) {
  const Json derived = {{"kind", "ops"}, {"confidence", 0.9}};
  const Uuid gone = add_described("gone", "Deleted before its judgment landed", {});
  const Json input = current_input(gone);
  run("DELETE FROM features WHERE id = $1", gone);
  EXPECT_TRUE(task_.apply(finished(gone, input, derived)));

  const Uuid flag = add_described("unreadable", "A flag", {});
  // The input has to be read before the column is renamed, because current_input() reads the same
  // table and would throw on the failed read.
  const Json judged = current_input(flag);
  run("ALTER TABLE features RENAME COLUMN flag_kind_confidence TO confidence_moved");
  auto outcome = task_.apply(finished(flag, judged, derived));
  // Unlike the deleted flag, whose absence is a successful answer, a read the database refuses
  // must come back as an error.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::DatabaseError);
}

}  // namespace
}  // namespace quorvel::flag_kind_apply_test
