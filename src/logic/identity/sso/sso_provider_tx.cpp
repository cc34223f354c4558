/*
 * Changes the SSO enforcement switch and replaces a provider's group mappings, writing the
 * activity record of a change on the same transaction as the change itself. A replacement locks
 * the provider row, has validated_mappings turn the request into store rows with TargetLookup
 * answering for role and team ids, stores them, and then resyncs SCIM grants. Switching
 * enforcement on takes two locks before it looks for a local administrator. The first error ends
 * either change at once, possibly after some writes, so the caller has to roll back on failure.
 */
#include "logic/identity/sso/sso_provider_tx.hpp"

#include <fmt/format.h>

#include <set>
#include <tuple>
#include <utility>

#include "core/text.hpp"
#include "database/identity/role.hpp"
#include "database/identity/sso/sso_group_mapping.hpp"
#include "database/identity/sso/sso_provider.hpp"
#include "database/identity/sso_settings.hpp"
#include "database/identity/user.hpp"
#include "logic/identity/sso/scim_group_tx.hpp"

namespace quorvel::logic {
namespace {

ServiceError refused(std::string message) { return ServiceError::invalid_input(std::move(message)); }

// The roles and teams the request names, each kind read once on the transaction when the first
// item of that kind is checked, so that the items' refusals come in item order.
class TargetLookup {
 public:
  // Gathers the ids of both kinds up front so that one query per kind can answer for the whole
  // request. Items of another type or without an id are passed over here and left for
  // validated_mappings to refuse.
  explicit TargetLookup(const std::vector<SsoMappingInput>& items) {
    for (const auto& item : items) {
      if (!item.target_id) continue;
      if (item.target_type == "role") roles_.wanted.push_back(*item.target_id);
      if (item.target_type == "team") teams_.wanted.push_back(*item.target_id);
    }
  }

  // A type other than "role" is looked up among the teams, so the caller must have ruled out other
  // types first, as validated_mappings does.
  Result<bool> exists(db::Executor& tx, std::string_view type, const Uuid& id) {
    return type == "role" ? roles_.contains(tx, id, &db::find_existing_role_ids)
                          : teams_.contains(tx, id, &db::find_existing_team_ids);
  }

 private:
  struct Kind {
    std::vector<Uuid> wanted;
    // Unset until a query has succeeded. A set that is present but empty means the query ran and
    // found none of the ids, so it is not run again.
    std::optional<std::set<Uuid>> found;

    Result<bool> contains(db::Executor& tx, const Uuid& id,
                          Result<std::vector<Uuid>> (*find)(db::Executor&, std::vector<Uuid>)) {
      // For items role A, role B, team C, the first item queries both role ids, the second is
      // answered from the set, and the third queries the teams.
      if (!found) {
        auto ids = find(tx, wanted);
        if (!ids) return fail(std::move(ids.error()));
        found.emplace(ids->begin(), ids->end());
      }
      return found->contains(id);
    }
  };

