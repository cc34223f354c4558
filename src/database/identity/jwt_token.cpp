/*
 * Records issued access tokens by their hash and answers whether a token still stands for a live
 * session. A login is one transaction that locks the signing secret, inserts the access and
 * refresh tokens, updates the user's last login and writes the activity entry, so either all of it
 * exists or none. Later checks go back to the token's row, which lets a revocation take effect
 * before the token expires; loading the claims also requires an enabled user. Functions that take
 * an executor can join a caller's transaction, while the repository works on the pool.
 */
#include "database/identity/jwt_token.hpp"

#include <exception>
#include <stdexcept>
#include <pqxx/result>
#include <pqxx/row>

#include "database/audit/activity_log.hpp"
#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/identity/refresh_token.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

// Held until the login commits, so that a deactivation of the secret waits for it, and a login
// checking after a committed deactivation finds the secret inactive.
constexpr std::string_view kLockActiveSecret = R"(
  SELECT id FROM jwt_secrets
  WHERE id = $1 AND is_active = TRUE AND revoked_at IS NULL
  FOR SHARE)";

// The session start comes from the caller, so a later token can carry on the start of an earlier
// one, as read by session_start_of_token_in, instead of beginning a new session.
constexpr std::string_view kInsertToken = R"(
  INSERT INTO jwt_tokens (user_id, token_hash, expires_at, session_started_at)
  VALUES ($1, $2, $3, $4)
  RETURNING id, user_id, token_hash, expires_at, created_at, revoked_at, is_revoked)";

constexpr std::string_view kSessionStartOfToken =
    "SELECT session_started_at FROM jwt_tokens WHERE token_hash = $1";

constexpr std::string_view kInsertTokenStartingSession = R"(
  INSERT INTO jwt_tokens (user_id, token_hash, expires_at, session_started_at)
  VALUES ($1, $2, $3, CURRENT_TIMESTAMP)
  RETURNING id, user_id, token_hash, expires_at, created_at, revoked_at, is_revoked)";

constexpr std::string_view kTouchLastLogin = R"(
  UPDATE users SET last_login = now(), updated_at = now() WHERE id = $1)";

constexpr std::string_view kIsTokenActive = R"(
  SELECT COUNT(*) as count FROM jwt_tokens
  WHERE token_hash = $1 AND is_revoked = FALSE AND expires_at > CURRENT_TIMESTAMP)";

// The is_revoked condition keeps the first revocation time. Revoking the same token again changes
// no row, and the seven days of kPurge go on counting from the first revocation.
constexpr std::string_view kRevokeByHash = R"(
  UPDATE jwt_tokens SET is_revoked = TRUE, revoked_at = CURRENT_TIMESTAMP
  WHERE token_hash = $1 AND is_revoked = FALSE)";

constexpr std::string_view kRevokeUserTokens = R"(
  UPDATE jwt_tokens SET is_revoked = TRUE, revoked_at = CURRENT_TIMESTAMP
  WHERE user_id = $1 AND is_revoked = FALSE)";

constexpr std::string_view kRevokeUserTokensExcept = R"(
  UPDATE jwt_tokens SET is_revoked = TRUE, revoked_at = CURRENT_TIMESTAMP
  WHERE user_id = $1 AND is_revoked = FALSE AND token_hash <> $2)";

// Expired tokens go at once, revoked ones a week after their revocation or at their expiry,
// whichever is earlier. A token revoked on the 1st that expires on the 30th is kept until the 8th;
// one that expires on the 3rd goes on the 3rd.
constexpr std::string_view kPurge = R"(
  DELETE FROM jwt_tokens
  WHERE expires_at < CURRENT_TIMESTAMP
     OR (is_revoked = TRUE AND revoked_at < CURRENT_TIMESTAMP - INTERVAL '7 days'))";

constexpr std::string_view kListActiveForUser = R"(
  SELECT id, user_id, token_hash, expires_at, created_at, revoked_at, is_revoked
  FROM jwt_tokens
  WHERE user_id = $1 AND is_revoked = FALSE AND expires_at > CURRENT_TIMESTAMP
  ORDER BY created_at DESC)";

// The role names come as a JSON array so that no array-literal parsing is needed.
constexpr std::string_view kLoadTokenClaims = R"(
  SELECT u.username, u.is_admin, u.is_temporary_password,
         COALESCE((SELECT json_agg(names.name ORDER BY names.name)
                   FROM (SELECT DISTINCT r.name
                         FROM user_roles ur JOIN roles r ON r.id = ur.role_id
                         WHERE ur.user_id = u.id) AS names),
                  '[]'::json) AS roles,
         t.expires_at, t.id,
         COALESCE((SELECT json_agg(DISTINCT ur.role_id)
                   FROM user_roles ur WHERE ur.user_id = u.id),
                  '[]'::json) AS role_ids
  FROM jwt_tokens t
  JOIN users u ON u.id = t.user_id
  WHERE t.token_hash = $1 AND t.user_id = $2 AND t.is_revoked = FALSE
    AND t.expires_at > CURRENT_TIMESTAMP AND u.enabled = TRUE)";

