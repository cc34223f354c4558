// Byte strings as the cluster tests build them by hand.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace quorvel::cluster::wire_bytes {

using Bytes = std::vector<std::uint8_t>;

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace quorvel::cluster::wire_bytes
