/*
 * Holds the fixed wording of the SAML failures and translates them into login errors and
 * administration errors. One table, indexed by the enum, supplies the key and the display text,
 * and the other functions build on it. Login errors are given the key alone, while administration
 * answers get the full text with its detail.
 */
#include "logic/identity/saml/saml_error.hpp"

#include <array>

#include "core/log.hpp"

namespace quorvel::logic {
namespace {

struct KindText {
  std::string_view key;
  std::string_view text;  // a kind with a detail ends in ": " and the detail follows
  // Read in two places: SamlError::with drops the detail of a kind where this is false, and
  // format_saml_error appends it where it is true.
  bool detail;
};

// Rows are found by position, so they must follow the order of SamlErrorKind: Status has the value
// 5 and reads the sixth row. A new kind needs its row at the same place and a higher
// kSamlErrorKinds; a row too few would still compile and leave an empty entry at the end.
constexpr std::array<KindText, kSamlErrorKinds> kKinds = {{
    {"too_large", "SAML payload is too large", false},
    {"base64", "SAML payload is not valid base64", false},
    {"xml", "SAML XML is invalid: ", true},
    {"doctype", "SAML XML contains a DOCTYPE", false},
    {"destination", "SAML Destination does not match", false},
    {"status", "SAML status is not success: ", true},
    {"assertion_count", "SAML response must hold exactly one assertion", false},
    {"encrypted_assertion", "SAML encrypted assertions are not supported", false},
    {"signature", "SAML signature is invalid: ", true},
    {"algorithm", "SAML signature algorithm is not allowed: ", true},
    {"unknown_key", "SAML signing key is not trusted", false},
    {"duplicate_id", "SAML XML holds a duplicate ID", false},
    {"issuer", "SAML issuer does not match", false},
    {"not_yet_valid", "SAML assertion is not yet valid", false},
    {"expired", "SAML assertion has expired", false},
    {"audience", "SAML audience does not match", false},
    {"subject_confirmation", "SAML subject confirmation failed", false},
    {"recipient", "SAML recipient does not match", false},
    {"in_response_to", "SAML InResponseTo does not match", false},
    {"replay", "SAML assertion was already used", false},
    {"name_id", "SAML NameID is not usable: ", true},
    {"metadata", "SAML metadata is invalid: ", true},
    {"certificate", "SAML certificate is invalid: ", true},
    {"unavailable", "SAML service is unavailable", false},
}};

// A value outside the enum makes at() throw std::out_of_range instead of reading past the table.
// The table is static, so views into it stay valid.
const KindText& entry(SamlErrorKind kind) { return kKinds.at(static_cast<std::size_t>(kind)); }

// What a pending login's code reads back as; a detail the browser never sees.
constexpr std::string_view kReportedByAcs = "reported by the ACS";

}  // namespace

bool saml_error_has_detail(SamlErrorKind kind) { return entry(kind).detail; }

std::string_view saml_error_key(SamlErrorKind kind) { return entry(kind).key; }

// A detail set by hand on a kind that carries none is ignored. Xml with the detail "no root" gives
// "SAML XML is invalid: no root".
std::string format_saml_error(const SamlError& error) {
  const KindText& kind = entry(error.kind);
  std::string text(kind.text);
  if (kind.detail) text += error.detail;
  return text;
}

SsoLoginError map_saml_error(std::string_view slug, SamlError error) {
  auto logger = log::get(kSsoSamlLogTarget);
  if (error.kind == SamlErrorKind::Status) {
    logger->warn("SAML response for provider '{}' refused at step {}: status {}", slug,
                 error.key(), error.detail);
  } else {
    logger->warn("SAML response for provider '{}' refused at step {}", slug, error.key());
  }
  return SsoLoginError::token_invalid(std::string(error.key()));
}

// Just the code is passed in, so the step that failed cannot be told from the result; it is in the
// warning map_saml_error logged.
SsoLoginError parse_sso_error_code(std::string_view code) {
  using K = SsoLoginErrorKind;
  if (code == "sso_state_invalid") return SsoLoginError::state_invalid();
  if (code == "sso_token_invalid") return SsoLoginError::token_invalid(std::string(kReportedByAcs));
  if (code == "sso_email_missing") return SsoLoginError::of(K::EmailMissing);
  if (code == "sso_email_domain_not_allowed") return SsoLoginError::of(K::EmailDomainNotAllowed);
  if (code == "sso_user_not_provisioned") return SsoLoginError::of(K::UserNotProvisioned);
  if (code == "sso_linking_not_allowed") return SsoLoginError::of(K::LinkingNotAllowed);
  if (code == "sso_account_disabled") return SsoLoginError::of(K::AccountDisabled);
  return SsoLoginError::provider(std::string(kReportedByAcs));
}

// The detail is left out; the key is enough to name the step.
SsoLoginError saml_authn_request_failure(const SamlError& error) {
  return SsoLoginError::provider("AuthnRequest failed at step " + std::string(error.key()));
}

// Unlike the login errors, this keeps the detail, so the administrator learns which rule the
// certificate broke.
ServiceError saml_certificate_invalid(const SamlError& error) {
  return ServiceError::saml(ErrorKind::SamlCertificateInvalid, format_saml_error(error));
}

ServiceError saml_metadata_invalid(const SamlError& error) {
  return ServiceError::saml(ErrorKind::SamlMetadataInvalid, format_saml_error(error));
}

}  // namespace quorvel::logic
