// The stored forms of SCIM provisioning as its readers receive them: the bearer tokens of an
// identity provider's SCIM client, its groups, the status shown to administrators and the
// refused deactivations they are warned about.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

// One row of `scim_tokens`. A token is active at T while it is not revoked and has no expiry
// or one later than T.
struct ScimTokenRow {
  Uuid id;
  Uuid provider_id;
  std::string name;
  std::string token_hash;    // lowercase hexadecimal SHA-256 of the whole token
  std::string token_prefix;  // "qvscim_" and the first six characters of the random part
  std::optional<Uuid> created_by;
  Timestamp created_at;
  std::optional<Timestamp> expires_at;
  std::optional<Timestamp> last_used_at;
  std::optional<Timestamp> revoked_at;
  bool operator==(const ScimTokenRow&) const = default;
};

struct ScimGroupRow {
  Uuid id;
  Uuid provider_id;
  std::string display_name;
  std::optional<std::string> external_id;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const ScimGroupRow&) const = default;
};

struct ScimGroupSummaryRow {
  ScimGroupRow group;
  std::int64_t member_count = 0;
  bool operator==(const ScimGroupSummaryRow&) const = default;
};

// One row of `scim_provider_status`; `last_error` is "<status> <scimType>: <detail>".
struct ScimProviderStatusRow {
  Uuid provider_id;
  std::optional<Timestamp> last_request_at;
  std::optional<Timestamp> last_error_at;
  std::optional<std::string> last_error;
  bool operator==(const ScimProviderStatusRow&) const = default;
};

// The newest refused SCIM deactivation of a user who is still enabled.
struct BlockedDeactivationRow {
  Uuid user_id;
  std::string username;
  Timestamp blocked_at;
  std::optional<std::string> provider_slug;  // none once the provider is deleted
  bool operator==(const BlockedDeactivationRow&) const = default;
};

}  // namespace quorvel::db
