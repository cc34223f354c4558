// Ed25519 signatures (RFC 8032, pure, not the prehashed variant) over OpenSSL's EVP interface,
// and the SHA-256 digest the edge snapshots sign. The 32-byte seed is the whole private key:
// every buffer that holds it is wiped before its memory is released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
inline constexpr std::size_t kSha256Size = 32;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// A signing key: its seed and the public key derived from it. Move-only; the seed is wiped
// when the key is destroyed or moved from.
class Ed25519SigningKey {
 public:
  using Seed = std::array<std::uint8_t, kEd25519SeedSize>;

  // A key from 32 fresh bytes of the operating system's random source; nullopt only when that
  // source fails.
  static std::optional<Ed25519SigningKey> generate();
  // The key pair of a seed; nullopt only when the library cannot build it. The caller still
  // owns (and wipes) `seed`.
  static std::optional<Ed25519SigningKey> from_seed(std::span<const std::uint8_t> seed);

  Ed25519SigningKey(Ed25519SigningKey&& other) noexcept;
  Ed25519SigningKey& operator=(Ed25519SigningKey&& other) noexcept;
  Ed25519SigningKey(const Ed25519SigningKey&) = delete;
  Ed25519SigningKey& operator=(const Ed25519SigningKey&) = delete;
  ~Ed25519SigningKey();

  const Seed& seed() const { return seed_; }
  const Ed25519PublicKey& public_key() const { return public_key_; }

  // The signature of `message`. Signing with a valid key cannot fail.
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;

 private:
  Ed25519SigningKey() = default;
  void wipe();

  Seed seed_{};
  Ed25519PublicKey public_key_{};
};

// Whether `signature` is the signature of `message` under `public_key`.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

inline std::span<const std::uint8_t> byte_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace quorvel::crypto
