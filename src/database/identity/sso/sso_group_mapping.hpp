// The group mappings of identity providers (table `sso_group_mappings`): which group value
// grants which role, team membership or the administrator flag. A mapping's target has no
// foreign key, so a mapping may name a role or team that was deleted since; its readers skip
// such targets.
#pragma once

#include <memory>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/identity/sso/sso_records.hpp"

namespace quorvel::db {

class Pool;

// The refusal of a mapping whose target contradicts its type, should one reach the table.
inline constexpr std::string_view kMappingTargetInconsistent =
    "Mapping target is inconsistent: admin mappings take no target id, role and team mappings "
    "require one";

// Every mapping of the provider, by group value, then target type, then target id; empty when
// it has none.
Result<std::vector<SsoGroupMapping>> list_provider_mappings_in(Executor& executor,
                                                               const Uuid& provider_id);

// Deletes the provider's mappings and inserts the given ones in order, each under a new id (a
// row that repeats one already inserted is skipped), then reads the provider's rows back. A
// check violation is InvalidInput kMappingTargetInconsistent; every other failure a
// DatabaseError. The first failure ends it: run it in a transaction.
Result<std::vector<SsoGroupMapping>> replace_provider_mappings(
    Executor& tx, const Uuid& provider_id, const std::vector<NewSsoGroupMapping>& mappings);

class SsoGroupMappingRepository {
 public:
  explicit SsoGroupMappingRepository(std::shared_ptr<Pool> pool);

  // list_provider_mappings_in on a pooled connection.
  Result<std::vector<SsoGroupMapping>> list_provider_mappings(const Uuid& provider_id) const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
