// Components of pipelines and the relationship record, of flags with their stages, variants,
// lists and versions, of rollout templates, of system clients and their tokens, and of the REST
// evaluation with its status page.
#include "openapi/schemas/tables.hpp"

namespace quorvel::openapi {

// Pipelines.

struct PipelineResponse {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("name", str())
        .required("active", boolean())
        .required("teamId", str())
        .required("stages", array_of(ref("PipelineStageResponse")))
        .required("relationships", array_of(ref("PipelineRelationshipResponse")));
  }
};

struct PipelinesResponse {
  // `page_of` takes the component name of the item rather than a schema, so the string must match
  // the item's entry in the table below.
  static Schema schema() { return page_of("PipelineResponse"); }
};

struct PipelineStageResponse {
  // An answer carries the environment as an object, whereas `CreateStageRequest` sends just its
  // id. The two stage shapes are therefore not interchangeable: a client cannot send back a stage
  // as it received it.
  static Schema schema() {
    return object()
        .required("id", str())
        .required("environment", ref("EnvironmentResponse"))
        .required("orderIndex", i32())
        .required("position", str());
  }
};

// The relationship record: one schema that the document lists under three names, each
// reference using the name of its context.
struct PipelineRelationshipResponse {
  // Both ends are 32-bit integers, whereas a stage's `id` is a string; the integer a stage carries
  // is `orderIndex`. Since the three names share this function, a property added here appears in
  // the create body, the pipeline answer and the flag answer at once.
  static Schema schema() { return object().required("sourceId", i32()).required("targetId", i32()); }
};

struct CreatePipelineRequest {
  // There is no `active` here, although the answer requires it and the update body can set it.
  // `stages` and `relationships` have to be present even when they are empty arrays, as the schema
  // sets no minimum length.
  static Schema schema() {
    return object()
        .required("name", str())
        .required("stages", array_of(ref("CreateStageRequest")))
        .required("relationships", array_of(ref("CreateRelationshipRequest")));
  }
};

struct UpdatePipelineRequest {
  // `name` and `active` may be left out, but both lists are required: a body holding just a new
  // name does not fit, so a rename has to send the stages and relationships along. The stages use
  // the create shape, which has no `id`, so an entry cannot point to a stored stage by its id.
  static Schema schema() {
    return object()
        .optional("name", nullable(str()))
        .optional("active", nullable(boolean()))
        .required("stages", array_of(ref("CreateStageRequest")))
        .required("relationships", array_of(ref("CreateRelationshipRequest")));
  }
};

struct CreateStageRequest {
  static Schema schema() {
    return object()
        .required("environmentId", str())
        .required("orderIndex", i32())
        .required("position", str());
  }
};

// A flag's stages and variants.

struct FeatureStageResponse {
  // Repeats the four properties of `PipelineStageResponse` and adds `status`. They are written out
  // rather than shared, so a change to one shape does not reach the other.
  static Schema schema() {
    return object()
        .required("id", str())
        .required("environment", ref("EnvironmentResponse"))
        .required("orderIndex", i32())
        .required("position", str())
        .required("status", str());
  }
};

struct FeatureVariantResponse {
  // `value` is typed `any()`, and the schema does not bind it to `valueType`. A reader has to look
  // at `valueType` to know how to treat the value.
  static Schema schema() {
    return object()
        .required("id", str())
        .required("featureId", str())
        .required("control", str())
        .required("value", any())
        .required("valueType", ref("VariantValueType"))
        .optional("description", nullable(str()))
        .required("createdAt", date_time())
        .required("updatedAt", date_time());
  }
};

// The whole flag.

