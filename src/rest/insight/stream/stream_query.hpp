// The query of a dashboard live stream (/api/v1/ws): which kind of document it follows and the
// filters of that kind, decoded once when the connection opens. Filters stay text here: each
// kind's loader reads the ones it needs and reports its own problems over the open socket.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::rest::stream {

// In wire order; the number of a kind is its position.
enum class StreamKind {
  EvaluationSummary,
  EvaluationRates,
  EvaluationsByFeature,
  EvaluationDashboard,
  SystemMetrics,
  RecentActivities,
  FeatureGrowth,
  ApprovalRequests,
};

// The kind named by `text` under its wire name, its snake_case or its kebab-case name; exact and
// case-sensitive.
std::optional<StreamKind> parse_stream_kind(std::string_view text);
// "evaluationSummary", ...
std::string_view stream_kind_name(StreamKind kind);

// One field per query key, named as the key. Absent when the key was not given; a key given with
// an empty value holds an empty text.
struct StreamQuery {
  std::string stream;
  std::optional<std::string> teamId;
  std::optional<std::string> featureKey;
  std::optional<std::string> environmentId;
  std::optional<std::string> clientId;
  std::optional<std::string> period;
  std::optional<std::int32_t> intervalMinutes;
  std::optional<std::string> fromTime;
  std::optional<std::string> toTime;
  std::optional<std::int64_t> durationHours;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> limit;
  std::optional<std::string> interval;
  std::optional<std::string> statuses;
  // Split at commas, each piece trimmed of Unicode white space, empty pieces dropped; absent when
  // nothing is left.
  std::optional<std::vector<std::string>> activityTypes;
  std::optional<std::vector<std::string>> excludeTypes;
  std::optional<std::string> entityType;
  std::optional<std::string> entityId;
  std::optional<std::string> actorId;
  std::optional<std::string> fromDate;
  std::optional<std::string> toDate;

  friend bool operator==(const StreamQuery&, const StreamQuery&) = default;
};

// Decodes the raw query string (form-encoded pairs). Fails, with a description that is never
// shown to the caller, on a repeated key, an integer key whose value is not a decimal integer of
// its type, or a missing `stream`. Keys that are none of the fields are ignored.
std::expected<StreamQuery, std::string> decode_stream_query(std::string_view raw_query);

}  // namespace quorvel::rest::stream
