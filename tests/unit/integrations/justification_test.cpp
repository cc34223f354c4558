// The justification judgment's pure parts: the reason kinds and their texts, the reference rule
// (ticket keys, links, numbered references, incident numbers, with Unicode word boundaries and
// digits), the questions built from a stored input, and the verdict derived from the answers.
#include "logic/judgment/justification.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quorvel::logic::judgment::justification_test {
namespace {

// Text and kind must lead back to each other, and the action of a kind may not be empty.
TEST(ReasonKinds, ReadExactlyTheirSevenTexts) {
  // Listed by hand: a kind added to the enum is not covered until it is added here as well.
  const ReasonKind all[] = {ReasonKind::EmergencyDisable, ReasonKind::EmergencyEnable,
                            ReasonKind::FreezeOverride,   ReasonKind::ScheduledChange,
                            ReasonKind::ArchiveCleanup,   ReasonKind::FreezeWindow,
                            ReasonKind::StageChange};
  for (auto kind : all) {
    SCOPED_TRACE(reason_kind_text(kind));
    // The parser returns a kind or an error; a result that holds an error compares unequal to any
    // kind, so a text it cannot read fails here.
    EXPECT_EQ(parse_reason_kind(reason_kind_text(kind)), kind);
    EXPECT_FALSE(reason_kind_action(kind).empty());
  }
  EXPECT_EQ(reason_kind_action(ReasonKind::EmergencyDisable),
            "Turn off a feature flag in an emergency (kill switch)");
  EXPECT_EQ(reason_kind_action(ReasonKind::StageChange),
            "Request a stage change (deploy, approve or roll back a feature flag in an "
            "environment)");
  // Near spellings are refused, whether they differ in case, use a hyphen for the underscore or
  // are empty. The error repeats the given text and lists the accepted ones.
  for (std::string_view wrong : {"Stage_Change", "stage-change", "", "rollback"}) {
    SCOPED_TRACE(wrong);
    auto parsed = parse_reason_kind(wrong);
    // The error below may be read only if parsing failed.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(),
              "unknown variant `" + std::string(wrong) +
                  "`, expected one of `emergency_disable`, `emergency_enable`, "
                  "`freeze_override`, `scheduled_change`, `archive_cleanup`, `freeze_window`, "
                  "`stage_change`");
  }
}

