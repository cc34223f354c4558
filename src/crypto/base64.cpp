/*
 * Converts between bytes and base64 text in two forms, the standard alphabet with padding and the
 * URL alphabet without. The encoders pack three bytes into a 24-bit group and cut it into four
 * 6-bit digits; the decoders look each digit up in a table built at compile time and reverse the
 * packing. A short last group is aligned to the top of the 24 bits in both directions. Both
 * decoders return nothing for malformed text, never a partial result.
 */
#include "crypto/base64.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

namespace quorvel::crypto {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Digit values end at 63, so this marker cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kDecodeTable = make_decode_table(kAlphabet);
constexpr auto kUrlDecodeTable = make_decode_table(kUrlAlphabet);

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(base64_encoded_size(bytes.size()));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits need two digits, the second ending in four zero bits: "M" gives 19 and 16,
    // "TQ==".
    std::uint32_t group = bytes[i] << 16;
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += "==";
  } else if (rest == 2) {
    // Sixteen bits need three digits, the last ending in two zero bits: "Ma" gives "TWE=".
    std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Empty text decodes to an empty string, which is a success and differs from nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // Text that is not empty has at least four characters here, so the index cannot wrap.
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  std::string out;
  // This is the most the text can decode to, so the string does not reallocate and leave a copy in
  // a freed buffer that refuse could not reach.
  out.reserve(text.size() / 4 * 3);
  // The text may be a sealed secret's plaintext: what was decoded before a bad digit or bad
  // padding is wiped, as the callers wipe a decoded secret.
  const auto refuse = [&out]() -> std::optional<std::string> {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  };
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Padding shortens the last group only. In "====" just two characters count as padding, so the
    // first '=' is looked up as a digit and refused.
    std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < digits; ++j) {
      std::uint8_t value = kDecodeTable[static_cast<unsigned char>(text[i + j])];
      if (value == kInvalid) return refuse();  // also catches '=' before the padding
      group = (group << 6) | value;
    }
    // Moves a short group up so that its first byte lies in bits 16 to 23. "TQ==" gives 0x4D0,
    // shifted to 0x4D0000; "TR==" gives 0x4D1000, whose leftover bit makes the check below refuse
    // it.
    group <<= 6 * (4 - digits);
    // The bits that the padding stands in for must be zero, or two texts would decode alike.
    if (padding == 1 && last && (group & 0xFF) != 0) return refuse();
    if (padding == 2 && last && (group & 0xFFFF) != 0) return refuse();
    out += static_cast<char>((group >> 16) & 0xFF);
    if (digits > 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (digits > 3) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The exact length, 4n / 3 rounded up: 1, 2, 3 and 4 bytes give 2, 3, 4 and 6 digits.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kUrlAlphabet[(group >> 18) & 0x3F];
    out += kUrlAlphabet[(group >> 12) & 0x3F];
    out += kUrlAlphabet[(group >> 6) & 0x3F];
    out += kUrlAlphabet[group & 0x3F];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t group = bytes[i] << 16;
    out += kUrlAlphabet[(group >> 18) & 0x3F];
    out += kUrlAlphabet[(group >> 12) & 0x3F];
  } else if (rest == 2) {
    std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kUrlAlphabet[(group >> 18) & 0x3F];
    out += kUrlAlphabet[(group >> 12) & 0x3F];
    out += kUrlAlphabet[(group >> 6) & 0x3F];
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A lone character in the last group carries only six bits: no byte can end there.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  // Full groups give three bytes each, and a tail of two or three digits adds one or two, so seven
  // digits need five bytes.
  out.reserve(text.size() / 4 * 3 + 2);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::size_t digits = std::min<std::size_t>(4, text.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < digits; ++j) {
      std::uint8_t value = kUrlDecodeTable[static_cast<unsigned char>(text[i + j])];
      // '=' is not in the URL alphabet, so padded text is refused here.
      if (value == kInvalid) return std::nullopt;
      group = (group << 6) | value;
    }
    // A full group shifts by 0; two digits shift by 12 and three by 6, leaving the unused bits at
    // the bottom for the checks.
    group <<= 6 * (4 - digits);
    // Unused low bits must be zero, so that each byte string has exactly one spelling.
    if (digits == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    if (digits == 3 && (group & 0xFF) != 0) return std::nullopt;
    out += static_cast<char>((group >> 16) & 0xFF);
    // A group of d digits yields d − 1 bytes; the zeros shifted in are not written out.
    if (digits > 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (digits > 3) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

}  // namespace quorvel::crypto
