// Identifier texts that the feature service's changing operations receive.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"

namespace quorvel::logic {

// Any UUID text form; anything else is InvalidInput "Invalid UUID format".
Result<Uuid> parse_feature_id_text(std::string_view text);

// In list order; the first text that is not a UUID fails the whole list as above.
Result<std::vector<Uuid>> parse_feature_id_texts(std::span<const std::string> texts);

}  // namespace quorvel::logic
