// How large the context of one evaluation may be. Every condition of a stage reads the attribute
// it names, and an SDK may send whatever it likes, so the work of an evaluation grows with these;
// they lie far above what a real context holds (an id, a plan, a country, a user agent).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::evaluation {

inline constexpr std::size_t kMaxContextAttributes = 1000;
inline constexpr std::size_t kMaxAttributeNameBytes = 1024;
// For a text attribute's value and for the targeting key, which is hashed for every weighted
// split on the way.
inline constexpr std::size_t kMaxAttributeTextBytes = 16 * 1024;

// "context has more than 1000 attributes" when `attributes` passes the limit.
std::optional<std::string> context_size_refusal(std::size_t attributes);

// The refusal of one attribute whose name, or text value of `text_bytes`, is too long:
// "context attribute name is longer than 1024 bytes" / "context attribute `plan` is longer than
// 16384 bytes".
std::optional<std::string> attribute_refusal(std::string_view name, std::size_t text_bytes);

// "<field> is longer than 16384 bytes" when a targeting key of `bytes` is too long.
std::optional<std::string> targeting_key_refusal(std::string_view field, std::size_t bytes);

}  // namespace quorvel::evaluation
