// Components of scheduled flag changes, change-freeze windows, the blast-radius preview, and
// the notification channels and preferences.
#include "openapi/schemas/tables.hpp"

#include <string>
#include <utility>

namespace quorvel::openapi {

// Attached to `settings` in the channel answer. That property is typed `any()`, so the schema
// itself names none of its keys and this text is where a reader learns them. It has to list the
// same secret fields as the request text below: a new secret field needs an entry in both.
constexpr const char* kChannelSettingsAnswerText =
    "Channel settings without their secret fields (email `password`, sms\n"
    "`providerAuthToken`), which are never returned. For each secret field the\n"
    "object holds `<field>Set` (for example `passwordSet`): true when a value\n"
    "is stored.";

// The counterpart for the update body. Together the two texts describe a round trip: a client may
// read settings holding `passwordSet: true`, edit a field such as a sender name and send the
// object back. The `passwordSet` key is then ignored and the absent `password` keeps the stored
// one. Changing `host` is different, because the old password would otherwise go to a server it
// was not entered for.
constexpr const char* kChannelSettingsRequestText =
    "Channel settings (a JSON object). The non-secret fields replace the\n"
    "stored ones. Each secret field (email `password`, sms\n"
    "`providerAuthToken`) is write-only: leave it out to keep the stored\n"
    "value, send a non-empty string to replace it, or `null` / `\"\"` to clear\n"
    "it. `<field>Set` keys are ignored. A new secret value needs\n"
    "`QUORVEL_ENCRYPTION_KEY` (otherwise 400 `encryption_key_missing`) and is\n"
    "stored encrypted. A stored secret is sent only to the server it was\n"
    "entered for: when the provider or a setting it is sent with changes\n"
    "(email `host`, `port`, `username`, `secure`, `startTls`; sms\n"
    "`providerAccountSid`), send the secret again or clear it, otherwise 400.";

// Scheduled flag changes. The answers carry `action` as a plain string; the create body refers
// to the vocabulary.

struct ScheduledChangeAction {
  // These strings are the wire values, so renaming one breaks clients that send it. The create
  // body picks up a new action through its reference, while the answer schema stays as it is.
  static Schema schema() {
    return string_enum({"ENABLE_FEATURE", "DISABLE_FEATURE", "STAGE_CHANGE", "ARCHIVE_FEATURE"});
  }
};

struct ScheduledChangeResponse {
  // `payload` is required but typed `any()`, so the key has to be present whatever it holds. The
  // outcome fields at the end are optional and nullable: a reader has to take an absent key and a
  // null alike.
  static Schema schema() {
    return object()
        .required("id", str())
        .required("teamId", str())
        .required("featureId", str())
        .optional("stageId", nullable(str()))
        .optional("environmentId", nullable(str()))
        .required("action", str())
        .optional("requestedStatus", nullable(str()))
        .required("payload", any())
        .required("reason", str())
        .required("scheduledAt", date_time())
        .required("timezone", str())
        .required("status", str())
        .optional("requestedBy", nullable(str()))
        .required("createdAt", date_time())
        .required("updatedAt", date_time())
        .optional("executedAt", nullable(date_time()))
        .optional("cancelledAt", nullable(date_time()))
        .optional("resultMessage", nullable(str()))
        .optional("failureMessage", nullable(str()));
  }
};

struct ScheduledChangesResponse {
  // The reference is a plain string that the compiler does not check. It has to match the name in
  // the table at the end of the file, not merely the name of the struct.
  static Schema schema() {
    return object().required("items", array_of(ref("ScheduledChangeResponse")));
  }
};

struct CreateScheduledChangeRequest {
  // The schema does not tie the optional fields to the action: a `STAGE_CHANGE` without `stageId`
  // still fits this shape. `timezone` may be left out or null here although the answer requires it
  // as a string, so a value has to be settled before a change is answered.
  static Schema schema() {
    return object()
        .required("action", ref("ScheduledChangeAction"))
        .optional("stageId", nullable(str()))
        .optional("requestedStatus", nullable(str()))
        .optional("payload", any())
        .required("reason", str())
        .required("scheduledAt", date_time())
        .optional("timezone", nullable(str()));
  }
};

struct RescheduleScheduledChangeRequest {
  // The body carries no `action`, `stageId` or `payload`, so it can move a change in time but not
  // turn it into another one. `reason`, mandatory on creation, may be omitted.
  static Schema schema() {
    return object()
        .required("scheduledAt", date_time())
        .optional("timezone", nullable(str()))
        .optional("reason", nullable(str()));
  }
};

// Change-freeze windows. As with scheduled changes, answers carry `recurrence` as a plain
// string and the bodies refer to the vocabulary.

struct FreezeRecurrence {
  static Schema schema() { return string_enum({"NONE", "DAILY", "WEEKLY"}); }
};

struct FreezeWindowResponse {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("teamId", str())
        .required("name", str())
        .optional("environmentId", nullable(str()))
        .optional("environmentType", nullable(str()))
        .required("startsAt", date_time())
        .required("endsAt", date_time())
        .required("timezone", str())
        .required("recurrence", str())
        .optional("reason", nullable(str()))
        .required("active", boolean())
        .optional("createdBy", nullable(str()))
        .required("createdAt", date_time())
        .required("updatedAt", date_time());
  }
};

