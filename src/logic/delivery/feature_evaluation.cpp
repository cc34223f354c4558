/*
 * Turns requests about evaluation records into repository calls and folds each repository answer
 * into one error type. Writes are checked first, then stored, and only rows the store returns are
 * published as events. The windowed reads pass a window check before they query; the filter reads
 * go straight to the repository. Failures take two paths: broken input rules become InvalidInput
 * here, while store errors pass through from_store_outcome and come out as Database. The methods
 * are const and change no member, so the order of calls does not matter.
 */
#include "logic/delivery/feature_evaluation.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "core/text.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kEmptyFeatureKey = "Feature key cannot be empty";
constexpr std::string_view kEmptyEnvironmentId = "Environment ID cannot be empty";
// The text spells out 100, while the check compares with db::kMaxEvaluationVariantChars, so the
// two have to change together.
constexpr std::string_view kVariantTooLong = "Variant cannot be longer than 100 characters";
constexpr std::string_view kUnknownSource = "Source must be 'single' or 'bulk'";

constexpr std::string_view kSpanOver30Days = "Time range cannot exceed 30 days";
constexpr std::string_view kSpanOver7Days = "Time range cannot exceed 7 days";
constexpr std::string_view kFromTimeInFuture = "From time cannot be in the future";
constexpr std::string_view kFromDateInFuture = "From date cannot be in the future";
constexpr std::string_view kIntervalOutOfRange = "Interval must be between 1 and 60 minutes";
constexpr std::string_view kWindowBackwards = "to_time must be >= from_time";

constexpr std::int64_t kSecondsPerDay = 86'400;

FeatureEvaluationError evaluation_refusal(std::string_view message) {
  return FeatureEvaluationError::invalid_input(std::string(message));
}

// Whole days of the window, truncated towards zero (first to whole seconds). Counted from whole
// seconds and the microseconds beyond them, so that two far-apart timestamps cannot overflow.
std::int64_t window_whole_days(Timestamp from_time, Timestamp to_time) {
  // For a window from 0.9 s to 86400.1 s the seconds are 0 and 86400, and the rests are 900000 and
  // 100000 microseconds. The plain difference of 86400 seconds would count as one day, although
  // only 86399.2 seconds have passed.
  const std::int64_t from_seconds = to_unix_seconds(from_time);
  const std::int64_t to_seconds = to_unix_seconds(to_time);
  const std::int64_t from_rest = to_unix_micros(from_time) - from_seconds * 1'000'000;
  const std::int64_t to_rest = to_unix_micros(to_time) - to_seconds * 1'000'000;
  std::int64_t seconds = to_seconds - from_seconds;
  const std::int64_t rest = to_rest - from_rest;  // within one second either way
  // In that example the rest is -800000, so the last second is incomplete and is taken off: 86399
  // seconds, which is 0 days. The next line mirrors this for a window given backwards. A
  // difference of 0 seconds needs no correction, since it yields 0 days either way.
  if (seconds > 0 && rest < 0) --seconds;
  if (seconds < 0 && rest > 0) ++seconds;
  // Integer division drops the started day: 30 days and 23 hours give 30, and 31 full days give
  // 31. A backwards window gives zero or a negative number.
  return seconds / kSecondsPerDay;
}

// What the store refuses or silently truncates nowhere; checked before anything is written so
// that one bad evaluation cannot fail a batch half-way.
std::optional<FeatureEvaluationError> check_new_evaluation(
    const db::NewFeatureEvaluation& evaluation) {
  if (evaluation.feature_key.empty()) return evaluation_refusal(kEmptyFeatureKey);
  if (evaluation.environment_id.empty()) return evaluation_refusal(kEmptyEnvironmentId);
  // An absent variant is accepted. The length is taken from text::char_count and not from the
  // string's size in bytes, and a variant exactly at the limit passes.
  if (evaluation.variant &&
      text::char_count(*evaluation.variant) > db::kMaxEvaluationVariantChars) {
    return evaluation_refusal(kVariantTooLong);
  }
  // An absent source is accepted too; a present one has to match exactly, so "Single" or an empty
  // string is refused.
  if (evaluation.source && *evaluation.source != "single" && *evaluation.source != "bulk") {
    return evaluation_refusal(kUnknownSource);
  }
  return std::nullopt;
}

