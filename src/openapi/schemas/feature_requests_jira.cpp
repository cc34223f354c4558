// Components of the flag vocabulary, of the bodies that create and change a flag, and of the
// Jira integration.
#include "openapi/schemas/tables.hpp"

namespace quorvel::openapi {

// The flag vocabulary, in the upper-case wire words.

struct FeatureType {
  // Both flag bodies require this type, and the search filters in the other schema file refer to
  // it by name as well.
  static Schema schema() { return string_enum({"SIMPLE", "CONTEXTUAL"}); }
};

// BulkFeatureExportRow and DependencyImpactNode carry the stage as plain text, so a word added
// here does not show in their schemas.
struct LifecycleStage {
  static Schema schema() { return string_enum({"DRAFT", "ACTIVE", "DEPRECATED", "ARCHIVED"}); }
};

// Tells how the `value` of a flag variant is to be read, since that property itself accepts any
// JSON.
struct VariantValueType {
  static Schema schema() { return string_enum({"STRING", "NUMBER", "BOOLEAN", "JSON"}); }
};

// Creating and changing a flag: the update body repeats the create body property for property,
// with two properties and two descriptions more.

namespace {

// `key` to `tags`, which open both bodies.
Schema feature_body_start() {
  // Each call starts from a new object(), so what one body appends does not reach the other. A
  // property added here appears in both the create and the update body. One that belongs to a
  // single body must go into that struct's schema() instead.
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
      .optional("tags", nullable(array_of(str())));
}

// Returned without a description, so that UpdateFeatureRequest can attach its own while
// CreateFeatureRequest uses the list bare. The rules about deleted and live stages make sense only
// for an update.
Schema feature_stage_list() { return array_of(ref("CreateFeatureStageRequest")); }

}  // namespace

// `dependencies`, `relationships` and `stages` must be present even when there is nothing to send,
// in which case they are empty arrays. `variants` may also be left out or null.
struct CreateFeatureRequest {
  static Schema schema() {
    return feature_body_start()
        .optional("flagKind", ref_or_null("FlagKind"))
        .required("dependencies", array_of(str()))
        .required("relationships", array_of(ref("CreateRelationshipRequest")))
        .required("stages", feature_stage_list())
        .optional("variants", nullable(array_of(ref("CreateFeatureVariantRequest"))));
  }
};

// Both flag bodies use this stage. Suppose stage s1 is stored for environment e1. An update entry
// with `id` s1, or with no id and environment e1, keeps s1. An entry for e2 without an id starts a
// new stage, and if no entry keeps s1, the stage list rules in UpdateFeatureRequest apply to it.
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

// The schema does not tie `value` to `valueType`: the number 5 marked as `STRING` fits it. A check
// that the two agree has to happen elsewhere.
struct CreateFeatureVariantRequest {
  static Schema schema() {
    return object()
        .required("control", str())
        .required("value", any())
        .required("valueType", ref("VariantValueType"))
        .optional("description", nullable(str()));
  }
};

// For `flagKind`, absent and null differ. With `ops` stored, leaving it out or sending `ops`
// changes nothing, while `release` or null counts as the user's choice. Code that reads this body
// must keep the two apart. The property is built from nullable() and ref(), not ref_or_null(), so
// that the description can be attached to the reference. `stages` works the other way round from a
// partial update: what is left out is removed.
struct UpdateFeatureRequest {
  static Schema schema() {
    return feature_body_start()
        .optional("flagKind",
                  nullable(ref("FlagKind").describe(
                      "Absent or equal to the stored kind: unchanged. A different value, or\n"
                      "`null` to clear it, counts as the user's choice and stops AI changes.")))
        .optional("archiveConfirmation", nullable(boolean()))
        .required("dependencies", array_of(str()))
        .required("relationships", array_of(ref("CreateRelationshipRequest")))
        .required("stages",
                  feature_stage_list().describe(
                      "The full stage list. A stored stage left out is deleted; a live one (not\n"
                      "`NOT_DEPLOYED` or `ROLLBACKED`) left out or moved to another "
                      "environment\nrefuses the update with 409 `live_stage_change`."))
        .optional("variants", nullable(array_of(ref("CreateFeatureVariantRequest"))))
        .optional("freezeOverrideReason", nullable(str()));
  }
};

// The one property is optional, so an empty object is a complete body.
struct RollbackFeatureVersionRequest {
  static Schema schema() { return object().optional("archiveConfirmation", nullable(boolean())); }
};

// Stage changes and the emergency switch.

struct StageChangeRequestBody {
  // The wanted status sits in `request`, and the texts around it explain the change. Limits count
  // after trimming, so a text of spaces only has length 0 and is too short. A line break is
  // accepted in `reason` but not in `externalRef`, where it counts as a control character.
  static Schema schema() {
    return object()
        .required("request", ref("StageChangeRequest"))
        .optional("freezeOverrideReason", nullable(str()))
        .optional("externalRef",
                  nullable(str()).describe(
                      "Ticket or change id that asked for this change, for example a Jira\n"
                      "issue key. Trimmed; 1-100 characters, no control characters."))
        .optional("reason",
                  nullable(str()).describe(
                      "Why the change is requested. Trimmed; 1-1000 characters, no control\n"
                      "characters except newlines."));
  }
};

// Six of the nine stage statuses: those a client may ask for.
struct StageChangeRequest {
  // `NOT_DEPLOYED`, named in the stage list description of UpdateFeatureRequest, is a stage status
  // but is not among the words a client may send here.
  static Schema schema() {
    return string_enum({"DEPLOYMENT_REQUESTED", "DEPLOYMENT_REJECTED", "DEPLOYED",
                        "ROLLBACK_REQUESTED", "ROLLBACK_REJECTED", "ROLLBACKED"});
  }
};

// An end can be given as a number of minutes or as a point in time. The schema allows either, both
// or neither, and asks only for the reason.
struct EmergencyDisableRequest {
  static Schema schema() {
    return object()
        .required("reason", str())
        .optional("rollbackInMinutes", nullable(i32()))
        .optional("expiresAt", nullable(date_time()));
  }
};

// Switching on again takes a reason too, but unlike the disable body it has no time limit to set.
struct EmergencyEnableRequest {
  static Schema schema() { return object().required("reason", str()); }
};

// Rollout metrics, bulk actions and dependency impact.

struct RolloutMetricsResponse {
  // All eight figures are required and none is nullable, so a team without any rollouts still gets
  // a number in each and some text in `bottleneckStage`. Units and ranges are not part of the
  // schema.
  static Schema schema() {
    return object()
        .required("averageTimeInPipeline", f64())
        .required("approvalRate", f64())
        .required("featuresDeployedThisWeek", i32())
        .required("featuresDeployedLastWeek", i32())
        .required("deploymentChange", f64())
        .required("bottleneckStage", str())
        .required("bottleneckDuration", f64())
        .required("totalPendingApprovals", i32());
  }
};

// These are lower-case words, unlike the flag vocabulary at the top of the file. Case matters in
// an enumeration, so `ARCHIVE` does not match `archive`.
struct BulkFeatureAction {
  static Schema schema() {
    return string_enum({"update_owner", "update_tags", "update_lifecycle", "archive", "export"});
  }
};

// `featureId` is required but `featureKey` is not, so a result can be reported for an id even when
// no key is at hand. `warnings` is an empty array when there are none.
struct BulkFeatureActionResult {
  static Schema schema() {
    return object()
        .required("featureId", str())
        .optional("featureKey", nullable(str()))
        .required("status", str())
        .required("message", str())
        .required("warnings", array_of(str()));
  }
};

// `tags` is required here although the flag bodies may leave it out, so a flag without tags
// exports `[]`. The other optional columns may be null or absent, and code that writes fixed
// columns must allow for that.
struct BulkFeatureExportRow {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("key", str())
        .required("lifecycleStage", str())
        .optional("owner", nullable(str()))
        .optional("purpose", nullable(str()))
        .optional("referenceUrl", nullable(str()))
        .optional("expiresAt", nullable(date_time()))
        .required("tags", array_of(str()));
  }
};

