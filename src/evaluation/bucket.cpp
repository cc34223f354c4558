#include "evaluation/bucket.hpp"

// The digest runs through the library's own SHA-256 functions rather than its EVP interface:
// OpenSSL 3.0 frees and allocates the provider's digest state on every EVP_DigestInit_ex2 and
// dispatches through the provider on every update, which costs more than the digest of a key
// this short, and every split of every evaluation pays it. These functions are marked
// deprecated but stay in the 3.x series, give the same digest and keep their state on the stack.
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace quorvel::evaluation {

float split_bucket(std::string_view bucket_key, std::string_view targeting_key) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX context;
  const bool digested = SHA256_Init(&context) == 1 &&
                        SHA256_Update(&context, bucket_key.data(), bucket_key.size()) == 1 &&
                        SHA256_Update(&context, ":", 1) == 1 &&
                        SHA256_Update(&context, targeting_key.data(), targeting_key.size()) == 1 &&
                        SHA256_Final(digest.data(), &context) == 1;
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
