// SSO group synchronisation: the groups an identity provider reports for a user become the
// assignments SSO manages for that user, through the provider's group mappings. Only rows with
// source 'sso' (roles, teams) and an `admin_source` of 'sso' (the administrator flag) are ever
// added or removed; assignments made by hand are left as they are, and a wanted assignment that
// the user already holds by hand stays manual.
//
// The sync runs on its caller's transaction and neither commits nor rolls back. Its callers:
// the SSO sign-in (modes authoritative, with removal, and additive, without) and the SCIM
// resynchronisation (mode scim, with removal).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "database/identity/sso/sso_records.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kSsoRoleSyncLogTarget = "cindral_backend::logic::sso_role_sync";
inline constexpr std::string_view kSsoRoleSyncActivity = "sso_role_sync";
inline constexpr std::string_view kSsoRoleSyncWarningActivity = "sso_role_sync_warning";

// What started a sync: the user signing in, or SCIM with the actor name its records carry and
// an optional trigger copied into the metadata ("mappings_replaced", "role_sync_mode_changed").
struct SsoSyncSource {
  enum class Kind { Login, Scim };
  Kind kind = Kind::Login;
  std::string actor_name;
  std::optional<std::string> trigger;

  static SsoSyncSource login() { return {}; }
  static SsoSyncSource scim(std::string actor_name, std::optional<std::string> trigger) {
    return {Kind::Scim, std::move(actor_name), std::move(trigger)};
  }
};

enum class SsoAdminChange { None, Granted, Revoked };

// The metadata of both sync activities; `extra`, when given, is one further member.
nlohmann::json build_sso_sync_metadata(const db::SsoProvider& provider,
                                       const std::vector<Uuid>& added_roles,
                                       const std::vector<Uuid>& removed_roles,
                                       const std::vector<Uuid>& added_teams,
                                       const std::vector<Uuid>& removed_teams,
                                       SsoAdminChange admin_change, const SsoSyncSource& source,
                                       std::optional<std::pair<std::string, nlohmann::json>> extra);

// One activity about the user on the transaction: at sign-in the user is the actor, under SCIM
// the source's actor name (no actor id).
Result<void> record_sso_sync_activity(db::Executor& tx, const db::ActivityLogRepository& activities,
                                      std::string_view activity_type, std::string description,
                                      nlohmann::json metadata, const SsoSyncSource& source,
                                      const Uuid& user_id);

// Brings the user's SSO-held roles, teams and administrator flag in line with the mappings of
// the provider that `group_values` match (exactly, byte for byte). `add` grants what the
// groups want and the user lacks; `remove` takes back SSO-held assignments the groups no longer
// want. Targets that no longer exist are skipped. Revoking the administrator flag of the last
// enabled administrator is refused by the last-administrator guard: the flag stays, a warning
// is logged on every such sync and recorded at most once per user in 24 hours. A sync that
// changes something writes one "sso_role_sync" activity; one that changes nothing writes none.
// The first failing statement ends the sync with its error; what it wrote is the caller's to
// roll back.
Result<void> sync_sso_groups(db::Executor& tx, const db::ActivityLogRepository& activities,
                             const db::SsoProvider& provider,
                             const std::set<std::string>& group_values, const Uuid& user_id,
                             bool remove, bool add, const SsoSyncSource& source);

}  // namespace quorvel::logic
