// Copies and comparisons of the few bytes that names, keys and values mostly are: up to sixteen
// bytes go as two words (or half-words) that may overlap, with no library call, which costs
// less than memcpy's or memcmp's own dispatch for such sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvel::bytes {

namespace detail {

template <class Word>
Word load(const char* at) {
  Word value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The first and the last word of `size` bytes, sizeof(Word) <= size <= 2 * sizeof(Word), which
// overlap where size is less than two words.
template <class Word>
void copy_ends(char* to, const char* from, std::size_t size) {
  const Word first = load<Word>(from);
  const Word last = load<Word>(from + size - sizeof(Word));
  std::memcpy(to, &first, sizeof first);
  std::memcpy(to + size - sizeof(Word), &last, sizeof last);
}

template <class Word>
bool same_ends(const char* a, const char* b, std::size_t size) {
  const std::size_t last = size - sizeof(Word);
  return ((load<Word>(a) ^ load<Word>(b)) | (load<Word>(a + last) ^ load<Word>(b + last))) == 0;
}

}  // namespace detail

// Copies `size` bytes from `from` to `to`, which do not overlap.
inline void copy_short(char* to, const char* from, std::size_t size) {
  if (size >= 8 && size <= 16) {
    detail::copy_ends<std::uint64_t>(to, from, size);
  } else if (size >= 4 && size < 8) {
    detail::copy_ends<std::uint32_t>(to, from, size);
  } else if (size != 0) {
    std::memcpy(to, from, size);
  }
}

// Whether the `size` bytes at `a` and at `b` are the same.
inline bool same_short(const char* a, const char* b, std::size_t size) {
  if (size >= 8 && size <= 16) return detail::same_ends<std::uint64_t>(a, b, size);
  if (size >= 4 && size < 8) return detail::same_ends<std::uint32_t>(a, b, size);
  return size == 0 || std::memcmp(a, b, size) == 0;
}

}  // namespace quorvel::bytes
