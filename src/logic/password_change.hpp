// Password changes that run on the caller's transaction, activity record included: an
// administrator's temporary password for a user, and a user's change of his own password.
//
// Accounts that sign in through an identity provider or that a SCIM provider manages hold no
// local password; both changes refuse them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/user.hpp"
#include "logic/authenticated_user.hpp"
#include "logic/user.hpp"

namespace quorvel::logic {

// SsoUserNoLocalPassword for an account of `auth_source` 'sso', ScimManaged for one with a live
// SCIM link, nothing otherwise.
Result<void> ensure_local_password_allowed(db::Executor& tx, const db::User& user);

// Gives the user a new password that he must replace before doing anything else, and records
// "user_password_changed" with `actor` (absent: no actor). Unknown id: NotFound.
Result<void> set_temporary_password_in_tx(db::Executor& tx, const Uuid& user_id,
                                          std::string_view temporary_password,
                                          const std::optional<ActingUser>& actor);

struct PasswordReset {
  std::int64_t revoked_refresh_tokens = 0;
  std::int64_t revoked_access_tokens = 0;
};

// The caller's own change, proven by his current password. Clears the temporary mark and ends
// every other session of the user: all his refresh tokens and every access token but the
// caller's own are revoked, so a stolen token stops working once its owner changes the
// password, while the session that made the change goes on.
Result<PasswordReset> reset_password_in_tx(db::Executor& tx, const AuthenticatedUser& caller,
                                           std::string_view current_password,
                                           std::string_view new_password);

}  // namespace quorvel::logic
