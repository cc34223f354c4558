// The evaluation documents of the dashboards: the system totals, the summary of a window, the
// rate series and a page of per-flag figures. Each has one writer, used by the REST endpoints and
// by the live stream alike, so a document reads the same whichever way it travels.
//
// The records hold the values in the documents' units: counts as 64-bit integers, rates already
// rounded, and the two instants that end in "+00:00" (`generatedAt`, a bucket's `timeBucket`) as
// finished text; the other instants stay instants and the writer formats them ("Z").
//
// Each writer makes one pass into a growing byte buffer, without a tree of JSON values: compact
// JSON, keys in their fixed order, every key written (absent values as null), numbers in the
// shortest form that reads back to the same double (integral ones keep ".0"), non-finite numbers
// as null. The only thing a writer refuses is a text that is not UTF-8.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "database/delivery/feature_evaluation_records.hpp"

namespace quorvel::rest {

struct SystemMetricsResponse {
  std::int64_t total_features = 0;
  std::int64_t active_clients = 0;
  std::int64_t total_clients = 0;
  std::int64_t evaluations_today = 0;
  std::int64_t evaluations_yesterday = 0;
  double success_rate = 0.0;
  std::int64_t total_evaluations_7d = 0;
  std::int64_t successful_evaluations_7d = 0;
  std::string generated_at;  // "+00:00" text

  bool operator==(const SystemMetricsResponse&) const = default;
};

struct EvaluationSummaryResponse {
  std::int64_t total_evaluations = 0;
  std::int64_t successful_evaluations = 0;
  std::int64_t cached_evaluations = 0;
  std::int64_t unique_users = 0;
  std::optional<std::string> top_feature_key;
  double success_rate = 0.0;
  double cache_hit_rate = 0.0;

  bool operator==(const EvaluationSummaryResponse&) const = default;
};

struct EvaluationRateResponse {
  std::string time_bucket;  // "+00:00" text
  std::int64_t evaluation_count = 0;
  std::int64_t success_count = 0;
  std::int64_t prior_assignment_count = 0;
  double success_rate = 0.0;
  double cache_hit_rate = 0.0;

  bool operator==(const EvaluationRateResponse&) const = default;
};

// One flag's figures of the window, as the evaluation records give them.
using EvaluationByFeatureResponse = db::FeatureEvaluationStats;

struct EvaluationsByFeatureResponse {
  std::vector<EvaluationByFeatureResponse> items;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::int64_t total = 0;

  bool operator==(const EvaluationsByFeatureResponse&) const = default;
};

// Why a document could not be written.
struct SerializationFailure {
  std::string reason;
};

using SerializedDocument = std::expected<std::string, SerializationFailure>;
using SerializationStep = std::expected<void, SerializationFailure>;

SerializedDocument serialize_system_metrics(const SystemMetricsResponse& metrics);
SerializedDocument serialize_evaluation_summary(const EvaluationSummaryResponse& summary);
// The whole series: "[" then the buckets separated by "," then "]".
SerializedDocument serialize_evaluation_rate_bucket(
    const std::vector<EvaluationRateResponse>& rates);
SerializedDocument serialize_evaluations_by_feature(const EvaluationsByFeatureResponse& page);

// The summary and the series appended to `out`, which may already hold other JSON (the stream
// places both in one document of its own). On failure `out` holds a partial document.
SerializationStep append_evaluation_summary(std::string& out,
                                            const EvaluationSummaryResponse& summary);
SerializationStep append_evaluation_rate_series(std::string& out,
                                                const std::vector<EvaluationRateResponse>& rates);

// --- Filling the records -------------------------------------------------------------------

// A percentage with at most two decimals: x × 100 rounded half away from zero, ÷ 100.
double round_rate(double percent);

// The buckets of the rate series in their order, each with its two rates worked out from its
// counts (count ÷ evaluations × 100, rounded as round_rate; 0.0 for an empty bucket) and its
// start as "+00:00" text.
std::vector<EvaluationRateResponse> percent_rate(const std::vector<db::EvaluationRateBucket>& rows);

// The summary of the statistics: counts and top flag as given, both percentages rounded.
EvaluationSummaryResponse evaluation_summary_response(const db::EvaluationStats& stats);

// A page of per-flag rows with the paging it was read with and the number of all matching flags.
EvaluationsByFeatureResponse evaluations_by_feature_response(db::FeatureEvaluationStatsPage page,
                                                             std::int64_t offset,
                                                             std::int64_t limit);

}  // namespace quorvel::rest
