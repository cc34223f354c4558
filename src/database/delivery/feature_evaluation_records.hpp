// The evaluations that SDKs, edge nodes and relays report (table `feature_evaluations`) as the
// evaluation record store takes them in and hands them out, and the filters, series and
// statistics of its reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

// One evaluation to store.
struct NewFeatureEvaluation {
  std::string feature_key;
  std::string environment_id;  // as reported: a UUID in text form or any other text
  Uuid client_id;
  Timestamp evaluated_at;
  bool evaluation_result = false;
  std::optional<nlohmann::json> evaluation_context;
  std::optional<std::string> user_context;
  bool prior_assignment = false;
  bool evaluation_success = false;
  std::optional<nlohmann::json> evaluation_value;
  std::optional<std::string> variant;
  // The event's identity where it carries no usable time of its own; it enters the fingerprint
  // in place of the time and is never stored.
  std::optional<std::string> ingest_dedupe_key;
  std::optional<std::string> source;  // "single", "bulk" or absent

  bool operator==(const NewFeatureEvaluation&) const = default;
};

// One stored row.
struct FeatureEvaluationRecord {
  Uuid id;
  std::string feature_key;
  std::string environment_id;
  Uuid client_id;
  Timestamp evaluated_at;
  bool evaluation_result = false;
  std::optional<nlohmann::json> evaluation_context;
  std::optional<std::string> user_context;
  bool prior_assignment = false;
  Timestamp created_at;
  bool evaluation_success = false;
  std::optional<nlohmann::json> evaluation_value;
  std::optional<std::string> variant;
  std::optional<std::string> ingest_fingerprint;
  // None also when the statement did not select the column.
  std::optional<std::string> source;

  bool operator==(const FeatureEvaluationRecord&) const = default;
};

// The longest variant name the table stores, in characters.
inline constexpr std::size_t kMaxEvaluationVariantChars = 100;

// --- Reads --------------------------------------------------------------------------------

// Conditions of the filtered list and count; an absent field adds none.
struct EvaluationFilter {
  // Evaluations whose environment reference belongs to this team's environments.
  std::optional<Uuid> team_id;
  std::optional<std::string> feature_key;
  // Text that parses as a UUID also matches the environment reference.
  std::optional<std::string> environment_id;
  std::optional<Uuid> client_id;
  std::optional<std::string> user_context;
  std::optional<bool> prior_assignment;
  std::optional<Timestamp> from_time;  // inclusive
  std::optional<Timestamp> to_time;    // inclusive
  std::optional<std::int64_t> limit;   // list only
  std::optional<std::int64_t> offset;  // list only

  bool operator==(const EvaluationFilter&) const = default;
};

// The conditions of the rate series and the statistics besides their window.
struct EvaluationScope {
  std::optional<std::string> feature_key;
  std::optional<std::string> environment_id;
  std::optional<Uuid> client_id;
  std::optional<Uuid> team_id;

  bool operator==(const EvaluationScope&) const = default;
};

struct EvaluationRateBucket {
  Timestamp time_bucket;
  std::int64_t evaluation_count = 0;
  std::int64_t success_count = 0;
  std::int64_t prior_assignment_count = 0;

  bool operator==(const EvaluationRateBucket&) const = default;
};

struct EvaluationStats {
  std::int64_t total_evaluations = 0;
  std::int64_t successful_evaluations = 0;
  std::int64_t cached_evaluations = 0;  // answered from a prior assignment
  std::int64_t unique_users = 0;
  double success_rate = 0.0;    // percent, unrounded
  double cache_hit_rate = 0.0;  // percent, unrounded
  std::optional<std::string> top_feature_key;

  bool operator==(const EvaluationStats&) const = default;
};

struct FeatureEvaluationStats {
  std::string feature_key;
  std::int64_t total_evaluations = 0;
  std::int64_t successful_evaluations = 0;
  std::int64_t cached_evaluations = 0;
  std::int64_t unique_users = 0;
  Timestamp last_evaluated_at;

  bool operator==(const FeatureEvaluationStats&) const = default;
};

// One page of per-flag rows and the number of all flags the filters match, however many the
// page holds (also when its offset lies past the last flag).
struct FeatureEvaluationStatsPage {
  std::vector<FeatureEvaluationStats> rows;
  std::int64_t total = 0;

  bool operator==(const FeatureEvaluationStatsPage&) const = default;
};

}  // namespace quorvel::db
