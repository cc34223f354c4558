// The download of an identity provider's metadata from the URL an administrator gives: https
// (plain http only to a loopback host), one GET without headers of its own, no redirect
// followed, TLS verified, 10 seconds in all and at most 1 MiB of UTF-8 text. The body comes
// back unparsed.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "logic/identity/saml/saml_error.hpp"
#include "outbound/outgoing_http.hpp"

namespace quorvel::logic {

inline constexpr std::chrono::milliseconds kIdpMetadataTimeLimit{10'000};
inline constexpr std::size_t kIdpMetadataMaxBytes = 1'048'576;

// One per process, shared by every worker; it keeps no state between calls. A call blocks for
// the whole download: make it on the blocking pool.
class IdpMetadataFetcher {
 public:
  // `time_limit` covers the connection, the request and the whole body; tests shorten it.
  explicit IdpMetadataFetcher(std::shared_ptr<const outbound::OutgoingHttp> http,
                              std::chrono::milliseconds time_limit = kIdpMetadataTimeLimit);

  // The document, or a `metadata` error with one of: "metadata URL is not a valid URL",
  // "metadata URL must use https", "timed out", "connection failed", "request failed",
  // "HTTP <status>" (any status outside 200 to 299, redirects included), "response body exceeds
  // 1 MiB", "metadata is not valid UTF-8".
  std::expected<std::string, SamlError> fetch(std::string_view url) const;

 private:
  std::shared_ptr<const outbound::OutgoingHttp> http_;
  std::chrono::milliseconds time_limit_;
};

}  // namespace quorvel::logic
