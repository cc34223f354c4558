// The pure parts of the flag-kind judgment: how texts are clipped, the exact bytes the content
// hash is taken over, the input and the question sent, and how a kind is read out of the
// answers (the 0.5 bar, "unknown", choices and probabilities the question did not offer).
#include "logic/integrations/judgment/flag_kind.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "crypto/hash.hpp"

namespace quorvel::logic::judgment::flag_kind_test {
namespace {

// Appends whole pieces, so `times` counts pieces and not bytes: "\xC3\xA9" taken 1001 times is
// 1001 characters in 2002 bytes. Zero times gives an empty string.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// An absent text, an empty one and one of blanks alone must all end as JSON null, so that nothing
// later has to tell them apart.
TEST(FlagKindClipping, TrimsUnicodeWhiteSpaceAndCutsAtAThousandCharacters) {
  const std::string long_text = repeated("x", 1500);
  // One character over the limit, but 2002 bytes. A cut at byte 1000 would leave only 500
  // characters, so the expected 1000 tells the two ways of counting apart.
  const std::string accented = repeated("\xC3\xA9", 1001);  // "é": two bytes each
  struct Case {
    const char* name;
    std::optional<std::string> text;
    Json expected;
  };
  // The case with leading blanks fixes the order of the steps: trimming comes first. Cutting first
  // would keep three blanks and 997 letters, and trimming would then leave 997 instead of 1000.
  // The blanks written as bytes are U+3000 and U+00A0, which an ASCII-only trim would miss.
  const Case cases[] = {
      {"absent", std::nullopt, nullptr},
      {"empty", "", nullptr},
      {"only blanks, tabs and an ideographic space", " \t\n\xE3\x80\x80 ", nullptr},
      {"outer blanks go, inner ones stay", "  two  words \xC2\xA0", "two  words"},
      {"1500 characters after leading blanks", "   " + long_text, repeated("x", 1000)},
      {"cut by characters, not bytes", accented, repeated("\xC3\xA9", 1000)},
      {"exactly a thousand", repeated("y", 1000), repeated("y", 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clipped_text(c.text), c.expected);
  }
}

// The expected bytes are spelled out by hand instead of being dumped from a JSON value, so a
// change in member order, spacing or escaping changes the digest and fails here.
TEST(FlagKindContentHash, IsTheSha256OfTheCompactFourMemberObject) {
  // Quotation marks and backslashes escaped, the five short escapes, other control characters
  // as \u00xx in lower case, DEL, "/" and non-ASCII characters as they are.
  const std::string key = "ke\"y\\/";
  const std::string description = "a\b\t\n\f\r\x01\x1f\x7f \xC3\xA9";
  const std::vector<std::string> tags = {"zeta", "alpha"};
  // Inside the raw strings `\b` is a backslash and a letter, which is the escaped form. DEL and
  // "é" stand in the ordinary literal between them, so there they are real bytes. The members come
  // in alphabetical order, a missing purpose is written as null instead of being left out, and the
  // tags stay unsorted.
  const std::string expected_text = R"({"description":"a\b\t\n\f\r\u0001\u001f)"
                                    "\x7f \xC3\xA9"
                                    R"(","key":"ke\"y\\/","purpose":null,"tags":["zeta","alpha"]})";
  const auto hash = flag_kind_content_hash(key, description, std::nullopt, tags);
  EXPECT_EQ(hash, crypto::sha256_hex(expected_text));
  // SHA-256 gives 32 bytes, hence 64 digits. The search below finds nothing only if each character
  // is a digit or a lower-case letter from a to f.
  ASSERT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(FlagKindContentHash, FollowsTheClippedTextsAndTheTagOrder) {
  const std::vector<std::string> tags = {"a", "b"};
  const std::vector<std::string> reversed = {"b", "a"};
  // The description sits exactly at the limit and the purpose has outer blanks, so the variants
  // below can reach the same clipped texts from other raw ones: two blanks and 1200 letters also
  // clip to 1000 letters.
  const auto base = flag_kind_content_hash("key", repeated("d", 1000), " p ", tags);
  // Blanks around the texts and characters past the thousandth do not count.
  EXPECT_EQ(flag_kind_content_hash("key", "  " + repeated("d", 1200), "p", tags), base);
  // A blank purpose is no purpose.
  EXPECT_EQ(flag_kind_content_hash("key", "x", "   ", tags),
            flag_kind_content_hash("key", "x", std::nullopt, tags));
  // The key as stored, not trimmed; the tags in their stored order.
  EXPECT_NE(flag_kind_content_hash(" key", repeated("d", 1000), "p", tags), base);
  EXPECT_NE(flag_kind_content_hash("key", repeated("d", 1000), "p", reversed), base);
  // The other side of the limit: the thousandth character still counts, so 999 letters give
  // another hash.
  EXPECT_NE(flag_kind_content_hash("key", repeated("d", 999), "p", tags), base);
}

TEST(FlagKindInput, CarriesTheHashBesideTheFeatureAndTheTypeDoesNotCountInIt) {
  const std::vector<std::string> tags = {"checkout"};
  const auto simple = build_flag_kind_input("new-checkout", "  New checkout  ", std::nullopt, tags,
                                            db::FeatureType::Simple);
  const auto contextual = build_flag_kind_input("new-checkout", "  New checkout  ", std::nullopt,
                                                tags, db::FeatureType::Contextual);
  // The hash is asked for with the untrimmed description, as the builder was. Both clip it, so the
  // hash belongs to the text that the input shows as "New checkout".
  const auto hash = flag_kind_content_hash("new-checkout", "  New checkout  ", std::nullopt, tags);
  EXPECT_EQ(simple.dump(),
            R"({"content_hash":")" + hash +
                R"(","feature":{"description":"New checkout","feature_type":"simple",)"
                R"("key":"new-checkout","purpose":null,"tags":["checkout"]}})");
  EXPECT_EQ(contextual["content_hash"], simple["content_hash"]);
  // Setting the type back to "simple" makes the two inputs equal, which proves that the type was
  // their only difference and that the hash did not follow it.
  auto differing = contextual;
  differing["feature"]["feature_type"] = "simple";
  EXPECT_EQ(differing, simple);
}

