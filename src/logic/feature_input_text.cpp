/*
 * Brings free text and tag lists into one canonical form, so that inputs differing only in outer
 * whitespace, or for tags also in letter case, order or repetition, come out equal.
 */
#include "logic/feature_input_text.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/text.hpp"

namespace quorvel::logic {
namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
// comparison.
bool is_ascii_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::optional<std::string> normalize_optional_text(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string unicode_lower(std::string_view text) {
  // ASCII letters lower-case to ASCII letters in every mapping; most tags need no more.
  if (is_ascii_text(text)) return text::to_lower_ascii(text);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

// Trimming and lower-casing come before sorting, and sorting before unique, which drops only
// adjacent equals: {" Beta", "alpha", "beta", ""} gives {"alpha", "beta"}.
std::vector<std::string> normalize_tags(std::span<const std::string> tags) {
  std::vector<std::string> normalized;
  normalized.reserve(tags.size());
  for (const auto& tag : tags) {
    const std::string_view trimmed = text::trim(tag);
    if (trimmed.empty()) continue;
    normalized.push_back(unicode_lower(trimmed));
  }
  // std::string compares its characters as unsigned bytes: UTF-8 byte order.
  std::ranges::sort(normalized);
  const auto duplicates = std::ranges::unique(normalized);
  normalized.erase(duplicates.begin(), duplicates.end());
  return normalized;
}

}  // namespace quorvel::logic
