// The transactions behind the SCIM group writes: a creation, and a replace or patch of one group
// of the calling provider. Each runs on the caller's open transaction and neither commits nor
// rolls back; a failure leaves the transaction to be rolled back, so nothing of a refused write
// remains. A change writes only what differs, resyncs the grants of the users it concerns and
// records one activity.
//
// Locks are taken in one order by every group change: the group row, then the `scim_users` rows
// of the users concerned (shared, ascending), then what the grant resync locks, user by user in
// ascending order; so two changes of groups that share users never wait on each other in
// opposite orders.
#pragma once

#include <set>
#include <vector>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "logic/identity/scim/scim_error.hpp"
#include "logic/identity/scim/scim_group_body.hpp"
#include "logic/identity/scim/scim_user_tx.hpp"

namespace quorvel::logic {

// Creates a group of the caller's provider with the body's members, every one a live SCIM user
// of that provider; answers the new group's id. Names are not unique: a second group of the same
// name is a new group.
ScimResult<Uuid> create_scim_group_tx(const ScimWrite& write, const ScimGroupBody& body);

enum class ScimGroupChangeKind { Replace, Patch };

// Replaces (a whole Group resource) or patches (a PatchOp) the caller's group `group_id`; 404
// when the provider has no such group. A request that leaves the group as it is writes nothing.
// Members who stay are not checked again; members who join must be live SCIM users of the
// provider.
ScimResult<void> apply_scim_group_change(const ScimWrite& write, const Uuid& group_id,
                                         ScimGroupChangeKind kind, const json::Json& body);

// The users whose grants a change concerns: every former and every new member when the name or
// the external id changed, else only those who join or leave.
std::set<Uuid> scim_group_affected_users(const std::set<Uuid>& current, const std::set<Uuid>& next,
                                         bool renamed);

}  // namespace quorvel::logic
