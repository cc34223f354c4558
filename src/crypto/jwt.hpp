// Access tokens: JSON Web Tokens signed with HMAC-SHA-256 (HS256) in the compact form
// "header.payload.signature", each part URL-safe Base64 without padding.
//
// The writer fixes every byte: header members `typ`, `alg`, `kid` in that order and the claim
// members in the order of `Claims`, as compact JSON. The reader trusts nothing before the
// signature has been checked (in constant time) and accepts HS256 only, so a token cannot choose
// a weaker algorithm or none.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::crypto {

// The payload of an access token. Absent `jti` and `team_id` are written as null; absent `iss`
// and `aud` are left out.
struct Claims {
  std::string sub;
  std::string username;
  bool is_admin = false;
  std::vector<std::string> roles;
  std::uint64_t exp = 0;
  std::uint64_t iat = 0;
  std::optional<std::string> jti;
  std::string token_type = "user";
  std::optional<std::string> team_id;
  std::vector<std::string> scopes;
  std::optional<std::string> iss;
  std::optional<std::string> aud;
  bool operator==(const Claims&) const = default;
};

inline constexpr std::string_view kIssuer = "quorvel";
inline constexpr std::string_view kAudience = "quorvel-api";
// A token is refused once the clock has passed its `exp` by more than this.
inline constexpr std::int64_t kExpiryLeewaySeconds = 60;

// The secret that signs: its clear text, whose bytes are the HMAC key as they are (never
// decoded), and its id, which tokens carry as `kid`.
struct SigningSecret {
  std::string value;
  Uuid id;
};

// The compact token; the error is the encoder's description (a claim text that is not valid
// UTF-8, or a failure of the HMAC).
std::expected<std::string, std::string> encode_jwt(const Claims& claims,
                                                   const SigningSecret& secret);

enum class TokenErrorKind {
  Malformed,         // not three parts, or a part that is not Base64url / JSON as required
  InvalidAlgorithm,  // the header names an algorithm other than HS256
  InvalidSignature,
  MissingClaim,  // a claim that the validation requires is absent
  Expired,
  InvalidIssuer,
  InvalidAudience,
  InvalidClaims,  // the payload does not decode into Claims
};

struct TokenError {
  TokenErrorKind kind;
  std::string message;
  bool operator==(const TokenError&) const = default;
};

// What one validation pass demands of a token. The key is not part of it: it is the signing
// secret's text, given to `validate_access_token` beside the token.
struct ValidationSettings {
  std::vector<std::string> algorithms;       // accepted header `alg` values
  std::string issuer;                        // compared only when the token carries `iss`
  std::string audience;                      // compared only when the token carries `aud`
  std::vector<std::string> required_claims;  // absent (or null) is a MissingClaim error
  std::int64_t leeway_seconds = 0;           // past `exp` by more than this is Expired
  bool operator==(const ValidationSettings&) const = default;
};

// The settings of an access-token pass: HS256 only, issuer `quorvel`, audience `quorvel-api`,
// 60 seconds of leeway. The first pass (true) requires `exp`, `iss` and `aud`; the second
// (false) only `exp`, for system-client tokens that carry neither issuer nor audience.
ValidationSettings access_token_validation(bool require_issuer_and_audience);

// Whether a token expiring at `exp` (Unix seconds) is refused at `at`: past it by more than the
// leeway.
bool past_expiry(std::uint64_t exp, Timestamp at, std::int64_t leeway_seconds);

// The `kid` of the token's header, read without verifying anything: the verifier needs it to
// pick the secret. No `kid` is nothing; a `kid` that is not a UUID is an error.
std::expected<std::optional<Uuid>, TokenError> read_token_key_id(std::string_view token);

// Verifies and decodes an access token under `secret`: HS256 only, signature, `exp` (with the
// leeway), issuer and audience, then the claims. A token carrying neither `iss` nor `aud` is
// accepted only as a system-client token; one lacking just one of them never.
std::expected<Claims, TokenError> validate_access_token(std::string_view token,
                                                        std::string_view secret,
                                                        Timestamp at = now());

enum class TokenKind { User, SystemClient, Unsupported };

// Exact, case-sensitive: "user" and "system_client".
TokenKind parse_token_type(std::string_view token_type);

}  // namespace quorvel::crypto
