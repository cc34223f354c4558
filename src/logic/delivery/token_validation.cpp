#include "logic/delivery/token_validation.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "core/log_repeats.hpp"
#include "crypto/hash.hpp"
#include "crypto/jwt.hpp"
#include "logic/delivery/credential_cache.hpp"

namespace quorvel::logic {
namespace {

// Read at the moment a line is made, so a changed environment shows at once.
std::string environment_label(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string("unknown");
}

std::string kid_debug(const std::optional<Uuid>& kid) {
  return kid ? fmt::format("Some({})", *kid) : std::string("None");
}

TokenRejection rejection(TokenRejectionKind kind, std::string error, std::optional<Uuid> kid) {
  return TokenRejection{kind, std::move(error), kid, std::nullopt};
}

// `secret_of(kid)` answers the verification secret as JwtSecretLogic::get_verification_secret.
template <class SecretOf>
std::expected<ValidatedToken, TokenRejection> validate_token_with(std::string_view token,
                                                                  SecretOf secret_of,
                                                                  Timestamp at) {
  // The header is read first, so a malformed `kid` never reaches the database.
  auto kid = crypto::read_token_key_id(token);
  if (!kid) {
    return std::unexpected(
        rejection(TokenRejectionKind::HeaderRejected, kid.error().message, std::nullopt));
  }

  auto secret = secret_of(*kid);
  if (!secret) {
    TokenRejection failed =
        rejection(TokenRejectionKind::SecretUnavailable, secret.error().debug(), *kid);
    failed.service_error = std::move(secret.error());
    return std::unexpected(std::move(failed));
  }
  if (!secret->has_value()) {
    return std::unexpected(rejection(TokenRejectionKind::NoUsableSecret, {}, *kid));
  }

  auto claims = crypto::validate_access_token(token, **secret, at);
  if (!claims) {
    return std::unexpected(
        rejection(TokenRejectionKind::DecodeFailed, claims.error().message, *kid));
  }

  const crypto::TokenKind kind = crypto::parse_token_type(claims->token_type);
  if (kind == crypto::TokenKind::Unsupported) {
    return std::unexpected(
        rejection(TokenRejectionKind::UnsupportedTokenType, claims->token_type, *kid));
  }
  const auto id_of = [](const std::string& text) -> std::optional<Uuid> {
    auto id = Uuid::parse(text);
    return id ? std::optional<Uuid>(*id) : std::nullopt;
  };
  auto subject_id = id_of(claims->sub);
  auto team_id = claims->team_id ? id_of(*claims->team_id) : std::nullopt;
  return ValidatedToken{.claims = std::move(*claims),
                        .kind = kind,
                        .kid = *kid,
                        .token_hash = crypto::sha256_hex(token),
                        .subject_id = subject_id,
                        .team_id = team_id};
}

}  // namespace

std::expected<ValidatedToken, TokenRejection> validate_request_token(std::string_view token,
                                                                     const JwtSecretLogic& secrets,
                                                                     Timestamp at) {
  return validate_token_with(
      token, [&](std::optional<Uuid> kid) { return secrets.get_verification_secret(kid); }, at);
}

namespace {

// Validating a token (its header and claims parsed, its MAC computed, its digest taken) costs
// more than the rest of an evaluation together, and an SDK presents the same token on every
// call. The same token under the same secret validates the same way at any time but for its
// expiry, so a thread keeps the tokens it validated last with the secret that verified them, and
// for a token it holds only asks again for the secret its key id names now, compares, and checks
// the expiry. Revocation is untouched: it is checked against the store's rows (through the
// credential cache) under the kept digest, on every call. Only tokens that passed are kept (a
// flood of forged ones costs no memory), at most `kCapacity` per thread.
//
// A presented token is compared with the kept ones in constant time: how long a comparison takes
// tells nothing about how much of a kept token it shares.
struct ConstantTimeEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return crypto::same_secret(a, b);
  }
};

