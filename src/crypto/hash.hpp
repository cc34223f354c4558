// Digests of values that are stored only as digests (access and refresh tokens, device codes):
// the store can match a presented value without ever holding it.
#pragma once

#include <array>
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

using HmacSha256 = std::array<unsigned char, 32>;

// HMAC-SHA-256 (RFC 2104) of `data` under the bytes of `key`, in one pass over `data`; a key
// longer than the block is hashed first, as the RFC says. Nothing only when OpenSSL fails.
std::optional<HmacSha256> hmac_sha256(std::string_view key, std::string_view data);

}  // namespace quorvel::crypto
