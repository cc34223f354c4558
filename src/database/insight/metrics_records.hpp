// Each team's metric definitions (table `metrics`), the metric events SDKs and system clients
// report (`metric_events`) and the per-hour or per-day aggregates computed from them
// (`metric_aggregations`), as the metric store hands them out and takes them in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

enum class MetricType { Conversion, Numeric, Duration };

// The stored words: "conversion", "numeric", "duration".
std::string_view metric_type_word(MetricType type);
// Exact, case-sensitive match of a stored word.
std::optional<MetricType> parse_metric_type_word(std::string_view word);

struct Metric {
  Uuid id;
  Uuid team_id;
  std::string key;
  std::string name;
  std::optional<std::string> description;
  MetricType metric_type = MetricType::Numeric;
  std::optional<std::string> unit;
  std::optional<nlohmann::json> success_criteria;
  std::optional<Timestamp> created_at;

  bool operator==(const Metric&) const = default;
};

struct NewMetric {
  Uuid team_id;
  std::string key;
  std::string name;
  std::optional<std::string> description;
  MetricType metric_type = MetricType::Numeric;
  std::optional<std::string> unit;
  std::optional<nlohmann::json> success_criteria;
};

struct NewMetricEvent {
  Uuid metric_id;
  std::optional<std::string> feature_key;
  std::optional<Uuid> environment_id;
  std::string user_context;
  std::optional<std::string> variant;
  double value = 0;
  std::optional<nlohmann::json> metadata;
  bool is_conversion = false;
  Timestamp occurred_at;
};

struct StoredMetricEvent {
  Uuid id;
  Uuid metric_id;
  std::optional<std::string> feature_key;
  std::optional<Uuid> environment_id;
  std::string user_context;
  std::optional<std::string> variant;
  double value = 0;
  std::optional<nlohmann::json> metadata;
  bool is_conversion = false;
  std::optional<Timestamp> created_at;
  Timestamp occurred_at;

  bool operator==(const StoredMetricEvent&) const = default;
};

struct AggregatedMetric {
  Uuid metric_id;
  std::string metric_key;
  MetricType metric_type = MetricType::Numeric;
  std::optional<std::string> feature_key;
  std::optional<Uuid> environment_id;
  std::optional<std::string> variant;
  Timestamp time_bucket;
  std::int64_t sample_size = 0;
  std::optional<double> sum_value;
  std::optional<double> mean_value;
  std::optional<double> min_value;
  std::optional<double> max_value;
  std::optional<double> p50_value;
  std::optional<double> p95_value;
  std::optional<double> p99_value;
  std::optional<std::int64_t> conversion_count;
  std::optional<double> conversion_rate;

  bool operator==(const AggregatedMetric&) const = default;
};

}  // namespace quorvel::db
