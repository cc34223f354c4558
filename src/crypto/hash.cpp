#include "crypto/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

namespace quorvel::crypto {

bool sha256_hex_matches(std::string_view candidate, std::string_view stored_hex) {
  const std::string digest = sha256_hex(candidate);
  // CRYPTO_memcmp reads every byte and is written so that the compiler cannot cut it short.
  return digest.size() == stored_hex.size() &&
         CRYPTO_memcmp(digest.data(), stored_hex.data(), digest.size()) == 0;
}

Sha256 sha256(std::string_view text) {
  Sha256 digest{};
  unsigned int length = 0;
  // Fetched once: EVP_sha256() makes every digest look the algorithm up again under a lock that
  // all threads share, which the guard, digesting every request's token, would contend for.
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // SHA-256 over memory only fails when the process is out of memory, which aborts anyway.
  EVP_Digest(text.data(), text.size(), digest.data(), &length, algorithm, nullptr);
  return digest;
}

std::string sha256_hex(std::string_view text) {
  const Sha256 digest = sha256(text);
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::optional<HmacSha256> hmac_sha256(std::string_view key, std::string_view data) {
  HmacSha256 mac{};
  std::size_t length = 0;
  // A non-null key pointer even for an empty key: OpenSSL reads it as "no key given" otherwise.
  static constexpr unsigned char kEmpty = 0;
  const auto* key_bytes =
      key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_bytes, key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(),
                mac.size(), &length) == nullptr ||
      length != mac.size()) {
    return std::nullopt;
  }
  return mac;
}

}  // namespace quorvel::crypto
