// Components of the targeting criteria and their rule groups, sign-in by SSO code and device
// login, the signing-secret list, metric definitions, experiment analysis, evaluation analytics
// and the feature growth series.
#include "openapi/schemas/tables.hpp"

namespace quorvel::openapi {

// Shown as the description of secretPreview in JwtSecretResponse. The adjacent literals join into
// one string, so each \n is a line break in the published text. The example there,
// sha256:3f9a1c0b7d24, has the 12 digits promised here; change both together.
constexpr const char* kSecretPreviewText =
    "Fingerprint of the secret, never the secret itself: `sha256:` followed by\n"
    "the first 12 hex digits of the SHA-256 of the secret, or `unavailable` when\n"
    "the stored secret cannot be decrypted (`QUORVEL_ENCRYPTION_KEY` missing or\n"
    "different); such a secret signs and verifies no token.";

// The vocabularies of targeting. The bodies read and write exactly these texts.

struct RuleOperator {
  // Conditions refer to this list by name, both when read and when written, so a new operator
  // shows up in both directions at once. The SEMVER pair is strict only: it has no or-equal form
  // as the plain comparisons do.
  static Schema schema() {
    return string_enum({"EQUALS", "NOT_EQUALS", "GREATER_THAN", "LESS_THAN",
                        "GREATER_THAN_OR_EQUAL", "LESS_THAN_OR_EQUAL", "CONTAINS", "STARTS_WITH",
                        "ENDS_WITH", "REGEX", "IN", "NOT_IN", "SEMVER_GREATER_THAN",
                        "SEMVER_LESS_THAN"});
  }
};

// One operator joins the conditions of a whole group. Groups hold a flat list of conditions and no
// groups of their own, so AND and OR cannot be mixed inside one.
struct LogicOperator {
  static Schema schema() { return string_enum({"AND", "OR"}); }
};

// The schema does not tie the mode to selectedVariantControl: that field may be absent or null
// under either value.
struct VariantSelectionMode {
  static Schema schema() { return string_enum({"WEIGHTED_SPLIT", "SPECIFIC_VARIANT"}); }
};

// Stage criteria as the targeting operations answer them.

struct StageCriterionResponse {
  // Outermost level of the targeting answer: a criterion holds rule groups, and each group holds
  // its conditions. Both arrays are required and not nullable, so a criterion without groups or
  // allocations is written with empty arrays, while selectedVariantControl may be left out or
  // null.
  static Schema schema() {
    return object()
        .required("id", str())
        .required("stageId", str())
        .required("priority", i32())
        .required("ruleGroups", array_of(ref("CompoundRuleGroupResponse")))
        .required("variantAllocations", array_of(ref("VariantAllocationResponse")))
        .required("variantSelectionMode", ref("VariantSelectionMode"))
        .optional("selectedVariantControl", nullable(str()));
  }
};

// The id may be missing or null, so a client should identify an allocation by criteriaId and
// variantControl instead of counting on it.
struct VariantAllocationResponse {
  static Schema schema() {
    return object()
        .optional("id", nullable(str()))
        .required("criteriaId", str())
        .required("variantControl", str())
        .required("weight", i32());
  }
};

// The type of value is left open and nothing here binds it to the operator, so a reader has to
// look at operator before interpreting value.
struct CompoundRuleConditionResponse {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("contextKey", str())
        .required("operator", ref("RuleOperator"))
        .required("value", any())
        .required("orderIndex", i32());
  }
};

// Names no criterion: the link is given by the nesting inside StageCriterionResponse.
// CreateRuleGroupRequest, which stands alone, has to name it.
struct CompoundRuleGroupResponse {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("logicOperator", ref("LogicOperator"))
        .required("conditions", array_of(ref("CompoundRuleConditionResponse")));
  }
};

// The bodies that replace a stage's criteria and a criterion's allocations, and those that
// create and change one rule group. A field with a default (`priority`, `orderIndex`) keeps its
// single type and stays out of `required`.

