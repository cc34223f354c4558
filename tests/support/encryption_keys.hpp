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

// Stores without a key of their own fall back to the process key, so cases that need no key at
// all can run only in a process started without one.
inline bool process_has_encryption_key() {
  return crypto::loaded_key(crypto::load_encryption_key()) != nullptr;
}

}  // namespace quorvel::testing
