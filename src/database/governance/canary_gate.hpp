// The canary gate store: the gates of a flag stage (`rollout_canary_gates`), each comparing one
// metric between a baseline and a canary variant, and the stored outcome of every analysis of a
// gate (`rollout_canary_gate_results`).
//
// The store checks nothing beyond the schema: the canary service validates gate settings
// before they get here. Failures come back as the database error the client reported (logged
// once here), never turned into a friendlier kind: the service decides what they mean.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"

namespace quorvel::db {

class Pool;

// One row, every column in table order. `direction` is the stored text, unchecked.
struct CanaryGate {
  Uuid id;
  Uuid stage_id;
  Uuid feature_id;
  Uuid environment_id;
  std::string metric_key;
  std::string baseline_variant;
  std::string canary_variant;
  std::string direction;
  double threshold_pct = 0;
  std::int64_t min_sample_size = 0;
  std::int32_t window_minutes = 0;
  bool auto_rollback_on_fail = false;
  std::optional<std::int32_t> rollback_in_minutes;
  bool enabled = true;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const CanaryGate&) const = default;
};

// A gate as a replacement hands it over; stage, flag and environment come once per call.
struct NewCanaryGate {
  std::string metric_key;
  std::string baseline_variant;
  std::string canary_variant;
  std::string direction;
  double threshold_pct = 0;
  std::int64_t min_sample_size = 0;
  std::int32_t window_minutes = 0;
  bool auto_rollback_on_fail = false;
  std::optional<std::int32_t> rollback_in_minutes;
  bool enabled = true;
};

struct NewCanaryGateResult {
  Uuid gate_id;
  Uuid feature_id;
  bool passed = false;
  std::string reason;
  std::int64_t baseline_sample_size = 0;
  std::int64_t canary_sample_size = 0;
  std::optional<double> baseline_value;
  std::optional<double> canary_value;
  std::optional<double> regression_pct;
  double threshold_pct = 0;
  bool rollback_triggered = false;
  std::optional<std::string> rollback_error;
};

struct CanaryGateResult {
  Uuid id;
  Uuid gate_id;
  Uuid feature_id;
  bool passed = false;
  std::string reason;
  std::int64_t baseline_sample_size = 0;
  std::int64_t canary_sample_size = 0;
  std::optional<double> baseline_value;
  std::optional<double> canary_value;
  std::optional<double> regression_pct;
  double threshold_pct = 0;
  bool rollback_triggered = false;
  std::optional<std::string> rollback_error;
  Timestamp evaluated_at;
  bool operator==(const CanaryGateResult&) const = default;
};

// The gate as the activity record of a replacement shows it: sixteen camelCase keys, ids in
// lower-case hyphenated form, a threshold that is not finite as null, times in UTC with "Z".
nlohmann::json canary_gate_image(const CanaryGate& gate);

class CanaryRepository {
 public:
  explicit CanaryRepository(std::shared_ptr<Pool> pool);

  // Makes the stage's gates those of `gates`, in one transaction with the activity record.
  // A stored gate whose metric key, baseline and canary variant (exact texts) a new gate names
  // again is updated in place: it keeps its id, its creation time and its results, and its
  // `updated_at` moves to the transaction's time. Every other new gate is inserted; stored
  // gates no new gate names are deleted with their results. Two new gates that name the same
  // three texts fail on the schema's unique key, like any text too long for its column.
  //
  // The activity's metadata, when it is an object (absent becomes one), gets "before" (the
  // stage's gates as they were, oldest first) and "after" (the gates in the order given) as
  // lists of gate images; metadata of another JSON kind is written as it is. Answers the gates
  // in the order given. On any failure nothing changes and no activity is written.
  Result<std::vector<CanaryGate>> replace_gates(const Uuid& stage_id, const Uuid& feature_id,
                                                const Uuid& environment_id,
                                                const std::vector<NewCanaryGate>& gates,
                                                std::optional<NewActivity> activity) const;

  // Oldest first.
  Result<std::vector<CanaryGate>> list_stage_gates(const Uuid& stage_id) const;
  // None when no gate has the id.
  Result<std::optional<CanaryGate>> get_gate(const Uuid& gate_id) const;
  // The enabled gates of every stage and team, least recently updated first.
  Result<std::vector<CanaryGate>> list_enabled_gates() const;
  // Fails when the gate or the flag no longer exists.
  Result<CanaryGateResult> insert_gate_result(const NewCanaryGateResult& result) const;

  std::unique_ptr<CanaryRepository> rebind() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