// Sending never waits and never fails the caller: with no receiver the event is dropped.
void publish_evaluation_event(const std::optional<logic::EvaluationEvents::Sender>& events,
                              const db::FeatureEvaluationRecord& record) {
  if (!events) return;
  // The fields are copied from the stored row, so receivers see what the store holds and not what
  // the caller sent. Each send draws a new event_id: a row announced twice arrives as two events
  // with different ids.
  events->send(logic::FeatureEvaluationEvent{
      .event_id = Uuid::v4(),
      .feature_key = record.feature_key,
      .environment_id = record.environment_id,
      .client_id = record.client_id,
      .evaluated_at = record.evaluated_at,
      .evaluation_result = record.evaluation_result,
      .prior_assignment = record.prior_assignment,
      .user_context = record.user_context,
  });
}

// Takes the store's result by value so that the rows can be moved out. Store calls in this class
// pass through here, which keeps ServiceError out of its interface.
template <class T>
FeatureEvaluationOutcome<T> from_store_outcome(Result<T> outcome) {
  if (!outcome) return std::unexpected(FeatureEvaluationError::from_store(outcome.error()));
  return std::move(*outcome);
}

}  // namespace

// --- FeatureEvaluationError ---------------------------------------------------------------------

FeatureEvaluationError FeatureEvaluationError::database(DatabaseFailure failure) {
  // Each factory pairs its kind with one payload type: Database with DatabaseFailure, InvalidInput
  // with a string, NotFound with nothing. database_failure() relies on this pairing, because
  // std::get throws when the variant holds another type.
  return FeatureEvaluationError(Kind::Database, std::move(failure));
}

FeatureEvaluationError FeatureEvaluationError::invalid_input(std::string message) {
  return FeatureEvaluationError(Kind::InvalidInput, std::move(message));
}

FeatureEvaluationError FeatureEvaluationError::not_found() {
  return FeatureEvaluationError(Kind::NotFound, std::monostate{});
}

// Both branches end in Database, so a store error never shows up as InvalidInput or NotFound. An
// error of another kind has no client failure to pass on, so one is built that carries only its
// message.
FeatureEvaluationError FeatureEvaluationError::from_store(const ServiceError& error) {
  if (error.kind() == ErrorKind::DatabaseError) return database(error.database_failure());
  return database(DatabaseFailure{.message = error.message()});
}

const std::string& FeatureEvaluationError::detail() const {
  // Static because the function returns a reference: the empty string has to outlive the call.
  static const std::string none;
  if (const auto* message = std::get_if<std::string>(&payload_)) return *message;
  if (const auto* failure = std::get_if<DatabaseFailure>(&payload_)) return failure->message;
  return none;
}

std::string FeatureEvaluationError::message() const {
  switch (kind_) {
    case Kind::Database:
      return "Database error: " + detail();
    case Kind::InvalidInput:
      return "Invalid input: " + detail();
    case Kind::NotFound:
      // Leaves the switch for the return below it, which also gives the function a result on every
      // path.
      break;
  }
  return "Not found";
}

// --- Window checks ------------------------------------------------------------------------------

std::optional<FeatureEvaluationError> check_rate_series_window(Timestamp from_time,
                                                               Timestamp to_time,
                                                               std::int32_t interval_minutes,
                                                               Timestamp now) {
  // The span and start rules come before the interval rule: a 40-day window with an interval of 0
  // is refused for its span. The interval bounds 1 and 60 are both allowed.
  if (auto refused = check_stats_window(from_time, to_time, now)) return refused;
  if (interval_minutes < 1 || interval_minutes > 60) {
    return evaluation_refusal(kIntervalOutOfRange);
  }
  return std::nullopt;
}