struct CreateStageCriterionRequest {
  // No field is required, so an empty object already fits. For the nullable fields both leaving
  // out and null are allowed, and whoever reads the body must handle the two.
  static Schema schema() {
    return object()
        .optional("priority", i32())
        .optional("variantAllocations", nullable(array_of(ref("CreateVariantAllocationRequest"))))
        .optional("ruleGroups", nullable(array_of(ref("InlineRuleGroupRequest"))))
        .optional("variantSelectionMode", ref_or_null("VariantSelectionMode"))
        .optional("selectedVariantControl", nullable(str()));
  }
};

// Used by both CreateStageCriterionRequest and SetVariantAllocationsRequest, so a field added here
// changes both bodies. It names no criterion, as the surrounding request settles that.
struct CreateVariantAllocationRequest {
  static Schema schema() {
    return object().required("variantControl", str()).required("weight", i32());
  }
};

// Differs from CreateRuleGroupRequest only in lacking criteriaId: the group travels inside the
// body of the criterion it belongs to, so there is no id to give.
struct InlineRuleGroupRequest {
  static Schema schema() {
    return object()
        .required("logicOperator", ref("LogicOperator"))
        .required("conditions", array_of(ref("CreateRuleConditionRequest")));
  }
};

// Shared by the inline, create and update bodies of a rule group. orderIndex may be left out here
// but is required in CompoundRuleConditionResponse, so a value must be settled before the
// condition is answered.
struct CreateRuleConditionRequest {
  static Schema schema() {
    return object()
        .required("contextKey", str())
        .required("operator", ref("RuleOperator"))
        .required("value", any())
        .optional("orderIndex", i32());
  }
};

// The list is wrapped in an object and must be present and not null, unlike variantAllocations in
// CreateStageCriterionRequest, which may be omitted.
struct SetVariantAllocationsRequest {
  static Schema schema() {
    return object().required("allocations", array_of(ref("CreateVariantAllocationRequest")));
  }
};

// The group is sent on its own here, so the body itself has to say which criterion it joins.
struct CreateRuleGroupRequest {
  static Schema schema() {
    return object()
        .required("criteriaId", str())
        .required("logicOperator", ref("LogicOperator"))
        .required("conditions", array_of(ref("CreateRuleConditionRequest")));
  }
};

// Both fields may be omitted, so the operator can be sent without the conditions and the reverse.
// The conditions carry no ids, so a single existing one cannot be addressed, and there is no
// criteriaId with which to move the group.
struct UpdateRuleGroupRequest {
  static Schema schema() {
    return object()
        .optional("logicOperator", ref_or_null("LogicOperator"))
        .optional("conditions", nullable(array_of(ref("CreateRuleConditionRequest"))));
  }
};

// Sign-in by SSO code, the device login of the command-line tool, the signing secrets.

struct SsoExchangeRequest {
  // Whether codeVerifier is needed depends on how the code was issued, which a list of required
  // fields cannot express; the schema leaves it optional and the description states the condition.
  static Schema schema() {
    return object()
        .describe("Body of `POST /auth/sso/exchange`. `Debug` redacts the code.")
        .required("code",
                  str().describe("The one-time code from `<ui>/auth/sso/complete?code=...`."))
        .optional(
            "codeVerifier",
            nullable(str()).describe(
                "PKCE verifier; required for codes issued to a CLI login (`cli_challenge`)."));
  }
};

// Starts the device login and hands out two codes with separate paths: deviceCode goes back in
// DeviceTokenRequest, userCode in DeviceApproveRequest. expiresIn and interval are durations in
// seconds, not points in time.
struct DeviceAuthorizeResponse {
  static Schema schema() {
    return object()
        .required("deviceCode", str().describe("Secret the CLI polls `token` with."))
        .required("userCode", str().describe("Code the person confirms in the UI, `XXXX-XXXX`."))
        .required("verificationUri", str())
        .required("verificationUriComplete", str())
        .required("expiresIn", i64().describe("Seconds until both codes expire."))
        .required("interval", i32().describe("Minimum seconds between polls."));
  }
};

// Carries the deviceCode of DeviceAuthorizeResponse and not the userCode, which is shown to a
// person and must not be enough to poll with.
struct DeviceTokenRequest {
  static Schema schema() {
    return object()
        .describe("Body of `POST /auth/device/token`. `Debug` redacts the device code.")
        .required("deviceCode", str());
  }
};

