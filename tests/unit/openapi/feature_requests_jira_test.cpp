/*
 * Pins the JSON of the feature request bodies, stage changes, emergency switches, bulk and rollout
 * rows and the Jira integration schemas. The checks go through the probe helpers, which look a
 * component up in the catalogue and turn it into JSON, so no document is built here. Tables cover
 * property names, property forms and collectors; whole dumps and single descriptions cover the
 * rest. Where serialized text is compared, a moved keyword or one changed character in a
 * description fails as surely as a wrong type.
 */
#include <gtest/gtest.h>

#include "openapi/components.hpp"
#include "unit/openapi/component_probe.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::openapi::feature_requests_jira_test {
namespace {

using namespace probe;

// Each expected text is the whole component, so a description or any further keyword added to one
// of these vocabularies fails the test. `type` must also come before `enum`.
TEST(FeatureRequestsJiraSchemaTest, VocabularyIsTypeAndEnumAlone) {
  EXPECT_EQ(dump_of("FeatureType"), R"({"type":"string","enum":["SIMPLE","CONTEXTUAL"]})");
  EXPECT_EQ(dump_of("LifecycleStage"),
            R"({"type":"string","enum":["DRAFT","ACTIVE","DEPRECATED","ARCHIVED"]})");
  EXPECT_EQ(dump_of("VariantValueType"),
            R"({"type":"string","enum":["STRING","NUMBER","BOOLEAN","JSON"]})");
}

// `properties` and `required` follow different orders. In CreateFeatureRequest `key` is eighth
// among the sorted properties but first in `required`, which keeps the order in which the builder
// names the fields. A property missing from the second list is optional, such as `owner` there.
// Both lists are compared whole, so an added, dropped or moved name fails.
TEST(FeatureRequestsJiraSchemaTest, PropertiesInByteOrderRequiredInDeclarationOrder) {
  // Three rows have an empty `required` list: RollbackFeatureVersionRequest,
  // UpdateJiraIntegrationRequest and JiraActor; for them expect_shapes also demands that the key
  // is absent. The create and update requests of a Jira integration share the same seven
  // properties, but only the create form requires any. UpdateFeatureRequest has the 16 properties
  // of the create body plus `archiveConfirmation` and `freezeOverrideReason`, with the same
  // required fields. UpdateJiraWritebackRequest takes `credential`, while JiraWritebackResponse
  // lists `hasCredential` instead, so a `credential` appearing there fails its row.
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
      {"UpdateFeatureRequest",
       {"archiveConfirmation", "cleanupReason", "dependencies", "description", "enabled",
        "expiresAt", "featureType", "flagKind", "freezeOverrideReason", "key", "lifecycleStage",
        "owner", "purpose", "referenceUrl", "relationships", "stages", "tags", "variants"},
       {"key", "featureType", "dependencies", "relationships", "stages"}},
      {"RollbackFeatureVersionRequest", {"archiveConfirmation"}, {}},
      {"StageChangeRequestBody",
       {"externalRef", "freezeOverrideReason", "reason", "request"},
       {"request"}},
      {"EmergencyDisableRequest", {"expiresAt", "reason", "rollbackInMinutes"}, {"reason"}},
      {"EmergencyEnableRequest", {"reason"}, {"reason"}},
      {"RolloutMetricsResponse",
       {"approvalRate", "averageTimeInPipeline", "bottleneckDuration", "bottleneckStage",
        "deploymentChange", "featuresDeployedLastWeek", "featuresDeployedThisWeek",
        "totalPendingApprovals"},
       {"averageTimeInPipeline", "approvalRate", "featuresDeployedThisWeek",
        "featuresDeployedLastWeek", "deploymentChange", "bottleneckStage", "bottleneckDuration",
        "totalPendingApprovals"}},
      {"BulkFeatureActionResult",
       {"featureId", "featureKey", "message", "status", "warnings"},
       {"featureId", "status", "message", "warnings"}},
      {"BulkFeatureExportRow",
       {"expiresAt", "id", "key", "lifecycleStage", "owner", "purpose", "referenceUrl", "tags"},
       {"id", "key", "lifecycleStage", "tags"}},
      {"DependencyImpactNode",
       {"enabled", "id", "key", "lifecycleStage", "reason", "severity"},
       {"id", "key", "lifecycleStage", "enabled", "reason", "severity"}},
      {"UpdateJiraWritebackRequest",
       {"accountEmail", "authKind", "comments", "credential", "enabled", "remoteLink"},
       {"enabled", "comments", "remoteLink"}},
      {"JiraWritebackResponse",
       {"accountEmail", "authKind", "comments", "enabled", "hasCredential", "pausedReason",
        "remoteLink"},
       {"enabled", "comments", "remoteLink", "hasCredential"}},
      {"JiraWritebackTestResponse", {"message", "ok", "status"}, {"ok", "message"}},
      {"JiraIntegrationResponse",
       {"actorUserId", "createdAt", "enabled", "environmentAliases", "environmentField",
        "featureKeyField", "hasNativeWebhookSecret", "id", "jiraApprovedEnvironmentIds",
        "jiraBaseUrl", "name", "teamId", "updatedAt", "writeback"},
       {"id", "teamId", "name", "environmentField", "environmentAliases",
        "jiraApprovedEnvironmentIds", "actorUserId", "enabled", "writeback",
        "hasNativeWebhookSecret", "createdAt", "updatedAt"}},
      {"JiraIntegrationWithSecretResponse", {"integration", "secret"}, {"integration", "secret"}},
      {"CreateJiraIntegrationRequest",
       {"enabled", "environmentAliases", "environmentField", "featureKeyField",
        "jiraApprovedEnvironmentIds", "jiraBaseUrl", "name"},
       {"name", "environmentField"}},
      {"UpdateJiraIntegrationRequest",
       {"enabled", "environmentAliases", "environmentField", "featureKeyField",
        "jiraApprovedEnvironmentIds", "jiraBaseUrl", "name"},
       {}},
      {"JiraStatusRuleRequest",
       {"action", "enabled", "environmentIds", "jiraStatus"},
       {"jiraStatus", "action"}},
      {"JiraStatusRuleResponse",
       {"action", "enabled", "environmentIds", "id", "jiraStatus", "position"},
       {"id", "jiraStatus", "action", "enabled", "position"}},
      {"RuleResult",
       {"action", "approvalRequestId", "environment", "environmentId", "featureId", "featureKey",
        "from", "outcome", "reason", "ruleId", "ruleStatus", "to"},
       {"featureId", "featureKey", "environmentId", "environment", "ruleId", "ruleStatus",
        "action", "outcome"}},
      {"JiraActor", {"accountId", "displayName"}, {}},
      {"JiraOutboundJobResponse",
       {"attempts", "createdAt", "featureId", "id", "issueKey", "kind", "lastError",
        "nextAttemptAt", "sentAt", "status"},
       {"id", "issueKey", "kind", "status", "attempts", "nextAttemptAt", "createdAt"}},
      {"JiraOutboundJobsResponse", {"items", "total"}, {"items", "total"}},
      {"JiraEventResponse",
       {"duplicate", "eventId", "ignored", "results", "unknownEnvironments", "unknownFeatures"},
       {"eventId", "results", "unknownEnvironments", "unknownFeatures", "duplicate"}},
      {"JiraEventLogItem",
       {"error", "id", "ignored", "integrationId", "issueKey", "jiraActor", "jiraStatus",
        "receivedAt", "results", "unknownEnvironments", "unknownFeatures"},
       {"id", "integrationId", "receivedAt", "results", "unknownEnvironments", "unknownFeatures"}},
      {"JiraEventsResponse", {"items", "meta"}, {"items", "meta"}},
  });
}