struct FeatureResponse {
  // The string lists `tags`, `staleReasons` and `dependencies` are required, so a flag without
  // entries sends empty arrays. `relationships`, `stages` and `variants` are different: they may
  // be absent or null, and a reader must not take that for an empty list.
  // `FeatureListItemResponse` builds on this schema by name, so a property added here belongs to
  // list items as well.
  static Schema schema() {
    return object()
        .required("id", str())
        .required("key", str())
        .optional("description", nullable(str()))
        .required("featureType", ref("FeatureType"))
        .required("enabled", boolean())
        .required("createdAt", date_time())
        .required("killSwitchEnabled", boolean())
        .optional("killSwitchActivatedAt", nullable(date_time()))
        .optional("rollbackScheduledAt", nullable(date_time()))
        .optional("emergencyOverrideReason", nullable(str()))
        .optional("emergencyOverrideExpiresAt", nullable(date_time()))
        .optional("emergencyOverrideActorId", nullable(str()))
        .optional("emergencyOverrideAppliedAt", nullable(date_time()))
        .required("lifecycleStage", ref("LifecycleStage"))
        .optional("owner", nullable(str()))
        .optional("purpose", nullable(str()))
        .optional("referenceUrl", nullable(str()))
        .optional("expiresAt", nullable(date_time()))
        .optional("cleanupReason", nullable(str()))
        .required("tags", array_of(str()))
        .optional("archivedAt", nullable(date_time()))
        .optional("deprecatedAt", nullable(date_time()))
        .optional("deprecationNotice", nullable(str()))
        .optional("lastEvaluatedAt", nullable(date_time()))
        .required("evaluationCount7d", i64())
        .required("evaluationCount30d", i64())
        .required("evaluationCount90d", i64())
        .required("isStale", boolean())
        .required("staleReasons", array_of(str()))
        .required("dependencies", array_of(str()))
        .required("teamId", str())
        .optional("pendingApprovalRequestId", nullable(str()))
        .optional("flagKind", ref_or_null("FlagKind"))
        .optional("flagKindSource", ref_or_null("FlagKindSource"))
        .optional("flagKindConfidence",
                  nullable(f32()).describe("Set only when the source is `ai`."))
        .optional("relationships", nullable(array_of(ref("FeatureRelationshipResponse"))))
        .optional("stages", nullable(array_of(ref("FeatureStageResponse"))))
        .optional("variants", nullable(array_of(ref("FeatureVariantResponse"))));
  }
};

// Flag lists.

struct FeaturesResponse {
  static Schema schema() { return page_of("FeatureListItemResponse"); }
};

struct FeatureListItemResponse {
  // Just the extra property is spelled out; the rest comes from `FeatureResponse`. `codeRefCount`
  // has three states: a number such as 12 is a count, null says that no repository has been
  // scanned, and an absent key says that this list does not report it.
  static Schema schema() {
    return flattened("FeatureResponse",
                     object().optional(
                         "codeRefCount",
                         nullable(i64()).describe(
                             "References on default branches; `null` when the team has no "
                             "scanned\nrepository.")))
        .describe(
            "A feature of a list. The team feature list adds `codeRefCount`; other lists\n"
            "leave it out.");
  }
};

// Flag versions.

struct FeatureVersionResponse {
  // `changeSummary` uses the same entry shape as `FeatureVersionDiffResponse`, so changing that
  // entry alters both answers. `snapshot` is untyped here, and its inner layout is not part of
  // this schema.
  static Schema schema() {
    return object()
        .required("id", str())
        .required("featureId", str())
        .required("versionNumber", i32())
        .required("snapshot", any())
        .required("changeSummary", array_of(ref("FeatureVersionDiffEntryResponse")))
        .optional("actorId", nullable(str()))
        .optional("actorName", nullable(str()))
        .required("source", str())
        .required("createdAt", date_time());
  }
};

struct FeatureVersionsResponse {
  static Schema schema() { return page_of("FeatureVersionResponse"); }
};

struct FeatureVersionDiffResponse {
  static Schema schema() {
    return object()
        .required("versionId", str())
        .required("versionNumber", i32())
        .required("entries", array_of(ref("FeatureVersionDiffEntryResponse")));
  }
};

