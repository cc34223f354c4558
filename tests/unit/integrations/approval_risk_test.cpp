// The approval-risk judgment's pure parts: the facts built from a flag, its stage's environment
// and the request's change payload (cuts by characters, the diff's summaries, the buckets, the
// fallbacks, Unicode lower-casing), the questions, and the level and reasons derived from the
// answers.
#include "logic/judgment/approval_risk.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::logic::judgment::approval_risk_test {
namespace {

// Counts copies of the piece, not bytes or characters: 600 copies of a two-byte letter make 1200
// bytes. Zero copies give an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Description, purpose and kind stay at their defaults, so a test that needs one sets it on its
// own copy. The key and tags reappear in the expected facts below and have to change together with
// them.
db::Feature flag() {
  db::Feature feature;
  feature.key = "checkout";
  feature.tags = {"payments", "web"};
  return feature;
}

// The type is capitalised on purpose, so that a missing lower-casing step shows up as "Production"
// against "production". Both ids are new on each call, yet whole results can be compared because
// the expected facts hold no ids.
db::EnvironmentRow environment(std::string type = "Production") {
  return db::EnvironmentRow{.id = Uuid::v4(),
                            .name = "Prod EU",
                            .active = true,
                            .team_id = Uuid::v4(),
                            .environment_type = std::move(type)};
}

// Shortcut for tests that vary mainly the payload. The result is returned by value, so the
// temporaries made for the default arguments need to live only until the call ends.
Json facts_of(const Json& payload, const db::Feature& feature = flag(),
              const db::EnvironmentRow& env = environment()) {
  // The fixed "NOT_DEPLOYED" is the stage's own status, which comes back as `from_status` when the
  // payload has no usable one. The two empty optionals are the external reference and the reason.
  return build_approval_risk_facts(feature, "NOT_DEPLOYED", env, payload, std::nullopt,
                                   std::nullopt);
}

TEST(ApprovalRiskFacts, CarryTheFlagTheChangeAndTheImpact) {
  db::Feature feature = flag();
  feature.description = "Routes card payments";
  feature.flag_kind = db::FlagKind::Ops;
  // The payload also holds members that must not reach the facts: the contexts count, the summary,
  // the warnings and the snapshot. They are absent from the expected value, so copying one through
  // breaks the comparison.
  const Json payload{
      {"previous_status", "NOT_DEPLOYED"},
      {"next_status", "DEPLOYMENT_REQUESTED"},
      {"diff", Json::array({Json{{"path", "/stages/0/status"},
                                 {"change_type", "changed"},
                                 {"before", "NOT_DEPLOYED"},
                                 {"after", "DEPLOYMENT_APPROVED"}}})},
      {"blast_radius",
       {{"riskLevel", "high"},
        {"riskMarkers", {"production-impact"}},
        {"affectedEnvironments", Json::array({Json{{"environmentType", "Production"}}})},
        {"affectedClients", 3},
        {"evaluationVolume7d", 25000},
        {"dependencyCount", 0},
        {"affectedContexts", 9},
        {"summary", "left out"},
        {"warnings", Json::array({"left out"})}}},
      {"before_snapshot", {{"left", "out"}}},
  };
  // The stage status given here is "DEPLOYED" while the payload says "NOT_DEPLOYED". The expected
  // `from_status` is the payload's, which shows that the argument is only a fallback.
  const Json facts = build_approval_risk_facts(feature, "DEPLOYED", environment(), payload,
                                               std::string("CHG-7"), std::string("go live"));
  // The raw counts appear only as buckets: 3 clients become "few", 25000 evaluations "medium" and
  // 0 dependencies "none". The unset purpose is written as null rather than left out.
  const Json expected{
      {"feature",
       {{"key", "checkout"},
        {"description", "Routes card payments"},
        {"purpose", nullptr},
        {"tags", {"payments", "web"}},
        {"flag_kind", "ops"}}},
      {"change",
       {{"type", "stage_change"},
        {"environment_name", "Prod EU"},
        {"environment_type", "production"},
        {"from_status", "NOT_DEPLOYED"},
        {"to_status", "DEPLOYMENT_REQUESTED"},
        {"diff", Json::array({Json{{"path", "/stages/0/status"},
                                   {"change_type", "changed"},
                                   {"before", "NOT_DEPLOYED"},
                                   {"after", "DEPLOYMENT_APPROVED"}}})},
        {"external_ref", "CHG-7"},
        {"reason", "go live"}}},
      {"impact",
       {{"risk_level", "high"},
        {"risk_markers", {"production-impact"}},
        {"affected_environment_types", {"production"}},
        {"client_count", "few"},
        {"evaluation_volume", "medium"},
        {"dependent_flags", "none"}}},
  };
  // Comparing the whole object also catches an extra member, which checks on single members would
  // let through. Equality says nothing about the order of members, hence the separate look at the
  // text below.
  EXPECT_EQ(facts, expected);
  // Members in ascending byte order of their keys, whatever order they were built in: the
  // input's content hash depends on it.
  EXPECT_EQ(facts.dump().find(R"({"change":{"diff":)"), 0u);
}

TEST(ApprovalRiskFacts, TextsAreCutByCharactersNotBytes) {
  // 600 letters are 1200 bytes. The limit of 500 characters keeps 1000 of those bytes, where a
  // limit counted in bytes would keep only 250 letters.
  const std::string accented = repeat("\xC3\xA9", 600);  // é: two bytes each
  // The second case sits exactly on the limit and stays whole. In the third, 499 letters and one
  // four-byte emoji make 500 characters in 503 bytes: the emoji is kept and "tail" goes. A cut at
  // 500 bytes would split the emoji and leave invalid UTF-8.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {accented, repeat("\xC3\xA9", 500)},
      {repeat("a", 500), repeat("a", 500)},
      {repeat("a", 499) + "\xF0\x9F\x9A\x80" + "tail", repeat("a", 499) + "\xF0\x9F\x9A\x80"},
  };
  for (const auto& c : cases) {
    // One text goes through description, purpose and reason, so all three are held to the same
    // limit.
    db::Feature feature = flag();
    feature.description = c.text;
    feature.purpose = c.text;
    const Json facts = build_approval_risk_facts(feature, "NOT_DEPLOYED", environment(),
                                                 Json::object(), std::nullopt, c.text);
    EXPECT_EQ(facts["feature"]["description"], c.expected);
    EXPECT_EQ(facts["feature"]["purpose"], c.expected);
    EXPECT_EQ(facts["change"]["reason"], c.expected);
  }
}

