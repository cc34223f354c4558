/*
 * Turns activity log records into items that name and describe the entity each concerns.
 * load_activity_item_page runs the search and passes the records to build_activity_items, which
 * walks them in order with one LookupCache: a record first loses what its reader may not see, then
 * entity_details picks the way to describe it by entity type. Flags and stages are looked up
 * through ActivityEntityLookups and fall back to the record's metadata; other entities use the
 * metadata alone. The address rule has to run first, since the details can be a copy of the
 * metadata.
 */
#include "logic/insight/activity_items.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "logic/flags/feature.hpp"
#include "logic/targeting/environment.hpp"

namespace quorvel::logic {
namespace {

// A name of its own: `using nlohmann::json` would hide the `json::` helpers of the files
// built in one batch with this one.
using Json = nlohmann::json;

// What one call has already asked, a failure remembered as none: a page of records about the
// same flag, stage or environment reads each once.
class LookupCache {
 public:
  // Keeps a reference, so the lookups must outlive the cache.
  explicit LookupCache(const ActivityEntityLookups& lookups) : lookups_(lookups) {}

  const FeatureResponse* feature(const Uuid& id) {
    return remembered(features_, id, [&] { return lookups_.feature(id); });
  }
  // Does not go through remembered, because the value read is itself optional: a failed read and a
  // stage without a flag are both stored as nullopt and look the same to the caller.
  std::optional<Uuid> stage_owner(const Uuid& stage_id) {
    auto found = stage_owners_.find(stage_id);
    if (found == stage_owners_.end()) {
      auto owner = lookups_.stage_feature_id(stage_id);
      found = stage_owners_.emplace(stage_id, owner ? *owner : std::nullopt).first;
    }
    return found->second;
  }
  const std::vector<db::FeatureStageRow>* stages(const Uuid& feature_id) {
    return remembered(stage_lists_, feature_id,
                      [&] { return lookups_.feature_stages(feature_id); });
  }
  const EnvironmentResponse* environment(const Uuid& id) {
    // The environment lookup takes its id as text; the map is keyed by Uuid, so the text is made
    // only when the id has not been asked for yet.
    return remembered(environments_, id, [&] { return lookups_.environment(id.to_string()); });
  }

 private:
  // Returns a pointer into the map, null for a remembered failure. It stays valid while the cache
  // lives, even as later lookups add entries: an unordered_map does not move its elements on a
  // rehash, and nothing here erases or overwrites one. resolved_stage_details relies on this when
  // it holds a flag, a stage list and an environment at once.
  template <class T, class Read>
  static const T* remembered(std::unordered_map<Uuid, std::optional<T>>& map, const Uuid& id,
                             Read&& read) {
    auto found = map.find(id);
    if (found == map.end()) {
      auto value = read();
      found = map.emplace(id, value ? std::optional<T>(std::move(*value)) : std::nullopt).first;
    }
    return found->second ? &*found->second : nullptr;
  }