TEST(FlagKindQuestion, OffersTheFiveKindsAndUnknownWithTheirDescriptions) {
  const auto question = flag_kind_question();
  // The question is a variant, and `get_if` gives a null pointer when it holds another
  // alternative. The assertion has to stop the test before `choice` is dereferenced.
  const auto* choice = std::get_if<ChoiceQuestion>(&question);
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(choice->instructions,
            Json("What kind of feature flag is `feature`, based on its key, description, "
                 "purpose, and tags?"));
  // The names are collected in the order the options are iterated and compared as a whole list, so
  // an added, missing or reordered option fails.
  std::vector<std::string> names;
  for (const auto& [name, description] : choice->options) {
    names.push_back(name);
    EXPECT_TRUE(description.is_string()) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"config", "experiment", "ops", "permission", "release",
                                             "unknown"}));
  EXPECT_EQ(choice->options.at("ops"),
            Json("Long-lived operational control: kill switch, circuit breaker, maintenance "
                 "mode, load shedding, or fallback toggle."));
  EXPECT_EQ(choice->options.at("unknown"),
            Json("The key, description, purpose, and tags are not enough to tell."));
}

TEST(FlagKindJudgmentQuestions, SendTheFeatureAloneAndAskOnlyTheKind) {
  // Built on a null pointer: the kind and the questions must come from the arguments alone,
  // without touching what the pointer would lead to.
  const FlagKindJudgment task(nullptr);
  EXPECT_EQ(task.kind(), JudgmentKind::FlagKind);
  const auto input =
      build_flag_kind_input("k", std::nullopt, std::nullopt, {}, db::FeatureType::Simple);
  const auto sent = task.questions(input);
  // Equality with an object of one member shows that the content hash stays behind and is not part
  // of what is sent.
  EXPECT_EQ(sent.state, Json({{"feature", input["feature"]}}));
  ASSERT_EQ(sent.questions.size(), 1u);
  EXPECT_EQ(sent.questions.at("kind"), flag_kind_question());
  // An input of another shape sends a null feature rather than failing.
  for (const Json& odd : {Json(nullptr), Json("text"), Json({{"content_hash", "x"}})}) {
    EXPECT_EQ(task.questions(odd).state, Json({{"feature", nullptr}})) << odd.dump();
  }
}

ChoiceAnswer choice(std::string picked, double confidence,
                    std::map<std::string, double> probabilities = {}) {
  return ChoiceAnswer{.choice = std::move(picked),
                      .probabilities = std::move(probabilities),
                      .confidence = confidence};
}

