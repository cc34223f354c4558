/*
 * Checks the component schemas of the OpenAPI document against fixed name lists and against the
 * catalogue that builds them. The lists together spell out the exact keys under
 * `components.schemas`, so a served component that comes or goes means changing a list and the
 * total. served_schemas hands the schemas to the tests, while collect_refs and holds_null walk
 * such JSON recursively for references and for nulls. The JSON stays an `ordered_json` throughout,
 * because key order is part of what is checked.
 */
#include "openapi/document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "openapi/components.hpp"
#include "openapi/registry.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::openapi::document_test {
namespace {

// The bodies the document describes so far, as the document's component list names them.
const std::vector<std::string> kDocumentedNames = {
    // The first group of component schemas.
    "HealthResponse", "ErrorResponse", "GuardRedirectResponse", "AiStatusResponse", "TeamAiSettingsResponse",
    "UpdateTeamAiSettingsRequest", "JustificationCheckRequest", "JustificationCheckResponse",
    "ReasonKind", "FeatureSuggestionsRequest", "FeatureSuggestionsResponse",
    "KindSuggestionResponse", "TagSuggestionResponse", "FlagKindBackfillResponse",
    "NlSearchRequest", "NlSearchResponse", "NlSearchResult", "NlSearchFiltersApplied", "FlagKind",
    "FlagKindSource", "PageMeta", "EnvironmentResponse", "EnvironmentsResponse",
    "CreateEnvironmentRequest", "UpdateEnvironmentRequest", "ContextResponse", "ContextsResponse",
    "ContextEntryResponse", "CreateContextRequest", "UpdateContextRequest", "ClientResponse",
    "ClientsResponse", "CreateClientRequest", "UpdateClientRequest", "ClientType",
    "CompatibilityCapability", "SystemClientResponse", "SystemClientsResponse",
    "CreateSystemClientRequest", "CreateSystemClientTokenRequest", "UpdateSystemClientRequest",
    "SystemClientTokenResponse", "SystemClientTokensResponse", "SystemClientWithTokenResponse",
    "OfrepStatusResponse", "EvaluateRequest", "EvaluateResponse", "PipelineResponse",
    "PipelinesResponse", "PipelineStageResponse", "PipelineRelationshipResponse",
    "CreatePipelineRequest", "UpdatePipelineRequest", "CreateStageRequest",
    "CreateRelationshipRequest", "RolloutTemplateVariables", "RolloutTemplateConfig",
    "RolloutTemplateResponse", "RolloutTemplatesResponse", "CreateRolloutTemplateRequest",
    "RolloutTemplatePreviewRequest", "RolloutTemplatePreviewResponse", "FeatureResponse",
    "FeaturesResponse", "FeatureListItemResponse", "FeatureRelationshipResponse",
    "FeatureStageResponse", "FeatureVariantResponse", "FeatureVersionDiffEntryResponse",
    "FeatureVersionDiffResponse", "FeatureVersionResponse", "FeatureVersionsResponse",
    "ExternalLinkResponse", "ExternalLinksResponse", "CreateExternalLinkRequest",
    "UploadCodeRefsRequest", "UploadRepositoryRequest", "UploadReferenceRequest",
    "ContextLineDto", "UploadCodeRefsResponse", "CodeRefRepositoriesResponse",
    "UpdateCodeRefRepositoryRequest",
    // The second group.
    "DeletedKeyResponse", "DeletedKeysResponse", "DeleteBlockersResponse", "DeleteBlocker",
    "TeamDeleteBlocker", "FlagCleanupReport", "CleanupRow", "CoverageSummary",
    "UncoveredRepository", "DeletedFlagReference", "Recommendation", "CoverageState",
    "CodeRefRepositoryResponse", "CodeRefBranchResponse", "FeatureCodeRefsResponse",
    "FeatureCodeRefRepositoryResponse", "CodeRefSummaryResponse", "CodeReferenceResponse",
    "JiraIntegrationResponse", "JiraIntegrationsResponse", "JiraIntegrationWithSecretResponse",
    "CreateJiraIntegrationRequest", "UpdateJiraIntegrationRequest", "JiraStatusRuleRequest",
    "ReplaceJiraStatusRulesRequest", "JiraStatusRuleResponse", "JiraStatusRulesResponse",
    "UpdateJiraWritebackRequest", "JiraWritebackResponse", "JiraWritebackTestResponse",
    "JiraNativeWebhookSecretResponse", "JiraEventResponse", "JiraEventLogItem",
    "JiraEventsResponse", "JiraOutboundJobResponse", "JiraOutboundJobsResponse", "RuleResult",
    "JiraActor", "CreateFeatureRequest", "UpdateFeatureRequest", "RollbackFeatureVersionRequest",
    "CreateFeatureStageRequest", "CreateFeatureVariantRequest", "EmergencyDisableRequest",
    "EmergencyEnableRequest", "StageChangeRequestBody", "StageChangeRequest", "FeatureType",
    "LifecycleStage", "VariantValueType", "RolloutMetricsResponse", "BulkFeatureAction",
    "BulkFeatureActionResult", "BulkFeatureExportRow", "DependencyImpactNode",
    "AuditAnalyticsBreakdownRow", "AuditAnalyticsTopFeature", "AuditAnalyticsEvent",
    "AuditAnalyticsResponse",
    // The third group.
    "ApprovalRequestStatus", "ApprovalSource", "AiRiskStatus", "AiRiskSummary",
    "ApprovalVoteResponse", "ApprovalRequestResponse", "ApprovalRequestsResponse",
    "ApprovalActionRequest", "ApprovalPolicyResponse", "ApprovalPolicyPreviewOutcomeResponse",
    "ApprovalPolicyPreviewRequest", "ApprovalPolicyPreviewResponse", "CreateApprovalPolicyRequest",
    "UpdateApprovalPolicyRequest", "AppliesTo", "RoleResponse", "CreateRoleRequest", "TeamResponse",
    "CreateTeamRequest", "UpdateTeamRequest", "UserResponse", "UserIdentityResponse",
    "UsersResponse", "CreateUserRequest", "UpdateUserRequest", "AssignUserTeamsRequest",
    "AssignUserRolesRequest", "LoginRequest", "LoginResponse", "RefreshRequest", "RefreshResponse",
    "LogoutRequest", "ResetPasswordRequest", "SetTemporaryPasswordRequest", "AuthStatusResponse",
    "SsoProviderResponse", "SsoProviderInput", "SsoProviderTestResponse", "SamlProviderInput",
    "SamlProviderResponse", "SamlCertificateResponse", "SamlTestResponse",
    "SamlMetadataSourceInput", "SamlAcsForm", "SamlParsedMetadataResponse",
    "SamlParsedCertificateResponse", "SamlCertificateInput", "SsoGroupMappingResponse",
    "SsoGroupMappingInput", "SsoSettingsBody", "ScimStatusResponse", "ScimTokenResponse",
    "ScimGroupSummaryResponse", "CreateScimTokenRequest", "CreatedScimTokenResponse",
    "ScimAlertResponse", "PublicSsoProviderResponse", "EdgeNodeResponse", "EdgeFleetNode", "SnapshotKeyResponse",
    "CreateSnapshotKeyRequest", "EdgeRelayResponse", "RegisterRelayRequest", "SignedSnapshotBody",
    // Targeting, sign-in, metrics and evaluation analytics.
    "SsoExchangeRequest", "DeviceAuthorizeResponse", "DeviceTokenRequest", "DeviceApproveRequest",
    "DeviceApproveResponse", "JwtSecretResponse", "StageCriterionResponse",
    "VariantAllocationResponse", "CompoundRuleConditionResponse", "CompoundRuleGroupResponse",
    "CreateStageCriterionRequest", "CreateVariantAllocationRequest", "InlineRuleGroupRequest",
    "CreateRuleConditionRequest", "SetVariantAllocationsRequest", "CreateRuleGroupRequest",
    "UpdateRuleGroupRequest", "RuleOperator", "LogicOperator", "VariantSelectionMode",
    "MetricResponse", "MetricsResponse", "CreateMetricRequest", "MetricType",
    "MetricResultResponse", "MetricAnalysisResponse", "ExperimentAnalysisResponse",
    "EvaluationRateResponse", "EvaluationSummaryResponse", "EvaluationByFeatureResponse",
    "EvaluationsByFeatureResponse", "FeatureGrowthResponse",
    // The activity log, audit events, metric tracking and canary gates.
    "ActivityEntityDetailsResponse", "ActivityLogResponse", "ActivityLogPageResponse",
    "AuditEventsPage", "AuditEventV1", "AuditActor", "AuditTarget", "AuditSource", "Category",
    "Outcome", "AuditSchemaResponse", "AuditSchemaType", "SystemMetricsResponse",
    "TrackMetricsResponse", "TrackMetricEventRequest", "TrackMetricsRequest",
    "TrackMetricsWithTokenRequest", "CanaryDirection", "CanaryGateConfigRequest",
    "SetCanaryGatesRequest", "AnalyzeCanaryGateRequest", "CanaryGateResponse",
    "CanaryVariantSnapshotResponse", "CanaryAnalysisResponse",
    // Notifications, freeze windows, the blast-radius preview and scheduled changes.
    "NotificationChannelConfigResponse", "NotificationPreferenceResponse",
    "NotificationSettingsResponse", "UpdateNotificationChannelConfigRequest",
    "UpdateNotificationPreferenceRequest", "FreezeRecurrence", "FreezeWindowResponse",
    "FreezeWindowsResponse", "CreateFreezeWindowRequest", "UpdateFreezeWindowRequest",
    "ActiveFreezeResponse", "BlastRadiusPreviewRequest", "BlastRadiusPreviewResponse",
    "BlastRadiusEnvironmentResponse", "ScheduledChangeAction", "ScheduledChangeResponse",
    "ScheduledChangesResponse", "CreateScheduledChangeRequest", "RescheduleScheduledChangeRequest",
};

// The query objects, delete-blocker unions, bulk action bodies, dependency impact answer and
// scheduled-change status words, which no request or answer type supplies.
const std::vector<std::string> kBuiltInPlaceNames = {
    "PaginationQuery", "EnvironmentListQuery", "ContextListQuery", "ClientListQuery",
    "SystemClientListQuery", "PipelineListQuery", "FeatureListQuery", "FeatureRolloutQuery",
    "RolloutMetricsQuery", "EnvironmentDeleteBlocker", "ApprovalPolicyDeleteBlocker",
    "BulkFeatureActionRequest", "BulkFeatureActionResponse", "DependencyImpactQuery",
    "DependencyImpactResponse", "AuditAnalyticsQuery", "ApprovalRequestListQuery", "UserListQuery",
    "MetricsByFeatureQuery", "ExperimentResultsQuery", "EvaluationSummaryQuery",
    "EvaluationRatesQuery", "EvaluationsByFeatureQuery", "EvaluationCountQuery",
    "FeatureGrowthQuery", "ActivityRecentQuery", "ActiveFreezeQuery", "ScheduledChangeStatus"};

// The remote-evaluation protocol's components, in its own names.
const std::vector<std::string> kRemoteEvaluationNames = {
    "booleanFlag", "bulkEvaluationFailure", "bulkEvaluationRequest", "bulkEvaluationSuccess",
    "codeDefaultFlag", "context", "errorDetails", "evaluationFailure", "evaluationRequest",
    "evaluationSuccess", "eventStream", "eventStreamEndpoint", "flagMetadataDescription",
    "flagMetadataExamples", "flagNotFound", "floatFlag", "generalErrorResponse", "integerFlag",
    "key", "metadata", "objectFlag", "serverEvaluationSuccess", "stringFlag"};

// Named by no list: they arrive with the approval request view and the policy preview.
const std::vector<std::string> kNestedOnlyNames = {
    "ApprovalChangeDiffResponse", "ApprovalDiffEntryResponse", "ApprovalPolicySummaryResponse"};

// Appends the text of each `$ref` below `value` to `out`, parent before child, keeping repeats and
// what `out` already holds. The is_string test tells a reference from a property that is merely
// called `$ref`: that one maps to a schema object, which is not recorded but still searched.
void collect_refs(const nlohmann::ordered_json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == "$ref" && member.is_string()) out.push_back(member.get<std::string>());
      // For a `$ref` string this call does nothing, since a string is neither object nor array;
      // the recursion ends the same way at every scalar.
      collect_refs(member, out);
    }
  } else if (value.is_array()) {
    // References also sit in arrays: a nullable component is written as
    // `{"oneOf":[{"type":"null"},{"$ref":...}]}`.
    for (const auto& member : value) collect_refs(member, out);
  }
}

