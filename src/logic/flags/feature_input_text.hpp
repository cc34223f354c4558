// The descriptive texts of a flag as the feature service stores them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::logic {

// The text trimmed of Unicode white space at both ends; none when nothing is left.
std::optional<std::string> normalize_optional_text(std::string_view text);

// Each tag trimmed of Unicode white space and lower-cased with the full Unicode mapping (so
// "STRASSE" and "Straße" stay apart, "ΟΔΟΣ" becomes "οδος" with its final sigma); empty tags
// dropped; the rest sorted by their UTF-8 bytes, each once.
std::vector<std::string> normalize_tags(std::span<const std::string> tags);

// `text` lower-cased with the full Unicode mapping of the root locale (no language's special
// rules). Expects UTF-8; a malformed sequence becomes U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace quorvel::logic