  Kind roles_;
  Kind teams_;
};

// Within one item the text checks come first, then the target's existence, then the repeat check,
// so a repeated item is reported as a duplicate only if its target exists.
Result<std::vector<db::NewSsoGroupMapping>> validated_mappings(
    db::Executor& tx, const std::vector<SsoMappingInput>& items) {
  TargetLookup targets(items);
  // The target is part of the key, so one group may map to several targets: "eng" to role A and
  // "eng" to team B are both kept. The key holds the trimmed text, which makes " eng " and "eng"
  // for the same role a repeat.
  std::set<std::tuple<std::string, std::string, std::optional<Uuid>>> accepted_keys;
  std::vector<db::NewSsoGroupMapping> accepted;
  accepted.reserve(items.size());
  for (const auto& item : items) {
    const std::string group_value(text::trim(item.group_value));
    if (group_value.empty()) return fail(refused("groupValue is required"));
    if (text::char_count(group_value) > kMostGroupValueChars) {
      return fail(refused(
          fmt::format("groupValue must be at most {} characters", kMostGroupValueChars)));
    }
    if (item.target_type == "admin") {
      if (item.target_id) return fail(refused("targetId must be null for an admin mapping"));
    } else if (item.target_type == "role" || item.target_type == "team") {
      if (!item.target_id) {
        return fail(refused("targetId is required for a " + item.target_type + " mapping"));
      }
      auto found = targets.exists(tx, item.target_type, *item.target_id);
      if (!found) return fail(std::move(found.error()));
      if (!*found) {
        return fail(refused(
            fmt::format("{} {} does not exist", item.target_type, item.target_id->to_string())));
      }
    } else {
      return fail(refused("targetType must be one of role, team, admin"));
    }
    // Two admin mappings of one group collide here as well, because two empty target ids compare
    // equal.
    if (!accepted_keys.emplace(group_value, item.target_type, item.target_id).second) {
      return fail(refused("duplicate mapping for group '" + group_value + "'"));
    }
    accepted.push_back(db::NewSsoGroupMapping{
        .group_value = group_value, .target_type = item.target_type, .target_id = item.target_id});
  }
  return accepted;
}

}  // namespace

Result<void> record_sso_activity(db::Executor& tx, const db::ActivityLogRepository& activities,
                                 std::string_view activity_type, std::string_view entity_type,
                                 std::string entity_id, std::string description,
                                 std::optional<nlohmann::json> metadata,
                                 const std::optional<ActingUser>& actor) {
  auto written = activities.log_activity_in(
      tx, db::NewActivity{
              .activity_type = std::string(activity_type),
              .entity_type = std::string(entity_type),
              .entity_id = std::move(entity_id),
              .actor_id = actor ? std::optional<Uuid>(actor->id) : std::nullopt,
              .actor_name = actor ? std::optional<std::string>(actor->username) : std::nullopt,
              .description = std::move(description),
              .metadata = std::move(metadata),
          });
  if (!written) return fail(std::move(written.error()));
  return {};
}

// Reads through the pool, not on a transaction, so a caller that has just stored the switch on its
// own transaction would not see that value here; read_enforce_sso is used for that.
Result<bool> read_sso_enforcement(const std::shared_ptr<db::Pool>& pool) {
  return db::SsoSettingsRepository(pool).get_enforce_sso();
}

Result<bool> update_sso_settings_tx(db::Executor& tx, const db::ActivityLogRepository& activities,
                                    bool enforce, const ActingUser& actor) {
  // Only switching on takes the locks and the administrator check; switching off goes straight to
  // reading and storing the value.
  if (enforce) {
    // In this order, as the changes that could remove the last local administrator take them:
    // the switch's row, then the lock those changes hold while enforcement is on.
    if (auto row = db::lock_enforce_sso_exclusive(tx); !row) return fail(std::move(row.error()));
    if (auto locked = db::lock_local_admin_removals(tx); !locked) {
      return fail(std::move(locked.error()));
    }
    // Asked only once both locks are held. Asked earlier, a removal committed in between could
    // make the answer out of date before the switch is stored.
    auto local_admin = db::local_admin_exists(tx);
    if (!local_admin) return fail(std::move(local_admin.error()));
    if (!*local_admin) return fail(ServiceError(ErrorKind::EnforceSsoRequiresLocalAdmin));
  }
  // Has to be read before the store below, or the record would show the new value as the previous
  // one too.
  auto previous = db::read_enforce_sso(tx);
  if (!previous) return previous;
  auto stored = db::store_enforce_sso(tx, enforce);
  if (!stored) return stored;
  nlohmann::json metadata = {{"enforce_sso", *stored}, {"previous_enforce_sso", *previous}};
  if (auto written = record_sso_activity(
          tx, activities, "sso_settings_updated", "sso_settings", "sso",
          fmt::format("SSO enforcement set to {}", *stored), std::move(metadata), actor);
      !written) {
    return fail(std::move(written.error()));
  }
  return stored;
}

Result<std::vector<db::SsoGroupMapping>> replace_sso_mappings_tx(
    db::Executor& tx, const db::ActivityLogRepository& activities, const Uuid& provider_id,
    const std::vector<SsoMappingInput>& items, const ActingUser& actor) {
  // Locked, so that concurrent replacements of one provider's mappings run one after the other
  // and the later one leaves exactly its own list (unlocked, its delete would miss the rows the
  // earlier one inserted and both lists would stay).
  auto provider = db::lock_sso_provider_by_id(tx, provider_id);
  if (!provider) return fail(std::move(provider.error()));
  // Checked after the provider is found, so an unknown provider is reported ahead of an oversized
  // list.
  if (items.size() > kMostSsoMappings) {
    return fail(refused(fmt::format("at most {} mappings are allowed", kMostSsoMappings)));
  }
  // The whole list is checked before the first mapping is written. An empty list passes and goes
  // to the store as an empty replacement.
  auto mappings = validated_mappings(tx, items);
  if (!mappings) return fail(std::move(mappings.error()));
  auto stored = db::replace_provider_mappings(tx, provider->id, *mappings);
  if (!stored) return stored;
  // Follows the replacement because the group sync reads the mappings on this transaction; run
  // earlier, it would apply the old list. A failed resync fails the replacement too.
  if (auto resynced = resync_provider_scim_grants(tx, activities, *provider, "mappings_replaced");
      !resynced) {
    return fail(std::move(resynced.error()));
  }
  nlohmann::json metadata = {{"provider_id", provider->id.to_string()},
                             {"slug", provider->slug},
                             {"mapping_count", items.size()}};
  if (auto written =
          record_sso_activity(tx, activities, "sso_mappings_updated", "sso_provider",
                              provider->id.to_string(),
                              "Replaced group mappings of SSO provider '" + provider->slug + "'",
                              std::move(metadata), actor);
      !written) {
    return fail(std::move(written.error()));
  }
  return stored;
}

}  // namespace quorvel::logic
