// The one client through which the server talks to OpenID providers: their discovery documents
// and signing keys, fetched within 10 seconds and 1 MiB each and kept 600 seconds, and the
// bounded fetches every other OIDC call goes through. Built once at start-up and shared by every
// worker: each of its two maps has a lock of its own, held for one lookup or insertion and never
// across a fetch. Concurrent misses are not coalesced: each fetches and the last one stored wins.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/outgoing_http.hpp"

namespace quorvel::logic {

inline constexpr std::size_t kOidcDocumentLimit = 1'048'576;
inline constexpr std::chrono::seconds kOidcCacheLifetime{600};
inline constexpr std::chrono::seconds kForcedKeyRefreshInterval{60};
inline constexpr std::chrono::seconds kOidcRequestTimeLimit{10};

enum class OidcHttpErrorKind { TimedOut, ConnectionFailed, RequestFailed, Status, BodyTooLarge, InvalidJson };

struct OidcHttpError {
  OidcHttpErrorKind kind = OidcHttpErrorKind::RequestFailed;
  std::uint16_t status = 0;  // for Status
  bool operator==(const OidcHttpError&) const = default;
};

// "timed out", "connection failed", "request failed", "HTTP 404", "response body exceeds 1 MiB",
// "response is not valid JSON".
std::string describe_oidc_http_error(const OidcHttpError& error);

enum class OidcErrorKind { Discovery, TokenExchange, IdToken, Userinfo };

struct OidcError {
  OidcErrorKind kind = OidcErrorKind::Discovery;
  std::string text;

  static OidcError discovery(std::string text) { return {OidcErrorKind::Discovery, std::move(text)}; }
  // "discovery failed: ...", "token exchange failed: ...", "id_token invalid: ...",
  // "userinfo failed: ...".
  std::string message() const;
  bool operator==(const OidcError&) const = default;
};

struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> userinfo_endpoint;
  std::string jwks_uri;
  std::vector<std::string> token_endpoint_auth_methods_supported;
  std::vector<std::string> id_token_signing_alg_values_supported;
  bool operator==(const ProviderMetadata&) const = default;
};

// One usable key of a key set: an EC or RSA key meant for signatures, with the whole object.
struct OidcSigningKey {
  std::string kty;
  std::optional<std::string> kid;
  std::optional<std::string> alg;
  std::optional<std::string> crv;
  nlohmann::json jwk;
  bool operator==(const OidcSigningKey&) const = default;
};

struct DiscoveredProvider {
  std::shared_ptr<const ProviderMetadata> metadata;
  std::shared_ptr<const std::vector<OidcSigningKey>> keys;
  std::chrono::steady_clock::time_point fetched_at;
};

// The document members a provider may name: https, or http to a loopback host (localhost,
// 127.0.0.0/8, [::1]). Anything else would carry the client secret and the tokens in clear and
// let an on-path attacker swap the keys.
bool is_secure_provider_url(std::string_view url);

// One JSON object, or none: not JSON, no object, or a top-level member named in `watched` given
// twice (a provider's answer whose members of ours are ambiguous is unreadable).
std::optional<nlohmann::json> parse_object_without_repeats(
    const std::string& body, std::span<const std::string_view> watched);

// The answer's whole body within 1 MiB (an announced longer one refused unread); a body broken
// off is classified as its failure.
std::expected<std::string, OidcHttpError> fetch_json_limited(const outbound::OutgoingAnswer& answer);
// A 2xx status, then the body, then one JSON value.
std::expected<nlohmann::json, OidcHttpError> read_json_response(const outbound::OutgoingAnswer& answer);
// The failure of a call that got no answer.
OidcHttpError classify_outgoing_failure(const outbound::OutgoingError& error);
// What every OIDC call asks of the transport: 10 seconds in all, one byte more than 1 MiB read.
outbound::OutgoingLimits oidc_request_limits();
// A GET without headers of its own, then read_json_response.
std::expected<nlohmann::json, OidcHttpError> get_json_value(const outbound::OutgoingHttp& http,
                                                            const std::string& url);

class OidcClient {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit OidcClient(std::shared_ptr<const outbound::OutgoingHttp> http,
                      Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The issuer's document and keys, from the cache while younger than 600 seconds. The issuer
  // is the text configured on the provider, trailing slashes and all.
  std::expected<std::shared_ptr<const DiscoveredProvider>, OidcError> discover(
      const std::string& issuer) const;

  // The usable keys of a key set; elements that are no usable key are skipped, never an error.
  std::expected<std::vector<OidcSigningKey>, OidcError> fetch_jwks(const std::string& jwks_uri) const;

  // True, and the time recorded, when the issuer's keys were not force-refreshed in the last
  // 60 seconds.
  bool allow_forced_key_refresh(const std::string& issuer) const;

  void store_discovered_provider(const std::string& issuer,
                                 std::shared_ptr<const DiscoveredProvider> entry) const;

  const outbound::OutgoingHttp& http() const { return *http_; }
  std::chrono::steady_clock::time_point now() const { return clock_(); }

 private:
  std::shared_ptr<const outbound::OutgoingHttp> http_;
  Clock clock_;
  mutable std::mutex discovery_mutex_;
  mutable std::map<std::string, std::shared_ptr<const DiscoveredProvider>, std::less<>> discovered_;
  mutable std::mutex refresh_mutex_;
  mutable std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> refreshed_;
};

}  // namespace quorvel::logic
