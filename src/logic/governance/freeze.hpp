// Change-freeze windows as a change meets them: which window covers an instant, who may pass a
// covering window with a written reason, what is recorded either way, and the checks of the
// free texts that travel with a change.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "database/governance/freeze_window.hpp"
#include "logic/access/authenticated_user.hpp"

namespace quorvel::logic {

// Whether the window covers the instant. Never before its start; "NONE" until its end
// (exclusive); "DAILY" from the UTC time of day of its start for its length (at most a day);
// "WEEKLY" from the weekday and time of its start for its length; any other word never. An
// inactive window or one of no positive length covers nothing.
bool freeze_window_covers(const db::FreezeWindowRow& window, Timestamp now);

// The team's first covering window (by start) for the environment at `now`, or none.
Result<std::optional<db::FreezeWindowRow>> load_active_freeze_windows(db::Executor& executor,
                                                                      const Uuid& team_id,
                                                                      const Uuid& environment_id,
                                                                      Timestamp now);

// A reason trimmed of Unicode white space, 5 to 500 characters; otherwise InvalidInput
// "<label> must be at least 5 characters" or "<label> must be at most 500 characters". Answers
// the trimmed text.
Result<std::string> validate_change_reason(std::string_view reason, std::string_view label);

// The free texts of a stage change, trimmed; blank ones count as absent.
struct RequestText {
  std::optional<std::string> external_ref;
  std::optional<std::string> reason;
  bool operator==(const RequestText&) const = default;
};

// externalRef: at most 100 characters, no control character; reason: at most 1000 characters,
// no control character but the line feed. The first failure is InvalidInput with its message.
Result<RequestText> validate_request_text(const std::optional<std::string>& external_ref,
                                          const std::optional<std::string>& reason);

// The flag and environment a change would touch.
struct FreezeTarget {
  Uuid team_id;
  Uuid environment_id;
  Uuid feature_id;
  std::string feature_key;
};

// A covering window that the caller passed with a reason; the override is recorded already.
struct FreezeOverride {
  Uuid team_id;
  std::string feature_key;
  std::string reason;  // trimmed
  Uuid activity_id;    // of the `freeze_override` record
  Uuid window_id;
  std::string window_name;
};

// A covering window that the caller may not pass; the refusal is recorded already.
struct FreezeBlocked {
  std::string window_name;
};

using FreezeFailure = std::variant<ServiceError, FreezeBlocked>;

// "Change blocked by active freeze window '<name>'".
std::string freeze_blocked_message(const FreezeBlocked& blocked);

// The freeze check of one change. No covering window: nothing (no record, the reason unread).
// A covering window: an administrator or a holder of the Team Admin role passes with a valid
// override reason (validate_change_reason under "freeze override reason"; an absent reason is
// empty), recorded as the activity `freeze_override`; anyone else is refused, recorded as
// `freeze_blocked`. Both records are written on a connection of their own (they stay whatever
// the change then meets); `executor` serves the window lookup.
std::expected<std::optional<FreezeOverride>, FreezeFailure> apply_freeze_override(
    db::Executor& executor, const db::ActivityLogRepository& activities, const FreezeTarget& target,
    const AuthenticatedUser& user, const std::optional<std::string>& override_reason,
    Timestamp now);

// Whether the caller may pass a covering window: whoever is_team_admin admits.
bool may_override_freeze(const AuthenticatedUser& user);

}  // namespace quorvel::logic
