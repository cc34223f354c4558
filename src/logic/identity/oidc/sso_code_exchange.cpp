/*
 * Redeems a one-time login code for the account it was issued to and the slug of its provider. The
 * code is hashed and its row consumed, and that row then decides the PKCE check, the user read and
 * the provider read. A refusal travels as a successful result holding nothing, so callers can tell
 * it from a database failure, which is an error.
 */
#include "logic/identity/oidc/sso_code_exchange.hpp"

#include <openssl/crypto.h>

#include <utility>

#include "crypto/hash.hpp"
#include "logic/identity/oidc/oidc_authorize.hpp"

namespace quorvel::logic {
namespace {

using Redeemed = Result<std::optional<RedeemedSsoCode>>;

Redeemed refused() { return std::optional<RedeemedSsoCode>(); }

}  // namespace

bool pkce_verifier_matches(std::string_view verifier, std::string_view challenge) {
  const std::string computed = pkce_challenge(verifier);
  // The lengths are compared first because CRYPTO_memcmp reads computed.size() bytes from both
  // sides and would run past a shorter challenge.
  return computed.size() == challenge.size() &&
         CRYPTO_memcmp(computed.data(), challenge.data(), computed.size()) == 0;
}

SsoCodeExchange::SsoCodeExchange(db::SsoLoginCodeRepository codes, db::UserRepository users,
                                 db::SsoProviderRepository providers)
    : codes_(std::move(codes)), users_(std::move(users)), providers_(std::move(providers)) {}

Redeemed SsoCodeExchange::redeem(std::string_view code,
                                 const std::optional<std::string>& verifier) const {
  if (code.empty()) return refused();
  auto consumed = codes_.consume_code(crypto::sha256_hex(code));
  if (!consumed) return fail(std::move(consumed.error()));
  if (!*consumed) return refused();
  const db::SsoLoginCode& row = **consumed;

  if (row.code_challenge &&
      (!verifier || !pkce_verifier_matches(*verifier, *row.code_challenge)))
    return refused();

  auto user = users_.get_by_id(row.user_id);
  if (!user) {
    // A user deleted since the code was issued is a refusal; other read failures go back as
    // errors.
    if (user.error().kind() == ErrorKind::NotFound) return refused();
    return fail(std::move(user.error()));
  }
  if (!user->enabled) return refused();

  auto provider = providers_.get_provider(row.provider_id);
  if (!provider) {
    if (provider.error().kind() == ErrorKind::NotFound) return refused();
    return fail(std::move(provider.error()));
  }
  return std::optional<RedeemedSsoCode>(
      RedeemedSsoCode{.user = std::move(*user), .provider_slug = std::move(provider->slug)});
}

}  // namespace quorvel::logic
