// The changes the SSO administrators make, each run on the handler's transaction (begun and
// committed by the handler; a failure leaves it to be rolled back, so nothing of the change
// stays, its activity record included): the SSO enforcement switch and the replacement of a
// provider's group mappings. With them the activity writer of the SSO administration.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "database/identity/sso/sso_records.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

// One activity on the transaction; with an actor its name and id are the record's, without one
// both stay empty. A failed write is the store's error.
Result<void> record_sso_activity(db::Executor& tx, const db::ActivityLogRepository& activities,
                                 std::string_view activity_type, std::string_view entity_type,
                                 std::string entity_id, std::string description,
                                 std::optional<nlohmann::json> metadata,
                                 const std::optional<ActingUser>& actor);

// The enforcement switch as last committed.
Result<bool> read_sso_enforcement(const std::shared_ptr<db::Pool>& pool);

// Stores the switch and records "sso_settings_updated" (also when the value stays). Switching
// it on needs an enabled local administrator with a password (EnforceSsoRequiresLocalAdmin
// without one). The check waits for the demotions and disables in flight and holds off new ones
// until the switch commits (see ensure_local_admin_remains). Answers the stored value.
Result<bool> update_sso_settings_tx(db::Executor& tx, const db::ActivityLogRepository& activities,
                                    bool enforce, const ActingUser& actor);

inline constexpr std::size_t kMostSsoMappings = 1000;
inline constexpr std::size_t kMostGroupValueChars = 255;

// One requested mapping, its target id already read.
struct SsoMappingInput {
  std::string group_value;
  std::string target_type;
  std::optional<Uuid> target_id;
};

// Replaces the provider's mappings with the requested ones, all or nothing: the provider must
// exist (NotFound), at most kMostSsoMappings items, and each item must hold (checked in order,
// the first refusal answered as InvalidInput): a group value of 1 to kMostGroupValueChars
// characters once trimmed, a target type of exactly role, team or admin, a target id exactly
// for role and team naming an existing role or team, and no repeat of an earlier item. Under
// mode "scim" the provider's SCIM users are resynced at once; under any other mode no grant
// changes until the user's next sync. Records "sso_mappings_updated". Answers the stored list
// in the store's order. Replacements of one provider's mappings run one after the other.
Result<std::vector<db::SsoGroupMapping>> replace_sso_mappings_tx(
    db::Executor& tx, const db::ActivityLogRepository& activities, const Uuid& provider_id,
    const std::vector<SsoMappingInput>& items, const ActingUser& actor);

}  // namespace quorvel::logic
