// Placeholder until the HTTP client lands: no client is ever built, so judgments stay off.
#include "judgment/client.hpp"

namespace quorvel::judgment {

std::shared_ptr<const TessaronClient> build_tessaron_client(
    const config::TessaronConfig& /*config*/,
    std::shared_ptr<const outbound::OutgoingHttp> /*transport*/) {
  return nullptr;
}

}  // namespace quorvel::judgment
