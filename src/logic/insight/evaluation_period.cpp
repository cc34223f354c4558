/*
 * Maps words to periods through one table: the request parser upper-cases its text and hands it to
 * the exact-match stream parser, so a word added to the table is accepted by both.
 */
#include "logic/insight/evaluation_period.hpp"

#include <array>
#include <string>
#include <utility>

#include "core/unicode_case.hpp"

namespace quorvel::logic {
namespace {

struct PeriodWords {
  EvaluationPeriod period;
  std::array<std::string_view, 3> words;
};

// Keep the words in upper case: parse_evaluation_period looks up upper-cased text, so it could
// never match a lower-case entry.
constexpr std::array<PeriodWords, 3> kPeriodWords = {{
    {EvaluationPeriod::Hours24, {"PERIOD_24H", "H24", "24H"}},
    {EvaluationPeriod::Days7, {"PERIOD_7D", "D7", "7D"}},
    {EvaluationPeriod::Days30, {"PERIOD_30D", "D30", "30D"}},
}};

}  // namespace

Result<EvaluationPeriod> parse_evaluation_period(std::string_view text) {
  // Upper-cased by the full Unicode mapping: the dotless "ı" of "perıod_7d" becomes an I.
  if (const auto period = parse_stream_period(text::unicode_upper(text))) return *period;
  return std::unexpected(ServiceError::invalid_input(std::string(kEvaluationPeriodRefusal)));
}

std::optional<EvaluationPeriod> parse_stream_period(std::string_view text) {
  for (const auto& [period, words] : kPeriodWords) {
    for (const auto word : words) {
      if (text == word) return period;
    }
  }
  return std::nullopt;
}

std::chrono::seconds period_length(EvaluationPeriod period) {
  switch (period) {
    case EvaluationPeriod::Hours24:
      return std::chrono::hours(24);
    case EvaluationPeriod::Days7:
      return std::chrono::days(7);
    case EvaluationPeriod::Days30:
      return std::chrono::days(30);
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer.
  return std::chrono::days(7);
}

}  // namespace quorvel::logic
