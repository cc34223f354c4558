// Components of approvals, roles, teams, users and sign-in, and of the audit analytics answer.
#include "openapi/schemas/tables.hpp"

namespace quorvel::openapi {

// Audit analytics of a team.

struct AuditAnalyticsResponse {
  // Builds the component on each call as one chain from `object()`. Every key here is required and
  // none is nullable, so an answer for a team without events still carries zeros and empty lists.
  // The `ref` names are plain strings: they may point at structs declared further down, but
  // nothing in the compiler checks them against the table at the end.
  static Schema schema() {
    return object()
        .required("totalEvents", i64())
        .required("emergencyActions", i64())
        .required("rollbackEvents", i64())
        .required("rejectionRate", f64())
        .required("approvalLeadTimeHours", f64())
        .required("topChangedFeatures", array_of(ref("AuditAnalyticsTopFeature")))
        // Two lists of one row component: the collector names it twice.
        .required("actionBreakdown", array_of(ref("AuditAnalyticsBreakdownRow")))
        .required("actorBreakdown", array_of(ref("AuditAnalyticsBreakdownRow")))
        .required("recentEvents", array_of(ref("AuditAnalyticsEvent")))
        .required("generatedAt", date_time());
  }
};

// One row of `topChangedFeatures`. It carries both the id and the key of a feature, so a reader of
// the answer can show the key without a second lookup.
struct AuditAnalyticsTopFeature {
  static Schema schema() {
    return object()
        .required("featureId", str())
        .required("featureKey", str())
        .required("changeCount", i64())
        .required("lastChangedAt", date_time());
  }
};

// Serves both breakdown lists, so `key` holds an action in one and an actor in the other and stays
// a plain string. A key added for one list would appear in the other as well.
struct AuditAnalyticsBreakdownRow {
  static Schema schema() { return object().required("key", str()).required("count", i64()); }
};

// `actorName` is the one key that may be absent or null, so a reader must be ready for an event
// without an actor's name. `activityType` and `entityType` are open strings: the document fixes no
// list of values for them.
struct AuditAnalyticsEvent {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("activityType", str())
        .required("entityType", str())
        .required("entityId", str())
        .optional("actorName", nullable(str()))
        .required("description", str())
        .required("createdAt", date_time());
  }
};

// The vocabulary of approval requests and the votes cast on them.

struct ApprovalRequestStatus {
  // `approved` and `auto_approved` are separate values, so code that looks for approved requests
  // has to test both. The strings are the wire format: changing a spelling here changes the
  // contract for every client that reads `status`.
  static Schema schema() {
    return string_enum({"pending", "approved", "rejected", "cancelled", "auto_approved"});
  }
};

// Tells who closed a request, while `ApprovalRequestStatus` tells how it ended. The two are
// separate enums: `auto` here and `auto_approved` there are different strings and must not be
// compared with each other.
struct ApprovalSource {
  static Schema schema() {
    return string_enum({"quorvel", "jira", "auto"})
        .describe(
            "Who closed an approval request: votes in Quorvel, the auto-approval job,\n"
            "or Jira in an environment that trusts it (JI-14).");
  }
};

// State of the assessment itself, not of the approval request. `pending` is also a value of
// `ApprovalRequestStatus`, so the word alone does not tell which of the two a client is looking
// at.
struct AiRiskStatus {
  static Schema schema() { return string_enum({"pending", "done", "failed"}); }
};

// `status` decides how the rest is read. `reasons` is required and not nullable, so the key must
// be there as a list even while `status` is `pending` or `failed`; `level` may then be null or
// left out. The allowed levels stand only in the description, since the type is a plain string.
struct AiRiskSummary {
  static Schema schema() {
    return object()
        .describe(
            "The AI risk assessment of an approval request. Advisory: `level`, `reasons`\n"
            "and `signals` are set only when `status` is `done`.")
        .required("status", ref("AiRiskStatus"))
        .optional("level", nullable(str()).describe("`low`, `medium`, or `high`."))
        .required("reasons", array_of(str()))
        .optional("signals", any())
        .optional("model", nullable(str()))
        .optional("assessedAt", nullable(date_time()));
  }
};