struct FeatureVersionDiffEntryResponse {
  // `before` and `after` are optional but not wrapped in `nullable`, because `any()` already
  // admits null. A side that is absent can thus be told from a side whose value is null, for
  // example when a path exists on one side only.
  static Schema schema() {
    return object()
        .required("path", str())
        .required("changeType", str())
        .optional("before", any())
        .optional("after", any());
  }
};

// Rollout templates.

struct RolloutTemplateVariables {
  // `environmentIds` is the one required property, so wherever a variables object is sent it has
  // to be there. The schema does not tie the length of `percentages` to the number of
  // environments: two ids with three percentages still fit the shape.
  static Schema schema() {
    return object()
        .required("environmentIds", array_of(str()))
        .optional("percentages", nullable(array_of(i32())))
        .optional("approvalRequired", nullable(boolean()))
        .optional("metricGate", nullable(str()))
        .optional("schedule", nullable(str()));
  }
};

struct RolloutTemplateConfig {
  // `variables` may be absent or null here, whereas the template answer and both preview bodies
  // require it.
  static Schema schema() {
    return object()
        .required("stages", array_of(ref("CreateFeatureStageRequest")))
        .required("relationships", array_of(ref("CreateRelationshipRequest")))
        .optional("variables", ref_or_null("RolloutTemplateVariables"));
  }
};

struct RolloutTemplateResponse {
  // The answer returns the variables but not the stages and relationships that the create body
  // sends inside `config`; the preview answer has those. `teamId` and both time stamps may be null
  // or absent, so a reader cannot rely on a template having them.
  static Schema schema() {
    return object()
        .required("id", str())
        .optional("teamId", nullable(str()))
        .required("name", str())
        .optional("description", nullable(str()))
        .required("templateType", str())
        .required("isSystem", boolean())
        .required("variables", ref("RolloutTemplateVariables"))
        .optional("createdAt", nullable(date_time()))
        .optional("updatedAt", nullable(date_time()));
  }
};

struct RolloutTemplatesResponse {
  static Schema schema() { return page_of("RolloutTemplateResponse"); }
};

struct CreateRolloutTemplateRequest {
  static Schema schema() {
    return object()
        .required("name", str())
        .optional("description", nullable(str()))
        .optional("templateType", nullable(str()))
        .required("config", ref("RolloutTemplateConfig"));
  }
};

struct RolloutTemplatePreviewRequest {
  // Both ways of naming a template are optional, and the schema does not say that one must be
  // given: a body with just `variables` fits the shape.
  static Schema schema() {
    return object()
        .optional("templateId", nullable(str()))
        .optional("templateType", nullable(str()))
        .required("variables", ref("RolloutTemplateVariables"));
  }
};

struct RolloutTemplatePreviewResponse {
  // `validationErrors` is required, so a preview with no problems carries an empty array. A client
  // has to look at it even after a successful answer, since problems are reported beside the
  // stages. Those stages have the create shape and not that of a flag's stored stages.
  static Schema schema() {
    return object()
        .required("templateId", str())
        .required("templateName", str())
        .required("templateType", str())
        .required("stages", array_of(ref("CreateFeatureStageRequest")))
        .required("relationships", array_of(ref("CreateRelationshipRequest")))
        .required("variables", ref("RolloutTemplateVariables"))
        .required("validationErrors", array_of(str()));
  }
};

// System clients and their tokens.

struct SystemClientResponse {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("teamId", str())
        .required("name", str())
        .optional("description", nullable(str()))
        .required("enabled", boolean())
        .required("expiresAt", date_time())
        .required("createdAt", date_time())
        .required("updatedAt", date_time())
        .optional("lastUsedAt", nullable(date_time()));
  }
};

struct SystemClientsResponse {
  static Schema schema() { return page_of("SystemClientResponse"); }
};

