/*
 * Issues and checks HS256 access tokens of the form header.payload.signature. encode_jwt writes
 * the claims as JSON, encodes both parts and appends an HMAC over them; the id of the secret goes
 * into the header as kid. On the way back, read_token_key_id gives that id from a token not yet
 * verified, and validate_access_token takes the secret itself. Validation runs in a fixed order:
 * split, header, algorithm, signature, and then the payload and its claims. Errors carry a
 * TokenErrorKind, and one of these kinds, MissingClaim, decides whether the claims get a second
 * pass.
 */
#include "crypto/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <exception>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "crypto/base64.hpp"
#include "crypto/hash.hpp"

namespace quorvel::crypto {
namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = json::Json;

// The one name that encode_jwt writes into alg and that access_token_validation lists as accepted.
constexpr std::string_view kAlgorithm = "HS256";
constexpr std::size_t kSignatureSize = 32;

using Mac = HmacSha256;

// A failed computation is an error of its own, so that no caller signs or compares with an
// unfilled MAC.
std::expected<Mac, std::string> hs256_mac(std::string_view key, std::string_view data) {
  auto mac = crypto::hmac_sha256(key, data);
  if (!mac) return std::unexpected(std::string("HMAC-SHA-256 computation failed"));
  return *mac;
}

std::string header_json(const Uuid& kid) {
  // The ordered JSON type keeps the members in the order they are set here, where nlohmann's
  // default type would sort them by name.
  OrderedJson header;
  header["typ"] = "JWT";
  header["alg"] = kAlgorithm;
  header["kid"] = kid.to_string();
  return header.dump();
}

// Throws nlohmann's type_error for text that is not valid UTF-8.
std::string payload_json(const Claims& claims) {
  OrderedJson payload;
  payload["sub"] = claims.sub;
  payload["username"] = claims.username;
  payload["is_admin"] = claims.is_admin;
  payload["roles"] = claims.roles;
  payload["exp"] = claims.exp;
  payload["iat"] = claims.iat;
  // jti and team_id are written as null when absent, while iss and aud are left out altogether.
  payload["jti"] = claims.jti ? OrderedJson(*claims.jti) : OrderedJson(nullptr);
  payload["token_type"] = claims.token_type;
  payload["team_id"] = claims.team_id ? OrderedJson(*claims.team_id) : OrderedJson(nullptr);
  payload["scopes"] = claims.scopes;
  if (claims.iss) payload["iss"] = *claims.iss;
  if (claims.aud) payload["aud"] = *claims.aud;
  return payload.dump();
}

TokenError token_error(TokenErrorKind kind, std::string message) {
  return TokenError{kind, std::move(message)};
}

// All four are views into the token text, so they are valid only while that text lives.
struct TokenParts {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
  std::string_view signing_input;  // "header.payload"
};

// Splits at the last two dots. Further dots stay in the header: "a.b.c.d" gives signature "d",
// payload "c" and header "a.b", which then fails to decode because "." is not in the Base64url
// alphabet.
std::expected<TokenParts, TokenError> split_token(std::string_view token) {
  const auto last = token.rfind('.');
  if (last == std::string_view::npos) {
    return std::unexpected(token_error(TokenErrorKind::Malformed, "token has no \".\""));
  }
  const std::string_view signing_input = token.substr(0, last);
  const auto middle = signing_input.rfind('.');
  if (middle == std::string_view::npos) {
    return std::unexpected(token_error(TokenErrorKind::Malformed, "token has only one \".\""));
  }
  return TokenParts{signing_input.substr(0, middle), signing_input.substr(middle + 1),
                    token.substr(last + 1), signing_input};
}

// One Base64url part holding a JSON object; `what` names the part in messages.
std::expected<Json, TokenError> decode_json_part(std::string_view part, std::string_view what) {
  auto bytes = base64url_decode(part);
  if (!bytes) {
    return std::unexpected(
        token_error(TokenErrorKind::Malformed, std::string(what) + " is not valid Base64url"));
  }
  auto parsed = json::parse_json_strict(*bytes);
  if (!parsed) {
    return std::unexpected(
        token_error(TokenErrorKind::Malformed, std::string(what) + ": " + parsed.error()));
  }
  return std::move(*parsed);
}

std::expected<Json, TokenError> decode_header(std::string_view part) {
  auto header = decode_json_part(part, "header");
  if (!header) return header;
  // read_token_key_id and validate_access_token look members up in the result, so JSON that is not
  // an object, such as an array, stops here.
  if (!header->is_object()) {
    return std::unexpected(token_error(TokenErrorKind::Malformed,
                                       "header: " + json::invalid_type(*header, "struct Header")));
  }
  return header;
}

// Null counts as absent, as it does for the optional members of Claims.
const Json* member(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  // The pointer leads into object itself and must not outlive it.
  return &*found;
}

// Only a missing key is reported as a missing field. A null that is present goes to json::read<T>,
// unlike in member, where it counts as absent.
template <class T>
std::expected<T, TokenError> required_claim(const Json& payload, std::string_view key) {
  auto found = payload.find(key);
  if (found == payload.end()) {
    return std::unexpected(token_error(TokenErrorKind::InvalidClaims, json::missing_field(key)));
  }
  auto value = json::read<T>(*found);
  if (!value) return std::unexpected(token_error(TokenErrorKind::InvalidClaims, value.error()));
  return std::move(*value);
}

// The fallback stands in for a missing key only; a value that is present but cannot be read as T
// is still an InvalidClaims error.
template <class T>
std::expected<T, TokenError> optional_claim(const Json& payload, std::string_view key, T fallback) {
  auto found = payload.find(key);
  if (found == payload.end()) return fallback;
  auto value = json::read<T>(*found);
  if (!value) return std::unexpected(token_error(TokenErrorKind::InvalidClaims, value.error()));
  return std::move(*value);
}

std::expected<Claims, TokenError> decode_claims(const Json& payload) {
  Claims claims;
  // Each member in turn; the first failure names its member.
  auto sub = required_claim<std::string>(payload, "sub");
  if (!sub) return std::unexpected(sub.error());
  claims.sub = std::move(*sub);
  auto username = required_claim<std::string>(payload, "username");
  if (!username) return std::unexpected(username.error());
  claims.username = std::move(*username);
  auto is_admin = required_claim<bool>(payload, "is_admin");
  if (!is_admin) return std::unexpected(is_admin.error());
  claims.is_admin = *is_admin;
  auto roles = required_claim<std::vector<std::string>>(payload, "roles");
  if (!roles) return std::unexpected(roles.error());
  claims.roles = std::move(*roles);
  auto exp = required_claim<std::uint64_t>(payload, "exp");
  if (!exp) return std::unexpected(exp.error());
  claims.exp = *exp;
  auto iat = required_claim<std::uint64_t>(payload, "iat");
  if (!iat) return std::unexpected(iat.error());
  claims.iat = *iat;
  auto jti = optional_claim<std::optional<std::string>>(payload, "jti", std::nullopt);
  if (!jti) return std::unexpected(jti.error());
  claims.jti = std::move(*jti);
  // A token without token_type decodes as "user", the text that parse_token_type maps to
  // TokenKind::User.
  auto token_type = optional_claim<std::string>(payload, "token_type", "user");
  if (!token_type) return std::unexpected(token_type.error());
  claims.token_type = std::move(*token_type);
  auto team_id = optional_claim<std::optional<std::string>>(payload, "team_id", std::nullopt);
  if (!team_id) return std::unexpected(team_id.error());
  claims.team_id = std::move(*team_id);
  auto scopes = optional_claim<std::vector<std::string>>(payload, "scopes", {});
  if (!scopes) return std::unexpected(scopes.error());
  claims.scopes = std::move(*scopes);
  auto iss = optional_claim<std::optional<std::string>>(payload, "iss", std::nullopt);
  if (!iss) return std::unexpected(iss.error());
  claims.iss = std::move(*iss);
  auto aud = optional_claim<std::optional<std::string>>(payload, "aud", std::nullopt);
  if (!aud) return std::unexpected(aud.error());
  claims.aud = std::move(*aud);
  return claims;
}

}  // namespace

