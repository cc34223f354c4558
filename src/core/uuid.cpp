#include "core/uuid.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "core/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel {
namespace {

bool is_uuid_char(char c) { return c == '-' || text::hex_digit_value(c) >= 0; }

// The whole character that starts at `index`, so that the message stays valid UTF-8 (it ends
// up in JSON answers); a byte that starts no valid character shows as U+FFFD.
std::string_view character_at(std::string_view text, std::size_t index) {
  const auto lead = static_cast<unsigned char>(text[index]);
  std::size_t length = lead < 0x80             ? 1
                       : (lead & 0xE0) == 0xC0 ? 2
                       : (lead & 0xF0) == 0xE0 ? 3
                       : (lead & 0xF8) == 0xF0 ? 4
                                               : 0;
  if (length == 0 || index + length > text.size() ||
      !text::is_valid_utf8(text.substr(index, length))) {
    return "\uFFFD";
  }
  return text.substr(index, length);
}

std::string invalid_character(std::string_view text, std::size_t index, std::size_t offset) {
  return fmt::format(
      "invalid character: expected an optional prefix of `urn:uuid:` followed by "
      "[0-9a-fA-F-], found `{}` at {}",
      character_at(text, index), index + offset + 1);
}

// Reads 2*N hex digits into bytes; the caller has checked every character.
void read_hex(std::string_view hex, Uuid::Bytes& out) {
  for (std::size_t i = 0; i < 16; ++i) {
    out[i] = static_cast<std::uint8_t>(text::hex_digit_value(hex[2 * i]) << 4 |
                                       text::hex_digit_value(hex[2 * i + 1]));
  }
}

// Hex digit values by byte, -1 for every other byte: the hyphenated reader below runs for every
// id read from storage, so it looks digits up rather than testing ranges.
constexpr std::array<std::int8_t, 256> kHexDigitValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int c = 0; c < 10; ++c) values['0' + c] = static_cast<std::int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    values['a' + c] = static_cast<std::int8_t>(10 + c);
    values['A' + c] = static_cast<std::int8_t>(10 + c);
  }
  return values;
}();

// The hyphenated form, which every stored and written id takes: 8-4-4-4-12 hex digits. False
// for anything else, which the general reader then takes apart (and words the failure of).
bool read_hyphenated(std::string_view text, Uuid::Bytes& out) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return false;
  }
  std::size_t at = 0;
  for (auto& byte : out) {
    if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
    const int high = kHexDigitValues[static_cast<unsigned char>(text[at])];
    const int low = kHexDigitValues[static_cast<unsigned char>(text[at + 1])];
    if (high < 0 || low < 0) return false;
    byte = static_cast<std::uint8_t>(high << 4 | low);
    at += 2;
  }
  return true;
}

}  // namespace

Uuid Uuid::v4() {
  Bytes bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without randomness no identifier can be promised unique; nothing sensible can go on.
    std::abort();
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  if (Bytes bytes{}; read_hyphenated(text, bytes)) return Uuid(bytes);
  std::size_t offset = 0;
  std::string_view body = text;
  if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
    offset = 9;
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
    offset = 1;
  }

  for (std::size_t i = 0; i < body.size(); ++i) {
    if (!is_uuid_char(body[i])) return std::unexpected(invalid_character(body, i, offset));
  }

  Bytes bytes{};
  if (body.size() == 32 && body.find('-') == std::string_view::npos) {
    read_hex(body, bytes);
    return Uuid(bytes);
  }
  if (body.find('-') == std::string_view::npos) {
    return std::unexpected(
        fmt::format("invalid length: expected length 32 for simple format, found {}", body.size()));
  }

  static constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
  std::size_t groups = 1;
  for (char c : body) groups += c == '-';
  if (groups != 5) {
    return std::unexpected(fmt::format("invalid group count: expected 5, found {}", groups));
  }
  std::string hex;
  std::size_t start = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    std::size_t end = body.find('-', start);
    if (end == std::string_view::npos) end = body.size();
    std::size_t length = end - start;
    if (length != kGroupLengths[g]) {
      return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}",
                                         g, kGroupLengths[g], length));
    }
    hex.append(body.substr(start, length));
    start = end + 1;
  }
  read_hex(hex, bytes);
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kDigits[bytes_[i] >> 4];
    out[at++] = kDigits[bytes_[i] & 0x0F];
  }
  return out;
}

// Asked on every evaluate call, whose request names its environment by id.
bool Uuid::is_canonical_text(std::string_view text) {
  if (text.size() != 36) return false;
#if defined(__SSE2__)
  // Sixteen bytes at a time, at 0, 16 and 20: each a hyphen where the form has one and a
  // digit everywhere else.
  const auto hyphens_and_digits = [&](std::size_t at, unsigned hyphens) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    const auto within = [&](char low, char high) {
      return _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(static_cast<char>(low - 1))),
                           _mm_cmplt_epi8(bytes, _mm_set1_epi8(static_cast<char>(high + 1))));
    };
    const auto mask = [](__m128i lanes) { return static_cast<unsigned>(_mm_movemask_epi8(lanes)); };
    return mask(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('-'))) == hyphens &&
           mask(_mm_or_si128(within('0', '9'), within('a', 'f'))) == (~hyphens & 0xFFFFu);
  };
  return hyphens_and_digits(0, 1u << 8 | 1u << 13) && hyphens_and_digits(16, 1u << 2 | 1u << 7) &&
         hyphens_and_digits(20, 1u << 3);
#else
  static constexpr auto kLowerHex = [] {
    std::array<bool, 256> digits{};
    for (char c : std::string_view("0123456789abcdef"))
      digits[static_cast<unsigned char>(c)] = true;
    return digits;
  }();
  for (std::size_t at = 0; at < 36; ++at) {
    const bool hyphen = at == 8 || at == 13 || at == 18 || at == 23;
    if (hyphen ? text[at] != '-' : !kLowerHex[static_cast<unsigned char>(text[at])]) return false;
  }
  return true;
#endif
}

}  // namespace quorvel

std::size_t std::hash<quorvel::Uuid>::operator()(const quorvel::Uuid& id) const noexcept {
  std::uint64_t a;
  std::uint64_t b;
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