// Returns a value, so the result outlives the document. Callers put it in a local before they
// loop: items() only refers to the JSON it is called on, so `served_schemas().items()` in a
// range-for could read a destroyed temporary.
nlohmann::ordered_json served_schemas() {
  return openapi_document()["components"]["schemas"];
}

// Compares the served keys with the merged lists in content and order. The served names are taken
// as the document holds them, unsorted, while the expected ones are sorted by std::string, which
// compares byte by byte; the right set in the wrong order fails too.
TEST(OpenApiComponentsTest, EveryDocumentedBodyAndTheAnyValueOnceInByteOrder) {
  const auto schemas = served_schemas();
  std::vector<std::string> served;
  for (const auto& [name, _] : schemas.items()) served.push_back(name);

  // A copy, since the lists are constants. The place of a name in its list does not matter, but a
  // name put in two lists makes this vector longer than the served one, because a JSON object has
  // each key once.
  auto expected = kDocumentedNames;
  expected.push_back("Value");  // reached only through the evaluation bodies
  expected.insert(expected.end(), kNestedOnlyNames.begin(), kNestedOnlyNames.end());
  expected.insert(expected.end(), kBuiltInPlaceNames.begin(), kBuiltInPlaceNames.end());
  expected.insert(expected.end(), kRemoteEvaluationNames.begin(), kRemoteEvaluationNames.end());
  std::ranges::sort(expected);
  EXPECT_EQ(served, expected);
  // 280 documented names, Value, 3 nested ones, 28 built in place and 23 of the remote-evaluation
  // protocol: 280 + 1 + 3 + 28 + 23 = 335. The fixed number also catches a name that vanished from
  // a list and from the document together.
  ASSERT_EQ(served.size(), 335u);
  // Byte order: upper case before lower case, a prefix before its extensions.
  EXPECT_LT(std::ranges::find(served, "ErrorResponse"), std::ranges::find(served, "HealthResponse"));
  EXPECT_LT(std::ranges::find(served, "SystemClientResponse"),
            std::ranges::find(served, "SystemClientTokenResponse"));
  // This pair tells byte order from an order that ignores case: `W` is 0x57 and `s` is 0x73, so
  // the With name comes first, though without case `s` would precede `w`.
  EXPECT_LT(std::ranges::find(served, "SystemClientWithTokenResponse"),
            std::ranges::find(served, "SystemClientsResponse"));
  EXPECT_LT(std::ranges::find(served, "AiRiskStatus"), std::ranges::find(served, "AiRiskSummary"));
}