// A token's last bytes are its signature, which tells tokens apart as well as the whole token
// does; mixing only its last sixteen, two words, spares hashing some hundred bytes on every call.
// Which tokens share a bucket only decides which ones are compared, in constant time, in full.
struct TokenTailHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view token) const noexcept {
    constexpr std::size_t kWord = sizeof(std::uint64_t);
    if (token.size() < 2 * kWord) return std::hash<std::string_view>{}(token) ^ token.size();
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::memcpy(&first, token.data() + token.size() - 2 * kWord, kWord);
    std::memcpy(&last, token.data() + token.size() - kWord, kWord);
    std::uint64_t mixed = (first ^ std::rotl(last, 29) ^ token.size()) * 0x9e3779b97f4a7c15;
    mixed ^= mixed >> 32;
    return static_cast<std::size_t>(mixed);
  }
};

class ValidatedTokenMemo {
 public:
  struct Entry {
    std::shared_ptr<const ValidatedToken> validated;
    std::string secret;

    Entry(std::shared_ptr<const ValidatedToken> validated_in, std::string secret_in)
        : validated(std::move(validated_in)), secret(std::move(secret_in)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // A kept copy of a signing secret is wiped when it goes, as the credential cache's are.
    ~Entry() { OPENSSL_cleanse(secret.data(), secret.size()); }
  };

  const Entry* find(std::string_view token) const {
    const auto found = entries_.find(token);
    return found == entries_.end() ? nullptr : &found->second;
  }

  void keep(std::string_view token, std::shared_ptr<const ValidatedToken> validated,
            std::string secret) {
    if (entries_.size() >= kCapacity) entries_.clear();
    if (const auto found = entries_.find(token); found != entries_.end()) entries_.erase(found);
    entries_.try_emplace(std::string(token), std::move(validated), std::move(secret));
  }

 private:
  static constexpr std::size_t kCapacity = 128;
  std::unordered_map<std::string, Entry, TokenTailHash, ConstantTimeEqual> entries_;
};

}  // namespace

std::expected<std::shared_ptr<const ValidatedToken>, TokenRejection> validate_request_token(
    std::string_view token, const CredentialCache& credentials, Timestamp at) {
  thread_local ValidatedTokenMemo memo;
  if (const ValidatedTokenMemo::Entry* kept = memo.find(token)) {
    const auto same_secret = credentials.verifies_with(kept->validated->kid, kept->secret);
    if (same_secret && *same_secret &&
        !crypto::past_expiry(kept->validated->claims.exp, at, crypto::kExpiryLeewaySeconds)) {
      return kept->validated;
    }
    // Anything else is validated afresh, which also says why it no longer passes.
  }
  std::string verified_with;
  auto validated = validate_token_with(
      token,
      [&](std::optional<Uuid> kid) {
        auto secret = credentials.verification_secret(kid);
        if (secret && secret->has_value()) verified_with = **secret;
        return secret;
      },
      at);
  if (!validated) return std::unexpected(std::move(validated.error()));
  auto shared = std::make_shared<const ValidatedToken>(std::move(*validated));
  memo.keep(token, shared, std::move(verified_with));
  return shared;
}

std::string token_rejection_message(const TokenRejection& rejection, std::string_view path) {
  switch (rejection.kind) {
    case TokenRejectionKind::HeaderRejected:
      return fmt::format("JWT header rejected: {}", rejection.error);
    case TokenRejectionKind::SecretUnavailable:
      return fmt::format(
          "Failed to get JWT secret from database - Pod: {}, IP: {}, Error: {}, Path: {}",
          environment_label("HOSTNAME"), environment_label("POD_IP"), rejection.error, path);
    case TokenRejectionKind::NoUsableSecret:
      return fmt::format("No usable JWT secret for kid {}", kid_debug(rejection.kid));
    case TokenRejectionKind::DecodeFailed:
      return fmt::format("JWT decode failed - Pod: {}, Error: {}", environment_label("HOSTNAME"),
                         rejection.error);
    case TokenRejectionKind::UnsupportedTokenType:
      return fmt::format("JWT token has unsupported token_type claim: {}", rejection.error);
  }
  return {};
}

void log_token_rejection(const TokenRejection& rejection, std::string_view path) {
  const auto logger = log::get(kTokenGuardLogTarget);
  const std::string message = token_rejection_message(rejection, path);
  switch (rejection.kind) {
    case TokenRejectionKind::SecretUnavailable:
      log::log_limited(*logger, spdlog::level::err, "signing secret", "{}", message);
      return;
    case TokenRejectionKind::UnsupportedTokenType:
      logger->warn("{}", message);
      return;
    default:
      logger->debug("{}", message);
      return;
  }
}

}  // namespace quorvel::logic