TEST(ApprovalRiskFacts, TheDiffKeepsThirtyEntriesEachSummarised) {
  Json many = Json::array();
  // Each path is its own index, so the entries that survive can be told apart. With 45 entries,
  // index 29 holding path 29 proves that the first thirty are kept in order; keeping the last
  // thirty would put 44 there.
  for (int i = 0; i < 45; ++i) many.push_back(Json{{"path", i}});
  EXPECT_EQ(facts_of(Json{{"diff", many}})["change"]["diff"].size(), 30u);
  EXPECT_EQ(facts_of(Json{{"diff", many}})["change"]["diff"][29]["path"], 29);
  // A diff that is missing or is not a list becomes an empty list, never null, so a reader of the
  // facts can always iterate over it.
  EXPECT_EQ(facts_of(Json::object())["change"]["diff"], Json::array());
  EXPECT_EQ(facts_of(Json{{"diff", "not a list"}})["change"]["diff"], Json::array());

  // An entry keeps its four members even when nothing could be read from it, so the shape of a
  // summary does not depend on the input.
  const Json nothing{
      {"after", nullptr}, {"before", nullptr}, {"change_type", nullptr}, {"path", nullptr}};
  // The path is copied as it is, so an array stays an array, while before and after are turned
  // into text. The cut comes after that conversion: the list holding 300 letters is 304 characters
  // as compact JSON, and its first 200 are the bracket, the quote and 198 letters. The closing
  // quote and bracket are lost, so a cut text need not parse as JSON.
  const struct {
    Json entry;
    Json expected;
  } cases[] = {
      // An object before is its compact JSON text; a long text after is cut to 200 characters.
      {Json{{"path", "/a"},
            {"change_type", "changed"},
            {"before", {{"b", 1}, {"a", true}}},
            {"after", repeat("x", 300)}},
       Json{{"path", "/a"},
            {"change_type", "changed"},
            {"before", R"({"a":true,"b":1})"},
            {"after", repeat("x", 200)}}},
      // Missing members and JSON null are null; numbers and arrays become their text.
      {Json{{"path", Json::array({"stages", 0})}, {"after", 12.5}, {"before", nullptr}},
       Json{{"path", {"stages", 0}},
            {"change_type", nullptr},
            {"before", nullptr},
            {"after", "12.5"}}},
      {Json{{"before", Json::array({1, 2})}},
       Json{{"path", nullptr}, {"change_type", nullptr}, {"before", "[1,2]"}, {"after", nullptr}}},
      // A long compact text is cut like any other.
      {Json{{"after", Json::array({repeat("y", 300)})}}, Json{{"path", nullptr},
                                                              {"change_type", nullptr},
                                                              {"before", nullptr},
                                                              {"after", "[\"" + repeat("y", 198)}}},
      // An entry that is not an object gives null for all four.
      {Json("changed"), nothing},
      {Json(nullptr), nothing},
  };
  // Each entry is sent as a diff of its own, so its summary is at index 0 and one case cannot
  // affect another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    EXPECT_EQ(facts_of(Json{{"diff", Json::array({c.entry})}})["change"]["diff"][0], c.expected);
  }
}

