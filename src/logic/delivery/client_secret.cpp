/*
 * Hashes the presented secret and compares it with the client's stored digest, then lets the
 * enabled flag split a match into two results.
 */
#include "logic/delivery/client_secret.hpp"

#include <string>

#include "crypto/hash.hpp"

namespace quorvel::logic {

ClientSecretCheck verify_client_secret(const db::SdkClient& client, std::string_view secret) {
  if (!crypto::sha256_hex_matches(secret, client.api_key_hash)) return ClientSecretCheck::Mismatch;
  return client.enabled ? ClientSecretCheck::MatchedEnabled : ClientSecretCheck::MatchedDisabled;
}

}  // namespace quorvel::logic
