// Fresh secrets that callers are shown once and that the server keeps only as digests or sealed.
#pragma once

#include <string>

namespace quorvel::crypto {

// 32 bytes of the operating system's generator as URL-safe Base64 without padding: 43
// characters of A-Z, a-z, 0-9, "-" and "_". Cannot fail.
std::string generate_random_token();

}  // namespace quorvel::crypto
