// Rotation and emergency deactivation of the signing secrets on a transaction the caller began,
// each logged and recorded as an activity of the acting administrator on the same transaction.
// The routines never commit: after a failure the caller drops the transaction, which rolls back
// the change together with its record.
#pragma once

#include "core/error.hpp"
#include "database/transaction.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/identity/jwt_secret.hpp"

namespace quorvel::logic {

// JwtSecretLogic::rotate_secret_in_tx by `caller`, recorded as "jwt_secret_generated".
Result<Rotation> rotate_jwt_secret_tx(db::Tx& tx, const JwtSecretLogic& secrets,
                                      const AuthenticatedUser& caller);

// JwtSecretLogic::deactivate_all_in_tx by `caller`, recorded as "jwt_secrets_deactivated" with
// what was revoked.
Result<Deactivation> deactivate_all_jwt_secrets_tx(db::Tx& tx, const JwtSecretLogic& secrets,
                                                   const AuthenticatedUser& caller);

}  // namespace quorvel::logic