// approve is required, so a body without it does not fit and cannot pass for a denial. userCode
// has no pattern here, which lets both ABCD-EFGH and abcd efgh through, as its description
// promises.
struct DeviceApproveRequest {
  static Schema schema() {
    return object()
        .required(
            "userCode",
            str().describe("The code shown by the CLI; case, spaces and the hyphen do not matter."))
        .required("approve", boolean().describe("`true` approves the login, `false` denies it."));
  }
};

// Echoes the decision sent in approve. The two texts are named only in the description, since
// status is a plain string and not an enum.
struct DeviceApproveResponse {
  static Schema schema() {
    return object().required("status", str().describe("`approved` or `denied`."));
  }
};

// Has no field for the secret, only its preview. secretPreview is required even when the secret
// cannot be decrypted, which is why the text has the word unavailable for that case.
struct JwtSecretResponse {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("isActive", boolean())
        .required("createdAt", date_time())
        .optional("createdBy", nullable(str()))
        .optional("expiresAt", nullable(date_time()))
        .required("secretPreview",
                  str().describe(kSecretPreviewText).example("sha256:3f9a1c0b7d24"));
  }
};

// Metric definitions of a team.

struct MetricType {
  // Referenced by name from MetricResponse and CreateMetricRequest, so both accept the same three
  // texts.
  static Schema schema() { return string_enum({"CONVERSION", "NUMERIC", "DURATION"}); }
};

struct MetricResponse {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("key", str())
        .required("name", str())
        .optional("description", nullable(str()))
        .required("metricType", ref("MetricType"))
        .optional("unit", nullable(str()));
  }
};

// An object around the list, not a bare array, so other fields can be added later without breaking
// clients.
struct MetricsResponse {
  static Schema schema() { return object().required("items", array_of(ref("MetricResponse"))); }
};

// Takes no id, which appears only in the answer. successCriteria has an open type and is not among
// the fields of MetricResponse.
struct CreateMetricRequest {
  static Schema schema() {
    return object()
        .required("key", str())
        .required("name", str())
        .optional("description", nullable(str()))
        .required("metricType", ref("MetricType"))
        .optional("unit", nullable(str()))
        .optional("successCriteria", any());
  }
};

// Metric results and the experiment analysis.

struct MetricResultResponse {
  // Only metricKey, sampleSize and timeBucket are sure to be present; a reader must cope with each
  // statistic missing or null. The schema states no length for confidenceInterval.
  static Schema schema() {
    return object()
        .required("metricKey", str())
        .optional("variant", nullable(str()))
        .required("sampleSize", i32())
        .optional("conversionRate", nullable(f64()))
        .optional("lift", nullable(f64()))
        .optional("confidence", nullable(f64()))
        .optional("meanValue", nullable(f64()))
        .optional("p95Value", nullable(f64()))
        .required("timeBucket", date_time())
        .optional("confidenceInterval", nullable(array_of(f64())));
  }
};

// Groups the result rows of one metric. winner may be missing, but recommendation and warnings are
// required, so having nothing to warn about is written as an empty array.
struct MetricAnalysisResponse {
  static Schema schema() {
    return object()
        .required("metricKey", str())
        .required("results", array_of(ref("MetricResultResponse")))
        .optional("winner", nullable(str()))
        .optional("statisticalSignificance", nullable(f64()))
        .required("recommendation", str())
        .required("warnings", array_of(str()));
  }
};

struct ExperimentAnalysisResponse {
  static Schema schema() {
    return object()
        .required("featureKey", str())
        .required("metrics", array_of(ref("MetricAnalysisResponse")));
  }
};

// Evaluation analytics. A bucket's start travels as plain text, without a format.

struct EvaluationRateResponse {
  // Both rates are required and not nullable, so a bucket with 0 evaluations still has to carry a
  // number although 0 of 0 has no ratio.
  static Schema schema() {
    return object()
        .required("timeBucket", str())
        .required("evaluationCount", i64())
        .required("successCount", i64())
        .required("priorAssignmentCount", i64())
        .required("successRate", f64())
        .required("cacheHitRate", f64());
  }
};

// The same totals without a bucket. topFeatureKey is the one field that may be absent or null.
struct EvaluationSummaryResponse {
  static Schema schema() {
    return object()
        .required("totalEvaluations", i64())
        .required("successfulEvaluations", i64())
        .required("cachedEvaluations", i64())
        .required("uniqueUsers", i64())
        .optional("topFeatureKey", nullable(str()))
        .required("successRate", f64())
        .required("cacheHitRate", f64());
  }
};

