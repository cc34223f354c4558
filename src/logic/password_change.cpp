/*
 * Replaces a user's local password inside a transaction the caller owns, either with a temporary
 * password or through the user's own change, which needs the current one. Both paths lock the user
 * row, refuse accounts managed elsewhere, check the length, store the new hash and record an
 * activity. The user's own change also revokes tokens. Nothing here commits or rolls back, so
 * after an error the caller has to abandon the transaction: the new hash may already be written in
 * it.
 */
#include "logic/password_change.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/text.hpp"
#include "crypto/password.hpp"
#include "database/activity_log.hpp"
#include "database/jwt_token.hpp"
#include "database/refresh_token.hpp"
#include "database/user_password.hpp"

namespace quorvel::logic {
namespace {

// Shared by the wrong-password and no-password cases, so the caller's answer does not tell them
// apart.
ServiceError current_password_incorrect() {
  return ServiceError::invalid_input("Current password is incorrect");
}

}  // namespace

Result<void> ensure_local_password_allowed(db::Executor& tx, const db::User& user) {
  // Decided from the row already loaded; only other accounts cost the SCIM query below.
  if (user.auth_source == "sso") return fail(ServiceError(ErrorKind::SsoUserNoLocalPassword));
  auto managed = db::has_live_scim_link_in(tx, user.id);
  // A failed lookup is returned as an error rather than read as "not managed".
  if (!managed) return std::unexpected(managed.error());
  if (*managed) return fail(ServiceError(ErrorKind::ScimManaged));
  return {};
}

Result<void> set_temporary_password_in_tx(db::Executor& tx, const Uuid& user_id,
                                          std::string_view temporary_password,
                                          const std::optional<ActingUser>& actor) {
  // The lock lasts until the transaction ends, so what is checked below still holds when the hash
  // is written.
  auto user = db::fetch_user_for_update_in(tx, user_id);
  if (!user) return std::unexpected(user.error());
  if (auto allowed = ensure_local_password_allowed(tx, *user); !allowed) return allowed;
  // A returned value is the error; an empty one means the length is acceptable.
  if (auto too_short = check_password_length(temporary_password)) return fail(*too_short);

  auto password_hash = crypto::hash_password(temporary_password);
  if (!password_hash) {
    return fail(ServiceError::invalid_input("Failed to hash temporary password"));
  }
  // The closing true sets this write apart from the user's own change, which passes false.
  if (auto stored = db::update_user_password_in(tx, user->id, *password_hash, true); !stored) {
    return stored;
  }

  const std::string id = user->id.to_string();
  // Part of the same transaction, so a password change is not kept without its record. Both paths
  // use one activity type; the "temporary" member tells this one apart.
  auto activity = db::insert_activity_row(
      tx,
      db::NewActivity{
          .activity_type = "user_password_changed",
          .entity_type = "user",
          .entity_id = id,
          .actor_id = acting_user_id(actor),
          .actor_name = acting_username(actor),
          .description = fmt::format("Temporary password set for user '{}'", user->username),
          .metadata =
              nlohmann::json{{"user_id", id}, {"username", user->username}, {"temporary", true}},
      });
  if (!activity) return std::unexpected(activity.error());
  return {};
}

Result<PasswordReset> reset_password_in_tx(db::Executor& tx, const AuthenticatedUser& caller,
                                           std::string_view current_password,
                                           std::string_view new_password) {
  // Locked, so that a concurrent change of the same password (an administrator's temporary
  // password, say) is checked against and cannot be silently overwritten.
  auto user = db::fetch_user_for_update_in(tx, caller.user_id);
  if (!user) return std::unexpected(user.error());
  if (auto allowed = ensure_local_password_allowed(tx, *user); !allowed) {
    return std::unexpected(allowed.error());
  }
  if (auto too_short = check_password_length(new_password)) return fail(*too_short);

  // Without a stored hash there is nothing to verify the current password against.
  if (!user->password_hash) return fail(current_password_incorrect());
  const auto stored = crypto::parse_password_hash(*user->password_hash);
  if (!stored) return fail(ServiceError::invalid_input("Stored password hash is invalid"));
  if (!crypto::verify_password(current_password, *stored)) {
    return fail(current_password_incorrect());
  }
  // Verified against the old hash, because hashing the same password again need not give the same
  // text. It comes after the current password has been proved; earlier, this message would confirm
  // a guessed password to someone who does not know it.
  if (crypto::verify_password(new_password, *stored)) {
    return fail(
        ServiceError::invalid_input("New password must be different from current password"));
  }

  auto password_hash = crypto::hash_password(new_password);
  if (!password_hash) return fail(ServiceError::invalid_input("Failed to hash new password"));
  if (auto updated = db::update_user_password_in(tx, user->id, *password_hash, false); !updated) {
    return std::unexpected(updated.error());
  }

  PasswordReset reset;
  // All refresh tokens go, the caller's included.
  auto refresh = db::revoke_user_refresh_tokens(tx, user->id);
  if (!refresh) return std::unexpected(refresh.error());
  reset.revoked_refresh_tokens = *refresh;
  // Spares the access token this request came with, so the caller is not cut off at once. With 3
  // refresh tokens and 4 access tokens live, the result reports 3 and 3.
  auto access = db::revoke_user_jwt_tokens_except(tx, user->id, caller.token_hash);
  if (!access) return std::unexpected(access.error());
  reset.revoked_access_tokens = *access;

  const std::string id = user->id.to_string();
  auto activity = db::insert_activity_row(
      tx, db::NewActivity{
              .activity_type = "user_password_changed",
              .entity_type = "user",
              .entity_id = id,
              .actor_id = caller.user_id,
              .actor_name = caller.username,
              .description = fmt::format("User '{}' changed their password", user->username),
              .metadata = nlohmann::json{{"user_id", id}, {"username", user->username}},
          });
  if (!activity) return std::unexpected(activity.error());
  return reset;
}

}  // namespace quorvel::logic