  const ActivityEntityLookups& lookups_;
  std::unordered_map<Uuid, std::optional<FeatureResponse>> features_;
  std::unordered_map<Uuid, std::optional<Uuid>> stage_owners_;
  std::unordered_map<Uuid, std::optional<std::vector<db::FeatureStageRow>>> stage_lists_;
  std::unordered_map<Uuid, std::optional<EnvironmentResponse>> environments_;
};

// The metadata member `key` when the metadata is an object and the member a string.
const std::string* metadata_text(const std::optional<Json>& metadata, std::string_view key) {
  if (!metadata || !metadata->is_object()) return nullptr;
  auto member = metadata->find(key);
  if (member == metadata->end() || !member->is_string()) return nullptr;
  // Points into the record's own metadata, so it must be copied before the record is moved from.
  return &member->get_ref<const std::string&>();
}

// Sign-in records keep the client's address; only administrators see it.
void apply_address_rule(db::ActivityLog& record, bool reader_is_admin) {
  if (reader_is_admin || record.activity_type != kSignInActivityType) return;
  // Erasing by key throws on a JSON value that is not an object, hence the check; a missing
  // "address" is simply ignored.
  if (record.metadata && record.metadata->is_object()) record.metadata->erase("address");
}

ActivityEntityDetails details_of(const db::ActivityLog& record, std::string name,
                                 std::optional<Json> details) {
  // Id and type are copied, not moved: the caller still needs the whole record for its item.
  return ActivityEntityDetails{.id = record.entity_id,
                               .name = std::move(name),
                               .entity_type = record.entity_type,
                               .details = std::move(details)};
}

std::optional<ActivityEntityDetails> feature_details(const db::ActivityLog& record,
                                                     LookupCache& cache) {
  // An entity id that is not a UUID and a flag that cannot be read both end at the metadata below.
  if (auto id = Uuid::parse(record.entity_id)) {
    if (const auto* feature = cache.feature(*id)) {
      Json details = {{"feature_key", feature->key},
                      {"feature_id", id->to_string()},
                      {"description", feature->description ? Json(*feature->description) : Json()}};
      return details_of(record, feature->key, std::move(details));
    }
  }
  // Here the details are the whole metadata, not the three members built above: {"feature_key":
  // "dark-mode", "by": "x"} gives the name "dark-mode" and keeps "by". Without a string
  // feature_key the item has no details.
  if (const auto* key = metadata_text(record.metadata, "feature_key")) {
    return details_of(record, *key, record.metadata);
  }
  return std::nullopt;
}

// The stage as its flag's stage list has it, with the flag and the stage's environment; none
// when any of the first three cannot be found.
std::optional<ActivityEntityDetails> resolved_stage_details(const db::ActivityLog& record,
                                                            LookupCache& cache) {
  auto stage_id = Uuid::parse(record.entity_id);
  if (!stage_id) return std::nullopt;
  auto feature_id = cache.stage_owner(*stage_id);
  if (!feature_id) return std::nullopt;
  const auto* feature = cache.feature(*feature_id);
  if (!feature) return std::nullopt;
  // The owner lookup yields just the flag's id; the stage's status, position and environment come
  // from the flag's stage list, which further stages of the same flag then share.
  const auto* stages = cache.stages(*feature_id);
  if (!stages) return std::nullopt;
  const db::FeatureStageRow* stage = nullptr;
  for (const auto& candidate : *stages) {
    if (candidate.id == *stage_id) {
      stage = &candidate;
      break;
    }
  }
  // The owner and the list are separate reads, so a stage can have an owner and still not be in
  // the list.
  if (!stage) return std::nullopt;
  // A missing environment does not discard the stage: its JSON stays null and the label falls back
  // to the status. Flag "dark-mode" gives "dark-mode - Production" with the environment, or
  // "dark-mode - Stage (open)" without it.
  const auto* environment = cache.environment(stage->environment_id);

  Json environment_json = nullptr;
  std::string label;
  if (environment) {
    environment_json = {
        {"id", environment->id}, {"name", environment->name}, {"active", environment->active}};
    label = environment->name;
  } else {
    label = "Stage (" + stage->status + ")";
  }
  Json details = {{"feature_key", feature->key},
                  {"feature_id", feature_id->to_string()},
                  {"stage",
                   {{"id", stage_id->to_string()},
                    {"status", stage->status},
                    {"order_index", stage->order_index},
                    {"position", stage->position},
                    {"environment", std::move(environment_json)}}}};
  return details_of(record, feature->key + " - " + label, std::move(details));
}

std::optional<ActivityEntityDetails> stage_details(const db::ActivityLog& record,
                                                   LookupCache& cache) {
  // The fallback needs both texts from the metadata and builds a name of another form, such as
  // "dark-mode (open)"; with either one missing there are no details.
  if (auto resolved = resolved_stage_details(record, cache)) return resolved;
  const auto* key = metadata_text(record.metadata, "feature_key");
  const auto* status = metadata_text(record.metadata, "status");
  if (!key || !status) return std::nullopt;
  return details_of(record, *key + " (" + *status + ")", record.metadata);
}

// Any other entity is named by its metadata: "name" when the metadata has one (the entity id
// when that is no string), else a string "key", else the entity id.
ActivityEntityDetails other_details(const db::ActivityLog& record) {
  std::string name = record.entity_id;
  if (record.metadata && record.metadata->is_object()) {
    // The mere presence of "name" rules out "key": for entity id "42", {"name": 5, "key": "k"}
    // gives "42", while {"key": "k"} gives "k".
    if (record.metadata->contains("name")) {
      if (const auto* text = metadata_text(record.metadata, "name")) name = *text;
    } else if (const auto* key = metadata_text(record.metadata, "key")) {
      name = *key;
    }
  }
  return details_of(record, std::move(name), record.metadata);
}

std::optional<ActivityEntityDetails> entity_details(const db::ActivityLog& record,
                                                    LookupCache& cache) {
  // Only these two types can end without details; any other type gets at least its entity id as
  // the name.
  if (record.entity_type == "feature") return feature_details(record, cache);
  if (record.entity_type == "stage") return stage_details(record, cache);
  return other_details(record);
}

}  // namespace

ActivityEntityLookups service_lookups(const FeatureLogic& features,
                                      const EnvironmentLogic& environments) {
  // The lambdas capture the services by reference, so the returned lookups must not be used after
  // either service is gone.
  return ActivityEntityLookups{
      .feature = [&features](const Uuid& id) { return features.get_feature(id.to_string()); },
      .stage_feature_id =
          [&features](const Uuid& id) { return features.get_stage_feature_id(id.to_string()); },
      .feature_stages = [&features](const Uuid& id) { return features.list_feature_stages(id); },
      .environment =
          [&environments](const std::string& id) { return environments.get_environment(id); }};
}

std::vector<ActivityItem> build_activity_items(std::vector<db::ActivityLog> records,
                                               bool reader_is_admin,
                                               const ActivityEntityLookups& lookups) {
  // Local to the call, so nothing remembered carries over to the next page and no locking is
  // needed.
  LookupCache cache(lookups);
  std::vector<ActivityItem> items;
  items.reserve(records.size());
  for (auto& record : records) {
    // Before anything reads the metadata, so that no copy of it keeps the address.
    apply_address_rule(record, reader_is_admin);
    // Must come before the record is moved into its item below, as it reads the record's id, type
    // and metadata.
    auto details = entity_details(record, cache);
    items.push_back(
        ActivityItem{.record = std::move(record), .entity_details = std::move(details)});
  }
  return items;
}

std::vector<ActivityItem> build_activity_items(std::vector<db::ActivityLog> records,
                                               bool reader_is_admin, const FeatureLogic& features,
                                               const EnvironmentLogic& environments) {
  // The temporary lookups live until the inner call returns, which is as long as its cache refers
  // to them.
  return build_activity_items(std::move(records), reader_is_admin,
                              service_lookups(features, environments));
}

Result<ActivityItemPage> load_activity_item_page(const db::ActivityLogRepository& activities,
                                                 const db::ActivitySearch& search,
                                                 bool reader_is_admin, const FeatureLogic& features,
                                                 const EnvironmentLogic& environments) {
  auto page = activities.search_activities_page(search);
  if (!page) return fail(std::move(page.error()));
  // Moving the activities out leaves the page's total intact, and it is passed on as the search
  // gave it.
  return ActivityItemPage{.items = build_activity_items(std::move(page->activities),
                                                        reader_is_admin, features, environments),
                          .total = page->total};
}

}  // namespace quorvel::logic
