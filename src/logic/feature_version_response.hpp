// A flag's versions as the REST API writes them: the stored rows reshaped field by field, their
// change summaries read back as difference entries. The snapshot passes through as stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/time.hpp"
#include "database/feature_versions.hpp"
#include "logic/snapshot_diff.hpp"

namespace quorvel::logic {

struct FeatureVersionResponse {
  std::string id;
  std::string feature_id;
  std::int32_t version_number = 0;
  json::Json snapshot;
  std::vector<FeatureVersionDiffEntry> change_summary;
  std::optional<std::string> actor_id;
  std::optional<std::string> actor_name;
  std::string source;
  Timestamp created_at{};
};

// A summary that cannot be read back (NULL, not an array, one malformed entry) is answered as no
// entries: the history stays readable whatever an old writer stored.
std::vector<FeatureVersionDiffEntry> stored_change_summary(const json::Json& change_summary);

FeatureVersionResponse feature_version_response(db::FeatureVersionRow row);

// {"path", "changeType", "before", "after"}; an absent side is null.
nlohmann::ordered_json to_json(const FeatureVersionDiffEntry& entry);
nlohmann::ordered_json to_json(const std::vector<FeatureVersionDiffEntry>& entries);
nlohmann::ordered_json to_json(const FeatureVersionResponse& version);
// {"versionId", "versionNumber", "entries"}.
nlohmann::ordered_json version_diff_json(const FeatureVersionResponse& version);

}  // namespace quorvel::logic
