#include <gtest/gtest.h>

#include "openapi/components.hpp"
#include "unit/openapi/component_probe.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::openapi::feature_requests_jira_test {
namespace {

using namespace probe;

TEST(FeatureRequestsJiraSchemaTest, VocabularyIsTypeAndEnumAlone) {
  EXPECT_EQ(dump_of("FeatureType"), R"({"type":"string","enum":["SIMPLE","CONTEXTUAL"]})");
  EXPECT_EQ(dump_of("LifecycleStage"),
            R"({"type":"string","enum":["DRAFT","ACTIVE","DEPRECATED","ARCHIVED"]})");
  EXPECT_EQ(dump_of("VariantValueType"),
            R"({"type":"string","enum":["STRING","NUMBER","BOOLEAN","JSON"]})");
}

TEST(FeatureRequestsJiraSchemaTest, PropertiesInByteOrderRequiredInDeclarationOrder) {
  expect_shapes({
      {"CreateFeatureRequest",
       {"cleanupReason", "dependencies", "description", "enabled", "expiresAt", "featureType",
        "flagKind", "key", "lifecycleStage", "owner", "purpose", "referenceUrl", "relationships",
        "stages", "tags", "variants"},
       {"key", "featureType", "dependencies", "relationships", "stages"}},
      {"CreateFeatureStageRequest",
       {"bucketingKey", "environmentId", "id", "orderIndex", "position"},
       {"environmentId", "orderIndex", "position"}},
      {"CreateFeatureVariantRequest",
       {"control", "description", "value", "valueType"},
       {"control", "value", "valueType"}},
  });
}

TEST(FeatureRequestsJiraSchemaTest, PropertyForms) {
  expect_properties({
      {"CreateFeatureRequest", "featureType", R"({"$ref":"#/components/schemas/FeatureType"})"},
      {"CreateFeatureRequest", "lifecycleStage",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/LifecycleStage"}]})"},
      {"CreateFeatureRequest", "variants",
       R"({"type":["array","null"],"items":{"$ref":"#/components/schemas/CreateFeatureVariantRequest"}})"},
      {"CreateFeatureRequest", "dependencies", R"({"type":"array","items":{"type":"string"}})"},
      {"CreateFeatureVariantRequest", "value", R"({})"},
      {"CreateFeatureStageRequest", "id",
       R"({"type":["string","null"],"description":"The stored stage to keep. Without it, an )"
       R"(update keeps the stored stage of\nthe same environment; with neither, the stage is )"
       R"(new and not deployed."})"},
  });
}

TEST(FeatureRequestsJiraSchemaTest, Collectors) {
  const Names feature_body = {"FeatureType",
                              "LifecycleStage",
                              "FlagKind",
                              "CreateRelationshipRequest",
                              "CreateFeatureStageRequest",
                              "CreateFeatureVariantRequest",
                              "VariantValueType"};
  expect_collectors({
      {"FeatureType", {}},
      {"CreateFeatureRequest", feature_body},
      {"CreateFeatureStageRequest", {}},
      {"CreateFeatureVariantRequest", {"VariantValueType"}},
  });
}

}  // namespace
}  // namespace quorvel::openapi::feature_requests_jira_test
