// The reads behind every SCIM Group resource: a provider's groups by filter and page, and the
// members of a page of groups with their SCIM user names. Each runs on the connection or
// transaction it is given; a page costs the same three statements whatever its size (two when
// the end of the list cuts it short, and one more for every 10,000 members beyond the first).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/identity/scim/scim_records.hpp"
#include "database/query_builder.hpp"

namespace quorvel::db {

// Appends the condition: names and external ids compare exactly (letter case counts); an id or
// member value that is no UUID (in one of its four forms), and a text holding a NUL, match
// nothing.
void push_group_filter_condition(QueryBuilder& statement, const GroupFilterCondition& condition);

// The total of the provider's groups that match every condition, and the page of them from
// `offset`, at most `limit` (negative values count as 0), by creation time and then id. The
// total is counted unless the page, cut short by the end of the list, already tells it.
Result<ScimGroupPage> query_scim_groups(Executor& executor, const Uuid& provider_id,
                                        const std::vector<GroupFilterCondition>& conditions,
                                        std::int64_t offset, std::int64_t limit);

// The members of all the groups in one statement, by group id and then user id; no statement
// for no groups.
Result<std::vector<ScimGroupMemberRow>> fetch_scim_group_members(Executor& executor,
                                                                 const std::vector<Uuid>& group_ids);

// Where a batch of members ends: the next one starts after this group and user.
struct ScimGroupMemberPosition {
  Uuid group_id;
  Uuid user_id;
};

// At most `limit` of the groups' members in the same order, those after `after` when given.
// Read batch by batch, a group of a hundred thousand members never lies in memory as one
// database result.
Result<std::vector<ScimGroupMemberRow>> fetch_scim_group_member_batch(
    Executor& executor, const std::vector<Uuid>& group_ids,
    const std::optional<ScimGroupMemberPosition>& after, std::int64_t limit);

}  // namespace quorvel::db
