// The server-wide switches of each notification type: the ones that apply to a type (its stored
// row, or the catalogue's defaults when it has none) and the change of them from the settings
// screen, which records an activity when a switch really changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "database/integrations/notification.hpp"
#include "logic/identity/user.hpp"
#include "logic/integrations/notification_catalogue.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kUnsupportedNotificationType = "Unsupported notification type";

// A change of one type's switches; an absent switch keeps its current value.
struct NotificationPreferenceUpdate {
  std::string notification_type;  // as sent
  std::optional<ActingUser> actor;
  std::optional<bool> enabled;
  std::optional<bool> email_enabled;
  std::optional<bool> sms_enabled;
};

// The switches that apply to the type now. A read error is passed on.
Result<NotificationSwitches> read_notification_switches(
    const db::NotificationRepository& repository, const NotificationTypeEntry& entry);

// Trims the key (Unicode white space) and looks it up exactly: a blank or unknown key fails with
// InvalidInput "Unsupported notification type" and nothing is written. Otherwise the row is
// stored with the new switches, even when none changed (its updated_at moves on), together with
// a `notification_preference_updated` activity only when at least one switch changed. Answers
// the type with the switches as stored.
//
// The row is read without a lock: of two concurrent changes of one type the later write wins,
// each listing the fields it changed against the row it read.
Result<NotificationPreferenceResponse> update_notification_preference(
    const db::NotificationRepository& repository, const NotificationPreferenceUpdate& update);

}  // namespace quorvel::logic
