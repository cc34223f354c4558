/*
 * Issues sessions and forwards the token bookkeeping to the repositories. A login authenticates
 * the user, then issue_session reads the roles, fixes the session deadline, signs an access token
 * through build_user_claims, draws a refresh token and records the digests of both in one call.
 * Signing and recording are separate steps, so the recording can report that the secret was
 * replaced in between, and the pair is then made again. The clear tokens leave only in the
 * returned session; the repositories are given digests.
 */
#include "logic/identity/jwt_token.hpp"

#include <algorithm>
#include <chrono>

#include "crypto/hash.hpp"
#include "crypto/random_token.hpp"

namespace quorvel::logic {
namespace {

// One regular attempt and one repeat after a rotation; a second rotation in a row makes
// issue_session give up.
constexpr int kSigningAttempts = 2;

// Whole seconds since the epoch for a claim; instants before the epoch are written as 0.
std::uint64_t claim_seconds(Timestamp at) {
  // The clamp must come before the cast: -1 converted to an unsigned 64-bit value would be
  // 18446744073709551615, an expiry that is never reached.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, to_unix_seconds(at)));
}

}  // namespace

Result<IssuedAccessToken> build_user_claims(const Uuid& user_id, std::string_view username,
                                            bool is_admin, std::vector<std::string> roles,
                                            const crypto::SigningSecret& secret,
                                            std::uint32_t ttl_minutes, Timestamp session_deadline) {
  const Timestamp issued = now();
  // The session deadline caps the lifetime: with `ttl_minutes` at 60 and a deadline 20 minutes
  // away, the token expires at the deadline and `expires_in` becomes 1200.
  const Timestamp expires_at =
      earlier_of_sum(issued, std::chrono::minutes(ttl_minutes), session_deadline);

  crypto::Claims claims;
  claims.sub = user_id.to_string();
  claims.username = std::string(username);
  claims.is_admin = is_admin;
  claims.roles = std::move(roles);
  claims.exp = claim_seconds(expires_at);
  claims.iat = claim_seconds(now());
  // A random id makes two tokens differ even when one user gets both within the same second with
  // equal claims, and so their digests differ as well.
  claims.jti = Uuid::v4().to_string();
  claims.token_type = "user";
  claims.iss = std::string(crypto::kIssuer);
  claims.aud = std::string(crypto::kAudience);

  auto token = crypto::encode_jwt(claims, secret);
  if (!token) return fail(ServiceError::invalid_input("Failed to create token: " + token.error()));

  const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(expires_at - issued);
  IssuedAccessToken issued_token;
  // Hashed before the next line moves the string away; in the other order the digest would be
  // taken of a moved-from token.
  issued_token.token_hash = crypto::sha256_hex(*token);
  issued_token.token = std::move(*token);
  issued_token.expires_in = lifetime.count();
  issued_token.expires_at = expires_at;
  return issued_token;
}

// Returns the clear token first and its SHA-256 digest second. The clear half goes to the client
// and the digest to the database, so callers must not swap them.
std::pair<std::string, std::string> generate_refresh_token() {
  std::string token = crypto::generate_random_token();
  std::string digest = crypto::sha256_hex(token);
  return {std::move(token), std::move(digest)};
}

JwtTokenLogic::JwtTokenLogic(db::JwtTokenRepository tokens,
                             db::RefreshTokenRepository refresh_tokens, UserLogic users,
                             RoleLogic roles, ActiveSecretSource active_secret,
                             config::AuthConfig config)
    : tokens_(std::move(tokens)),
      refresh_tokens_(std::move(refresh_tokens)),
      users_(std::move(users)),
      roles_(std::move(roles)),
      active_secret_(std::move(active_secret)),
      config_(config) {}

Result<IssuedSession> JwtTokenLogic::login(std::string_view username,
                                           std::string_view password) const {
  auto user = authenticate(username, password);
  if (!user) return std::unexpected(user.error());
  // The provider, the session start and the address stay empty, so this always begins a new
  // session.
  return issue_session(*user, LoginContext{.method = LoginMethod::Password});
}

Result<User> JwtTokenLogic::authenticate(std::string_view username,
                                         std::string_view password) const {
  return users_.authenticate(username, password);
}

Result<IssuedSession> JwtTokenLogic::issue_session(const User& user,
                                                   const LoginContext& context) const {
  auto roles = roles_.get_user_roles(user.id.to_string());
  if (!roles) return std::unexpected(roles.error());
  std::vector<std::string> role_names;
  role_names.reserve(roles->size());
  for (const auto& role : *roles) role_names.push_back(role.name);

  const Timestamp started = now();
  // A continued session keeps its original start, so the deadline does not move: with a maximum
  // age of 30 days, a session begun 29 days ago has one day left, whatever the configured token
  // lifetimes are.
  const Timestamp session_start = context.session_started_at.value_or(started);
  const auto max_age = std::chrono::days(config_.session_max_age_days);
  // A start so far in the future that the deadline leaves the time range never ends.
  const Timestamp session_deadline = checked_add(session_start, max_age).value_or(Timestamp::max());
  // The deadline itself already counts as ended. With `session_max_age_days` at 0 even a new
  // session is refused, since its deadline equals its start.
  if (started >= session_deadline) {
    return fail(ServiceError::unauthorized("the session that approved this login has ended"));
  }

  for (int attempt = 0; attempt < kSigningAttempts; ++attempt) {
    // Asked for again on each pass, because the repeat exists to sign with the secret that
    // replaced the first one.
    auto secret = active_secret_();
    if (!secret) {
      return fail(
          ServiceError::invalid_input("Failed to get JWT secret: " + secret.error().message()));
    }
    // `role_names` is copied rather than moved, as a second pass needs it again.
    auto access = build_user_claims(user.id, user.username, user.is_admin, role_names, *secret,
                                    config_.access_token_ttl_minutes, session_deadline);
    if (!access) return std::unexpected(access.error());
    auto [refresh_token, refresh_hash] = generate_refresh_token();
    const Timestamp refresh_expires_at =
        earlier_of_sum(now(), std::chrono::days(config_.refresh_token_ttl_days), session_deadline);

    // The id of the signing secret goes along so that the recording can notice a rotation. The
    // refresh family is new on each pass, also when an older session is continued.
    auto recorded = tokens_.record_login(db::LoginRecord{
        .access_token_hash = access->token_hash,
        .refresh_token_hash = refresh_hash,
        .username = user.username,
        .provider = context.provider,
        .method = context.method,
        .address = context.address,
        .user_id = user.id,
        .signing_secret_id = secret->id,
        .refresh_family_id = Uuid::v4(),
        .access_expires_at = access->expires_at,
        .refresh_expires_at = refresh_expires_at,
        .session_started_at = session_start,
    });
    // The result has two layers: an error is a failed recording and ends the call, while a false
    // value only asks for another pass.
    if (!recorded) return std::unexpected(recorded.error());
    if (!*recorded) continue;  // the secret was rotated meanwhile: sign again with the new one

    IssuedSession session{user, std::move(access->token), std::move(refresh_token),
                          access->expires_in, user.is_temporary_password};
    // Changes the returned copy only; the caller's `user` keeps its earlier value.
    session.user.last_login = now();
    return session;
  }
  return fail(ServiceError::invalid_input(
      "Failed to get JWT secret: the signing secret is no longer active"));
}

// Makes the same repository call as revoke_all_user_tokens, so a change to one of them should
// consider the other.
Result<std::int64_t> JwtTokenLogic::revoke_user_tokens(const Uuid& user_id) const {
  return tokens_.revoke_all_for_user(user_id);
}

Result<std::int64_t> JwtTokenLogic::revoke_refresh_family(const Uuid& user_id,
                                                          std::string_view refresh_token) const {
  // Takes the refresh token in clear and hashes it here, whereas is_token_active and revoke_token
  // expect a digest the caller has already computed.
  return refresh_tokens_.revoke_family_of_token(user_id, crypto::sha256_hex(refresh_token));
}

Result<db::JwtToken> JwtTokenLogic::record_token(const Uuid& user_id, std::string_view token_hash,
                                                 Timestamp expires_at) const {
  return tokens_.insert_token(user_id, token_hash, expires_at);
}

Result<bool> JwtTokenLogic::is_token_active(std::string_view token_hash) const {
  return tokens_.is_token_active(token_hash);
}

Result<bool> JwtTokenLogic::revoke_token(std::string_view token_hash) const {
  return tokens_.revoke_by_hash(token_hash);
}

Result<std::int64_t> JwtTokenLogic::revoke_all_user_tokens(const Uuid& user_id) const {
  return tokens_.revoke_all_for_user(user_id);
}

Result<std::int64_t> JwtTokenLogic::purge_tokens() const { return tokens_.purge(); }

Result<std::vector<db::JwtToken>> JwtTokenLogic::list_user_tokens(const Uuid& user_id) const {
  return tokens_.list_active_for_user(user_id);
}

}  // namespace quorvel::logic
