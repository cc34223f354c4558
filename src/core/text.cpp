#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

namespace quorvel::text {
namespace {

// Decodes one code point at `pos`; nullopt on an invalid or overlong sequence.
std::optional<char32_t> decode(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int extra;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + extra >= s.size()) return std::nullopt;
  for (int i = 1; i <= extra; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += extra + 1;
  return cp;
}

// The text without the code points `dropped` picks, wherever they stand; malformed bytes are
// kept.
template <class Dropped>
std::string without_code_points(std::string_view s, Dropped dropped) {
  std::string kept;
  kept.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    auto cp = decode(s, pos);
    if (!cp) {
      kept += s[start];
      pos = start + 1;
      continue;
    }
    if (!dropped(*cp)) kept.append(s.substr(start, pos - start));
  }
  return kept;
}

}  // namespace

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::optional<char32_t> decode_code_point(std::string_view s, std::size_t& pos) {
  std::size_t next = pos;
  auto cp = decode(s, next);
  if (cp) pos = next;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (!decode(s, pos)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  // A text that begins and ends with printable ASCII other than the space has nothing to trim:
  // answered without decoding (most texts are such, and evaluation trims several per call).
  const auto kept = [](char c) { return c > ' ' && c < 0x7f; };
  if (!s.empty() && kept(s.front()) && kept(s.back())) return s;
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    auto cp = decode(s, next);
    if (!cp || !is_white_space(*cp)) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the lead byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    auto cp = decode(s, next);
    if (!cp || next != end || !is_white_space(*cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char c : s) count += (c & 0xC0) != 0x80;
  return count;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < s.size(); ++at) {
    if ((static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) continue;
    if (seen == n) return s.substr(0, at);
    ++seen;
  }
  return s;
}

bool fits_varchar(std::string_view s, std::size_t n) {
  const auto end = s.find_last_not_of(' ');
  return end == std::string_view::npos || char_count(s.substr(0, end + 1)) <= n;
}

bool contains_control_except(std::string_view s, std::u32string_view allowed) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto cp = decode(s, pos);
    if (!cp) {
      ++pos;
      continue;
    }
    if (is_control(*cp) && allowed.find(*cp) == std::u32string_view::npos) return true;
  }
  return false;
}

std::string strip_blank_and_control(std::string_view s) {
  return without_code_points(s, [](char32_t cp) { return is_white_space(cp) || is_control(cp); });
}

std::string remove_white_space(std::string_view s) {
  return without_code_points(s, [](char32_t cp) { return is_white_space(cp); });
}

bool contains_white_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto cp = decode(s, pos);
    if (!cp) {
      ++pos;
      continue;
    }
    if (is_white_space(*cp)) return true;
  }
  return false;
}

bool contains_white_space_or_control(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto cp = decode(s, pos);
    if (!cp) {
      // Look past a malformed byte: stopping here would let a blank behind it through.
      ++pos;
      continue;
    }
    if (is_white_space(*cp) || is_control(*cp)) return true;
  }
  return false;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view raw, bool plus_is_space) {
  std::string out;
  out.reserve(raw.size());
  if (!append_percent_decoded(out, raw, plus_is_space)) return std::nullopt;
  return out;
}

bool append_percent_decoded(std::string& out, std::string_view raw, bool plus_is_space) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      if (i + 2 >= raw.size()) return false;
      const int high = hex_digit_value(raw[i + 1]);
      const int low = hex_digit_value(raw[i + 2]);
      if (high < 0 || low < 0) return false;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return true;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

// Eight bytes with their ASCII capitals made small.
constexpr std::uint64_t folded(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t low7 = word & ~kHighs;
  const std::uint64_t from_a = low7 + kOnes * (0x80 - 'A');  // high bit: at least 'A'
  const std::uint64_t past_z = low7 + kOnes * (0x7f - 'Z');  // high bit: beyond 'Z'
  const std::uint64_t capitals = (from_a ^ past_z) & ~word & kHighs;
  return word | (capitals >> 2);
}

std::uint64_t load8(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Texts compared this way (header names, codings) mostly come as asked for: folded only when
// they differ.
bool same_words(std::uint64_t x, std::uint64_t y) { return x == y || folded(x) == folded(y); }

}  // namespace

