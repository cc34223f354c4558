// The activity log as the dashboards show it: each record of a page with a description of the
// entity it concerns (a flag by its key, a stage by its flag and environment, anything else by
// a name taken from the record's own metadata), and the client address of sign-ins hidden from
// readers who are not administrators. The REST page and the live stream build their items here,
// so both show a record alike.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/flags/feature_records.hpp"
#include "logic/flags/feature_response.hpp"

namespace quorvel::logic {

class FeatureLogic;
class EnvironmentLogic;

// The only activity type whose records carry a client address.
inline constexpr std::string_view kSignInActivityType = "user_logged_in";

// What an item says of its record's entity.
struct ActivityEntityDetails {
  std::string id;  // the record's entity id, as recorded
  std::string name;
  std::string entity_type;                // the record's, as recorded
  std::optional<nlohmann::json> details;  // objects keep their keys sorted
  bool operator==(const ActivityEntityDetails&) const = default;
};

struct ActivityItem {
  db::ActivityLog record;  // its metadata as the reader may see it
  std::optional<ActivityEntityDetails> entity_details;
};

// The reads behind the entity details. Any failure is read as "nothing there".
struct ActivityEntityLookups {
  std::function<Result<FeatureResponse>(const Uuid& feature_id)> feature;
  std::function<Result<std::optional<Uuid>>(const Uuid& stage_id)> stage_feature_id;
  std::function<Result<std::vector<db::FeatureStageRow>>(const Uuid& feature_id)> feature_stages;
  std::function<Result<EnvironmentResponse>(const std::string& environment_id)> environment;
};

// The lookups through the flag and environment services.
ActivityEntityLookups service_lookups(const FeatureLogic& features,
                                      const EnvironmentLogic& environments);

// The items of `records`, in their order. Never fails: a failed lookup falls back to what the
// record's metadata says. Each distinct flag, stage and environment is asked for at most once
// per call, a failure included, so a page of one flag's records costs one read of it.
std::vector<ActivityItem> build_activity_items(std::vector<db::ActivityLog> records,
                                               bool reader_is_admin,
                                               const ActivityEntityLookups& lookups);
std::vector<ActivityItem> build_activity_items(std::vector<db::ActivityLog> records,
                                               bool reader_is_admin, const FeatureLogic& features,
                                               const EnvironmentLogic& environments);

struct ActivityItemPage {
  std::vector<ActivityItem> items;
  std::int64_t total = 0;  // every record that matches, whatever the paging
};

// One page of the search, newest first, its items built. Only the search can fail.
Result<ActivityItemPage> load_activity_item_page(const db::ActivityLogRepository& activities,
                                                 const db::ActivitySearch& search,
                                                 bool reader_is_admin, const FeatureLogic& features,
                                                 const EnvironmentLogic& environments);

}  // namespace quorvel::logic