// A node says why and how strongly a flag is affected, but holds no ids of its neighbours, so the
// links between flags cannot be rebuilt from a list of nodes.
struct DependencyImpactNode {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("key", str())
        .required("lifecycleStage", str())
        .required("enabled", boolean())
        .required("reason", str())
        .required("severity", str());
  }
};

// Jira write-back.

struct UpdateJiraWritebackRequest {
  // The three switches must be sent each time, while the three texts follow a rule of their own:
  // omitted keeps, blank clears. Leaving `credential` out while changing `comments` keeps the
  // stored token. Sending it as an empty string removes the token, which goes only with `enabled`
  // set to false.
  static Schema schema() {
    return object()
        .required("enabled", boolean())
        .required("comments", boolean())
        .required("remoteLink", boolean())
        .optional("authKind", nullable(str()).describe("`cloud_basic` or `dc_pat`. Omitted keeps "
                                                       "the stored value; blank clears it."))
        .optional("accountEmail",
                  nullable(str()).describe("Required for `cloud_basic`. Omitted keeps the stored "
                                           "value; blank clears it."))
        .optional("credential",
                  nullable(str()).describe(
                      "API token (Cloud) or personal access token (Data Center), 1 to 1000\n"
                      "characters. Omitted keeps the stored one; blank clears it (only with\n"
                      "`enabled = false`). Saving one clears the paused reason."))
        .describe("The whole write-back configuration.");
  }
};

