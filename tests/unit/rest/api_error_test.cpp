/*
 * Pins down what a client receives when a request fails: the status, the headers and the JSON
 * body. An ApiError is either built directly by a factory or converted implicitly from a
 * ServiceError, and to_response() then turns it into the answer. Tables walk through the kinds and
 * the service variants, while smaller tests fix single answers to the letter. Bodies compared as
 * parsed JSON leave the order of keys open; bodies compared as text, or through dump(), fix it as
 * well. The texts and names expected here are therefore part of what clients see, and changing one
 * means changing the answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rest/error.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::rest::api_error_test {
namespace {

using nlohmann::json;
using K = ApiErrorKind;

// Builds one error of the given kind, through the kind's own factory where the switch lists one
// and through with_message() otherwise. Because of the default branch, a kind added later lands in
// with_message() without the compiler asking for a case, so a kind with its own factory needs its
// case added by hand.
ApiError make(K kind) {
  switch (kind) {
    case K::NotFound:
      return ApiError::not_found("m");
    case K::InvalidInput:
      return ApiError::invalid_input("m");
    case K::Conflict:
      return ApiError::conflict("m");
    case K::Unauthorized:
      return ApiError::unauthorized("m");
    case K::Forbidden:
      return ApiError::forbidden("m");
    case K::Internal:
      return ApiError::internal("m");
    case K::TooManyRequests:
      // This factory takes no message, only the seconds to wait; the text is fixed, as the rate
      // limit test below shows.
      return ApiError::too_many_requests(1);
    case K::Unavailable:
      // The arguments are the message, an optional code and the seconds for Retry-After; here the
      // code is left out.
      return ApiError::unavailable("m", std::nullopt, 1);
    default:
      return ApiError::with_message(kind, "m");
  }
}

// One expected line of the kind table: the status goes out with the response, the name is the
// body's "error" value, and the title is checked only through title(), since the exact bodies
// below have no key for it.
struct KindRow {
  K kind;
  unsigned status;
  const char* name;
  const char* title;
};

TEST(ApiErrorKinds, EveryKindHasItsStatusNameAndTitle) {
  // Many kinds share a status, so a client can tell them apart only by name: sso_managed and
  // scim_managed are both 409, for instance, and account_disabled is a 401 just like unauthorized.
  const std::vector<KindRow> rows = {
      {K::NotFound, 404, "not_found", "Not found"},
      {K::InvalidInput, 400, "invalid_input", "Invalid input"},
      {K::Conflict, 409, "conflict", "Conflict"},
      {K::Unauthorized, 401, "unauthorized", "Unauthorized"},
      {K::AccountDisabled, 401, "account_disabled", "Account disabled"},
      {K::SelfApprovalNotAllowed, 403, "self_approval_not_allowed", "Self approval not allowed"},
      {K::LastAdminRequired, 409, "last_admin_required", "Last admin required"},
      {K::SsoManaged, 409, "sso_managed", "SSO managed"},
      {K::SsoUserNoLocalPassword, 400, "sso_user_no_local_password",
       "SSO user has no local password"},
      {K::EnforceSsoRequiresLocalAdmin, 409, "enforce_sso_requires_local_admin",
       "Enforce SSO requires a local admin"},
      {K::ScimManaged, 409, "scim_managed", "SCIM managed"},
      {K::ScimRequiresLocalAdmin, 409, "scim_requires_local_admin", "SCIM requires a local admin"},
      {K::ScimTokenLimit, 409, "scim_token_limit", "SCIM token limit"},
      {K::ScimTokenRequired, 409, "scim_token_required", "SCIM token required"},
      {K::SamlMetadataInvalid, 400, "saml_metadata_invalid", "SamlMetadataInvalid"},
      {K::SamlCertificateInvalid, 400, "saml_certificate_invalid", "SamlCertificateInvalid"},
      {K::SamlUnavailable, 400, "saml_unavailable", "SamlUnavailable"},
      {K::SamlRequiresPublicBaseUrl, 409, "saml_requires_public_base_url",
       "SamlRequiresPublicBaseUrl"},
      {K::SamlLastCertificate, 409, "saml_last_certificate", "SamlLastCertificate"},
      {K::EncryptionKeyMissing, 400, "encryption_key_missing", "Encryption key missing"},
      {K::InvalidRefreshToken, 401, "invalid_refresh_token", "Invalid refresh token"},
      {K::RefreshTokenReused, 401, "refresh_token_reused", "Refresh token reused"},
      {K::SsoRequired, 403, "sso_required", "SSO required"},
      {K::InvalidSsoCode, 401, "invalid_sso_code", "Invalid SSO code"},
      {K::Forbidden, 403, "forbidden", "Forbidden"},
      {K::TooManyRequests, 429, "rate_limited", "Rate limited"},
      {K::PayloadTooLarge, 413, "payload_too_large", "Payload too large"},
      {K::Unavailable, 503, "service_unavailable", "Service unavailable"},
      {K::Internal, 500, "internal", "Internal server error"},
  };
  // Keeps a row from being dropped unnoticed. The number is written by hand, so whoever adds a
  // kind must add its row and raise it; a new enumerator alone does not make this line fail.
  ASSERT_EQ(rows.size(), 29u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto error = make(row.kind);
    // Checked first on the error itself, so that a factory returning a neighbouring kind with the
    // same status is still caught.
    EXPECT_EQ(error.kind(), row.kind);
    EXPECT_EQ(error.status_code(), row.status);
    EXPECT_EQ(error.error_name(), row.name);
    EXPECT_EQ(error.title(), row.title);
    // Status and name are checked again on the finished response, because the accessors above say
    // nothing about what is really written into it.
    const auto response = error.to_response();
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(response.body)["error"], row.name);
  }
}

TEST(ApiErrorBody, KeysComeInOrderAndOnlyGeneralKindsShowCodeAndDetails) {
  // The keys are handed over out of order on purpose: "zeta" before "alpha", and "b" before "a"
  // inside it. The expected text has them sorted at both levels.
  const auto general =
      ApiError::conflict("taken", "name_taken", json{{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}});
  // The four outer keys come as error, message, code, details, which is not alphabetical, while
  // everything inside details is sorted. Serialising the whole body as one sorted JSON object
  // would put "code" first and fail here.
  EXPECT_EQ(general.to_response().body,
            R"({"error":"conflict","message":"taken","code":"name_taken",)"
            R"("details":{"alpha":{"a":1,"b":2},"zeta":1}})");

  // A missing code or missing details appear as null and are not left out, so a client finds the
  // same four keys either way.
  EXPECT_EQ(ApiError::not_found("gone").to_response().body,
            R"({"error":"not_found","message":"gone","code":null,"details":null})");

  EXPECT_EQ(ApiError::with_message(K::AccountDisabled, "off").to_response().body,
            R"({"error":"account_disabled","message":"off","code":null,"details":null})");

  // Unlike account_disabled above, this kind is also built from a message alone yet shows a code,
  // which repeats its name.
  const auto too_large = ApiError::with_message(K::PayloadTooLarge, "too big").to_response();
  EXPECT_EQ(too_large.status, 413u);
  EXPECT_EQ(too_large.body,
            R"({"error":"payload_too_large","message":"too big","code":"payload_too_large",)"
            R"("details":null})");
}

TEST(ApiErrorBody, RateLimitedAnswerCarriesRetryAfter) {
  // The wait is given in seconds and goes into the header as plain decimal text, 7 becoming "7";
  // the body does not mention it.
  const auto response = ApiError::too_many_requests(7).to_response();
  EXPECT_EQ(response.status, 429u);
  EXPECT_EQ(response.headers.get("Retry-After"), "7");
  EXPECT_EQ(response.body,
            R"({"error":"rate_limited","message":"Too many requests","code":null,"details":null})");
  // An error built without a wait has no such header at all, not an empty or zero one.
  EXPECT_FALSE(ApiError::conflict("x").to_response().headers.contains("Retry-After"));
}

TEST(ApiErrorBody, AnUnavailableAnswerShowsItsCodeAndCarriesRetryAfter) {
  // Here the caller supplies the message and the code, unlike the rate limited answer, where the
  // text is fixed and the code stays null.
  const auto response = ApiError::unavailable("full", "table_full", 60).to_response();
  EXPECT_EQ(response.status, 503u);
  EXPECT_EQ(response.headers.get("Retry-After"), "60");
  EXPECT_EQ(response.body,
            R"({"error":"service_unavailable","message":"full","code":"table_full",)"
            R"("details":null})");
}

// Pairs a service error with the answer expected after its conversion. The error is kept as a
// ServiceError, so the conversion itself runs in the loop and each row passes through it.
struct ConversionRow {
  ServiceError error;
  unsigned status;
  std::string name;
  std::string message;
  json code;  // null or a string
};

TEST(ServiceErrorConversion, EveryVariantMapsToItsKindMessageAndCode) {
  // Dereferenced without a check, so the text must be a valid UUID; the same digits have to come
  // back in the first row's message.
  const auto id = *Uuid::parse("5f0c7c1e-4b8f-4f6e-9d4b-2a6f3c9e1d10");
  // SAML errors carry a text chosen by the caller, whereas the rows built from an ErrorKind alone
  // expect a fixed sentence. One shared text is enough to show that it reaches the message
  // unchanged.
  auto saml = [](ErrorKind kind) { return ServiceError::saml(kind, "saml text"); };
  std::vector<ConversionRow> rows;
  rows.push_back({ServiceError::not_found(id), 404, "not_found",
                  "Record not found for id 5f0c7c1e-4b8f-4f6e-9d4b-2a6f3c9e1d10", nullptr});
  // The failure's own text and state are dropped on the way: the client gets only the general
  // sentence, with a null code.
  rows.push_back({ServiceError::database({"relation missing", "42P01", ""}), 500, "internal",
                  "Internal server error", nullptr});
  rows.push_back({ServiceError::already_exists("dup"), 409, "conflict", "dup", nullptr});
  rows.push_back({ServiceError::invalid_input("bad"), 400, "invalid_input", "bad", nullptr});
  rows.push_back({ServiceError::unauthorized("who"), 401, "unauthorized", "who", nullptr});
  rows.push_back({ServiceError(ErrorKind::AccountDisabled), 401, "account_disabled",
                  "Account is disabled", nullptr});
  rows.push_back({ServiceError(ErrorKind::SelfApprovalNotAllowed), 403, "self_approval_not_allowed",
                  "Requesters cannot approve their own request", nullptr});
  // This variant has no API kind of its own. It falls back to the general "forbidden", and only
  // the code tells a client which rule refused the request.
  rows.push_back({ServiceError(ErrorKind::SystemClientVoteNotPermitted), 403, "forbidden",
                  "System clients cannot vote on approval requests",
                  "system_client_vote_not_permitted"});
  rows.push_back({ServiceError(ErrorKind::LastAdminRequired), 409, "last_admin_required",
                  "At least one enabled administrator must remain", nullptr});
  rows.push_back({ServiceError(ErrorKind::SsoManaged), 409, "sso_managed",
                  "This assignment is managed by SSO group sync", nullptr});
  rows.push_back(
      {ServiceError(ErrorKind::SsoUserNoLocalPassword), 400, "sso_user_no_local_password",
       "SSO users sign in through their identity provider and have no local password", nullptr});
  rows.push_back({ServiceError(ErrorKind::EnforceSsoRequiresLocalAdmin), 409,
                  "enforce_sso_requires_local_admin",
                  "Enforcing SSO requires at least one enabled administrator who was not granted "
                  "admin by SSO and has a password",
                  nullptr});
  rows.push_back({ServiceError(ErrorKind::ScimManaged), 409, "scim_managed",
                  "This user is managed by SCIM provisioning", nullptr});
  rows.push_back({ServiceError(ErrorKind::ScimRequiresLocalAdmin), 409, "scim_requires_local_admin",
                  "Creating a SCIM token requires an enabled local admin with a password "
                  "(break-glass admin)",
                  nullptr});
  rows.push_back({ServiceError(ErrorKind::ScimTokenLimit), 409, "scim_token_limit",
                  "A provider can have at most two active SCIM tokens", nullptr});
  rows.push_back({ServiceError(ErrorKind::ScimTokenRequired), 409, "scim_token_required",
                  "Create a SCIM token first", nullptr});
  rows.push_back(
      {saml(ErrorKind::SamlMetadataInvalid), 400, "saml_metadata_invalid", "saml text", nullptr});
  rows.push_back({saml(ErrorKind::SamlCertificateInvalid), 400, "saml_certificate_invalid",
                  "saml text", nullptr});
  rows.push_back({saml(ErrorKind::SamlUnavailable), 400, "saml_unavailable", "saml text", nullptr});
  rows.push_back({saml(ErrorKind::SamlRequiresPublicBaseUrl), 409, "saml_requires_public_base_url",
                  "saml text", nullptr});
  rows.push_back(
      {saml(ErrorKind::SamlLastCertificate), 409, "saml_last_certificate", "saml text", nullptr});
  // From here on most variants map to a general kind plus a code, so several rows share "conflict"
  // and differ only in message and code. The exceptions are the missing encryption key, which has
  // its own kind, and the crypto failure below.
  rows.push_back({ServiceError(ErrorKind::StageApprovalPending), 409, "conflict",
                  "An approval request is pending for this stage: reject the approval request "
                  "instead",
                  "stage_approval_pending"});
  rows.push_back({ServiceError(ErrorKind::EncryptionKeyMissing), 400, "encryption_key_missing",
                  "QUORVEL_ENCRYPTION_KEY must be set to store this secret", nullptr});
  rows.push_back({ServiceError(ErrorKind::SnapshotKeyActive), 409, "conflict",
                  "An active snapshot signing key exists; rotate it instead",
                  "snapshot_key_active"});
  rows.push_back({ServiceError(ErrorKind::SnapshotKeyNoneActive), 409, "conflict",
                  "There is no active snapshot signing key to rotate; create one",
                  "snapshot_key_none_active"});
  rows.push_back({ServiceError(ErrorKind::SnapshotKeyMissing), 409, "conflict",
                  "There is no active snapshot signing key", "snapshot_key_missing"});
  // The neighbouring key errors are conflicts, but an ID that matches no active key is a 404; the
  // code still tells it apart from a plain missing record, whose code is null.
  rows.push_back({ServiceError(ErrorKind::SnapshotKeyNotFound), 404, "not_found",
                  "No active snapshot signing key with that ID", "snapshot_key_not_found"});
  // Answered like a database failure: 500, the general sentence and no code, so nothing tells the
  // client that a signing key was involved.
  rows.push_back({ServiceError(ErrorKind::SnapshotKeyCrypto), 500, "internal",
                  "Internal server error", nullptr});
  rows.push_back({ServiceError(ErrorKind::RelayExists), 409, "conflict",
                  "The relay is already registered", "relay_exists"});
  rows.push_back({ServiceError(ErrorKind::RelayNotFound), 404, "not_found",
                  "The relay is not registered", "relay_not_found"});

  for (auto& row : rows) {
    // The trace uses the debug text, since a name such as "conflict" belongs to several rows and
    // would not show which one failed.
    SCOPED_TRACE(row.error.debug());
    const ApiError error = row.error;  // the implicit conversion handlers rely on
    EXPECT_EQ(error.status_code(), row.status);
    // What the logs call a server fault is exactly what is answered 5xx.
    EXPECT_EQ(is_server_fault(row.error.kind()), row.status >= 500);
    // Parsed before comparing, because this table is about values; the order of the keys is fixed
    // by the exact texts elsewhere.
    const auto body = json::parse(error.to_response().body);
    EXPECT_EQ(body["error"], row.name);
    EXPECT_EQ(body["message"], row.message);
    // Both sides are JSON values, so a nullptr in the row matches only a real null in the body,
    // and a string matches only the same string.
    EXPECT_EQ(body["code"], row.code);
    // None of these variants carries details. Those that do, the live stage change and the blocked
    // deletions, have tests of their own below.
    EXPECT_TRUE(body["details"].is_null());
  }
}

TEST(ServiceErrorConversion, DatabaseFailureRevealsNothing) {
  // The input holds a user name and a database state, which must appear nowhere in the answer.
  // Comparing the whole body, not just the message, also rules out a leak through the code or the
  // details.
  const ApiError error =
      ServiceError::database({"password authentication failed for user x", "28P01", ""});
  const auto body = error.to_response().body;
  EXPECT_EQ(body, R"({"error":"internal","message":"Internal server error","code":null,)"
                  R"("details":null})");
}

TEST(ServiceErrorConversion, LiveStageChangeNamesTheEnvironments) {
  // The names are used twice: joined with a comma and a space inside the sentence, and as an array
  // under "environments", in the order given, so that a client need not take the sentence apart.
  const ApiError error = ServiceError::live_stage_change({"production", "staging"});
  EXPECT_EQ(error.status_code(), 409u);
  EXPECT_EQ(error.to_response().body,
            R"({"error":"conflict","message":"Roll the stage back first: the live stage in )"
            R"(production, staging cannot be removed or moved to another environment",)"
            R"("code":"live_stage_change","details":{"environments":["production","staging"]}})");
}

TEST(BlockerTexts, TeamBlockersListWithQuotesCountsAndSortedDetails) {
  using namespace team_blocker;
  // The count is the full number and the list may be shorter: 7 flags with 5 keys given reads "and
  // 2 more", since 7 - 5 = 2. With 1 client and 1 name there is no remainder. Flag keys stand bare
  // in the sentence, while client names are quoted.
  const ApiError error = ServiceError::team_delete_blocked({
      Features{7, {"a", "b", "c", "d", "e"}},
      SystemClients{1, {"ci"}},
  });
  EXPECT_EQ(error.message(),
            "The team cannot be deleted: 7 flags belong to it (a, b, c, d, e and 2 more); "
            "1 system client belongs to it ('ci'). Delete them first");
  EXPECT_EQ(error.code(), "team_delete_blocked");
  // Each blocker becomes one object with sorted keys. The count stays 7 beside five keys, and the
  // list is called "keys" for flags but "names" for clients.
  EXPECT_EQ(error.body()["details"].dump(),
            R"({"blockers":[{"count":7,"keys":["a","b","c","d","e"],"kind":"features"},)"
            R"({"count":1,"kind":"system_clients","names":["ci"]}]})");
}

// Compares whole sentences, so the wording, the quotes, the separators and the agreement of verbs
// with numbers are all fixed. Blockers are joined by a semicolon in the order given, and teams and
// approval policies end with advice on what to do first.
TEST(BlockerTexts, EveryBlockerTypeHasItsSentence) {
  using namespace delete_blocker;
  namespace env = environment_blocker;
  namespace team = team_blocker;
  // Status and name are not in the row because they are the same for every blocked deletion: 409
  // and "conflict". The code is what separates a flag from an environment, a team or an approval
  // policy.
  struct Row {
    ServiceError error;
    std::string message;
    std::string code;
  };
  const auto id1 = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  const auto id2 = *Uuid::parse("00000000-0000-4000-8000-000000000002");
  // Counts of 0, 1 and more are mixed to cover both word forms: PendingApprovals{0} reads "0
  // pending approval requests" and PendingApprovals{1} "1 pending approval request". Where a
  // blocker holds two numbers, the count comes first: CodeReferences{2, 3} is 2 references in 3
  // repositories, and RecentEvaluations{5, 30} is 5 evaluations in 30 days. The same blocker type
  // may occur twice in a list, and each entry gets its own clause.
  const std::vector<Row> rows = {
      {ServiceError::feature_delete_blocked({CodeReferences{1, 1}, PendingApprovals{3}}),
       "The flag cannot be deleted: 1 code reference on default branches in 1 repository; "
       "3 pending approval requests",
       "feature_delete_blocked"},
      {ServiceError::feature_delete_blocked({NotArchived{}, ActiveStages{{"production", "qa"}},
                                             CodeReferences{2, 3}, RecentEvaluations{1, 1},
                                             RecentEvaluations{5, 30}, Dependents{{"x", "y"}},
                                             PendingApprovals{0}, PendingApprovals{1}}),
       "The flag cannot be deleted: it is not archived; it is active in production, qa; "
       "2 code references on default branches in 3 repositories; 1 evaluation in the last 1 "
       "days; 5 evaluations in the last 30 days; used by x, y; 0 pending approval requests; "
       "1 pending approval request",
       "feature_delete_blocked"},
      {ServiceError::feature_delete_blocked({}),
       "The flag cannot be deleted: ", "feature_delete_blocked"},
      {ServiceError::environment_delete_blocked(
           {env::Pipelines{1, {"ship"}}, env::Pipelines{3, {"a", "b"}}, env::FlagStages{1, {"k"}},
            env::FlagStages{0, {}}, env::Clients{1, {"web"}}, env::Clients{2, {"web", "ios"}}}),
       "The environment cannot be deleted: used by pipeline 'ship'; used by 3 pipelines "
       "('a', 'b' and 1 more); 1 flag has a stage in it (k); 0 flags have stages in it (); "
       "1 client belongs to it ('web'); 2 clients belong to it ('web', 'ios')",
       "environment_delete_blocked"},
      {ServiceError::team_delete_blocked(
           {team::Environments{2, {"dev"}}, team::Pipelines{1, {"p"}}, team::Clients{1, {"c"}},
            team::Contexts{2, {"ctx1", "ctx2"}}, team::Metrics{1, {"m"}}}),
       "The team cannot be deleted: 2 environments belong to it ('dev' and 1 more); "
       "1 pipeline belongs to it ('p'); 1 client belongs to it ('c'); 2 contexts belong to it "
       "(ctx1, ctx2); 1 metric belongs to it (m). Delete them first",
       "team_delete_blocked"},
      {ServiceError::approval_policy_delete_blocked({policy_blocker::PendingRequests{1, {id1}}}),
       "The approval policy cannot be deleted: 1 approval request is pending "
       "(00000000-0000-4000-8000-000000000001). Approve, reject or cancel them first",
       "approval_policy_delete_blocked"},
      {ServiceError::approval_policy_delete_blocked(
           {policy_blocker::PendingRequests{5, {id1, id2}}}),
       "The approval policy cannot be deleted: 5 approval requests are pending "
       "(00000000-0000-4000-8000-000000000001, 00000000-0000-4000-8000-000000000002 and 3 "
       "more). Approve, reject or cancel them first",
       "approval_policy_delete_blocked"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    const ApiError error = row.error;
    EXPECT_EQ(error.status_code(), 409u);
    EXPECT_EQ(error.error_name(), "conflict");
    EXPECT_EQ(error.message(), row.message);
    EXPECT_EQ(error.code(), row.code);
    // Has to stop the test on failure, because the next line dereferences the details.
    ASSERT_TRUE(error.details().has_value());
    EXPECT_TRUE((*error.details())["blockers"].is_array());
  }
}

TEST(BlockerTexts, DetailsHoldRawValuesUnderTheirOwnNames) {
  const auto id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  // Two requests are counted but only one ID is given, which shows that the count is passed on as
  // it is and not taken from the length of the list.
  const ApiError policy =
      ServiceError::approval_policy_delete_blocked({policy_blocker::PendingRequests{2, {id}}});
  EXPECT_EQ(policy.body()["details"].dump(),
            R"({"blockers":[{"count":2,"ids":["00000000-0000-4000-8000-000000000001"],)"
            R"("kind":"pending_requests"}]})");

  // NotArchived has nothing to count, so its object holds only the kind. CodeReferences{4, 2}
  // gives count 4 and repositories 2. Keys are sorted inside each object, but the blockers
  // themselves keep the order in which they were passed.
  const ApiError flag = ServiceError::feature_delete_blocked(
      {delete_blocker::NotArchived{}, delete_blocker::CodeReferences{4, 2}});
  EXPECT_EQ(flag.body()["details"].dump(),
            R"({"blockers":[{"kind":"not_archived"},)"
            R"({"count":4,"kind":"code_references","repositories":2}]})");

  // With no blockers the details still hold an empty array and are not null, so a client can loop
  // over "blockers" without a special case.
  const ApiError empty = ServiceError::environment_delete_blocked({});
  EXPECT_EQ(empty.body()["details"].dump(), R"({"blockers":[]})");
}

TEST(ApiErrorBody, HandlerBuiltGeneralKindKeepsCodeAndDetailsWhileMessageKindsNeverShowOne) {
  // The doubled braces make a JSON object with one member, "field" set to "name", and not an array
  // of two strings.
  const auto error = ApiError::invalid_input("bad field", "field_invalid", json{{"field", "name"}});
  const auto body = json::parse(error.to_response().body);
  EXPECT_EQ(body["code"], "field_invalid");
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside them would otherwise split the macro's argument in two.
  EXPECT_EQ(body["details"], (json{{"field", "name"}}));

  // This kind is built from a message alone, and its code and details still appear as null.
  const auto message_kind = ApiError::with_message(K::SsoRequired, "Use SSO");
  EXPECT_EQ(message_kind.to_response().body,
            R"({"error":"sso_required","message":"Use SSO","code":null,"details":null})");
}

}  // namespace
}  // namespace quorvel::rest::api_error_test