// `vote` is a plain string, so the document lists no values for it. `approverId` is an id without
// a name; a client that wants to show the voter has to find the name elsewhere.
struct ApprovalVoteResponse {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("approverId", str())
        .required("vote", str())
        .optional("comment", nullable(str()))
        // Answers fill it on every vote; the document still admits null.
        .optional("reviewedSnapshotId", nullable(str()))
        .required("createdAt", date_time());
  }
};

// With its only key optional and nullable, `{}`, `{"comment": null}` and a body with a text all
// fit the schema.
struct ApprovalActionRequest {
  static Schema schema() { return object().optional("comment", nullable(str())); }
};

// The change diff of an approval request; it reaches the document only through the request
// view's collector.

struct ApprovalChangeDiffResponse {
  // The two snapshots are optional and of any JSON type, while `rawSnapshot` is always present.
  // `entries` and `riskMarkers` must be lists even when `malformed` is true, so a reader can loop
  // over them without a null check. `riskMarkers` appears here for the whole diff and once more on
  // each entry.
  static Schema schema() {
    return object()
        .optional("snapshotId", nullable(str()))
        .optional("beforeSnapshot", any())
        .optional("afterSnapshot", any())
        .required("entries", array_of(ref("ApprovalDiffEntryResponse")))
        .required("riskMarkers", array_of(str()))
        .required("rawSnapshot", any())
        .required("malformed", boolean());
  }
};

// One changed value of the diff. `before` and `after` use `any()` because the value may be a flag,
// a number, a text or a whole object; both are optional, so an entry may give one side only.
struct ApprovalDiffEntryResponse {
  static Schema schema() {
    return object()
        .required("path", str())
        .required("section", str())
        .required("label", str())
        .required("changeType", str())
        .optional("before", any())
        .optional("after", any())
        .required("riskMarkers", array_of(str()));
  }
};

// Approval policies, their short form and the policy preview.

struct AppliesTo {
  // Only `specific_environments` names environments by list; that list travels separately as
  // `environmentIds` in the policy bodies. This schema cannot tie the two together, so it also
  // admits `all` sent along with a list.
  static Schema schema() {
    return string_enum({"all", "production_only", "specific_environments"});
  }
};

// The full policy. `requiredApprovers` and `autoApproveAfterHours` are 32-bit integers here, in
// the summary and in the create and update bodies; a change of width has to be made in all four.
// `aiRiskMode` is a plain string whose values are listed only in the description, and that list is
// repeated in both request bodies.
struct ApprovalPolicyResponse {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("teamId", str())
        .required("name", str())
        .optional("description", nullable(str()))
        .required("appliesTo", ref("AppliesTo"))
        .optional("environmentIds", nullable(array_of(str())))
        .required("requiredApprovers", i32())
        .required("approverRoleIds", array_of(str()))
        .required("approverUserIds", array_of(str()))
        .required("allowAdminOverride", boolean())
        .required("fallbackToRoles", boolean())
        .optional("autoApproveAfterHours", nullable(i32()))
        .required("enabled", boolean())
        .required("createdAt", date_time())
        .required("aiRiskMode",
                  str().describe(
                      "One of `off`, `advisory`, `gate_auto_approve`, `require_extra_approver`."));
  }
};

// Embedded by the request view and the preview; never registered by its own name.
struct ApprovalPolicySummaryResponse {
  // A cut of `ApprovalPolicyResponse`: it leaves out `teamId`, `description`, `environmentIds`,
  // `enabled`, `createdAt` and `aiRiskMode`, and adds `deletedAt`. The keys are written out again
  // rather than shared, so a change to a common key has to be made in both structs.
  static Schema schema() {
    return object()
        .required("id", str())
        .required("name", str())
        .required("appliesTo", ref("AppliesTo"))
        .required("requiredApprovers", i32())
        .required("approverRoleIds", array_of(str()))
        .required("approverUserIds", array_of(str()))
        .required("allowAdminOverride", boolean())
        .required("fallbackToRoles", boolean())
        .optional("autoApproveAfterHours", nullable(i32()))
        .optional("deletedAt",
                  nullable(date_time())
                      .describe("When the policy was deleted; `null` while it is live. The "
                                "requests of a\ndeleted policy keep its summary."));
  }
};

