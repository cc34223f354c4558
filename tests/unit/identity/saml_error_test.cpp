// Every SAML failure: its key and text, and what it becomes at the assertion consumer service,
// at the start of a login, in the administration answers and when read back from a pending login.
#include "logic/identity/saml/saml_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "support/log_capture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::saml_error_test {
namespace {

using logic::SamlError;
using logic::SamlErrorKind;
using logic::SsoLoginError;
using logic::SsoLoginErrorKind;
using K = SamlErrorKind;

// One row per kind. The text is the full formatted message, so a kind whose text has no "D" is one
// that takes no detail.
struct KindCase {
  K kind;
  std::string key;
  std::string text;  // with the detail "D" where the kind carries one
};

// The rows stand in the order of the enumeration, because the first test compares each kind's
// numeric value with its index here. A new kind needs its row at the same position, not at the end
// of the table.
const std::vector<KindCase>& every_kind() {
  static const std::vector<KindCase> cases = {
      {K::TooLarge, "too_large", "SAML payload is too large"},
      {K::Base64, "base64", "SAML payload is not valid base64"},
      {K::Xml, "xml", "SAML XML is invalid: D"},
      {K::Doctype, "doctype", "SAML XML contains a DOCTYPE"},
      {K::Destination, "destination", "SAML Destination does not match"},
      {K::Status, "status", "SAML status is not success: D"},
      {K::AssertionCount, "assertion_count", "SAML response must hold exactly one assertion"},
      {K::EncryptedAssertion, "encrypted_assertion", "SAML encrypted assertions are not supported"},
      {K::Signature, "signature", "SAML signature is invalid: D"},
      {K::Algorithm, "algorithm", "SAML signature algorithm is not allowed: D"},
      {K::UnknownKey, "unknown_key", "SAML signing key is not trusted"},
      {K::DuplicateId, "duplicate_id", "SAML XML holds a duplicate ID"},
      {K::Issuer, "issuer", "SAML issuer does not match"},
      {K::NotYetValid, "not_yet_valid", "SAML assertion is not yet valid"},
      {K::Expired, "expired", "SAML assertion has expired"},
      {K::Audience, "audience", "SAML audience does not match"},
      {K::SubjectConfirmation, "subject_confirmation", "SAML subject confirmation failed"},
      {K::Recipient, "recipient", "SAML recipient does not match"},
      {K::InResponseTo, "in_response_to", "SAML InResponseTo does not match"},
      {K::Replay, "replay", "SAML assertion was already used"},
      {K::NameId, "name_id", "SAML NameID is not usable: D"},
      {K::Metadata, "metadata", "SAML metadata is invalid: D"},
      {K::Certificate, "certificate", "SAML certificate is invalid: D"},
      {K::Unavailable, "unavailable", "SAML service is unavailable"},
  };
  return cases;
}

TEST(SamlErrorTest, EveryKindHasItsKeyAndTextAndIsRefusedAsAnInvalidToken) {
  // Compares the table with the declared number of kinds, so a kind added without a row stops the
  // test before the loop.
  ASSERT_EQ(every_kind().size(), static_cast<std::size_t>(logic::kSamlErrorKinds));
  for (std::size_t index = 0; index < every_kind().size(); ++index) {
    const KindCase& c = every_kind()[index];
    SCOPED_TRACE(c.key);
    EXPECT_EQ(static_cast<std::size_t>(c.kind), index);  // the fixed order
    // Every kind is given the detail "D", including those that carry none. TooLarge must still
    // format as "SAML payload is too large", which shows the detail being dropped.
    const SamlError error = SamlError::with(c.kind, "D");
    EXPECT_EQ(error.key(), c.key);
    EXPECT_EQ(logic::format_saml_error(error), c.text);
    // Replay and unavailable included: the browser always sees the same code.
    const SsoLoginError login = logic::map_saml_error("corp", error);
    // The login error takes the key as its reason and not the formatted text, so an Xml failure
    // becomes token_invalid("xml") and the detail "D" goes no further.
    EXPECT_EQ(login, SsoLoginError::token_invalid(c.key));
    EXPECT_EQ(logic::sso_error_code(login), "sso_token_invalid");
  }
  // A detail is appended as it is, and a kind without one drops a detail given to it.
  EXPECT_EQ(logic::format_saml_error(SamlError::with(K::Xml, "line 1: 'x' \"y\"")),
            "SAML XML is invalid: line 1: 'x' \"y\"");
  // The two compare equal as objects, so the unwanted detail is gone once the error is made and
  // not merely left out when it is formatted.
  EXPECT_EQ(SamlError::with(K::Replay, "ignored"), SamlError::of(K::Replay));
}

TEST(SamlErrorTest, ARefusalLogsItsStepAndOnlyAStatusDetail) {
  // The capture has to exist before the calls below, whose only effect looked at here is what they
  // log.
  LogCapture logs;
  logic::map_saml_error("corp", SamlError::with(K::Status, "urn:oasis:names:tc:SAML:2.0:status:Requester"));
  logic::map_saml_error("corp", SamlError::with(K::Xml, "secret-looking detail"));
  logic::map_saml_error("<invalid>", SamlError::of(K::Replay));

  std::vector<std::string> lines;
  for (const auto& record : logs.records()) {
    // Records of other targets are passed over, so unrelated logging cannot disturb the exact
    // comparison of the lines.
    if (record.target != logic::kSsoSamlLogTarget) continue;
    EXPECT_EQ(record.level, spdlog::level::warn);
    lines.push_back(record.message);
  }
  // Three refusals give three lines in the order of the calls. The status code is written out,
  // while the Xml detail appears nowhere, so "secret-looking detail" would show up here if it
  // leaked into the log.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "SAML response for provider 'corp' refused at step status: status "
                       "urn:oasis:names:tc:SAML:2.0:status:Requester",
                       "SAML response for provider 'corp' refused at step xml",
                       "SAML response for provider '<invalid>' refused at step replay"}));

  // With warnings switched off nothing is written and the answer is the same.
  logs.clear();
  auto logger = log::get(logic::kSsoSamlLogTarget);
  // The level is kept so that it can be put back below, because the logger is looked up by name
  // and outlives this test. The check in between is an EXPECT, which does not return early and
  // skip the restoring.
  const auto level = logger->level();
  logger->set_level(spdlog::level::err);
  EXPECT_EQ(logic::map_saml_error("corp", SamlError::of(K::Audience)),
            SsoLoginError::token_invalid("audience"));
  logger->set_level(level);
  // The capture was cleared before the level was raised, so a record for this target could only
  // come from the Audience refusal.
  for (const auto& record : logs.records()) EXPECT_NE(record.target, logic::kSsoSamlLogTarget);
}

