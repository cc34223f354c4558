// What the runner writes of a judgment besides the task's result: the input's content hash and
// the raw answers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "logic/judgment/service.hpp"

namespace quorvel::testing::judgment_record_test {
namespace {

using logic::judgment::Json;

// The hash depends on the content and not on the order in which members were added, so equal
// inputs get equal hashes. Inputs that cannot be written share one value, the SHA-256 of zero
// bytes, and cannot be told apart by it.
TEST(JudgmentContentHashTest, HashesTheCompactDocumentWithMembersInByteOrder) {
  struct Case {
    Json value;
    std::string hash;
  };
  // In these braced lists, pairs that begin with a text become members, while {true, nullptr}
  // stays an array and keeps its order.
  const std::vector<Case> cases = {
      // Built out of order; hashed as {"a":[true,null],"b":1,"c":{"é":"x"}}.
      {Json{{"c", {{"\xc3\xa9", "x"}}}, {"b", 1}, {"a", {true, nullptr}}},
       "2f4705e303c9af25b25216acf93571a3de344bc1b4c3968b8da70d2d822e1ca1"},
      // A text that is not UTF-8 cannot be written: the hash of nothing.
      {Json{{"text", std::string("\xff\xfe")}},
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logic::judgment::judgment_content_hash(c.value), c.hash);
  }
}

TEST(RawAnswersTest, WritesEachAnswerInItsShapeAndNumbersThatAreNotFiniteAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no notation for NaN or infinity. They are placed in a noul, a score, a confidence, a
  // probability and a legend value, next to finite numbers that must come through unchanged.
  const logic::judgment::Answers answers = {
      {"is_it", logic::judgment::NoulAnswer{.noul = inf}},
      {"which", logic::judgment::ChoiceAnswer{.choice = "ops",
                                       .probabilities = {{"ops", 0.75}, {"release", nan}},
                                       .confidence = 0.5}},
      {"how_much", logic::judgment::ScoreAnswer{.score = -inf,
                                         .legend = {{"low", "calm"}, {"odd", Json(nan)}},
                                         .probabilities = {{"1", 0.25}},
                                         .confidence = nan}},
  };
  // A NaN left in the result would not equal null, so the comparison finds a missed one. The outer
  // parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(logic::judgment::raw_answers_json(answers),
            (Json{{"is_it", {{"type", "noul"}, {"noul", nullptr}}},
                  {"which",
                   {{"type", "choice"},
                    {"choice", "ops"},
                    {"probabilities", {{"ops", 0.75}, {"release", nullptr}}},
                    {"confidence", 0.5}}},
                  {"how_much",
                   {{"type", "score"},
                    {"score", nullptr},
                    {"legend", {{"low", "calm"}, {"odd", nullptr}}},
                    {"probabilities", {{"1", 0.25}}},
                    {"confidence", nullptr}}}}));
}

TEST(RawAnswersTest, AnswersThatCannotBeWrittenAsJsonAreNull) {
  const logic::judgment::Answers answers = {
      {"which", logic::judgment::ChoiceAnswer{.choice = std::string("\xff"), .confidence = 1}}};
  // One unwritable text gives up the whole document, not just its own member.
  EXPECT_EQ(logic::judgment::raw_answers_json(answers), Json(nullptr));
  // No answers give an empty object, which keeps that case apart from the null above.
  EXPECT_EQ(logic::judgment::raw_answers_json({}), Json::object());
}

}  // namespace
}  // namespace quorvel::testing::judgment_record_test
