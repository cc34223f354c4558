// The reads of a provider's provisioned users for SCIM answers, on the caller's connection:
// live links of that provider only, each with its groups of that provider.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/identity/scim/scim_records.hpp"
#include "logic/identity/scim/scim_error.hpp"
#include "logic/identity/scim/scim_user_resource.hpp"

namespace quorvel::logic {

struct ScimUserWithGroups {
  db::ScimUserJoinedRow record;
  std::vector<ScimGroupRef> groups;  // oldest group first, then by id
};

struct ScimUserListing {
  std::int64_t total = 0;
  std::vector<ScimUserWithGroups> users;
};

// The page of matching users; their groups in one statement, and none read (every list
// empty) without `with_groups`.
ScimResult<ScimUserListing> list_scim_users(db::Executor& connection, const Uuid& provider_id,
                                            const std::vector<db::UserFilterCondition>& conditions,
                                            std::int64_t offset, std::int64_t limit,
                                            bool with_groups);

// The provider's live user, with its groups unless `with_groups` is false (no statement for
// them then); nothing when there is none.
ScimResult<std::optional<ScimUserWithGroups>> read_scim_user(db::Executor& connection,
                                                             const Uuid& provider_id,
                                                             const Uuid& user_id,
                                                             bool with_groups = true);

}  // namespace quorvel::logic
