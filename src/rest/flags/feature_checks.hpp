// Checks the flag and pipeline handlers run on a request before anything is written.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "logic/flags/stage_list_checks.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

// The stage list rules live with the logic, which rollout templates check too.
using logic::ID;
using logic::require_nonempty_list;
using logic::StageSlot;
using logic::validate_unique_stages;

// Any textual UUID form (simple, hyphenated, braced, urn:uuid:, either letter case) written
// hyphenated in lower case; anything else is InvalidInput "invalid dependency id".
std::expected<std::string, ApiError> parse_dependency_id(std::string_view text);

}  // namespace quorvel::rest
