// The transactions behind the SCIM user writes and the steps they share. Every step runs on
// the caller's open transaction and neither commits nor rolls back; a failure leaves the
// transaction to be rolled back, so nothing of a failed write survives.
//
// A provisioned user's `users.enabled` is the provider's `active` and not an administrator's
// `disabled_by_admin`: no step here enables a user an administrator disabled, and none clears
// that flag.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "database/identity/scim/scim_user_store.hpp"
#include "logic/identity/account_naming.hpp"
#include "logic/identity/scim/scim_caller.hpp"
#include "logic/identity/scim/scim_error.hpp"
#include "logic/identity/scim/scim_user_values.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

// What a write runs with.
struct ScimWrite {
  db::Executor& tx;
  const db::ActivityLogRepository& activities;
  const ScimCaller& caller;
};

// --- checks -------------------------------------------------------------------------------

// The chosen e-mail is there, of type work or none, holds "@" and has at most 255 characters;
// the userName has at most 255. Answers the chosen e-mail's value.
ScimResult<std::string> validate_chosen_email(const ScimUserValues& values);

// No other live user of the provider has the userName (any letter case) or the externalId.
ScimResult<void> check_scim_user_uniqueness(db::Executor& tx, const Uuid& provider_id,
                                            const ScimUserValues& values,
                                            const std::optional<Uuid>& own_user_id);

// No other account holds the e-mail in any letter case.
ScimResult<void> check_email_owner(db::Executor& tx, std::string_view email,
                                   const std::optional<Uuid>& user_id);

// The checks of a replace or patch: the e-mail, the uniqueness, and the owner of a new e-mail.
ScimResult<void> check_scim_profile(db::Executor& tx, const Uuid& provider_id,
                                    const ScimUserValues& values, const db::LockedUserRow& user);

// 409 uniqueness "email belongs to a user that SCIM does not manage".
ScimError email_not_managed_error();

// Not an administrator, an SSO account, no system client, signed in through this provider.
ScimResult<bool> is_adoptable_sso_user(db::Executor& tx, const db::User& user,
                                       const Uuid& provider_id);

// --- writes -------------------------------------------------------------------------------

// The account locked for the write; with `deactivating`, first the refusal of the last enabled
// administrator (409 "last enabled admin").
ScimResult<db::LockedUserRow> lock_last_admins(db::Executor& tx, const Uuid& user_id,
                                               bool deactivating);

PersonNames derive_names_from_scim_values(const ScimUserValues& values);

// Writes the names, the e-mail (not a change of letter case alone) and the enabled state the
// values give, only what differs; disabling revokes the account's sessions. False when nothing
// differed and nothing was written.
ScimResult<bool> apply_scim_profile(db::Executor& tx, const db::LockedUserRow& user,
                                    const ScimUserValues& values, bool target_enabled);

// --- changes and their records -----------------------------------------------------------

enum class ScimChange { NoChange, DeactivationOnly, DeactivationWithProfile, OtherChange };

ScimChange classify_scim_change(const ScimUserValues& current, const ScimUserValues& next);

// "userName", "externalId", "displayName", "name", "emails", "active": those that differ.
std::vector<std::string> changed_scim_attributes(const ScimUserValues& current,
                                                 const ScimUserValues& next);

json::Json describe_scim_change(const std::vector<std::string>& names);

// An activity record by "scim:<slug>" without actor id, the caller's provider and token ids in
// its metadata, then `extra`'s members (which replace those of the same name).
db::NewActivity scim_activity(const ScimCaller& caller, std::string_view activity_type,
                              std::string_view entity_type, std::string entity_id,
                              std::string description, const json::Json& extra);

// One activity of the account, by "scim:<slug>", with the caller's provider and token ids in
// its metadata besides `extra`'s members.
ScimResult<void> record_scim_activity(const ScimWrite& write, std::string_view activity_type,
                                      const Uuid& user_id, std::string description,
                                      const json::Json& extra);

// --- the transactions -------------------------------------------------------------------

struct ScimCreated {
  Uuid user_id;
  bool existing_account = false;  // re-linked or adopted: its sessions are told
};

// Re-links the provider's deleted link, adopts the provider's SSO account with the e-mail, or
// creates an account; one activity each.
ScimResult<ScimCreated> create_scim_user_tx(const ScimWrite& write, const ScimUserValues& values);

enum class ScimUserBodyKind { Replace, Patch };

// What a replace or patch did beyond its change: a deactivation whose profile values were
// refused is applied alone, the refusal kept here.
struct ScimUpdated {
  std::optional<ScimError> skipped_profile;
};

ScimResult<ScimUpdated> update_scim_user_tx(const ScimWrite& write, const Uuid& user_id,
                                            ScimUserBodyKind kind, const json::Json& body);

// Disables the account (sessions revoked), ends its link, removes it from its groups and
// resyncs the grants those gave.
ScimResult<void> delete_scim_user_tx(const ScimWrite& write, const Uuid& user_id, Timestamp now);

// After a refused deactivation of the last enabled administrator: one
// "scim_deactivation_blocked" record per user in any 24 hours, in a transaction of its own.
// Any other error is ignored; a failure to record is logged and changes nothing.
void record_blocked_scim_deactivation(const std::shared_ptr<db::Pool>& pool,
                                      const db::ActivityLogRepository& activities,
                                      const ScimCaller& caller, const ScimError& error,
                                      const Uuid& user_id);

// The text a provider's status keeps of a deactivation applied without its refused profile.
ScimError skipped_profile_error(const ScimError& refused);

}  // namespace quorvel::logic