TEST(SamlErrorTest, AStoredCodeReadsBackAsItsLoginError) {
  using L = SsoLoginErrorKind;
  struct Case {
    std::string code;
    SsoLoginError error;
  };
  // A code holds no reason, so the two errors that carry one come back with the fixed text
  // "reported by the ACS" instead of what was first reported. The last four rows fall to the
  // provider error: empty, upper case, a trailing blank, and a code this function does not take.
  const std::vector<Case> cases = {
      {"sso_state_invalid", SsoLoginError::state_invalid()},
      {"sso_token_invalid", SsoLoginError::token_invalid("reported by the ACS")},
      {"sso_email_missing", SsoLoginError::of(L::EmailMissing)},
      {"sso_email_domain_not_allowed", SsoLoginError::of(L::EmailDomainNotAllowed)},
      {"sso_user_not_provisioned", SsoLoginError::of(L::UserNotProvisioned)},
      {"sso_linking_not_allowed", SsoLoginError::of(L::LinkingNotAllowed)},
      {"sso_account_disabled", SsoLoginError::of(L::AccountDisabled)},
      {"sso_provider_error", SsoLoginError::provider("reported by the ACS")},
      // Compared exactly: anything else is a provider error.
      {"", SsoLoginError::provider("reported by the ACS")},
      {"SSO_STATE_INVALID", SsoLoginError::provider("reported by the ACS")},
      {"sso_state_invalid ", SsoLoginError::provider("reported by the ACS")},
      {"sso_invalid_cli_redirect", SsoLoginError::provider("reported by the ACS")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(logic::parse_sso_error_code(c.code), c.error);
  }
}

TEST(SamlErrorTest, FailuresOutsideTheConsumerServiceKeepTheirText) {
  // The same error goes down two routes in this test: the start of a login names only the step,
  // "metadata", while the administration answer further down keeps the whole detail.
  const SamlError unparsable = SamlError::with(K::Metadata, "IdP SSO URL is not a valid URL");
  const SsoLoginError start = logic::saml_authn_request_failure(unparsable);
  EXPECT_EQ(start, SsoLoginError::provider("AuthnRequest failed at step metadata"));
  EXPECT_EQ(logic::sso_error_code(start), "sso_provider_error");

  // An administrator has to learn what is wrong with the certificate, so the text is the formatted
  // SAML error with its detail.
  const auto certificate = logic::saml_certificate_invalid(
      SamlError::with(K::Certificate, "RSA key shorter than 2048 bits"));
  EXPECT_EQ(certificate.kind(), ErrorKind::SamlCertificateInvalid);
  EXPECT_EQ(certificate.text(), "SAML certificate is invalid: RSA key shorter than 2048 bits");
  const auto metadata = logic::saml_metadata_invalid(unparsable);
  EXPECT_EQ(metadata.kind(), ErrorKind::SamlMetadataInvalid);
  EXPECT_EQ(metadata.text(), "SAML metadata is invalid: IdP SSO URL is not a valid URL");
}

}  // namespace
}  // namespace quorvel::testing::saml_error_test