// Eight bytes at a time: header names are looked up on every request.
bool iequals_ascii(std::string_view a, std::string_view b) {
  const std::size_t size = a.size();
  if (size != b.size()) return false;
  if (size >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      if (!same_words(load8(a.data() + i), load8(b.data() + i))) return false;
    }
    // The last eight bytes, overlapping those already compared.
    return i == size || same_words(load8(a.data() + size - 8), load8(b.data() + size - 8));
  }
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < size; ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> first_too_long(std::initializer_list<BoundedText> texts) {
  for (const auto& field : texts) {
    if (field.text != nullptr && char_count(*field.text) > field.max_chars) {
      return fmt::format("{} must be {} characters or fewer", field.name, field.max_chars);
    }
  }
  return std::nullopt;
}

namespace {

bool is_visible_ascii_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte < 0x7f);
}

// Sixteen bytes as one vector: the compiler gives each operation below to one SIMD instruction
// where the machine has them (SSE2 on every x86-64) and to plain words elsewhere.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using SignedBytes16 = signed char __attribute__((vector_size(16)));

Bytes16 load16(const char* at) {
  Bytes16 bytes;
  std::memcpy(&bytes, at, sizeof bytes);
  return bytes;
}

// All ones in the lanes that hold visible ASCII or a tab, zero elsewhere. One more than a visible
// byte (0x20-0x7e) is 0x21-0x7f, the only values above 0x20 read as signed bytes: a control byte
// stays at or below it, 0x7f becomes -128, and every byte of 0x80 or more is negative.
SignedBytes16 visible_lanes(Bytes16 bytes) {
  const auto next = reinterpret_cast<SignedBytes16>(bytes + static_cast<unsigned char>(1));
  return (next > static_cast<signed char>(0x20)) | (bytes == static_cast<unsigned char>('\t'));
}

bool all_lanes(SignedBytes16 lanes) {
  std::uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof halves);
  return (halves[0] & halves[1]) == ~std::uint64_t{0};
}

// Eight bytes at once in a plain word, exactly: with each byte's high bit put aside, adding 0x60
// reaches the high bit from 0x20 up, adding 0x01 only from 0x7f, and a tab is the byte that
// xored with 0x09 is zero, the one that adding 0x7f then leaves below the high bit. No sum
// carries into the next byte.
bool visible_word(const char* at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = kOnes * 0x80;
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  const std::uint64_t low = word & ~kHighBits;
  const std::uint64_t from_space = low + kOnes * 0x60;
  const std::uint64_t deletes = low + kOnes * 0x01;
  const std::uint64_t not_tab = (low ^ (kOnes * 0x09)) + kOnes * 0x7f;
  return ((word | deletes | (~from_space & not_tab)) & kHighBits) == 0;
}

}  // namespace

// Every call's token of some hundred bytes passes here. Sixteen bytes are looked at together and
// the verdicts gathered without a branch; the last sixteen are looked at again from the end
// rather than byte by byte, which leaves a shorter text to the word check.
bool is_visible_ascii(std::string_view value) {
  const char* const data = value.data();
  const std::size_t size = value.size();
  if (size >= sizeof(Bytes16)) {
    SignedBytes16 seen = visible_lanes(load16(data + size - sizeof(Bytes16)));
    for (std::size_t at = 0; at + sizeof(Bytes16) <= size; at += sizeof(Bytes16)) {
      seen &= visible_lanes(load16(data + at));
    }
    return all_lanes(seen);
  }
  if (size >= sizeof(std::uint64_t)) {
    return visible_word(data) && visible_word(data + size - sizeof(std::uint64_t));
  }
  return std::ranges::all_of(value, is_visible_ascii_byte);
}

int utf8_sequence_at(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int taken = 1; taken < length; ++taken) {
    const std::size_t next_at = at + static_cast<std::size_t>(taken);
    if (next_at >= bytes.size()) return -taken;
    const auto next = static_cast<unsigned char>(bytes[next_at]);
    const bool fits = taken == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
    if (!fits) return -taken;
  }
  return length;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t k = 0; k < bytes.size();) {
    const int length = utf8_sequence_at(bytes, k);
    if (length > 0) {
      out.append(bytes.substr(k, static_cast<std::size_t>(length)));
      k += static_cast<std::size_t>(length);
    } else {
      out += "\xEF\xBF\xBD";
      k += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '*' || c == '-' || c == '.' || c == '_';
    if (kept) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace quorvel::text
