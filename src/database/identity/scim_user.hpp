// Links between users and the SCIM provisioning of an identity provider (table `scim_users`).
// A link is live while its `deleted_at` is NULL; its `active` flag is the provider's word on
// whether the user may sign in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/identity/scim/scim_records.hpp"
#include "database/identity/scim/scim_user_lookup.hpp"

namespace quorvel::db {

class Pool;

struct ScimLink {
  Uuid user_id;
  std::string provider_slug;
  bool active = true;
  bool operator==(const ScimLink&) const = default;
};

class ScimUserRepository {
 public:
  explicit ScimUserRepository(std::shared_ptr<Pool> pool);

  // The live links of the given users with their provider's slug, in one statement; no
  // particular order. Failures are returned as the client reported them.
  Result<std::vector<ScimLink>> list_scim_links(std::vector<Uuid> user_ids) const;

  // The provider's live SCIM user with this id; nothing once it is deleted through SCIM.
  Result<std::optional<ScimUserRow>> get_active_scim_user(const Uuid& provider_id,
                                                          const Uuid& user_id) const;
  // The provider's live SCIM users.
  Result<std::int64_t> count_active_scim_users(const Uuid& provider_id) const;
  Result<std::optional<ScimProviderStatusRow>> get_provider_status(const Uuid& provider_id) const;
  // Per user the newest refused SCIM deactivation since `since`, of the users still enabled:
  // newest first, then by user id, across all providers.
  Result<std::vector<BlockedDeactivationRow>> list_blocked_deactivations(Timestamp since) const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
