#include "logic/identity/password_change.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/text.hpp"
#include "crypto/password.hpp"
#include "database/audit/activity_log.hpp"
#include "database/failure.hpp"
#include "database/identity/jwt_token.hpp"
#include "database/identity/refresh_token.hpp"
#include "database/identity/user_password.hpp"
#include "database/transaction.hpp"

namespace quorvel::logic {
namespace {

ServiceError current_password_incorrect() {
  return ServiceError::invalid_input("Current password is incorrect");
}

}  // namespace

Result<void> ensure_local_password_allowed(db::Executor& tx, const db::User& user) {
  if (user.auth_source == "sso") return fail(ServiceError(ErrorKind::SsoUserNoLocalPassword));
  auto managed = db::has_live_scim_link_in(tx, user.id);
  if (!managed) return std::unexpected(managed.error());
  if (*managed) return fail(ServiceError(ErrorKind::ScimManaged));
  return {};
}

HashedPassword hash_new_password(std::string_view password) {
  HashedPassword hashed;
  hashed.too_short = check_password_length(password);
  if (!hashed.too_short) hashed.phc = crypto::hash_password(password);
  return hashed;
}

Result<void> set_temporary_password_in_tx(db::Executor& tx, const Uuid& user_id,
                                          const HashedPassword& temporary_password,
                                          const std::optional<ActingUser>& actor) {
  auto user = db::fetch_user_for_update_in(tx, user_id);
  if (!user) return std::unexpected(user.error());
  if (auto allowed = ensure_local_password_allowed(tx, *user); !allowed) return allowed;
  if (temporary_password.too_short) return fail(*temporary_password.too_short);
  if (!temporary_password.phc) {
    return fail(ServiceError::invalid_input("Failed to hash temporary password"));
  }
  if (auto stored = db::update_user_password_in(tx, user->id, *temporary_password.phc, true);
      !stored) {
    return stored;
  }

  const std::string id = user->id.to_string();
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

namespace {

// What an own change decided on the row as it was read: the stored hash the current password
// was verified against, and the hash to store instead.
struct ResetDecision {
  std::string verified_hash;
  std::string new_hash;
};

// Every check of the own change, in their order, on the row as `executor` reads it now. Each
// statement borrows a connection for itself alone; the Argon2 work runs with none held.
Result<ResetDecision> decide_reset(db::Executor& executor, const AuthenticatedUser& caller,
                                   std::string_view current_password,
                                   std::string_view new_password) {
  auto user = db::fetch_user_in(executor, caller.user_id);
  if (!user) return std::unexpected(user.error());
  if (auto allowed = ensure_local_password_allowed(executor, *user); !allowed) {
    return std::unexpected(allowed.error());
  }
  if (auto too_short = check_password_length(new_password)) return fail(*too_short);

  if (!user->password_hash) return fail(current_password_incorrect());
  const auto stored = crypto::parse_password_hash(*user->password_hash);
  if (!stored) return fail(ServiceError::invalid_input("Stored password hash is invalid"));
  if (!crypto::verify_password(current_password, *stored)) {
    return fail(current_password_incorrect());
  }
  if (crypto::verify_password(new_password, *stored)) {
    return fail(
        ServiceError::invalid_input("New password must be different from current password"));
  }
  auto password_hash = crypto::hash_password(new_password);
  if (!password_hash) return fail(ServiceError::invalid_input("Failed to hash new password"));
  return ResetDecision{.verified_hash = std::move(*user->password_hash),
                       .new_hash = std::move(*password_hash)};
}

// Stores a decided change with the row locked; nothing when the stored hash is no longer the
// one verified (the change must then be decided again).
Result<std::optional<PasswordReset>> store_reset_in_tx(db::Executor& tx,
                                                       const AuthenticatedUser& caller,
                                                       const ResetDecision& decision) {
  auto user = db::fetch_user_for_update_in(tx, caller.user_id);
  if (!user) return std::unexpected(user.error());
  if (auto allowed = ensure_local_password_allowed(tx, *user); !allowed) {
    return std::unexpected(allowed.error());
  }
  if (user->password_hash != decision.verified_hash) return std::optional<PasswordReset>();

  if (auto updated = db::update_user_password_in(tx, user->id, decision.new_hash, false);
      !updated) {
    return std::unexpected(updated.error());
  }

  PasswordReset reset;
  auto refresh = db::revoke_user_refresh_tokens(tx, user->id);
  if (!refresh) return std::unexpected(refresh.error());
  reset.revoked_refresh_tokens = *refresh;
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
  return std::optional<PasswordReset>(reset);
}

// The pool and transactions leave the log record of their failures to the caller.
ServiceError logged(ServiceError error) {
  if (error.kind() == ErrorKind::DatabaseError) db::log_failure(error.database_failure());
  return error;
}

// Each new decision follows a change that another request committed meanwhile; a password
// replaced this often while it is being changed is not decided again without end.
constexpr int kMaxResetDecisions = 3;

}  // namespace

Result<PasswordReset> reset_own_password(db::Pool& pool, const AuthenticatedUser& caller,
                                         std::string_view current_password,
                                         std::string_view new_password) {
  for (int attempt = 0; attempt < kMaxResetDecisions; ++attempt) {
    auto decision = decide_reset(pool, caller, current_password, new_password);
    if (!decision) return std::unexpected(std::move(decision.error()));

    auto tx = pool.begin();
    if (!tx) return std::unexpected(logged(std::move(tx.error())));
    // Dropped without commit, the transaction rolls back.
    auto stored = store_reset_in_tx(*tx, caller, *decision);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) continue;
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(logged(std::move(committed.error())));
    }
    return **stored;
  }
  return fail(ServiceError::database(
      {.message = "the password kept changing while its change was being decided"}));
}

bool is_wrong_current_password(const ServiceError& error) {
  return error == current_password_incorrect();
}

}  // namespace quorvel::logic
