/*
 * Pins the OpenAPI schemas of the pipeline, feature, rollout template, system client and
 * evaluation components against expected text written out by hand. Tests name a component by
 * string, and the probe helpers look up its schema and compare it. Some components are compared as
 * one whole serialisation. The others are split into a list of property names, a list of required
 * names and the exact text of selected properties. The last test checks which further components
 * each one pulls in, since a `$ref` needs its target in the document too. The tests share no
 * fixture, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "openapi/components.hpp"
#include "unit/openapi/component_probe.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::openapi::pipelines_features_evaluation_test {
namespace {

using namespace probe;

// The serialisations that the system client Parts give whole.
TEST(PipelinesFeaturesEvaluationSchemaTest, SystemClientSchemasWhole) {
  // A local table of component name and expected text. The unnamed type is enough because nothing
  // outside this test uses it, and a new case is one more row.
  const struct {
    const char* component;
    // The text must match byte for byte, with no spaces, `required` ahead of `properties`, and
    // property names sorted. In `SystemClientTokenResponse`, seven of the nine properties are
    // required; the two left out, `lastUsedAt` and `revokedAt`, are also the two whose type admits
    // null. The two request bodies here have no `required` key at all, because an empty list is
    // not written.
    const char* json;
  } cases[] = {
      {"SystemClientsResponse",
       R"({"type":"object","required":["items","meta"],"properties":{"items":{"type":"array","items":{"$ref":"#/components/schemas/SystemClientResponse"}},"meta":{"$ref":"#/components/schemas/PageMeta"}}})"},
      {"UpdateSystemClientRequest",
       R"({"type":"object","properties":{"description":{"type":["string","null"]},"enabled":{"type":["boolean","null"]},"expiresAt":{"type":["string","null"],"format":"date-time"},"name":{"type":["string","null"]}}})"},
      {"SystemClientTokenResponse",
       R"({"type":"object","required":["id","systemClientId","name","scopes","expiresAt","createdAt","isRevoked"],"properties":{"createdAt":{"type":"string","format":"date-time"},"expiresAt":{"type":"string","format":"date-time"},"id":{"type":"string"},"isRevoked":{"type":"boolean"},"lastUsedAt":{"type":["string","null"],"format":"date-time"},"name":{"type":"string"},"revokedAt":{"type":["string","null"],"format":"date-time"},"scopes":{"type":"array","items":{"type":"string"}},"systemClientId":{"type":"string"}}})"},
      {"CreateSystemClientTokenRequest",
       R"({"type":"object","properties":{"expiresAt":{"type":["string","null"],"format":"date-time"},"name":{"type":["string","null"]},"scopes":{"type":["array","null"],"items":{"type":"string"}}}})"},
      {"SystemClientTokensResponse",
       R"({"type":"object","required":["items"],"properties":{"items":{"type":"array","items":{"$ref":"#/components/schemas/SystemClientTokenResponse"}}}})"},
      {"SystemClientWithTokenResponse",
       R"({"type":"object","required":["systemClient","tokenMeta","token"],"properties":{"systemClient":{"$ref":"#/components/schemas/SystemClientResponse"},"token":{"type":"string"},"tokenMeta":{"$ref":"#/components/schemas/SystemClientTokenResponse"}}})"},
  };
  // EXPECT rather than ASSERT, so one changed component does not hide the rest. The streamed name
  // tells which row failed, as the loop gives each row the same source line.
  for (const auto& c : cases) EXPECT_EQ(dump_of(c.component), c.json) << c.component;
}

// Two orders are checked because they come from different places: property names are sorted by
// byte value, while `required` follows the order in which the type declares its fields. In
// `FeatureResponse` the evaluation counts sort as 30d, 7d, 90d, since '3' is below '7' and '7'
// below '9', yet `required` lists them as 7d, 30d, 90d.
TEST(PipelinesFeaturesEvaluationSchemaTest, PropertiesInByteOrderRequiredInDeclarationOrder) {
  // Each row holds the component, then its property names, then its required names. Keep the first
  // list sorted and the second in declaration order when a field is added. A name in the first
  // list but not in the second is optional: `EvaluateRequest` has five properties and requires
  // three, which leaves `context` and `teamId` optional. For `PipelineResponse` both lists hold
  // the same six names, `active` coming first when sorted and `id` first as declared.
  expect_shapes({
      {"FeatureResponse",
       {"archivedAt", "cleanupReason", "createdAt", "dependencies", "deprecatedAt",
        "deprecationNotice", "description", "emergencyOverrideActorId",
        "emergencyOverrideAppliedAt", "emergencyOverrideExpiresAt", "emergencyOverrideReason",
        "enabled", "evaluationCount30d", "evaluationCount7d", "evaluationCount90d", "expiresAt",
        "featureType", "flagKind", "flagKindConfidence", "flagKindSource", "id", "isStale", "key",
        "killSwitchActivatedAt", "killSwitchEnabled", "lastEvaluatedAt", "lifecycleStage", "owner",
        "pendingApprovalRequestId", "purpose", "referenceUrl", "relationships",
        "rollbackScheduledAt", "stages", "staleReasons", "tags", "teamId", "variants"},
       {"id", "key", "featureType", "enabled", "createdAt", "killSwitchEnabled", "lifecycleStage",
        "tags", "evaluationCount7d", "evaluationCount30d", "evaluationCount90d", "isStale",
        "staleReasons", "dependencies", "teamId"}},
      {"PipelineResponse",
       {"active", "id", "name", "relationships", "stages", "teamId"},
       {"id", "name", "active", "teamId", "stages", "relationships"}},
      {"UpdatePipelineRequest",
       {"active", "name", "relationships", "stages"},
       {"stages", "relationships"}},
      {"PipelineRelationshipResponse", {"sourceId", "targetId"}, {"sourceId", "targetId"}},
      {"FeatureStageResponse",
       {"environment", "id", "orderIndex", "position", "status"},
       {"id", "environment", "orderIndex", "position", "status"}},
      {"FeatureVariantResponse",
       {"control", "createdAt", "description", "featureId", "id", "updatedAt", "value",
        "valueType"},
       {"id", "featureId", "control", "value", "valueType", "createdAt", "updatedAt"}},
      {"FeatureVersionResponse",
       {"actorId", "actorName", "changeSummary", "createdAt", "featureId", "id", "snapshot",
        "source", "versionNumber"},
       {"id", "featureId", "versionNumber", "snapshot", "changeSummary", "source", "createdAt"}},
      {"FeatureVersionDiffEntryResponse",
       {"after", "before", "changeType", "path"},
       {"path", "changeType"}},
      {"RolloutTemplateResponse",
       {"createdAt", "description", "id", "isSystem", "name", "teamId", "templateType",
        "updatedAt", "variables"},
       {"id", "name", "templateType", "isSystem", "variables"}},
      {"RolloutTemplateConfig",
       {"relationships", "stages", "variables"},
       {"stages", "relationships"}},
      {"RolloutTemplatePreviewResponse",
       {"relationships", "stages", "templateId", "templateName", "templateType",
        "validationErrors", "variables"},
       {"templateId", "templateName", "templateType", "stages", "relationships", "variables",
        "validationErrors"}},
      {"SystemClientResponse",
       {"createdAt", "description", "enabled", "expiresAt", "id", "lastUsedAt", "name", "teamId",
        "updatedAt"},
       {"id", "teamId", "name", "enabled", "expiresAt", "createdAt", "updatedAt"}},
      {"CreateSystemClientRequest",
       {"description", "enabled", "expiresAt", "name", "scopes", "tokenName"},
       {"name", "expiresAt"}},
      {"OfrepStatusResponse",
       {"authentication", "capabilities", "examples", "generatedAt", "grpcEvaluation",
        "metricsIngestUrl", "restEvaluateUrl", "status", "supportedEvaluationTypes"},
       {"status", "generatedAt", "restEvaluateUrl", "metricsIngestUrl", "grpcEvaluation",
        "authentication", "supportedEvaluationTypes", "capabilities", "examples"}},
      {"EvaluateRequest",
       {"context", "environmentId", "featureKey", "targetingKey", "teamId"},
       {"featureKey", "environmentId", "targetingKey"}},
      {"EvaluateResponse",
       {"errorCode", "flagKey", "reason", "value", "variant"},
       {"flagKey", "value", "reason"}},
  });
}

// Covers the ways a property can be written, and above all how null is admitted. An inline type
// gets a pair such as `["string","null"]`. A reference has no `type` of its own to extend, so it
// is wrapped in a `oneOf` whose first branch is null. A property that takes any value is `{}`,
// which admits null already.
TEST(PipelinesFeaturesEvaluationSchemaTest, PropertyForms) {
  // The same target can be referenced in both forms. `variables` is nullable in
  // `RolloutTemplateConfig`, where it is not required, and a bare reference in
  // `RolloutTemplateResponse`, where it is. Optional does not imply nullable either: `context` of
  // `EvaluateRequest` may be left out, but its type is plain `object`. `generatedAt` of
  // `OfrepStatusResponse` is a string without the `date-time` format that the other timestamps
  // here carry.
  expect_properties({
      {"FeatureResponse", "featureType", R"({"$ref":"#/components/schemas/FeatureType"})"},
      {"FeatureResponse", "flagKind",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/FlagKind"}]})"},
      {"FeatureResponse", "flagKindConfidence",
       R"({"type":["number","null"],"format":"float","description":"Set only when the source is `ai`."})"},
      {"FeatureResponse", "relationships",
       R"({"type":["array","null"],"items":{"$ref":"#/components/schemas/FeatureRelationshipResponse"}})"},
      {"FeatureResponse", "killSwitchActivatedAt",
       R"({"type":["string","null"],"format":"date-time"})"},
      {"FeatureResponse", "referenceUrl", R"({"type":["string","null"]})"},
      {"FeatureVariantResponse", "value", R"({})"},
      {"FeatureVersionResponse", "snapshot", R"({})"},
      {"FeatureVersionDiffEntryResponse", "before", R"({})"},
      {"RolloutTemplateVariables", "percentages",
       R"({"type":["array","null"],"items":{"type":"integer","format":"int32"}})"},
      {"RolloutTemplateConfig", "variables",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/RolloutTemplateVariables"}]})"},
      {"RolloutTemplateResponse", "variables",
       R"({"$ref":"#/components/schemas/RolloutTemplateVariables"})"},
      {"RolloutTemplateResponse", "createdAt", R"({"type":["string","null"],"format":"date-time"})"},
      {"EvaluateRequest", "context",
       R"({"type":"object","additionalProperties":{"$ref":"#/components/schemas/Value"},"propertyNames":{"type":"string"}})"},
      {"EvaluateResponse", "value", R"({"$ref":"#/components/schemas/Value"})"},
      {"OfrepStatusResponse", "generatedAt", R"({"type":"string"})"},
      {"OfrepStatusResponse", "capabilities",
       R"({"type":"array","items":{"$ref":"#/components/schemas/CompatibilityCapability"}})"},
  });
  // `Value` is a named component without any constraint. Properties that use it still write a
  // `$ref`, unlike the inline `{}` of `snapshot`, so it counts as a nested component in the
  // collector test below.
  EXPECT_EQ(dump_of("Value"), "{}");
}

// The three names must stay identical in content. A field, format or description added to only one
// of them fails here.
TEST(PipelinesFeaturesEvaluationSchemaTest, OneRelationshipRecordUnderThreeNames) {
  // Kept in a variable so that the text is spelled out once and the two other names are compared
  // with what was really produced.
  const auto record = dump_of("PipelineRelationshipResponse");
  // Only this comparison fixes the content itself; the two after it prove no more than equality
  // with it.
  EXPECT_EQ(record,
            R"({"type":"object","required":["sourceId","targetId"],"properties":{"sourceId":)"
            R"({"type":"integer","format":"int32"},"targetId":{"type":"integer","format":"int32"}}})");
  EXPECT_EQ(dump_of("CreateRelationshipRequest"), record);
  EXPECT_EQ(dump_of("FeatureRelationshipResponse"), record);
}

// A list item extends the feature by reference instead of repeating its properties: `allOf` holds
// the `$ref` to the base and an object with the item's own property.
TEST(PipelinesFeaturesEvaluationSchemaTest, FlattenedBaseOfAListItem) {
  // The description stands beside `allOf` and so belongs to the item, not to the base or the added
  // object. The literals are raw, so `\n` in them is a backslash and an n, which is how JSON
  // writes a line feed. Adjacent literals are joined without a gap, so a space at a break must be
  // inside one of them.
  EXPECT_EQ(dump_of("FeatureListItemResponse"),
            R"({"allOf":[{"$ref":"#/components/schemas/FeatureResponse"},{"type":"object",)"
            R"("properties":{"codeRefCount":{"type":["integer","null"],"format":"int64",)"
            R"("description":"References on default branches; `null` when the team has no )"
            R"(scanned\nrepository."}}}],"description":"A feature of a list. The team feature )"
            R"(list adds `codeRefCount`; other lists\nleave it out."})");
}

// Expects for each component the further components reached from it, directly or through another
// one. The component itself is not in its own list.
TEST(PipelinesFeaturesEvaluationSchemaTest, Collectors) {
  // The first seven are what a feature refers to itself. The last two come from one level down:
  // `EnvironmentResponse` through the stage and `VariantValueType` through the variant, as their
  // own rows below show.
  const Names feature_nested = {"FeatureType",         "LifecycleStage",
                                "FlagKind",            "FlagKindSource",
                                "FeatureRelationshipResponse", "FeatureStageResponse",
                                "FeatureVariantResponse",      "EnvironmentResponse",
                                "VariantValueType"};
  // The item's only direct reference is its flattened base; everything else comes through that
  // base, which makes 1 + 9 = 10 names.
  Names list_item = {"FeatureResponse"};
  list_item.insert(list_item.end(), feature_nested.begin(), feature_nested.end());
  // The list response puts its own two references first and then the ten names of the item, 12 in
  // all. Building the lists on each other means a new component nested in a feature is entered
  // once, in `feature_nested`.
  Names features = {"FeatureListItemResponse", "PageMeta"};
  features.insert(features.end(), list_item.begin(), list_item.end());

  // Direct references stand ahead of the ones they lead to: `PipelinesResponse` names `PageMeta`
  // before the stage and relationship that come through `PipelineResponse`. An empty list says
  // that the component refers to no other, as with `CreateStageRequest`.
  expect_collectors({
      {"PipelineResponse",
       {"PipelineStageResponse", "PipelineRelationshipResponse", "EnvironmentResponse"}},
      {"PipelinesResponse",
       {"PipelineResponse", "PageMeta", "PipelineStageResponse", "PipelineRelationshipResponse",
        "EnvironmentResponse"}},
      {"PipelineStageResponse", {"EnvironmentResponse"}},
      {"CreatePipelineRequest", {"CreateStageRequest", "CreateRelationshipRequest"}},
      {"UpdatePipelineRequest", {"CreateStageRequest", "CreateRelationshipRequest"}},
      {"CreateStageRequest", {}},
      {"FeatureStageResponse", {"EnvironmentResponse"}},
      {"FeatureVariantResponse", {"VariantValueType"}},
      {"FeatureResponse", feature_nested},
      {"FeatureListItemResponse", list_item},
      {"FeaturesResponse", features},
      {"FeatureVersionResponse", {"FeatureVersionDiffEntryResponse"}},
      {"FeatureVersionDiffResponse", {"FeatureVersionDiffEntryResponse"}},
      {"FeatureVersionsResponse",
       {"FeatureVersionResponse", "PageMeta", "FeatureVersionDiffEntryResponse"}},
      {"RolloutTemplateConfig",
       {"CreateFeatureStageRequest", "CreateRelationshipRequest", "RolloutTemplateVariables"}},
      {"RolloutTemplateResponse", {"RolloutTemplateVariables"}},
      {"RolloutTemplatesResponse",
       {"RolloutTemplateResponse", "PageMeta", "RolloutTemplateVariables"}},
      {"CreateRolloutTemplateRequest",
       {"RolloutTemplateConfig", "CreateFeatureStageRequest", "CreateRelationshipRequest",
        "RolloutTemplateVariables"}},
      {"RolloutTemplatePreviewRequest", {"RolloutTemplateVariables"}},
      {"RolloutTemplatePreviewResponse",
       {"CreateFeatureStageRequest", "CreateRelationshipRequest", "RolloutTemplateVariables"}},
      {"SystemClientResponse", {}},
      {"SystemClientsResponse", {"SystemClientResponse", "PageMeta"}},
      {"SystemClientTokensResponse", {"SystemClientTokenResponse"}},
      {"SystemClientWithTokenResponse", {"SystemClientResponse", "SystemClientTokenResponse"}},
      {"OfrepStatusResponse", {"CompatibilityCapability"}},
      {"EvaluateRequest", {"Value"}},
      {"EvaluateResponse", {"Value"}},
  });
}

}  // namespace
}  // namespace quorvel::openapi::pipelines_features_evaluation_test