// Gives counts without rates. lastEvaluatedAt cannot be null, so each row needs a time of
// evaluation to report.
struct EvaluationByFeatureResponse {
  static Schema schema() {
    return object()
        .required("featureKey", str())
        .required("totalEvaluations", i64())
        .required("successfulEvaluations", i64())
        .required("cachedEvaluations", i64())
        .required("uniqueUsers", i64())
        .required("lastEvaluatedAt", date_time());
  }
};

// page_of gets the item's component name as text, which must match the row in the table below.
struct EvaluationsByFeatureResponse {
  static Schema schema() { return page_of("EvaluationByFeatureResponse"); }
};

// The feature growth series: flags created per team and bucket, with their running total.

struct FeatureGrowthResponse {
  // For a team starting from nothing, featureCount values of 3, 0 and 2 in successive buckets give
  // cumulativeCount values of 3, 3 and 5.
  static Schema schema() {
    return object()
        .required("timeBucket", date_time())
        .optional("teamId", nullable(str()))
        .optional("teamName", nullable(str()))
        .required("featureCount", i64())
        .required("cumulativeCount", i64());
  }
};

// Lists the components by the names that ref() uses. Those names are plain strings the compiler
// does not compare, so renaming a struct means changing its row and every ref() to it.
std::span<const Component> targeting_auth_metrics_table() {
  // Static because the returned span only points at the rows. They hold function addresses, so no
  // schema is built until one is called.
  static const Component table[] = {
      {"SsoExchangeRequest", &SsoExchangeRequest::schema},
      {"DeviceAuthorizeResponse", &DeviceAuthorizeResponse::schema},
      {"DeviceTokenRequest", &DeviceTokenRequest::schema},
      {"DeviceApproveRequest", &DeviceApproveRequest::schema},
      {"DeviceApproveResponse", &DeviceApproveResponse::schema},
      {"JwtSecretResponse", &JwtSecretResponse::schema},
      {"StageCriterionResponse", &StageCriterionResponse::schema},
      {"VariantAllocationResponse", &VariantAllocationResponse::schema},
      {"CompoundRuleConditionResponse", &CompoundRuleConditionResponse::schema},
      {"CompoundRuleGroupResponse", &CompoundRuleGroupResponse::schema},
      {"CreateStageCriterionRequest", &CreateStageCriterionRequest::schema},
      {"CreateVariantAllocationRequest", &CreateVariantAllocationRequest::schema},
      {"InlineRuleGroupRequest", &InlineRuleGroupRequest::schema},
      {"CreateRuleConditionRequest", &CreateRuleConditionRequest::schema},
      {"SetVariantAllocationsRequest", &SetVariantAllocationsRequest::schema},
      {"CreateRuleGroupRequest", &CreateRuleGroupRequest::schema},
      {"UpdateRuleGroupRequest", &UpdateRuleGroupRequest::schema},
      {"RuleOperator", &RuleOperator::schema},
      {"LogicOperator", &LogicOperator::schema},
      {"VariantSelectionMode", &VariantSelectionMode::schema},
      {"MetricResponse", &MetricResponse::schema},
      {"MetricsResponse", &MetricsResponse::schema},
      {"CreateMetricRequest", &CreateMetricRequest::schema},
      {"MetricType", &MetricType::schema},
      {"MetricResultResponse", &MetricResultResponse::schema},
      {"MetricAnalysisResponse", &MetricAnalysisResponse::schema},
      {"ExperimentAnalysisResponse", &ExperimentAnalysisResponse::schema},
      {"EvaluationRateResponse", &EvaluationRateResponse::schema},
      {"EvaluationSummaryResponse", &EvaluationSummaryResponse::schema},
      {"EvaluationByFeatureResponse", &EvaluationByFeatureResponse::schema},
      {"EvaluationsByFeatureResponse", &EvaluationsByFeatureResponse::schema},
      {"FeatureGrowthResponse", &FeatureGrowthResponse::schema},
  };
  return table;
}

}  // namespace quorvel::openapi
