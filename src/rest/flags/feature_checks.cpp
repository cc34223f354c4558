/*
 * Parses a dependency id and writes it back, so that different spellings of one id become equal
 * text.
 */
#include "rest/flags/feature_checks.hpp"

#include "core/uuid.hpp"

namespace quorvel::rest {

std::expected<std::string, ApiError> parse_dependency_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return std::unexpected(ApiError::invalid_input("invalid dependency id"));
  return id->to_string();
}

}  // namespace quorvel::rest
