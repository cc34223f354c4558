// Checks the flag and pipeline handlers run on a request before anything is written.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "rest/error.hpp"

namespace quorvel::rest {

// Any textual UUID form (simple, hyphenated, braced, urn:uuid:, either letter case) written
// hyphenated in lower case; anything else is InvalidInput "invalid dependency id".
std::expected<std::string, ApiError> parse_dependency_id(std::string_view text);

}  // namespace quorvel::rest
