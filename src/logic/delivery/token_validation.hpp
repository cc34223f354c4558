// The token side of request authentication: from the bearer text to verified claims.
//
// The key id is read from the token's header before anything is verified, the secret it names
// is fetched (a secret replaced by rotation still verifies for one access-token lifetime), and
// the token is then validated under that secret alone. Each way of failing is kept apart,
// because the guard answers a store failure differently from a bad token and logs each case
// in its own words.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "crypto/jwt.hpp"
#include "logic/identity/jwt_secret.hpp"

namespace quorvel::logic {

class CredentialCache;

// The log target of every line written for a rejected token.
inline constexpr std::string_view kTokenGuardLogTarget = "cindral_backend::middleware::jwt_guard";

enum class TokenRejectionKind {
  HeaderRejected,        // no readable header, or a `kid` that is not a UUID
  SecretUnavailable,     // the signing secrets could not be read
  NoUsableSecret,        // nothing verifies under that `kid` (unknown, revoked, out of grace)
  DecodeFailed,          // signature, algorithm, expiry, issuer, audience or claims
  UnsupportedTokenType,  // `token_type` is neither "user" nor "system_client"
};

struct TokenRejection {
  TokenRejectionKind kind;
  // HeaderRejected, DecodeFailed: the token error's description. SecretUnavailable: the
  // service error's debug form. UnsupportedTokenType: the `token_type` text. Else empty.
  std::string error;
  std::optional<Uuid> kid;                    // as read from the header
  std::optional<ServiceError> service_error;  // SecretUnavailable only
};

struct ValidatedToken {
  crypto::Claims claims;
  crypto::TokenKind kind;  // User or SystemClient, never Unsupported
  std::optional<Uuid> kid;
  // sha256_hex of the token text: the key under which sessions and system-client tokens are
  // stored.
  std::string token_hash;
  // The subject and team claims read as ids, once for as long as the token is kept; none where
  // the claim is missing or no id.
  std::optional<Uuid> subject_id;
  std::optional<Uuid> team_id;
};

// Reads the key id, fetches the secret it names (without one: the newest active secret) and
// validates the token under it at `at`, then tells a person's token from a system client's.
// Logs nothing: see `log_token_rejection`.
std::expected<ValidatedToken, TokenRejection> validate_request_token(std::string_view token,
                                                                     const JwtSecretLogic& secrets,
                                                                     Timestamp at = now());
// The same with the secret taken from the credential cache. The thread that validated a token
// keeps what passed and hands the same record out again for that token while it still passes.
std::expected<std::shared_ptr<const ValidatedToken>, TokenRejection> validate_request_token(
    std::string_view token, const CredentialCache& credentials, Timestamp at = now());

// The line of a rejection, as the guard writes it under `kTokenGuardLogTarget`: an error for a
// store failure, a warning for an unsupported token type, debug otherwise. `path` is the
// request's path; the pod name and address come from HOSTNAME and POD_IP ("unknown" unset).
std::string token_rejection_message(const TokenRejection& rejection, std::string_view path);
void log_token_rejection(const TokenRejection& rejection, std::string_view path);

}  // namespace quorvel::logic
