/*
 * Brings a flag's descriptive texts and tags to the form in which they are stored, so that blank
 * input counts as absent and equal tags meet as equal bytes.
 */
#include "logic/flags/feature_input_text.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/unicode_case.hpp"

namespace quorvel::logic {

std::optional<std::string> normalize_optional_text(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string unicode_lower(std::string_view text) { return text::unicode_lower(text); }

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
  // Only neighbouring equals are dropped, so this relies on the sort: " Beta", "beta" and "" end
  // as the single tag "beta".
  const auto duplicates = std::ranges::unique(normalized);
  normalized.erase(duplicates.begin(), duplicates.end());
  return normalized;
}

}  // namespace quorvel::logic