struct CreateSystemClientRequest {
  // `expiresAt` is mandatory for the client, whereas `CreateSystemClientTokenRequest` lets a token
  // leave it out. `tokenName` and `scopes` concern a token and not the client:
  // `SystemClientResponse` has neither of them.
  static Schema schema() {
    return object()
        .required("name", str())
        .optional("description", nullable(str()))
        .optional("enabled", nullable(boolean()))
        .required("expiresAt", date_time())
        .optional("tokenName", nullable(str()))
        .optional("scopes", nullable(array_of(str())));
  }
};

struct UpdateSystemClientRequest {
  // Each property may be absent or null, so an empty object fits. The schema does not say whether
  // null clears a field or leaves it alone. `tokenName` and `scopes` are not accepted here.
  static Schema schema() {
    return object()
        .optional("name", nullable(str()))
        .optional("description", nullable(str()))
        .optional("enabled", nullable(boolean()))
        .optional("expiresAt", nullable(date_time()));
  }
};

struct CreateSystemClientTokenRequest {
  // A token may be requested with an empty object, yet `SystemClientTokenResponse` requires
  // `name`, `scopes` and `expiresAt`. Values for them therefore have to be settled before the
  // token is described in an answer.
  static Schema schema() {
    return object()
        .optional("name", nullable(str()))
        .optional("scopes", nullable(array_of(str())))
        .optional("expiresAt", nullable(date_time()));
  }
};

// A token by its metadata alone: neither the token nor a digest of it.
struct SystemClientTokenResponse {
  // `isRevoked` is required while `revokedAt` may be absent or null, so the flag is the field to
  // test. The schema does not link the two, nor does it relate either of them to `expiresAt`.
  static Schema schema() {
    return object()
        .required("id", str())
        .required("systemClientId", str())
        .required("name", str())
        .required("scopes", array_of(str()))
        .required("expiresAt", date_time())
        .required("createdAt", date_time())
        .optional("revokedAt", nullable(date_time()))
        .required("isRevoked", boolean())
        .optional("lastUsedAt", nullable(date_time()));
  }
};

struct SystemClientTokensResponse {
  // A bare `items` object, not built with `page_of` as the list of clients is.
  static Schema schema() {
    return object().required("items", array_of(ref("SystemClientTokenResponse")));
  }
};

struct SystemClientWithTokenResponse {
  // The one shape in this table with a field for the token itself, kept apart from `tokenMeta`.
  // Keep it out of `SystemClientTokenResponse`: that schema also serves the token list, which
  // would then expose it.
  static Schema schema() {
    return object()
        .required("systemClient", ref("SystemClientResponse"))
        .required("tokenMeta", ref("SystemClientTokenResponse"))
        .required("token", str());
  }
};

// The REST evaluation and its status page.

struct OfrepStatusResponse {
  static Schema schema() {
    return object()
        .required("status", str())
        // A time stamp, written without the date-time format.
        .required("generatedAt", str())
        .required("restEvaluateUrl", str())
        .required("metricsIngestUrl", str())
        .required("grpcEvaluation", str())
        .required("authentication", array_of(str()))
        .required("supportedEvaluationTypes", array_of(str()))
        .required("capabilities", array_of(ref("CompatibilityCapability")))
        .required("examples", array_of(str()));
  }
};

struct EvaluateRequest {
  // `context` may be left out but is not marked nullable, unlike `teamId`. Its keys are free and
  // each value refers to `Value`, so strings, numbers and nested objects all fit.
  static Schema schema() {
    return object()
        .optional("teamId", nullable(str()))
        .required("featureKey", str())
        .required("environmentId", str())
        .required("targetingKey", str())
        .optional("context", map_of(ref("Value")));
  }
};

