// Whether the ID token a provider's token endpoint returned proves who signed in: its header,
// a signing key from the provider's discovered key set (with one forced re-read of the keys per
// issuer and minute when the token names a key the cache lacks), the signature, the registered
// claims, and then `iat`, `nonce` and `azp`. Every refusal is an IdToken error with its own text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "database/identity/sso/sso_records.hpp"
#include "logic/identity/oidc/oidc_client.hpp"

namespace quorvel::logic {

inline constexpr std::int64_t kIdTokenLeewaySeconds = 60;

// RS256, ES256, PS256 in this order, kept when the document lists them (exactly); RS256 alone
// when it lists none. Nothing else is ever accepted.
std::vector<std::string> accepted_id_token_algorithms(const ProviderMetadata& metadata);

// The key's `alg`, when given, is the algorithm; ES256 needs an EC key on P-256, RS256 and
// PS256 an RSA key; no key fits any other algorithm.
bool key_fits_signing_algorithm(const OidcSigningKey& key, std::string_view algorithm);

// Some key has exactly that `kid` and fits the algorithm.
bool has_key_for_kid(const std::vector<OidcSigningKey>& keys, std::string_view kid,
                     std::string_view algorithm);

// A string `azp` must be the client id; without one, several audiences are refused. The text
// of the refusal, or none.
std::optional<std::string> check_authorized_party(const nlohmann::json& claims,
                                                  std::string_view client_id);

// Equality whose time does not depend on where the bytes differ; other lengths are unequal.
bool constant_time_eq(std::string_view a, std::string_view b);

// An integer JSON number within the signed 64-bit range; none for a fraction, a text or more.
std::optional<std::int64_t> claim_as_i64(const nlohmann::json& value);

// The validated claims object of the token, or an IdToken error; a forced key refresh that
// fails is its Discovery error. `entry` is what the caller discovered for the provider's issuer;
// `at` is the wall clock for `iat`, `exp` and `nbf`.
std::expected<nlohmann::json, OidcError> validate_id_token(const OidcClient& client,
                                                           const db::SsoProvider& provider,
                                                           const DiscoveredProvider& entry,
                                                           std::string_view id_token,
                                                           std::string_view expected_nonce,
                                                           Timestamp at = now());

}  // namespace quorvel::logic
