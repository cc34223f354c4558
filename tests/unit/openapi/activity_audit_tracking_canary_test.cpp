/*
 * Pins the JSON schemas published for the activity log, audit events, system metrics, metric
 * tracking and canary gates. Most tests hand tables to the shared probe helpers: a small component
 * is given as its whole JSON text, a larger one as its property names and required names, with
 * chosen properties spelled out separately. Long descriptions are read from the component's JSON
 * and checked directly. The last test turns to the collectors, which list the other components a
 * schema refers to, and follows one list from the catalogue into a registry. A change to a
 * published field therefore needs a matching change in these tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "openapi/components.hpp"
#include "openapi/registry.hpp"
#include "unit/openapi/component_probe.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::openapi::activity_audit_tracking_canary_test {
namespace {

using namespace probe;

// Returns the text as its own string, because the JSON document it is read from is a temporary
// that ends with this statement.
std::string description_of(std::string_view component, const std::string& property) {
  return json_of(component)["properties"][property]["description"].get<std::string>();
}

TEST(ActivityAuditTrackingCanarySchemaTest, ActivityLogShapes) {
  // "details" has an empty schema, which admits any JSON value, and is missing from "required", so
  // an entry may leave it out.
  expect_whole({
      {"ActivityEntityDetailsResponse",
       R"({"type":"object","required":["id","name","entityType"],"properties":{"details":{},"entityType":{"type":"string"},"id":{"type":"string"},"name":{"type":"string"}}})"},
      {"ActivityLogPageResponse",
       R"({"type":"object","required":["items","meta"],"properties":{"items":{"type":"array","items":{"$ref":"#/components/schemas/ActivityLogResponse"}},"meta":{"$ref":"#/components/schemas/PageMeta"}}})"},
  });
  // The first list holds the property names in byte order, the second the required names in an
  // order of their own. Ten properties against six required leaves actorId, actorName,
  // entityDetails and metadata optional.
  expect_shapes({
      {"ActivityLogResponse",
       {"activityType", "actorId", "actorName", "createdAt", "description", "entityDetails",
        "entityId", "entityType", "id", "metadata"},
       {"id", "activityType", "entityType", "entityId", "description", "createdAt"}},
  });
  // Null is admitted in two ways: a plain value adds "null" to its type list, while a reference to
  // another component is put in a "oneOf" beside a null type. In these raw strings "\n" stays a
  // backslash and an "n", which JSON then reads as a line break.
  expect_properties({
      {"ActivityLogResponse", "entityDetails",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/ActivityEntityDetailsResponse"}]})"},
      {"ActivityLogResponse", "actorId", R"({"type":["string","null"]})"},
      {"ActivityLogResponse", "entityId", R"({"type":"string"})"},
      {"ActivityLogResponse", "createdAt", R"({"type":"string","format":"date-time"})"},
      // A described any value: the description alone, no type.
      {"ActivityLogResponse", "metadata",
       R"({"description":"Type-specific details. The client `address` of `user_logged_in`\nentries is returned to admins only."})"},
  });
}

// The versioned event and its source keep their snake_case names, written exactly and byte-sorted.
TEST(ActivityAuditTrackingCanarySchemaTest, AuditEventPageAndEventShapes) {
  // Of the event's 13 properties 11 are required; team_id and environment_id are the two left out,
  // and both also admit null. The page around the event uses camelCase, as nextCursor shows, so
  // the two naming styles meet in one response.
  expect_shapes({
      {"AuditEventsPage", {"items", "nextCursor"}, {"items"}},
      {"AuditEventV1",
       {"actor", "category", "description", "environment_id", "event_id", "metadata", "occurred_at",
        "outcome", "schema_version", "source", "target", "team_id", "type"},
       {"schema_version", "event_id", "occurred_at", "type", "category", "outcome", "actor",
        "target", "description", "metadata", "source"}},
      {"AuditActor", {"id", "kind", "name"}, {"kind"}},
      {"AuditTarget", {"id", "key", "type"}, {"type", "id"}},
      {"AuditSource",
       {"installation_id", "product", "version"},
       {"product", "installation_id", "version"}},
  });
  // occurred_at is a plain string with a description and carries no "date-time" format, unlike
  // createdAt in the activity log. The minimum of 0 on schema_version marks an unsigned number.
  expect_properties({
      {"AuditEventV1", "schema_version", R"({"type":"integer","format":"int32","minimum":0})"},
      {"AuditEventV1", "event_id", R"({"type":"string","format":"uuid"})"},
      {"AuditEventV1", "team_id", R"({"type":["string","null"],"format":"uuid"})"},
      {"AuditEventV1", "environment_id", R"({"type":["string","null"],"format":"uuid"})"},
      {"AuditEventV1", "occurred_at",
       R"({"type":"string","description":"RFC 3339 UTC with microseconds."})"},
      // A required any value: no keyword, yet in `required`.
      {"AuditEventV1", "metadata", "{}"},
      {"AuditEventV1", "category", R"({"$ref":"#/components/schemas/Category"})"},
      {"AuditEventV1", "source", R"({"$ref":"#/components/schemas/AuditSource"})"},
      {"AuditEventsPage", "items",
       R"({"type":"array","items":{"$ref":"#/components/schemas/AuditEventV1"}})"},
      {"AuditActor", "id", R"({"type":["string","null"],"format":"uuid"})"},
      {"AuditActor", "name", R"({"type":["string","null"]})"},
      {"AuditTarget", "id", R"({"type":"string"})"},
      {"AuditSource", "installation_id", R"({"type":"string","format":"uuid"})"},
  });

  // Checked in pieces because its description is long: the type, the absence of a format, then the
  // start, a middle part and the end of the text.
  const auto cursor = json_of("AuditEventsPage")["properties"]["nextCursor"];
  EXPECT_EQ(cursor["type"].dump(), R"(["string","null"])");
  EXPECT_FALSE(cursor.contains("format"));
  const auto text = cursor["description"].get<std::string>();
  // The three fragments below each contain one of these line breaks, before "it", "poller" and
  // "page". The count shows that there is no further break in the parts that are not compared.
  EXPECT_EQ(std::ranges::count(text, '\n'), 3);
  EXPECT_TRUE(
      text.starts_with("Position of the last returned event; pass it as `cursor` to read "
                       "the events after\nit. "));
  EXPECT_NE(text.find("(`null` without one), so a\npoller"), std::string::npos);
  EXPECT_TRUE(text.ends_with("is a\npage with fewer than `limit` events."));

  const auto kind = description_of("AuditActor", "kind");
  EXPECT_EQ(kind, "`user`, `system_client`, `system`, or the value of `metadata.actor_kind`.");
  // Counts bytes, backticks and full stop included; the text is plain ASCII, so bytes and
  // characters agree.
  EXPECT_EQ(kind.size(), 73u);
}

TEST(ActivityAuditTrackingCanarySchemaTest, AuditVocabulariesAndCatalogue) {
  // Both vocabularies are closed lists, with 3 outcomes and 16 categories, so a new word in either
  // one has to be added here as well.
  expect_whole({
      {"Outcome", R"({"type":"string","enum":["success","denied","blocked"]})"},
      {"Category",
       R"({"type":"string","enum":["feature","stage","approval","safety","access_policy","auth","sso","user","team","role","client","environment","pipeline","integration","audit","system"]})"},
      {"AuditSchemaResponse",
       R"({"type":"object","required":["schemaVersion","types"],"properties":{"schemaVersion":{"type":"integer","format":"int32","minimum":0},"types":{"type":"array","items":{"$ref":"#/components/schemas/AuditSchemaType"}}}})"},
  });
  // All four properties are required; the two lists differ only in order.
  expect_shapes({
      {"AuditSchemaType",
       {"category", "description", "outcome", "type"},
       {"type", "category", "outcome", "description"}},
  });
}

TEST(ActivityAuditTrackingCanarySchemaTest, SystemMetricsAndTrackingShapes) {
  // The two names share "success" and part at the eighth character, where "R" (0x52) comes before
  // "f" (0x66). TrackMetricEventRequest requires only three of its eight properties. The request
  // sent with a token carries the events alone, without the client id and secret.
  expect_shapes({
      // Capital R sorts before small f: successRate before successfulEvaluations7d.
      {"SystemMetricsResponse",
       {"activeClients", "evaluationsToday", "evaluationsYesterday", "generatedAt", "successRate",
        "successfulEvaluations7d", "totalClients", "totalEvaluations7d", "totalFeatures"},
       {"totalFeatures", "activeClients", "totalClients", "evaluationsToday",
        "evaluationsYesterday", "successRate", "totalEvaluations7d", "successfulEvaluations7d",
        "generatedAt"}},
      {"TrackMetricEventRequest",
       {"environmentId", "featureKey", "metadata", "metricKey", "timestampUnixMs", "userContext",
        "value", "variant"},
       {"metricKey", "userContext", "value"}},
      {"TrackMetricsRequest",
       {"clientId", "clientSecret", "events"},
       {"clientId", "clientSecret", "events"}},
      {"TrackMetricsWithTokenRequest", {"events"}, {"events"}},
  });
  // "metadata" has the same empty schema here as in AuditEventV1, yet it is optional here and
  // required there, so only the required lists tell the two apart. userContext is a string, not a
  // nested object.
  expect_properties({
      {"SystemMetricsResponse", "generatedAt", R"({"type":"string"})"},
      {"SystemMetricsResponse", "successRate", R"({"type":"number","format":"double"})"},
      {"SystemMetricsResponse", "totalFeatures", R"({"type":"integer","format":"int64"})"},
      {"TrackMetricEventRequest", "metadata", "{}"},
      {"TrackMetricEventRequest", "timestampUnixMs",
       R"({"type":["integer","null"],"format":"int64"})"},
      {"TrackMetricEventRequest", "userContext", R"({"type":"string"})"},
      {"TrackMetricEventRequest", "value", R"({"type":"number","format":"double"})"},
      {"TrackMetricsRequest", "events",
       R"({"type":"array","items":{"$ref":"#/components/schemas/TrackMetricEventRequest"}})"},
  });
  // An unsigned count: its minimum as the integer 0, no format.
  expect_whole({
      {"TrackMetricsResponse",
       R"({"type":"object","required":["processed"],"properties":{"processed":{"type":"integer","minimum":0}}})"},
  });
}

TEST(ActivityAuditTrackingCanarySchemaTest, CanaryShapes) {
  // AnalyzeCanaryGateRequest has no "required" key at all, not an empty list, since its single
  // property is optional. In the snapshot, "value" may be null or absent, while the sample size
  // must be given.
  expect_whole({
      {"CanaryDirection", R"({"type":"string","enum":["HIGHER_IS_BETTER","LOWER_IS_BETTER"]})"},
      {"AnalyzeCanaryGateRequest",
       R"({"type":"object","properties":{"forceRollback":{"type":["boolean","null"]}}})"},
      {"SetCanaryGatesRequest",
       R"({"type":"object","required":["gates"],"properties":{"gates":{"type":"array","items":{"$ref":"#/components/schemas/CanaryGateConfigRequest"}}}})"},
      {"CanaryVariantSnapshotResponse",
       R"({"type":"object","required":["variant","sampleSize"],"properties":{"sampleSize":{"type":"integer","format":"int64"},"value":{"type":["number","null"],"format":"double"},"variant":{"type":"string"}}})"},
  });
  // Required counts against properties: 9 of 10 for the gate request and 15 of 16 for the gate
  // response, where rollbackInMinutes is the one left out both times. The analysis requires 10 of
  // 12, leaving out regressionPct and rollbackError.
  expect_shapes({
      {"CanaryGateConfigRequest",
       {"autoRollbackOnFail", "baselineVariant", "canaryVariant", "direction", "enabled",
        "metricKey", "minSampleSize", "rollbackInMinutes", "thresholdPct", "windowMinutes"},
       {"metricKey", "baselineVariant", "canaryVariant", "direction", "thresholdPct",
        "minSampleSize", "windowMinutes", "autoRollbackOnFail", "enabled"}},
      {"CanaryGateResponse",
       {"autoRollbackOnFail", "baselineVariant", "canaryVariant", "createdAt", "direction",
        "enabled", "environmentId", "featureId", "id", "metricKey", "minSampleSize",
        "rollbackInMinutes", "stageId", "thresholdPct", "updatedAt", "windowMinutes"},
       {"id", "stageId", "featureId", "environmentId", "metricKey", "baselineVariant",
        "canaryVariant", "direction", "thresholdPct", "minSampleSize", "windowMinutes",
        "autoRollbackOnFail", "enabled", "createdAt", "updatedAt"}},
      {"CanaryAnalysisResponse",
       {"baseline", "canary", "evaluatedAt", "featureId", "gateId", "metricKey", "passed", "reason",
        "regressionPct", "rollbackError", "rollbackTriggered", "thresholdPct"},
       {"gateId", "featureId", "metricKey", "passed", "reason", "baseline", "canary",
        "thresholdPct", "rollbackTriggered", "evaluatedAt"}},
  });
  // The two minute fields differ: windowMinutes must be a number, while rollbackInMinutes admits
  // null. The gate's id is a plain string without the "uuid" format that the audit event's id has.
  expect_properties({
      {"CanaryGateConfigRequest", "direction",
       R"({"$ref":"#/components/schemas/CanaryDirection"})"},
      {"CanaryGateConfigRequest", "rollbackInMinutes",
       R"({"type":["integer","null"],"format":"int32"})"},
      {"CanaryGateConfigRequest", "windowMinutes", R"({"type":"integer","format":"int32"})"},
      {"CanaryGateConfigRequest", "minSampleSize", R"({"type":"integer","format":"int64"})"},
      {"CanaryGateResponse", "id", R"({"type":"string"})"},
      {"CanaryGateResponse", "updatedAt", R"({"type":"string","format":"date-time"})"},
      {"CanaryAnalysisResponse", "rollbackError", R"({"type":["string","null"]})"},
      {"CanaryAnalysisResponse", "canary",
       R"({"$ref":"#/components/schemas/CanaryVariantSnapshotResponse"})"},
  });
}

TEST(ActivityAuditTrackingCanarySchemaTest, Collectors) {
  // A list leaves out the component itself and gives its direct references before those reached
  // through them: the activity page names ActivityLogResponse and PageMeta, then the entity
  // details that the log entry refers to. Repeats are kept, so CanaryAnalysisResponse lists the
  // snapshot twice, once for "baseline" and once for "canary".
  expect_collectors({
      {"ActivityLogPageResponse",
       {"ActivityLogResponse", "PageMeta", "ActivityEntityDetailsResponse"}},
      {"ActivityLogResponse", {"ActivityEntityDetailsResponse"}},
      {"ActivityEntityDetailsResponse", {}},
      {"AuditEventsPage",
       {"AuditEventV1", "Category", "Outcome", "AuditActor", "AuditTarget", "AuditSource"}},
      {"AuditEventV1", {"Category", "Outcome", "AuditActor", "AuditTarget", "AuditSource"}},
      {"AuditSchemaResponse", {"AuditSchemaType", "Category", "Outcome"}},
      {"AuditSchemaType", {"Category", "Outcome"}},
      {"TrackMetricsRequest", {"TrackMetricEventRequest"}},
      {"TrackMetricsWithTokenRequest", {"TrackMetricEventRequest"}},
      {"TrackMetricsResponse", {}},
      {"SetCanaryGatesRequest", {"CanaryGateConfigRequest", "CanaryDirection"}},
      {"CanaryGateConfigRequest", {"CanaryDirection"}},
      {"CanaryGateResponse", {"CanaryDirection"}},
      {"CanaryAnalysisResponse",
       {"CanaryVariantSnapshotResponse", "CanaryVariantSnapshotResponse"}},
      {"AnalyzeCanaryGateRequest", {}},
  });
  // A collector run twice on one list appends again; the registry keeps one entry per name.
  SchemaPairs pairs;
  // Each run appends the three entries expected for this page above, so two runs on the same list
  // give 2 x 3 = 6.
  catalogue().schemas("ActivityLogPageResponse", pairs);
  catalogue().schemas("ActivityLogPageResponse", pairs);
  EXPECT_EQ(pairs.size(), 6u);
  ComponentRegistry registry;
  // Hands the list over to the registry, so its size has to be checked before this call and the
  // list should not be read after it. The six pairs carry three different names, which is why
  // three entries remain.
  registry.insert(std::move(pairs));
  EXPECT_EQ(registry.size(), 3u);
}

}  // namespace
}  // namespace quorvel::openapi::activity_audit_tracking_canary_test