// Describes a change that is only being considered. `requestedStatus` may be absent or null, in
// which case the preview assumes a status and reports it back in its answer.
struct ApprovalPolicyPreviewRequest {
  static Schema schema() {
    return object()
        .required("changeType", str())
        .required("environmentId", str())
        .optional("requestedStatus", nullable(str()));
  }
};

// A string enum in spite of the `Response` in its name, so `outcome` is a bare string on the wire
// and not an object. It shares the spelling `auto_approved` with `ApprovalRequestStatus` but is a
// component of its own: a value added to one does not reach the other.
struct ApprovalPolicyPreviewOutcomeResponse {
  static Schema schema() {
    return string_enum({"not_required", "requires_approval", "auto_approved", "blocked"});
  }
};

// Repeats the inputs `changeType` and `environmentId` next to the verdict. `policy` uses
// `ref_or_null`, so an outcome without a policy, such as `not_required`, can be sent as null or
// without the key. `warnings` must be a list even when there is nothing to warn about.
struct ApprovalPolicyPreviewResponse {
  static Schema schema() {
    return object()
        .required("changeType", str())
        // The preview always states the status it assumed; the document admits null.
        .optional("requestedStatus", nullable(str()))
        .required("environmentId", str())
        .required("outcome", ref("ApprovalPolicyPreviewOutcomeResponse"))
        .optional("policy", ref_or_null("ApprovalPolicySummaryResponse"))
        .optional("eligibleApproversCount", nullable(i64()))
        .required("warnings", array_of(str()))
        .required("reason", str());
  }
};

// The view of one approval request and its paged list.

struct ApprovalRequestResponse {
  // Brings together the request, its votes, its diff, its policy and its AI assessment.
  // `changeDiff` is required and cannot be null, whereas `policy` and `aiRisk` may both be
  // missing. For `aiRisk` the description is set on the reference before `nullable` wraps it. As
  // an example of the two approval counts: if enforcement raises a policy's 1 to 2,
  // `policy.requiredApprovers` still reads 1 while `requiredApprovalsEffective` reads 2, so
  // progress must be measured as `approvedCount` against the latter.
  static Schema schema() {
    return object()
        .required("id", str())
        .required("policyId", str())
        .required("featureId", str())
        .optional("environmentId", nullable(str()))
        .required("changeType", str())
        .required("changePayload", any())
        .optional("changeDescription", nullable(str()))
        .required("requestedBy", str())
        .required("eligibleApproverIds", array_of(str()))
        .optional("routingReason", nullable(str()))
        .required("adminOverrideEnabled", boolean())
        .required("status", ref("ApprovalRequestStatus"))
        .required("approvedCount", i32())
        .required("rejectedCount", i32())
        .optional("executedAt", nullable(date_time()))
        .required("createdAt", date_time())
        .required("updatedAt", date_time())
        .required("votes", array_of(ref("ApprovalVoteResponse")))
        .required("changeDiff", ref("ApprovalChangeDiffResponse"))
        .optional("policy", ref_or_null("ApprovalPolicySummaryResponse"))
        .optional("aiRisk", nullable(ref("AiRiskSummary").describe(
                                "`null` when no AI assessment exists (feature off, no key, or "
                                "not yet queued).")))
        .required("requiredApprovalsEffective",
                  i32().describe("Approvals needed to approve the request. The policy's "
                                 "`requiredApprovers`\nuntil AI risk enforcement raises it."))
        .optional("externalRef",
                  nullable(str()).describe(
                      "Ticket or change id that asked for the change, e.g. a Jira issue key."))
        .optional("requestReason",
                  nullable(str()).describe("Why the requester asked for the change."))
        .required("approvalSource",
                  ref("ApprovalSource")
                      .describe("Who closed the request. `jira` means a Jira status rule "
                                "approved it\nwithout votes; `externalApprover` then names the "
                                "Jira user and issue."))
        .optional("externalApprover",
                  any().describe(
                      "For `jira`: `system`, `account_id`, `display_name`, `issue_key`, "
                      "`status`."));
  }
};