TEST(JustificationRule, AcceptsReasonsThatCiteAReference) {
  const struct {
    std::string_view text;
    bool accepted;
  } cases[] = {
      // Ticket keys: a capital, then capitals or digits, a hyphen, digits, as a whole word.
      {"Fixes OPS-1234 in checkout", true},
      {"ops-1234", false},
      {"A-1", false},
      {"AB-1", true},
      {"A1-22", true},
      {"(OPS-9)", true},
      {"XOPS-12", true},
      {"aOPS-12", false},
      {"OPS-12a", false},
      {"OPS-12_", false},
      {"OPS-", false},
      {"OPS-x1", false},
      {"éOPS-12", false},  // an accented letter is a word character: no boundary before O
      {"OPS-12é", false},
      {"OPS-١٢", true},   // Arabic-Indic digits are digits
      {"ÖPS-12", false},  // only ASCII capitals start a key
      // Links: http:// or https:// and at least one character that is not white space.
      {"see https://jira.example.com/browse/X", true},
      {"see http://x", true},
      {"http:// and nothing", false},
      {"https://\u00A0", false},  // a no-break space is white space
      {"https:/x", false},
      {"ftp://host", false},
      {"httpss://x", false},
      {"prefixhttps://x", true},
      // Numbered references: # and a digit.
      {"fixes #42", true},
      {"#1", true},
      {"# 1", false},
      {"#", false},
      {"issue#7", true},
      {"#٣", true},
      // Incident numbers: INC and digits, as a whole word.
      {"INC0012345", true},
      {"after INC7.", true},
      {"INC12a", false},
      {"XINC12", false},
      {"inc12", false},
      {"INC", false},
      // Nothing of the kind.
      {"", false},
      {"   ", false},
      {"urgent fix", false},
      {"release train 12", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(justification_rule_check(c.text), c.accepted);
    // Surrounding white space changes nothing.
    EXPECT_EQ(justification_rule_check("  \t" + std::string(c.text) + "\n "), c.accepted);
  }
}

TEST(JustificationRule, BytesThatAreNotUtf8StandForNoWordCharacter) {
  // If the stray bytes counted as letters, the key would have no word boundary on either side and
  // be refused.
  EXPECT_TRUE(justification_rule_check("\xFFOPS-12\xFF"));
  // A broken character takes only its own byte: the reference after it is still read.
  EXPECT_TRUE(justification_rule_check("\xC3#1"));
  // The bad byte still separates # from the digit. The literal is in two pieces because a hex
  // escape takes all hex digits that follow, and would swallow the 1.
  EXPECT_FALSE(
      justification_rule_check("#\xC3"
                               "1"));
  // It is a character, and no white space: it completes a link.
  EXPECT_TRUE(justification_rule_check("https://\xE2\x80"));
}

// A candidate that fails must not end the search, nor hide a reference further on.
TEST(JustificationRule, AReferenceAfterALongNearMissIsFound) {
  const std::string capitals(5000, 'A');
  EXPECT_FALSE(justification_rule_check(capitals));
  // There is no upper limit at this length: all 5000 capitals and the added digits form one key.
  EXPECT_TRUE(justification_rule_check(capitals + "-1"));
  EXPECT_TRUE(justification_rule_check(capitals + " BC-1"));
  // After the space only one letter precedes the hyphen, and the long run before it has no hyphen
  // of its own.
  EXPECT_FALSE(justification_rule_check(capitals + " B-1"));
  // The x directly after the digit takes away the closing word boundary, however long the key is.
  EXPECT_FALSE(justification_rule_check(capitals + "B-1x"));
  std::string near_misses;
  for (int i = 0; i < 1000; ++i) near_misses += "INC# http:// ";
  EXPECT_FALSE(justification_rule_check(near_misses));
  EXPECT_TRUE(justification_rule_check(near_misses + "INC1"));
}

TEST(JustificationQuestions, StateAndTwoYesNoQuestions) {
  const auto asked = build_justification_questions("Do it", std::string("checkout"), "because");
  EXPECT_EQ(asked.state,
            (Json{{"action", "Do it"}, {"feature_key", "checkout"}, {"reason", "because"}}));
  // Checks the written form as well, since the comparison of values above does not depend on
  // member order.
  EXPECT_EQ(asked.state.dump(),
            R"({"action":"Do it","feature_key":"checkout","reason":"because"})");
  // The number is fixed, so a third question cannot be added without changing this test.
  ASSERT_EQ(asked.questions.size(), 2u);
  const auto& cause = std::get<NoulQuestion>(asked.questions.at("concrete_cause"));
  EXPECT_EQ(cause.instructions,
            "Does `reason` state a specific cause or purpose for `action`, such as an incident, "
            "a bug, a ticket, customer impact, a release plan, or a deadline?");
  // The criteria are optional and must be present before they are read.
  ASSERT_TRUE(cause.criteria);
  EXPECT_EQ(cause.criteria->when_false,
            "The reason is generic, contains no facts, or only repeats the action.");
  // The instructions are a JSON value, and dump() writes a text with its outer quotes and with the
  // inner ones escaped, hence the backslashes expected below.
  const auto& placeholder = std::get<NoulQuestion>(asked.questions.at("placeholder_text"));
  EXPECT_EQ(placeholder.instructions.dump(),
            R"("Is `reason` placeholder or filler text with no information, such as \"test\", )"
            R"(\"asdf\", \"n/a\", \"urgent\", \"fix\", or \"as requested\"?")");
  ASSERT_TRUE(placeholder.criteria);
  EXPECT_EQ(placeholder.criteria->when_true, "The reason is placeholder or filler text.");
  EXPECT_EQ(build_justification_questions("Do it", std::nullopt, "x").state["feature_key"],
            nullptr);
}

// A stored input never makes this step fail. An unreadable kind falls back to a general action, a
// key of the wrong type to null and a reason of the wrong type to an empty text; an array in place
// of the object gets all three.
TEST(JustificationQuestions, AStoredInputIsReadLeniently) {
  // The null argument is enough because the test calls nothing but questions().
  const JustificationJudgment task(nullptr);
  const struct {
    Json input;
    Json state;
  } cases[] = {
      {Json{{"reason_kind", "freeze_window"}, {"feature_key", nullptr}, {"reason", "window"}},
       Json{{"action", "Create or change a change-freeze window that blocks feature flag changes"},
            {"feature_key", nullptr},
            {"reason", "window"}}},
      {Json{{"reason_kind", "archive_cleanup"}, {"feature_key", "old"}, {"reason", "gone"}},
       Json{{"action", "Archive a feature flag that is no longer needed, and describe its cleanup"},
            {"feature_key", "old"},
            {"reason", "gone"}}},
      // A kind that cannot be read, a key that is no text, a reason that is no text.
      {Json{{"reason_kind", "rollback"}, {"feature_key", 5}, {"reason", 7}},
       Json{{"action", "Change a feature flag"}, {"feature_key", nullptr}, {"reason", ""}}},
      {Json{{"reason_kind", 6}},
       Json{{"action", "Change a feature flag"}, {"feature_key", nullptr}, {"reason", ""}}},
      {Json::array(),
       Json{{"action", "Change a feature flag"}, {"feature_key", nullptr}, {"reason", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    const auto asked = task.questions(c.input);
    EXPECT_EQ(asked.state, c.state);
    EXPECT_EQ(asked.questions.size(), 2u);
  }
}

// Takes the placeholder value first and the cause second. A nullopt leaves the answer out
// altogether, which is not the same as an answer of zero.
Answers answers(std::optional<double> placeholder, std::optional<double> cause) {
  Answers given;
  if (placeholder) given.emplace("placeholder_text", NoulAnswer{*placeholder});
  if (cause) given.emplace("concrete_cause", NoulAnswer{*cause});
  return given;
}

// A placeholder value from 0.6 up and a cause value below 0.4 each add a hint, in that order, and
// one hint is enough for "weak". The probability is the cause value: 0.5 if there is no such
// answer, and null if it is NaN. NaN adds no hint on either side.
TEST(JustificationVerdict, HintsAndVerdictFollowTheAnswers) {
  const std::string placeholder_hint(kPlaceholderHint);
  const std::string cause_hint(kMissingCauseHint);
  const struct {
    Answers given;
    std::string_view verdict;
    Json probability;
    std::vector<std::string> hints;
  } cases[] = {
      {answers(0.6, 0.9), "weak", 0.9, {placeholder_hint}},
      {answers(0.59, 0.39), "weak", 0.39, {cause_hint}},
      {answers(0.8, 0.1), "weak", 0.1, {placeholder_hint, cause_hint}},
      {answers(std::nullopt, 0.4), "ok", 0.4, {}},
      {answers(0.1, std::nullopt), "ok", 0.5, {}},
      {answers(std::nullopt, std::nullopt), "ok", 0.5, {}},
      {answers(std::nan(""), std::nan("")), "ok", nullptr, {}},
  };
  for (const auto& c : cases) {
    const Json verdict = derive_justification_verdict(c.given);
    SCOPED_TRACE(verdict.dump());
    EXPECT_EQ(verdict, (Json{{"hints", c.hints},
                             {"probability", c.probability},
                             {"source", "model"},
                             {"verdict", c.verdict}}));
  }
}

// Read as numbers, the score of 1 would pass the placeholder limit and give a hint. An answer of
// another kind is instead treated like a missing one: no hints and 0.5.
TEST(JustificationVerdict, AnswersOfAnotherFormAreNotRead) {
  const Answers mistyped{
      {"placeholder_text", ScoreAnswer{.score = 1, .confidence = 1}},
      {"concrete_cause", ChoiceAnswer{.choice = "no", .confidence = 1}},
  };
  EXPECT_EQ(
      derive_justification_verdict(mistyped),
      (Json{
          {"hints", Json::array()}, {"probability", 0.5}, {"source", "model"}, {"verdict", "ok"}}));
  // The verdict given by the rule has no hints and no probability, so readers cannot count on
  // those members.
  EXPECT_EQ(rule_justification_verdict(), (Json{{"source", "rule"}, {"verdict", "ok"}}));
}

}  // namespace
}  // namespace quorvel::logic::judgment::justification_test
