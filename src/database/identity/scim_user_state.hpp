// The SCIM link state of one user, read inside the caller's transaction by the user update:
// whether the identity provider manages the user and what it says about signing in.
#pragma once

#include <optional>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

struct ScimUserState {
  bool active = true;
  bool live = true;  // `deleted_at` is NULL
  bool operator==(const ScimUserState&) const = default;
};

// The user's `scim_users` row, deleted or not, locked FOR UPDATE so that provisioning cannot
// change it before the transaction ends; nothing when the user has none.
Result<std::optional<ScimUserState>> lock_scim_user_state(Executor& executor, const Uuid& user_id);

// The `active` flag of the user's live `scim_users` row, without a lock; nothing when there is
// no live row.
Result<std::optional<bool>> scim_user_active(Executor& executor, const Uuid& user_id);

}  // namespace quorvel::db
