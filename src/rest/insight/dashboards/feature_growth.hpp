// GET /api/v1/metrics/feature-growth: how many flags each team created per day, week or month
// of a window, with each team's running total.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

// The bucket word when `text` is exactly "day", "week" or "month" (no trimming, no case
// folding): only these ever reach the growth statement.
std::optional<std::string_view> growth_interval_word(std::string_view text);

std::vector<http::Route> feature_growth_routes();

}  // namespace quorvel::rest
