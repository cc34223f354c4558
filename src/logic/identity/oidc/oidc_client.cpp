/*
 * Fetches and caches what OpenID providers publish about themselves, and holds the rules for
 * reading their JSON answers. A discovery is answered from the cache, from a recently remembered
 * failure, from a fetch another thread is already running, or by a new fetch that reads the
 * metadata, checks it and then loads the signing keys. The cache, the failures and the running
 * fetches share one mutex, which is released before any network call or wait. A gate bounds how
 * many threads may wait on providers at once.
 */
#include "logic/identity/oidc/oidc_client.hpp"

#include <fmt/format.h>

#include <array>
#include <set>
#include <utility>

#include "core/text.hpp"
#include "logic/identity/sso/sso_login.hpp"
#include "logic/link_url.hpp"

namespace quorvel::logic {
namespace {

using Json = nlohmann::json;

// The parser on its own keeps the last of two equal members without a word, so these names are
// watched and a repeat of one fails the document.
constexpr std::array<std::string_view, 7> kMetadataMembers = {
    "issuer",   "authorization_endpoint",
    "token_endpoint", "userinfo_endpoint",
    "jwks_uri", "token_endpoint_auth_methods_supported",
    "id_token_signing_alg_values_supported"};

// A decimal IPv4 address in 127.0.0.0/8.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  bool first_is_127 = false;
  // The bound includes host.size() so that the empty part after a trailing dot is still looked at:
  // "127.0.0.1." is refused for it. "127.1" fails on its count of two parts.
  while (start <= host.size()) {
    const auto end = std::min(host.find('.', start), host.size());
    const auto part = text::parse_unsigned(host.substr(start, end - start));
    if (!part || *part > 255 || end == start) return false;
    if (parts == 0) first_is_127 = *part == 127;
    ++parts;
    start = end + 1;
  }
  return parts == 4 && first_is_127;
}

bool is_loopback_host(std::string_view host) {
  // The IPv6 address is accepted with and without brackets, but only in this short spelling.
  return text::iequals_ascii(host, "localhost") || host == "[::1]" || host == "::1" ||
         is_loopback_ipv4(host);
}

std::optional<std::vector<std::string>> text_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value) {
    // One item of another type fails the whole list; skipping it would hide a malformed document.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The document as read: an object with the required texts, the optional ones absent or of their
// type, no member of ours given twice. Other members are ignored.
std::optional<ProviderMetadata> decode_provider_metadata(const std::string& body) {
  const auto parsed = parse_object_without_repeats(body, kMetadataMembers);
  if (!parsed) return std::nullopt;
  const Json& document = *parsed;
  ProviderMetadata metadata;
  const auto required = [&](std::string_view key, std::string& out) {
    const auto found = document.find(key);
    if (found == document.end() || !found->is_string()) return false;
    out = found->get<std::string>();
    return true;
  };
  if (!required("issuer", metadata.issuer) ||
      !required("authorization_endpoint", metadata.authorization_endpoint) ||
      !required("token_endpoint", metadata.token_endpoint) ||
      !required("jwks_uri", metadata.jwks_uri))
    return std::nullopt;
  // A null counts as absent here. The two lists below are stricter: a null is not an array and
  // fails the document.
  if (const auto found = document.find("userinfo_endpoint");
      found != document.end() && !found->is_null()) {
    if (!found->is_string()) return std::nullopt;
    metadata.userinfo_endpoint = found->get<std::string>();
  }
  for (const auto& [key, out] :
       {std::pair{"token_endpoint_auth_methods_supported",
                  &metadata.token_endpoint_auth_methods_supported},
        std::pair{"id_token_signing_alg_values_supported",
                  &metadata.id_token_signing_alg_values_supported}}) {
    const auto found = document.find(key);
    if (found == document.end()) continue;
    auto list = text_list(*found);
    if (!list) return std::nullopt;
    *out = std::move(*list);
  }
  return metadata;
}

// A member of another type gives none, just like a missing one. A caller that must tell the two
// apart has to look at the type first, as decode_signing_key does.
std::optional<std::string> optional_text_member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A key object as a signing key: the members its kind needs must be texts.
std::optional<OidcSigningKey> decode_signing_key(const Json& element, std::string kty) {
  // Every kty but "RSA" is treated as an elliptic curve key, so the caller must let only "RSA" and
  // "EC" through, as fetch_jwks does.
  const auto needs = kty == "RSA" ? std::vector<std::string_view>{"n", "e"}
                                  : std::vector<std::string_view>{"crv", "x", "y"};
  for (const auto member : needs) {
    const auto found = element.find(member);
    if (found == element.end() || !found->is_string()) return std::nullopt;
  }
  // Without this test an `alg` of the wrong type would read as absent below, and a key without
  // `alg` is not tied to one algorithm.
  for (const auto member : {"kid", "alg", "crv"}) {
    const auto found = element.find(member);
    if (found != element.end() && !found->is_string() && !found->is_null()) return std::nullopt;
  }
  return OidcSigningKey{.kty = std::move(kty),
                        .kid = optional_text_member(element, "kid"),
                        .alg = optional_text_member(element, "alg"),
                        .crv = optional_text_member(element, "crv"),
                        .jwk = element};
}

std::string without_trailing_slash(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::optional<Json> parse_object_without_repeats(const std::string& body,
                                                 std::span<const std::string_view> watched) {
  std::set<std::string, std::less<>> seen;
  bool repeated = false;
  const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 is a member name of the outermost object, so the same name inside a nested object is
    // no repeat. The callback only takes note and lets the parse go on; the verdict falls after
    // it.
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (const auto member : watched)
        if (member == key && !seen.insert(key).second) repeated = true;
    }
    // Returning false would drop the element from the parsed document.
    return true;
  };
  Json document;
  try {
    document = Json::parse(body, watch);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (repeated || !document.is_object()) return std::nullopt;
  return document;
}

std::string describe_oidc_http_error(const OidcHttpError& error) {
  switch (error.kind) {
    case OidcHttpErrorKind::TimedOut:
      return "timed out";
    case OidcHttpErrorKind::ConnectionFailed:
      return "connection failed";
    case OidcHttpErrorKind::RequestFailed:
      return "request failed";
    case OidcHttpErrorKind::Status:
      return fmt::format("HTTP {}", error.status);
    case OidcHttpErrorKind::BodyTooLarge:
      // The size is fixed text and does not follow kOidcDocumentLimit, so the two have to be
      // changed together.
      return "response body exceeds 1 MiB";
    case OidcHttpErrorKind::InvalidJson:
      return "response is not valid JSON";
  }
  return {};
}

std::string OidcError::message() const {
  switch (kind) {
    case OidcErrorKind::Discovery:
      return "discovery failed: " + text;
    case OidcErrorKind::TokenExchange:
      return "token exchange failed: " + text;
    case OidcErrorKind::IdToken:
      return "id_token invalid: " + text;
    case OidcErrorKind::Userinfo:
      return "userinfo failed: " + text;
  }
  return text;
}

// Plain http passes only for a loopback host, where the traffic stays on the machine; https passes
// with any host. A URL without a host is refused under either scheme.
bool is_secure_provider_url(std::string_view url) {
  const auto parsed = parse_absolute_url(url);
  if (!parsed || !parsed->host) return false;
  if (parsed->scheme == "https") return true;
  return parsed->scheme == "http" && is_loopback_host(*parsed->host);
}

OidcHttpError classify_outgoing_failure(const outbound::OutgoingError& error) {
  switch (error.kind) {
    case outbound::OutgoingFailure::Timeout:
      return {OidcHttpErrorKind::TimedOut};
    case outbound::OutgoingFailure::Connect:
      return {OidcHttpErrorKind::ConnectionFailed};
    case outbound::OutgoingFailure::Request:
      return {OidcHttpErrorKind::RequestFailed};
  }
  return {OidcHttpErrorKind::RequestFailed};
}

outbound::OutgoingLimits oidc_request_limits() {
  // One byte past the limit is read, so that a body longer than it shows.
  return outbound::OutgoingLimits{.total = kOidcRequestTimeLimit,
                                  .max_body_bytes = kOidcDocumentLimit + 1};
}

// The announced length is tested first, then the bytes read, then whether reading broke off, so a
// body both too long and broken off is reported as too large. A body of exactly kOidcDocumentLimit
// passes, one byte more does not. A Content-Length that is no number is ignored, and the bytes
// read decide.
std::expected<std::string, OidcHttpError> fetch_json_limited(const outbound::OutgoingAnswer& answer) {
  if (const auto length = outbound::header_value(answer.headers, "Content-Length")) {
    const auto announced = text::parse_unsigned(text::trim_ows(*length));
    if (announced && *announced > kOidcDocumentLimit)
      return std::unexpected(OidcHttpError{OidcHttpErrorKind::BodyTooLarge});
  }
  if (answer.body.size() > kOidcDocumentLimit)
    return std::unexpected(OidcHttpError{OidcHttpErrorKind::BodyTooLarge});
  if (answer.body_failure) return std::unexpected(classify_outgoing_failure(*answer.body_failure));
  return answer.body;
}

std::expected<Json, OidcHttpError> read_json_response(const outbound::OutgoingAnswer& answer) {
  // The status comes before the body, so an HTML error page with status 404 is reported as HTTP
  // 404 and not as invalid JSON.
  if (answer.status < 200 || answer.status > 299)
    return std::unexpected(OidcHttpError{OidcHttpErrorKind::Status, answer.status});
  auto body = fetch_json_limited(answer);
  if (!body) return std::unexpected(body.error());
  try {
    return Json::parse(*body);
  } catch (const Json::exception&) {
    return std::unexpected(OidcHttpError{OidcHttpErrorKind::InvalidJson});
  }
}

std::expected<Json, OidcHttpError> get_json_value(const outbound::OutgoingHttp& http,
                                                  const std::string& url,
                                                  const outbound::OutgoingLimits& limits) {
  const auto answer =
      http.send({.method = "GET", .url = url, .headers = {}, .body = std::nullopt}, limits);
  if (!answer) return std::unexpected(classify_outgoing_failure(answer.error()));
  return read_json_response(*answer);
}

namespace {
// The gate whose permit this thread holds, if any: further permits of it are free.
thread_local const IdentityWaitGate* t_held_gate = nullptr;
}  // namespace

std::optional<IdentityWaitGate::Permit> IdentityWaitGate::try_enter() const {
  const IdentityWaitGate* outer = t_held_gate;
  // discover holds a permit while fetch_jwks asks for one on the same thread. Counting both would
  // let a gate with a limit of 1 refuse the key fetch of its own discovery.
  if (outer == this) return Permit(this, false, outer);
  auto used = in_use_.load();
  // A failed exchange reloads `used`, so the limit is tested again with the fresh count. With a
  // limit of 2 and one place taken, two threads may both read 1; one of them stores 2, and the
  // other then reads 2 and is refused.
  do {
    if (used >= limit_) return std::nullopt;
  } while (!in_use_.compare_exchange_weak(used, used + 1));
  t_held_gate = this;
  return Permit(this, true, outer);
}

// The source loses its gate, so its destructor does nothing and a counted place is given back only
// once.
IdentityWaitGate::Permit::Permit(Permit&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), counted_(other.counted_), outer_(other.outer_) {}

// A counted permit has to end on the thread that took it, because the gate it restores is
// thread-local, and nested permits have to end in reverse order. An uncounted one changes nothing,
// since the outer permit still stands.
IdentityWaitGate::Permit::~Permit() {
  if (gate_ == nullptr || !counted_) return;
  gate_->in_use_.fetch_sub(1);
  t_held_gate = outer_;
}

OidcClient::OidcClient(std::shared_ptr<const outbound::OutgoingHttp> http, Clock clock,
                       OidcClientOptions options)
    : http_(std::move(http)),
      clock_(std::move(clock)),
      options_(options),
      gate_(options.wait_limit) {}

outbound::OutgoingLimits OidcClient::request_limits() const {
  auto limits = oidc_request_limits();
  limits.total = options_.request_time_limit;
  return limits;
}

OidcClient::Discovery OidcClient::discover(const std::string& issuer) const {
  // `fetched` serves the thread that does the fetch, `joined` one that waits for it. The permit is
  // declared outside the locked block so that it lasts through the fetch or the wait.
  std::promise<Discovery> fetched;
  std::shared_future<Discovery> joined;
  std::optional<IdentityWaitGate::Permit> permit;
  {
    const std::lock_guard lock(discovery_mutex_);
    const auto age_of = [this](std::chrono::steady_clock::time_point at) {
      // A clock reading earlier than the stored time gives age zero, so the entry counts as fresh.
      return std::max(clock_() - at, std::chrono::steady_clock::duration::zero());
    };
    if (const auto found = discovered_.find(issuer); found != discovered_.end()) {
      if (age_of(found->second->fetched_at) < kOidcCacheLifetime) return found->second;
    }
    // A remembered failure is repeated until failure_lifetime has passed, so a provider that is
    // down does not cost each sign-in a full timeout.
    if (const auto failed = failed_.find(issuer); failed != failed_.end()) {
      if (age_of(failed->second.at) < options_.failure_lifetime)
        return std::unexpected(failed->second.error);
    }
    // Nothing to ask a provider about: no worker waits for it.
    if (!is_secure_provider_url(issuer))
      return std::unexpected(
          OidcError::discovery("discovery document: issuer is not an https URL"));
    // Being full says nothing about the issuer, so this refusal is not remembered in failed_ and
    // the next call may succeed.
    const auto busy = [] {
      return std::unexpected(OidcError::discovery(std::string(kIdentityWaitsExhausted)));
    };
    const auto flight = in_flight_.find(issuer);
    // The count includes the thread that fetches: with an issuer_wait_limit of 3, one fetches, two
    // wait and a fourth is refused.
    if (flight != in_flight_.end() && flight->second.callers >= options_.issuer_wait_limit)
      return busy();
    // Waiting threads need a permit too, since they are blocked as long as the one that fetches.
    // It is taken before `callers` grows, so a refused thread is never counted there.
    if (auto entered = gate_.try_enter()) permit.emplace(std::move(*entered));
    if (!permit) return busy();
    if (flight != in_flight_.end()) {
      ++flight->second.callers;
      joined = flight->second.outcome;
    } else {
      // The flight is entered under the same lock as the lookups above, so no second thread can
      // start a fetch for this issuer in between.
      in_flight_.emplace(issuer, Flight{.outcome = fetched.get_future().share(), .callers = 1});
    }
  }
  // The wait happens without the mutex, which the fetching thread needs to finish. An exception
  // from the fetch is thrown again here.
  if (joined.valid()) return joined.get();

  // Whatever happens, the waiters are answered and the flight ends.
  const auto land = [&](const Discovery* outcome) {
    {
      const std::lock_guard lock(discovery_mutex_);
      // The flight is removed and its outcome stored under one lock, so a newcomer finds either
      // the running fetch or its result and does not start another in the gap. A null outcome
      // stands for an exception, which is not remembered as a failure.
      in_flight_.erase(issuer);
      if (outcome != nullptr && *outcome) {
        discovered_[issuer] = **outcome;
        failed_.erase(issuer);
      } else if (outcome != nullptr) {
        // The time is read after the fetch, so a slow timeout does not use up part of the
        // failure's lifetime.
        failed_[issuer] = FailedDiscovery{outcome->error(), clock_()};
      }
    }
    if (outcome != nullptr)
      fetched.set_value(*outcome);
    else
      fetched.set_exception(std::current_exception());
  };
  Discovery outcome;
  try {
    outcome = fetch_discovery(issuer);
  } catch (...) {
    // This must run inside the handler, because land hands the waiters std::current_exception().
    land(nullptr);
    throw;
  }
  land(&outcome);
  return outcome;
}

OidcClient::Discovery OidcClient::fetch_discovery(const std::string& issuer) const {
  const auto document_failed = [](std::string_view what) {
    return std::unexpected(OidcError::discovery(fmt::format("discovery document: {}", what)));
  };
  const auto not_https = [&](std::string_view what) {
    return document_failed(fmt::format("{} is not an https URL", what));
  };

  // The slashes are cut so that an issuer ending in "/" does not give a double slash before
  // .well-known.
  const std::string url = without_trailing_slash(issuer) + "/.well-known/openid-configuration";
  const auto answer =
      http_->send({.method = "GET", .url = url, .headers = {}, .body = std::nullopt},
                  request_limits());
  if (!answer) return document_failed(describe_oidc_http_error(classify_outgoing_failure(answer.error())));
  if (answer->status < 200 || answer->status > 299)
    return document_failed(
        describe_oidc_http_error({OidcHttpErrorKind::Status, answer->status}));
  const auto body = fetch_json_limited(*answer);
  if (!body) return document_failed(describe_oidc_http_error(body.error()));
  auto metadata = decode_provider_metadata(*body);
  if (!metadata) return document_failed(describe_oidc_http_error({OidcHttpErrorKind::InvalidJson}));

  // The document must speak for the issuer it was asked for, or one provider could pass itself off
  // as another. Trailing slashes do not count: "/realm" and "/realm/" match.
  if (!equal_ignoring_trailing_slashes(metadata->issuer, issuer))
    return std::unexpected(
        OidcError::discovery("discovery issuer does not match the configured issuer"));
  // These URLs are checked before the key fetch, so jwks_uri is not requested until it has passed.
  // An absent userinfo endpoint is a null pointer and is skipped.
  for (const auto& [key, value] :
       {std::pair<std::string_view, const std::string*>{"authorization_endpoint",
                                                        &metadata->authorization_endpoint},
        {"token_endpoint", &metadata->token_endpoint},
        {"jwks_uri", &metadata->jwks_uri},
        {"userinfo_endpoint",
         metadata->userinfo_endpoint ? &*metadata->userinfo_endpoint : nullptr}}) {
    if (value != nullptr && !is_secure_provider_url(*value)) return not_https(key);
  }

  auto keys = fetch_jwks(metadata->jwks_uri);
  if (!keys) return std::unexpected(keys.error());
  // The entry and its parts are shared and const, so a caller can go on using one after the cache
  // has replaced it.
  return std::make_shared<const DiscoveredProvider>(DiscoveredProvider{
      .metadata = std::make_shared<const ProviderMetadata>(std::move(*metadata)),
      .keys = std::make_shared<const std::vector<OidcSigningKey>>(std::move(*keys)),
      .fetched_at = clock_()});
}

std::expected<std::vector<OidcSigningKey>, OidcError> OidcClient::fetch_jwks(
    const std::string& jwks_uri) const {
  // Within discover this permit is free; a call from elsewhere takes a place of its own.
  const auto permit = gate_.try_enter();
  if (!permit) return std::unexpected(OidcError::discovery(std::string(kIdentityWaitsExhausted)));
  const auto document = get_json_value(*http_, jwks_uri, request_limits());
  if (!document)
    return std::unexpected(
        OidcError::discovery(fmt::format("JWKS: {}", describe_oidc_http_error(document.error()))));
  std::vector<OidcSigningKey> keys;
  // A JSON document without a usable key list is no error but an empty set, so discovery succeeds
  // and the lack shows only when a key is looked up.
  if (!document->is_object()) return keys;
  const auto found = document->find("keys");
  if (found == document->end() || !found->is_array()) return keys;
  for (const auto& element : *found) {
    // Unsuitable elements are skipped one by one, so a single key of an unknown kind does not cost
    // the provider its others. A key whose `use` is "enc" is left out; one without `use` is kept.
    if (!element.is_object()) continue;
    auto kty = optional_text_member(element, "kty");
    if (!kty || (*kty != "EC" && *kty != "RSA")) continue;
    const auto use = element.find("use");
    if (use != element.end() && use->is_string() && use->get<std::string>() != "sig") continue;
    if (auto key = decode_signing_key(element, std::move(*kty))) keys.push_back(std::move(*key));
  }
  return keys;
}

bool OidcClient::allow_forced_key_refresh(const std::string& issuer) const {
  // The time is read before the lock, so a thread that had to wait may find a stamp later than its
  // own. The negative age is below the interval and refuses it.
  const auto at = clock_();
  const std::lock_guard lock(refresh_mutex_);
  const auto found = refreshed_.find(issuer);
  if (found != refreshed_.end()) {
    const auto age = at - found->second;
    if (age < kForcedKeyRefreshInterval) return false;  // a time in the future counts as recent
  }
  // Test and stamp share one lock, so of two threads arriving together only one is allowed. The
  // stamp is set before the refresh runs, so a refresh that fails uses up the interval as well.
  refreshed_[issuer] = at;
  return true;
}

void OidcClient::store_discovered_provider(const std::string& issuer,
                                           std::shared_ptr<const DiscoveredProvider> entry) const {
  // Only the cache entry is replaced. A discovery of the same issuer still running will overwrite
  // it when it succeeds.
  const std::lock_guard lock(discovery_mutex_);
  discovered_[issuer] = std::move(entry);
}

}  // namespace quorvel::logic
