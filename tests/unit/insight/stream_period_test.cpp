// The live stream's reading of the period words: the nine words exactly as written, nothing
// folded or trimmed.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "logic/insight/evaluation_period.hpp"

namespace quorvel::logic::stream_period_test {
namespace {

// Each row is compared as a whole optional, so one assertion covers acceptance with the right
// period and refusal as std::nullopt. Among the refused words, "7d" differs from an accepted one
// only in case and " 7D" only by a space, while "1D" is well formed but names a length that is not
// offered.
TEST(StreamPeriodWords, AcceptsOnlyTheExactWords) {
  struct Case {
    std::string_view word;
    std::optional<EvaluationPeriod> period;
  };
  const Case cases[] = {
      {"PERIOD_24H", EvaluationPeriod::Hours24},
      {"H24", EvaluationPeriod::Hours24},
      {"24H", EvaluationPeriod::Hours24},
      {"PERIOD_7D", EvaluationPeriod::Days7},
      {"D7", EvaluationPeriod::Days7},
      {"7D", EvaluationPeriod::Days7},
      {"PERIOD_30D", EvaluationPeriod::Days30},
      {"D30", EvaluationPeriod::Days30},
      {"30D", EvaluationPeriod::Days30},
      {"7d", std::nullopt},
      {"period_7d", std::nullopt},
      {" 7D", std::nullopt},
      {"7D ", std::nullopt},
      {"", std::nullopt},
      {"1D", std::nullopt},
  };
  // The quotes in the failure message keep the empty word and the words with outer spaces
  // readable.
  for (const Case& c : cases)
    EXPECT_EQ(parse_stream_period(c.word), c.period) << '"' << c.word << '"';
}

}  // namespace
}  // namespace quorvel::logic::stream_period_test