TEST(ApprovalRiskFacts, StatusesFallBackWhenThePayloadHasNoText) {
  const Json plain = facts_of(Json::object());
  // This is the stage status that `facts_of` passes in. The target status has no such source and
  // falls back to an empty string.
  EXPECT_EQ(plain["change"]["from_status"], "NOT_DEPLOYED");
  EXPECT_EQ(plain["change"]["to_status"], "");
  // A number or boolean is not converted to text: 1 and false are treated like missing statuses.
  const Json numbers = facts_of(Json{{"previous_status", 1}, {"next_status", false}});
  EXPECT_EQ(numbers["change"]["from_status"], "NOT_DEPLOYED");
  EXPECT_EQ(numbers["change"]["to_status"], "");
  EXPECT_EQ(facts_of(Json{{"previous_status", "DEPLOYED"}})["change"]["from_status"], "DEPLOYED");
  // A payload that is no object at all still gives the defaults.
  EXPECT_EQ(facts_of(Json::array())["change"]["to_status"], "");
}

TEST(ApprovalRiskFacts, CountsBecomeBuckets) {
  const auto max = std::numeric_limits<std::int64_t>::max();
  // The cast comes before the addition because adding 1 to the largest signed value would
  // overflow, which is undefined. In unsigned arithmetic it gives 2^63, one more than a signed
  // 64-bit count can hold.
  const auto past_max = static_cast<std::uint64_t>(max) + 1;
  // The rows sit on both sides of each boundary. Clients are few from 1 to 3, several from 4 to 10
  // and many from 11; volume is low below 1000, medium below 100000 and high from there;
  // dependents are some up to 3 and many from 4. Only integers that fit the signed range count, so
  // 4.0 gives "none" although it equals 4, and 2^63 gives "none" rather than the top bucket.
  const struct {
    Json count;
    std::string_view clients;
    std::string_view volume;
    std::string_view dependents;
  } cases[] = {
      {Json(0), "none", "none", "none"},        {Json(-1), "none", "none", "none"},
      {Json(1), "few", "low", "some"},          {Json(3), "few", "low", "some"},
      {Json(4), "several", "low", "many"},      {Json(10), "several", "low", "many"},
      {Json(11), "many", "low", "many"},        {Json(999), "many", "low", "many"},
      {Json(1000), "many", "medium", "many"},   {Json(99999), "many", "medium", "many"},
      {Json(100000), "many", "high", "many"},   {Json(max), "many", "high", "many"},
      {Json(past_max), "none", "none", "none"}, {Json(2.5), "none", "none", "none"},
      {Json(4.0), "none", "none", "none"},      {Json("12"), "none", "none", "none"},
      {Json(nullptr), "none", "none", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count.dump());
    EXPECT_EQ(client_count_bucket(&c.count), c.clients);
    EXPECT_EQ(evaluation_volume_bucket(&c.count), c.volume);
    EXPECT_EQ(dependent_flags_bucket(&c.count), c.dependents);
    // The same count is then sent through the whole builder, which ties each bucket function to
    // its payload member. Calling the functions alone would not notice two members being swapped.
    const Json impact = facts_of(Json{{"blast_radius",
                                       {{"affectedClients", c.count},
                                        {"evaluationVolume7d", c.count},
                                        {"dependencyCount", c.count}}}})["impact"];
    EXPECT_EQ(impact["client_count"], c.clients);
    EXPECT_EQ(impact["evaluation_volume"], c.volume);
    EXPECT_EQ(impact["dependent_flags"], c.dependents);
  }
  // A null pointer is a valid argument and gives the same bucket as JSON null.
  EXPECT_EQ(client_count_bucket(nullptr), "none");
}