// The page around the rows comes from `page_of`, which gets the row component by name.
// `UsersResponse` is built the same way, so a change to that helper changes both lists.
struct ApprovalRequestsResponse {
  static Schema schema() { return page_of("ApprovalRequestResponse"); }
};

// The bodies that create and change an approval policy.

struct CreateApprovalPolicyRequest {
  // Only the name, the scope, the number of approvers and the two approver lists are required.
  // Both lists must be sent, though either may be empty as far as the schema goes. The other keys
  // may be absent or null.
  static Schema schema() {
    return object()
        .required("name", str())
        .optional("description", nullable(str()))
        .required("appliesTo", ref("AppliesTo"))
        .optional("environmentIds", nullable(array_of(str())))
        .required("requiredApprovers", i32())
        .required("approverRoleIds", array_of(str()))
        .required("approverUserIds", array_of(str()))
        .optional("allowAdminOverride", nullable(boolean()))
        .optional("fallbackToRoles", nullable(boolean()))
        .optional("autoApproveAfterHours", nullable(i32()))
        .optional("enabled", nullable(boolean()))
        .optional("aiRiskMode", nullable(str()).describe(
                                    "One of `off`, `advisory` (default), `gate_auto_approve`, "
                                    "`require_extra_approver`."));
  }
};

// Has the same twelve keys as the create body, all of them optional and nullable, so even `{}`
// fits the schema. `appliesTo` needs `ref_or_null` because a plain reference to the enum would not
// admit null. A new policy setting usually has to be added here, in the create body and in
// `ApprovalPolicyResponse`.
struct UpdateApprovalPolicyRequest {
  static Schema schema() {
    return object()
        .optional("name", nullable(str()))
        .optional("description", nullable(str()))
        .optional("appliesTo", ref_or_null("AppliesTo"))
        .optional("environmentIds", nullable(array_of(str())))
        .optional("requiredApprovers", nullable(i32()))
        .optional("approverRoleIds", nullable(array_of(str())))
        .optional("approverUserIds", nullable(array_of(str())))
        .optional("allowAdminOverride", nullable(boolean()))
        .optional("fallbackToRoles", nullable(boolean()))
        .optional("autoApproveAfterHours", nullable(i32()))
        .optional("enabled", nullable(boolean()))
        .optional("aiRiskMode",
                  nullable(str()).describe(
                      "One of `off`, `advisory`, `gate_auto_approve`, `require_extra_approver`. "
                      "Unchanged when absent."));
  }
};

// Roles and teams.

struct RoleResponse {
  static Schema schema() {
    // The role code writes the times as text of its own; the document gives them no format.
    return object()
        .required("id", str())
        .required("name", str())
        .required("description", str())
        .required("createdAt", str())
        .required("updatedAt", str());
  }
};

// `description` is required and cannot be null, unlike in `CreateTeamRequest`. That agrees with
// `RoleResponse`, which must give a text for it; making it optional here would call for a value to
// put in the answer.
struct CreateRoleRequest {
  static Schema schema() {
    return object().required("name", str()).required("description", str());
  }
};

// Also embedded in `UserResponse` under `teams`, so a key added here shows up in the user view,
// and through it in the login and refresh answers.
struct TeamResponse {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("name", str())
        .optional("description", nullable(str()));
  }
};

struct CreateTeamRequest {
  static Schema schema() {
    return object().required("name", str()).optional("description", nullable(str()));
  }
};

// Both keys are optional, so a body may change the name and leave the description out. The schema
// admits null for either key and does not say how null differs from an absent key.
struct UpdateTeamRequest {
  static Schema schema() {
    return object()
        .optional("name", nullable(str()))
        .optional("description", nullable(str()));
  }
};

