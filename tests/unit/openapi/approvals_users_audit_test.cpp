/*
 * Pins the schema components for audit analytics, approvals, roles, teams, users and sign-in to
 * literal expected values. Small components are compared whole as dumped JSON; larger ones are
 * split into tables of property names, required names, single property forms and long
 * descriptions, which complement each other. Separate tables list the components each one refers
 * to, and a few tests add components to a `ComponentRegistry` to see that those references arrive
 * once each. The tests read the same catalogue and build their own registries, so they need no
 * order among themselves. A deliberate schema change usually has to be made in several of these
 * tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "openapi/components.hpp"
#include "openapi/registry.hpp"
#include "unit/openapi/component_probe.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::openapi::approvals_users_audit_test {
namespace {

using namespace probe;

// Holds the analytics answer and its three row types. All ten properties of the answer are
// required, so a client can count on each being present even when there is nothing to report.
TEST(ApprovalsUsersAuditSchemaTest, AuditAnalyticsShapes) {
  // Each row gives the component, its property names and its required names. The first list is
  // alphabetical, the second is not, so the two cannot be copied from one another. `actorName` is
  // the one property here missing from its required list.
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
  // `actorName` may be null, which matches its absence from the required names above, while
  // `entityId` is required and a plain string. Changing whether a property is optional means
  // changing both tables.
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
  // `actionBreakdown` and `actorBreakdown` both hold breakdown rows, hence the row's name twice in
  // a list of four. The lists name what a component refers to and leave out the component itself.
  expect_collectors({
      {"AuditAnalyticsResponse",
       {"AuditAnalyticsTopFeature", "AuditAnalyticsBreakdownRow", "AuditAnalyticsBreakdownRow",
        "AuditAnalyticsEvent"}},
      {"AuditAnalyticsBreakdownRow", {}},
  });
  // Starts empty, so the count below comes from this one component and what it brings along.
  ComponentRegistry registry;
  registry.add(catalogue(), *catalogue().find("AuditAnalyticsResponse"));
  // The component itself plus three distinct references: the collector's four names less the
  // repeated row. A count of 5 would mean that the repetition had reached the registry.
  EXPECT_EQ(registry.size(), 4u);
  EXPECT_TRUE(registry.contains("AuditAnalyticsBreakdownRow"));
}

// These components are bare string enums, compared as dumped text, so the order of the values
// counts as well as their spelling. Adding a value to an enum means adding it here in the same
// position.
TEST(ApprovalsUsersAuditSchemaTest, ApprovalVocabularyIsTypeAndEnumWithOneDescription) {
  EXPECT_EQ(dump_of("ApprovalRequestStatus"),
            R"({"type":"string","enum":["pending","approved","rejected","cancelled","auto_approved"]})");
  // The description stands between `type` and `enum`. In a raw string `\n` stays a backslash and
  // an n, which is how dumped JSON writes a line feed, so it must not become a real line break
  // here.
  EXPECT_EQ(dump_of("ApprovalSource"),
            R"({"type":"string","description":"Who closed an approval request: votes in Quorvel, )"
            R"(the auto-approval job,\nor Jira in an environment that trusts it (JI-14).",)"
            R"("enum":["quorvel","jira","auto"]})");
  EXPECT_EQ(dump_of("AiRiskStatus"), R"({"type":"string","enum":["pending","done","failed"]})");
  EXPECT_EQ(dump_of("AppliesTo"),
            R"({"type":"string","enum":["all","production_only","specific_environments"]})");
  // Differs from the request status above although both know `auto_approved`: a preview can also
  // end in `not_required` or `blocked`, which no stored request has as its status.
  EXPECT_EQ(dump_of("ApprovalPolicyPreviewOutcomeResponse"),
            R"({"type":"string","enum":["not_required","requires_approval","auto_approved","blocked"]})");
}

// The components small enough to hold whole: every keyword, in the document's order.
TEST(ApprovalsUsersAuditSchemaTest, ApprovalComponentsWrittenWhole) {
  // Neighbouring raw strings join into one text, so a space at a split belongs to the expected
  // value. In these texts `required` precedes `properties`, property names are alphabetical, and
  // the required names keep an order of their own. A component with nothing required, such as
  // `ApprovalActionRequest`, has no `required` key rather than an empty list. An empty schema, as
  // for `signals` or `before`, allows any value.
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
  // `json` is the expected text, not a parsed value, so a change of key order alone fails too.
  // `EXPECT_EQ` lets the loop go on, and the component name tells which of several differences is
  // which.
  for (const auto& [component, json] : golden) EXPECT_EQ(dump_of(component), json) << component;
}

// Covers the components too large to hold whole, by name only; the forms of their properties are
// held by the two tests that follow. A new property therefore needs an entry here and one there.
TEST(ApprovalsUsersAuditSchemaTest, ApprovalRequestAndPolicyShapes) {
  // The request view has 26 properties, 17 of them required; the other nine include `policy`,
  // although `policyId` is required. Names sort by character code, which puts `requestReason`
  // before `requestedBy` because capitals come first. The create and update bodies share the same
  // 12 names, the policy's 15 without `id`, `teamId` and `createdAt`. Create requires five of them
  // and update none, so an update may send any subset.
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

// Collects the less regular forms, among them references, nullable values, arrays and described
// properties. The same property can differ by component: `aiRiskMode` is a plain string in the
// policy view, where it is required, but nullable in the create and update bodies, each with its
// own description.
TEST(ApprovalsUsersAuditSchemaTest, ApprovalPropertyForms) {
  // A nullable scalar or array puts `null` into its `type` list, as in `["string","null"]`. A
  // reference has no `type` of its own to extend, so a nullable one becomes a `oneOf` of null and
  // the reference. That is why `appliesTo` is a bare `$ref` on create, where it is required, and a
  // `oneOf` on update.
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

// The plain properties of the larger components, which the property cases above leave out.
TEST(ApprovalsUsersAuditSchemaTest, PlainPropertiesOfTheLargerComponents) {
  // Each row names one form and the properties of a component that share it. The `kMaybe` rows
  // hold only properties missing from the required lists, the other rows only required ones. A
  // property that changes from one to the other has to move here and in the shape tables together.
  expect_plain({
      {"ApprovalRequestResponse", kText,
       {"id", "policyId", "featureId", "changeType", "requestedBy"}},
      {"ApprovalRequestResponse", kMaybeText,
       {"environmentId", "changeDescription", "routingReason"}},
      {"ApprovalRequestResponse", kFlag, {"adminOverrideEnabled"}},
      {"ApprovalPolicyResponse", kText, {"id", "teamId", "name"}},
      {"ApprovalPolicyResponse", kMaybeText, {"description"}},
      {"ApprovalPolicyResponse", kFlag, {"allowAdminOverride", "fallbackToRoles", "enabled"}},
      {"CreateApprovalPolicyRequest", kText, {"name"}},
      {"CreateApprovalPolicyRequest", kMaybeText, {"description"}},
      {"CreateApprovalPolicyRequest", kMaybeFlag, {"allowAdminOverride", "fallbackToRoles"}},
      {"UpdateApprovalPolicyRequest", kMaybeText, {"name", "description"}},
      {"UpdateApprovalPolicyRequest", kMaybeFlag,
       {"allowAdminOverride", "fallbackToRoles", "enabled"}},
      {"UserResponse", kText, {"id", "username", "firstName", "lastName", "email", "updatedAt"}},
      {"UserResponse", kMaybeText, {"mobileNumber"}},
      {"UserResponse", kFlag, {"isAdmin", "isTemporaryPassword"}},
      {"UpdateUserRequest", kMaybeText, {"firstName", "lastName", "email", "mobileNumber"}},
      {"UpdateUserRequest", kMaybeFlag, {"isAdmin"}},
  });
  // Completes the request view: 14 of its properties are in the test above, nine in the plain rows
  // and the last three here, 26 in all. Its times carry the `date-time` format, which is why they
  // cannot join the plain text rows as a user's `updatedAt` does.
  expect_properties({
      {"ApprovalRequestResponse", "rejectedCount", R"({"type":"integer","format":"int32"})"},
      {"ApprovalRequestResponse", "createdAt", R"({"type":"string","format":"date-time"})"},
      {"ApprovalRequestResponse", "updatedAt", R"({"type":"string","format":"date-time"})"},
      {"ApprovalPolicyResponse", "appliesTo", R"({"$ref":"#/components/schemas/AppliesTo"})"},
      {"ApprovalPolicyResponse", "requiredApprovers", R"({"type":"integer","format":"int32"})"},
      {"ApprovalPolicyResponse", "autoApproveAfterHours",
       R"({"type":["integer","null"],"format":"int32"})"},
      {"ApprovalPolicyResponse", "approverRoleIds", R"({"type":"array","items":{"type":"string"}})"},
      {"ApprovalPolicyResponse", "approverUserIds", R"({"type":"array","items":{"type":"string"}})"},
      {"CreateApprovalPolicyRequest", "environmentIds",
       R"({"type":["array","null"],"items":{"type":"string"}})"},
      {"CreateApprovalPolicyRequest", "approverRoleIds",
       R"({"type":"array","items":{"type":"string"}})"},
      {"CreateApprovalPolicyRequest", "autoApproveAfterHours",
       R"({"type":["integer","null"],"format":"int32"})"},
      {"UpdateApprovalPolicyRequest", "environmentIds",
       R"({"type":["array","null"],"items":{"type":"string"}})"},
      {"UpdateApprovalPolicyRequest", "approverRoleIds",
       R"({"type":["array","null"],"items":{"type":"string"}})"},
      {"UpdateApprovalPolicyRequest", "autoApproveAfterHours",
       R"({"type":["integer","null"],"format":"int32"})"},
  });
}

// Checks the references that each approval component brings along, including those reached through
// another component. A reference left out here would leave a `$ref` in the document that points to
// nothing.
TEST(ApprovalsUsersAuditSchemaTest, ApprovalCollectors) {
  // The first six names are the view's own references, from `status` to `approvalSource`. The last
  // three are reached through them: the diff entry through the change diff, `AppliesTo` through
  // the policy summary and `AiRiskStatus` through the risk summary.
  const Names request_view = {
      "ApprovalRequestStatus", "ApprovalVoteResponse", "ApprovalChangeDiffResponse",
      "ApprovalPolicySummaryResponse", "AiRiskSummary", "ApprovalSource",
      "ApprovalDiffEntryResponse", "AppliesTo", "AiRiskStatus"};
  Names page = {"ApprovalRequestResponse", "PageMeta"};
  // The page refers directly only to the request view and `PageMeta`; whatever the view needs
  // follows after them. Building the list from `request_view` keeps both expectations in step when
  // the view gains a reference.
  page.insert(page.end(), request_view.begin(), request_view.end());
  // Empty lists are expectations too: those components refer to no other, so a reference added to
  // one of them has to be entered here. `AppliesTo` ends the chain, since an enum has nothing
  // further to bring in.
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
  // Being found in the catalogue and being declared are separate facts. These three have the flag
  // unset, yet the set returned by `declared_components` must contain them, because declared
  // components refer to them.
  for (const auto* name : {"ApprovalChangeDiffResponse", "ApprovalDiffEntryResponse",
                           "ApprovalPolicySummaryResponse"}) {
    // Must come before the next line, which dereferences the pointer. Being an assertion, it ends
    // the whole test at the first name not found, including the registry checks further down.
    ASSERT_NE(catalogue().find(name), nullptr) << name;
    EXPECT_FALSE(catalogue().find(name)->declared) << name;
    EXPECT_TRUE(declared_components(catalogue()).contains(name)) << name;
  }

  ComponentRegistry preview;
  // Adding the one component is enough; its references come with it and need no calls of their
  // own.
  preview.add(catalogue(), *catalogue().find("ApprovalPolicyPreviewResponse"));
  // The preview answer, its outcome enum, the policy summary and `AppliesTo`. The last is not
  // named in the preview's own properties and arrives through the summary.
  EXPECT_EQ(preview.size(), 4u);
  EXPECT_TRUE(preview.contains("ApprovalPolicySummaryResponse"));
  EXPECT_TRUE(preview.contains("AppliesTo"));

  // Both roads to the summary and its scope leave one entry each.
  ComponentRegistry both = preview;
  // The registry already holds four entries. The request view refers to nine components, of which
  // the summary and `AppliesTo` are present, so it raises the count by 1 + 7 to 12.
  both.add(catalogue(), *catalogue().find("ApprovalRequestResponse"));
  // Its only reference, `AppliesTo`, is present by now, so the count goes from 12 to 13.
  both.add(catalogue(), *catalogue().find("CreateApprovalPolicyRequest"));
  // The view adds itself and seven more; the create body only itself.
  EXPECT_EQ(both.size(), 13u);
  // The summary was reached twice, through the preview and through the request view. Its entry
  // must still equal the component's own schema, which the count alone would not show.
  EXPECT_EQ(both.to_json()["ApprovalPolicySummaryResponse"],
            json_of("ApprovalPolicySummaryResponse"));
}

// These components are short enough to compare as whole texts, including the bodies for sign-in,
// refresh, logout and passwords. Changing any description, required name or key order here means
// changing its literal.
TEST(ApprovalsUsersAuditSchemaTest, RoleTeamAndSignInComponentsWrittenWhole) {
  // The login and refresh answers share the `expiresIn` text, which must be edited in both places.
  // They differ elsewhere: only login has `isTemporary`, and their required names follow different
  // orders. In the create bodies optional members are nullable, such as `mobileNumber`; the update
  // body for a team makes even `name` nullable and has no `required` key.
  const std::vector<std::pair<const char*, const char*>> golden = {
      // Times of a role are plain strings: no date-time format.
      {"RoleResponse",
       R"({"type":"object","required":["id","name","description","createdAt","updatedAt"],)"
       R"("properties":{"createdAt":{"type":"string"},"description":{"type":"string"},)"
       R"("id":{"type":"string"},"name":{"type":"string"},"updatedAt":{"type":"string"}}})"},
      {"CreateRoleRequest",
       R"({"type":"object","required":["name","description"],"properties":{)"
       R"("description":{"type":"string"},"name":{"type":"string"}}})"},
      {"TeamResponse",
       R"({"type":"object","required":["id","name"],"properties":{)"
       R"("description":{"type":["string","null"]},"id":{"type":"string"},"name":{"type":"string"}}})"},
      {"CreateTeamRequest",
       R"({"type":"object","required":["name"],"properties":{)"
       R"("description":{"type":["string","null"]},"name":{"type":"string"}}})"},
      {"UpdateTeamRequest",
       R"({"type":"object","properties":{"description":{"type":["string","null"]},)"
       R"("name":{"type":["string","null"]}}})"},
      {"UserIdentityResponse",
       R"({"type":"object","required":["providerSlug","subject"],"properties":{)"
       R"("email":{"type":["string","null"]},"lastLogin":{"type":["string","null"]},)"
       R"("providerSlug":{"type":"string"},"subject":{"type":"string"}}})"},
      {"UsersResponse",
       R"({"type":"object","required":["items","meta"],"properties":{)"
       R"("items":{"type":"array","items":{"$ref":"#/components/schemas/UserResponse"}},)"
       R"("meta":{"$ref":"#/components/schemas/PageMeta"}}})"},
      {"CreateUserRequest",
       R"({"type":"object","required":["username","password","firstName","lastName","email"],)"
       R"("properties":{"email":{"type":"string"},"firstName":{"type":"string"},)"
       R"("isAdmin":{"type":["boolean","null"]},"isTemporaryPassword":{"type":["boolean","null"]},)"
       R"("lastName":{"type":"string"},"mobileNumber":{"type":["string","null"]},)"
       R"("password":{"type":"string"},"username":{"type":"string"}}})"},
      {"AssignUserTeamsRequest",
       R"({"type":"object","required":["teamIds"],"properties":{)"
       R"("teamIds":{"type":"array","items":{"type":"string"}}}})"},
      {"AssignUserRolesRequest",
       R"({"type":"object","required":["roleIds"],"properties":{)"
       R"("roleIds":{"type":"array","items":{"type":"string"}}}})"},
      {"LoginRequest",
       R"({"type":"object","required":["username","password"],"properties":{)"
       R"("password":{"type":"string"},"username":{"type":"string"}}})"},
      {"LoginResponse",
       R"({"type":"object","required":["user","token","isTemporary","refreshToken","expiresIn"],)"
       R"("properties":{"expiresIn":{"type":"integer","format":"int64","description":)"
       R"("Seconds until the access token expires: the configured lifetime, or less\nwhen the )"
       R"(session reaches its maximum age (`[auth] session_max_age_days`)\nfirst."},)"
       R"("isTemporary":{"type":"boolean"},"refreshToken":{"type":"string","description":)"
       R"("Opaque refresh token for `POST /api/v1/auth/refresh`."},"token":{"type":"string"},)"
       R"("user":{"$ref":"#/components/schemas/UserResponse"}}})"},
      {"RefreshRequest",
       R"({"type":"object","required":["refreshToken"],"properties":{)"
       R"("refreshToken":{"type":"string"}}})"},
      {"RefreshResponse",
       R"({"type":"object","required":["token","refreshToken","expiresIn","user"],)"
       R"("properties":{"expiresIn":{"type":"integer","format":"int64","description":)"
       R"("Seconds until the access token expires: the configured lifetime, or less\nwhen the )"
       R"(session reaches its maximum age (`[auth] session_max_age_days`)\nfirst."},)"
       R"("refreshToken":{"type":"string","description":"The new refresh token, which replaces )"
       R"(the presented one."},"token":{"type":"string"},)"
       R"("user":{"$ref":"#/components/schemas/UserResponse"}}})"},
      {"LogoutRequest",
       R"({"type":"object","properties":{"refreshToken":{"type":["string","null"],)"
       R"("description":"When present, the refresh token's whole family is revoked."}}})"},
      {"ResetPasswordRequest",
       R"({"type":"object","required":["currentPassword","newPassword"],"properties":{)"
       R"("currentPassword":{"type":"string"},"newPassword":{"type":"string"}}})"},
      {"SetTemporaryPasswordRequest",
       R"({"type":"object","required":["temporaryPassword"],"properties":{)"
       R"("temporaryPassword":{"type":"string"}}})"},
      {"AuthStatusResponse",
       R"({"type":"object","required":["adminConfigured"],"properties":{)"
       R"("adminConfigured":{"type":"boolean"}}})"},
  };
  for (const auto& [component, json] : golden) EXPECT_EQ(dump_of(component), json) << component;
}

// The user view is spread over several tables: names here, special forms below, plain properties
// in the earlier plain test and three long descriptions in the next one. Together they cover its
// 23 properties.
TEST(ApprovalsUsersAuditSchemaTest, UserViewAndUpdateShapes) {
  // Sixteen of the view's 23 properties are required. The other seven are `adminSource`,
  // `lastLogin`, `mobileNumber`, `scimActive`, `scimProviderSlug`, `teamIds` and `teams`, which a
  // client must expect to be missing or null. The update body requires nothing.
  expect_shapes({
      {"UserResponse",
       {"adminSource", "authSource", "createdAt", "disabledByAdmin", "email", "enabled",
        "firstName", "id", "identities", "isAdmin", "isTemporaryPassword", "lastLogin",
        "lastName", "mobileNumber", "scimActive", "scimManaged", "scimProviderSlug",
        "ssoManagedRoleIds", "ssoManagedTeamIds", "teamIds", "teams", "updatedAt", "username"},
       {"id", "username", "firstName", "lastName", "email", "isAdmin", "createdAt", "updatedAt",
        "isTemporaryPassword", "authSource", "ssoManagedRoleIds", "ssoManagedTeamIds",
        "identities", "scimManaged", "enabled", "disabledByAdmin"}},
      {"UpdateUserRequest",
       {"email", "enabled", "firstName", "isAdmin", "lastName", "mobileNumber"},
       {}},
  });
  // `createdAt` and `lastLogin` have no `date-time` format, unlike the times in the approval
  // components, so adding one for uniformity would change the published schema. `teams` and
  // `teamIds` are nullable arrays, whereas `identities` and the two SSO lists are required and
  // cannot be null; with nothing to show they are empty.
  expect_properties({
      // The only example of these components, after its description.
      {"UserResponse", "adminSource",
       R"({"type":["string","null"],"description":"How admin was granted: `manual` or `sso`. )"
       R"(Null when the user is not an admin.","example":"manual"})"},
      {"UserResponse", "teams",
       R"({"type":["array","null"],"items":{"$ref":"#/components/schemas/TeamResponse"}})"},
      {"UserResponse", "teamIds", R"({"type":["array","null"],"items":{"type":"string"}})"},
      // Descriptions of arrays stand on the array, after its items.
      {"UserResponse", "identities",
       R"({"type":"array","items":{"$ref":"#/components/schemas/UserIdentityResponse"},)"
       R"("description":"Linked SSO identities."})"},
      {"UserResponse", "ssoManagedRoleIds",
       R"({"type":"array","items":{"type":"string"},"description":"Roles the user holds )"
       R"(through SSO group sync (not removable by hand)."})"},
      {"UserResponse", "ssoManagedTeamIds",
       R"({"type":"array","items":{"type":"string"},"description":"Teams the user belongs to )"
       R"(through SSO group sync."})"},
      {"UserResponse", "authSource",
       R"({"type":"string","description":"How the account is managed: `local` or `sso`."})"},
      {"UserResponse", "scimProviderSlug",
       R"({"type":["string","null"],"description":"Slug of the provider whose SCIM service )"
       R"(manages the account, if any."})"},
      {"UserResponse", "enabled",
       R"({"type":"boolean","description":"False for a disabled account."})"},
      {"UserResponse", "createdAt", R"({"type":"string"})"},
      {"UserResponse", "lastLogin", R"({"type":["string","null"]})"},
  });
}

// The long texts, line by line: a lost or doubled line feed shows as a wrong count.
TEST(ApprovalsUsersAuditSchemaTest, MultiLineUserTextsKeepTheirLineFeeds) {
  // Each string is one line of the description, without its line feed. The five lines for
  // `enabled` in the update body thus stand for four line feeds. Rewrapping a description changes
  // the expected lines even when the words stay the same.
  expect_texts({
      {"UserResponse", "scimManaged",
       {"True when a SCIM service manages the account; name and email are then",
        "read-only. Enable lifts only an admin disable, never an IdP deactivation."}},
      {"UserResponse", "disabledByAdmin",
       {"True when an admin disabled the account. For a SCIM user the identity",
        "provider cannot lift it; only an admin Enable does."}},
      {"UserResponse", "scimActive",
       {"The identity provider's `active` value for a SCIM-managed user, null",
        "otherwise. The user is enabled only while it is true and no admin",
        "disabled the user."}},
      {"UpdateUserRequest", "enabled",
       {"`false` disables the account (an admin disable, which no SCIM push lifts).",
        "`true` lifts an admin disable. For a SCIM user it lifts only an admin",
        "disable: `enabled` stays false while the identity provider has the user",
        "inactive, and enabling a user only the identity provider disabled is",
        "refused with 409 `scim_managed`."}},
  });
}

// Covers the answers that contain a user, directly or in a page, and components that refer to
// nothing. A new reference in the user view changes four lists here: its own and those of the
// page, login and refresh.
TEST(ApprovalsUsersAuditSchemaTest, UserAndSignInCollectors) {
  // Direct references come first, then those reached through them: the page names `UserResponse`
  // and `PageMeta` before the team and identity that the user view brings. Login and refresh have
  // equal lists because `user` is the only reference in either.
  expect_collectors({
      {"UserResponse", {"TeamResponse", "UserIdentityResponse"}},
      {"UsersResponse", {"UserResponse", "PageMeta", "TeamResponse", "UserIdentityResponse"}},
      {"LoginResponse", {"UserResponse", "TeamResponse", "UserIdentityResponse"}},
      {"RefreshResponse", {"UserResponse", "TeamResponse", "UserIdentityResponse"}},
      {"TeamResponse", {}},
      {"RoleResponse", {}},
      {"UserIdentityResponse", {}},
      {"CreateUserRequest", {}},
      {"LogoutRequest", {}},
  });
  // The login answer alone brings the whole user view into the document.
  ComponentRegistry login;
  login.add(catalogue(), *catalogue().find("LoginResponse"));
  // The login answer, the user view, the team and the identity. The login answer names only the
  // first of the other three; the view adds the rest.
  EXPECT_EQ(login.size(), 4u);
  // Two steps away from the login answer, through `identities` of the user view, so its presence
  // shows that references are followed beyond the first level.
  EXPECT_TRUE(login.contains("UserIdentityResponse"));
}

}  // namespace
}  // namespace quorvel::openapi::approvals_users_audit_test
