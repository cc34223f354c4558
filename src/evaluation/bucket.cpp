#include "evaluation/bucket.hpp"

// The digest runs through the library's own SHA-256 functions rather than its EVP interface:
// OpenSSL 3.0 frees and allocates the provider's digest state on every EVP_DigestInit_ex2 and
// dispatches through the provider on every update, which costs more than the digest of a key
// this short, and every split of every evaluation pays it. These functions are marked
// deprecated but stay in the 3.x series, give the same digest and keep their state on the stack.
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

namespace quorvel::evaluation {

float split_bucket(std::string_view bucket_key, std::string_view targeting_key) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX context;
  bool digested = SHA256_Init(&context) == 1;
  // Keys are mostly short: joined on the stack they are hashed in one update instead of three,
  // each of which copies into the digest's block on its own.
  std::array<char, 256> joined;
  if (bucket_key.size() + 1 + targeting_key.size() <= joined.size()) {
    char* end = std::copy(bucket_key.begin(), bucket_key.end(), joined.data());
    *end++ = ':';
    end = std::copy(targeting_key.begin(), targeting_key.end(), end);
    const auto length = static_cast<std::size_t>(end - joined.data());
    digested = digested && SHA256_Update(&context, joined.data(), length) == 1;
  } else {
    digested = digested && SHA256_Update(&context, bucket_key.data(), bucket_key.size()) == 1 &&
               SHA256_Update(&context, ":", 1) == 1 &&
               SHA256_Update(&context, targeting_key.data(), targeting_key.size()) == 1;
  }
  digested = digested && SHA256_Final(digest.data(), &context) == 1;
#pragma GCC diagnostic pop
  // These fail only when the crypto library is broken; answering some other bucket instead
  // would split subjects differently from every other evaluator.
  if (!digested) std::abort();

  std::uint64_t leading = 0;
  for (std::size_t i = 0; i < 8; ++i) leading = (leading << 8) | digest[i];
  const double scaled = static_cast<double>(leading) * 0x1p-64 * 100.0;
  return static_cast<float>(scaled);
}

}  // namespace quorvel::evaluation