std::optional<FeatureEvaluationError> check_stats_window(Timestamp from_time, Timestamp to_time,
                                                         Timestamp now) {
  // Compares truncated days, so a window is refused from 31 full days on. Only the start is held
  // against the clock: a start equal to `now` passes, and the end may lie in the future.
  if (window_whole_days(from_time, to_time) > 30) return evaluation_refusal(kSpanOver30Days);
  if (from_time > now) return evaluation_refusal(kFromTimeInFuture);
  return std::nullopt;
}

std::optional<FeatureEvaluationError> check_count_window(Timestamp from_time, Timestamp to_time,
                                                         Timestamp now) {
  // The same scheme with a smaller bound: 7 days and 23 hours pass, 8 full days do not. The
  // refusal of a future start has its own wording here.
  if (window_whole_days(from_time, to_time) > 7) return evaluation_refusal(kSpanOver7Days);
  if (from_time > now) return evaluation_refusal(kFromDateInFuture);
  return std::nullopt;
}

std::optional<FeatureEvaluationError> check_per_feature_window(Timestamp from_time,
                                                               Timestamp to_time) {
  // Tested before the span, because a backwards window has a negative day count and would pass
  // that rule. Equal times are accepted.
  if (to_time < from_time) return evaluation_refusal(kWindowBackwards);
  if (window_whole_days(from_time, to_time) > 30) return evaluation_refusal(kSpanOver30Days);
  return std::nullopt;
}

// --- FeatureEvaluationLogic ---------------------------------------------------------------------

FeatureEvaluationLogic::FeatureEvaluationLogic(
    std::unique_ptr<db::FeatureEvaluationRepository> repository,
    std::optional<logic::EvaluationEvents::Sender> events, std::shared_ptr<const Clock> clock)
    : repository_(std::move(repository)), events_(std::move(events)), clock_(std::move(clock)) {}

FeatureEvaluationOutcome<db::FeatureEvaluationRecord> FeatureEvaluationLogic::record_evaluation(
    std::string feature_key, std::string environment_id, const Uuid& client_id,
    Timestamp evaluated_at, bool evaluation_result,
    std::optional<nlohmann::json> evaluation_context, std::optional<std::string> user_context,
    bool prior_assignment) const {
  // Only these two fields need a check, since this method sets neither a variant nor a source. It
  // has to happen before the strings are moved into the record below.
  if (feature_key.empty()) return std::unexpected(evaluation_refusal(kEmptyFeatureKey));
  if (environment_id.empty()) return std::unexpected(evaluation_refusal(kEmptyEnvironmentId));
  const db::NewFeatureEvaluation evaluation{
      .feature_key = std::move(feature_key),
      .environment_id = std::move(environment_id),
      .client_id = client_id,
      .evaluated_at = evaluated_at,
      .evaluation_result = evaluation_result,
      .evaluation_context = std::move(evaluation_context),
      .user_context = std::move(user_context),
      .prior_assignment = prior_assignment,
      .evaluation_success = true,
      .evaluation_value = nlohmann::json(evaluation_result),
  };
  // Publishing follows a successful insert, so receivers never hear of an evaluation the store
  // refused.
  auto stored = from_store_outcome(repository_->insert_evaluation(evaluation));
  if (stored) publish_evaluation_event(events_, *stored);
  return stored;
}

FeatureEvaluationOutcome<std::vector<db::FeatureEvaluationRecord>>
FeatureEvaluationLogic::record_evaluations(
    std::vector<db::NewFeatureEvaluation> evaluations) const {
  // An empty list is a success with no rows and does not reach the store.
  if (evaluations.empty()) return std::vector<db::FeatureEvaluationRecord>{};
  for (const db::NewFeatureEvaluation& evaluation : evaluations) {
    // Returns at the first refusal, while nothing has been written or announced yet.
    if (auto refused = check_new_evaluation(evaluation)) return std::unexpected(*refused);
  }
  auto stored = from_store_outcome(repository_->insert_evaluations_batch(evaluations));
  if (stored) {
    for (const db::FeatureEvaluationRecord& record : *stored) {
      publish_evaluation_event(events_, record);
    }
  }
  return stored;
}

