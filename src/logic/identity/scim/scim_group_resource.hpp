// How a provider's group is shown: the Group resource with its members, the groups filter, and
// the reads that fill both a listing and a single group the same way, members of a whole page
// in one statement and none read when the answer leaves them out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/identity/scim/scim_records.hpp"
#include "logic/identity/scim/scim_error.hpp"
#include "logic/identity/scim/scim_filter.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kScimGroupSchema = "urn:ietf:params:scim:schemas:core:2.0:Group";

struct ScimGroupMember {
  Uuid user_id;
  std::string user_name;  // the member's SCIM userName; empty without a SCIM link
  bool operator==(const ScimGroupMember&) const = default;
};

struct GroupWithMembers {
  Uuid id;
  std::string display_name;
  std::optional<std::string> external_id;
  Timestamp created_at;
  Timestamp updated_at;
  std::vector<ScimGroupMember> members;  // ascending by user id
  bool operator==(const GroupWithMembers&) const = default;
};

// A time of a group's meta: UTC, whole seconds, with "Z".
std::string scim_group_meta_time(Timestamp at);

// The Group resource: members in ascending byte order of their names, times in UTC whole
// seconds with "Z", links under `base_url` (its trailing "/" dropped); with a query, only the
// top-level attributes it asks for.
json::Json build_scim_group_resource(const GroupWithMembers& group, std::string_view base_url,
                                     const ScimListQuery* projection);

// The conditions of a groups filter: displayName, externalId, id, and the member written as
// members, members.value or members[value eq "..."]; values are quoted strings.
ScimResult<std::vector<db::GroupFilterCondition>> parse_group_filter(
    const std::vector<FilterToken>& tokens);

// One group per row, in row order, with its members when `with_members` (one statement for all
// rows), else with none and no statement.
ScimResult<std::vector<GroupWithMembers>> attach_scim_group_members(
    db::Executor& executor, const std::vector<db::ScimGroupSummaryRow>& rows, bool with_members);

struct ScimGroupListing {
  std::int64_t total = 0;
  std::vector<GroupWithMembers> groups;
};

// Members a page of groups carries at most: with members, a page ends before the group that
// would take it past this many, though never before its first group, so that a page of large
// groups holds no more members than this or its first group has.
inline constexpr std::int64_t kScimGroupPageMembers = 100'000;

ScimResult<ScimGroupListing> list_scim_groups(
    db::Executor& executor, const Uuid& provider_id,
    const std::vector<db::GroupFilterCondition>& conditions, std::int64_t offset,
    std::int64_t limit, bool with_members, std::int64_t member_budget = kScimGroupPageMembers);

// The provider's group; nothing when the provider has none of that id. On a transaction it
// sees that transaction's own writes.
ScimResult<std::optional<GroupWithMembers>> read_scim_group(db::Executor& executor,
                                                            const Uuid& provider_id,
                                                            const Uuid& group_id,
                                                            bool with_members);

}  // namespace quorvel::logic