// The user view, its SSO identities and its page.

struct UserResponse {
  // Sent by itself, as a row of `UsersResponse` and inside the login and refresh answers, so a new
  // required key reaches all of these. The times are plain strings without a date-time format, as
  // in `RoleResponse`. Three keys explain the state of an account: with `scimActive` true and
  // `disabledByAdmin` true, `enabled` is false; it is false as well with `scimActive` false and
  // `disabledByAdmin` false. A client therefore needs all three to tell which side has to act.
  static Schema schema() {
    return object()
        .required("id", str())
        .required("username", str())
        .required("firstName", str())
        .required("lastName", str())
        .required("email", str())
        .optional("mobileNumber", nullable(str()))
        .required("isAdmin", boolean())
        .optional("adminSource",
                  nullable(str())
                      .describe("How admin was granted: `manual` or `sso`. Null when the user "
                                "is not an admin.")
                      .example("manual"))
        .required("createdAt", str())
        .required("updatedAt", str())
        .optional("lastLogin", nullable(str()))
        .required("isTemporaryPassword", boolean())
        .optional("teamIds", nullable(array_of(str())))
        .optional("teams", nullable(array_of(ref("TeamResponse"))))
        .required("authSource", str().describe("How the account is managed: `local` or `sso`."))
        .required("ssoManagedRoleIds",
                  array_of(str()).describe(
                      "Roles the user holds through SSO group sync (not removable by hand)."))
        .required("ssoManagedTeamIds",
                  array_of(str()).describe("Teams the user belongs to through SSO group sync."))
        .required("identities",
                  array_of(ref("UserIdentityResponse")).describe("Linked SSO identities."))
        .required("scimManaged",
                  boolean().describe(
                      "True when a SCIM service manages the account; name and email are then\n"
                      "read-only. Enable lifts only an admin disable, never an IdP "
                      "deactivation."))
        .optional("scimProviderSlug",
                  nullable(str()).describe(
                      "Slug of the provider whose SCIM service manages the account, if any."))
        .required("enabled", boolean().describe("False for a disabled account."))
        .required("disabledByAdmin",
                  boolean().describe(
                      "True when an admin disabled the account. For a SCIM user the identity\n"
                      "provider cannot lift it; only an admin Enable does."))
        .optional("scimActive",
                  nullable(boolean())
                      .describe(
                          "The identity provider's `active` value for a SCIM-managed user, null\n"
                          "otherwise. The user is enabled only while it is true and no admin\n"
                          "disabled the user."));
  }
};

// One account can have several of these, each naming a provider by slug and the user by that
// provider's `subject`. The `email` and `lastLogin` here belong to the identity and may be
// missing, while the user view has keys of the same names of its own.
struct UserIdentityResponse {
  static Schema schema() {
    return object()
        .required("providerSlug", str())
        .required("subject", str())
        .optional("email", nullable(str()))
        .optional("lastLogin", nullable(str()));
  }
};

struct UsersResponse {
  static Schema schema() { return page_of("UserResponse"); }
};

// The bodies that create, change and assign users.

struct CreateUserRequest {
  // `isAdmin` and `isTemporaryPassword` may be absent or null, but the answer's `UserResponse`
  // requires both as plain booleans, so the server has to settle on a value for them.
  static Schema schema() {
    return object()
        .required("username", str())
        .required("password", str())
        .required("firstName", str())
        .required("lastName", str())
        .required("email", str())
        .optional("mobileNumber", nullable(str()))
        .optional("isAdmin", nullable(boolean()))
        .optional("isTemporaryPassword", nullable(boolean()));
  }
};