TEST(ApprovalRiskFacts, EnvironmentTypesAreLowerCasedWithTheStageAsFallback) {
  // The stage type is capitalised too, so a fallback result of "staging" shows that the fallback
  // is lower-cased as well. The lambda returns a copy; returning a reference would leave it
  // pointing into the temporary facts.
  const auto types = [](const Json& blast, std::string stage_type = "Staging") {
    return facts_of(Json{{"blast_radius", blast}}, flag(),
                    environment(std::move(stage_type)))["impact"]["affected_environment_types"];
  };
  EXPECT_EQ(
      types(Json{{"affectedEnvironments", Json::array({Json{{"environmentType", "Production"}},
                                                       Json{{"environmentType", "Staging"}}})}}),
      (Json{"production", "staging"}));
  // Entries that are no objects or carry no text are passed over.
  EXPECT_EQ(types(Json{{"affectedEnvironments",
                        Json::array({"Production", Json{{"environmentType", 3}},
                                     Json{{"name", "qa"}}, Json{{"environmentType", "QA"}}})}}),
            Json{"qa"});
  // The fallback depends on what is left after reading, not on whether the member exists: an empty
  // list, a list whose entries are all passed over and a value that is no list each give the
  // stage's type. It is still given as a list with one element.
  EXPECT_EQ(types(Json{{"affectedEnvironments", Json::array()}}), Json{"staging"});
  EXPECT_EQ(types(Json{{"affectedEnvironments", Json::array({Json{{"name", "x"}}})}}),
            Json{"staging"});
  EXPECT_EQ(types(Json{{"affectedEnvironments", "Production"}}), Json{"staging"});
  // The full Unicode lower-case mapping, not ASCII's.
  EXPECT_EQ(types(Json{{"affectedEnvironments",
                        Json::array({Json{{"environmentType", "PRODUKTION-ÄÖ"}}})}}),
            Json{"produktion-äö"});
  // The first letter is two bytes in UTF-8, which an ASCII mapping would leave unchanged. The
  // fallback in the impact and the type in the change both have to use the full mapping.
  EXPECT_EQ(types(Json::object(), "ÉTAPE"), Json{"étape"});
  EXPECT_EQ(facts_of(Json::object(), flag(), environment("ÉTAPE"))["change"]["environment_type"],
            "étape");
}

TEST(ApprovalRiskFacts, AMissingBlastRadiusGivesTheDefaults) {
  // The member is absent, a string and an array in turn; none of them is an object, so all three
  // must give the same impact. Only the environment type still carries information, because it
  // comes from the stage.
  for (const Json& payload :
       {Json::object(), Json{{"blast_radius", "high"}}, Json{{"blast_radius", Json::array()}}}) {
    SCOPED_TRACE(payload.dump());
    EXPECT_EQ(facts_of(payload, flag(), environment("Development"))["impact"],
              (Json{{"risk_level", nullptr},
                    {"risk_markers", Json::array()},
                    {"affected_environment_types", {"development"}},
                    {"client_count", "none"},
                    {"evaluation_volume", "none"},
                    {"dependent_flags", "none"}}));
  }
  // The level and markers are copied as they are, whatever their type.
  const Json odd =
      facts_of(Json{{"blast_radius", {{"riskLevel", 3}, {"riskMarkers", "odd"}}}})["impact"];
  // The level stays a number and the markers stay a bare string, not wrapped in a list, so a
  // reader cannot count on their types.
  EXPECT_EQ(odd["risk_level"], 3);
  EXPECT_EQ(odd["risk_markers"], "odd");
}

