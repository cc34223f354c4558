/*
 * Turns stored flag versions into response values and those into JSON. A row is first reshaped by
 * feature_version_response, which reads its change summary into entries; the to_json overloads
 * then build on each other, from one entry to the list to the whole version. The shorter diff form
 * reuses the same entries, so both outputs describe a version's changes alike.
 */
#include "logic/feature_version_response.hpp"

#include <utility>

#include "core/json.hpp"

namespace quorvel::logic {

std::vector<FeatureVersionDiffEntry> stored_change_summary(const json::Json& change_summary) {
  auto entries = read_diff_entries(change_summary);
  if (!entries) return {};
  return std::move(*entries);
}

// Taken by value so that the snapshot, which may be large, and the strings can be moved out of the
// row instead of copied.
FeatureVersionResponse feature_version_response(db::FeatureVersionRow row) {
  FeatureVersionResponse version{.id = row.id.to_string(),
                                 .feature_id = row.feature_id.to_string(),
                                 .version_number = row.version_number,
                                 .snapshot = std::move(row.snapshot),
                                 .change_summary = stored_change_summary(row.change_summary),
                                 .actor_name = std::move(row.actor_name),
                                 .source = std::move(row.source),
                                 .created_at = row.created_at};
  // An absent actor leaves the optional empty, which the JSON then shows as null.
  if (row.actor_id) version.actor_id = row.actor_id->to_string();
  return version;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json to_json(const FeatureVersionDiffEntry& entry) {
  nlohmann::ordered_json out;
  out["path"] = entry.path;
  out["changeType"] = entry.change_type;
  out["before"] = json::or_null(entry.before);
  out["after"] = json::or_null(entry.after);
  return out;
}

nlohmann::ordered_json to_json(const std::vector<FeatureVersionDiffEntry>& entries) {
  // Made an array explicitly: a default-constructed value is null, and an empty list would then be
  // written as null instead of [].
  auto out = nlohmann::ordered_json::array();
  for (const auto& entry : entries) out.push_back(to_json(entry));
  return out;
}

nlohmann::ordered_json to_json(const FeatureVersionResponse& version) {
  nlohmann::ordered_json out;
  out["id"] = version.id;
  out["featureId"] = version.feature_id;
  out["versionNumber"] = version.version_number;
  out["snapshot"] = version.snapshot;
  out["changeSummary"] = to_json(version.change_summary);
  out["actorId"] = json::or_null(version.actor_id);
  out["actorName"] = json::or_null(version.actor_name);
  out["source"] = version.source;
  out["createdAt"] = format_rfc3339(version.created_at, Rfc3339Style::Z, Rfc3339Fraction::Auto);
  return out;
}

nlohmann::ordered_json version_diff_json(const FeatureVersionResponse& version) {
  nlohmann::ordered_json out;
  out["versionId"] = version.id;
  out["versionNumber"] = version.version_number;
  out["entries"] = to_json(version.change_summary);
  return out;
}

}  // namespace quorvel::logic
