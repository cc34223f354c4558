// The pure parts of the natural-language search: the questions it asks (the team's values
// offered once each, trimmed, without blanks and "none"), which answers count, the filters
// they choose, what is sent for ranking, and the ranking itself.
#include "logic/integrations/judgment/nl_search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "rest/integrations/ai/nl_search.hpp"

namespace quorvel::nl_search_test {
namespace {

using logic::judgment::Answers;
using logic::judgment::ChoiceAnswer;
using logic::judgment::ChoiceQuestion;
using logic::judgment::Json;
using logic::judgment::NoulAnswer;
using logic::judgment::NoulQuestion;
using logic::judgment::Questions;
using logic::judgment::RankedCandidate;
using logic::judgment::ScoreAnswer;

// Gives the option names as a set, so that a comparison shows missing and extra options alike and
// does not depend on order. A question that was not asked, or one that is not a choice, ends the
// test with an exception from at() or std::get instead of passing as an empty set.
std::set<std::string> option_names(const Questions& questions, const std::string& name) {
  std::set<std::string> names;
  for (const auto& [option, description] : std::get<ChoiceQuestion>(questions.at(name)).options) {
    names.insert(option);
  }
  return names;
}

// The default confidence of 0.9 lies above the 0.6 from which a choice counts, so a case that
// leaves it out depends on the option alone. The probabilities stay empty because the expected
// results here rest on the option and its confidence.
ChoiceAnswer choice(std::string option, double confidence = 0.9) {
  return ChoiceAnswer{.choice = std::move(option), .probabilities = {}, .confidence = confidence};
}

// Builds the request for a team with no tags and no owners, which leaves the questions that do not
// depend on team data. Names, options and some full texts are pinned, so a change to the wording
// of those questions has to be made here too.
TEST(NlSearchQuestionsTest, AsksTheFixedFiltersWithUnspecifiedAndTheTopicWhateverTheTeamHolds) {
  const auto request = logic::judgment::build_search_questions("stale release flags", {}, {});
  // The question texts refer to the state by member name in backticks, so the member must stay
  // `query` for them to make sense.
  EXPECT_EQ(request.state, (Json{{"query", "stale release flags"}}));

  // Comparing the full set of names catches a question that was added as well as one that was
  // lost.
  std::set<std::string> names;
  for (const auto& [name, question] : request.questions) names.insert(name);
  // No tag or owner question without a value to offer.
  EXPECT_EQ(names, (std::set<std::string>{"approval_status", "dependency_status", "expired",
                                          "feature_type", "flag_kind", "has_topic",
                                          "lifecycle_stage", "stale"}));

  // The topic question is absent from this table because it is a NoulQuestion and has no options.
  // Each list includes "unspecified", which gives the answer a way to say that the query is silent
  // on that filter.
  const std::pair<std::string, std::set<std::string>> expected_options[] = {
      {"lifecycle_stage", {"draft", "active", "deprecated", "archived", "unspecified"}},
      {"stale", {"stale", "not_stale", "unspecified"}},
      {"expired", {"expired", "not_expired", "unspecified"}},
      {"feature_type", {"simple", "contextual", "unspecified"}},
      {"dependency_status",
       {"has_dependencies", "blocked_by_dependencies", "independent", "unspecified"}},
      {"approval_status",
       {"pending", "approved", "rejected", "cancelled", "auto_approved", "unspecified"}},
      {"flag_kind",
       {"release", "experiment", "ops", "permission", "config", "unclassified", "unspecified"}},
  };
  for (const auto& [name, options] : expected_options) {
    SCOPED_TRACE(name);
    EXPECT_EQ(option_names(request.questions, name), options);
    const auto& question = std::get<ChoiceQuestion>(request.questions.at(name));
    EXPECT_EQ(question.options.at("unspecified"), Json("The query does not mention this."));
    // Fixed options each carry a text that explains them, unlike a team's own tags and owners,
    // which are offered with a null description.
    for (const auto& [option, description] : question.options) {
      EXPECT_TRUE(description.is_string()) << option;
    }
  }

  const auto& stage = std::get<ChoiceQuestion>(request.questions.at("lifecycle_stage"));
  EXPECT_EQ(stage.instructions,
            Json("Does `query` name a lifecycle stage for the flags, and which one? Choose "
                 "`unspecified` unless the query says draft, active, deprecated, archived, or a "
                 "close synonym such as retired."));
  EXPECT_EQ(stage.options.at("archived"), Json("Flags that were retired and archived."));
  // This description does not name the status itself; the option's key carries it.
  EXPECT_EQ(std::get<ChoiceQuestion>(request.questions.at("approval_status")).options.at("pending"),
            Json("Flags that have an approval request in this status."));

  // The answer to this question is a number rather than an option, and names_a_topic later
  // compares it with one half. It has no criteria, so the instructions alone define what counts as
  // a topic.
  const auto& topic = std::get<NoulQuestion>(request.questions.at("has_topic"));
  EXPECT_FALSE(topic.criteria.has_value());
  EXPECT_EQ(topic.instructions,
            Json("Does `query` describe what the flags are about, such as a product area, "
                 "feature, or behavior, beyond status filters like stale, expired, archived, "
                 "owner, tag, flag kind, feature type, dependencies, or approvals?"));
}

// Follows the team's values into the options: " payments " is trimmed and the second "checkout" is
// dropped, so three tags become two options, and "none" makes three. A team value gets null as its
// description because its name is all there is to say about it.
TEST(NlSearchQuestionsTest, OffersTheTeamsTagsAndOwnersByNameWithNone) {
  const std::vector<std::string> tags = {"checkout", " payments ", "checkout"};
  const std::vector<std::string> owners = {"team-growth"};
  const auto request = logic::judgment::build_search_questions("flags of growth", tags, owners);

  const auto& tag = std::get<ChoiceQuestion>(request.questions.at("tag"));
  EXPECT_EQ(tag.options, (std::map<std::string, Json>{
                             {"checkout", nullptr},
                             {"none", "The query names none of these tags."},
                             {"payments", nullptr}}));
  EXPECT_EQ(tag.instructions,
            Json("Which of these tags does `query` ask for, for example by naming the tag or its "
                 "product area? Choose `none` when the query names no tag."));
  const auto& owner = std::get<ChoiceQuestion>(request.questions.at("owner"));
  EXPECT_EQ(owner.options, (std::map<std::string, Json>{
                               {"none", "The query names none of these owners."},
                               {"team-growth", nullptr}}));
  EXPECT_EQ(owner.instructions, Json("Which of these owners does `query` ask for? Choose `none` "
                                     "when the query names no owner."));

  // Values that leave nothing to offer ask no question.
  const std::vector<std::string> blank = {" ", "None", ""};
  // The blanks are dropped, and so is "None", which would clash with the reserved option. With no
  // value left the question is omitted altogether, not asked with "none" as its only option.
  const auto without = logic::judgment::build_search_questions("flags", blank, blank);
  EXPECT_FALSE(without.questions.contains("tag"));
  EXPECT_FALSE(without.questions.contains("owner"));
}

// Checks the cleaning of values on its own, before they become options. The results are vectors,
// so the order of first appearance is part of what is compared.
TEST(NlSearchQuestionsTest, OffersEachValueOnceTrimmedWithoutBlanksOrNone) {
  struct Case {
    const char* what;
    std::vector<std::string> values;
    std::vector<std::string> offered;
  };
  // Two comparisons with different rules meet here. Values are told apart with letter case, so
  // "Beta" and "beta" both stay, but "none" is recognised in any case and after trimming, so "
  // None " goes. Only the whole word is reserved, which is why "nonesuch" stays. Trimming also
  // covers the no-break space, which is not an ASCII space.
  const Case cases[] = {
      {"surrounding white space, the first kept", {" beta", "beta ", "\u00a0beta\t"}, {"beta"}},
      {"letter case tells values apart", {"Beta", "beta", "BETA"}, {"Beta", "beta", "BETA"}},
      {"empty and none in any case left out",
       {"", "   ", "none", "NONE", " None ", "nOnE", "nonesuch"},
       {"nonesuch"}},
      {"list order kept", {"zeta", "alpha", "mu"}, {"zeta", "alpha", "mu"}},
      {"inner white space kept", {" a  b "}, {"a  b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(logic::judgment::distinct_choice_values(c.values), c.offered);
  }
}

// The limit applies to the cleaned values and not to the raw list, and the values that come first
// in the list are the ones kept.
TEST(NlSearchQuestionsTest, OffersAtMost254ValuesSoThatNoneStillFits) {
  std::vector<std::string> values;
  // Duplicates and blanks first do not use up places.
  values.push_back(" ");
  values.push_back("v0");
  values.push_back("v0 ");
  // The list now has 302 entries but only 300 distinct values, v0 to v299. The first 254 of them
  // are v0 to v253, so v254 and later are cut. Had the blank and the repeated v0 used up places,
  // the last value offered would be v251.
  for (int i = 1; i < 300; ++i) values.push_back("v" + std::to_string(i));
  const auto offered = logic::judgment::distinct_choice_values(values);
  ASSERT_EQ(offered.size(), 254u);
  EXPECT_EQ(offered.front(), "v0");
  EXPECT_EQ(offered.back(), "v253");

  // 254 values and none: the most options a question may have.
  const auto request = logic::judgment::build_search_questions("query", values, {});
  EXPECT_EQ(std::get<ChoiceQuestion>(request.questions.at("tag")).options.size(), 255u);
}

// Goes through the conditions an answer must meet before chosen_option returns it: it exists, it
// is a choice, its question was asked as a choice, the option was offered there, it is not the
// option for "nothing named", and its confidence reaches 0.6. Failing one of them gives
// std::nullopt, not an error.
TEST(NlSearchAnswersTest, CountsOnlyAConfidentChoiceOfAnOfferedOption) {
  // One tag and no owners, so the tag question is asked and the owner question is not. The case of
  // a question not asked depends on this.
  const std::vector<std::string> tags = {"beta"};
  const auto asked = logic::judgment::build_search_questions("query", tags, {}).questions;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::string name;
    std::optional<logic::judgment::Answer> answer;
    std::optional<std::string> chosen;
  };
  // The confidence limit is inclusive: 0.6 counts and 0.59 does not. NaN must be refused as well,
  // although a test written as "below 0.6" would let it through, since comparisons with NaN are
  // false. "archived" is offered for the lifecycle stage but not for "stale", which shows that
  // options are checked per question.
  const Case cases[] = {
      {"confident enough", "lifecycle_stage", choice("archived", 0.6), "archived"},
      {"too little confidence", "lifecycle_stage", choice("archived", 0.59), std::nullopt},
      {"confidence not a number", "lifecycle_stage", choice("archived", nan), std::nullopt},
      {"no answer", "lifecycle_stage", std::nullopt, std::nullopt},
      {"unspecified", "lifecycle_stage", choice("unspecified"), std::nullopt},
      {"none", "tag", choice("none"), std::nullopt},
      {"an option not offered", "lifecycle_stage", choice("retired"), std::nullopt},
      {"a tag not offered", "tag", choice("gamma"), std::nullopt},
      {"an offered tag", "tag", choice("beta"), "beta"},
      {"an option of another question", "stale", choice("archived"), std::nullopt},
      {"a question not asked", "owner", choice("beta"), std::nullopt},
      {"a noul answer", "stale", NoulAnswer{.noul = 1}, std::nullopt},
      {"a noul question answered by choice", "has_topic", choice("stale"), std::nullopt},
      {"a score answer", "stale", ScoreAnswer{.score = 1, .confidence = 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answers answers;
    // A case without an answer leaves the name out of the map, which is how an unanswered question
    // looks to chosen_option.
    if (c.answer) answers.emplace(c.name, *c.answer);
    EXPECT_EQ(logic::judgment::chosen_option(answers, asked, c.name), c.chosen);
  }
}

// Answers every question at once, so that each filter is set from its own answer and none from a
// neighbour's. The questions are passed along with the answers because an option counts only if it
// was offered.
TEST(NlSearchAnswersTest, TurnsEachChosenOptionIntoItsFilter) {
  const std::vector<std::string> tags = {"beta"};
  const std::vector<std::string> owners = {"Team Growth"};
  const auto asked = logic::judgment::build_search_questions("query", tags, owners).questions;
  // The topic answer is among them but sets no filter; it only decides whether candidates are
  // ranked. The owner "Team Growth" must come back with its capitals and inner space intact.
  const Answers answers = {
      {"lifecycle_stage", choice("deprecated")}, {"stale", choice("not_stale")},
      {"expired", choice("expired")},            {"feature_type", choice("contextual")},
      {"dependency_status", choice("blocked_by_dependencies")},
      {"approval_status", choice("auto_approved")},
      {"flag_kind", choice("ops")},              {"tag", choice("beta")},
      {"owner", choice("Team Growth")},          {"has_topic", NoulAnswer{.noul = 0.9}},
  };
  const auto filters = logic::judgment::filters_from_answers(answers, asked);
  EXPECT_EQ(filters.lifecycle_stage, db::LifecycleStage::Deprecated);
  EXPECT_EQ(filters.stale, false);
  EXPECT_EQ(filters.expired, true);
  EXPECT_EQ(filters.feature_type, db::FeatureType::Contextual);
  EXPECT_EQ(filters.dependency_status, "blocked_by_dependencies");
  EXPECT_EQ(filters.approval_status, "auto_approved");
  EXPECT_EQ(filters.flag_kind, (db::FlagKindFilter{.kind = db::FlagKind::Ops}));
  EXPECT_EQ(filters.tag, "beta");
  EXPECT_EQ(filters.owner, "Team Growth");
  // Comparing the dumped text pins the order of the members and the spelling of their values: the
  // lifecycle stage and feature type are written in capitals, while the statuses and the flag kind
  // keep the words of the options.
  EXPECT_EQ(logic::judgment::filters_applied_json(filters).dump(),
            R"({"lifecycleStage":"DEPRECATED","stale":false,"expired":true,)"
            R"("featureType":"CONTEXTUAL","dependencyStatus":"blocked_by_dependencies",)"
            R"("approvalStatus":"auto_approved","flagKind":"ops","tag":"beta",)"
            R"("owner":"Team Growth"})");
}

// Gives one answer at a time and compares the whole JSON, so each row also shows that a filter
// without an answer is left out rather than written as null or false.
TEST(NlSearchAnswersTest, ReadsTheOtherWordsOfEachFilter) {
  const auto asked = logic::judgment::build_search_questions("query", {}, {}).questions;
  struct Case {
    std::string question;
    std::string option;
    const char* applied;
  };
  const Case cases[] = {
      {"lifecycle_stage", "draft", R"({"lifecycleStage":"DRAFT"})"},
      {"lifecycle_stage", "active", R"({"lifecycleStage":"ACTIVE"})"},
      {"lifecycle_stage", "archived", R"({"lifecycleStage":"ARCHIVED"})"},
      {"stale", "stale", R"({"stale":true})"},
      {"expired", "not_expired", R"({"expired":false})"},
      {"feature_type", "simple", R"({"featureType":"SIMPLE"})"},
      {"dependency_status", "has_dependencies", R"({"dependencyStatus":"has_dependencies"})"},
      {"dependency_status", "independent", R"({"dependencyStatus":"independent"})"},
      {"approval_status", "pending", R"({"approvalStatus":"pending"})"},
      {"flag_kind", "unclassified", R"({"flagKind":"unclassified"})"},
      {"flag_kind", "release", R"({"flagKind":"release"})"},
      {"flag_kind", "config", R"({"flagKind":"config"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question + " " + c.option);
    const Answers answers = {{c.question, choice(c.option)}};
    EXPECT_EQ(
        logic::judgment::filters_applied_json(logic::judgment::filters_from_answers(answers, asked))
            .dump(),
        c.applied);
  }
  // The filter for unclassified flags is present but has no kind in it. That differs from having
  // no flag kind filter, which would leave "flagKind" out of the JSON and put no condition on the
  // kind, so the two states must not be merged.
  const auto unclassified =
      logic::judgment::filters_from_answers(Answers{{"flag_kind", choice("unclassified")}}, asked);
  EXPECT_EQ(unclassified.flag_kind, db::FlagKindFilter{});

  // Nothing confident enough: no filter at all.
  const Answers unsure = {{"lifecycle_stage", choice("archived", 0.59)},
                          {"stale", choice("unspecified")}};
  // The two answers fail for different reasons: the first has an offered option but a confidence
  // of 0.59, the second has enough confidence but chooses "unspecified".
  EXPECT_EQ(
      logic::judgment::filters_applied_json(logic::judgment::filters_from_answers(unsure, asked))
          .dump(),
      "{}");
}

TEST(NlSearchAnswersTest, RanksOnlyWhenTheTopicAnswerIsAboveOneHalf) {
  const std::pair<std::optional<logic::judgment::Answer>, bool> cases[] = {
      {NoulAnswer{.noul = 0.5}, false},
      {NoulAnswer{.noul = 0.500001}, true},
      {NoulAnswer{.noul = 0.9}, true},
      {NoulAnswer{.noul = std::numeric_limits<double>::quiet_NaN()}, false},
      {choice("yes"), false},
      {std::nullopt, false},
  };
  for (const auto& [answer, ranks] : cases) {
    Answers answers;
    if (answer) answers.emplace("has_topic", *answer);
    EXPECT_EQ(logic::judgment::names_a_topic(answers), ranks);
  }
}

// Makes a flag with the fields that the ranking request reads. An absent description or purpose is
// passed as std::nullopt, so that it can be told from one that holds only white space.
logic::FeatureResponse candidate(std::string key, std::optional<std::string> description,
                                 std::optional<std::string> purpose,
                                 std::vector<std::string> tags = {}) {
  logic::FeatureResponse flag;
  flag.key = std::move(key);
  flag.description = std::move(description);
  flag.purpose = std::move(purpose);
  flag.tags = std::move(tags);
  // The owner is set although the ranking request must not contain it. If it were sent, the
  // comparison of the whole state would fail.
  flag.owner = "someone";
  return flag;
}

// Compares the complete state sent for ranking, so a member too many fails as surely as a wrong
// text. The candidates keep their order, since the questions refer to them by position.
TEST(NlSearchRerankTest, SendsEachCandidatesKeyTrimmedTextsAndFirstTwentyTags) {
  std::vector<std::string> many_tags;
  for (int i = 0; i < 25; ++i) many_tags.push_back("t" + std::to_string(i));
  // 301 characters of two bytes each: the cut counts characters, never bytes.
  std::string accented;
  // The accented letter takes two bytes in UTF-8, so the text is 602 bytes long. The cut to 300
  // characters leaves 600 bytes, hence the substr of 300 * 2 below; a cut at 300 bytes would leave
  // only 150 letters.
  for (int i = 0; i < 301; ++i) accented += "\u00e9";
  // The second candidate's description is nothing but white space and must be sent as null, just
  // like an absent one. Its purpose starts with a no-break space, which shows that trimming comes
  // before the cut: cutting first would spend one of the 300 characters on that space and leave
  // 299 letters.
  const std::vector<logic::FeatureResponse> candidates = {
      candidate("checkout-v2", "  New checkout\n", std::nullopt, {"b", "a"}),
      candidate("Mixed_Key", " \t ", "\u00a0" + accented + " ", many_tags),
  };
  const auto request = logic::judgment::build_rerank_request("checkout things", candidates);

  // Of the tags t0 to t24, t0 to t19 are sent. They are taken in the flag's own order, without
  // sorting, as the tags "b", "a" of the first candidate also show.
  std::vector<std::string> first_twenty(many_tags.begin(), many_tags.begin() + 20);
  const Json expected_state = {
      {"candidates",
       Json::array({
           Json{{"key", "checkout-v2"},
                {"description", "New checkout"},
                {"purpose", nullptr},
                {"tags", {"b", "a"}}},
           Json{{"key", "Mixed_Key"},
                {"description", nullptr},
                {"purpose", accented.substr(0, 300 * 2)},
                {"tags", first_twenty}},
       })},
      {"query", "checkout things"},
  };
  EXPECT_EQ(request.state, expected_state);
  // Exactly these members per candidate, nothing else of the flag.
  EXPECT_EQ(request.state["candidates"][0].size(), 4u);

  ASSERT_EQ(request.questions.size(), 2u);
  // The number in the question's name and the one in its text must both be the candidate's
  // position in the state. ranked_results finds the answer by that name and returns the same
  // index, so a mismatch would give one flag's relevance to another.
  for (const auto& [name, index] : {std::pair{"c0", 0}, std::pair{"c1", 1}}) {
    const auto& question = std::get<NoulQuestion>(request.questions.at(name));
    EXPECT_FALSE(question.criteria.has_value());
    EXPECT_EQ(question.instructions,
              Json("Is `candidates[" + std::to_string(index) +
                   "]` a flag that `query` is looking for?"));
  }
}

// Twelve candidates reach the two-digit names. They all have the same key, which shows that a
// question is named by position and that equal keys do not fold into one question.
TEST(NlSearchRerankTest, NamesTheQuestionsByDecimalIndex) {
  std::vector<logic::FeatureResponse> candidates(12, candidate("k", std::nullopt, std::nullopt));
  const auto request = logic::judgment::build_rerank_request("q", candidates);
  EXPECT_TRUE(request.questions.contains("c11"));
  EXPECT_TRUE(request.questions.contains("c0"));
  EXPECT_FALSE(request.questions.contains("c12"));
}

// Builds answers of the numeric type only; the case that needs other types adds them to the
// result.
Answers noul_answers(std::initializer_list<std::pair<std::string, double>> values) {
  Answers answers;
  for (const auto& [name, value] : values) answers.emplace(name, NoulAnswer{.noul = value});
  return answers;
}

// Checks the steps of the ranking together: take the numeric answer for each index below the
// count, drop what is under 0.3, sort by falling relevance, then cut to the limit. What comes back
// are indexes into the candidate list, not flags.
TEST(NlSearchRerankTest, KeepsTheRelevantCandidatesMostRelevantFirstInSearchOrderWhenEqual) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::size_t count;
    Answers answers;
    std::size_t limit;
    std::vector<RankedCandidate> ranked;
  };
  // The answers added for c1 and c3 carry a confidence of 0.9 and a score of 1. Both would rank
  // near the top if such numbers were taken for relevance, so their absence from the result shows
  // that the type is checked.
  Answers mixed = noul_answers({{"c0", 0.9}, {"c2", 0.95}});
  mixed.emplace("c1", choice("yes"));
  mixed.emplace("c3", ScoreAnswer{.score = 1, .confidence = 1});
  // All twelve values are above the threshold, so only the limit shortens the result. The top five
  // come from c8, c2, c4, c6 and c10; applying the limit before the sort would return c0 to c4
  // instead.
  std::initializer_list<std::pair<std::string, double>> twelve = {
      {"c0", 0.31}, {"c1", 0.5},  {"c2", 0.9},  {"c3", 0.4},  {"c4", 0.8}, {"c5", 0.35},
      {"c6", 0.7},  {"c7", 0.33}, {"c8", 0.95}, {"c9", 0.45}, {"c10", 0.6}, {"c11", 0.32}};
  // A relevance of exactly 0.3 stays and 0.29 goes. For c1 and c2, both at 0.7, the lower index
  // comes first, so the sort has to keep equal items in order. NaN must be gone before sorting,
  // because it breaks the ordering a sort relies on. An answer for c1 with a single candidate is
  // skipped, since index 1 would point past the list.
  const Case cases[] = {
      {"the threshold is kept, below it dropped, a missing answer dropped", 4,
       noul_answers({{"c0", 0.3}, {"c1", 0.29}, {"c2", 0.8}}), 10,
       {{.index = 2, .relevance = 0.8}, {.index = 0, .relevance = 0.3}}},
      {"equal relevance keeps search order", 3, noul_answers({{"c0", 0.2}, {"c1", 0.7}, {"c2", 0.7}}),
       10, {{.index = 1, .relevance = 0.7}, {.index = 2, .relevance = 0.7}}},
      {"the most relevant within the limit", 12, noul_answers(twelve), 5,
       {{.index = 8, .relevance = 0.95},
        {.index = 2, .relevance = 0.9},
        {.index = 4, .relevance = 0.8},
        {.index = 6, .relevance = 0.7},
        {.index = 10, .relevance = 0.6}}},
      {"answers of other types dropped", 4, mixed, 10,
       {{.index = 2, .relevance = 0.95}, {.index = 0, .relevance = 0.9}}},
      {"not a number dropped, infinity kept", 2, noul_answers({{"c0", nan}, {"c1", inf}}), 10,
       {{.index = 1, .relevance = inf}}},
      {"answers past the candidates ignored", 1, noul_answers({{"c0", 0.4}, {"c1", 0.9}}), 10,
       {{.index = 0, .relevance = 0.4}}},
      {"no candidates", 0, noul_answers({{"c0", 0.9}}), 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(logic::judgment::ranked_results(c.count, c.answers, c.limit), c.ranked);
  }
}

// Covers the decoding alone, with the exact refusal texts that a caller gets for a body that does
// not fit.
TEST(NlSearchRequestTest, ReadsTheQueryAndAnOptionalIntegerLimit) {
  struct Case {
    const char* body;
    std::optional<std::int64_t> limit;
    const char* refusal;
  };
  // A null limit reads as an absent one, and unknown members are ignored. The limit of -1 is
  // accepted because decoding checks the type and not the range, so code that uses the limit must
  // handle such values itself. A fraction such as 2.5 is refused rather than rounded.
  const Case cases[] = {
      {R"({"query": "stale flags"})", std::nullopt, nullptr},
      {R"({"query": "stale flags", "limit": null, "other": 1})", std::nullopt, nullptr},
      {R"({"query": "stale flags", "limit": -1})", -1, nullptr},
      {R"({"limit": 5})", std::nullopt, "missing field `query`"},
      {R"({"query": 5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"query": "q", "limit": 2.5})", std::nullopt,
       "invalid type: floating point `2.5`, expected i64"},
      {R"({"query": "q", "limit": "5"})", std::nullopt,
       "invalid type: string \"5\", expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto decoded = rest::decode_nl_search_request(Json::parse(c.body));
    // A null refusal marks a body that must be accepted; the limit is compared only in that case.
    if (c.refusal == nullptr) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(decoded->limit, c.limit);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace quorvel::nl_search_test
