/*
 * Creates a SCIM group, or applies a replace or patch to one, inside the caller's transaction. A
 * change locks the group, turns the stored row and the request body into two comparable states,
 * and writes only the difference. Both paths prove new members live and read the provider before
 * their first write, then sync grants, and record one activity last. An error returns at once and
 * leaves the rollback to the caller, so earlier writes stay in the open transaction until then.
 */
#include "logic/identity/scim/scim_group_write_tx.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "database/identity/scim/scim_group.hpp"
#include "database/identity/scim/scim_group_store.hpp"
#include "logic/identity/scim/scim_group_steps.hpp"

namespace quorvel::logic {
namespace {

std::vector<Uuid> group_write_ids(const std::set<Uuid>& ids) { return {ids.begin(), ids.end()}; }

// The ids in `from` that are not in `taken`: {1, 2, 3} minus {2, 4} gives {1, 3}. The algorithm
// needs both inputs sorted alike, which the sets guarantee.
std::set<Uuid> group_write_minus(const std::set<Uuid>& from, const std::set<Uuid>& taken) {
  std::set<Uuid> rest;
  std::set_difference(from.begin(), from.end(), taken.begin(), taken.end(),
                      std::inserter(rest, rest.end()));
  return rest;
}

// The new state a replace or patch asks for, from the group as it is.
ScimResult<ScimGroupState> group_write_next_state(const ScimGroupState& current,
                                                  ScimGroupChangeKind kind,
                                                  const json::Json& body) {
  // A patch is relative, so it is resolved against the current state; a replace below starts from
  // the body instead.
  if (kind == ScimGroupChangeKind::Patch) {
    auto patch = parse_scim_group_ops(body);
    if (!patch) return std::unexpected(std::move(patch.error()));
    return resolve_group_patch(current, *patch);
  }
  auto replacement = validate_scim_group_body(body);
  if (!replacement) return std::unexpected(std::move(replacement.error()));
  // A replace without "externalId" clears the stored one, since the body's empty optional is taken
  // over as it is. Members differ: they start from the current set.
  ScimGroupState next{.display_name = std::move(replacement->display_name),
                      .external_id = std::move(replacement->external_id),
                      .members = current.members};
  // Without a member list the members stay; an empty one removes them all.
  if (replacement->members) {
    // Building a set drops the repetitions that the body's list keeps.
    next.members =
        std::set<std::string>(replacement->members->begin(), replacement->members->end());
  }
  return next;
}

json::Json group_write_changed(bool name, bool external_id, bool members) {
  json::Json changed = json::Json::array();
  if (name) changed.push_back("displayName");
  if (external_id) changed.push_back("externalId");
  if (members) changed.push_back("members");
  return changed;
}

}  // namespace

// With current {a, b} and next {b, c}, an unrenamed group affects {a, c}, those who leave or join.
// With `renamed` it is {a, b, c}, since b stays a member of a group that itself looks different.
// The caller sets `renamed` for a changed external id too.
std::set<Uuid> scim_group_affected_users(const std::set<Uuid>& current, const std::set<Uuid>& next,
                                         bool renamed) {
  std::set<Uuid> affected;
  if (renamed) {
    std::set_union(current.begin(), current.end(), next.begin(), next.end(),
                   std::inserter(affected, affected.end()));
  } else {
    std::set_symmetric_difference(current.begin(), current.end(), next.begin(), next.end(),
                                  std::inserter(affected, affected.end()));
  }
  return affected;
}

// There is no group row to lock yet, so the members' rows are the first locks taken. The member
// check and the provider read come before the insert, so a refused member list leaves no group
// behind even within the transaction.
ScimResult<Uuid> create_scim_group_tx(const ScimWrite& write, const ScimGroupBody& body) {
  const auto& caller = write.caller;
  // A missing list and an empty one mean the same here: a group without members.
  const std::vector<std::string> values = body.members.value_or(std::vector<std::string>{});
  auto members = collect_scim_member_ids(values);
  if (!members) return std::unexpected(std::move(members.error()));
  if (auto live = check_scim_members_live(write.tx, caller.provider_id, *members); !live) {
    return std::unexpected(std::move(live.error()));
  }
  auto provider = fetch_sso_provider_in_tx(write.tx, caller);
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto group = scim_mapped(
      db::insert_scim_group(write.tx, caller.provider_id, body.display_name, body.external_id));
  if (!group) return std::unexpected(std::move(group.error()));
  if (!members->empty()) {
    auto added =
        scim_mapped(db::add_scim_group_members(write.tx, group->id, group_write_ids(*members)));
    if (!added) return std::unexpected(std::move(added.error()));
  }
  // Must follow the membership insert; an earlier sync would not see the new group among the
  // users' groups.
  if (auto synced = sync_scim_group_grants(write, *provider, *members); !synced) {
    return std::unexpected(std::move(synced.error()));
  }
  if (auto recorded = record_scim_group_activity(
          write, ScimGroupActivity{.activity_type = "scim_group_created",
                                   .action = "created",
                                   .group_id = group->id,
                                   .extra = {{"member_count", members->size()}}});
      !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return group->id;
}

// The group's row lock comes first and is held while the new state is computed, so two changes to
// the same group run one after the other and the second starts from the first one's result.
ScimResult<void> apply_scim_group_change(const ScimWrite& write, const Uuid& group_id,
                                         ScimGroupChangeKind kind, const json::Json& body) {
  const auto& caller = write.caller;
  auto locked = scim_mapped(db::lock_scim_groups(write.tx, caller.provider_id, {group_id}));
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (locked->empty()) return std::unexpected(ScimError::not_found());
  const db::ScimGroupRow& group = locked->front();
  auto current_ids = load_group_member_set(write.tx, group_id);
  if (!current_ids) return std::unexpected(std::move(current_ids.error()));
  ScimGroupState current{.display_name = group.display_name, .external_id = group.external_id};
  // Ids become text in the form that parsed member values have, so a member sent in upper case
  // still equals the stored one in the comparison below.
  for (const auto& id : *current_ids) current.members.insert(id.to_string());

  auto next = group_write_next_state(current, kind, body);
  if (!next) return std::unexpected(std::move(next.error()));
  // A request that asks for what is already stored succeeds here, without user locks, writes,
  // grant sync or activity.
  if (same_group_state(current, *next)) return {};

  const std::vector<std::string> next_values(next->members.begin(), next->members.end());
  // Only values left in the next state are parsed. An added value that is no UUID is refused here;
  // it cannot slip through the equality test above, because no stored member has such a text.
  auto next_ids = collect_scim_member_ids(next_values);
  if (!next_ids) return std::unexpected(std::move(next_ids.error()));
  // With current {a, b} and next {b, c}, c is added and a is removed; b appears in neither set and
  // its membership is not touched.
  const std::set<Uuid> added = group_write_minus(*next_ids, *current_ids);
  const std::set<Uuid> removed = group_write_minus(*current_ids, *next_ids);
  const bool name_changed = next->display_name != current.display_name;
  const bool external_id_changed = next->external_id != current.external_id;
  const std::set<Uuid> affected =
      scim_group_affected_users(*current_ids, *next_ids, name_changed || external_id_changed);

  // Added users are part of `affected`, so this one pass takes all the user rows in ascending
  // order, and the live check below meets rows already locked. Checking first would lock the added
  // users ahead of lower ids and break the common lock order.
  if (auto shared = lock_member_users(write.tx, affected); !shared) return shared;
  // Only joining users have to be live. A member who has been deleted since does not block a
  // rename or the removal of someone else.
  if (auto live = check_scim_members_live(write.tx, caller.provider_id, added); !live) return live;
  auto provider = fetch_sso_provider_in_tx(write.tx, caller);
  if (!provider) return std::unexpected(std::move(provider.error()));

  // Both columns are written together; the one that did not change carries its current value in
  // `next`.
  if (name_changed || external_id_changed) {
    auto updated = scim_mapped(
        db::update_scim_group(write.tx, group_id, next->display_name, next->external_id));
    if (!updated) return std::unexpected(std::move(updated.error()));
  }
  std::size_t removed_count = 0;
  std::size_t added_count = 0;
  // What the statements report, not the computed sets: a concurrent change may have done part
  // of it already.
  if (!removed.empty()) {
    auto gone =
        scim_mapped(db::remove_scim_group_members(write.tx, group_id, group_write_ids(removed)));
    if (!gone) return std::unexpected(std::move(gone.error()));
    removed_count = gone->size();
  }
  if (!added.empty()) {
    auto joined =
        scim_mapped(db::add_scim_group_members(write.tx, group_id, group_write_ids(added)));
    if (!joined) return std::unexpected(std::move(joined.error()));
    added_count = joined->size();
  }
  const bool members_changed = added_count > 0 || removed_count > 0;
  // The states differed, yet the statements may have found nothing left to do. Without a real
  // change there is no sync and no activity.
  if (!name_changed && !external_id_changed && !members_changed) return {};

  // Takes the whole `affected` set, not just the rows the statements reported, so that after a
  // rename the members who stayed are synced too.
  if (auto synced = sync_scim_group_grants(write, *provider, affected); !synced) {
    return synced;
  }
  // A rename with one user joining records "changed" as ["displayName", "members"],
  // "added_members" 1 and "removed_members" 0.
  return record_scim_group_activity(
      write,
      ScimGroupActivity{.activity_type = "scim_group_updated",
                        .action = "updated",
                        .group_id = group_id,
                        .extra = {{"changed", group_write_changed(name_changed, external_id_changed,
                                                                  members_changed)},
                                  {"added_members", added_count},
                                  {"removed_members", removed_count}}});
}

}  // namespace quorvel::logic
