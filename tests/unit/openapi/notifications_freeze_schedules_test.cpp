/*
 * Pins the JSON schemas that the API document gives for scheduled changes, freeze windows, blast
 * radius previews and notification settings. The tests hand tables keyed by schema name to the
 * probe helpers: the full JSON text for small schemas, property names and required names for large
 * ones, and single properties where the exact type matters. They share no state and may run in any
 * order. The last one ties the schemas together by listing which other components they refer to.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "openapi/components.hpp"
#include "unit/openapi/component_probe.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::openapi::notifications_freeze_schedules_test {
namespace {

using namespace probe;

TEST(NotificationsFreezeSchedulesSchemaTest, ScheduledChangeShapes) {
  // Small schemas are written out in full, keywords and all. In the reschedule body `reason` and
  // `timezone` may be left out and may also be null; these are two separate permissions, the first
  // given by their absence from `required`, the second by the type list.
  expect_whole({
      {"ScheduledChangeAction",
       R"({"type":"string","enum":["ENABLE_FEATURE","DISABLE_FEATURE","STAGE_CHANGE","ARCHIVE_FEATURE"]})"},
      {"ScheduledChangesResponse",
       R"({"type":"object","required":["items"],"properties":{"items":{"type":"array","items":{"$ref":"#/components/schemas/ScheduledChangeResponse"}}}})"},
      {"RescheduleScheduledChangeRequest",
       R"({"type":"object","required":["scheduledAt"],"properties":{"reason":{"type":["string","null"]},"scheduledAt":{"type":"string","format":"date-time"},"timezone":{"type":["string","null"]}}})"},
  });
  // A row gives the property names in alphabetical order, then the required ones. The answer has
  // 19 properties with 11 required, so eight, such as `cancelledAt` and `stageId`, may be absent.
  // `payload` must be in the answer but may be left out of the create body.
  expect_shapes({
      {"ScheduledChangeResponse",
       {"action", "cancelledAt", "createdAt", "environmentId", "executedAt", "failureMessage",
        "featureId", "id", "payload", "reason", "requestedBy", "requestedStatus", "resultMessage",
        "scheduledAt", "stageId", "status", "teamId", "timezone", "updatedAt"},
       {"id", "teamId", "featureId", "action", "payload", "reason", "scheduledAt", "timezone",
        "status", "createdAt", "updatedAt"}},
      {"CreateScheduledChangeRequest",
       {"action", "payload", "reason", "requestedStatus", "scheduledAt", "stageId", "timezone"},
       {"action", "reason", "scheduledAt"}},
  });
  // A row names a schema, a property and that property's own schema. The lists of names above
  // cannot show this: a string that became nullable would leave both lists as they are.
  expect_properties({
      // A required any value: no keyword at all, yet named in `required`.
      {"ScheduledChangeResponse", "payload", "{}"},
      {"CreateScheduledChangeRequest", "payload", "{}"},
      // The answer's action is a plain string; the body's refers to the vocabulary.
      {"ScheduledChangeResponse", "action", R"({"type":"string"})"},
      {"ScheduledChangeResponse", "status", R"({"type":"string"})"},
      {"CreateScheduledChangeRequest", "action",
       R"({"$ref":"#/components/schemas/ScheduledChangeAction"})"},
      {"ScheduledChangeResponse", "executedAt",
       R"({"type":["string","null"],"format":"date-time"})"},
      {"ScheduledChangeResponse", "requestedBy", R"({"type":["string","null"]})"},
  });
}

TEST(NotificationsFreezeSchedulesSchemaTest, FreezeWindowShapes) {
  // `window` may be absent or null. A null beside a reference takes `oneOf`, since a `$ref` has no
  // type list to extend, while plain values such as `reason` use the shorter type list. The update
  // schema has no `required` member, so an empty object is a valid body.
  expect_whole({
      {"FreezeRecurrence", R"({"type":"string","enum":["NONE","DAILY","WEEKLY"]})"},
      {"ActiveFreezeResponse",
       R"({"type":"object","required":["active"],"properties":{"active":{"type":"boolean"},"window":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/FreezeWindowResponse"}]}}})"},
      {"UpdateFreezeWindowRequest",
       R"({"type":"object","properties":{"active":{"type":["boolean","null"]},"endsAt":{"type":["string","null"],"format":"date-time"},"environmentId":{"type":["string","null"]},"environmentType":{"type":["string","null"]},"name":{"type":["string","null"]},"reason":{"type":["string","null"]},"recurrence":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/FreezeRecurrence"}]},"startsAt":{"type":["string","null"],"format":"date-time"},"timezone":{"type":["string","null"]}}})"},
  });
  // Of the answer's 14 properties only `createdBy`, `environmentId`, `environmentType` and
  // `reason` are optional. Create and update have the same nine names; create requires three of
  // them and update none, which the empty list in the last row states.
  expect_shapes({
      {"FreezeWindowResponse",
       {"active", "createdAt", "createdBy", "endsAt", "environmentId", "environmentType", "id",
        "name", "reason", "recurrence", "startsAt", "teamId", "timezone", "updatedAt"},
       {"id", "teamId", "name", "startsAt", "endsAt", "timezone", "recurrence", "active",
        "createdAt", "updatedAt"}},
      {"FreezeWindowsResponse", {"items"}, {"items"}},
      {"CreateFreezeWindowRequest",
       {"active", "endsAt", "environmentId", "environmentType", "name", "reason", "recurrence",
        "startsAt", "timezone"},
       {"name", "startsAt", "endsAt"}},
      {"UpdateFreezeWindowRequest",
       {"active", "endsAt", "environmentId", "environmentType", "name", "reason", "recurrence",
        "startsAt", "timezone"},
       {}},
  });
  // The answer gives `recurrence` as a plain string, while the create body refers to
  // `FreezeRecurrence` and accepts null. A new recurrence value therefore widens what a body may
  // send without touching the answer's schema.
  expect_properties({
      {"FreezeWindowResponse", "recurrence", R"({"type":"string"})"},
      {"FreezeWindowResponse", "createdBy", R"({"type":["string","null"]})"},
      {"CreateFreezeWindowRequest", "name", R"({"type":"string"})"},
      {"CreateFreezeWindowRequest", "startsAt", R"({"type":"string","format":"date-time"})"},
      {"CreateFreezeWindowRequest", "recurrence",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/FreezeRecurrence"}]})"},
  });
  // Beyond `name`, `startsAt` and `endsAt` the two bodies agree property by property.
  const auto create = json_of("CreateFreezeWindowRequest")["properties"];
  // Both objects are const, and reading an absent key through a const nlohmann value is undefined.
  // The loop may therefore name only properties that both bodies have, as the shape rows above
  // list them.
  const auto update = json_of("UpdateFreezeWindowRequest")["properties"];
  // Create types `name` and `startsAt` without null and update allows it, so comparing those would
  // fail. The six names here are the rest of the nine.
  for (const char* shared :
       {"environmentId", "environmentType", "timezone", "recurrence", "reason", "active"}) {
    EXPECT_EQ(create[shared], update[shared]) << shared;
  }
}

TEST(NotificationsFreezeSchedulesSchemaTest, BlastRadiusShapes) {
  // All members of the preview request may be absent or null. For `environmentIds` the null
  // belongs to the array and not to its elements: `null` is valid, `[null]` is not.
  expect_whole({
      {"BlastRadiusPreviewRequest",
       R"({"type":"object","properties":{"changeType":{"type":["string","null"]},"environmentIds":{"type":["array","null"],"items":{"type":"string"}},"proposedEnabled":{"type":["boolean","null"]},"rolloutPercentageDelta":{"type":["number","null"],"format":"double"}}})"},
      {"BlastRadiusEnvironmentResponse",
       R"({"type":"object","required":["id","name","environmentType"],"properties":{"environmentType":{"type":"string"},"id":{"type":"string"},"name":{"type":"string"}}})"},
  });
  // All nine properties are required, so an answer that affects no environment still has to carry
  // `affectedEnvironments`, as an empty array.
  expect_shapes({
      {"BlastRadiusPreviewResponse",
       {"affectedClients", "affectedContexts", "affectedEnvironments", "dependencyCount",
        "evaluationVolume7d", "riskLevel", "riskMarkers", "summary", "warnings"},
       {"riskLevel", "summary", "affectedEnvironments", "affectedClients", "affectedContexts",
        "dependencyCount", "evaluationVolume7d", "warnings", "riskMarkers"}},
  });
  // `affectedEnvironments` holds references to a component and `riskMarkers` holds bare strings,
  // so only the first puts a name into the collector test at the end.
  expect_properties({
      {"BlastRadiusPreviewResponse", "affectedEnvironments",
       R"({"type":"array","items":{"$ref":"#/components/schemas/BlastRadiusEnvironmentResponse"}})"},
      {"BlastRadiusPreviewResponse", "riskMarkers",
       R"({"type":"array","items":{"type":"string"}})"},
      {"BlastRadiusPreviewResponse", "affectedClients", R"({"type":"integer","format":"int64"})"},
  });
}

TEST(NotificationsFreezeSchedulesSchemaTest, NotificationShapes) {
  // The channel update requires all three of its members and so cannot be sent as a partial
  // change, unlike the preference update below. In the answers the one optional member is
  // `updatedBy` for a channel and `updatedAt` for a preference.
  expect_shapes({
      {"NotificationChannelConfigResponse",
       {"channel", "enabled", "provider", "settings", "updatedAt", "updatedBy"},
       {"channel", "enabled", "provider", "settings", "updatedAt"}},
      {"UpdateNotificationChannelConfigRequest",
       {"enabled", "provider", "settings"},
       {"enabled", "provider", "settings"}},
      {"NotificationPreferenceResponse",
       {"description", "emailEnabled", "enabled", "label", "notificationType", "recipientScope",
        "smsEnabled", "updatedAt"},
       {"notificationType", "label", "description", "recipientScope", "enabled", "emailEnabled",
        "smsEnabled"}},
      {"NotificationSettingsResponse", {"channels", "preferences"}, {"channels", "preferences"}},
  });
  // A body with only `smsEnabled` is valid here, and so is an empty one.
  expect_whole({
      {"UpdateNotificationPreferenceRequest",
       R"({"type":"object","properties":{"emailEnabled":{"type":["boolean","null"]},"enabled":{"type":["boolean","null"]},"smsEnabled":{"type":["boolean","null"]}}})"},
  });
  // `updatedAt` is a plain string for a channel and nullable for a preference. Neither has the
  // `date-time` format that `executedAt` of a scheduled change carries.
  expect_properties({
      {"NotificationChannelConfigResponse", "updatedAt", R"({"type":"string"})"},
      {"NotificationChannelConfigResponse", "updatedBy", R"({"type":["string","null"]})"},
      {"NotificationPreferenceResponse", "updatedAt", R"({"type":["string","null"]})"},
      {"NotificationSettingsResponse", "channels",
       R"({"type":"array","items":{"$ref":"#/components/schemas/NotificationChannelConfigResponse"}})"},
  });
}

// The settings of a channel: a described any value, its text written whole with its line feeds.
TEST(NotificationsFreezeSchedulesSchemaTest, ChannelSettingsTexts) {
  const auto answer = json_of("NotificationChannelConfigResponse")["properties"]["settings"];
  // The raw literal matches the output of `dump()`, where a line feed is written as a backslash
  // and an n.
  EXPECT_EQ(
      answer.dump(),
      R"({"description":"Channel settings without their secret fields (email `password`, sms\n`providerAuthToken`), which are never returned. For each secret field the\nobject holds `<field>Set` (for example `passwordSet`): true when a value\nis stored."})");

  const auto request = json_of("UpdateNotificationChannelConfigRequest")["properties"]["settings"];
  ASSERT_EQ(request.size(), 1u);  // the description alone, no type
  const auto text = request["description"].get<std::string>();
  // Nine line feeds make ten lines. The count notices a break added in a stretch that none of the
  // fragments below covers.
  EXPECT_EQ(std::ranges::count(text, '\n'), 9);
  EXPECT_TRUE(
      text.starts_with("Channel settings (a JSON object). The non-secret fields replace "
                       "the\nstored ones."));
  // The fragments include the line feeds inside them, so wrapping the description at another
  // column fails here even when the words stay the same.
  for (const char* part : {
           "or `null` / `\"\"` to clear\nit.",
           "`<field>Set` keys are ignored.",
           "needs\n`QUORVEL_ENCRYPTION_KEY` (otherwise 400 `encryption_key_missing`) and is\n"
           "stored encrypted.",
           "(email `host`, `port`, `username`, `secure`, `startTls`; sms\n`providerAccountSid`)",
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  // With the end pinned as well as the start, a sentence added after the last one is noticed.
  EXPECT_TRUE(text.ends_with("send the secret again or clear it, otherwise 400."));
  // Written with JSON's escapes: the quotes of `""` and the line feeds, nothing else.
  EXPECT_NE(request.dump().find(R"(`null` / `\"\"` to clear\nit.)"), std::string::npos);
}

TEST(NotificationsFreezeSchedulesSchemaTest, Collectors) {
  // A row pairs a schema with the components it refers to; a `$ref` resolves only when its target
  // is in the document too. References count inside `items`, as in `ScheduledChangesResponse`, and
  // inside `oneOf`, as in `ActiveFreezeResponse`. `FreezeWindowResponse` has an empty list because
  // its `recurrence` is a plain string.
  expect_collectors({
      {"ScheduledChangesResponse", {"ScheduledChangeResponse"}},
      {"ScheduledChangeResponse", {}},
      {"CreateScheduledChangeRequest", {"ScheduledChangeAction"}},
      {"RescheduleScheduledChangeRequest", {}},
      {"FreezeWindowsResponse", {"FreezeWindowResponse"}},
      {"ActiveFreezeResponse", {"FreezeWindowResponse"}},
      {"FreezeWindowResponse", {}},
      {"CreateFreezeWindowRequest", {"FreezeRecurrence"}},
      {"UpdateFreezeWindowRequest", {"FreezeRecurrence"}},
      {"BlastRadiusPreviewResponse", {"BlastRadiusEnvironmentResponse"}},
      {"BlastRadiusPreviewRequest", {}},
      {"NotificationSettingsResponse",
       {"NotificationChannelConfigResponse", "NotificationPreferenceResponse"}},
      {"NotificationChannelConfigResponse", {}},
  });
}

}  // namespace
}  // namespace quorvel::openapi::notifications_freeze_schedules_test
