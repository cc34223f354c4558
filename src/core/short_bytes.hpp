// Copies and comparisons of the few bytes that names, keys and values mostly are: up to sixteen
// bytes go as two words (or half-words) that may overlap, with no library call, which costs
// less than memcpy's or memcmp's own dispatch for such sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvel::bytes {

// Copies `size` bytes from `from` to `to`, which do not overlap.
inline void copy_short(char* to, const char* from, std::size_t size) {
  if (size >= 8 && size <= 16) {
    std::uint64_t first;
    std::uint64_t last;
    std::memcpy(&first, from, sizeof first);
    std::memcpy(&last, from + size - 8, sizeof last);
    std::memcpy(to, &first, sizeof first);
    std::memcpy(to + size - 8, &last, sizeof last);
  } else if (size >= 4 && size < 8) {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, from, sizeof first);
    std::memcpy(&last, from + size - 4, sizeof last);
    std::memcpy(to, &first, sizeof first);
    std::memcpy(to + size - 4, &last, sizeof last);
  } else if (size != 0) {
    std::memcpy(to, from, size);
  }
}

// Whether the `size` bytes at `a` and at `b` are the same.
inline bool same_short(const char* a, const char* b, std::size_t size) {
  const auto word = [](const char* at) {
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
  };
  const auto half = [](const char* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
  };
  if (size >= 8 && size <= 16) {
    return ((word(a) ^ word(b)) | (word(a + size - 8) ^ word(b + size - 8))) == 0;
  }
  if (size >= 4 && size < 8) {
    return ((half(a) ^ half(b)) | (half(a + size - 4) ^ half(b + size - 4))) == 0;
  }
  return size == 0 || std::memcmp(a, b, size) == 0;
}

}  // namespace quorvel::bytes
