// Components of the flag vocabulary, of the bodies that create and change a flag, and of the
// Jira integration.
#include "openapi/schemas/tables.hpp"

namespace quorvel::openapi {

// The flag vocabulary, in the upper-case wire words.

struct FeatureType {
  static Schema schema() { return string_enum({"SIMPLE", "CONTEXTUAL"}); }
};

struct LifecycleStage {
  static Schema schema() { return string_enum({"DRAFT", "ACTIVE", "DEPRECATED", "ARCHIVED"}); }
};

struct VariantValueType {
  static Schema schema() { return string_enum({"STRING", "NUMBER", "BOOLEAN", "JSON"}); }
};

// Creating a flag.

struct CreateFeatureRequest {
  static Schema schema() {
    return object()
        .required("key", str())
        .optional("description", nullable(str()))
        .required("featureType", ref("FeatureType"))
        .optional("enabled", nullable(boolean()))
        .optional("lifecycleStage", ref_or_null("LifecycleStage"))
        .optional("owner", nullable(str()))
        .optional("purpose", nullable(str()))
        .optional("referenceUrl", nullable(str()))
        .optional("expiresAt", nullable(date_time()))
        .optional("cleanupReason", nullable(str()))
        .optional("tags", nullable(array_of(str())))
        .optional("flagKind", ref_or_null("FlagKind"))
        .required("dependencies", array_of(str()))
        .required("relationships", array_of(ref("CreateRelationshipRequest")))
        .required("stages", array_of(ref("CreateFeatureStageRequest")))
        .optional("variants", nullable(array_of(ref("CreateFeatureVariantRequest"))));
  }
};

struct CreateFeatureStageRequest {
  static Schema schema() {
    return object()
        .optional("id",
                  nullable(str()).describe(
                      "The stored stage to keep. Without it, an update keeps the stored stage "
                      "of\nthe same environment; with neither, the stage is new and not "
                      "deployed."))
        .required("environmentId", str())
        .required("orderIndex", i32())
        .required("position", str())
        .optional("bucketingKey", nullable(str()));
  }
};

struct CreateFeatureVariantRequest {
  static Schema schema() {
    return object()
        .required("control", str())
        .required("value", any())
        .required("valueType", ref("VariantValueType"))
        .optional("description", nullable(str()));
  }
};

std::span<const Component> feature_requests_jira_table() {
  static const Component table[] = {
      {"FeatureType", &FeatureType::schema},
      {"LifecycleStage", &LifecycleStage::schema},
      {"VariantValueType", &VariantValueType::schema},
      {"CreateFeatureRequest", &CreateFeatureRequest::schema},
      {"CreateFeatureStageRequest", &CreateFeatureStageRequest::schema},
      {"CreateFeatureVariantRequest", &CreateFeatureVariantRequest::schema},
  };
  return table;
}

}  // namespace quorvel::openapi
