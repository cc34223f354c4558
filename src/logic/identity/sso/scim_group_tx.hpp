// The SCIM side of group synchronisation: under a provider whose mode is "scim", a SCIM user's
// grants follow the SCIM groups of that provider the user belongs to. Each step runs on the
// caller's transaction and neither commits nor rolls back.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "database/identity/sso/sso_records.hpp"

namespace quorvel::logic {

// "scim:" and the provider's slug: SCIM as the origin of a change in activity records.
std::string scim_actor_label(const db::SsoProvider& provider);

// Under mode "scim" (exactly), syncs each user in ascending id order with the display names and
// external ids of the user's SCIM groups of the provider, adding and removing, recorded with
// `actor_label` and `trigger`; the users' accounts are locked first, ascending, until the
// transaction ends. Any other mode does nothing and sends no statement. The first failure ends
// it; users after it are not handled.
Result<void> resync_scim_user_grants(db::Executor& tx, const db::ActivityLogRepository& activities,
                                     const db::SsoProvider& provider,
                                     const std::set<Uuid>& user_ids,
                                     const std::optional<std::string>& trigger,
                                     std::string_view actor_label);

// Under mode "scim", share-locks the provider's live SCIM users and resyncs every one of them
// (actor scim_actor_label); any other mode does nothing and locks nothing.
Result<void> resync_provider_scim_grants(db::Executor& tx,
                                         const db::ActivityLogRepository& activities,
                                         const db::SsoProvider& provider, std::string_view trigger);

}  // namespace quorvel::logic
