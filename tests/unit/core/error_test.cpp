/*
 * Pins down what a ServiceError and its delete blockers turn into: the short text of message(),
 * the detailed form of debug() and the JSON of to_json(). Errors with a payload are built through
 * named factories and the others straight from their ErrorKind, and mixing the two up throws
 * std::logic_error. message() leaves out database details and blocker lists, while debug() and
 * to_json() spell them out. Nearly all outputs are compared as whole strings, so a change in
 * wording, spacing or key order fails here.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::error_test {
namespace {

// The text must be a valid UUID, because the parse result is dereferenced without a check.
Uuid id_of(std::string_view text) { return *Uuid::parse(text); }

TEST(ServiceErrorTest, TextFormsOfPayloadVariants) {
  struct Case {
    ServiceError error;
    std::string text;
  };
  // The rows include edge cases: an upper-case id is printed in lower case, an empty input message
  // still leaves the prefix with its trailing space, and an empty blocker list is accepted and
  // gives the fixed text. The 150 features of the team blocker do not show in its message either.
  const Case cases[] = {
      {ServiceError::not_found(Uuid()),
       "Record does not exists for the id 00000000-0000-0000-0000-000000000000"},
      {ServiceError::not_found(id_of("6F9619FF-8B86-D011-B42D-00CF4FC964FF")),
       "Record does not exists for the id 6f9619ff-8b86-d011-b42d-00cf4fc964ff"},
      {ServiceError::database({"relation \"x\" does not exist", "42P01", ""}),
       "Database error occurred"},
      {ServiceError::already_exists("username"), "Record username already exists"},
      {ServiceError::invalid_input(""), "Invalid input: "},
      {ServiceError::invalid_input("Key is too long"), "Invalid input: Key is too long"},
      {ServiceError::unauthorized("bad password"), "Unauthorized: bad password"},
      {ServiceError::saml(ErrorKind::SamlMetadataInvalid, "no IDP descriptor"),
       "SAML metadata is invalid: no IDP descriptor"},
      {ServiceError::saml(ErrorKind::SamlCertificateInvalid, "expired"),
       "SAML certificate is invalid: expired"},
      {ServiceError::saml(ErrorKind::SamlUnavailable, "x"), "SAML is unavailable: x"},
      {ServiceError::saml(ErrorKind::SamlRequiresPublicBaseUrl, "x"),
       "SAML needs public_base_url: x"},
      {ServiceError::saml(ErrorKind::SamlLastCertificate, "x"),
       "A SAML provider needs at least one certificate: x"},
      {ServiceError::live_stage_change({"production"}), "A live stage cannot be removed or moved"},
      {ServiceError::feature_delete_blocked({delete_blocker::NotArchived{}}),
       "The flag cannot be deleted"},
      {ServiceError::environment_delete_blocked({}), "The environment cannot be deleted"},
      {ServiceError::team_delete_blocked({team_blocker::Features{150, {"a"}}}),
       "The team cannot be deleted"},
      {ServiceError::approval_policy_delete_blocked({}), "The approval policy cannot be deleted"},
  };
  // All rows share this one expectation, so the debug form is added to a failure to show which row
  // it was.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text) << c.error.debug();
}

TEST(ServiceErrorTest, TextFormsOfPlainVariants) {
  const std::pair<ErrorKind, std::string_view> cases[] = {
      {ErrorKind::AccountDisabled, "Account is disabled"},
      {ErrorKind::SelfApprovalNotAllowed, "Requesters cannot approve their own request"},
      {ErrorKind::SystemClientVoteNotPermitted, "System clients cannot vote on approval requests"},
      {ErrorKind::LastAdminRequired, "At least one enabled administrator must remain"},
      {ErrorKind::SsoManaged, "Assignment is managed by SSO group sync"},
      {ErrorKind::SsoUserNoLocalPassword, "SSO user has no local password"},
      {ErrorKind::EnforceSsoRequiresLocalAdmin,
       "Enforcing SSO requires an enabled local administrator with a password"},
      {ErrorKind::ScimManaged, "This user is managed by SCIM provisioning"},
      {ErrorKind::ScimRequiresLocalAdmin,
       "Creating a SCIM token requires an enabled local admin with a password (break-glass admin)"},
      {ErrorKind::ScimTokenLimit, "A provider can have at most two active SCIM tokens"},
      {ErrorKind::ScimTokenRequired, "Create a SCIM token first"},
      {ErrorKind::StageApprovalPending, "An approval request is pending for this stage"},
      {ErrorKind::EncryptionKeyMissing, "QUORVEL_ENCRYPTION_KEY is not configured"},
      {ErrorKind::SnapshotKeyActive, "An active snapshot signing key exists"},
      {ErrorKind::SnapshotKeyNoneActive, "There is no active snapshot signing key"},
      {ErrorKind::SnapshotKeyMissing, "There is no active snapshot signing key"},
      {ErrorKind::SnapshotKeyNotFound, "There is no active snapshot signing key with that ID"},
      {ErrorKind::SnapshotKeyCrypto, "The snapshot signing key could not be sealed or opened"},
      {ErrorKind::RelayExists, "The relay is already registered"},
      {ErrorKind::RelayNotFound, "The relay is not registered"},
  };
  // The bare constructor works for each kind in this table because none of them needs a payload;
  // one that did would throw here.
  for (const auto& [kind, text] : cases) EXPECT_EQ(ServiceError(kind).message(), text);
}

TEST(ServiceErrorTest, VariantsSharingATextStayDistinct) {
  // Both kinds read "There is no active snapshot signing key", so equality has to look at the kind
  // and not at the message.
  EXPECT_NE(ServiceError(ErrorKind::SnapshotKeyNoneActive),
            ServiceError(ErrorKind::SnapshotKeyMissing));
}

TEST(ServiceErrorTest, PayloadKindsRefuseTheBareConstructor) {
  EXPECT_THROW(ServiceError(ErrorKind::NotFound), std::logic_error);
  EXPECT_THROW(ServiceError(ErrorKind::SamlUnavailable), std::logic_error);
  // InvalidInput carries a message too, but saml() still refuses it: having a text payload is not
  // enough, the kind must be a SAML one.
  EXPECT_THROW(ServiceError::saml(ErrorKind::InvalidInput, "x"), std::logic_error);
}

TEST(ServiceErrorTest, BlockerPayloadKeepsCountBeyondListedKeys) {
  // The count is given separately from the keys, 150 against two listed, so it must be stored as
  // it is and not recomputed from the size of the list.
  auto error = ServiceError::team_delete_blocked({team_blocker::Features{150, {"a", "b"}}});
  // std::get and at() throw on a wrong alternative or an empty list, so a payload of another shape
  // fails the test instead of being misread.
  const auto& blockers = std::get<std::vector<TeamDeleteBlocker>>(error.payload());
  const auto& features = std::get<team_blocker::Features>(blockers.at(0));
  EXPECT_EQ(features.count, 150);
  EXPECT_EQ(features.keys.size(), 2u);
}

TEST(ServiceErrorTest, DebugFormNamesVariantAndPayload) {
  // Quotes inside a payload string come out escaped, whereas the id below is printed without
  // quotes.
  EXPECT_EQ(ServiceError::invalid_input("say \"hi\"").debug(), R"(InvalidInput("say \"hi\""))");
  EXPECT_EQ(ServiceError::not_found(Uuid()).debug(),
            "NotFound(00000000-0000-0000-0000-000000000000)");
  EXPECT_EQ(ServiceError(ErrorKind::AccountDisabled).debug(), "AccountDisabled");
  EXPECT_EQ(ServiceError::saml(ErrorKind::SamlUnavailable, "down").debug(),
            R"(SamlUnavailable { message: "down" })");
  // A blocker without fields is just its name, and one with fields lists them in braces, in the
  // order the blockers were given.
  EXPECT_EQ(ServiceError::feature_delete_blocked(
                {delete_blocker::NotArchived{}, delete_blocker::Dependents{{"b", "c"}}})
                .debug(),
            R"(FeatureDeleteBlocked([NotArchived, Dependents { keys: ["b", "c"] }]))");
  // The database payload appears only here, never in the text form.
  auto db = ServiceError::database({"connection refused", "08006", ""});
  EXPECT_NE(db.debug().find("connection refused"), std::string::npos);
  EXPECT_EQ(db.message().find("connection refused"), std::string::npos);
}

TEST(ServiceErrorTest, BlockersAsJson) {
  using nlohmann::ordered_json;
  // "kind" comes first in the expected text, so the object must keep insertion order; the default
  // nlohmann::json sorts its keys and would put "count" ahead of it. dump() without an argument
  // writes no spaces or line breaks.
  EXPECT_EQ(to_json(DeleteBlocker{delete_blocker::CodeReferences{3, 2}}).dump(),
            R"({"kind":"code_references","count":3,"repositories":2})");
  EXPECT_EQ(to_json(DeleteBlocker{delete_blocker::ActiveStages{{"prod"}}}).dump(),
            R"({"kind":"active_stages","environments":["prod"]})");
  EXPECT_EQ(to_json(EnvironmentDeleteBlocker{environment_blocker::FlagStages{5, {"k"}}}).dump(),
            R"({"kind":"flag_stages","count":5,"keys":["k"]})");
  EXPECT_EQ(to_json(TeamDeleteBlocker{team_blocker::SystemClients{1, {"ci"}}}).dump(),
            R"({"kind":"system_clients","count":1,"names":["ci"]})");
  // The list is called "ids" here, where other blockers have "keys" or "names", and each Uuid is
  // written as its string form.
  EXPECT_EQ(
      to_json(ApprovalPolicyDeleteBlocker{policy_blocker::PendingRequests{1, {Uuid()}}}).dump(),
      R"({"kind":"pending_requests","count":1,"ids":["00000000-0000-0000-0000-000000000000"]})");
}

}  // namespace
}  // namespace quorvel::error_test
