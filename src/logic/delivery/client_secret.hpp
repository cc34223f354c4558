// The check of a secret that an SDK client presents: its SHA-256 digest against the stored
// digest of the client's API key, in constant time.
#pragma once

#include <string_view>

#include "database/delivery/client.hpp"

namespace quorvel::logic {

enum class ClientSecretCheck {
  Mismatch = 0,
  MatchedDisabled = 1,
  MatchedEnabled = 2,
};

// Digests of different length differ at once; digests of equal length are compared over their
// whole length without an early exit, so the time taken does not tell where they differ. The
// enabled flag is read only after a match, so a wrong secret learns nothing about it.
ClientSecretCheck verify_client_secret(const db::SdkClient& client, std::string_view secret);

}  // namespace quorvel::logic
