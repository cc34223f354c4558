// Letter case by the full Unicode mappings of the root locale (no language's special rules), for
// rules that speak of upper- or lower-casing text rather than ASCII letters.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::text {

// Expect UTF-8; a malformed sequence becomes U+FFFD. A mapping may change the length: "ß"
// upper-cases to "SS", the long s "ſ" to "S", the dotless "ı" to "I".
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

}  // namespace quorvel::text
