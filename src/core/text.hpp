// Text helpers: UTF-8 validity, Unicode White_Space trimming, and lengths counted in
// characters (code points) where a rule speaks of characters rather than bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::text {

// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t cp);

// True for the control characters U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t cp);

bool is_valid_utf8(std::string_view s);

// Removes leading and trailing Unicode White_Space. Expects valid UTF-8; invalid bytes are
// never trimmed.
std::string_view trim(std::string_view s);

// Number of code points of valid UTF-8 text.
std::size_t char_count(std::string_view s);

// True when any code point is White_Space or a control character; malformed bytes are skipped.
bool contains_white_space_or_control(std::string_view s);

// Removes every trailing '/'.
std::string_view trim_trailing_slashes(std::string_view s);

// `s` in double quotes the way a debug print of a string shows it: quotes, backslashes and
// control characters escaped, everything else as it is.
std::string debug_quote(std::string_view s);

// The value of a hexadecimal digit in either case, or -1.
int hex_digit_value(char c);

std::string to_lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace quorvel::text
