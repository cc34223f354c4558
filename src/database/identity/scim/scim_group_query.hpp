// The reads behind every SCIM Group resource: a provider's groups by filter and page, and the
// members of a page of groups with their SCIM user names. Each runs on the connection or
// transaction it is given; a page costs the same three statements whatever its size.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/identity/scim/scim_records.hpp"
#include "database/query_builder.hpp"

namespace quorvel::db {

// Appends the condition: names and external ids compare exactly (letter case counts); an id or
// member value that is no UUID (in one of its four forms) matches nothing.
void push_group_filter_condition(QueryBuilder& statement, const GroupFilterCondition& condition);

// The total of the provider's groups that match every condition, and the page of them from
// `offset`, at most `limit` (negative values count as 0), by creation time and then id.
Result<ScimGroupPage> query_scim_groups(Executor& executor, const Uuid& provider_id,
                                        const std::vector<GroupFilterCondition>& conditions,
                                        std::int64_t offset, std::int64_t limit);

// The members of all the groups in one statement, by group id and then user id; no statement
// for no groups.
Result<std::vector<ScimGroupMemberRow>> fetch_scim_group_members(Executor& executor,
                                                                 const std::vector<Uuid>& group_ids);

}  // namespace quorvel::db