// The reading side of UpdateJiraWritebackRequest, with `hasCredential` in place of the credential.
// A form filled from this answer has no credential to send back, which is why omitting it in the
// update must keep the stored one.
struct JiraWritebackResponse {
  static Schema schema() {
    return object()
        .required("enabled", boolean())
        .required("comments", boolean().describe("Post comments to linked issues."))
        .required("remoteLink", boolean().describe("Keep a Quorvel remote link on linked issues."))
        .optional("authKind", nullable(str()).describe("`cloud_basic` or `dc_pat`."))
        .optional("accountEmail", nullable(str()).describe("Account email for `cloud_basic`."))
        .required("hasCredential",
                  boolean().describe(
                      "Whether a credential is stored. The credential is never returned."))
        .optional("pausedReason",
                  nullable(str()).describe(
                      "Why the sender paused, for example `Jira returned 401 at ...`."))
        .describe("Write-back settings of an integration.");
  }
};

// The HTTP status says nothing about Jira, so a client must read `ok`. If Jira refuses with 401,
// the answer is still HTTP 200, with 401 in `status`. The lower bound applies to numbers only, and
// null stays valid for a Jira that was not reached.
struct JiraWritebackTestResponse {
  static Schema schema() {
    return object()
        .required("ok", boolean())
        .optional("status", nullable(i32()).min(0).describe(
                                "Status Jira returned; null when Jira was not reached."))
        .required("message", str())
        .describe("Result of a test connection. HTTP status is 200 whatever Jira answered.");
  }
};

// This is not the bearer secret of JiraIntegrationWithSecretResponse. Checking an HMAC signature
// needs the secret itself, so a stored hash, enough for comparing a bearer secret, would not do
// here.
struct JiraNativeWebhookSecretResponse {
  static Schema schema() {
    return object()
        .required("secret",
                  str().describe(
                      "Paste it into the Jira webhook's \"Secret\" field. Jira then signs each "
                      "delivery\n(`X-Hub-Signature: sha256=<hex>`). Store it now: Quorvel cannot "
                      "show it again."))
        .describe("Returned once when a native webhook secret is generated or rotated.");
  }
};

// Jira integrations.

struct JiraIntegrationResponse {
  // The shape used wherever an integration is read. Secrets show only as flags,
  // `hasNativeWebhookSecret` here and `hasCredential` inside `writeback`. Alias keys ignore case,
  // so `{"Production": "env-1"}` also matches the Jira value `production`. `writeback` is
  // required, so an integration that never set it up must still report its switches.
  static Schema schema() {
    return object()
        .required("id", str())
        .required("teamId", str())
        .required("name", str())
        .optional("jiraBaseUrl",
                  nullable(str()).describe("Base URL of the Jira site, for links in the UI."))
        .required("environmentField",
                  str().describe("Jira field naming the environment: `labels`, "
                                 "`customfield_<id>` or a system field."))
        .required("environmentAliases",
                  map_of(str()).describe(
                      "Jira value -> Quorvel environment id. Keys are compared ignoring case."))
        .required("jiraApprovedEnvironmentIds",
                  array_of(str()).describe("Environments where Jira is a trusted approver."))
        .optional("featureKeyField",
                  nullable(str()).describe("Optional Jira field holding Quorvel feature keys."))
        .required("actorUserId",
                  str().describe(
                      "Shadow user that requests and executes changes for the integration."))
        .required("enabled", boolean())
        .required("writeback", ref("JiraWritebackResponse")
                                   .describe("Write-back to Jira. Never contains the credential."))
        .required("hasNativeWebhookSecret",
                  boolean().describe("Whether a native Jira webhook secret is stored. The secret "
                                     "is never returned."))
        .required("createdAt", date_time())
        .required("updatedAt", date_time())
        .describe("A Jira integration. Never contains the secret or its hash.");
  }
};

