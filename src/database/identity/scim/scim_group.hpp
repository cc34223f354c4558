// SCIM groups of an identity provider and their members (tables `scim_groups`,
// `scim_group_members`), as the grant resynchronisation of SCIM users reads them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

struct ScimGroupRow {
  Uuid id;
  Uuid provider_id;
  std::string display_name;
  std::optional<std::string> external_id;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const ScimGroupRow&) const = default;
};

// The groups of the provider that the user belongs to, oldest first, ties by id.
Result<std::vector<ScimGroupRow>> list_scim_groups_of_user(Executor& executor,
                                                           const Uuid& provider_id,
                                                           const Uuid& user_id);

// The ids of the provider's live (not deleted) SCIM users, ascending, their rows share-locked
// until the caller's transaction ends, so that no SCIM change of those users runs meanwhile.
Result<std::vector<Uuid>> lock_provider_scim_user_ids(Executor& executor,
                                                      const Uuid& provider_id);

}  // namespace quorvel::db
