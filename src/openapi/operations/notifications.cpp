// Notification channels and preferences.
#include "openapi/operations/tables.hpp"

namespace quorvel::openapi {

// Lists one read and two updates. All three document 401 and 403, and only the updates, which take
// a body, add 400. Both updates name their target in the path, so the body holds just the new
// values.
std::vector<Operation> notifications_operations() {
  // The valid channels, email and sms, stand only in the description, as in_path takes no schema.
  // The channel's 400 covers three cases: plain invalid input, a provider change that leaves out
  // the stored secret, and a new secret while QUORVEL_ENCRYPTION_KEY is unset.
  return {
      {.method = "GET",
       .path = "/api/v1/notifications/settings",
       .operation_id = "get_notification_settings",
       .tag = "Notifications",
       .responses = {answer(200, "Notification settings", ref("NotificationSettingsResponse")),
                     fault(401, "Unauthorized"),
                     fault(403, "Forbidden")}},
      {.method = "PUT",
       .path = "/api/v1/notifications/channels/{channel}",
       .operation_id = "update_notification_channel",
       .tag = "Notifications",
       .parameters = {in_path("channel", "Channel identifier: email or sms")},
       .body = json_body("UpdateNotificationChannelConfigRequest"),
       .responses = {answer(200, "Updated channel config", ref("NotificationChannelConfigResponse")),
                     fault(400, "Invalid input (also a stored secret left out while the provider or a setting it is sent with changes), or a new secret value while QUORVEL_ENCRYPTION_KEY is not set (`encryption_key_missing`)"),
                     fault(401, "Unauthorized"),
                     fault(403, "Forbidden")}},
      {.method = "PUT",
       .path = "/api/v1/notifications/preferences/{notificationType}",
       .operation_id = "update_notification_preference",
       .tag = "Notifications",
       .parameters = {in_path("notificationType", "Predefined notification type")},
       .body = json_body("UpdateNotificationPreferenceRequest"),
       .responses = {answer(200, "Updated preference", ref("NotificationPreferenceResponse")),
                     fault(400, "Invalid input"),
                     fault(401, "Unauthorized"),
                     fault(403, "Forbidden")}},
  };
}

}  // namespace quorvel::openapi
