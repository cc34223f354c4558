#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "openapi/components.hpp"
#include "openapi/registry.hpp"
#include "unit/openapi/component_probe.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::openapi::approvals_users_audit_test {
namespace {

using namespace probe;

TEST(ApprovalsUsersAuditSchemaTest, AuditAnalyticsShapes) {
  expect_shapes({
      {"AuditAnalyticsResponse",
       {"actionBreakdown", "actorBreakdown", "approvalLeadTimeHours", "emergencyActions",
        "generatedAt", "recentEvents", "rejectionRate", "rollbackEvents", "topChangedFeatures",
        "totalEvents"},
       {"totalEvents", "emergencyActions", "rollbackEvents", "rejectionRate",
        "approvalLeadTimeHours", "topChangedFeatures", "actionBreakdown", "actorBreakdown",
        "recentEvents", "generatedAt"}},
      {"AuditAnalyticsTopFeature",
       {"changeCount", "featureId", "featureKey", "lastChangedAt"},
       {"featureId", "featureKey", "changeCount", "lastChangedAt"}},
      {"AuditAnalyticsBreakdownRow", {"count", "key"}, {"key", "count"}},
      {"AuditAnalyticsEvent",
       {"activityType", "actorName", "createdAt", "description", "entityId", "entityType", "id"},
       {"id", "activityType", "entityType", "entityId", "description", "createdAt"}},
  });
  expect_properties({
      {"AuditAnalyticsResponse", "rejectionRate", R"({"type":"number","format":"double"})"},
      {"AuditAnalyticsResponse", "actorBreakdown",
       R"({"type":"array","items":{"$ref":"#/components/schemas/AuditAnalyticsBreakdownRow"}})"},
      {"AuditAnalyticsEvent", "actorName", R"({"type":["string","null"]})"},
      {"AuditAnalyticsEvent", "entityId", R"({"type":"string"})"},
  });
}

// Two properties refer to one row component: the collector lists it twice, the registry once.
TEST(ApprovalsUsersAuditSchemaTest, ACollectorWithARepeatedReference) {
  expect_collectors({
      {"AuditAnalyticsResponse",
       {"AuditAnalyticsTopFeature", "AuditAnalyticsBreakdownRow", "AuditAnalyticsBreakdownRow",
        "AuditAnalyticsEvent"}},
      {"AuditAnalyticsBreakdownRow", {}},
  });
  ComponentRegistry registry;
  registry.add(catalogue(), *catalogue().find("AuditAnalyticsResponse"));
  EXPECT_EQ(registry.size(), 4u);
  EXPECT_TRUE(registry.contains("AuditAnalyticsBreakdownRow"));
}

TEST(ApprovalsUsersAuditSchemaTest, ApprovalVocabularyIsTypeAndEnumWithOneDescription) {
  EXPECT_EQ(dump_of("ApprovalRequestStatus"),
            R"({"type":"string","enum":["pending","approved","rejected","cancelled","auto_approved"]})");
  EXPECT_EQ(dump_of("ApprovalSource"),
            R"({"type":"string","description":"Who closed an approval request: votes in Quorvel, )"
            R"(the auto-approval job,\nor Jira in an environment that trusts it (JI-14).",)"
            R"("enum":["quorvel","jira","auto"]})");
  EXPECT_EQ(dump_of("AiRiskStatus"), R"({"type":"string","enum":["pending","done","failed"]})");
  EXPECT_EQ(dump_of("AppliesTo"),
            R"({"type":"string","enum":["all","production_only","specific_environments"]})");
  EXPECT_EQ(dump_of("ApprovalPolicyPreviewOutcomeResponse"),
            R"({"type":"string","enum":["not_required","requires_approval","auto_approved","blocked"]})");
}

