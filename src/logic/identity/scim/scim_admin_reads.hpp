// What administrators read about the SCIM provisioning of an identity provider: its tokens,
// its status, the groups it pushed, and the alerts about deactivations that were refused.
// Each read runs on pooled connections, outside any transaction.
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

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

// The provider's tokens, newest first, revoked and expired ones included; NotFound with the id
// for a provider that does not exist.
Result<std::vector<db::ScimTokenRow>> list_provider_scim_tokens(
    const std::shared_ptr<db::Pool>& pool, const Uuid& provider_id);

struct ScimStatus {
  std::vector<db::ScimTokenRow> tokens;
  std::int64_t user_count = 0;   // live SCIM users
  std::int64_t group_count = 0;
  std::optional<db::ScimProviderStatusRow> status;
  std::string link_claim;
  std::string link_attribute;
};

Result<ScimStatus> read_scim_status(const std::shared_ptr<db::Pool>& pool, const Uuid& provider_id);

// At most this many groups are answered; there is no paging.
inline constexpr std::int64_t kMostListedScimGroups = 1000;

// The provider's groups by display name, then id, with their member counts.
Result<std::vector<db::ScimGroupSummaryRow>> list_provider_scim_groups(
    const std::shared_ptr<db::Pool>& pool, const Uuid& provider_id);

// Per still-enabled user the newest refused SCIM deactivation of the seven days before `now`.
Result<std::vector<db::BlockedDeactivationRow>> list_scim_alerts(
    const std::shared_ptr<db::Pool>& pool, Timestamp now);

}  // namespace quorvel::logic
