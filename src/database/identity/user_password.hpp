// The statements of the password changes: writing a user's password hash, and the SCIM link
// check that keeps provisioned accounts from holding a local password. Both run on the caller's
// transaction, beside the change's activity record.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

// Stores `password_hash` (a PHC string) and the temporary mark; `updated_at` becomes now. An id
// that names no user changes nothing.
Result<void> update_user_password_in(Executor& executor, const Uuid& user_id,
                                     std::string_view password_hash, bool is_temporary);

// True when a SCIM provider manages the user: a `scim_users` row of the user that is not
// deleted, whatever its provider or adoption state.
Result<bool> has_live_scim_link_in(Executor& executor, const Uuid& user_id);

}  // namespace quorvel::db
