// The period words of the recent-window endpoints: the nine accepted spellings in any letter
// case, and everything else refused with one message.
#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

#include "logic/insight/evaluation_period.hpp"

namespace quorvel::logic::evaluation_period_test {
namespace {

struct Accepted {
  std::string_view word;
  EvaluationPeriod period;
};

TEST(EvaluationPeriodWords, AcceptsEveryWordInAnyLetterCase) {
  const Accepted cases[] = {
      {"PERIOD_24H", EvaluationPeriod::Hours24}, {"H24", EvaluationPeriod::Hours24},
      {"24H", EvaluationPeriod::Hours24},        {"24h", EvaluationPeriod::Hours24},
      {"PERIOD_7D", EvaluationPeriod::Days7},    {"period_7d", EvaluationPeriod::Days7},
      {"D7", EvaluationPeriod::Days7},           {"d7", EvaluationPeriod::Days7},
      {"7d", EvaluationPeriod::Days7},           {"Period_30d", EvaluationPeriod::Days30},
      {"D30", EvaluationPeriod::Days30},         {"30D", EvaluationPeriod::Days30},
  };
  for (const auto& [word, period] : cases) {
    auto parsed = parse_evaluation_period(word);
    ASSERT_TRUE(parsed.has_value()) << word;
    EXPECT_EQ(*parsed, period) << word;
  }
  // Upper-casing follows Unicode, where the dotless i becomes an I.
  EXPECT_EQ(parse_evaluation_period("per\u0131od_7d").value_or(EvaluationPeriod::Hours24),
            EvaluationPeriod::Days7);
}

TEST(EvaluationPeriodWords, RefusesAnythingElseWithOneMessage) {
  // Nothing is trimmed, and no other length is known.
  for (const std::string_view word : {" 7D", "7D ", "7 D", "1D", "PERIOD_1H", "", "7", "PERIOD-7D",
                                      "7DD", "24HOURS", "PER\u0130OD_7D", "\uff17D"}) {
    auto parsed = parse_evaluation_period(word);
    ASSERT_FALSE(parsed.has_value()) << '"' << word << '"';
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(parsed.error().text(), "period must be PERIOD_24H, PERIOD_7D, or PERIOD_30D");
  }
}

TEST(EvaluationPeriodWords, LengthsAreTheirSeconds) {
  EXPECT_EQ(period_length(EvaluationPeriod::Hours24), std::chrono::seconds(86400));
  EXPECT_EQ(period_length(EvaluationPeriod::Days7), std::chrono::seconds(604800));
  EXPECT_EQ(period_length(EvaluationPeriod::Days30), std::chrono::seconds(2592000));
}

}  // namespace
}  // namespace quorvel::logic::evaluation_period_test