// The expiry second itself and the leeway after it still pass: with exp 1000 and a leeway of 60,
// 1060 gives 60 > 60, which is false, and 1061 is the first second past expiry. A negative leeway
// counts as 0, and a clock at or before the Unix epoch finds nothing expired.
bool past_expiry(std::uint64_t exp, Timestamp at, std::int64_t leeway_seconds) {
  const std::int64_t now_seconds = to_unix_seconds(at);
  const auto leeway = static_cast<std::uint64_t>(std::max<std::int64_t>(leeway_seconds, 0));
  // The test now > exp must come before the subtraction, which would otherwise wrap around in
  // unsigned arithmetic. Adding the leeway to exp instead could overflow for a very large exp.
  return now_seconds > 0 && static_cast<std::uint64_t>(now_seconds) > exp &&
         static_cast<std::uint64_t>(now_seconds) - exp > leeway;
}

namespace {

// The checks of one validation pass over a payload whose signature has been verified.
std::expected<Claims, TokenError> check_claims(const Json& payload, Timestamp at,
                                               const ValidationSettings& settings) {
  // Missing claims are reported before expiry, issuer and audience are looked at;
  // validate_access_token relies on this to tell an absent issuer or audience from a wrong one.
  for (const std::string& key : settings.required_claims) {
    if (member(payload, key) == nullptr) {
      return std::unexpected(
          token_error(TokenErrorKind::MissingClaim, "missing required claim: " + key));
    }
  }
  // `exp` is always validated, so an absent one is refused even where it is not listed.
  if (member(payload, "exp") == nullptr) {
    return std::unexpected(
        token_error(TokenErrorKind::MissingClaim, "missing required claim: exp"));
  }
  auto exp = json::read<std::uint64_t>(payload.at("exp"));
  if (!exp) return std::unexpected(token_error(TokenErrorKind::InvalidClaims, exp.error()));
  if (past_expiry(*exp, at, settings.leeway_seconds)) {
    return std::unexpected(token_error(TokenErrorKind::Expired, "token expired"));
  }
  // Compares an issuer that is present as text. An absent one passes, since required_claims
  // decides whether it may be absent, and one of another type is left to decode_claims; the
  // audience below works the same way.
  if (const Json* iss = member(payload, "iss");
      iss && iss->is_string() && iss->get<std::string>() != settings.issuer) {
    return std::unexpected(token_error(TokenErrorKind::InvalidIssuer, "invalid issuer"));
  }
  if (const Json* aud = member(payload, "aud");
      aud && aud->is_string() && aud->get<std::string>() != settings.audience) {
    return std::unexpected(token_error(TokenErrorKind::InvalidAudience, "invalid audience"));
  }
  return decode_claims(payload);
}

}  // namespace