// Compares one property's complete schema per row as text, keyword order included: `description`
// comes after `format` and `items` but before `minimum` and `additionalProperties`. A misspelt
// property name does not crash: property_dump reads a non-const temporary, where a missing key
// yields null, so the row fails against the text `null`.
TEST(FeatureRequestsJiraSchemaTest, PropertyForms) {
  // A nullable scalar, list or map puts "null" into its type list, as in `["integer","null"]`; a
  // nullable component becomes a `oneOf` of the null type and the `$ref`, which has no type list
  // to extend. Optional does not imply nullable: `jiraApprovedEnvironmentIds` of
  // CreateJiraIntegrationRequest may be left out but is a plain array, while the update form also
  // accepts null. `value` of a variant is the reverse case, required yet `{}`, so any JSON value
  // fits, null included.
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
      // The description of an optional nested component stands beside its $ref.
      {"UpdateFeatureRequest", "flagKind",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/FlagKind","description":)"
       R"("Absent or equal to the stored kind: unchanged. A different value, or\n`null` to )"
       R"(clear it, counts as the user's choice and stops AI changes."}]})"},
      {"UpdateFeatureRequest", "lifecycleStage",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/LifecycleStage"}]})"},
      // The description of a list stands on the array, beside `items`.
      {"UpdateFeatureRequest", "stages",
       R"({"type":"array","items":{"$ref":"#/components/schemas/CreateFeatureStageRequest"},)"
       R"("description":"The full stage list. A stored stage left out is deleted; a live one )"
       R"((not\n`NOT_DEPLOYED` or `ROLLBACKED`) left out or moved to another environment\n)"
       R"(refuses the update with 409 `live_stage_change`."})"},
      {"StageChangeRequestBody", "request", R"({"$ref":"#/components/schemas/StageChangeRequest"})"},
      {"EmergencyDisableRequest", "rollbackInMinutes", R"({"type":["integer","null"],"format":"int32"})"},
      {"JiraWritebackTestResponse", "status",
       R"({"type":["integer","null"],"format":"int32","description":"Status Jira returned; )"
       R"(null when Jira was not reached.","minimum":0})"},
      {"JiraIntegrationResponse", "environmentAliases",
       R"({"type":"object","description":"Jira value -> Quorvel environment id. Keys are )"
       R"(compared ignoring case.","additionalProperties":{"type":"string"},"propertyNames":{"type":"string"}})"},
      {"JiraIntegrationResponse", "writeback",
       R"({"$ref":"#/components/schemas/JiraWritebackResponse","description":"Write-back to )"
       R"(Jira. Never contains the credential."})"},
      {"JiraIntegrationWithSecretResponse", "integration",
       R"({"$ref":"#/components/schemas/JiraIntegrationResponse"})"},
      {"UpdateJiraIntegrationRequest", "environmentAliases",
       R"({"type":["object","null"],"additionalProperties":{"type":"string"},"propertyNames":{"type":"string"}})"},
      {"UpdateJiraIntegrationRequest", "jiraApprovedEnvironmentIds",
       R"({"type":["array","null"],"items":{"type":"string"}})"},
      {"CreateJiraIntegrationRequest", "jiraApprovedEnvironmentIds",
       R"({"type":"array","items":{"type":"string"},"description":"Environment ids of the team )"
       R"(where Jira is a trusted approver."})"},
      {"JiraEventLogItem", "jiraActor",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/JiraActor"}]})"},
      {"JiraOutboundJobResponse", "sentAt", R"({"type":["string","null"],"format":"date-time"})"},
      {"JiraOutboundJobsResponse", "total", R"({"type":"integer","format":"int64"})"},
  });
}

