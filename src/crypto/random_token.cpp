#include "crypto/random_token.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "crypto/base64.hpp"

namespace quorvel::crypto {

std::string generate_random_token() {
  std::array<std::uint8_t, 32> bytes{};
  // The operating system's generator does not fail once the process runs; if it ever did,
  // handing out a predictable secret would be worse than stopping.
  if (RAND_priv_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  return base64url_encode(bytes);
}

}  // namespace quorvel::crypto