// A plain list without offset, limit or total, unlike the answers built with page_of().
struct JiraIntegrationsResponse {
  static Schema schema() {
    return object().required("items", array_of(ref("JiraIntegrationResponse")));
  }
};

// The secret sits beside the integration and not inside it, so JiraIntegrationResponse can be
// reused in lists and reads without a secret field. A lost secret cannot be recovered from its
// SHA-256, only replaced by rotating.
struct JiraIntegrationWithSecretResponse {
  static Schema schema() {
    return object()
        .required("integration", ref("JiraIntegrationResponse"))
        .required("secret",
                  str().describe("Inbound secret (Jira sends it as `Authorization: Bearer "
                                 "<secret>`). Store it now:\nQuorvel keeps only its SHA-256."))
        .describe("Returned on create and on rotate only: the secret is shown once.");
  }
};

// Leaving out `environmentAliases` or `jiraApprovedEnvironmentIds` is valid, but sending null for
// them is not, whereas `featureKeyField` and `enabled` accept both. The actor user and the secret
// are not accepted here. They appear in the answers only.
struct CreateJiraIntegrationRequest {
  static Schema schema() {
    return object()
        .required("name", str().describe("1 to 100 characters, unique in the team."))
        .optional("jiraBaseUrl", nullable(str()).describe("Optional `http`/`https` URL."))
        .required("environmentField",
                  str().describe("`labels`, `customfield_<digits>` or a system field name made "
                                 "of `a-z` and `_`."))
        // Neither required nor nullable.
        .optional("environmentAliases",
                  map_of(str()).describe("Jira value -> environment id of the team."))
        .optional("jiraApprovedEnvironmentIds",
                  array_of(str()).describe(
                      "Environment ids of the team where Jira is a trusted approver."))
        .optional("featureKeyField",
                  nullable(str()).describe("Same format as `environmentField`; optional."))
        .optional("enabled", nullable(boolean()).describe("Defaults to `true`."));
  }
};

// The aliases and the approved environments accept null here, unlike in the create body. `{}`
// changes nothing, and `{"featureKeyField": ""}` clears that field. The description grants
// clearing by an empty string to two fields only, so it does not hold for `name` or
// `environmentField`.
struct UpdateJiraIntegrationRequest {
  static Schema schema() {
    return object()
        .optional("name", nullable(str()))
        .optional("jiraBaseUrl", nullable(str()))
        .optional("environmentField", nullable(str()))
        .optional("environmentAliases", nullable(map_of(str())))
        .optional("jiraApprovedEnvironmentIds", nullable(array_of(str())))
        .optional("featureKeyField", nullable(str()))
        .optional("enabled", nullable(boolean()))
        .describe(
            "Omitted fields keep their value. An empty `jiraBaseUrl` or `featureKeyField` "
            "clears it.");
  }
};

// Jira status rules.

struct JiraStatusRuleRequest {
  // `action` is plain text, so its four words are listed by hand here and again in RuleResult, and
  // both lists must change together. Because of the loose comparison, a rule for `Done` also
  // matches ` done `. Omitting `environmentIds` means no restriction, while an empty list is not a
  // valid way to say that.
  static Schema schema() {
    return object()
        .required("jiraStatus", str().describe("Jira status name, 1 to 100 characters; compared "
                                               "ignoring case and surrounding spaces."))
        .required("action", str().describe("One of `request`, `approve`, `deploy`, `rollback`."))
        .optional("environmentIds",
                  nullable(array_of(str()))
                      .describe("Optional, non-empty list of environment ids of the team. "
                                "Omitted: every\nenvironment the issue names."))
        .optional("enabled", nullable(boolean()).describe("Defaults to `true`."));
  }
};

// Rules carry no ids here, so a single one cannot be edited in place. To change one, a client
// sends the full list again. With rules A and B stored, sending only B removes A, and sending B
// before A reverses the order in which they run.
struct ReplaceJiraStatusRulesRequest {
  static Schema schema() {
    return object()
        .required("rules", array_of(ref("JiraStatusRuleRequest")))
        .describe("The whole rule list; it replaces the stored rules. Rules run in list order.");
  }
};