TEST(ApprovalRiskQuestions, AskThreeYesNoQuestionsAndOneScore) {
  // Both constructor arguments are null, so building the questions must not depend on either of
  // them.
  const ApprovalRiskJudgment task(nullptr, nullptr);
  const Json input{{"feature", {{"key", "k"}}}};
  const auto asked = task.questions(input);
  // The input is passed on unchanged as the state, and the instructions refer to its members by
  // name, such as `feature`.
  EXPECT_EQ(asked.state, input);
  ASSERT_EQ(asked.questions.size(), 4u);
  std::vector<std::string> names;
  for (const auto& [name, question] : asked.questions) names.push_back(name);
  // The expected names are in alphabetical order, which is the order the loop meets them in.
  EXPECT_EQ(names, (std::vector<std::string>{"disables_safety_control", "overall_risk",
                                             "touches_sensitive_domain", "widens_prod_exposure"}));
  // `std::get` throws when the question is of another kind, so this line also checks that it is a
  // yes/no question. The same holds for the score below.
  const auto& widens = std::get<NoulQuestion>(asked.questions.at("widens_prod_exposure"));
  ASSERT_TRUE(widens.criteria);
  EXPECT_EQ(widens.criteria->when_true,
            "More production end users get the feature after this change.");
  const auto& sensitive = std::get<NoulQuestion>(asked.questions.at("touches_sensitive_domain"));
  EXPECT_EQ(sensitive.instructions,
            "Does `feature` control behavior in a sensitive area: payments or billing, "
            "authentication or authorization, security, personal data or privacy, or data "
            "deletion?");
  const auto& score = std::get<ScoreQuestion>(asked.questions.at("overall_risk"));
  // The size is asserted before `front` and `back` are used, since both are undefined on an empty
  // list. The levels run from the mildest to the gravest, so reversing them would turn the meaning
  // of a score around.
  ASSERT_EQ(score.levels.size(), 4u);
  EXPECT_EQ(score.levels.front(),
            "No end-user impact: internal tooling, a development environment only, or a "
            "cosmetic change.");
  EXPECT_EQ(score.levels.back(),
            "Critical impact: money, access, security, or data integrity for many users could "
            "be affected.");
  // An empty input gives the same questions: only the state varies between requests.
  EXPECT_EQ(task.questions(Json::object()).questions, asked.questions);
}

// All five arguments are doubles, so the compiler will not notice two of them swapped. The second,
// `weakens`, answers `disables_safety_control`; the last two together form the single
// `overall_risk` answer.
Answers answers(double widens, double weakens, double sensitive, double score, double confidence) {
  return Answers{{"widens_prod_exposure", NoulAnswer{widens}},
                 {"disables_safety_control", NoulAnswer{weakens}},
                 {"touches_sensitive_domain", NoulAnswer{sensitive}},
                 {"overall_risk", ScoreAnswer{.score = score, .confidence = confidence}}};
}