// The components small enough to hold whole: every keyword, in the document's order.
TEST(ApprovalsUsersAuditSchemaTest, ApprovalComponentsWrittenWhole) {
  const std::vector<std::pair<const char*, const char*>> golden = {
      {"AiRiskSummary",
       R"({"type":"object","description":"The AI risk assessment of an approval request. )"
       R"(Advisory: `level`, `reasons`\nand `signals` are set only when `status` is `done`.",)"
       R"("required":["status","reasons"],"properties":{)"
       R"("assessedAt":{"type":["string","null"],"format":"date-time"},)"
       R"("level":{"type":["string","null"],"description":"`low`, `medium`, or `high`."},)"
       R"("model":{"type":["string","null"]},)"
       R"("reasons":{"type":"array","items":{"type":"string"}},)"
       R"("signals":{},)"
       R"("status":{"$ref":"#/components/schemas/AiRiskStatus"}}})"},
      {"ApprovalVoteResponse",
       R"({"type":"object","required":["id","approverId","vote","createdAt"],"properties":{)"
       R"("approverId":{"type":"string"},"comment":{"type":["string","null"]},)"
       R"("createdAt":{"type":"string","format":"date-time"},"id":{"type":"string"},)"
       R"("reviewedSnapshotId":{"type":["string","null"]},"vote":{"type":"string"}}})"},
      {"ApprovalActionRequest",
       R"({"type":"object","properties":{"comment":{"type":["string","null"]}}})"},
      {"ApprovalChangeDiffResponse",
       R"({"type":"object","required":["entries","riskMarkers","rawSnapshot","malformed"],)"
       R"("properties":{"afterSnapshot":{},"beforeSnapshot":{},)"
       R"("entries":{"type":"array","items":{"$ref":"#/components/schemas/ApprovalDiffEntryResponse"}},)"
       R"("malformed":{"type":"boolean"},"rawSnapshot":{},)"
       R"("riskMarkers":{"type":"array","items":{"type":"string"}},)"
       R"("snapshotId":{"type":["string","null"]}}})"},
      {"ApprovalDiffEntryResponse",
       R"({"type":"object","required":["path","section","label","changeType","riskMarkers"],)"
       R"("properties":{"after":{},"before":{},"changeType":{"type":"string"},)"
       R"("label":{"type":"string"},"path":{"type":"string"},)"
       R"("riskMarkers":{"type":"array","items":{"type":"string"}},"section":{"type":"string"}}})"},
      {"ApprovalPolicySummaryResponse",
       R"({"type":"object","required":["id","name","appliesTo","requiredApprovers",)"
       R"("approverRoleIds","approverUserIds","allowAdminOverride","fallbackToRoles"],)"
       R"("properties":{"allowAdminOverride":{"type":"boolean"},)"
       R"("appliesTo":{"$ref":"#/components/schemas/AppliesTo"},)"
       R"("approverRoleIds":{"type":"array","items":{"type":"string"}},)"
       R"("approverUserIds":{"type":"array","items":{"type":"string"}},)"
       R"("autoApproveAfterHours":{"type":["integer","null"],"format":"int32"},)"
       R"("deletedAt":{"type":["string","null"],"format":"date-time","description":)"
       R"("When the policy was deleted; `null` while it is live. The requests of a\n)"
       R"(deleted policy keep its summary."},)"
       R"("fallbackToRoles":{"type":"boolean"},"id":{"type":"string"},)"
       R"("name":{"type":"string"},"requiredApprovers":{"type":"integer","format":"int32"}}})"},
      {"ApprovalPolicyPreviewRequest",
       R"({"type":"object","required":["changeType","environmentId"],"properties":{)"
       R"("changeType":{"type":"string"},"environmentId":{"type":"string"},)"
       R"("requestedStatus":{"type":["string","null"]}}})"},
      {"ApprovalPolicyPreviewResponse",
       R"({"type":"object","required":["changeType","environmentId","outcome","warnings","reason"],)"
       R"("properties":{"changeType":{"type":"string"},)"
       R"("eligibleApproversCount":{"type":["integer","null"],"format":"int64"},)"
       R"("environmentId":{"type":"string"},)"
       R"("outcome":{"$ref":"#/components/schemas/ApprovalPolicyPreviewOutcomeResponse"},)"
       R"("policy":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/ApprovalPolicySummaryResponse"}]},)"
       R"("reason":{"type":"string"},"requestedStatus":{"type":["string","null"]},)"
       R"("warnings":{"type":"array","items":{"type":"string"}}}})"},
      {"ApprovalRequestsResponse",
       R"({"type":"object","required":["items","meta"],"properties":{)"
       R"("items":{"type":"array","items":{"$ref":"#/components/schemas/ApprovalRequestResponse"}},)"
       R"("meta":{"$ref":"#/components/schemas/PageMeta"}}})"},
  };
  for (const auto& [component, json] : golden) EXPECT_EQ(dump_of(component), json) << component;
}

