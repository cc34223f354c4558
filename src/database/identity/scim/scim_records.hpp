// The stored forms of SCIM provisioning as its readers receive them: the bearer tokens of an
// identity provider's SCIM client, its groups, the status shown to administrators and the
// refused deactivations they are warned about.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

// A group with the number of its members: a row of the SCIM group listing and of the
// administrators' group summary alike.
struct ScimGroupSummaryRow {
  ScimGroupRow group;
  std::int64_t member_count = 0;
  bool operator==(const ScimGroupSummaryRow&) const = default;
};

// What one condition of a groups filter compares.
enum class GroupFilterAttribute { DisplayName, ExternalId, Id, Member };

struct GroupFilterCondition {
  GroupFilterAttribute attribute = GroupFilterAttribute::DisplayName;
  std::string value;  // as the filter wrote it; an id or member that is no UUID matches nothing
  bool operator==(const GroupFilterCondition&) const = default;
};

struct ScimGroupPage {
  std::int64_t total = 0;  // every match, not only this page's
  std::vector<ScimGroupSummaryRow> rows;
};

// One member of a listed group; `user_name` is empty for a user without a SCIM link.
struct ScimGroupMemberRow {
  Uuid group_id;
  Uuid user_id;
  std::string user_name;
  bool operator==(const ScimGroupMemberRow&) const = default;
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

// A live SCIM link joined with its account, as the users' reads and writes of SCIM see it.
struct ScimUserJoinedRow {
  Uuid user_id;
  Uuid provider_id;
  std::optional<std::string> external_id;
  std::string user_name;
  std::optional<std::string> display_name;
  bool adopted = false;
  std::optional<Timestamp> deleted_at;
  Timestamp scim_created_at;
  Timestamp scim_updated_at;
  bool active = true;  // the identity provider's word, not the account's `enabled`
  std::string first_name;
  std::string last_name;
  std::string email;
  bool enabled = true;
  bool disabled_by_admin = false;
  std::string username;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const ScimUserJoinedRow&) const = default;
};

// What one condition of a users filter compares.
enum class UserFilterAttribute { UserName, ExternalId, Id, Email, Active, Manager };

struct UserFilterCondition {
  UserFilterAttribute attribute = UserFilterAttribute::UserName;
  std::variant<std::string, bool> value;  // a boolean only for Active
  bool operator==(const UserFilterCondition&) const = default;
};

struct ScimUserPage {
  std::int64_t total = 0;  // every match, not only this page's
  std::vector<ScimUserJoinedRow> rows;
};

// One group membership of a listed user.
struct ScimUserGroupRow {
  Uuid user_id;
  Uuid group_id;
  std::string display_name;
  bool operator==(const ScimUserGroupRow&) const = default;
};

}  // namespace quorvel::db
