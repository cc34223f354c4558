// Standard Base64 (alphabet "A-Z a-z 0-9 + /", "=" padding) with a strict decoder: every
// text has exactly one accepted spelling, so a value cannot be altered without changing
// what it decodes to, and look-alike forms (URL-safe, unpadded, padded with stray bits)
// are refused instead of being guessed at.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::crypto {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// The decoded bytes, or nullopt when the text is not canonical standard Base64: a length
// that is not a multiple of 4, a character outside the alphabet (white space included),
// "=" anywhere but the last one or two places, or non-zero unused bits before the padding.
// The empty text decodes to no bytes.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe Base64 ("-" and "_" in place of "+" and "/") without padding, as tokens carry it.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// The decoded bytes, or nullopt when the text is not canonical unpadded URL-safe Base64: a
// length that leaves one character over, a character outside the alphabet ("=" included), or
// non-zero unused bits in the last character.
std::optional<std::string> base64url_decode(std::string_view text);

// The length of the text that encodes `byte_count` bytes.
constexpr std::size_t base64_encoded_size(std::size_t byte_count) {
  return (byte_count + 2) / 3 * 4;
}

}  // namespace quorvel::crypto
