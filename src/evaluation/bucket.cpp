#include "evaluation/bucket.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace quorvel::evaluation {

namespace {

// Fetched once: the implicit fetch behind EVP_sha256() would look the algorithm up again on
// every digest.
const EVP_MD* bucket_digest_algorithm() {
  static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return algorithm;
}

struct BucketDigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

EVP_MD_CTX* bucket_digest_context() {
  thread_local const std::unique_ptr<EVP_MD_CTX, BucketDigestContextFree> context(
      EVP_MD_CTX_new());
  return context.get();
}

}  // namespace

float split_bucket(std::string_view bucket_key, std::string_view targeting_key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* context = bucket_digest_context();
  const bool digested =
      context != nullptr && bucket_digest_algorithm() != nullptr &&
      EVP_DigestInit_ex2(context, bucket_digest_algorithm(), nullptr) == 1 &&
      EVP_DigestUpdate(context, bucket_key.data(), bucket_key.size()) == 1 &&
      EVP_DigestUpdate(context, ":", 1) == 1 &&
      EVP_DigestUpdate(context, targeting_key.data(), targeting_key.size()) == 1 &&
      EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
  // SHA-256 over memory fails only when the process is out of memory or its crypto library is
  // broken; answering some other bucket instead would split subjects differently from every
  // other evaluator.
  if (!digested) std::abort();

  std::uint64_t leading = 0;
  for (std::size_t i = 0; i < 8; ++i) leading = (leading << 8) | digest[i];
  const double scaled = static_cast<double>(leading) * 0x1p-64 * 100.0;
  return static_cast<float>(scaled);
}

}  // namespace quorvel::evaluation
