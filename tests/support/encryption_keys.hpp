// Fixed AES-256 keys for tests that seal and open stored secrets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/secret_box.hpp"

namespace quorvel::testing {

// The key of the 32 bytes first, first + 1, ...: keys of different seeds differ in every byte.
inline crypto::EncryptionKey make_test_key(std::uint8_t first) {
  crypto::EncryptionKey::Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return crypto::EncryptionKey(bytes);
}

}  // namespace quorvel::testing
