// The one failure of every SAML step, and what it becomes where it surfaces: a login refused at
// the assertion consumer service (logged by key, "sso_token_invalid" to the browser), a failed
// start of a login ("sso_provider_error"), or the message of an administration answer.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "logic/identity/sso/sso_login.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kSsoSamlLogTarget = "cindral_backend::rest::sso_saml";

// In this order; the keys and texts are fixed, see saml_error.cpp.
enum class SamlErrorKind {
  TooLarge,
  Base64,
  Xml,
  Doctype,
  Destination,
  Status,
  AssertionCount,
  EncryptedAssertion,
  Signature,
  Algorithm,
  UnknownKey,
  DuplicateId,
  Issuer,
  NotYetValid,
  Expired,
  Audience,
  SubjectConfirmation,
  Recipient,
  InResponseTo,
  Replay,
  NameId,
  Metadata,
  Certificate,
  Unavailable,
};

inline constexpr int kSamlErrorKinds = 24;

// Whether a kind's text ends with a detail: xml, status, signature, algorithm, name_id, metadata
// and certificate.
bool saml_error_has_detail(SamlErrorKind kind);

// The fixed snake_case word of a kind ("too_large", "in_response_to", ...), used in logs and in
// the details of login failures.
std::string_view saml_error_key(SamlErrorKind kind);

struct SamlError {
  SamlErrorKind kind = SamlErrorKind::Xml;
  std::string detail;  // only for the kinds that carry one; empty for the others

  static SamlError of(SamlErrorKind kind) { return {kind, {}}; }
  static SamlError with(SamlErrorKind kind, std::string detail) {
    return {kind, saml_error_has_detail(kind) ? std::move(detail) : std::string()};
  }

  std::string_view key() const { return saml_error_key(kind); }
  bool operator==(const SamlError&) const = default;
};

// The display text: "SAML payload is too large", "SAML XML is invalid: <detail>", ...; the detail
// appended unchanged.
std::string format_saml_error(const SamlError& error);

// A response refused at the assertion consumer service of the provider `slug`: one warning on
// the SAML target naming the step (and, for a status refusal only, the status it carried; no
// other detail is logged), and the token-invalid login error whose detail is the key.
SsoLoginError map_saml_error(std::string_view slug, SamlError error);

// The login error of a code stored with a pending login, compared exactly; the two codes that
// carry a detail get "reported by the ACS", any unknown code is a provider error.
SsoLoginError parse_sso_error_code(std::string_view code);

// A failed start of a SAML login: "AuthnRequest failed at step <key>".
SsoLoginError saml_authn_request_failure(const SamlError& error);

// The administration answers of a certificate that does not parse and of IdP metadata that
// cannot be fetched or read: 400 with the display text as the message.
ServiceError saml_certificate_invalid(const SamlError& error);
ServiceError saml_metadata_invalid(const SamlError& error);

}  // namespace quorvel::logic
