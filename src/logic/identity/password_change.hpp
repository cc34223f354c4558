// Password changes that run on the caller's transaction, activity record included: an
// administrator's temporary password for a user, and a user's change of his own password.
//
// Accounts that sign in through an identity provider or that a SCIM provider manages hold no
// local password; both changes refuse them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/identity/user.hpp"
#include "database/pool.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::logic {

// SsoUserNoLocalPassword for an account of `auth_source` 'sso', ScimManaged for one with a live
// SCIM link, nothing otherwise.
Result<void> ensure_local_password_allowed(db::Executor& tx, const db::User& user);

// A password that is to be stored, checked and hashed before any connection is taken, so that
// no pooled connection is held while the Argon2 work waits for its turn or runs.
struct HashedPassword {
  std::optional<ServiceError> too_short;  // the length rule's refusal; then nothing was hashed
  std::optional<std::string> phc;         // absent when too short or when hashing failed
};
HashedPassword hash_new_password(std::string_view password);

// Gives the user a new password that he must replace before doing anything else, and records
// "user_password_changed" with `actor` (absent: no actor). Unknown id: NotFound.
Result<void> set_temporary_password_in_tx(db::Executor& tx, const Uuid& user_id,
                                          const HashedPassword& temporary_password,
                                          const std::optional<ActingUser>& actor);

struct PasswordReset {
  std::int64_t revoked_refresh_tokens = 0;
  std::int64_t revoked_access_tokens = 0;
};

// The caller's own change, proven by his current password. Clears the temporary mark and ends
// every other session of the user: all his refresh tokens and every access token but the
// caller's own are revoked, so a stolen token stops working once its owner changes the
// password, while the session that made the change goes on.
//
// The checks run on the row as read without a lock and with no connection held while the
// passwords are verified and hashed; the change is then stored in one transaction with the row
// locked, provided the stored hash is still the one verified. When a concurrent change replaced
// it, the change is decided again on what is stored now.
Result<PasswordReset> reset_own_password(db::Pool& pool, const AuthenticatedUser& caller,
                                         std::string_view current_password,
                                         std::string_view new_password);

// Whether a failed own change failed because the current password was wrong (no stored
// password counts as wrong too): the outcome that password guessing produces.
bool is_wrong_current_password(const ServiceError& error);

}  // namespace quorvel::logic