// The values must stay in the order shown. Sorting would change both texts: `DEPLOYED` would come
// before `DEPLOYMENT_REQUESTED`, and `archive` before `update_owner`.
TEST(FeatureRequestsJiraSchemaTest, EnumerationsKeepTheirOrder) {
  // StageChangeRequest is the list of words itself; the object that carries one of them in its
  // `request` property is StageChangeRequestBody.
  EXPECT_EQ(dump_of("StageChangeRequest"),
            R"({"type":"string","enum":["DEPLOYMENT_REQUESTED","DEPLOYMENT_REJECTED","DEPLOYED",)"
            R"("ROLLBACK_REQUESTED","ROLLBACK_REJECTED","ROLLBACKED"]})");
  EXPECT_EQ(dump_of("BulkFeatureAction"),
            R"({"type":"string","enum":["update_owner","update_tags","update_lifecycle","archive","export"]})");
}

// Inner quotes, placeholders in angle brackets and line feeds are text, escaped only as JSON must.
TEST(FeatureRequestsJiraSchemaTest, TextsWithQuotesAndLineBreaks) {
  // Checked as a whole component, which also fixes the top-level order: type, description,
  // required, properties. In a raw literal a backslash stands for itself, so `\"` and `\n` here
  // are the two-character escapes that dump writes, not a quote or a line feed.
  EXPECT_EQ(dump_of("JiraNativeWebhookSecretResponse"),
            R"({"type":"object","description":"Returned once when a native webhook secret is )"
            R"(generated or rotated.","required":["secret"],"properties":{"secret":{"type":"string",)"
            R"("description":"Paste it into the Jira webhook's \"Secret\" field. Jira then signs )"
            R"(each delivery\n(`X-Hub-Signature: sha256=<hex>`). Store it now: Quorvel cannot show )"
            R"(it again."}}})");
  // The dump of a string includes its outer quotes, so the expected text carries them too.
  // Adjacent literals are joined by the compiler; a break in the source adds no break to the text.
  EXPECT_EQ(json_of("JiraIntegrationWithSecretResponse")["properties"]["secret"]["description"].dump(),
            R"("Inbound secret (Jira sends it as `Authorization: Bearer <secret>`). Store it now:\n)"
            R"(Quorvel keeps only its SHA-256.")");
  EXPECT_EQ(json_of("JiraEventResponse")["properties"]["ignored"]["description"].dump(),
            R"("Set when the event was accepted but does nothing, e.g. \"no status change\".")");
  // The component's own description, read at the top level and not under `properties`. Its second
  // line starts with a parenthesis, which is why the second raw literal opens with two.
  EXPECT_EQ(json_of("JiraEventResponse")["description"].dump(),
            R"("What Quorvel did with an event. Also returned for a repeated delivery\n)"
            R"((`duplicate: true`) with the first delivery's results.")");
  // The parentheses around `rule, feature, environment` do not end the raw literal; only `)`
  // directly followed by a quote does.
  EXPECT_EQ(json_of("RuleResult")["description"].dump(),
            R"("What one (rule, feature, environment) did. Stored in the event log and\n)"
            R"(returned to Jira.")");
  EXPECT_EQ(json_of("JiraActor")["description"].dump(),
            R"("The Jira user who changed the issue. Cloud sends `accountId`; Data Center\n)"
            R"(sends `key` and `name`, used in that order.")");
  // The line feed stands between `Jira` and `issue key` in place of a space; a space added beside
  // it would fail.
  EXPECT_EQ(json_of("StageChangeRequestBody")["properties"]["externalRef"]["description"].dump(),
            R"("Ticket or change id that asked for this change, for example a Jira\nissue key. )"
            R"(Trimmed; 1-100 characters, no control characters.")");
  // This text has two line feeds, after `1000` and after `only with`, and neither falls where the
  // source literals are split.
  EXPECT_EQ(json_of("UpdateJiraWritebackRequest")["properties"]["credential"]["description"].dump(),
            R"("API token (Cloud) or personal access token (Data Center), 1 to 1000\ncharacters. )"
            R"(Omitted keeps the stored one; blank clears it (only with\n`enabled = false`). )"
            R"(Saving one clears the paused reason.")");
}