// `enabled` is required here because the default is already filled in. `position` has no
// counterpart in the request, where the place in the list decides.
struct JiraStatusRuleResponse {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("jiraStatus", str())
        .required("action", str())
        .optional("environmentIds", nullable(array_of(str())))
        .required("enabled", boolean())
        .required("position", i32());
  }
};

// Holds the rules under `items` with no paging fields, like the list of integrations.
struct JiraStatusRulesResponse {
  static Schema schema() {
    return object().required("items", array_of(ref("JiraStatusRuleResponse")));
  }
};

// Jira rule results, actors and outbound jobs.

struct RuleResult {
  // There is one result per combination, so one rule that meets two features and three
  // environments can yield up to 6. Ids stand beside readable names, which lets a log entry be
  // understood without a lookup. `from`, `to` and `reason` may be null, since an outcome such as
  // `no_op` need not have them.
  static Schema schema() {
    return object()
        .required("featureId", str())
        .required("featureKey", str())
        .required("environmentId", str())
        .required("environment", str())
        .required("ruleId", str())
        .required("ruleStatus", str())
        .required("action", str().describe("`request`, `approve`, `deploy` or `rollback`."))
        .required("outcome", str().describe("`applied`, `no_op`, `refused` or `error`."))
        .optional("from", nullable(str()))
        .optional("to", nullable(str()))
        .optional("reason", nullable(str()))
        .optional("approvalRequestId", nullable(str()))
        .describe(
            "What one (rule, feature, environment) did. Stored in the event log and\n"
            "returned to Jira.");
  }
};

// Both fields may be missing, so even `{}` fits. Code that shows the user needs a fallback for an
// actor without a name.
struct JiraActor {
  static Schema schema() {
    return object()
        .optional("accountId", nullable(str()))
        .optional("displayName", nullable(str()))
        .describe(
            "The Jira user who changed the issue. Cloud sends `accountId`; Data Center\n"
            "sends `key` and `name`, used in that order.");
  }
};

// A job outlives the feature it was made for, hence the nullable `featureId`. `nextAttemptAt` is
// required in all states, so it must be read together with `status`: on a `sent` or `dead` job it
// does not announce another attempt. `sentAt` stays optional because a pending job has no such
// time.
struct JiraOutboundJobResponse {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("issueKey", str())
        .optional("featureId", nullable(str()).describe("`None` after the feature was deleted."))
        .required("kind", str().describe("`comment`, `remote_link` or `remote_link_delete`."))
        .required("status", str().describe("`pending`, `sent` or `dead`."))
        .required("attempts", i32())
        .required("nextAttemptAt", date_time())
        .optional("lastError",
                  nullable(str()).describe("Last Jira status and the start of its answer, or "
                                           "why the job was dropped."))
        .required("createdAt", date_time())
        .optional("sentAt", nullable(date_time()))
        .describe("One write-back job. The payload is not returned.");
  }
};

// Carries a total but not the offset and limit found in PageMeta, so a client must remember itself
// which part it asked for.
struct JiraOutboundJobsResponse {
  static Schema schema() {
    return object()
        .required("items", array_of(ref("JiraOutboundJobResponse")))
        .required("total", i64());
  }
};

// Jira inbound events.

struct JiraEventResponse {
  // On a repeated delivery the results are those of the first one, so `applied` together with
  // `duplicate: true` does not mean that the change was made twice. An ignored event still sends
  // `results` and both lists of unknown values, since these are required.
  static Schema schema() {
    return object()
        .required("eventId", str())
        .required("results", array_of(ref("RuleResult")))
        .required("unknownEnvironments",
                  array_of(str()).describe(
                      "Environment values on the issue that matched no environment."))
        .required("unknownFeatures",
                  array_of(str()).describe(
                      "Keys from the integration's feature key field that matched no feature."))
        .optional("ignored",
                  nullable(str()).describe("Set when the event was accepted but does nothing, "
                                           "e.g. \"no status change\"."))
        .required("duplicate", boolean())
        .describe(
            "What Quorvel did with an event. Also returned for a repeated delivery\n"
            "(`duplicate: true`) with the first delivery's results.");
  }
};

