// Password hashes: Argon2id in the PHC string form
//   $argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>
// where salt and hash are unpadded standard Base64. New hashes always use the parameters below;
// a stored hash is verified with the parameters written in it, so hashes made with other
// settings keep working.
//
// Every computation takes about kArgon2MemoryKib of memory and a core while it runs, so the
// process runs at most argon2_concurrency() of them at once; hash_password and verify_password
// wait for their turn. Callers wait without holding a pooled database connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::crypto {

inline constexpr std::uint32_t kArgon2Version = 0x13;  // written "v=19"
inline constexpr std::uint32_t kArgon2MemoryKib = 19456;
inline constexpr std::uint32_t kArgon2Passes = 2;
inline constexpr std::uint32_t kArgon2Lanes = 1;
inline constexpr std::size_t kPasswordSaltSize = 16;
inline constexpr std::size_t kPasswordHashSize = 32;

enum class Argon2Variant { D, I, Id };

// A stored hash taken apart.
struct PhcHash {
  Argon2Variant variant = Argon2Variant::Id;
  std::uint32_t version = kArgon2Version;
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  std::string salt;  // raw bytes
  std::string hash;  // raw bytes
};

// One Argon2 computation per processor (at least one).
std::size_t argon2_concurrency();
// The most computations that have run at the same time since the process started.
std::size_t argon2_peak_concurrency();

// A fresh random salt from the operating system and the parameters above. Nothing when the
// random source or the hashing fails.
std::optional<std::string> hash_password(std::string_view password);

// Nothing when the text is not a PHC string of Argon2 (argon2id, argon2i or argon2d) with
// parameters the algorithm accepts: version 16 or 19 (absent means 16), memory, passes and lanes
// in that order, a salt of at least 8 bytes and a hash of at least 4 bytes.
std::optional<PhcHash> parse_password_hash(std::string_view phc);

// Recomputes the hash with the stored salt and parameters and compares in constant time. A
// computation that fails (for example when memory runs out) counts as a mismatch.
bool verify_password(std::string_view password, const PhcHash& stored);

}  // namespace quorvel::crypto
