// The one client through which the server talks to OpenID providers: their discovery documents
// and signing keys, fetched within 10 seconds and 1 MiB each and kept 600 seconds, and the
// bounded fetches every other OIDC call goes through. Built once at start-up and shared by every
// worker: each of its maps has a lock of its own, held for one lookup or insertion and never
// across a fetch.
//
// A provider that is slow or gone must not take the server with it. The workers that run
// requests are few and shared by every route, so a wait on a provider is rationed: concurrent
// misses for one issuer share one fetch, a failed discovery is remembered for a few seconds (its
// callers meanwhile get the failure at once), and no more than a fixed number of workers wait on
// providers at a time; past that, a caller gets a provider error at once instead of a worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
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
// How long a failed discovery is answered from memory: long enough that a dead provider costs
// one fetch per interval whatever the traffic, short enough that a provider back up is used soon.
inline constexpr std::chrono::seconds kDiscoveryFailureLifetime{10};
// Of the server's blocking workers (64 by default), at most this many wait on identity providers
// at once.
inline constexpr std::size_t kIdentityWaitLimit = 16;
// The provider error of a caller turned away because that many already wait.
inline constexpr std::string_view kIdentityWaitsExhausted =
    "too many identity provider requests in flight";

struct OidcClientOptions {
  // Each discovery and key request, its whole body included.
  std::chrono::milliseconds request_time_limit = kOidcRequestTimeLimit;
  std::chrono::milliseconds failure_lifetime = kDiscoveryFailureLifetime;
  std::size_t wait_limit = kIdentityWaitLimit;
};

// Counts the threads that wait on identity providers and turns away those past the limit. A
// thread that already holds a permit gets further ones for free: one sign-in's several fetches
// (discovery, keys, token, userinfo) occupy one worker, so they count once.
class IdentityWaitGate {
 public:
  explicit IdentityWaitGate(std::size_t limit) : limit_(limit) {}
  IdentityWaitGate(const IdentityWaitGate&) = delete;
  IdentityWaitGate& operator=(const IdentityWaitGate&) = delete;

  class Permit {
   public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit();

   private:
    friend class IdentityWaitGate;
    Permit(const IdentityWaitGate* gate, bool counted, const IdentityWaitGate* outer)
        : gate_(gate), counted_(counted), outer_(outer) {}
    const IdentityWaitGate* gate_;
    bool counted_;
    const IdentityWaitGate* outer_;  // what the thread held before, restored at the end
  };

  // A permit, or none when `limit` threads hold one already. Never waits.
  std::optional<Permit> try_enter() const;
  std::size_t in_use() const { return in_use_.load(); }

 private:
  std::size_t limit_;
  mutable std::atomic<std::size_t> in_use_{0};
};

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
std::expected<nlohmann::json, OidcHttpError> get_json_value(
    const outbound::OutgoingHttp& http, const std::string& url,
    const outbound::OutgoingLimits& limits = oidc_request_limits());

class OidcClient {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  using Discovery = std::expected<std::shared_ptr<const DiscoveredProvider>, OidcError>;

  explicit OidcClient(std::shared_ptr<const outbound::OutgoingHttp> http,
                      Clock clock = [] { return std::chrono::steady_clock::now(); },
                      OidcClientOptions options = {});

  // The issuer's document and keys, from the cache while younger than 600 seconds. The issuer
  // is the text configured on the provider, trailing slashes and all. A miss while another
  // caller fetches the same issuer waits for that fetch; a failure is answered again, unfetched,
  // for the failure lifetime; a miss that would make one waiter too many fails at once with
  // kIdentityWaitsExhausted.
  Discovery discover(const std::string& issuer) const;

  // The usable keys of a key set; elements that are no usable key are skipped, never an error.
  // Past the wait limit it fails at once, like discover.
  std::expected<std::vector<OidcSigningKey>, OidcError> fetch_jwks(const std::string& jwks_uri) const;

  // Held by a caller for the whole of its own waits on a provider (the token and userinfo
  // calls of a sign-in); none when the limit is reached, and the caller should fail at once.
  std::optional<IdentityWaitGate::Permit> enter_provider_wait() const { return gate_.try_enter(); }
  std::size_t provider_waits() const { return gate_.in_use(); }

  // True, and the time recorded, when the issuer's keys were not force-refreshed in the last
  // 60 seconds.
  bool allow_forced_key_refresh(const std::string& issuer) const;

  void store_discovered_provider(const std::string& issuer,
                                 std::shared_ptr<const DiscoveredProvider> entry) const;

  const outbound::OutgoingHttp& http() const { return *http_; }
  // The limits of every request to a provider.
  outbound::OutgoingLimits request_limits() const;
  std::chrono::steady_clock::time_point now() const { return clock_(); }

 private:
  struct FailedDiscovery {
    OidcError error;
    std::chrono::steady_clock::time_point at;
  };

  // The document and keys as fetched now, with no cache read or written.
  Discovery fetch_discovery(const std::string& issuer) const;

  std::shared_ptr<const outbound::OutgoingHttp> http_;
  Clock clock_;
  OidcClientOptions options_;
  IdentityWaitGate gate_;
  // The three maps of discovery share one lock.
  mutable std::mutex discovery_mutex_;
  mutable std::map<std::string, std::shared_ptr<const DiscoveredProvider>, std::less<>> discovered_;
  mutable std::map<std::string, FailedDiscovery, std::less<>> failed_;
  mutable std::map<std::string, std::shared_future<Discovery>, std::less<>> in_flight_;
  mutable std::mutex refresh_mutex_;
  mutable std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> refreshed_;
};

}  // namespace quorvel::logic
