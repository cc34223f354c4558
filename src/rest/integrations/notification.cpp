/*
 * Lets administrators read the notification settings and switch channels and preferences. Each
 * handler first obtains the service, then, for the two updates, decodes the body, and then passes
 * the caller through require_manage_notifications before the service is called. That function is
 * also the one place where a refusal is recorded. Service errors become an ApiError, and results
 * are rendered by the JSON functions of the notification body.
 */
#include "rest/integrations/notification.hpp"

#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "logic/access/policy.hpp"
#include "logic/access/request_actor.hpp"
#include "logic/integrations/notification.hpp"
#include "rest/access/caller.hpp"
#include "rest/integrations/notification_body.hpp"
#include "rest/json_body.hpp"

namespace quorvel::rest {
namespace {

// Both switch structures carry the same two facts about the caller.
template <class Actor>
Actor notification_actor(const logic::AuthenticatedUser& caller) {
  // Designated initialisers must follow the order of declaration, so a type used here needs an id
  // and a username, declared in that order.
  return Actor{.id = caller.user_id, .username = caller.username};
}

// Start-up always wires the service; an application built without one answers as a missing
// dependency does (500), never by crashing.
std::expected<const logic::NotificationLogic*, ApiError> notification_service(
    const http::RequestContext& context) {
  // The returned pointer is borrowed: the application state keeps the service, and the handlers
  // use it only within the request.
  if (const auto& service = context.app().notifications) return service.get();
  log::get("cindral_backend::rest::notification")->error("no notification service is wired");
  return std::unexpected(ApiError::internal());
}

// The service is looked up before the caller is judged, so without one even a caller who would be
// refused gets the internal error, and no refusal is recorded.
http::HandlerResult get_notification_settings(http::RequestContext& context) {
  auto notifications = notification_service(context);
  if (!notifications) return std::unexpected(std::move(notifications.error()));
  auto caller = require_manage_notifications(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  auto settings = (*notifications)->list_types();
  if (!settings) return std::unexpected(ApiError::from(std::move(settings).error()));
  return http::Response::json(200, notification_settings_json(*settings));
}

http::HandlerResult update_notification_channel(http::RequestContext& context) {
  auto notifications = notification_service(context);
  if (!notifications) return std::unexpected(std::move(notifications.error()));
  // Copied into a string of its own so that it can be moved into the update later. An absent
  // parameter becomes an empty string and is left to the service to judge.
  std::string channel(context.param("channel").value_or(""));
  // A body that cannot be read is answered before the caller is judged: nothing is recorded.
  auto body = read_json_body(context.request(), decode_update_notification_channel,
                             /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto caller = require_manage_notifications(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // The provider and the settings are moved out of the body, which must not be read for them
  // afterwards. The enabled value is a separate member, so reading it after those moves is still
  // valid.
  auto updated = (*notifications)
                     ->update_channel(logic::NotificationChannelUpdate{
                         .channel = std::move(channel),
                         .provider = std::move(body->provider),
                         .actor = notification_actor<logic::NotificationActor>(*caller),
                         .settings = std::move(body->settings),
                         .enabled = body->enabled,
                     });
  if (!updated) return std::unexpected(ApiError::from(std::move(updated).error()));
  return http::Response::json(200, notification_channel_json(*updated));
}

// Runs in the same order as the channel update: service, body, caller, then the change. An
// unreadable body is thus answered without a recorded refusal here too.
http::HandlerResult update_notification_preference(http::RequestContext& context) {
  auto notifications = notification_service(context);
  if (!notifications) return std::unexpected(std::move(notifications.error()));
  std::string notification_type(context.param("notificationType").value_or(""));
  auto body = read_json_body(context.request(), decode_update_notification_preference,
                             /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto caller = require_manage_notifications(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // This update takes an ActingUser where the channel update takes a NotificationActor; the shared
  // template fills either from the same caller.
  auto updated = (*notifications)
                     ->update_preference(logic::NotificationPreferenceUpdate{
                         .notification_type = std::move(notification_type),
                         .actor = notification_actor<logic::ActingUser>(*caller),
                         .enabled = body->enabled,
                         .email_enabled = body->email_enabled,
                         .sms_enabled = body->sms_enabled,
                     });
  if (!updated) return std::unexpected(ApiError::from(std::move(updated).error()));
  return http::Response::json(200, notification_preference_json(*updated));
}

}  // namespace

// Returns the caller on success, so that a handler needs no second lookup to name the actor. A
// request without a caller gets the error of require_caller unchanged and leaves no record, since
// there is no user to record.
std::expected<logic::AuthenticatedUser, ApiError> require_manage_notifications(
    const http::RequestContext& context) {
  auto caller = require_caller(context);
  if (!caller) return caller;
  if (caller->is_admin) return caller;
  // Reached only by a known caller who is not an administrator. The refusal is recorded with its
  // policy reason before the forbidden answer is returned.
  logic::record_request_deny(
      "manage_notifications", logic::label(logic::PolicyReason::AdminAccessRequired),
      context.app().pool, *caller, logic::ResourceKind::Notification, std::nullopt, std::nullopt);
  return std::unexpected(ApiError::forbidden(std::string(kNotificationManagementRefused)));
}

// The names in braces must match the strings given to param in the handlers. A mismatch would not
// fail outright: the lookup would fall back to an empty string.
std::vector<http::Route> notification_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/notifications/settings",
       .operation = "get_notification_settings",
       .handler = get_notification_settings},
      {.method = "PUT",
       .pattern = "/api/v1/notifications/channels/{channel}",
       .operation = "update_notification_channel",
       .handler = update_notification_channel},
      {.method = "PUT",
       .pattern = "/api/v1/notifications/preferences/{notificationType}",
       .operation = "update_notification_preference",
       .handler = update_notification_preference},
  };
}

}  // namespace quorvel::rest