TEST(FlagKindFromAnswers, NeedsAConfidentChoiceOfAnOfferedKind) {
  // Each ordered comparison with NaN is false, so a bar written as "reject if below 0.5" would let
  // it pass. The check has to be one that NaN fails.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Answers answers;
    std::optional<db::FlagKind> expected;
  };
  const Case cases[] = {
      {"no answer", {}, std::nullopt},
      {"another question's answer only", {{"t0", choice("ops", 0.9)}}, std::nullopt},
      {"a noul answer", {{"kind", NoulAnswer{0.9}}}, std::nullopt},
      {"a score answer", {{"kind", ScoreAnswer{.score = 1, .confidence = 0.9}}}, std::nullopt},
      {"exactly 0.5 is enough", {{"kind", choice("ops", 0.5)}}, db::FlagKind::Ops},
      {"0.49 is not", {{"kind", choice("ops", 0.49)}}, std::nullopt},
      {"a confidence that is no number", {{"kind", choice("ops", nan)}}, std::nullopt},
      {"unknown, however confident", {{"kind", choice("unknown", 0.9)}}, std::nullopt},
      {"letter case counts", {{"kind", choice("Release", 0.9)}}, std::nullopt},
      {"a choice not offered", {{"kind", choice("feature", 0.9)}}, std::nullopt},
      {"each kind", {{"kind", choice("permission", 1)}}, db::FlagKind::Permission},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = kind_from_answers(c.answers);
    // Stops on a mismatch, so that `*c.expected` below is read only when there is an expected
    // kind.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(found->kind, *c.expected);
    }
  }
}

TEST(FlagKindFromAnswers, KeepsOnlyTheProbabilitiesOfOfferedOptions) {
  const Answers answers = {
      {"kind", choice("config", 0.5, {{"config", 0.5}, {"unknown", 0.3}, {"banana", 0.2}})}};
  // "banana" is dropped and the rest is not rescaled: 0.5 and 0.3 stay as they are although they
  // now sum to 0.8. "unknown" stays because it was offered, even though it can never be the kind
  // found.
  EXPECT_EQ(kind_from_answers(answers),
            (FlagKindFinding{.kind = db::FlagKind::Config,
                             .probabilities = {{"config", 0.5}, {"unknown", 0.3}},
                             .confidence = 0.5}));
}

TEST(FlagKindDerive, RecordsConfidenceAndProbabilitiesEvenWithoutAKind) {
  const FlagKindJudgment task(nullptr);
  // Infinity passes the 0.5 bar, unlike NaN, so its case still yields the kind "release" while the
  // confidence and the probability are recorded as null.
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Answers answers;
    Json expected;
  };
  // The three members are present in each result. Without a usable choice answer they are null,
  // null and an empty object. With one, the confidence is kept even when the kind is refused, as
  // 0.49 is below.
  const Case cases[] = {
      {"unknown with 0.9",
       {{"kind", choice("unknown", 0.9, {{"unknown", 0.9}, {"ops", 0.1}})}},
       {{"confidence", 0.9},
        {"kind", nullptr},
        {"probabilities", {{"ops", 0.1}, {"unknown", 0.9}}}}},
      {"ops with exactly 0.5",
       {{"kind", choice("ops", 0.5, {{"ops", 0.5}})}},
       {{"confidence", 0.5}, {"kind", "ops"}, {"probabilities", {{"ops", 0.5}}}}},
      {"below the bar",
       {{"kind", choice("release", 0.49)}},
       {{"confidence", 0.49}, {"kind", nullptr}, {"probabilities", Json::object()}}},
      {"names outside the question and numbers that are not finite",
       {{"kind", choice("release", infinity, {{"release", infinity}, {"other", 0.5}})}},
       {{"confidence", nullptr}, {"kind", "release"}, {"probabilities", {{"release", nullptr}}}}},
      {"no kind answer",
       {},
       {{"confidence", nullptr}, {"kind", nullptr}, {"probabilities", Json::object()}}},
      {"not a choice answer",
       {{"kind", NoulAnswer{1}}},
       {{"confidence", nullptr}, {"kind", nullptr}, {"probabilities", Json::object()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The dumped texts are compared, not the values, so what counts is the JSON as it would be
    // written, where a number that is not finite appears as null.
    EXPECT_EQ(task.derive(Json::object(), c.answers).dump(), c.expected.dump());
  }
}

}  // namespace
}  // namespace quorvel::logic::judgment::flag_kind_test
