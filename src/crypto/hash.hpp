// Digests of values that are stored only as digests (access and refresh tokens, device codes):
// the store can match a presented value without ever holding it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::crypto {

using Sha256 = std::array<unsigned char, 32>;

// SHA-256 of the bytes of `text`.
Sha256 sha256(std::string_view text);

// SHA-256 of the bytes of `text`, as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view text);

// Whether the digest of `candidate` is `stored_hex`, compared without an early exit: what a
// presented secret checks against the digest kept of it. The length of a digest is no secret.
bool sha256_hex_matches(std::string_view candidate, std::string_view stored_hex);

// Whether `a` and `b` are the same bytes, in a time that tells nothing of where they differ:
// every byte is read, sixteen at a time (one SIMD step each where the machine has them), and no
// word decides alone. Inline because the credential lookups of every evaluate call compare with
// it; CRYPTO_memcmp goes a byte at a time, which costs more than the rest of such a lookup of a
// token of some hundred bytes.
inline bool same_secret(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  using Words = std::uint64_t __attribute__((vector_size(16)));
  Words differ_wide{};
  std::size_t at = 0;
  for (; at + sizeof(Words) <= a.size(); at += sizeof(Words)) {
    Words x;
    Words y;
    std::memcpy(&x, a.data() + at, sizeof x);
    std::memcpy(&y, b.data() + at, sizeof y);
    differ_wide |= x ^ y;
  }
  std::uint64_t halves[2];
  std::memcpy(halves, &differ_wide, sizeof halves);
  std::uint64_t differ = halves[0] | halves[1];
  for (; at + sizeof(std::uint64_t) <= a.size(); at += sizeof(std::uint64_t)) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + at, sizeof x);
    std::memcpy(&y, b.data() + at, sizeof y);
    differ |= x ^ y;
  }
  for (; at < a.size(); ++at) {
    differ |= static_cast<std::uint64_t>(static_cast<unsigned char>(a[at]) ^
                                         static_cast<unsigned char>(b[at]));
  }
  return differ == 0;
}

using HmacSha256 = std::array<unsigned char, 32>;

// HMAC-SHA-256 (RFC 2104) of `data` under the bytes of `key`, in one pass over `data`; a key
// longer than the block is hashed first, as the RFC says. Nothing only when OpenSSL fails.
std::optional<HmacSha256> hmac_sha256(std::string_view key, std::string_view data);

}  // namespace quorvel::crypto
