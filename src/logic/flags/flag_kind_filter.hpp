// The flag-kind filter of the flag lists, read from its word: the flag list's query parameter
// and the natural-language search's answer both name it this way.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "database/flags/feature_listing.hpp"

namespace quorvel::logic {

// Exactly "unclassified": the flags without a kind; otherwise a flag kind's word, exactly.
// Anything else is "Invalid flagKind '<text>': expected release, experiment, ops, permission,
// config, or unclassified".
std::expected<db::FlagKindFilter, std::string> parse_flag_kind_filter(std::string_view text);

}  // namespace quorvel::logic