TEST(ApprovalRiskDerive, LevelsAndReasonsFollowTheThresholds) {
  const std::string widens(kRiskReasonWidens);
  const std::string weakens(kRiskReasonWeakens);
  const std::string sensitive(kRiskReasonSensitive);
  const std::string impact(kRiskReasonHighImpact);
  const std::string uncertain(kRiskReasonUncertain);
  // The sensitive answer depends on its neighbour: 0.6 beside a widening of 0.7 gives "high" with
  // both reasons, while 0.65 beside 0.5 gives "low" with none, and 0.7 is enough alone for
  // "medium". Weakening a safety control is "high" by itself from 0.7. A score of 1.3 gives
  // "medium" and 2.2 "high". Confidence counts as uncertain below 0.3, not at 0.3. With no answers
  // the confidence is zero, hence "medium" and not "low".
  const struct {
    Answers given;
    std::string_view level;
    std::vector<std::string> reasons;
  } cases[] = {
      {answers(0.7, 0, 0, 0.5, 0.9), "medium", {widens}},
      {answers(0.7, 0, 0.6, 0, 0.9), "high", {widens, sensitive}},
      {answers(0.5, 0, 0.65, 0, 0.5), "low", {}},
      {answers(0.5, 0, 0.7, 0, 0.5), "medium", {sensitive}},
      {answers(0, 0, 0, 2.2, 0.5), "high", {impact}},
      {answers(0, 0, 0, 1.3, 0.5), "medium", {impact}},
      {answers(0, 0, 0, 1.29, 0.5), "low", {}},
      {answers(0, 0, 0, 0, 0.29), "medium", {uncertain}},
      {answers(0, 0, 0, 0, 0.3), "low", {}},
      {answers(0, 0.7, 0, 0, 0.9), "high", {weakens}},
      {answers(0, 0.69, 0, 0, 0.9), "low", {}},
      {answers(0.9, 0.9, 0.9, 3, 0.1), "high", {widens, weakens, sensitive, impact, uncertain}},
      {Answers{}, "medium", {uncertain}},
  };
  for (const auto& c : cases) {
    const Json derived = derive_approval_risk(c.given);
    SCOPED_TRACE(derived.dump());
    EXPECT_EQ(derived["level"], c.level);
    // The lists are compared in order, so reasons must come out as widens, weakens, sensitive,
    // impact, uncertain, whichever of them apply.
    EXPECT_EQ(derived["reasons"], Json(c.reasons));
  }
}

TEST(ApprovalRiskDerive, MistypedAndMissingAnswersCountAsZero) {
  // A score given as a yes/no answer, a yes/no given as a choice: neither is read.
  const Answers mistyped{
      {"widens_prod_exposure", ChoiceAnswer{.choice = "yes", .confidence = 1}},
      {"disables_safety_control", ScoreAnswer{.score = 5, .confidence = 1}},
      {"overall_risk", NoulAnswer{3}},
      {"unasked", NoulAnswer{1}},
  };
  // If the mistyped values were read, the 5 given for the safety control would make the level
  // "high". Ignored, they leave a confidence of zero, which is below 0.3 and gives "medium" with
  // the uncertain reason alone.
  const Json derived = derive_approval_risk(mistyped);
  EXPECT_EQ(derived["level"], "medium");
  EXPECT_EQ(derived["reasons"], Json({std::string(kRiskReasonUncertain)}));
  // All five signals are present even when nothing was read, and the answer named "unasked" adds
  // none.
  EXPECT_EQ(derived["signals"], (Json{{"widens_prod_exposure", 0.0},
                                      {"disables_safety_control", 0.0},
                                      {"touches_sensitive_domain", 0.0},
                                      {"overall_risk", 0.0},
                                      {"overall_risk_confidence", 0.0}}));
}

TEST(ApprovalRiskDerive, NumbersThatAreNotFiniteCompareFalseAndAreWrittenAsNull) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // This differs from missing answers: a missing confidence counts as 0 and raises the level to
  // "medium", whereas NaN compares false and leaves it at "low".
  const Json derived = derive_approval_risk(answers(nan, nan, nan, nan, nan));
  // NaN passes no threshold, not even "confidence below 0.3".
  EXPECT_EQ(derived["level"], "low");
  EXPECT_EQ(derived["reasons"], Json::array());
  for (const auto& [name, value] : derived["signals"].items()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(value.is_null());
  }
  // Infinity does pass the score thresholds, so the level is "high" while the signal is written as
  // null. The level must therefore be derived from the number itself, before it is written; the
  // finite confidence beside it is kept.
  const Json infinite = derive_approval_risk(answers(0, 0, 0, inf, 0.9));
  EXPECT_EQ(infinite["level"], "high");
  EXPECT_TRUE(infinite["signals"]["overall_risk"].is_null());
  EXPECT_EQ(infinite["signals"]["overall_risk_confidence"], 0.9);
}

}  // namespace
}  // namespace quorvel::logic::judgment::approval_risk_test