// Neither `username` nor a password can be sent here; passwords have bodies of their own further
// down. `enabled` has the most cases. Take a SCIM user whom an admin disabled and whose provider
// also has them inactive: `true` removes the admin's part, yet `enabled` stays false. If only the
// provider disabled them, the same `true` is answered with 409.
struct UpdateUserRequest {
  static Schema schema() {
    return object()
        .optional("firstName", nullable(str()))
        .optional("lastName", nullable(str()))
        .optional("email", nullable(str()))
        .optional("mobileNumber", nullable(str()))
        .optional("isAdmin", nullable(boolean()))
        .optional("enabled",
                  nullable(boolean())
                      .describe(
                          "`false` disables the account (an admin disable, which no SCIM push "
                          "lifts).\n`true` lifts an admin disable. For a SCIM user it lifts only "
                          "an admin\ndisable: `enabled` stays false while the identity provider "
                          "has the user\ninactive, and enabling a user only the identity "
                          "provider disabled is\nrefused with 409 `scim_managed`."));
  }
};

// The key must be present, but an empty list fits the schema. The ids are plain strings, so
// whether a team exists is not something the schema can check.
struct AssignUserTeamsRequest {
  static Schema schema() { return object().required("teamIds", array_of(str())); }
};

// Same form as the team body, with `roleIds` as the key; the two are not interchangeable, since
// each requires its own key.
struct AssignUserRolesRequest {
  static Schema schema() { return object().required("roleIds", array_of(str())); }
};

// Password sign-in and sessions.

namespace {

// The login and the refresh answer describe their lifetime in the same words.
Schema session_lifetime_seconds() {
  // The value is the smaller of two spans. With a configured lifetime of 900 seconds and 300
  // seconds left until the session's maximum age, the answer says 300. A client should plan its
  // refresh by this number and not by a fixed interval. Each call returns a new `Schema`, so the
  // two answers share the wording but no object.
  return i64().describe(
      "Seconds until the access token expires: the configured lifetime, or less\n"
      "when the session reaches its maximum age (`[auth] session_max_age_days`)\n"
      "first.");
}

}  // namespace

struct LoginRequest {
  static Schema schema() {
    return object().required("username", str()).required("password", str());
  }
};

// `isTemporary` is required next to the user, whose own key for a temporary password is spelled
// `isTemporaryPassword`. The refresh answer has no `isTemporary`, so a client that relies on it
// after a refresh has to read the user instead.
struct LoginResponse {
  static Schema schema() {
    return object()
        .required("user", ref("UserResponse"))
        .required("token", str())
        .required("isTemporary", boolean())
        .required("refreshToken",
                  str().describe("Opaque refresh token for `POST /api/v1/auth/refresh`."))
        .required("expiresIn", session_lifetime_seconds());
  }
};

// The token travels in the body under the same key in which the login and refresh answers deliver
// it, so a client can send back what it received unchanged.
struct RefreshRequest {
  static Schema schema() { return object().required("refreshToken", str()); }
};

// Because the presented token is replaced, a client must store the new `refreshToken` after each
// refresh, together with the new `token`. The whole user comes along, so changes to the account
// since the login can be picked up here.
struct RefreshResponse {
  static Schema schema() {
    return object()
        .required("token", str())
        .required("refreshToken",
                  str().describe("The new refresh token, which replaces the presented one."))
        .required("expiresIn", session_lifetime_seconds())
        .required("user", ref("UserResponse"));
  }
};

// The token is optional, so `{}` is a valid body; revoking the family depends on the token being
// sent. A family takes in more than the one token presented, which matters since each refresh
// hands out a new one.
struct LogoutRequest {
  static Schema schema() {
    return object().optional(
        "refreshToken",
        nullable(str()).describe("When present, the refresh token's whole family is revoked."));
  }
};

// Asks for the current password as well as the new one, in contrast to
// `SetTemporaryPasswordRequest`, which takes the new password alone. Neither schema states a
// length or a character rule.
struct ResetPasswordRequest {
  static Schema schema() {
    return object().required("currentPassword", str()).required("newPassword", str());
  }
};

struct SetTemporaryPasswordRequest {
  static Schema schema() { return object().required("temporaryPassword", str()); }
};

struct AuthStatusResponse {
  static Schema schema() { return object().required("adminConfigured", boolean()); }
};

