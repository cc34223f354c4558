/*
 * Pins the OpenAPI component schemas for targeting rules, sign-in, secrets, metrics and evaluation
 * analytics against literal expectations. The tests share no state and need no order. Each one
 * hands tables of rows to the probe helpers: shape rows give a component's property names and its
 * required names, property rows give one property's JSON, whole rows give a complete schema, and
 * collector rows give the components a schema leads to. Wide schemas get a shape row plus property
 * rows for their unusual fields, while short ones are often written out whole. The secret preview
 * is taken apart by hand because its text and example are checked by pattern.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "openapi/components.hpp"
#include "unit/openapi/component_probe.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::openapi::targeting_auth_metrics_test {
namespace {

using namespace probe;

// The vocabularies are written with `type` and `enum` alone, the values in declared order.
TEST(TargetingAuthMetricsSchemaTest, VocabulariesAsTheBodiesSpellThem) {
  // These strings are the values clients send and receive, so renaming one in the schema breaks
  // the matching row. A new value has to be added here at the position where it is declared, not
  // at the end or in alphabetical place: IN and NOT_IN, for instance, stand between REGEX and the
  // SEMVER pair.
  expect_whole({
      {"RuleOperator",
       R"({"type":"string","enum":["EQUALS","NOT_EQUALS","GREATER_THAN","LESS_THAN","GREATER_THAN_OR_EQUAL","LESS_THAN_OR_EQUAL","CONTAINS","STARTS_WITH","ENDS_WITH","REGEX","IN","NOT_IN","SEMVER_GREATER_THAN","SEMVER_LESS_THAN"]})"},
      {"LogicOperator", R"({"type":"string","enum":["AND","OR"]})"},
      {"VariantSelectionMode", R"({"type":"string","enum":["WEIGHTED_SPLIT","SPECIFIC_VARIANT"]})"},
      {"MetricType", R"({"type":"string","enum":["CONVERSION","NUMERIC","DURATION"]})"},
  });
}

TEST(TargetingAuthMetricsSchemaTest, CriterionAndRuleGroupShapes) {
  // Each row holds the component, its property names, then its required names. The property names
  // are sorted, while the required names keep an order of their own, so the two lists are not
  // copies of each other. A name found only in the first list is optional: StageCriterionResponse
  // has seven properties and six required ones, leaving out selectedVariantControl. A new field
  // goes into the first list at its sorted place, and into the second only if it is mandatory.
  expect_shapes({
      {"StageCriterionResponse",
       {"id", "priority", "ruleGroups", "selectedVariantControl", "stageId", "variantAllocations",
        "variantSelectionMode"},
       {"id", "stageId", "priority", "ruleGroups", "variantAllocations", "variantSelectionMode"}},
      {"VariantAllocationResponse",
       {"criteriaId", "id", "variantControl", "weight"},
       {"criteriaId", "variantControl", "weight"}},
      {"CompoundRuleGroupResponse",
       {"conditions", "id", "logicOperator"},
       {"id", "logicOperator", "conditions"}},
      {"CompoundRuleConditionResponse",
       {"contextKey", "id", "operator", "orderIndex", "value"},
       {"id", "contextKey", "operator", "value", "orderIndex"}},
      // Nothing required: no `required` key at all.
      {"CreateStageCriterionRequest",
       {"priority", "ruleGroups", "selectedVariantControl", "variantAllocations",
        "variantSelectionMode"},
       {}},
      {"CreateVariantAllocationRequest",
       {"variantControl", "weight"},
       {"variantControl", "weight"}},
      {"InlineRuleGroupRequest", {"conditions", "logicOperator"}, {"logicOperator", "conditions"}},
      {"CreateRuleConditionRequest",
       {"contextKey", "operator", "orderIndex", "value"},
       {"contextKey", "operator", "value"}},
      {"SetVariantAllocationsRequest", {"allocations"}, {"allocations"}},
      {"CreateRuleGroupRequest",
       {"conditions", "criteriaId", "logicOperator"},
       {"criteriaId", "logicOperator", "conditions"}},
      {"UpdateRuleGroupRequest", {"conditions", "logicOperator"}, {}},
  });
  // Shape rows say nothing about types, so the fields with a less obvious form are spelled out
  // here. An optional scalar or array adds "null" to its type list, but a reference has no type to
  // extend, so an optional one becomes a oneOf of null and the $ref, with null first. A mandatory
  // reference stays a bare $ref, as the two variantSelectionMode rows show.
  expect_properties({
      // A required any value: no keyword at all, yet named in `required`.
      {"CompoundRuleConditionResponse", "value", "{}"},
      {"CreateRuleConditionRequest", "value", "{}"},
      // A field with a default keeps its single type and stays out of `required`.
      {"CreateStageCriterionRequest", "priority", R"({"type":"integer","format":"int32"})"},
      {"CreateRuleConditionRequest", "orderIndex", R"({"type":"integer","format":"int32"})"},
      {"StageCriterionResponse", "variantSelectionMode",
       R"({"$ref":"#/components/schemas/VariantSelectionMode"})"},
      {"StageCriterionResponse", "selectedVariantControl", R"({"type":["string","null"]})"},
      {"VariantAllocationResponse", "id", R"({"type":["string","null"]})"},
      {"CreateStageCriterionRequest", "variantSelectionMode",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/VariantSelectionMode"}]})"},
      {"CreateStageCriterionRequest", "variantAllocations",
       R"({"type":["array","null"],"items":{"$ref":"#/components/schemas/CreateVariantAllocationRequest"}})"},
      {"CreateRuleGroupRequest", "conditions",
       R"({"type":"array","items":{"$ref":"#/components/schemas/CreateRuleConditionRequest"}})"},
  });
  // Both fields are optional, so an update may leave out either one, and the schema carries no
  // required key rather than an empty list. The row shows both nullable forms side by side: the
  // type pair for the array and oneOf for the enum reference.
  expect_whole({
      {"UpdateRuleGroupRequest",
       R"({"type":"object","properties":{"conditions":{"type":["array","null"],"items":{"$ref":"#/components/schemas/CreateRuleConditionRequest"}},"logicOperator":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/LogicOperator"}]}}})"},
  });
}

TEST(TargetingAuthMetricsSchemaTest, SignInAndSecretShapes) {
  // codeVerifier and, in JwtSecretResponse, createdBy and expiresAt are the optional fields here;
  // the other names appear in both lists of their rows. For DeviceAuthorizeResponse the lists hold
  // the same six names in different orders, the first sorted and the second not.
  expect_shapes({
      {"SsoExchangeRequest", {"code", "codeVerifier"}, {"code"}},
      {"DeviceAuthorizeResponse",
       {"deviceCode", "expiresIn", "interval", "userCode", "verificationUri",
        "verificationUriComplete"},
       {"deviceCode", "userCode", "verificationUri", "verificationUriComplete", "expiresIn",
        "interval"}},
      {"DeviceTokenRequest", {"deviceCode"}, {"deviceCode"}},
      {"DeviceApproveRequest", {"approve", "userCode"}, {"userCode", "approve"}},
      {"DeviceApproveResponse", {"status"}, {"status"}},
      {"JwtSecretResponse",
       {"createdAt", "createdBy", "expiresAt", "id", "isActive", "secretPreview"},
       {"id", "isActive", "createdAt", "secretPreview"}},
  });
  // Descriptions are part of the schema, so rewording one means changing the text here as well.
  // The rows are raw strings that end at the first closing parenthesis directly followed by a
  // double quote. The codeVerifier text survives because a full stop stands between its
  // parenthesis and the quote; a description ending in a bare parenthesis would need a custom raw
  // string delimiter.
  expect_whole({
      {"SsoExchangeRequest",
       R"({"type":"object","description":"Body of `POST /auth/sso/exchange`. `Debug` redacts the code.","required":["code"],"properties":{"code":{"type":"string","description":"The one-time code from `<ui>/auth/sso/complete?code=...`."},"codeVerifier":{"type":["string","null"],"description":"PKCE verifier; required for codes issued to a CLI login (`cli_challenge`)."}}})"},
      {"DeviceTokenRequest",
       R"({"type":"object","description":"Body of `POST /auth/device/token`. `Debug` redacts the device code.","required":["deviceCode"],"properties":{"deviceCode":{"type":"string"}}})"},
      {"DeviceApproveResponse",
       R"({"type":"object","required":["status"],"properties":{"status":{"type":"string","description":"`approved` or `denied`."}}})"},
  });
  // The two durations differ in width: expiresIn is int64 and interval is int32. For a nullable
  // timestamp such as expiresAt, the format stays next to the type pair, whereas createdBy is
  // nullable text with no format.
  expect_properties({
      {"DeviceAuthorizeResponse", "expiresIn",
       R"({"type":"integer","format":"int64","description":"Seconds until both codes expire."})"},
      {"DeviceAuthorizeResponse", "interval",
       R"({"type":"integer","format":"int32","description":"Minimum seconds between polls."})"},
      {"DeviceAuthorizeResponse", "verificationUri", R"({"type":"string"})"},
      {"DeviceApproveRequest", "approve",
       R"({"type":"boolean","description":"`true` approves the login, `false` denies it."})"},
      {"JwtSecretResponse", "id", R"({"type":"string"})"},
      {"JwtSecretResponse", "createdBy", R"({"type":["string","null"]})"},
      {"JwtSecretResponse", "expiresAt", R"({"type":["string","null"],"format":"date-time"})"},
  });
}

// The fingerprint's text is four lines; its example has the form the server answers.
TEST(TargetingAuthMetricsSchemaTest, SecretPreviewTextAndExample) {
  // Plain auto takes the node by value, so preview stays valid after the temporaries of this
  // expression are gone. Binding a reference here could leave it dangling.
  const auto preview = json_of("JwtSecretResponse")["properties"]["secretPreview"];
  const auto text = preview["description"].get<std::string>();
  // Three newlines make four lines only if the last line has no newline of its own. The ends_with
  // check below confirms that, since a trailing newline would make it fail.
  EXPECT_EQ(std::ranges::count(text, '\n'), 3);
  // The line break inside the expected text is part of the match, so wrapping the description at
  // another word fails even when the wording is unchanged. The same holds for the break in the
  // find below.
  EXPECT_TRUE(
      text.starts_with("Fingerprint of the secret, never the secret itself: `sha256:` "
                       "followed by\nthe first 12 hex digits"));
  EXPECT_NE(text.find("(`QUORVEL_ENCRYPTION_KEY` missing or\ndifferent)"), std::string::npos);
  EXPECT_TRUE(text.ends_with("such a secret signs and verifies no token."));
  // regex_match has to cover the entire string, so the example is exactly 19 characters: the 7 of
  // the prefix and 12 lower-case hex digits. A full 64-digit digest or upper-case digits would
  // fail.
  EXPECT_TRUE(
      std::regex_match(preview["example"].get<std::string>(), std::regex("sha256:[0-9a-f]{12}")));
  // Keyword order of a property: type, description, example.
  std::vector<std::string> keys;
  // This relies on the JSON type keeping insertion order. A type that sorts its keys would yield
  // description, example, type, and the comparison below would fail.
  for (const auto& [key, _] : preview.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Names{"type", "description", "example"}));
}

TEST(TargetingAuthMetricsSchemaTest, MetricAndExperimentShapes) {
  // In MetricResultResponse only the key, the sample size and the bucket are mandatory; the other
  // seven names, among them variant and the statistics, may be missing. MetricAnalysisResponse
  // likewise leaves statisticalSignificance and winner optional, but warnings is required, so
  // having none is expressed by an empty array.
  expect_shapes({
      {"MetricResponse",
       {"description", "id", "key", "metricType", "name", "unit"},
       {"id", "key", "name", "metricType"}},
      {"MetricsResponse", {"items"}, {"items"}},
      {"CreateMetricRequest",
       {"description", "key", "metricType", "name", "successCriteria", "unit"},
       {"key", "name", "metricType"}},
      {"MetricResultResponse",
       {"confidence", "confidenceInterval", "conversionRate", "lift", "meanValue", "metricKey",
        "p95Value", "sampleSize", "timeBucket", "variant"},
       {"metricKey", "sampleSize", "timeBucket"}},
      {"MetricAnalysisResponse",
       {"metricKey", "recommendation", "results", "statisticalSignificance", "warnings", "winner"},
       {"metricKey", "results", "recommendation", "warnings"}},
      {"ExperimentAnalysisResponse", {"featureKey", "metrics"}, {"featureKey", "metrics"}},
  });
  // successCriteria accepts any value, like a rule condition's value, but is not in the required
  // list, so the empty schema alone does not tell whether a field is mandatory. For
  // confidenceInterval the null applies to the array as a whole: its items are plain numbers, and
  // no length is stated.
  expect_properties({
      {"CreateMetricRequest", "successCriteria", "{}"},
      {"MetricResponse", "metricType", R"({"$ref":"#/components/schemas/MetricType"})"},
      {"MetricResultResponse", "lift", R"({"type":["number","null"],"format":"double"})"},
      {"MetricResultResponse", "sampleSize", R"({"type":"integer","format":"int32"})"},
      {"MetricResultResponse", "confidenceInterval",
       R"({"type":["array","null"],"items":{"type":"number","format":"double"}})"},
      {"MetricAnalysisResponse", "warnings", R"({"type":"array","items":{"type":"string"}})"},
  });
}

TEST(TargetingAuthMetricsSchemaTest, EvaluationAnalyticsAndGrowthShapes) {
  // Of the three components only EvaluationSummaryResponse has an optional field, topFeatureKey.
  // The sorted lists use byte order, where capitals come before lower-case letters: cacheHitRate
  // precedes cachedEvaluations, and successRate precedes successfulEvaluations.
  expect_shapes({
      {"EvaluationRateResponse",
       {"cacheHitRate", "evaluationCount", "priorAssignmentCount", "successCount", "successRate",
        "timeBucket"},
       {"timeBucket", "evaluationCount", "successCount", "priorAssignmentCount", "successRate",
        "cacheHitRate"}},
      {"EvaluationSummaryResponse",
       {"cacheHitRate", "cachedEvaluations", "successRate", "successfulEvaluations",
        "topFeatureKey", "totalEvaluations", "uniqueUsers"},
       {"totalEvaluations", "successfulEvaluations", "cachedEvaluations", "uniqueUsers",
        "successRate", "cacheHitRate"}},
      {"EvaluationByFeatureResponse",
       {"cachedEvaluations", "featureKey", "lastEvaluatedAt", "successfulEvaluations",
        "totalEvaluations", "uniqueUsers"},
       {"featureKey", "totalEvaluations", "successfulEvaluations", "cachedEvaluations",
        "uniqueUsers", "lastEvaluatedAt"}},
  });
  expect_properties({
      // A bucket's start is plain text; the last evaluation's time has the format.
      {"EvaluationRateResponse", "timeBucket", R"({"type":"string"})"},
      {"EvaluationByFeatureResponse", "lastEvaluatedAt",
       R"({"type":"string","format":"date-time"})"},
      {"EvaluationSummaryResponse", "topFeatureKey", R"({"type":["string","null"]})"},
  });
  // The timeBucket of FeatureGrowthResponse carries the date-time format, unlike the field of the
  // same name in EvaluationRateResponse, so the two must not be made alike by habit. The team
  // fields are nullable and absent from required.
  expect_whole({
      {"EvaluationsByFeatureResponse",
       R"({"type":"object","required":["items","meta"],"properties":{"items":{"type":"array","items":{"$ref":"#/components/schemas/EvaluationByFeatureResponse"}},"meta":{"$ref":"#/components/schemas/PageMeta"}}})"},
      {"FeatureGrowthResponse",
       R"({"type":"object","required":["timeBucket","featureCount","cumulativeCount"],"properties":{"cumulativeCount":{"type":"integer","format":"int64"},"featureCount":{"type":"integer","format":"int64"},"teamId":{"type":["string","null"]},"teamName":{"type":["string","null"]},"timeBucket":{"type":"string","format":"date-time"}}})"},
  });
}

// Each collector names what its schema refers to, then what those refer to, on one list.
TEST(TargetingAuthMetricsSchemaTest, Collectors) {
  // A row lists direct references first and deeper ones after them, without the component itself.
  // For StageCriterionResponse the group, allocation and selection mode come first, then the
  // group's LogicOperator and condition, and last the condition's RuleOperator. A schema without
  // references has an empty list. A new reference in a nested component therefore affects the rows
  // of the components above it too: one added to CreateRuleConditionRequest reaches
  // InlineRuleGroupRequest, CreateRuleGroupRequest, UpdateRuleGroupRequest and
  // CreateStageCriterionRequest.
  expect_collectors({
      {"StageCriterionResponse",
       {"CompoundRuleGroupResponse", "VariantAllocationResponse", "VariantSelectionMode",
        "LogicOperator", "CompoundRuleConditionResponse", "RuleOperator"}},
      {"CompoundRuleGroupResponse",
       {"LogicOperator", "CompoundRuleConditionResponse", "RuleOperator"}},
      {"CompoundRuleConditionResponse", {"RuleOperator"}},
      {"VariantAllocationResponse", {}},
      {"CreateStageCriterionRequest",
       {"CreateVariantAllocationRequest", "InlineRuleGroupRequest", "VariantSelectionMode",
        "LogicOperator", "CreateRuleConditionRequest", "RuleOperator"}},
      {"InlineRuleGroupRequest", {"LogicOperator", "CreateRuleConditionRequest", "RuleOperator"}},
      {"CreateRuleConditionRequest", {"RuleOperator"}},
      {"SetVariantAllocationsRequest", {"CreateVariantAllocationRequest"}},
      {"CreateRuleGroupRequest", {"LogicOperator", "CreateRuleConditionRequest", "RuleOperator"}},
      {"UpdateRuleGroupRequest", {"LogicOperator", "CreateRuleConditionRequest", "RuleOperator"}},
      {"MetricResponse", {"MetricType"}},
      {"CreateMetricRequest", {"MetricType"}},
      {"MetricsResponse", {"MetricResponse", "MetricType"}},
      {"MetricAnalysisResponse", {"MetricResultResponse"}},
      {"ExperimentAnalysisResponse", {"MetricAnalysisResponse", "MetricResultResponse"}},
      {"EvaluationsByFeatureResponse", {"EvaluationByFeatureResponse", "PageMeta"}},
      {"JwtSecretResponse", {}},
      {"FeatureGrowthResponse", {}},
  });
}

}  // namespace
}  // namespace quorvel::openapi::targeting_auth_metrics_test
