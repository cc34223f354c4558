// The pure parts of the feature suggestions: reading the request, the normalised tags, the state
// and questions sent, which tag answers are kept and in which order, and the answer's form.
#include "rest/integrations/ai/feature_suggestions.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quorvel::rest::feature_suggestions_test {
namespace {

using logic::judgment::Answers;
using logic::judgment::ChoiceAnswer;
using logic::judgment::Json;
using logic::judgment::NoulAnswer;

TEST(FeatureSuggestionsRequestDecoding, ReadsTheFourMembersAndIgnoresOthers) {
  // An explicit null for the purpose reads the same as leaving it out, and the unknown `colour` is
  // no error.
  auto full = decode_feature_suggestions(
      Json::parse(R"({"key":"k","description":"d","purpose":null,"tags":["a"],"colour":"red"})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->key, "k");
  EXPECT_EQ(full->description, "d");
  EXPECT_EQ(full->purpose, std::nullopt);
  EXPECT_EQ(full->tags, (std::vector<std::string>{"a"}));

  // A request may also be an array, read by position as key, description, purpose and tags. Here
  // it stops after three elements, which leaves the tags absent instead of causing an error.
  auto sequence = decode_feature_suggestions(Json::parse(R"(["k", null, "p"])"));
  ASSERT_TRUE(sequence.has_value()) << sequence.error();
  EXPECT_EQ(sequence->purpose, "p");
  EXPECT_EQ(sequence->tags, std::nullopt);

  struct Refusal {
    const char* body;
    const char* message;
  };
  // The key is the required member, and null does not count as leaving it out: the two cases have
  // different messages. One wrong element is enough to refuse a whole tag list. The messages are
  // compared in full, so their wording is part of the contract.
  const Refusal refusals[] = {
      {R"({"description":"d"})", "missing field `key`"},
      {R"({"key":null})", "invalid type: unit value, expected a string"},
      {R"({"key":5})", "invalid type: integer `5`, expected a string"},
      {R"({"key":"k","tags":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"key":"k","tags":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"key":"k","purpose":true})", "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.body);
    auto decoded = decode_feature_suggestions(Json::parse(refusal.body));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), refusal.message);
  }
}

TEST(FeatureSuggestionsSubject, TrimsTheKeyAndNormalisesTheTags) {
  // Seven tags come down to three. The three spellings of beta meet once trimmed and lower-cased,
  // and the empty and blank ones are dropped. The accented tag needs Unicode lower-casing.
  const FeatureSuggestionsRequest request{
      .key = "  ab \t",
      .description = " d ",
      .tags = std::vector<std::string>{" Beta ", "BETA", "beta", "", "   ", "Alpha",
                                       "\xC3\x89t\xC3\xA9"}};
  const auto subject = suggestion_subject(request);
  EXPECT_EQ(subject.key, "ab");
  // Description and purpose are clipped where the state is built, not here.
  EXPECT_EQ(subject.description, " d ");
  // The result is sorted, not in request order: "alpha" comes first although it was given after
  // "beta". The accented tag is last because its first byte is above all ASCII letters.
  EXPECT_EQ(subject.tags, (std::vector<std::string>{"alpha", "beta", "\xC3\xA9t\xC3\xA9"}));
  // Absent tags become an empty list here, so later steps need not tell absent from empty.
  EXPECT_TRUE(suggestion_subject({.key = "k"}).tags.empty());
}

TEST(FeatureSuggestionsQuestions, AskTheKindAndOneQuestionPerCandidate) {
  // Without candidates the question about the kind is still asked, and it is the only one.
  const auto bare = build_suggestion_questions(suggestion_subject({.key = "  ab  "}), {});
  EXPECT_EQ(bare.state.dump(),
            R"({"feature":{"description":null,"key":"ab","purpose":null,"tags":[]}})");
  ASSERT_EQ(bare.questions.size(), 1u);
  EXPECT_EQ(bare.questions.at("kind"), logic::judgment::flag_kind_question());

  // The subject is filled in directly, without `suggestion_subject`, so the clipping seen below is
  // done by the builder itself: 1200 characters become 1000, and a purpose of blanks becomes null.
  const SuggestionSubject subject{.key = "checkout",
                                  .description = std::string(1200, 'd'),
                                  .purpose = "   ",
                                  .tags = {"payments"}};
  // A candidate is sent as written, so "Web" keeps its capital, unlike the feature's own tags.
  const std::vector<std::string> candidates = {"Web", "mobile"};
  const auto asked = build_suggestion_questions(subject, candidates);
  EXPECT_EQ(asked.state["feature"]["description"], std::string(1000, 'd'));
  EXPECT_EQ(asked.state["feature"]["purpose"], nullptr);
  EXPECT_EQ(asked.state["feature"]["tags"], Json({"payments"}));
  EXPECT_FALSE(asked.state["feature"].contains("feature_type"));
  std::vector<std::string> names;
  for (const auto& [name, question] : asked.questions) names.push_back(name);
  // A question is named after its candidate's position, not its text. Answers are matched back by
  // that position, so the same list in the same order must be used when they are read.
  EXPECT_EQ(names, (std::vector<std::string>{"kind", "t0", "t1"}));
  EXPECT_EQ(
      asked.questions.at("t0"),
      logic::judgment::Question(logic::judgment::NoulQuestion{
          .instructions = {{"candidate_tag", "Web"},
                           {"question", "Does the tag `candidate_tag` describe `feature`?"}}}));
  const auto& second = std::get<logic::judgment::NoulQuestion>(asked.questions.at("t1"));
  EXPECT_EQ(second.instructions["candidate_tag"], "mobile");
  EXPECT_FALSE(second.criteria.has_value());
}

TEST(FeatureSuggestionsTags, KeepAnswersFromPointSixHighestFirstAndAtMostFive) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    Answers answers;
    std::vector<TagSuggestion> expected;
  };
  // The limit of 0.6 is inclusive. Equal probabilities keep candidate order, so of seven at 0.8
  // the tags a to e remain and f and g are cut. NaN fails the comparison and drops out. Names are
  // matched exactly: "T0" is not "t0", and "t1" has no candidate when there is only one.
  const Case cases[] = {
      {"0.6 kept, 0.59 dropped, 0.9 first",
       {"a", "b", "c"},
       {{"t0", NoulAnswer{0.6}}, {"t1", NoulAnswer{0.59}}, {"t2", NoulAnswer{0.9}}},
       {{"c", 0.9}, {"a", 0.6}}},
      {"seven at 0.8: the first five in candidate order",
       {"a", "b", "c", "d", "e", "f", "g"},
       {{"t0", NoulAnswer{0.8}},
        {"t1", NoulAnswer{0.8}},
        {"t2", NoulAnswer{0.8}},
        {"t3", NoulAnswer{0.8}},
        {"t4", NoulAnswer{0.8}},
        {"t5", NoulAnswer{0.8}},
        {"t6", NoulAnswer{0.8}}},
       {{"a", 0.8}, {"b", 0.8}, {"c", 0.8}, {"d", 0.8}, {"e", 0.8}}},
      {"missing answers, other forms and no numbers drop a candidate",
       {"a", "b", "c", "d"},
       {{"t1", ChoiceAnswer{.choice = "yes", .confidence = 1}},
        {"t2", NoulAnswer{nan}},
        {"t3", NoulAnswer{0.7}}},
       {{"d", 0.7}}},
      {"answers to questions never asked are ignored",
       {"a"},
       {{"t1", NoulAnswer{1}}, {"kind", NoulAnswer{1}}, {"T0", NoulAnswer{1}}},
       {}},
      {"no candidates", {}, {{"t0", NoulAnswer{1}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(suggested_tags(c.candidates, c.answers), c.expected);
  }
}

TEST(FeatureSuggestionsTags, StepOverTheCandidatesOneKeptTagAtATime) {
  const std::vector<std::string> candidates = {"a", "b", "c"};
  const Answers answers = {{"t0", NoulAnswer{0.1}}, {"t1", NoulAnswer{0.6}}, {"t2", NoulAnswer{1}}};
  // The index is a cursor that the function moves on, and the caller must keep it between calls.
  // The first call passes over "a" at 0.1, returns "b" and leaves the index at 2, just after it.
  std::size_t index = 0;
  EXPECT_EQ(next_suggested_tag(candidates, answers, index), (TagSuggestion{"b", 0.6}));
  EXPECT_EQ(index, 2u);
  // Tags come in candidate order here, "b" at 0.6 before "c" at 1; putting the highest first is
  // the job of `suggested_tags`.
  EXPECT_EQ(next_suggested_tag(candidates, answers, index), (TagSuggestion{"c", 1}));
  EXPECT_EQ(next_suggested_tag(candidates, answers, index), std::nullopt);
  // At the end the index equals the number of candidates.
  EXPECT_EQ(index, 3u);
}

TEST(FeatureSuggestionsAnswer, WritesItsMembersInOrder) {
  // No result at all and a result with nothing in it are written differently: the first has only
  // `available` as false, the second is available with a null kind and an empty tag list.
  EXPECT_EQ(write_feature_suggestions(std::nullopt).dump(), R"({"available":false})");
  EXPECT_EQ(write_feature_suggestions(FeatureSuggestions{}).dump(),
            R"({"available":true,"kind":null,"tags":[]})");
  const FeatureSuggestions full{
      .kind =
          logic::judgment::FlagKindFinding{
              .kind = db::FlagKind::Config,
              .probabilities = {{"unknown", 0.25},
                                {"config", 0.5},
                                {"ops", std::numeric_limits<double>::infinity()}},
              .confidence = 0.5},
      .tags = {{"web", 0.9}, {"mobile", 0.6}}};
  // The text is compared exactly, so member order counts. Value, probabilities and confidence keep
  // a set order, while the probabilities are sorted by name although "unknown" was given first.
  // Infinity has no JSON form and becomes null, and the tags stay in the order given.
  EXPECT_EQ(write_feature_suggestions(full).dump(),
            R"({"available":true,"kind":{"value":"config","probabilities":{"config":0.5,)"
            R"("ops":null,"unknown":0.25},"confidence":0.5},"tags":[{"tag":"web",)"
            R"("probability":0.9},{"tag":"mobile","probability":0.6}]})");
}

}  // namespace
}  // namespace quorvel::rest::feature_suggestions_test