struct EvaluateResponse {
  // `value` is required even when `errorCode` is set, so an error answer still needs the key. A
  // reader should check `errorCode` and `reason` before relying on the value.
  static Schema schema() {
    return object()
        .required("flagKey", str())
        .required("value", ref("Value"))
        .optional("variant", nullable(str()))
        .required("reason", str())
        .optional("errorCode", nullable(str()));
  }
};

struct Value {
  // Places no limit on the value. It is a component of its own so that the request's `context` and
  // the answer's `value` can refer to one name.
  static Schema schema() { return any(); }
};

// The static array keeps the returned span valid, and each entry holds a pointer, so a schema is
// built when its function is called. `PipelineRelationshipResponse::schema` stands under three
// names; dropping one would leave the references that use it without a target. The last entry
// names its fields because it also sets `declared`, which the others leave at its default.
// Designated fields must follow the order in which `Component` declares them.
std::span<const Component> pipelines_features_evaluation_table() {
  static const Component table[] = {
      {"PipelineResponse", &PipelineResponse::schema},
      {"PipelinesResponse", &PipelinesResponse::schema},
      {"PipelineStageResponse", &PipelineStageResponse::schema},
      {"PipelineRelationshipResponse", &PipelineRelationshipResponse::schema},
      {"CreateRelationshipRequest", &PipelineRelationshipResponse::schema},
      {"FeatureRelationshipResponse", &PipelineRelationshipResponse::schema},
      {"CreatePipelineRequest", &CreatePipelineRequest::schema},
      {"UpdatePipelineRequest", &UpdatePipelineRequest::schema},
      {"CreateStageRequest", &CreateStageRequest::schema},
      {"FeatureStageResponse", &FeatureStageResponse::schema},
      {"FeatureVariantResponse", &FeatureVariantResponse::schema},
      {"FeatureResponse", &FeatureResponse::schema},
      {"FeaturesResponse", &FeaturesResponse::schema},
      {"FeatureListItemResponse", &FeatureListItemResponse::schema},
      {"FeatureVersionResponse", &FeatureVersionResponse::schema},
      {"FeatureVersionsResponse", &FeatureVersionsResponse::schema},
      {"FeatureVersionDiffResponse", &FeatureVersionDiffResponse::schema},
      {"FeatureVersionDiffEntryResponse", &FeatureVersionDiffEntryResponse::schema},
      {"RolloutTemplateVariables", &RolloutTemplateVariables::schema},
      {"RolloutTemplateConfig", &RolloutTemplateConfig::schema},
      {"RolloutTemplateResponse", &RolloutTemplateResponse::schema},
      {"RolloutTemplatesResponse", &RolloutTemplatesResponse::schema},
      {"CreateRolloutTemplateRequest", &CreateRolloutTemplateRequest::schema},
      {"RolloutTemplatePreviewRequest", &RolloutTemplatePreviewRequest::schema},
      {"RolloutTemplatePreviewResponse", &RolloutTemplatePreviewResponse::schema},
      {"SystemClientResponse", &SystemClientResponse::schema},
      {"SystemClientsResponse", &SystemClientsResponse::schema},
      {"CreateSystemClientRequest", &CreateSystemClientRequest::schema},
      {"UpdateSystemClientRequest", &UpdateSystemClientRequest::schema},
      {"CreateSystemClientTokenRequest", &CreateSystemClientTokenRequest::schema},
      {"SystemClientTokenResponse", &SystemClientTokenResponse::schema},
      {"SystemClientTokensResponse", &SystemClientTokensResponse::schema},
      {"SystemClientWithTokenResponse", &SystemClientWithTokenResponse::schema},
      {"OfrepStatusResponse", &OfrepStatusResponse::schema},
      {"EvaluateRequest", &EvaluateRequest::schema},
      {"EvaluateResponse", &EvaluateResponse::schema},
      // The any value: only the collectors of the evaluation bodies bring it in.
      {.name = "Value", .schema = &Value::schema, .declared = false},
  };
  return table;
}

}  // namespace quorvel::openapi
