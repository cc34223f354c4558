// Components of the activity log, the audit event pages and their catalogue, the system metrics
// summary, metric tracking, and canary gates with their analysis.
#include "openapi/schemas/tables.hpp"

#include <utility>

namespace quorvel::openapi {

constexpr const char* kActivityMetadataText =
    "Type-specific details. The client `address` of `user_logged_in`\n"
    "entries is returned to admins only.";

// The \n escapes are part of the text: the adjacent literals join into one string, and its line
// breaks reach the document's description.
constexpr const char* kNextCursorText =
    "Position of the last returned event; pass it as `cursor` to read the events after\n"
    "it. A page with no events echoes the request `cursor` (`null` without one), so a\n"
    "poller always has a position to resume from. The end of the data, for now, is a\n"
    "page with fewer than `limit` events.";

// Audit parts and vocabularies. The versioned event and its source keep their snake_case names.

struct AuditActor {
  // Optional and nullable are separate here: `id` and `name` may be left out or sent as null,
  // while `kind` must be present. `kind` stays a plain string because its value can also come from
  // `metadata.actor_kind`, which a fixed enum would not cover.
  static Schema schema() {
    return object()
        .optional("id", nullable(str().format("uuid")))
        .optional("name", nullable(str()))
        .required("kind",
                  str().describe(
                      "`user`, `system_client`, `system`, or the value of `metadata.actor_kind`."));
  }
};

// `type` and `id` are plain strings with no enum or format, so an id that is not a UUID also fits;
// `key` may be absent or null.
struct AuditTarget {
  static Schema schema() {
    return object().required("type", str()).required("id", str()).optional("key", nullable(str()));
  }
};

struct AuditSource {
  static Schema schema() {
    return object()
        .required("product", str())
        .required("installation_id", str().format("uuid"))
        .required("version", str());
  }
};

// A closed list, written in this order. AuditEventV1 and AuditSchemaType both refer to it by name,
// so a value added here widens the event and the catalogue together.
struct Category {
  static Schema schema() {
    return string_enum({"feature", "stage", "approval", "safety", "access_policy", "auth", "sso",
                        "user", "team", "role", "client", "environment", "pipeline", "integration",
                        "audit", "system"});
  }
};

// Shared by reference in the same way as Category, so events and catalogue entries accept the same
// three results.
struct Outcome {
  static Schema schema() { return string_enum({"success", "denied", "blocked"}); }
};

// Audit event pages, read by cursor.

struct AuditEventsPage {
  // The description is chained after nullable(), which works because a nullable string is still a
  // typed schema: it is written beside "type":["string","null"]. A nullable reference would need
  // its description inside the call instead.
  static Schema schema() {
    return object()
        .required("items", array_of(ref("AuditEventV1")))
        .optional("nextCursor", nullable(str()).describe(kNextCursorText));
  }
};

struct AuditEventV1 {
  // The declaration order survives in `required`, which starts with `schema_version`, while the
  // written properties are sorted by name and start with `actor`. `metadata` must be present but
  // may hold any JSON value, null included, since any() writes {}.
  static Schema schema() {
    return object()
        .required("schema_version", i32().min(0))
        .required("event_id", str().format("uuid"))
        .required("occurred_at", str().describe("RFC 3339 UTC with microseconds."))
        .required("type", str())
        .required("category", ref("Category"))
        .required("outcome", ref("Outcome"))
        .required("actor", ref("AuditActor"))
        .required("target", ref("AuditTarget"))
        .optional("team_id", nullable(str().format("uuid")))
        .optional("environment_id", nullable(str().format("uuid")))
        .required("description", str())
        .required("metadata", any())
        .required("source", ref("AuditSource"));
  }
};

// The catalogue of audit event types.

struct AuditSchemaResponse {
  // The version has the same form as the event's `schema_version`: i32().min(0) gives type
  // "integer", format "int32" and minimum 0, with no maximum.
  static Schema schema() {
    return object()
        .required("schemaVersion", i32().min(0))
        .required("types", array_of(ref("AuditSchemaType")));
  }
};

// Describes one event type, with its category and outcome taken from the same components the
// events use.
struct AuditSchemaType {
  static Schema schema() {
    return object()
        .required("type", str())
        .required("category", ref("Category"))
        .required("outcome", ref("Outcome"))
        .required("description", str());
  }
};

// The activity log.

struct ActivityEntityDetailsResponse {
  // `details` has no fixed shape: it may be missing, and when present any JSON value fits.
  static Schema schema() {
    return object()
        .required("id", str())
        .required("name", str())
        .required("entityType", str())
        .optional("details", any());
  }
};

struct ActivityLogResponse {
  // `entityDetails` becomes a `oneOf` of the null schema and the reference, and may also be left
  // out. `metadata` is the any-value schema with a description, so it is written with
  // "description" as its only keyword and puts no limit on the value.
  static Schema schema() {
    return object()
        .required("id", str())
        .required("activityType", str())
        .required("entityType", str())
        .required("entityId", str())
        .optional("entityDetails", ref_or_null("ActivityEntityDetailsResponse"))
        .optional("actorId", nullable(str()))
        .optional("actorName", nullable(str()))
        .required("description", str())
        .optional("metadata", any().describe(kActivityMetadataText))
        .required("createdAt", date_time());
  }
};

struct ActivityLogPageResponse {
  // Pages through `items` and `meta`, where AuditEventsPage gives a cursor and no `meta`.
  static Schema schema() { return page_of("ActivityLogResponse"); }
};

// Metric tracking. An unsigned count carries its minimum and no format.

struct TrackMetricEventRequest {
  // nullable(i64()) keeps the format beside the type list, so `timestampUnixMs` is written with
  // type ["integer","null"] and format "int64". `value` is a double, so fractional measurements
  // fit as well as counts.
  static Schema schema() {
    return object()
        .required("metricKey", str())
        .optional("featureKey", nullable(str()))
        .optional("environmentId", nullable(str()))
        .required("userContext", str())
        .optional("variant", nullable(str()))
        .required("value", f64())
        .optional("metadata", any())
        .optional("timestampUnixMs", nullable(i64()));
  }
};

struct TrackMetricsRequest {
  // Carries the client's credentials in the body next to the events.
  static Schema schema() {
    return object()
        .required("clientId", str())
        .required("clientSecret", str())
        .required("events", array_of(ref("TrackMetricEventRequest")));
  }
};

// The same event list without the credential fields. Both requests refer to
// TrackMetricEventRequest, so a change to one event's shape reaches both.
struct TrackMetricsWithTokenRequest {
  static Schema schema() {
    return object().required("events", array_of(ref("TrackMetricEventRequest")));
  }
};

struct TrackMetricsResponse {
  // Written as {"type":"integer","minimum":0}.
  static Schema schema() { return object().required("processed", integer().min(0)); }
};

// The dashboard totals. Its time stamp travels without a format.

struct SystemMetricsResponse {
  // The counts are signed int64 values with no minimum, unlike `processed` above; only
  // `successRate` is a floating-point number.
  static Schema schema() {
    return object()
        .required("totalFeatures", i64())
        .required("activeClients", i64())
        .required("totalClients", i64())
        .required("evaluationsToday", i64())
        .required("evaluationsYesterday", i64())
        .required("successRate", f64())
        .required("totalEvaluations7d", i64())
        .required("successfulEvaluations7d", i64())
        .required("generatedAt", str());
  }
};

// Canary gates: their configuration, the stored gate and one analysis.

struct CanaryDirection {
  static Schema schema() { return string_enum({"HIGHER_IS_BETTER", "LOWER_IS_BETTER"}); }
};

namespace {

// A gate's settings, as its configuration names them and the stored gate answers them.
Schema with_canary_gate_settings(Schema gate) {
  // `gate` is a named parameter and the chained methods accept only temporaries, hence the
  // std::move. The settings are added after whatever the caller has already put in, so the
  // caller's names come first in `required`.
  return std::move(gate)
      .required("metricKey", str())
      .required("baselineVariant", str())
      .required("canaryVariant", str())
      .required("direction", ref("CanaryDirection"))
      .required("thresholdPct", f64())
      .required("minSampleSize", i64())
      .required("windowMinutes", i32())
      .required("autoRollbackOnFail", boolean())
      .optional("rollbackInMinutes", nullable(i32()))
      .required("enabled", boolean());
}

}  // namespace

struct CanaryGateConfigRequest {
  // Starts from an empty object, so the shared settings are the whole component. A setting added
  // to the helper appears both here and in CanaryGateResponse.
  static Schema schema() { return with_canary_gate_settings(object()); }
};

struct SetCanaryGatesRequest {
  static Schema schema() {
    // No minimum length is set on the array, so an empty `gates` list fits the schema.
    return object().required("gates", array_of(ref("CanaryGateConfigRequest")));
  }
};

struct AnalyzeCanaryGateRequest {
  // The only property may be absent, null or a boolean, so an empty object {} is a valid body.
  static Schema schema() { return object().optional("forceRollback", nullable(boolean())); }
};

struct CanaryGateResponse {
  static Schema schema() {
    // These four names go in before the shared settings and the two time stamps after them.
    // `required` thus runs from `id` to `updatedAt` with fifteen names: four, nine of the ten
    // settings, and two. `rollbackInMinutes` is the setting left out, being optional.
    Schema gate = object()
                      .required("id", str())
                      .required("stageId", str())
                      .required("featureId", str())
                      .required("environmentId", str());
    return with_canary_gate_settings(std::move(gate))
        .required("createdAt", date_time())
        .required("updatedAt", date_time());
  }
};

struct CanaryVariantSnapshotResponse {
  // `sampleSize` must be present even when `value` is null or missing.
  static Schema schema() {
    return object()
        .required("variant", str())
        .required("sampleSize", i64())
        .optional("value", nullable(f64()));
  }
};

struct CanaryAnalysisResponse {
  // `regressionPct` and `rollbackError` may be absent or null, so a reader must handle both;
  // `passed`, `reason` and `rollbackTriggered` are there in each answer that fits.
  static Schema schema() {
    return object()
        .required("gateId", str())
        .required("featureId", str())
        .required("metricKey", str())
        .required("passed", boolean())
        .required("reason", str())
        // Two properties of one snapshot component: the collector names it twice.
        .required("baseline", ref("CanaryVariantSnapshotResponse"))
        .required("canary", ref("CanaryVariantSnapshotResponse"))
        .optional("regressionPct", nullable(f64()))
        .required("thresholdPct", f64())
        .required("rollbackTriggered", boolean())
        .optional("rollbackError", nullable(str()))
        .required("evaluatedAt", date_time());
  }
};

// Each row pairs a component name with the function that builds its schema, so nothing is built
// until that function is called. The names are plain strings, as they are in ref(): renaming a
// component means changing its row and each reference to it, since the compiler checks neither.
std::span<const Component> activity_audit_tracking_canary_table() {
  static const Component table[] = {
      {"ActivityEntityDetailsResponse", &ActivityEntityDetailsResponse::schema},
      {"ActivityLogResponse", &ActivityLogResponse::schema},
      {"ActivityLogPageResponse", &ActivityLogPageResponse::schema},
      {"AuditEventsPage", &AuditEventsPage::schema},
      {"AuditEventV1", &AuditEventV1::schema},
      {"AuditActor", &AuditActor::schema},
      {"AuditTarget", &AuditTarget::schema},
      {"AuditSource", &AuditSource::schema},
      {"Category", &Category::schema},
      {"Outcome", &Outcome::schema},
      {"AuditSchemaResponse", &AuditSchemaResponse::schema},
      {"AuditSchemaType", &AuditSchemaType::schema},
      {"SystemMetricsResponse", &SystemMetricsResponse::schema},
      {"TrackMetricsResponse", &TrackMetricsResponse::schema},
      {"TrackMetricEventRequest", &TrackMetricEventRequest::schema},
      {"TrackMetricsRequest", &TrackMetricsRequest::schema},
      {"TrackMetricsWithTokenRequest", &TrackMetricsWithTokenRequest::schema},
      {"CanaryDirection", &CanaryDirection::schema},
      {"CanaryGateConfigRequest", &CanaryGateConfigRequest::schema},
      {"SetCanaryGatesRequest", &SetCanaryGatesRequest::schema},
      {"AnalyzeCanaryGateRequest", &AnalyzeCanaryGateRequest::schema},
      {"CanaryGateResponse", &CanaryGateResponse::schema},
      {"CanaryVariantSnapshotResponse", &CanaryVariantSnapshotResponse::schema},
      {"CanaryAnalysisResponse", &CanaryAnalysisResponse::schema},
  };
  // The returned span only points at the table, which must stay static to outlive the call. Its
  // length comes from the array, so a new row needs no count to be updated.
  return table;
}

}  // namespace quorvel::openapi
