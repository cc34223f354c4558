// The period words of the read endpoints that take a recent window instead of two instants
// (`timePeriod`, `period`): 24 hours, 7 days or 30 days. The caller reads the clock once and
// uses the window from that instant minus the period's length up to it.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace quorvel::logic {

enum class EvaluationPeriod { Hours24, Days7, Days30 };

inline constexpr std::string_view kEvaluationPeriodRefusal =
    "period must be PERIOD_24H, PERIOD_7D, or PERIOD_30D";

// "PERIOD_24H", "H24", "24H"; "PERIOD_7D", "D7", "7D"; "PERIOD_30D", "D30", "30D", in any
// letter case (by the full Unicode mapping) and untrimmed. Anything else is InvalidInput with
// kEvaluationPeriodRefusal.
Result<EvaluationPeriod> parse_evaluation_period(std::string_view text);

// The live stream's reading of the same words: byte for byte, no case folding and no trimming.
// Anything else is none (the stream answers "invalid period").
std::optional<EvaluationPeriod> parse_stream_period(std::string_view text);

std::chrono::seconds period_length(EvaluationPeriod period);

}  // namespace quorvel::logic
