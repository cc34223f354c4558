// Finding where a text stops being plain JSON: the bytes both the JSON reader and the writer
// take as they are (printable ASCII but the quote and the backslash). Bodies and answers are
// mostly such texts, so their bytes are looked at sixteen or eight at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::json {

constexpr bool is_plain_json_byte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

namespace plain_json_detail {

#if defined(__SSE2__)
// One bit for each of the sixteen bytes at `bytes` that is not plain, the first byte lowest.
inline unsigned special_of_16(const char* bytes) {
  const __m128i word = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  // Compared as signed bytes, those of 0x80 and above are below 0x20 too.
  const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(word, _mm_set1_epi8(0x20)),
                                                    _mm_cmpeq_epi8(word, _mm_set1_epi8(0x7f))),
                                       _mm_or_si128(_mm_cmpeq_epi8(word, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(word, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// The high bit of each of the eight bytes at `bytes` that is not plain (read as a little-endian
// word). Each term sets it for one kind (a quote, a backslash, a control byte, 0x7f and above);
// borrows and carries run only upward, so a term may set bits above its first such byte that
// are not, but never below: the lowest bit set is the first byte that is not plain.
inline std::uint64_t special_of_8(const char* bytes) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
          ((word - kOnes * 0x20) & ~word) | (word + kOnes) | word) &
         kHighs;
}

}  // namespace plain_json_detail

// How many bytes from `begin` on (and before `end`) are plain.
inline std::size_t plain_json_run(const char* begin, const char* end) {
  using namespace plain_json_detail;
  const auto run_to = [begin](const char* at) { return static_cast<std::size_t>(at - begin); };
  const char* at = begin;
#if defined(__SSE2__)
  for (; end - at >= 16; at += 16) {
    if (const unsigned bits = special_of_16(at); bits != 0) {
      return run_to(at) + static_cast<std::size_t>(std::countr_zero(bits));
    }
  }
  // The last few bytes, in the sixteen that end with the text: those before `at` are plain
  // already, so a byte found is at `at` or after.
  if (at != end && end - begin >= 16) {
    const unsigned bits = special_of_16(end - 16);
    return bits != 0 ? run_to(end - 16) + static_cast<std::size_t>(std::countr_zero(bits))
                     : run_to(end);
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    const auto first_of = [](std::uint64_t bits) {
      return static_cast<std::size_t>(std::countr_zero(bits) / 8);
    };
    for (; end - at >= 8; at += 8) {
      if (const std::uint64_t bits = special_of_8(at); bits != 0)
        return run_to(at) + first_of(bits);
    }
    // As above, in the eight that end with the text.
    if (at != end && end - begin >= 8) {
      const std::uint64_t bits = special_of_8(end - 8);
      return bits != 0 ? run_to(end - 8) + first_of(bits) : run_to(end);
    }
  }
  while (at != end && is_plain_json_byte(static_cast<unsigned char>(*at))) ++at;
  return run_to(at);
}

// Whether JSON writes `text` as it is between its quotes.
inline bool is_plain_json_text(const char* begin, std::size_t size) {
  return plain_json_run(begin, begin + size) == size;
}

// The bytes a caller must let is_plain_json_text_padded read past the text's end.
inline constexpr std::size_t kPlainJsonTextPadding = 16;

// is_plain_json_text for a text whose storage goes on for kPlainJsonTextPadding bytes after it
// (what those hold does not count), read without a separate pass for its last bytes.
inline bool is_plain_json_text_padded(const char* begin, std::size_t size) {
#if defined(__SSE2__)
  for (std::size_t at = 0; at < size; at += 16) {
    unsigned bits = plain_json_detail::special_of_16(begin + at);
    if (size - at < 16) bits &= (1u << (size - at)) - 1;
    if (bits != 0) return false;
  }
  return true;
#else
  return is_plain_json_text(begin, size);
#endif
}

}  // namespace quorvel::json
