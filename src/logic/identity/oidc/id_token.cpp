/*
 * Decides whether an OpenID Connect ID token is accepted and returns its claims. validate_id_token
 * splits the token, matches the header's algorithm against what the provider announces, gathers
 * the keys that fit, and tries them until one verifies the signature and the registered claims
 * pass. The `iat`, nonce and `azp` checks then run on those claims. The payload is not parsed
 * before its signature has been verified. Refusals carry the kind IdToken, while a failed key
 * fetch returns its own error.
 */
#include "logic/identity/oidc/id_token.hpp"

#include <openssl/crypto.h>

#include <array>
#include <fmt/format.h>
#include <limits>

#include "crypto/base64.hpp"
#include "crypto/jws.hpp"

namespace quorvel::logic {
namespace {

using Json = nlohmann::json;

// The only algorithms that can be accepted, whatever the provider lists. All three verify with a
// public key, so an HMAC name such as HS256 never passes.
constexpr std::array<std::string_view, 3> kCandidateAlgorithms = {"RS256", "ES256", "PS256"};

// The names a JWS header may carry and still be read; only some of them are then accepted.
constexpr std::array<std::string_view, 12> kKnownAlgorithms = {
    "HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
    "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

OidcError id_token_error(std::string text) { return {OidcErrorKind::IdToken, std::move(text)}; }

// Returns nothing for bad Base64 as well as for bad JSON. Any JSON value may come back, an array
// or a number included, so callers test for an object themselves.
std::optional<Json> decode_json_part(std::string_view part) {
  const auto bytes = crypto::base64url_decode(part);
  if (!bytes) return std::nullopt;
  try {
    return Json::parse(*bytes);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// An absent member, a null and a string pass; anything else, such as a number, makes
// split_id_token refuse the header.
bool is_optional_text(const Json& object, std::string_view member) {
  const auto found = object.find(member);
  return found == object.end() || found->is_null() || found->is_string();
}

// The three views point into the token given to split_id_token, which must outlive this struct.
// `alg` and `kid` are copies because the parsed header is gone once that function returns.
struct IdTokenParts {
  std::string_view signing_input;
  std::string_view payload;
  std::string_view signature;
  std::string alg;
  std::optional<std::string> kid;
};

// Cuts from the right: "h.p.s" gives the signature "s", the signing input "h.p", the payload "p"
// and the header "h". The signing input stays the exact text received, since the signature covers
// those bytes.
std::optional<IdTokenParts> split_id_token(std::string_view token) {
  const auto last = token.rfind('.');
  if (last == std::string_view::npos) return std::nullopt;
  const auto signing_input = token.substr(0, last);
  const auto middle = signing_input.rfind('.');
  if (middle == std::string_view::npos) return std::nullopt;
  const auto header = decode_json_part(signing_input.substr(0, middle));
  if (!header || !header->is_object()) return std::nullopt;
  const auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return std::nullopt;
  // The name "none" is not in the list, so such a token ends here as malformed. HS256 is in the
  // list and is refused later, by validate_id_token, as not accepted.
  bool known = false;
  for (const auto name : kKnownAlgorithms) known = known || name == alg->get_ref<const std::string&>();
  if (!known) return std::nullopt;
  for (const auto member : {"kid", "typ", "cty"})
    if (!is_optional_text(*header, member)) return std::nullopt;
  IdTokenParts parts{.signing_input = signing_input,
                     .payload = signing_input.substr(middle + 1),
                     .signature = token.substr(last + 1),
                     .alg = alg->get<std::string>(),
                     .kid = std::nullopt};
  // A null `kid` passed the check above and is treated here like an absent one.
  if (const auto kid = header->find("kid"); kid != header->end() && kid->is_string())
    parts.kid = kid->get<std::string>();
  return parts;
}

// The registered claims as a verification library checks them, with 60 seconds of leeway:
// `exp`, `iss`, `aud` and `sub` required, `exp` and `nbf` against the clock, the issuer and the
// audience. The text of the refusal, or none.
std::optional<std::string> check_registered_claims(const Json& claims, const std::string& issuer,
                                                   std::string_view client_id,
                                                   std::int64_t now_seconds) {
  constexpr std::string_view kUnverifiable = "token could not be verified";
  for (const auto member : {"exp", "iss", "aud", "sub"})
    if (!claims.contains(member)) return fmt::format("missing {}", member);
  // Only whole numbers within the signed 64-bit range are taken, so a fractional or textual `exp`
  // is refused.
  const auto exp = claim_as_i64(claims.at("exp"));
  if (!exp) return std::string(kUnverifiable);
  std::optional<std::int64_t> nbf;
  // `nbf` may be absent, but once present it must be readable; a null refuses the token.
  if (const auto found = claims.find("nbf"); found != claims.end()) {
    nbf = claim_as_i64(*found);
    if (!nbf) return std::string(kUnverifiable);
  }
  const auto& iss = claims.at("iss");
  const auto& aud = claims.at("aud");
  if (!iss.is_string() || !claims.at("sub").is_string()) return std::string(kUnverifiable);
  if (!aud.is_string() && !aud.is_array()) return std::string(kUnverifiable);
  // The audience may be one string or an array. In an array one match is enough, yet a single
  // entry that is not a string refuses the token even if another entry matched.
  bool audience_found = aud.is_string() && aud.get_ref<const std::string&>() == client_id;
  if (aud.is_array()) {
    for (const auto& entry : aud) {
      if (!entry.is_string()) return std::string(kUnverifiable);
      audience_found = audience_found || entry.get_ref<const std::string&>() == client_id;
    }
  }
  // Both sides kept within range: an `exp` near the 64-bit limits must not overflow.
  if (*exp < now_seconds && now_seconds - *exp > kIdTokenLeewaySeconds) return "token expired";
  // The leeway is inclusive: with the clock at 1000, an `nbf` of 1060 passes and 1061 does not.
  if (nbf && *nbf > now_seconds && *nbf - now_seconds > kIdTokenLeewaySeconds)
    return "token not yet valid";
  // Compared exactly, so a trailing slash on one side only is a mismatch.
  if (iss.get_ref<const std::string&>() != issuer) return "issuer mismatch";
  if (!audience_found) return "audience mismatch";
  return std::nullopt;
}

// One candidate key's verdict: the claims, or the text of its refusal.
std::expected<Json, std::string> verify_with_key(const crypto::JwsPublicKey& key,
                                                 crypto::JwsAlgorithm algorithm,
                                                 const IdTokenParts& parts,
                                                 const std::string& issuer,
                                                 std::string_view client_id,
                                                 std::int64_t now_seconds) {
  // The algorithm comes from the token's header, so the key must agree to it before anything is
  // verified with it.
  if (!key.can_verify(algorithm)) return std::unexpected("algorithm does not match key");
  const auto signature = crypto::base64url_decode(parts.signature);
  if (!signature) return std::unexpected("token could not be verified");
  if (!key.verify(algorithm, parts.signing_input, *signature))
    return std::unexpected("invalid signature");
  // Decoded only after the signature has passed, so claims of a forged token are never read.
  auto claims = decode_json_part(parts.payload);
  if (!claims || !claims->is_object()) return std::unexpected("token could not be verified");
  if (auto refused = check_registered_claims(*claims, issuer, client_id, now_seconds))
    return std::unexpected(std::move(*refused));
  return std::move(*claims);
}

}  // namespace

// An empty list stands for RS256 alone. Otherwise the result follows the candidates' order, each
// name once: ["PS256", "HS256", "RS256"] gives ["RS256", "PS256"]. A list without any candidate
// gives an empty result, and then every token is refused.
std::vector<std::string> accepted_id_token_algorithms(const ProviderMetadata& metadata) {
  const auto& listed = metadata.id_token_signing_alg_values_supported;
  if (listed.empty()) return {"RS256"};
  std::vector<std::string> accepted;
  for (const auto candidate : kCandidateAlgorithms)
    for (const auto& name : listed)
      if (name == candidate) {
        accepted.emplace_back(candidate);
        break;
      }
  return accepted;
}

// A key that states its own `alg` serves that algorithm only. An RSA key without one fits both
// RS256 and PS256, while an elliptic key must also be on the P-256 curve.
bool key_fits_signing_algorithm(const OidcSigningKey& key, std::string_view algorithm) {
  if (key.alg && *key.alg != algorithm) return false;
  if (algorithm == "ES256") return key.kty == "EC" && key.crv == "P-256";
  if (algorithm == "RS256" || algorithm == "PS256") return key.kty == "RSA";
  return false;
}

// A key with the right `kid` but an unsuitable type does not count, so validate_id_token may still
// look for newer keys.
bool has_key_for_kid(const std::vector<OidcSigningKey>& keys, std::string_view kid,
                     std::string_view algorithm) {
  for (const auto& key : keys)
    if (key.kid == kid && key_fits_signing_algorithm(key, algorithm)) return true;
  return false;
}

// A textual `azp` must equal the client id, and then the number of audiences no longer matters.
// Without one, a single audience passes and two or more are refused. An `azp` that is not a string
// counts as absent.
std::optional<std::string> check_authorized_party(const Json& claims, std::string_view client_id) {
  if (const auto azp = claims.find("azp"); azp != claims.end() && azp->is_string()) {
    if (azp->get_ref<const std::string&>() != client_id) return "azp mismatch";
    return std::nullopt;
  }
  if (const auto aud = claims.find("aud"); aud != claims.end() && aud->is_array() && aud->size() >= 2)
    return "azp required with several audiences";
  return std::nullopt;
}

// The time taken does not depend on where the contents differ, though unequal lengths return early
// and so can be told apart. Empty input skips the OpenSSL call, as its data pointers may be null.
bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::int64_t> claim_as_i64(const Json& value) {
  // The library's integer test is also true for unsigned values, so these are excluded here and
  // range-checked below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    // Without this check 9223372036854775808, one above the signed maximum, would turn into a
    // negative time.
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(unsigned_value);
  }
  return std::nullopt;
}

std::expected<Json, OidcError> validate_id_token(const OidcClient& client,
                                                 const db::SsoProvider& provider,
                                                 const DiscoveredProvider& entry,
                                                 std::string_view id_token,
                                                 std::string_view expected_nonce, Timestamp at) {
  const auto parts = split_id_token(id_token);
  if (!parts) return std::unexpected(id_token_error("malformed token header"));
  const auto accepted = accepted_id_token_algorithms(*entry.metadata);
  const auto algorithm = crypto::parse_jws_algorithm(parts->alg);
  // The name must be among the accepted ones and also be one the verifier can parse; either
  // failure gives the same refusal.
  bool is_accepted = false;
  for (const auto& name : accepted) is_accepted = is_accepted || name == parts->alg;
  if (!is_accepted || !algorithm)
    return std::unexpected(
        id_token_error(fmt::format("signature algorithm {} is not accepted", parts->alg)));

  // Shared ownership matters here: the candidates below point into this vector, which must stay
  // alive until the loop over them ends.
  std::shared_ptr<const std::vector<OidcSigningKey>> keys = entry.keys;
  // The allowance for a forced refresh is asked for last, only when the token names a `kid` that
  // no cached key satisfies. If it is denied, the old keys are used and the token fails below for
  // want of a matching key.
  if (parts->kid && !has_key_for_kid(*keys, *parts->kid, parts->alg) &&
      client.allow_forced_key_refresh(provider.issuer_url)) {
    auto fetched = client.fetch_jwks(entry.metadata->jwks_uri);
    if (!fetched) return std::unexpected(fetched.error());
    keys = std::make_shared<const std::vector<OidcSigningKey>>(std::move(*fetched));
    // The old entry's age is kept: a refresh never lengthens the cache lifetime.
    client.store_discovered_provider(
        provider.issuer_url, std::make_shared<const DiscoveredProvider>(DiscoveredProvider{
                                 .metadata = entry.metadata, .keys = keys, .fetched_at = entry.fetched_at}));
  }

  // With a `kid` only keys of that id are tried; without one every key that fits the algorithm is.
  std::vector<const OidcSigningKey*> candidates;
  for (const auto& key : *keys)
    if (key_fits_signing_algorithm(key, parts->alg) && (!parts->kid || key.kid == parts->kid))
      candidates.push_back(&key);
  if (candidates.empty()) return std::unexpected(id_token_error("no matching signing key"));

  // The caller's `at` is the one clock for all time checks, so they agree with each other.
  const std::int64_t now_seconds = to_unix_seconds(at);
  // Holds the refusal of the last key tried. The initial text survives only when no candidate
  // could be turned into a usable key.
  std::string pending = "signature verification failed";
  std::optional<Json> claims;
  for (const auto* candidate : candidates) {
    const auto key = crypto::JwsPublicKey::from_jwk(candidate->jwk);
    if (!key) continue;
    auto verdict = verify_with_key(*key, *algorithm, *parts, entry.metadata->issuer,
                                   provider.client_id, now_seconds);
    if (verdict) {
      claims = std::move(*verdict);
      break;
    }
    pending = std::move(verdict.error());
  }
  if (!claims) return std::unexpected(id_token_error(std::move(pending)));

  // `iat` is required here although check_registered_claims does not ask for it; one that is not a
  // whole number is reported as missing too.
  const auto iat = claims->contains("iat") ? claim_as_i64(claims->at("iat")) : std::nullopt;
  if (!iat) return std::unexpected(id_token_error("missing iat"));
  if (*iat > now_seconds && *iat - now_seconds > kIdTokenLeewaySeconds)
    return std::unexpected(id_token_error("iat is in the future"));

  // The view refers to text inside `claims`, so the comparison has to come before the claims are
  // moved out at the end.
  const auto nonce = claims->find("nonce");
  const std::string_view presented =
      nonce != claims->end() && nonce->is_string() ? nonce->get_ref<const std::string&>()
                                                   : std::string_view{};
  if (!constant_time_eq(presented, expected_nonce))
    return std::unexpected(id_token_error("nonce mismatch"));

  if (auto refused = check_authorized_party(*claims, provider.client_id))
    return std::unexpected(id_token_error(std::move(*refused)));
  return std::move(*claims);
}

}  // namespace quorvel::logic
