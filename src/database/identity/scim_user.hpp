// Links between users and the SCIM provisioning of an identity provider (table `scim_users`).
// A link is live while its `deleted_at` is NULL; its `active` flag is the provider's word on
// whether the user may sign in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"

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

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
