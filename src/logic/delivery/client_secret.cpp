#include "logic/delivery/client_secret.hpp"

#include <openssl/crypto.h>

#include <string>

#include "crypto/hash.hpp"

namespace quorvel::logic {

ClientSecretCheck verify_client_secret(const db::SdkClient& client, std::string_view secret) {
  const std::string digest = crypto::sha256_hex(secret);
  const std::string& stored = client.api_key_hash;
  // CRYPTO_memcmp reads every byte and is written so that the compiler cannot cut it short.
  const bool matched = digest.size() == stored.size() &&
                       CRYPTO_memcmp(digest.data(), stored.data(), digest.size()) == 0;
  if (!matched) return ClientSecretCheck::Mismatch;
  return client.enabled ? ClientSecretCheck::MatchedEnabled : ClientSecretCheck::MatchedDisabled;
}

}  // namespace quorvel::logic
