/*
 * Changes the case of UTF-8 text by one of two paths: pure ASCII goes to the byte-wise helpers,
 * anything else through ICU's UTF-16 strings and back.
 */
#include "core/unicode_case.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/text.hpp"

namespace quorvel::text {
namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
// comparison as ASCII.
bool is_ascii_only(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

icu::UnicodeString unicode_of(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string utf8_of(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

// ASCII letters map to ASCII letters in every mapping; most texts need no more.
std::string unicode_lower(std::string_view text) {
  if (is_ascii_only(text)) return to_lower_ascii(text);
  return utf8_of(unicode_of(text).toLower(icu::Locale::getRoot()));
}

std::string unicode_upper(std::string_view text) {
  if (is_ascii_only(text)) return to_upper_ascii(text);
  return utf8_of(unicode_of(text).toUpper(icu::Locale::getRoot()));
}

}  // namespace quorvel::text
