// The steps every SCIM group change is made of, each on the caller's open transaction (none
// commits or rolls back), each answering its failure as a SCIM error: member values turned into
// user ids and proven live SCIM users of the caller's provider, the group's members read, the
// users share-locked, the caller's provider read, the grants of the users concerned resynced,
// and the one activity record of the change.
//
// Lock order, the same in every group change so that two changes sharing users never wait on
// each other crosswise: the group rows (FOR UPDATE, ascending), then the users' `scim_users`
// rows (FOR SHARE, ascending), then whatever the grant sync locks, user by user, ascending.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "database/identity/sso/sso_records.hpp"
#include "logic/identity/scim/scim_error.hpp"
#include "logic/identity/scim/scim_user_tx.hpp"

namespace quorvel::logic {

// User ids, ascending by their bytes (PostgreSQL's order of uuid), without duplicates.
using ScimMemberIdSet = std::set<Uuid>;

// 400 invalidValue "members must be users of this provider": the one answer for a value that is
// no id and for an id that is no live SCIM user of the provider, so that a refusal tells
// nothing about the users of other providers.
ScimError scim_members_refusal();

// The ids the member values name, each value in one of the four forms of a UUID, either case;
// two forms of one id count once. The first value that is no UUID refuses the whole list. No
// database access.
ScimResult<ScimMemberIdSet> collect_scim_member_ids(std::span<const std::string> values);

// Every id is a live (not deleted) SCIM user of the provider; their `scim_users` rows stay
// share-locked until the transaction ends, so no SCIM deletion of them commits meanwhile. An
// empty set sends no statement.
ScimResult<void> check_scim_members_live(db::Executor& tx, const Uuid& provider_id,
                                         const ScimMemberIdSet& members);

// The members of the group as stored now.
ScimResult<ScimMemberIdSet> load_group_member_set(db::Executor& tx, const Uuid& group_id);

// Share-locks the users' `scim_users` rows (any provider, live or deleted), ascending; an empty
// set sends no statement.
ScimResult<void> lock_member_users(db::Executor& tx, const ScimMemberIdSet& users);

// The caller's provider; 404 "Resource not found" once it is gone.
ScimResult<db::SsoProvider> fetch_sso_provider_in_tx(db::Executor& tx, const ScimCaller& caller);

// Under role sync mode "scim", brings the grants of `users` in line with the SCIM groups each
// belongs to now, by "scim:<slug>"; other modes send no statement.
ScimResult<void> sync_scim_group_grants(const ScimWrite& write, const db::SsoProvider& provider,
                                        const ScimMemberIdSet& users);

struct ScimGroupActivity {
  std::string_view activity_type;  // "scim_group_created", "scim_group_updated", ...
  std::string_view action;         // "created", "updated", "deleted": the description's verb
  Uuid group_id;
  json::Json extra = json::Json::object();  // further metadata; replaces a member of that name
};

// The one activity of a group change, entity "scim_group", in the transaction.
ScimResult<void> record_scim_group_activity(const ScimWrite& write,
                                            const ScimGroupActivity& activity);

// Deletes the caller's group (404 "Resource not found" when its provider has none of that id):
// the group locked, its members share-locked and read again so that the set is the one
// deleted, the group and its memberships removed, the former members' grants resynced, one
// "scim_group_deleted" activity with "removed_members".
ScimResult<void> delete_scim_group_tx(const ScimWrite& write, const Uuid& group_id);

}  // namespace quorvel::logic
