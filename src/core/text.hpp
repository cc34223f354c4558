// Text helpers: UTF-8 validity, Unicode White_Space trimming, and lengths counted in
// characters (code points) where a rule speaks of characters rather than bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::text {

// Hashes text keys so that a map keyed by std::string (with std::equal_to<>) is searched with
// the string_view in hand, without copying it into a key first.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t cp);

// True for the control characters U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t cp);

bool is_valid_utf8(std::string_view s);

// The code point at `pos`, `pos` moved past it; nothing (and `pos` unmoved) for a malformed
// sequence. `pos` must be inside the text.
std::optional<char32_t> decode_code_point(std::string_view s, std::size_t& pos);

// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD, one replacement per maximal
// invalid subpart (as the URL standard's and WHATWG's decoders do); a character cut short at the
// end is one such part.
std::string replace_invalid_utf8(std::string_view bytes);
// The sequence at bytes[at] (inside the text): its length when it is a well-formed character,
// else minus the length of the maximal invalid subpart it starts (a stray byte, or a lead byte
// with the continuation bytes that still fitted it), which is replaced as one.
int utf8_sequence_at(std::string_view bytes, std::size_t at);

// Visible ASCII, spaces and tabs only: what a header value or a reason phrase may hold to be
// read or written as it is.
bool is_visible_ascii(std::string_view s);

// The text without any White_Space or control character, wherever they stand; malformed bytes
// are kept.
std::string strip_blank_and_control(std::string_view s);

// The text without any White_Space character, wherever they stand; control characters and
// malformed bytes are kept.
std::string remove_white_space(std::string_view s);

// Whether any White_Space character stands anywhere in the text (malformed bytes are looked past).
bool contains_white_space(std::string_view s);

// Removes leading and trailing Unicode White_Space. Expects valid UTF-8; invalid bytes are
// never trimmed.
std::string_view trim(std::string_view s);

// Number of code points of valid UTF-8 text.
std::size_t char_count(std::string_view s);

// The first `n` code points of `s`, cut between characters, never inside one (the whole text
// when it has no more); bytes that are not UTF-8 count one each.
std::string_view first_chars(std::string_view s, std::size_t n);

// Whether a varchar(n) column of PostgreSQL takes the text as sent: at most n characters once
// its trailing spaces are set aside, since the column drops spaces beyond its length and
// refuses anything else there.
bool fits_varchar(std::string_view s, std::size_t n);

// True when a code point is a control character other than those `allowed` lists (e.g. U+000A);
// malformed bytes are skipped.
bool contains_control_except(std::string_view s, std::u32string_view allowed = {});

// True when any code point is White_Space or a control character; malformed bytes are skipped.
bool contains_white_space_or_control(std::string_view s);

// Removes HTTP's optional white space (spaces and tabs) from both ends.
std::string_view trim_ows(std::string_view s);

// Removes every trailing '/'.
std::string_view trim_trailing_slashes(std::string_view s);

// `s` in double quotes the way a debug print of a string shows it: quotes, backslashes and
// control characters escaped, everything else as it is.
std::string debug_quote(std::string_view s);

// "123" or "+123": decimal digits only, within 64 bits; nothing otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// The value of a hexadecimal digit in either case, or -1.
int hex_digit_value(char c);

// Each "%XX" replaced by its byte (and, with `plus_is_space`, each "+" by a space, as in form
// encoding); nothing when a "%" is not followed by two hex digits. The result may hold any
// byte: checking it is the caller's business.
std::optional<std::string> percent_decode(std::string_view raw, bool plus_is_space = false);
// The same, appending to `out` (so a caller decoding in a loop can reuse one buffer); false on
// a malformed escape, with `out` holding a part of the text.
bool append_percent_decoded(std::string& out, std::string_view raw, bool plus_is_space = false);

// The application/x-www-form-urlencoded form of a name or value: ASCII letters, digits and
// "*-._" kept, a space as "+", every other byte as "%XX" (":" becomes "%3A").
std::string form_encode(std::string_view text);

std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// A text that a column holds up to `max_chars` characters of; `text` null when not given.
struct BoundedText {
  std::string_view name;
  const std::string* text;
  std::size_t max_chars;
};
// "<name> must be <max_chars> characters or fewer" for the first given text that is longer.
std::optional<std::string> first_too_long(std::initializer_list<BoundedText> texts);
// The text of an optional one, or null.
inline const std::string* given(const std::optional<std::string>& text) {
  return text ? &*text : nullptr;
}

}  // namespace quorvel::text
