// Digests of values that are stored only as digests (access and refresh tokens, device codes):
// the store can match a presented value without ever holding it.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::crypto {

// SHA-256 of the bytes of `text`, as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view text);

}  // namespace quorvel::crypto
