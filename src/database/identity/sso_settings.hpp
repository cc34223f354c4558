// The SSO settings (table `sso_settings`): one system-wide row whose `enforce_sso` switch says
// whether people must sign in through single sign-on.
#pragma once

#include <memory>
#include <optional>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

class Pool;

// The switch as stored; a missing row reads as off.
Result<bool> read_enforce_sso(Executor& executor);

// Stores the switch, creating the row when it is missing, and answers the stored value. The
// upsert takes the row's lock, so concurrent updates apply one after the other.
Result<bool> store_enforce_sso(Executor& tx, bool value);

// Whether an enabled administrator can still sign in with a password of this system: an
// administrator not made one by SSO (an `admin_source` of NULL counts as manual), with a
// password hash, not a system account and not a system client's shadow user. Every such row
// is share-locked (ascending id, the order of the last-administrator guard) until the caller's
// transaction ends, so that a demotion or disable of one of them waits for the caller, and a
// caller that waited sees the committed outcome.
Result<bool> local_admin_exists(Executor& tx);

// The switch with its row locked until the caller's transaction ends: shared, so that a change
// that must not remove the last local administrator under enforcement keeps the switch from
// being turned on meanwhile without holding back others of its kind; or exclusive, for the
// switch's own check. None when the row is missing (no lock is taken then).
Result<std::optional<bool>> lock_enforce_sso_shared(Executor& tx);
Result<std::optional<bool>> lock_enforce_sso_exclusive(Executor& tx);

// Serialises, until the caller's transaction ends, the changes that could take away the last
// local administrator while enforcement is on, and the switch's own check: each decides on what
// the one before it committed. Taken after the switch's row lock and before any users row lock.
Result<void> lock_local_admin_removals(Executor& tx);

// Whether the user is one of the administrators `local_admin_exists` looks for.
Result<bool> is_local_admin(Executor& tx, const Uuid& user_id);

// Whether one of those administrators other than the user exists.
Result<bool> other_local_admin_exists(Executor& tx, const Uuid& user_id);

class SsoSettingsRepository {
 public:
  explicit SsoSettingsRepository(std::shared_ptr<Pool> pool);

  Result<bool> get_enforce_sso() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