TEST(ApprovalsUsersAuditSchemaTest, ApprovalRequestAndPolicyShapes) {
  expect_shapes({
      {"ApprovalRequestResponse",
       {"adminOverrideEnabled", "aiRisk", "approvalSource", "approvedCount", "changeDescription",
        "changeDiff", "changePayload", "changeType", "createdAt", "eligibleApproverIds",
        "environmentId", "executedAt", "externalApprover", "externalRef", "featureId", "id",
        "policy", "policyId", "rejectedCount", "requestReason", "requestedBy",
        "requiredApprovalsEffective", "routingReason", "status", "updatedAt", "votes"},
       {"id", "policyId", "featureId", "changeType", "changePayload", "requestedBy",
        "eligibleApproverIds", "adminOverrideEnabled", "status", "approvedCount", "rejectedCount",
        "createdAt", "updatedAt", "votes", "changeDiff", "requiredApprovalsEffective",
        "approvalSource"}},
      {"ApprovalPolicyResponse",
       {"aiRiskMode", "allowAdminOverride", "appliesTo", "approverRoleIds", "approverUserIds",
        "autoApproveAfterHours", "createdAt", "description", "enabled", "environmentIds",
        "fallbackToRoles", "id", "name", "requiredApprovers", "teamId"},
       {"id", "teamId", "name", "appliesTo", "requiredApprovers", "approverRoleIds",
        "approverUserIds", "allowAdminOverride", "fallbackToRoles", "enabled", "createdAt",
        "aiRiskMode"}},
      {"CreateApprovalPolicyRequest",
       {"aiRiskMode", "allowAdminOverride", "appliesTo", "approverRoleIds", "approverUserIds",
        "autoApproveAfterHours", "description", "enabled", "environmentIds", "fallbackToRoles",
        "name", "requiredApprovers"},
       {"name", "appliesTo", "requiredApprovers", "approverRoleIds", "approverUserIds"}},
      {"UpdateApprovalPolicyRequest",
       {"aiRiskMode", "allowAdminOverride", "appliesTo", "approverRoleIds", "approverUserIds",
        "autoApproveAfterHours", "description", "enabled", "environmentIds", "fallbackToRoles",
        "name", "requiredApprovers"},
       {}},
  });
}

TEST(ApprovalsUsersAuditSchemaTest, ApprovalPropertyForms) {
  expect_properties({
      // Required any value: an empty schema; the optional one carries its description alone.
      {"ApprovalRequestResponse", "changePayload", "{}"},
      {"ApprovalRequestResponse", "externalApprover",
       R"({"description":"For `jira`: `system`, `account_id`, `display_name`, `issue_key`, `status`."})"},
      // A described nullable reference: the text stands on the reference member.
      {"ApprovalRequestResponse", "aiRisk",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/AiRiskSummary","description":)"
       R"("`null` when no AI assessment exists (feature off, no key, or not yet queued)."}]})"},
      {"ApprovalRequestResponse", "policy",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/ApprovalPolicySummaryResponse"}]})"},
      // A described required reference: the text stands beside `$ref`.
      {"ApprovalRequestResponse", "approvalSource",
       R"({"$ref":"#/components/schemas/ApprovalSource","description":"Who closed the request. )"
       R"(`jira` means a Jira status rule approved it\nwithout votes; `externalApprover` then )"
       R"(names the Jira user and issue."})"},
      {"ApprovalRequestResponse", "status", R"({"$ref":"#/components/schemas/ApprovalRequestStatus"})"},
      {"ApprovalRequestResponse", "changeDiff",
       R"({"$ref":"#/components/schemas/ApprovalChangeDiffResponse"})"},
      {"ApprovalRequestResponse", "votes",
       R"({"type":"array","items":{"$ref":"#/components/schemas/ApprovalVoteResponse"}})"},
      {"ApprovalRequestResponse", "requiredApprovalsEffective",
       R"({"type":"integer","format":"int32","description":"Approvals needed to approve the )"
       R"(request. The policy's `requiredApprovers`\nuntil AI risk enforcement raises it."})"},
      {"ApprovalRequestResponse", "executedAt", R"({"type":["string","null"],"format":"date-time"})"},
      {"ApprovalRequestResponse", "approvedCount", R"({"type":"integer","format":"int32"})"},
      {"ApprovalRequestResponse", "externalRef",
       R"({"type":["string","null"],"description":"Ticket or change id that asked for the )"
       R"(change, e.g. a Jira issue key."})"},
      {"ApprovalRequestResponse", "requestReason",
       R"({"type":["string","null"],"description":"Why the requester asked for the change."})"},
      {"ApprovalRequestResponse", "eligibleApproverIds", R"({"type":"array","items":{"type":"string"}})"},
      {"ApprovalPolicyResponse", "environmentIds",
       R"({"type":["array","null"],"items":{"type":"string"}})"},
      {"ApprovalPolicyResponse", "aiRiskMode",
       R"({"type":"string","description":"One of `off`, `advisory`, `gate_auto_approve`, `require_extra_approver`."})"},
      {"ApprovalPolicyResponse", "createdAt", R"({"type":"string","format":"date-time"})"},
      {"CreateApprovalPolicyRequest", "appliesTo", R"({"$ref":"#/components/schemas/AppliesTo"})"},
      {"CreateApprovalPolicyRequest", "aiRiskMode",
       R"({"type":["string","null"],"description":"One of `off`, `advisory` (default), )"
       R"(`gate_auto_approve`, `require_extra_approver`."})"},
      {"CreateApprovalPolicyRequest", "requiredApprovers", R"({"type":"integer","format":"int32"})"},
      {"CreateApprovalPolicyRequest", "enabled", R"({"type":["boolean","null"]})"},
      {"UpdateApprovalPolicyRequest", "appliesTo",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/AppliesTo"}]})"},
      {"UpdateApprovalPolicyRequest", "requiredApprovers",
       R"({"type":["integer","null"],"format":"int32"})"},
      {"UpdateApprovalPolicyRequest", "approverUserIds",
       R"({"type":["array","null"],"items":{"type":"string"}})"},
      {"UpdateApprovalPolicyRequest", "aiRiskMode",
       R"({"type":["string","null"],"description":"One of `off`, `advisory`, `gate_auto_approve`, )"
       R"(`require_extra_approver`. Unchanged when absent."})"},
  });
}

