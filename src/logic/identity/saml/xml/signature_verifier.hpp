// The signature check of a received SAML Response: pre-checks that allow one narrow shape of
// signed Response (enveloped signatures, exclusive canonicalisation, SHA-2 digests, RSA or ECDSA
// with SHA-2, same-document references by bare ID) and refuse everything else before the XML
// signature library sees the text, the library's verdict, and the checks that what it verified
// is the very Response and Assertion that were pre-checked. No libxml2 type crosses this header.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "logic/identity/saml/saml_certificate.hpp"
#include "logic/identity/saml/saml_error.hpp"

namespace quorvel::logic::saml {

struct VerifiedSamlResponse {
  // The Response to validate: as verified when the Response itself is signed, else the received
  // text unchanged (only its Assertion is then trusted).
  std::string document_xml;
  // The verified Assertion as a document of its own, every namespace binding it needs declared
  // on its start tag.
  std::string assertion_xml;
  bool response_signed = false;
  bool operator==(const VerifiedSamlResponse&) const = default;
};

// Synchronous and CPU-bound: call it on the blocking pool. Safe from any thread at once.
class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  // `xml` is the decoded SAMLResponse; of the certificates only their DER is used, in order.
  // Failures are of the kinds xml, doctype, assertion_count, encrypted_assertion, signature,
  // algorithm, unknown_key and duplicate_id.
  virtual std::expected<VerifiedSamlResponse, SamlError> verify(
      std::string_view xml, std::span<const ParsedSamlCertificate> certificates) const = 0;
};

// The one implementation; it holds no state.
class XmlsecSignatureVerifier final : public SignatureVerifier {
 public:
  std::expected<VerifiedSamlResponse, SamlError> verify(
      std::string_view xml, std::span<const ParsedSamlCertificate> certificates) const override;
};

// The process's shared verifier, as start-up registers it.
std::shared_ptr<const SignatureVerifier> make_signature_verifier();

}  // namespace quorvel::logic::saml
