/*
 * Builds the stored change list by consuming the diff entries, which arrive by value so their
 * strings and JSON values can be moved instead of copied.
 */
#include "logic/targeting_activity.hpp"

#include <optional>
#include <utility>

namespace quorvel::logic {
namespace {

json::Json targeting_change_value(std::optional<json::Json>& value) {
  return value ? std::move(*value) : json::Json(nullptr);
}

}  // namespace

json::Json serialize_targeting_change(std::vector<FeatureVersionDiffEntry> entries) {
  json::Json list = json::Json::array();
  // The JSON class has no reserve of its own, so the array underneath is sized directly.
  list.get_ref<json::Json::array_t&>().reserve(entries.size());
  for (auto& entry : entries) {
    json::Json item = json::Json::object();
    item["path"] = std::move(entry.path);
    item["change_type"] = std::move(entry.change_type);
    item["before"] = targeting_change_value(entry.before);
    item["after"] = targeting_change_value(entry.after);
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace quorvel::logic