std::expected<std::string, std::string> encode_jwt(const Claims& claims,
                                                   const SigningSecret& secret) {
  std::string payload;
  // Serializing throws for claims that are not valid UTF-8; callers get that as an error value
  // instead.
  try {
    payload = payload_json(claims);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  std::string token = base64url_encode(header_json(secret.id));
  token += '.';
  token += base64url_encode(payload);
  // At this point token is exactly "header.payload", the signing input, so the MAC has to be
  // computed before the second dot is appended.
  auto mac = hs256_mac(secret.value, token);
  if (!mac) return std::unexpected(std::move(mac.error()));
  token += '.';
  token += base64url_encode(std::span<const std::uint8_t>(mac->data(), mac->size()));
  return token;
}

ValidationSettings access_token_validation(bool require_issuer_and_audience) {
  ValidationSettings settings;
  settings.algorithms = {std::string(kAlgorithm)};
  // Issuer and audience are set even when they are not required, so a token that does carry them
  // is still held to the right values.
  settings.issuer = std::string(kIssuer);
  settings.audience = std::string(kAudience);
  settings.required_claims = {"exp"};
  if (require_issuer_and_audience) {
    settings.required_claims.emplace_back("iss");
    settings.required_claims.emplace_back("aud");
  }
  settings.leeway_seconds = kExpiryLeewaySeconds;
  return settings;
}

// Three outcomes: an id, an empty optional when kid is absent or null, and an error when the token
// or the kid is malformed. No signature is checked here, so the id is only what the token claims.
std::expected<std::optional<Uuid>, TokenError> read_token_key_id(std::string_view token) {
  auto parts = split_token(token);
  if (!parts) return std::unexpected(parts.error());
  auto header = decode_header(parts->header);
  if (!header) return std::unexpected(header.error());
  const Json* kid = member(*header, "kid");
  if (kid == nullptr) return std::nullopt;
  auto id = json::read_uuid(*kid);
  if (!id) return std::unexpected(token_error(TokenErrorKind::Malformed, "kid: " + id.error()));
  return *id;
}

std::expected<Claims, TokenError> validate_access_token(std::string_view token,
                                                        std::string_view secret, Timestamp at) {
  auto parts = split_token(token);
  if (!parts) return std::unexpected(parts.error());
  auto header = decode_header(parts->header);
  if (!header) return std::unexpected(header.error());
  const ValidationSettings first_pass = access_token_validation(true);
  // The algorithm must be a listed one before any MAC is computed, so a header with alg "none" is
  // refused whatever its signature part holds.
  const Json* alg = member(*header, "alg");
  if (alg == nullptr || !alg->is_string() ||
      std::ranges::find(first_pass.algorithms, alg->get<std::string>()) ==
          first_pass.algorithms.end()) {
    return std::unexpected(token_error(TokenErrorKind::InvalidAlgorithm, "invalid algorithm"));
  }

  auto presented = base64url_decode(parts->signature);
  // The MAC covers the header and payload text as it was presented, not a re-encoding of the
  // parsed JSON, which could differ in spacing or member order.
  auto expected_mac = hs256_mac(secret, parts->signing_input);
  if (!expected_mac) {
    return std::unexpected(token_error(TokenErrorKind::InvalidSignature, expected_mac.error()));
  }
  // The length is no secret; the bytes are compared in constant time.
  if (!presented || presented->size() != kSignatureSize ||
      CRYPTO_memcmp(presented->data(), expected_mac->data(), kSignatureSize) != 0) {
    return std::unexpected(token_error(TokenErrorKind::InvalidSignature, "invalid signature"));
  }

  // The payload is parsed only after the signature has matched, so the claims checks see nothing
  // that was not signed with this secret.
  auto payload = decode_json_part(parts->payload, "payload");
  if (!payload) return std::unexpected(payload.error());
  if (!payload->is_object()) {
    return std::unexpected(
        token_error(TokenErrorKind::InvalidClaims, json::invalid_type(*payload, "struct Claims")));
  }

  auto first = check_claims(*payload, at, first_pass);
  // A success or any error but MissingClaim is final. So is a missing exp, because the second pass
  // demands it as well.
  if (first || first.error().kind != TokenErrorKind::MissingClaim ||
      member(*payload, "exp") == nullptr) {
    return first;
  }
  // Only an absent issuer or audience gets a second look: system-client tokens carry neither.
  auto second = check_claims(*payload, at, access_token_validation(false));
  // The second pass can fail for its own reason: a system-client token that is too old failed the
  // first pass for its absent issuer, and here it is reported as Expired.
  if (!second) return second;
  // Both must be absent, and the type must match. A token with an issuer but no audience gets
  // through the second pass, yet is answered with the first result, MissingClaim for aud; so is a
  // user token that has neither.
  if (!second->iss && !second->aud && second->token_type == "system_client") return second;
  return first;
}

// The comparison is exact, case included: "User" or an empty text gives Unsupported.
TokenKind parse_token_type(std::string_view token_type) {
  if (token_type == "user") return TokenKind::User;
  if (token_type == "system_client") return TokenKind::SystemClient;
  return TokenKind::Unsupported;
}

}  // namespace quorvel::crypto