// Reads the seven columns shared by both inserting statements and kListActiveForUser, by position.
// session_started_at is not among them, so a JwtToken read here does not carry it.
JwtToken read_jwt_token(const pqxx::row& row) {
  return JwtToken{read_uuid(row[0]),      read_uuid(row[1]),      read_text(row[2]),
                  read_timestamp(row[3]), read_timestamp(row[4]), read_optional_timestamp(row[5]),
                  row[6].as<bool>()};
}

Result<JwtToken> read_inserted(Result<pqxx::result> outcome) {
  auto row = one_row(std::move(outcome));
  if (!row) return std::unexpected(row.error());
  return decoded([&] { return read_jwt_token(*row); });
}

}  // namespace

Result<JwtToken> insert_jwt_token_in(Executor& executor, const Uuid& user_id,
                                     std::string_view token_hash, Timestamp expires_at,
                                     Timestamp session_started_at) {
  return read_inserted(
      executor.exec(kInsertToken, user_id, token_hash, expires_at, session_started_at));
}

// Revoked and expired tokens are found as well, since the statement filters on the hash alone. An
// answer says when the session began, not that it is still alive. An unknown hash gives an empty
// optional.
Result<std::optional<Timestamp>> session_start_of_token_in(Executor& executor,
                                                           std::string_view token_hash) {
  auto outcome = mapped(executor.exec(kSessionStartOfToken, token_hash));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (outcome->empty()) return std::optional<Timestamp>();
  return decoded([&] { return std::optional<Timestamp>(read_timestamp((*outcome)[0][0])); });
}

std::string_view login_method_word(LoginMethod method) {
  // There is no default branch, so compilers can warn when a new LoginMethod lacks its word. The
  // return after the switch serves only values outside the enumeration.
  switch (method) {
    case LoginMethod::Password:
      return "password";
    case LoginMethod::Sso:
      return "sso";
    case LoginMethod::Device:
      return "device";
  }
  return "password";
}

nlohmann::json login_activity_metadata(LoginMethod method,
                                       const std::optional<config::IpAddress>& address,
                                       const std::optional<std::string>& provider) {
  nlohmann::json metadata = nlohmann::json::object();
  metadata["method"] = login_method_word(method);
  // The address key is always present, with null for an unknown address, while provider is left
  // out when there is none. A password login without either gives
  // {"address":null,"method":"password"}.
  metadata["address"] = address ? nlohmann::json(address->to_string()) : nlohmann::json(nullptr);
  if (provider) metadata["provider"] = *provider;
  return metadata;
}

Result<std::int64_t> revoke_user_jwt_tokens(Executor& executor, const Uuid& user_id) {
  return affected_rows<std::int64_t>(executor.exec(kRevokeUserTokens, user_id));
}

// If the kept hash is not one of this user's tokens, nothing is spared and every unrevoked token
// of the user is revoked. The count does not include the kept token.
Result<std::int64_t> revoke_user_jwt_tokens_except(Executor& executor, const Uuid& user_id,
                                                   std::string_view kept_token_hash) {
  return affected_rows<std::int64_t>(
      executor.exec(kRevokeUserTokensExcept, user_id, kept_token_hash));
}

// One statement checks the token and reads the user's present name, flags and roles, so a role
// change shows on the next call without a new token. An empty answer covers an unknown hash,
// another user's token, a revoked or expired one and a disabled user alike.
Result<std::optional<LiveSession>> load_live_session(Pool& pool, std::string_view token_hash,
                                                     const Uuid& user_id) {
  auto rows = mapped(pool.exec(kLoadTokenClaims, token_hash, user_id));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<LiveSession>();
  return decoded([&] {
    const pqxx::row row = (*rows)[0];
    TokenClaims claims{read_text(row[0]), row[1].as<bool>(), row[2].as<bool>(), {}};
    // Roles are at index 3 and role ids at index 6, after the expiry and token id. The two lists
    // must not be paired by position: names are sorted and made distinct by name, ids are made
    // distinct by id.
    const auto roles = read_optional_json(row[3]).value_or(nlohmann::json::array());
    for (const auto& name : roles) claims.roles.push_back(name.get<std::string>());
    const auto role_ids = read_optional_json(row[6]).value_or(nlohmann::json::array());
    for (const auto& id : role_ids) {
      auto parsed = Uuid::parse(id.get<std::string>());
      // The lambda yields a plain value and no Result, so a malformed id leaves it as an
      // exception, the way a failed column conversion does. One bad id fails the whole load; the
      // session is not returned with a role missing.
      if (!parsed) throw std::runtime_error("a role id that is no UUID: " + id.dump());
      claims.role_ids.push_back(*parsed);
    }
    return std::optional<LiveSession>(
        LiveSession{std::move(claims), read_timestamp(row[4]), read_uuid(row[5])});
  });
}

