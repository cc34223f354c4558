/*
 * Turns sizes over the limits into refusal texts; nullopt means accepted, and a size equal to its
 * limit still passes, so 1000 attributes are accepted and 1001 refused.
 */
#include "evaluation/context_limits.hpp"

#include <fmt/format.h>

namespace quorvel::evaluation {

std::optional<std::string> context_size_refusal(std::size_t attributes) {
  if (attributes <= kMaxContextAttributes) return std::nullopt;
  return fmt::format("context has more than {} attributes", kMaxContextAttributes);
}

std::optional<std::string> attribute_refusal(std::string_view name, std::size_t text_bytes) {
  // Checked first, so that the message below, which repeats the name, never carries one longer
  // than 1024 bytes.
  if (name.size() > kMaxAttributeNameBytes) {
    return fmt::format("context attribute name is longer than {} bytes", kMaxAttributeNameBytes);
  }
  if (text_bytes <= kMaxAttributeTextBytes) return std::nullopt;
  return fmt::format("context attribute `{}` is longer than {} bytes", name,
                     kMaxAttributeTextBytes);
}

std::optional<std::string> targeting_key_refusal(std::string_view field, std::size_t bytes) {
  if (bytes <= kMaxAttributeTextBytes) return std::nullopt;
  return fmt::format("{} is longer than {} bytes", field, kMaxAttributeTextBytes);
}

}  // namespace quorvel::evaluation