TEST(ApprovalsUsersAuditSchemaTest, ApprovalCollectors) {
  const Names request_view = {
      "ApprovalRequestStatus", "ApprovalVoteResponse", "ApprovalChangeDiffResponse",
      "ApprovalPolicySummaryResponse", "AiRiskSummary", "ApprovalSource",
      "ApprovalDiffEntryResponse", "AppliesTo", "AiRiskStatus"};
  Names page = {"ApprovalRequestResponse", "PageMeta"};
  page.insert(page.end(), request_view.begin(), request_view.end());
  expect_collectors({
      {"ApprovalRequestResponse", request_view},
      {"ApprovalRequestsResponse", page},
      {"ApprovalPolicyPreviewResponse",
       {"ApprovalPolicyPreviewOutcomeResponse", "ApprovalPolicySummaryResponse", "AppliesTo"}},
      {"ApprovalPolicySummaryResponse", {"AppliesTo"}},
      {"ApprovalPolicyResponse", {"AppliesTo"}},
      {"CreateApprovalPolicyRequest", {"AppliesTo"}},
      {"UpdateApprovalPolicyRequest", {"AppliesTo"}},
      {"AiRiskSummary", {"AiRiskStatus"}},
      {"ApprovalChangeDiffResponse", {"ApprovalDiffEntryResponse"}},
      {"ApprovalVoteResponse", {}},
      {"ApprovalActionRequest", {}},
      {"ApprovalPolicyPreviewRequest", {}},
      {"AppliesTo", {}},
  });
}

// Three names are declared nowhere: only the request view and the preview bring them in.
TEST(ApprovalsUsersAuditSchemaTest, NestedOnlyNamesArriveThroughCollectors) {
  for (const auto* name : {"ApprovalChangeDiffResponse", "ApprovalDiffEntryResponse",
                           "ApprovalPolicySummaryResponse"}) {
    ASSERT_NE(catalogue().find(name), nullptr) << name;
    EXPECT_FALSE(catalogue().find(name)->declared) << name;
    EXPECT_TRUE(declared_components(catalogue()).contains(name)) << name;
  }

  ComponentRegistry preview;
  preview.add(catalogue(), *catalogue().find("ApprovalPolicyPreviewResponse"));
  EXPECT_EQ(preview.size(), 4u);
  EXPECT_TRUE(preview.contains("ApprovalPolicySummaryResponse"));
  EXPECT_TRUE(preview.contains("AppliesTo"));

  // Both roads to the summary and its scope leave one entry each.
  ComponentRegistry both = preview;
  both.add(catalogue(), *catalogue().find("ApprovalRequestResponse"));
  both.add(catalogue(), *catalogue().find("CreateApprovalPolicyRequest"));
  // The view adds itself and seven more; the create body only itself.
  EXPECT_EQ(both.size(), 13u);
  EXPECT_EQ(both.to_json()["ApprovalPolicySummaryResponse"],
            json_of("ApprovalPolicySummaryResponse"));
}

}  // namespace
}  // namespace quorvel::openapi::approvals_users_audit_test