// The stored form of what JiraEventResponse reports. It adds the issue, the status, the actor and
// an error text, and has no `duplicate` field, since that describes a delivery and not the event.
struct JiraEventLogItem {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("integrationId", str())
        .required("receivedAt", date_time())
        .optional("issueKey", nullable(str()))
        .optional("jiraStatus", nullable(str()))
        .optional("jiraActor", ref_or_null("JiraActor"))
        .required("results", array_of(ref("RuleResult")))
        .required("unknownEnvironments", array_of(str()))
        .required("unknownFeatures", array_of(str()))
        .optional("ignored", nullable(str()))
        .optional("error", nullable(str()))
        .describe("One stored event.");
  }
};

// The event log is paged, unlike the integrations and the status rules, which come as whole lists.
struct JiraEventsResponse {
  static Schema schema() { return page_of("JiraEventLogItem"); }
};

// Works like the table of the other schema file, and the two depend on each other: the flag bodies
// here refer to `FlagKind`, which is listed there, while the search filters there refer to
// `FeatureType` and `LifecycleStage`, listed here. A document made from one table alone would hold
// references with no target. The two helper functions have no rows because their output is built
// into the bodies and has no name of its own.
std::span<const Component> feature_requests_jira_table() {
  static const Component table[] = {
      {"FeatureType", &FeatureType::schema},
      {"LifecycleStage", &LifecycleStage::schema},
      {"VariantValueType", &VariantValueType::schema},
      {"CreateFeatureRequest", &CreateFeatureRequest::schema},
      {"CreateFeatureStageRequest", &CreateFeatureStageRequest::schema},
      {"CreateFeatureVariantRequest", &CreateFeatureVariantRequest::schema},
      {"UpdateFeatureRequest", &UpdateFeatureRequest::schema},
      {"RollbackFeatureVersionRequest", &RollbackFeatureVersionRequest::schema},
      {"StageChangeRequestBody", &StageChangeRequestBody::schema},
      {"StageChangeRequest", &StageChangeRequest::schema},
      {"EmergencyDisableRequest", &EmergencyDisableRequest::schema},
      {"EmergencyEnableRequest", &EmergencyEnableRequest::schema},
      {"RolloutMetricsResponse", &RolloutMetricsResponse::schema},
      {"BulkFeatureAction", &BulkFeatureAction::schema},
      {"BulkFeatureActionResult", &BulkFeatureActionResult::schema},
      {"BulkFeatureExportRow", &BulkFeatureExportRow::schema},
      {"DependencyImpactNode", &DependencyImpactNode::schema},
      {"UpdateJiraWritebackRequest", &UpdateJiraWritebackRequest::schema},
      {"JiraWritebackResponse", &JiraWritebackResponse::schema},
      {"JiraWritebackTestResponse", &JiraWritebackTestResponse::schema},
      {"JiraNativeWebhookSecretResponse", &JiraNativeWebhookSecretResponse::schema},
      {"JiraIntegrationResponse", &JiraIntegrationResponse::schema},
      {"JiraIntegrationsResponse", &JiraIntegrationsResponse::schema},
      {"JiraIntegrationWithSecretResponse", &JiraIntegrationWithSecretResponse::schema},
      {"CreateJiraIntegrationRequest", &CreateJiraIntegrationRequest::schema},
      {"UpdateJiraIntegrationRequest", &UpdateJiraIntegrationRequest::schema},
      {"JiraStatusRuleRequest", &JiraStatusRuleRequest::schema},
      {"ReplaceJiraStatusRulesRequest", &ReplaceJiraStatusRulesRequest::schema},
      {"JiraStatusRuleResponse", &JiraStatusRuleResponse::schema},
      {"JiraStatusRulesResponse", &JiraStatusRulesResponse::schema},
      {"RuleResult", &RuleResult::schema},
      {"JiraActor", &JiraActor::schema},
      {"JiraOutboundJobResponse", &JiraOutboundJobResponse::schema},
      {"JiraOutboundJobsResponse", &JiraOutboundJobsResponse::schema},
      {"JiraEventResponse", &JiraEventResponse::schema},
      {"JiraEventLogItem", &JiraEventLogItem::schema},
      {"JiraEventsResponse", &JiraEventsResponse::schema},
  };
  // The caller gets a view and not a copy. The rows are const and live until the program ends, so
  // the view can be kept.
  return table;
}

}  // namespace quorvel::openapi
