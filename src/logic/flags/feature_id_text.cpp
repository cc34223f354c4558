/*
 * Turns identifier texts into UUIDs; the list form goes through the single form, so both refuse a
 * bad text with the same error and no partial list is returned.
 */
#include "logic/flags/feature_id_text.hpp"

#include <utility>

namespace quorvel::logic {

Result<Uuid> parse_feature_id_text(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input("Invalid UUID format"));
  return *id;
}

Result<std::vector<Uuid>> parse_feature_id_texts(std::span<const std::string> texts) {
  std::vector<Uuid> ids;
  ids.reserve(texts.size());
  for (const auto& text : texts) {
    auto id = parse_feature_id_text(text);
    if (!id) return fail(std::move(id).error());
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace quorvel::logic
