/*
 * Carries out a change of the signing secrets on the caller's transaction and leaves two traces of
 * it, a log line and an activity row. Both routines keep the same order: `secrets` makes the
 * change, the log line is written, the activity row is inserted on the same `tx`, and only then is
 * the result handed back. An error of the change or of the insert is returned at once, so a caller
 * that receives a value knows the activity row was inserted too.
 */
#include "logic/identity/jwt_secret_tx.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "database/audit/activity_log.hpp"

namespace quorvel::logic {

Result<Rotation> rotate_jwt_secret_tx(db::Tx& tx, const JwtSecretLogic& secrets,
                                      const AuthenticatedUser& caller) {
  auto rotation = secrets.rotate_secret_in_tx(tx, caller.user_id);
  if (!rotation) return fail(std::move(rotation.error()));
  // The log is not part of the transaction: this line stays even when the insert below fails and
  // the caller rolls the rotation back.
  log::get(kJwtSecretTxLogTarget)->info("Generated new JWT secret by user: {}", caller.user_id);

  // Rendered once, since the row names the secret both as its entity and in the metadata.
  const std::string secret_id = rotation->secret.id.to_string();
  auto activity = db::insert_activity_row(
      tx, db::NewActivity{
              .activity_type = "jwt_secret_generated",
              .entity_type = "jwt_secret",
              .entity_id = secret_id,
              .actor_id = caller.user_id,
              .actor_name = caller.username,
              .description = "Generated a new JWT signing secret",
              .metadata =
                  nlohmann::json{{"secret_id", secret_id},
                                 {"previous_secret_id",
                                  rotation->previous_secret_id
                                      ? nlohmann::json(rotation->previous_secret_id->to_string())
                                      : nlohmann::json(nullptr)}},
          });
  if (!activity) return fail(std::move(activity.error()));
  // Moved out last, because the metadata above still reads the ids from `rotation`.
  return std::move(*rotation);
}

Result<Deactivation> deactivate_all_jwt_secrets_tx(db::Tx& tx, const JwtSecretLogic& secrets,
                                                   const AuthenticatedUser& caller) {
  // A fresh secret is made active in the same transaction, so that people can sign in again
  // at once; every old session stays dead.
  auto done = secrets.deactivate_all_in_tx(tx, caller.user_id);
  if (!done) return fail(std::move(done.error()));
  log::get(kJwtSecretTxLogTarget)
      ->warn(
          "Deactivated all JWT secrets: revoked {} secret(s), {} access token(s), {} refresh "
          "token(s)",
          done->revoked_secrets, done->revoked_access_tokens, done->revoked_refresh_tokens);

  // No single secret is the subject here, so the entity id is the word "all" and the counts go
  // into the metadata. `new_secret_id` is written as JSON null when there is no fresh secret, so
  // the key is present either way.
  auto activity = db::insert_activity_row(
      tx, db::NewActivity{
              .activity_type = "jwt_secrets_deactivated",
              .entity_type = "jwt_secret",
              .entity_id = "all",
              .actor_id = caller.user_id,
              .actor_name = caller.username,
              .description = fmt::format(
                  "Deactivated every JWT signing secret and revoked {} access token(s) and {} "
                  "refresh token(s)",
                  done->revoked_access_tokens, done->revoked_refresh_tokens),
              .metadata =
                  nlohmann::json{
                      {"revoked_secrets", done->revoked_secrets},
                      {"revoked_access_tokens", done->revoked_access_tokens},
                      {"revoked_refresh_tokens", done->revoked_refresh_tokens},
                      {"new_secret_id", done->fresh_secret
                                            ? nlohmann::json(done->fresh_secret->id.to_string())
                                            : nlohmann::json(nullptr)},
                  },
          });
  if (!activity) return fail(std::move(activity.error()));
  return std::move(*done);
}

}  // namespace quorvel::logic
