/*
 * Decides whether a change to a feature falls inside a freeze window, and cleans the reason texts
 * that go with such changes. The rows listed for a team and environment are tested one by one
 * against the given time, and the first that covers it decides. With no such window the change
 * passes without a record. Otherwise a user without override rights is refused, and one with them
 * must give a valid reason; both outcomes are written to the activity log before the caller gets
 * its answer. No state is kept between calls.
 */
#include "logic/governance/freeze.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "logic/access/request_actor.hpp"

namespace quorvel::logic {
namespace {

constexpr std::int64_t kFreezeSecondsPerDay = 86400;
constexpr std::int64_t kFreezeSecondsPerWeek = 604800;
// The limits below are also spelled out in the refusal messages, so a number and its text must
// change together.
constexpr std::size_t kFreezeChangeReasonMin = 5;
constexpr std::size_t kFreezeChangeReasonMax = 500;
constexpr std::size_t kFreezeExternalRefMax = 100;
constexpr std::size_t kFreezeRequestReasonMax = 1000;

std::int64_t freeze_whole_seconds(Timestamp::duration span) {
  return std::chrono::duration_cast<std::chrono::seconds>(span).count();  // toward zero
}

// Days are cut on the clock's own day boundary, with no local time zone applied. Rounding down
// keeps the result within 0 to 86399 even for times before the epoch.
std::int64_t freeze_seconds_of_day(Timestamp at) {
  const auto since_midnight = at - std::chrono::floor<std::chrono::days>(at);
  return std::chrono::floor<std::chrono::seconds>(since_midnight).count();
}

ServiceError freeze_text_refusal(std::string message) {
  return ServiceError::invalid_input(std::move(message));
}

// Text that is empty once trimmed counts as not given, so the callers' length and character checks
// skip it.
std::optional<std::string> freeze_trimmed_or_absent(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Any type other than "freeze_override" gets the blocked wording. The override_reason key is
// present either way, null when there is no reason.
db::NewActivity freeze_decision_activity(std::string_view activity_type, const FreezeTarget& target,
                                         const AuthenticatedUser& user,
                                         const db::FreezeWindowRow& window,
                                         const std::optional<std::string>& reason) {
  const bool overridden = activity_type == "freeze_override";
  std::string description = overridden ? "Change freeze override used for feature '" +
                                             target.feature_key + "' during '" + window.name + "'"
                                       : "Change blocked for feature '" + target.feature_key +
                                             "' during freeze '" + window.name + "'";
  nlohmann::json metadata = {
      {"team_id", target.team_id.to_string()},
      {"feature_id", target.feature_id.to_string()},
      {"feature_key", target.feature_key},
      {"environment_id", target.environment_id.to_string()},
      {"freeze_window_id", window.id.to_string()},
      {"freeze_window_name", window.name},
      {"override_reason", reason ? nlohmann::json(*reason) : nlohmann::json(nullptr)},
  };
  return db::NewActivity{.activity_type = std::string(activity_type),
                         .entity_type = "feature",
                         .entity_id = target.feature_id.to_string(),
                         .actor_id = user.user_id,
                         .actor_name = user.username,
                         .description = std::move(description),
                         .metadata = std::move(metadata)};
}

}  // namespace

// The start is included and the end is not. For a repeating window, ends_at gives only the length
// of each occurrence, so the repetition goes on until the row is no longer active.
bool freeze_window_covers(const db::FreezeWindowRow& window, Timestamp now) {
  if (!window.active || now < window.starts_at) return false;
  const auto length = window.ends_at - window.starts_at;
  if (length <= Timestamp::duration::zero()) return false;
  if (window.recurrence == "NONE") return now < window.ends_at;
  if (window.recurrence == "DAILY") {
    // A length of a day or more is capped to a full day, which every offset is below, so such a
    // window covers all times from its start on.
    const std::int64_t open = std::min(freeze_whole_seconds(length), kFreezeSecondsPerDay);
    std::int64_t offset = (freeze_seconds_of_day(now) - freeze_seconds_of_day(window.starts_at)) %
                          kFreezeSecondsPerDay;
    // The offset goes negative when the window runs past midnight. With a 22:00 start and four
    // hours' length, 01:00 gives 3600 - 79200 = -75600, wrapped to 10800, which is below 14400 and
    // so covered.
    if (offset < 0) offset += kFreezeSecondsPerDay;
    return offset < open;
  }
  if (window.recurrence == "WEEKLY") {
    // The remainder cannot be negative because times before starts_at were turned away above. For
    // a two-day window, eight days after the start leaves 691200 % 604800 = 86400, below 172800,
    // so it is covered.
    return freeze_whole_seconds(now - window.starts_at) % kFreezeSecondsPerWeek <
           freeze_whole_seconds(length);
  }
  // A recurrence word other than the three above covers nothing.
  return false;
}

Result<std::optional<db::FreezeWindowRow>> load_active_freeze_windows(db::Executor& executor,
                                                                      const Uuid& team_id,
                                                                      const Uuid& environment_id,
                                                                      Timestamp now) {
  auto windows = db::list_active_freeze_windows(executor, team_id, environment_id);
  if (!windows) return std::unexpected(std::move(windows).error());
  for (auto& window : *windows) {
    // When windows overlap, the order of the listing decides which one is reported.
    if (freeze_window_covers(window, now)) return std::move(window);
  }
  return std::nullopt;
}

// The length is measured after trimming, so padding cannot reach the minimum, and the trimmed text
// is what gets returned. The label opens the refusal message.
Result<std::string> validate_change_reason(std::string_view reason, std::string_view label) {
  const auto trimmed = text::trim(reason);
  const auto length = text::char_count(trimmed);
  if (length < kFreezeChangeReasonMin) {
    return std::unexpected(
        freeze_text_refusal(std::string(label) + " must be at least 5 characters"));
  }
  if (length > kFreezeChangeReasonMax) {
    return std::unexpected(
        freeze_text_refusal(std::string(label) + " must be at most 500 characters"));
  }
  return std::string(trimmed);
}

Result<RequestText> validate_request_text(const std::optional<std::string>& external_ref,
                                          const std::optional<std::string>& reason) {
  RequestText cleaned{.external_ref = freeze_trimmed_or_absent(external_ref),
                      .reason = freeze_trimmed_or_absent(reason)};
  if (const auto& ref = cleaned.external_ref) {
    if (text::char_count(*ref) > kFreezeExternalRefMax) {
      return std::unexpected(freeze_text_refusal("externalRef must be at most 100 characters"));
    }
    if (text::contains_control_except(*ref)) {
      return std::unexpected(
          freeze_text_refusal("externalRef must not contain control characters"));
    }
  }
  if (const auto& why = cleaned.reason) {
    if (text::char_count(*why) > kFreezeRequestReasonMax) {
      return std::unexpected(freeze_text_refusal("reason must be at most 1000 characters"));
    }
    // Unlike the external reference, the reason may span several lines.
    if (text::contains_control_except(*why, U"\n")) {
      return std::unexpected(
          freeze_text_refusal("reason must not contain control characters other than newlines"));
    }
  }
  return cleaned;
}

bool may_override_freeze(const AuthenticatedUser& user) { return is_team_admin(user); }

std::string freeze_blocked_message(const FreezeBlocked& blocked) {
  return "Change blocked by active freeze window '" + blocked.window_name + "'";
}

std::expected<std::optional<FreezeOverride>, FreezeFailure> apply_freeze_override(
    db::Executor& executor, const db::ActivityLogRepository& activities, const FreezeTarget& target,
    const AuthenticatedUser& user, const std::optional<std::string>& override_reason,
    Timestamp now) {
  auto window = load_active_freeze_windows(executor, target.team_id, target.environment_id, now);
  if (!window) return std::unexpected(std::move(window).error());
  if (!*window) return std::nullopt;
  // This refers into the local result, which has to stay alive and unmoved until the return value
  // is built.
  const auto& covering = **window;

  if (!may_override_freeze(user)) {
    auto recorded = activities.log_activity(
        freeze_decision_activity("freeze_blocked", target, user, covering, std::nullopt));
    // If the record cannot be written, the caller gets that error instead of FreezeBlocked; the
    // change is refused in both cases.
    if (!recorded) return std::unexpected(std::move(recorded).error());
    return std::unexpected(FreezeBlocked{covering.name});
  }
  // A missing reason is checked as empty text, so it fails the minimum length like one that is too
  // short.
  auto reason = validate_change_reason(override_reason.value_or(""), "freeze override reason");
  if (!reason) return std::unexpected(std::move(reason).error());
  auto recorded = activities.log_activity(
      freeze_decision_activity("freeze_override", target, user, covering, *reason));
  // An override is granted only once its record is stored, since the answer carries that record's
  // id.
  if (!recorded) return std::unexpected(std::move(recorded).error());
  return FreezeOverride{.team_id = target.team_id,
                        .feature_key = target.feature_key,
                        .reason = std::move(*reason),
                        .activity_id = recorded->id,
                        .window_id = covering.id,
                        .window_name = covering.name};
}

}  // namespace quorvel::logic