// Pairs each component name with the function that builds it. The names have to match the strings
// given to `ref`, `ref_or_null` and `page_of` letter by letter, so renaming a component means
// changing its row and all of its references. Only addresses are stored: filling the table runs
// none of the `schema` functions. The function stands last because taking those addresses needs
// the structs to be defined.
std::span<const Component> approvals_users_audit_table() {
  // `static` gives the array the lifetime of the program, and it is set up once, on the first
  // call, also when threads race for it. Rows with two values leave `declared` at its default; the
  // three at the end name their fields in order to turn it off.
  static const Component table[] = {
      {"AuditAnalyticsResponse", &AuditAnalyticsResponse::schema},
      {"AuditAnalyticsTopFeature", &AuditAnalyticsTopFeature::schema},
      {"AuditAnalyticsBreakdownRow", &AuditAnalyticsBreakdownRow::schema},
      {"AuditAnalyticsEvent", &AuditAnalyticsEvent::schema},
      {"ApprovalRequestStatus", &ApprovalRequestStatus::schema},
      {"ApprovalSource", &ApprovalSource::schema},
      {"AiRiskStatus", &AiRiskStatus::schema},
      {"AiRiskSummary", &AiRiskSummary::schema},
      {"ApprovalVoteResponse", &ApprovalVoteResponse::schema},
      {"ApprovalRequestResponse", &ApprovalRequestResponse::schema},
      {"ApprovalRequestsResponse", &ApprovalRequestsResponse::schema},
      {"ApprovalActionRequest", &ApprovalActionRequest::schema},
      {"ApprovalPolicyResponse", &ApprovalPolicyResponse::schema},
      {"ApprovalPolicyPreviewOutcomeResponse", &ApprovalPolicyPreviewOutcomeResponse::schema},
      {"ApprovalPolicyPreviewRequest", &ApprovalPolicyPreviewRequest::schema},
      {"ApprovalPolicyPreviewResponse", &ApprovalPolicyPreviewResponse::schema},
      {"CreateApprovalPolicyRequest", &CreateApprovalPolicyRequest::schema},
      {"UpdateApprovalPolicyRequest", &UpdateApprovalPolicyRequest::schema},
      {"AppliesTo", &AppliesTo::schema},
      {"RoleResponse", &RoleResponse::schema},
      {"CreateRoleRequest", &CreateRoleRequest::schema},
      {"TeamResponse", &TeamResponse::schema},
      {"CreateTeamRequest", &CreateTeamRequest::schema},
      {"UpdateTeamRequest", &UpdateTeamRequest::schema},
      {"UserResponse", &UserResponse::schema},
      {"UserIdentityResponse", &UserIdentityResponse::schema},
      {"UsersResponse", &UsersResponse::schema},
      {"CreateUserRequest", &CreateUserRequest::schema},
      {"UpdateUserRequest", &UpdateUserRequest::schema},
      {"AssignUserTeamsRequest", &AssignUserTeamsRequest::schema},
      {"AssignUserRolesRequest", &AssignUserRolesRequest::schema},
      {"LoginRequest", &LoginRequest::schema},
      {"LoginResponse", &LoginResponse::schema},
      {"RefreshRequest", &RefreshRequest::schema},
      {"RefreshResponse", &RefreshResponse::schema},
      {"LogoutRequest", &LogoutRequest::schema},
      {"ResetPasswordRequest", &ResetPasswordRequest::schema},
      {"SetTemporaryPasswordRequest", &SetTemporaryPasswordRequest::schema},
      {"AuthStatusResponse", &AuthStatusResponse::schema},
      // Reached only through the collectors of the request view and the preview.
      {.name = "ApprovalChangeDiffResponse",
       .schema = &ApprovalChangeDiffResponse::schema,
       .declared = false},
      {.name = "ApprovalDiffEntryResponse",
       .schema = &ApprovalDiffEntryResponse::schema,
       .declared = false},
      {.name = "ApprovalPolicySummaryResponse",
       .schema = &ApprovalPolicySummaryResponse::schema,
       .declared = false},
  };
  // The span only points at the array and owns nothing. With a local array that was not static, it
  // would dangle as soon as the function returned.
  return table;
}

}  // namespace quorvel::openapi