// A collector appends the components a schema refers to directly, then what their collectors
// append in turn. For JiraEventsResponse that is JiraEventLogItem and PageMeta first, then
// JiraActor and RuleResult from JiraEventLogItem. References inside a `oneOf`, such as JiraActor
// in the log item, count as well. The lists are compared as vectors, so order matters.
TEST(FeatureRequestsJiraSchemaTest, Collectors) {
  // Shared by the create and update bodies, as the two extra update properties bring in no
  // component. The first six names are direct references; VariantValueType comes last because the
  // collector of CreateFeatureVariantRequest adds it. LifecycleStage stands before FlagKind
  // although `flagKind` sorts before `lifecycleStage`, so this list does not follow the order of
  // the served properties.
  const Names feature_body = {"FeatureType",
                              "LifecycleStage",
                              "FlagKind",
                              "CreateRelationshipRequest",
                              "CreateFeatureStageRequest",
                              "CreateFeatureVariantRequest",
                              "VariantValueType"};
  // An empty list is a real expectation: the component must append nothing. The probe also
  // compares each collected schema with what the catalogue builds for that name, and a mismatch
  // puts a `(wrong schema)` entry into the result, so a row can fail even when its names are
  // right. Collectors do not merge repeats: a component reached twice would have to be listed
  // twice.
  expect_collectors({
      {"FeatureType", {}},
      {"CreateFeatureRequest", feature_body},
      {"CreateFeatureStageRequest", {}},
      {"CreateFeatureVariantRequest", {"VariantValueType"}},
      {"UpdateFeatureRequest", feature_body},
      {"RollbackFeatureVersionRequest", {}},
      {"StageChangeRequestBody", {"StageChangeRequest"}},
      {"EmergencyDisableRequest", {}},
      {"JiraWritebackResponse", {}},
      {"JiraIntegrationResponse", {"JiraWritebackResponse"}},
      {"JiraIntegrationsResponse", {"JiraIntegrationResponse", "JiraWritebackResponse"}},
      {"JiraIntegrationWithSecretResponse", {"JiraIntegrationResponse", "JiraWritebackResponse"}},
      {"ReplaceJiraStatusRulesRequest", {"JiraStatusRuleRequest"}},
      {"JiraStatusRulesResponse", {"JiraStatusRuleResponse"}},
      {"JiraOutboundJobsResponse", {"JiraOutboundJobResponse"}},
      {"JiraEventResponse", {"RuleResult"}},
      {"JiraEventLogItem", {"JiraActor", "RuleResult"}},
      {"JiraEventsResponse", {"JiraEventLogItem", "PageMeta", "JiraActor", "RuleResult"}},
  });
}

}  // namespace
}  // namespace quorvel::openapi::feature_requests_jira_test