struct FreezeWindowsResponse {
  static Schema schema() {
    return object().required("items", array_of(ref("FreezeWindowResponse")));
  }
};

struct ActiveFreezeResponse {
  // `active` is the field to test first. The schema does not link the two properties, and `window`
  // may be absent or null, so a reader must not count on finding it.
  static Schema schema() {
    return object()
        .required("active", boolean())
        .optional("window", ref_or_null("FreezeWindowResponse"));
  }
};

namespace {

// The create and the update body name the same properties in one order; the create body
// requires `name`, `startsAt` and `endsAt`, the update body admits null for them instead.
Schema freeze_window_body(bool create) {
  // Adds one of the properties whose strictness depends on the body. For `startsAt`, create gives
  // a required date-time, while update gives an optional one that also admits null. The lambda
  // takes the body by value and returns a value, so the result never refers to its own parameter.
  const auto core = [create](Schema body, std::string name, Schema schema) {
    if (create) return std::move(body).required(std::move(name), std::move(schema));
    return std::move(body).optional(std::move(name), nullable(std::move(schema)));
  };
  // `name` goes through `core` first and the two environment fields are chained after it, which
  // keeps the properties in their shared order.
  Schema body = core(object(), "name", str())
                    .optional("environmentId", nullable(str()))
                    .optional("environmentType", nullable(str()));
  // The body is moved in and the extended one comes back, so the result must be assigned again.
  // Without the assignment `body` would stay moved-from and the property would be lost.
  body = core(std::move(body), "startsAt", date_time());
  body = core(std::move(body), "endsAt", date_time());
  // These four are optional and nullable in both bodies, so they bypass `core`. With `create`
  // false, nothing in the whole body is required and an empty object fits the schema.
  return std::move(body)
      .optional("timezone", nullable(str()))
      .optional("recurrence", ref_or_null("FreezeRecurrence"))
      .optional("reason", nullable(str()))
      .optional("active", nullable(boolean()));
}

}  // namespace

struct CreateFreezeWindowRequest {
  static Schema schema() {
    // The rule is put in words because the properties cannot show it: both environment fields are
    // optional, so a body with just `name`, `startsAt` and `endsAt` fits the schema and still
    // breaks the rule.
    return freeze_window_body(true).describe(
        "`environmentId` or `environmentType` must be given (not blank): the window covers one "
        "environment, or every environment of that type in the team.");
  }
};

struct UpdateFreezeWindowRequest {
  static Schema schema() { return freeze_window_body(false); }
};

// The blast-radius preview of a planned flag change.

struct BlastRadiusPreviewRequest {
  // Every property may be absent or null, so an empty object fits. No range is set on
  // `rolloutPercentageDelta`, which leaves room for a negative value, a reduction.
  static Schema schema() {
    return object()
        .optional("changeType", nullable(str()))
        .optional("environmentIds", nullable(array_of(str())))
        .optional("rolloutPercentageDelta", nullable(f64()))
        .optional("proposedEnabled", nullable(boolean()));
  }
};

