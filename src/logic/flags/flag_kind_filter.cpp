/*
 * Turns the word for a flag kind into a list filter, or into an error message that quotes the
 * rejected text.
 */
#include "logic/flags/flag_kind_filter.hpp"

#include <fmt/format.h>

#include "database/flags/feature_vocabulary.hpp"

namespace quorvel::logic {

std::expected<db::FlagKindFilter, std::string> parse_flag_kind_filter(std::string_view text) {
  // Left at its defaults, the filter stands for the flags without a kind.
  if (text == "unclassified") return db::FlagKindFilter{};
  // The reader's own message is not the filter's.
  if (auto kind = db::parse_flag_kind(text)) return db::FlagKindFilter{.kind = *kind};
  return std::unexpected(fmt::format(
      "Invalid flagKind '{}': expected release, experiment, ops, permission, config, or "
      "unclassified",
      text));
}

}  // namespace quorvel::logic