// Guards the path from catalogue to document: each served schema must equal what the catalogue
// gives for that name. Key order counts as well, because ordered_json compares an object as a
// sequence of pairs. A mistake in a builder shows on both sides and passes here; only tests that
// spell out the JSON can catch it.
TEST(OpenApiComponentsTest, EachStandsAsItsBuilderWritesIt) {
  const auto schemas = served_schemas();
  for (const auto& [name, schema] : schemas.items()) {
    EXPECT_EQ(schema, catalogue().schema(name).to_json()) << name;
  }
  // The any-value schema has no keywords, so it must come out as an empty object. `schemas` is
  // const, where operator[] needs an existing key.
  EXPECT_EQ(schemas["Value"].dump(), "{}");
}

// Looks at references from two sides: those written anywhere in the served document, not only
// under its components, and those that the catalogue's own schemas report.
TEST(OpenApiComponentsTest, EveryReferenceNamesARegisteredComponent) {
  const auto document = openapi_document();
  std::vector<std::string> refs;
  collect_refs(document, refs);
  // With no references found, the loop below would check nothing and still pass.
  ASSERT_FALSE(refs.empty());
  const auto& schemas = document["components"]["schemas"];
  for (const auto& ref : refs) {
    // ASSERT rather than EXPECT, as the next step cuts the prefix off by length and substr throws
    // on a shorter text. The prefix has 21 characters, so `#/components/schemas/PageMeta` leaves
    // `PageMeta`.
    ASSERT_TRUE(ref.starts_with("#/components/schemas/")) << ref;
    EXPECT_TRUE(schemas.contains(ref.substr(std::string("#/components/schemas/").size()))) << ref;
  }
  // Every catalogued component's own references resolve too, whether or not it is declared.
  for (const auto* component : catalogue().components()) {
    // references() gives bare component names without the prefix, so they can go straight to find,
    // which returns null for an unknown one.
    for (const auto& name : component->schema().references()) {
      EXPECT_NE(catalogue().find(name), nullptr) << component->name << " -> " << name;
    }
  }
}