struct BlastRadiusPreviewResponse {
  // `BlastRadiusEnvironmentResponse` is defined further down. That works because the reference is
  // by name and needs no earlier declaration. The counts are required and not nullable, so a count
  // of nothing is sent as 0.
  static Schema schema() {
    return object()
        .required("riskLevel", str())
        .required("summary", str())
        .required("affectedEnvironments", array_of(ref("BlastRadiusEnvironmentResponse")))
        .required("affectedClients", i64())
        .required("affectedContexts", i64())
        .required("dependencyCount", i64())
        .required("evaluationVolume7d", i64())
        .required("warnings", array_of(str()))
        .required("riskMarkers", array_of(str()));
  }
};

struct BlastRadiusEnvironmentResponse {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("name", str())
        .required("environmentType", str());
  }
};

// Notification channels and preferences. A channel's time stamp travels without a format.

struct NotificationChannelConfigResponse {
  static Schema schema() {
    return object()
        .required("channel", str())
        .required("enabled", boolean())
        .required("provider", str())
        .required("settings", any().describe(kChannelSettingsAnswerText))
        .optional("updatedBy", nullable(str()))
        .required("updatedAt", str());
  }
};

struct UpdateNotificationChannelConfigRequest {
  // The body does not name the channel it updates. `enabled` and `provider` are required too, so
  // switching a channel off still means sending its provider and settings.
  static Schema schema() {
    return object()
        .required("enabled", boolean())
        .required("provider", str())
        .required("settings", any().describe(kChannelSettingsRequestText));
  }
};

struct NotificationPreferenceResponse {
  static Schema schema() {
    return object()
        .required("notificationType", str())
        .required("label", str())
        .required("description", str())
        .required("recipientScope", str())
        .required("enabled", boolean())
        .required("emailEnabled", boolean())
        .required("smsEnabled", boolean())
        .optional("updatedAt", nullable(str()));
  }
};

struct NotificationSettingsResponse {
  static Schema schema() {
    return object()
        .required("channels", array_of(ref("NotificationChannelConfigResponse")))
        .required("preferences", array_of(ref("NotificationPreferenceResponse")));
  }
};

struct UpdateNotificationPreferenceRequest {
  // The three switches can be sent one by one, for example just `smsEnabled: false`, whereas the
  // answer requires all of them.
  static Schema schema() {
    return object()
        .optional("enabled", nullable(boolean()))
        .optional("emailEnabled", nullable(boolean()))
        .optional("smsEnabled", nullable(boolean()));
  }
};

// Pairs each component name with the function that builds its schema. The array is static, so the
// returned span stays valid after the call. It holds function pointers, so filling it builds no
// schema. A new struct needs an entry here, spelled exactly as the `ref` calls spell it.
std::span<const Component> notifications_freeze_schedules_table() {
  static const Component table[] = {
      {"NotificationChannelConfigResponse", &NotificationChannelConfigResponse::schema},
      {"NotificationPreferenceResponse", &NotificationPreferenceResponse::schema},
      {"NotificationSettingsResponse", &NotificationSettingsResponse::schema},
      {"UpdateNotificationChannelConfigRequest", &UpdateNotificationChannelConfigRequest::schema},
      {"UpdateNotificationPreferenceRequest", &UpdateNotificationPreferenceRequest::schema},
      {"FreezeRecurrence", &FreezeRecurrence::schema},
      {"FreezeWindowResponse", &FreezeWindowResponse::schema},
      {"FreezeWindowsResponse", &FreezeWindowsResponse::schema},
      {"CreateFreezeWindowRequest", &CreateFreezeWindowRequest::schema},
      {"UpdateFreezeWindowRequest", &UpdateFreezeWindowRequest::schema},
      {"ActiveFreezeResponse", &ActiveFreezeResponse::schema},
      {"BlastRadiusPreviewRequest", &BlastRadiusPreviewRequest::schema},
      {"BlastRadiusPreviewResponse", &BlastRadiusPreviewResponse::schema},
      {"BlastRadiusEnvironmentResponse", &BlastRadiusEnvironmentResponse::schema},
      {"ScheduledChangeAction", &ScheduledChangeAction::schema},
      {"ScheduledChangeResponse", &ScheduledChangeResponse::schema},
      {"ScheduledChangesResponse", &ScheduledChangesResponse::schema},
      {"CreateScheduledChangeRequest", &CreateScheduledChangeRequest::schema},
      {"RescheduleScheduledChangeRequest", &RescheduleScheduledChangeRequest::schema},
  };
  return table;
}

}  // namespace quorvel::openapi
