// The service of the evaluation records: validates reported evaluations, stores them through
// the record store and announces every newly stored one on the process's evaluation-event
// channel; answers the lists, counts, rate series and statistics over stored evaluations within
// guarded time windows.
//
// It keeps no state between calls and takes no lock: any number of tasks share one instance.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "logic/delivery/channels.hpp"

namespace quorvel::logic {

// The error of every operation of FeatureEvaluationLogic.
class FeatureEvaluationError {
 public:
  enum class Kind { Database, InvalidInput, NotFound };

  // The database client's failure, unchanged.
  static FeatureEvaluationError database(DatabaseFailure failure);
  static FeatureEvaluationError invalid_input(std::string message);
  static FeatureEvaluationError not_found();
  // What the record store returned: its DatabaseError carries the client's failure; any other
  // kind (none is expected) keeps its text as the failure's.
  static FeatureEvaluationError from_store(const ServiceError& error);

  Kind kind() const { return kind_; }
  // The message of InvalidInput; the client's text of Database; empty for NotFound.
  const std::string& detail() const;
  // Database only.
  const DatabaseFailure& database_failure() const { return std::get<DatabaseFailure>(payload_); }

  // "Database error: <client text>", "Invalid input: <message>" or "Not found".
  std::string message() const;

  friend bool operator==(const FeatureEvaluationError&, const FeatureEvaluationError&) = default;

 private:
  FeatureEvaluationError(Kind kind, std::variant<std::monostate, std::string, DatabaseFailure> p)
      : kind_(kind), payload_(std::move(p)) {}

  Kind kind_;
  std::variant<std::monostate, std::string, DatabaseFailure> payload_;
};

template <class T>
using FeatureEvaluationOutcome = std::expected<T, FeatureEvaluationError>;

// --- Window checks of the queries ----------------------------------------------------------
//
// Each returns the first rule the arguments break, as InvalidInput with its message, or nothing.
// `now` is read once by the caller. Spans count whole seconds, then whole days, truncated
// towards zero; a window given backwards has a negative span and passes the span rules.

std::optional<FeatureEvaluationError> check_rate_series_window(Timestamp from_time,
                                                               Timestamp to_time,
                                                               std::int32_t interval_minutes,
                                                               Timestamp now);
std::optional<FeatureEvaluationError> check_stats_window(Timestamp from_time, Timestamp to_time,
                                                         Timestamp now);
std::optional<FeatureEvaluationError> check_count_window(Timestamp from_time, Timestamp to_time,
                                                         Timestamp now);
std::optional<FeatureEvaluationError> check_per_feature_window(Timestamp from_time,
                                                               Timestamp to_time);

class FeatureEvaluationLogic {
 public:
  // Without `events` nothing is announced. `clock` is where the window checks read "now".
  FeatureEvaluationLogic(std::unique_ptr<db::FeatureEvaluationRepository> repository,
                         std::optional<logic::EvaluationEvents::Sender> events,
                         std::shared_ptr<const Clock> clock = system_clock());

  // --- Writes --------------------------------------------------------------------------------

  // Stores one successful evaluation whose value is `evaluation_result` and announces it. An
  // evaluation stored already answers the existing row and is announced again. An empty flag
  // key, then an empty environment id, is refused.
  FeatureEvaluationOutcome<db::FeatureEvaluationRecord> record_evaluation(
      std::string feature_key, std::string environment_id, const Uuid& client_id,
      Timestamp evaluated_at, bool evaluation_result,
      std::optional<nlohmann::json> evaluation_context, std::optional<std::string> user_context,
      bool prior_assignment) const;

  // Checks every evaluation before anything is written: the first one with an empty flag key,
  // an empty environment id, a variant longer than the table holds or a source other than
  // "single" or "bulk" refuses the whole list. Then stores the list as one (all or nothing) and
  // announces each newly stored row in the order returned; duplicates are neither returned nor
  // announced.
  FeatureEvaluationOutcome<std::vector<db::FeatureEvaluationRecord>> record_evaluations(
      std::vector<db::NewFeatureEvaluation> evaluations) const;

  // Whether the reported environment ids name only the team's environments (or none at all:
  // an id of no environment links an evaluation to nothing). An evaluation is counted in the
  // figures of the environment it names, so a client may name only its own team's.
  FeatureEvaluationOutcome<bool> environments_within_team(
      const Uuid& team_id, const std::vector<Uuid>& environment_ids) const;

  // --- Reads ---------------------------------------------------------------------------------

  // The filter as given, unchecked.
  FeatureEvaluationOutcome<std::vector<db::FeatureEvaluationRecord>> list_evaluations(
      const db::EvaluationFilter& filter) const;
  FeatureEvaluationOutcome<std::int64_t> count_evaluations(
      const db::EvaluationFilter& filter) const;

  // Windows under 31 days that do not start in the future; widths of 1 to 60 minutes.
  FeatureEvaluationOutcome<std::vector<db::EvaluationRateBucket>> evaluation_rate_series(
      const db::EvaluationScope& scope, Timestamp from_time, Timestamp to_time,
      std::int32_t interval_minutes) const;
  FeatureEvaluationOutcome<db::EvaluationStats> evaluation_stats(const db::EvaluationScope& scope,
                                                                 Timestamp from_time,
                                                                 Timestamp to_time) const;
  // Windows under 8 days that do not start in the future.
  FeatureEvaluationOutcome<std::int64_t> count_evaluations_in_range(
      Timestamp from_time, Timestamp to_time, const std::optional<std::string>& environment_id,
      const std::optional<Uuid>& client_id, const std::optional<std::string>& feature_key,
      const std::optional<Uuid>& team_id) const;
  // Windows in order and under 31 days, wherever they lie. The page and the number of all
  // matching flags.
  FeatureEvaluationOutcome<db::FeatureEvaluationStatsPage> per_feature_stats(
      Timestamp from_time, Timestamp to_time, const std::optional<std::string>& environment_id,
      const std::optional<Uuid>& client_id, const std::optional<Uuid>& team_id,
      std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) const;

  // A service over a rebound repository and a copy of the sender (absent stays absent).
  std::unique_ptr<FeatureEvaluationLogic> rebind() const;

 private:
  std::unique_ptr<db::FeatureEvaluationRepository> repository_;
  std::optional<logic::EvaluationEvents::Sender> events_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace quorvel::logic

template <>
struct fmt::formatter<quorvel::logic::FeatureEvaluationError> : fmt::formatter<std::string_view> {
  auto format(const quorvel::logic::FeatureEvaluationError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
