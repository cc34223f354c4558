// Access-token records (table `jwt_tokens`): every access token issued to a person is kept by
// its digest, never in clear. A token is accepted only while its record exists, is not revoked
// and has not expired, which is what makes access tokens revocable. Each record also carries
// the start of its login session, so that continuations cannot outlive the session.
//
// Revocation sets `is_revoked` and `revoked_at` together and only on rows not revoked yet: a
// revoked row stays revoked and keeps its first revocation time.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ip_network.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

class Pool;

struct JwtToken {
  Uuid id;
  Uuid user_id;
  std::string token_hash;
  Timestamp expires_at;
  Timestamp created_at;
  std::optional<Timestamp> revoked_at;
  bool is_revoked = false;
  bool operator==(const JwtToken&) const = default;
};

enum class LoginMethod { Password, Sso, Device };

// "password", "sso" or "device".
std::string_view login_method_word(LoginMethod method);

// Everything one login stores, in one transaction.
struct LoginRecord {
  std::string access_token_hash;
  std::string refresh_token_hash;
  std::string username;
  std::optional<std::string> provider;  // SSO logins only
  LoginMethod method = LoginMethod::Password;
  std::optional<config::IpAddress> address;
  Uuid user_id;
  Uuid signing_secret_id;  // the `kid` of the access token
  Uuid refresh_family_id;
  Timestamp access_expires_at;
  Timestamp refresh_expires_at;
  Timestamp session_started_at;
};

// What a live session's user currently is, for re-checking an open session.
struct TokenClaims {
  std::string username;
  bool is_admin = false;
  bool is_temporary_password = false;
  std::vector<std::string> roles;  // distinct, by name; empty for a user without roles
  std::vector<Uuid> role_ids;      // the same roles by id
  bool operator==(const TokenClaims&) const = default;
};

// {"method": word, "address": text or null, "provider": text (only when there is one)}.
nlohmann::json login_activity_metadata(LoginMethod method,
                                       const std::optional<config::IpAddress>& address,
                                       const std::optional<std::string>& provider);

// Inserts one record continuing the session that started at `session_started_at`, on the
// caller's connection or transaction (a refresh keeps the start of the token it replaces).
Result<JwtToken> insert_jwt_token_in(Executor& executor, const Uuid& user_id,
                                     std::string_view token_hash, Timestamp expires_at,
                                     Timestamp session_started_at);

// The session start recorded with the token of that digest; nothing when there is no record.
Result<std::optional<Timestamp>> session_start_of_token_in(Executor& executor,
                                                           std::string_view token_hash);

// Revokes every unrevoked access-token record of the user; answers how many changed.
Result<std::int64_t> revoke_user_jwt_tokens(Executor& executor, const Uuid& user_id);

// The same, sparing the record with `kept_token_hash` (the session that asked for it); answers
// how many changed.
Result<std::int64_t> revoke_user_jwt_tokens_except(Executor& executor, const Uuid& user_id,
                                                   std::string_view kept_token_hash);

// The current name, flags and roles of the token's user while the token (by digest, owned by
// `user_id`) is unrevoked and unexpired and its user enabled; nothing otherwise.
Result<std::optional<TokenClaims>> load_token_claims(Pool& pool, std::string_view token_hash,
                                                     const Uuid& user_id);

// The same with the token's expiry, for a caller that keeps the answer and must test the expiry
// again at each use.
struct LiveSession {
  TokenClaims claims;
  Timestamp expires_at;
  Uuid token_id;
};
Result<std::optional<LiveSession>> load_live_session(Pool& pool, std::string_view token_hash,
                                                     const Uuid& user_id);

class JwtTokenRepository {
 public:
  explicit JwtTokenRepository(std::shared_ptr<Pool> pool);

  // Stores the access-token record, the first refresh token of a new family, the user's last
  // login and the `user_logged_in` activity in one transaction, while holding a share lock on
  // the signing secret's row. False, with nothing written, when that secret is no longer active
  // (deactivated, revoked or gone): a rotation cannot slip in between check and commit.
  Result<bool> record_login(LoginRecord record) const;

  // A record that starts its own session (its session start is the insert time).
  Result<JwtToken> insert_token(const Uuid& user_id, std::string_view token_hash,
                                Timestamp expires_at) const;

  Result<bool> is_token_active(std::string_view token_hash) const;
  // True when a token that was not revoked yet has been revoked now.
  Result<bool> revoke_by_hash(std::string_view token_hash) const;
  Result<std::int64_t> revoke_all_for_user(const Uuid& user_id) const;
  // Deletes expired records, and revoked ones whose revocation is more than 7 days old.
  Result<std::int64_t> purge() const;
  // Unrevoked, unexpired records of the user, newest first.
  Result<std::vector<JwtToken>> list_active_for_user(const Uuid& user_id) const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