// Applies the same liveness conditions as load_live_session and drops the expiry and the token id
// from its answer.
Result<std::optional<TokenClaims>> load_token_claims(Pool& pool, std::string_view token_hash,
                                                     const Uuid& user_id) {
  auto session = load_live_session(pool, token_hash, user_id);
  if (!session) return std::unexpected(session.error());
  if (!session->has_value()) return std::optional<TokenClaims>();
  return std::optional<TokenClaims>(std::move((*session)->claims));
}

JwtTokenRepository::JwtTokenRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

// False means that the signing secret was deactivated or revoked after the caller chose it, for
// instance by a rotation in between. The token signed with it has not been recorded and must not
// be handed out. Errors are reported separately, through the Result.
Result<bool> JwtTokenRepository::record_login(LoginRecord record) const {
  auto tx = mapped(pool_->begin());
  if (!tx) return std::unexpected(tx.error());

  // This has to be the first statement. The shared lock keeps the secret from being deactivated
  // while the rows below are written; a check without the lock could be out of date by the time of
  // the commit.
  auto secret = mapped(tx->exec(kLockActiveSecret, record.signing_secret_id));
  if (!secret) return std::unexpected(secret.error());
  // Dropping the transaction rolls it back; nothing has been written yet.
  if (secret->empty()) return false;

  // Any failure from here on returns early, and the dropped transaction takes every write back.
  auto access = read_inserted(tx->exec(kInsertToken, record.user_id, record.access_token_hash,
                                       record.access_expires_at, record.session_started_at));
  if (!access) return std::unexpected(access.error());

  // The refresh token gets the same session start as the access token above, so both rows agree on
  // when the session began.
  auto refresh = insert_refresh_token(
      *tx, NewRefreshToken{record.user_id, record.refresh_family_id, record.refresh_token_hash,
                           record.refresh_expires_at, record.session_started_at});
  if (!refresh) return std::unexpected(refresh.error());

  if (auto touched = mapped(tx->exec(kTouchLastLogin, record.user_id)); !touched) {
    return std::unexpected(touched.error());
  }

  // Written on the same transaction, so the log has no entry for a login that was rolled back, and
  // a login whose entry cannot be written fails as a whole.
  auto activity = insert_activity_row(
      *tx, NewActivity{
               .activity_type = "user_logged_in",
               .entity_type = "user",
               .entity_id = record.user_id.to_string(),
               .actor_id = record.user_id,
               .actor_name = record.username,
               .description = "User " + record.username + " logged in",
               .metadata = login_activity_metadata(record.method, record.address, record.provider),
           });
  if (!activity) return std::unexpected(activity.error());

  if (auto committed = mapped(tx->commit()); !committed) {
    return std::unexpected(committed.error());
  }
  return true;
}

// Begins a session of its own: the start is the database's current time, not a value from the
// caller. Neither the signing secret nor the user's last login is touched, unlike in record_login.
Result<JwtToken> JwtTokenRepository::insert_token(const Uuid& user_id, std::string_view token_hash,
                                                  Timestamp expires_at) const {
  return read_inserted(pool_->exec(kInsertTokenStartingSession, user_id, token_hash, expires_at));
}

Result<bool> JwtTokenRepository::is_token_active(std::string_view token_hash) const {
  auto rows = mapped(pool_->exec(kIsTokenActive, token_hash));
  if (!rows) return std::unexpected(rows.error());
  // COUNT(*) answers exactly one row even when nothing matches, so row 0 can be read without an
  // emptiness test.
  return decoded([&] { return (*rows)[0][0].as<std::int64_t>() > 0; });
}

// False does not tell an unknown hash from a token that was already revoked. An expired token
// still in the table can be revoked and gives true.
Result<bool> JwtTokenRepository::revoke_by_hash(std::string_view token_hash) const {
  auto changed = affected_rows<std::int64_t>(pool_->exec(kRevokeByHash, token_hash));
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

Result<std::int64_t> JwtTokenRepository::revoke_all_for_user(const Uuid& user_id) const {
  return revoke_user_jwt_tokens(*pool_, user_id);
}

Result<std::int64_t> JwtTokenRepository::purge() const {
  return affected_rows<std::int64_t>(pool_->exec(kPurge));
}

Result<std::vector<JwtToken>> JwtTokenRepository::list_active_for_user(const Uuid& user_id) const {
  auto rows = mapped(pool_->exec(kListActiveForUser, user_id));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    std::vector<JwtToken> tokens;
    tokens.reserve(rows->size());
    for (const auto& row : *rows) tokens.push_back(read_jwt_token(row));
    return tokens;
  });
}

}  // namespace quorvel::db
