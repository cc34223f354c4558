// Sessions: turning an authenticated user into a signed access token and a rotating refresh
// token, both recorded by digest in one transaction, under an absolute session lifetime. No
// token of a session expires later than its start plus `session_max_age_days`, however often
// the session is refreshed or continued, and a session past that moment is not continued.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/ip_network.hpp"
#include "config/sections.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "crypto/jwt.hpp"
#include "database/identity/jwt_token.hpp"
#include "database/identity/refresh_token.hpp"
#include "logic/identity/role.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::logic {

using LoginMethod = db::LoginMethod;

// The secret that signs new tokens right now (the signing-secret service's active secret).
using ActiveSecretSource = std::function<Result<crypto::SigningSecret>()>;

struct IssuedAccessToken {
  std::string token;
  std::string token_hash;
  std::int64_t expires_in = 0;  // whole seconds from issue to expiry, rounded toward zero
  Timestamp expires_at;
};

struct LoginContext {
  std::optional<std::string> provider;          // SSO logins
  std::optional<Timestamp> session_started_at;  // absent: a new session starting now
  LoginMethod method = LoginMethod::Password;
  std::optional<config::IpAddress> address;
};

struct IssuedSession {
  User user;  // `last_login` set to the moment of issue
  std::string access_token;
  std::string refresh_token;  // in clear, shown once
  std::int64_t expires_in = 0;
  bool is_temporary = false;
};

// Signs a user access token that expires after `ttl_minutes`, but never after
// `session_deadline`. Signing failures are InvalidInput "Failed to create token: ...".
Result<IssuedAccessToken> build_user_claims(const Uuid& user_id, std::string_view username,
                                            bool is_admin, std::vector<std::string> roles,
                                            const crypto::SigningSecret& secret,
                                            std::uint32_t ttl_minutes, Timestamp session_deadline);

// 32 random bytes as 43 characters of unpadded URL-safe Base64, and their digest.
std::pair<std::string, std::string> generate_refresh_token();

class JwtTokenLogic {
 public:
  JwtTokenLogic(db::JwtTokenRepository tokens, db::RefreshTokenRepository refresh_tokens,
                UserLogic users, RoleLogic roles, ActiveSecretSource active_secret,
                config::AuthConfig config);

  // authenticate, then issue_session as a password login without a client address.
  Result<IssuedSession> login(std::string_view username, std::string_view password) const;
  Result<User> authenticate(std::string_view username, std::string_view password) const;

  // Signs and records a new session (or a continuation of `context.session_started_at`'s).
  // If the signing secret is rotated between signing and recording, signs once more with the
  // new one, so no recorded token carries a secret that was already deactivated.
  Result<IssuedSession> issue_session(const User& user, const LoginContext& context) const;

  Result<std::int64_t> revoke_user_tokens(const Uuid& user_id) const;
  Result<std::int64_t> revoke_refresh_family(const Uuid& user_id,
                                             std::string_view refresh_token) const;
  Result<db::JwtToken> record_token(const Uuid& user_id, std::string_view token_hash,
                                    Timestamp expires_at) const;
  Result<bool> is_token_active(std::string_view token_hash) const;
  Result<bool> revoke_token(std::string_view token_hash) const;
  Result<std::int64_t> revoke_all_user_tokens(const Uuid& user_id) const;
  Result<std::int64_t> purge_tokens() const;
  Result<std::vector<db::JwtToken>> list_user_tokens(const Uuid& user_id) const;

 private:
  db::JwtTokenRepository tokens_;
  db::RefreshTokenRepository refresh_tokens_;
  UserLogic users_;
  RoleLogic roles_;
  ActiveSecretSource active_secret_;
  config::AuthConfig config_;
};

}  // namespace quorvel::logic
