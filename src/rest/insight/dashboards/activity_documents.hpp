// The dashboard documents of the activity log and of the flag inventory's growth, each written
// by one writer that the REST endpoints and the live stream share, so a document has the same
// bytes whichever way it travels: keys in a fixed order, every key written (an absent value as
// null), instants as RFC 3339 ending in "Z", and embedded JSON values with their object keys in
// ascending byte order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "database/flags/feature_analytics_records.hpp"
#include "http/message.hpp"
#include "logic/insight/activity_items.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {

// The finished document, or why the JSON writer refused it.
using DocumentBytes = std::expected<std::string, std::string>;

using ActivityEntityDetailsResponse = logic::ActivityEntityDetails;

struct ActivityLogResponse {
  std::string id;
  std::string activity_type;
  std::string entity_type;
  std::string entity_id;
  std::optional<ActivityEntityDetailsResponse> entity_details;
  std::optional<std::string> actor_id;
  std::optional<std::string> actor_name;
  std::string description;
  std::optional<nlohmann::json> metadata;  // absent and a JSON null are both written null
  Timestamp created_at;
};

struct ActivityLogPageResponse {
  std::vector<ActivityLogResponse> items;
  PageBounds bounds;  // the applied offset and limit
  std::int64_t total = 0;
};

struct FeatureGrowthResponse {
  Timestamp time_bucket;
  std::optional<std::string> team_id;
  std::optional<std::string> team_name;  // none once the team is gone
  std::int64_t feature_count = 0;
  std::int64_t cumulative_count = 0;
};

// The items' records become the page's entries in their order, ids as lowercase text.
ActivityLogPageResponse activity_log_page_response(std::vector<logic::ActivityItem> items,
                                                   const PageBounds& bounds, std::int64_t total);
std::vector<FeatureGrowthResponse> feature_growth_responses(
    const std::vector<db::FeatureGrowthRow>& rows);

// {"items":[...],"meta":{"offset","limit","total"}}.
DocumentBytes serialize_activity_page(const ActivityLogPageResponse& page);
// The whole series as one array; no rows give "[]".
DocumentBytes serialize_feature_growth_point(const std::vector<FeatureGrowthResponse>& points);

// 200 with the document as "application/json"; a document the writer refused is 500 in plain
// text (the refusal goes to the log, not to the caller).
http::Response document_response(DocumentBytes document);

}  // namespace quorvel::rest