// The output must depend neither on an earlier build nor on the order of registration. Comparing
// dumps checks the bytes; the reversed registry then shows that the order comes from the names and
// not from the catalogue's list.
TEST(OpenApiComponentsTest, TheSameBytesOnEveryBuildAndInAnyRegistrationOrder) {
  const auto first = openapi_document().dump();
  EXPECT_EQ(openapi_document().dump(), first);

  // Registering the components the other way round, each with its collector, changes nothing.
  ComponentRegistry reversed;
  const auto& components = catalogue().components();
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    // Undeclared components are skipped here but can still come in through the collector of a
    // declared one. `it` points to a pointer, hence the two dereferences.
    if ((*it)->declared) reversed.add(catalogue(), **it);
  }
  // Key order is compared too, so a registry that kept insertion order would fail here.
  EXPECT_EQ(reversed.to_json(), served_schemas());
}

// An absent keyword is left out, never written as null: the only null in a schema is the
// type name "null" itself.
bool holds_null(const nlohmann::ordered_json& value) {
  // The text "null" in `{"type":["string","null"]}` is a JSON string, not a null, so such a schema
  // passes.
  if (value.is_null()) return true;
  if (value.is_structured()) {
    for (const auto& member : value) {
      if (holds_null(member)) return true;
    }
  }
  // Reached by non-null scalars and by containers with no null inside, empty ones such as the
  // `Value` schema included.
  return false;
}

// Checks schema by schema, so a failure names the component that holds the null.
TEST(OpenApiComponentsTest, NoSchemaWritesANullValue) {
  const auto schemas = served_schemas();
  for (const auto& [name, schema] : schemas.items()) {
    EXPECT_FALSE(holds_null(schema)) << name;
  }
}

// The served document cannot show a doubled name, because the registry is keyed by name and a
// later insert replaces the earlier one. The catalogue's list therefore has to be checked
// directly.
TEST(OpenApiComponentsTest, TheCatalogueNamesEachComponentOnce) {
  std::set<std::string_view> names;
  for (const auto* component : catalogue().components()) {
    // insert reports false in `second` when the name is already there. string_view compares
    // characters, so equal names are caught even if they are stored apart.
    EXPECT_TRUE(names.insert(component->name).second) << component->name;
  }
}

}  // namespace
}  // namespace quorvel::openapi::document_test