FeatureEvaluationOutcome<bool> FeatureEvaluationLogic::environments_within_team(
    const Uuid& team_id, const std::vector<Uuid>& environment_ids) const {
  // The repository answers the opposite question, whether a foreign environment is named, so its
  // answer is negated below. A failed read stays an error and is not turned into either answer.
  auto foreign =
      from_store_outcome(repository_->names_other_team_environment(team_id, environment_ids));
  if (!foreign) return std::unexpected(std::move(foreign.error()));
  return !*foreign;
}

FeatureEvaluationOutcome<std::vector<db::FeatureEvaluationRecord>>
FeatureEvaluationLogic::list_evaluations(const db::EvaluationFilter& filter) const {
  return from_store_outcome(repository_->list_evaluations(filter));
}

FeatureEvaluationOutcome<std::int64_t> FeatureEvaluationLogic::count_evaluations(
    const db::EvaluationFilter& filter) const {
  return from_store_outcome(repository_->count_evaluations(filter));
}

FeatureEvaluationOutcome<std::vector<db::EvaluationRateBucket>>
FeatureEvaluationLogic::evaluation_rate_series(const db::EvaluationScope& scope,
                                               Timestamp from_time, Timestamp to_time,
                                               std::int32_t interval_minutes) const {
  if (auto refused =
          check_rate_series_window(from_time, to_time, interval_minutes, clock_->now())) {
    return std::unexpected(std::move(*refused));
  }
  return from_store_outcome(
      repository_->evaluation_rate_series(scope, from_time, to_time, interval_minutes));
}

FeatureEvaluationOutcome<db::EvaluationStats> FeatureEvaluationLogic::evaluation_stats(
    const db::EvaluationScope& scope, Timestamp from_time, Timestamp to_time) const {
  if (auto refused = check_stats_window(from_time, to_time, clock_->now())) {
    return std::unexpected(std::move(*refused));
  }
  return from_store_outcome(repository_->evaluation_stats(scope, from_time, to_time));
}

FeatureEvaluationOutcome<std::int64_t> FeatureEvaluationLogic::count_evaluations_in_range(
    Timestamp from_time, Timestamp to_time, const std::optional<std::string>& environment_id,
    const std::optional<Uuid>& client_id, const std::optional<std::string>& feature_key,
    const std::optional<Uuid>& team_id) const {
  if (auto refused = check_count_window(from_time, to_time, clock_->now())) {
    return std::unexpected(std::move(*refused));
  }
  // Uses the same repository count as count_evaluations, with the checked window put into the
  // filter.
  return from_store_outcome(repository_->count_evaluations(db::EvaluationFilter{
      .team_id = team_id,
      .feature_key = feature_key,
      .environment_id = environment_id,
      .client_id = client_id,
      .from_time = from_time,
      .to_time = to_time,
  }));
}

FeatureEvaluationOutcome<db::FeatureEvaluationStatsPage> FeatureEvaluationLogic::per_feature_stats(
    Timestamp from_time, Timestamp to_time, const std::optional<std::string>& environment_id,
    const std::optional<Uuid>& client_id, const std::optional<Uuid>& team_id,
    std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) const {
  // This check takes no clock, so a window that starts in the future is accepted. `limit` and
  // `offset` go to the repository as given.
  if (auto refused = check_per_feature_window(from_time, to_time)) {
    return std::unexpected(std::move(*refused));
  }
  return from_store_outcome(repository_->per_feature_stats(from_time, to_time, environment_id,
                                                           client_id, team_id, limit, offset));
}

std::unique_ptr<FeatureEvaluationLogic> FeatureEvaluationLogic::rebind() const {
  // The clock is shared with the new service, so both judge windows by the same time source.
  return std::make_unique<FeatureEvaluationLogic>(repository_->rebind(), events_, clock_);
}

}  // namespace quorvel::logic
