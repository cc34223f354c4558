// The JSON of the notification settings: the bodies of a channel change and of a preference
// change, and the channel, preference and settings answers.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "logic/integrations/notification.hpp"

namespace quorvel::rest {

struct UpdateNotificationChannelConfigRequest {
  bool enabled = false;
  std::string provider;     // as sent; may be empty
  nlohmann::json settings;  // any value; the logic demands an object
};

// Each switch absent or null: not given.
struct UpdateNotificationPreferenceRequest {
  std::optional<bool> enabled;
  std::optional<bool> email_enabled;
  std::optional<bool> sms_enabled;
};

// `enabled`, `provider` and `settings`, all required and in this order (also as a three-element
// array); null is refused for `enabled` and `provider`, unknown keys are skipped.
json::Decoded<UpdateNotificationChannelConfigRequest> decode_update_notification_channel(
    const json::Json& body);
// `enabled`, `emailEnabled` and `smsEnabled` (also as a three-element array).
json::Decoded<UpdateNotificationPreferenceRequest> decode_update_notification_preference(
    const json::Json& body);

// `NotificationChannelConfigResponse`: channel, enabled, provider, settings (keys ascending, no
// secret, only its "...Set" flag), updatedBy, updatedAt.
nlohmann::ordered_json notification_channel_json(
    const logic::NotificationChannelConfigResponse& channel);
// `NotificationPreferenceResponse`: the catalogue texts, the switches that apply, updatedAt (null
// without a stored row).
nlohmann::ordered_json notification_preference_json(
    const logic::NotificationPreferenceResponse& preference);
// `NotificationSettingsResponse`: channels then preferences, each in the logic's order.
nlohmann::ordered_json notification_settings_json(
    const logic::NotificationSettingsResponse& settings);

}  // namespace quorvel::rest
