// The cryptographic check of a signed SAML document: the one place where an XML signature is
// verified. Synchronous and CPU-bound (run it on the blocking pool); uses no network, database or
// file, and logs nothing. Many calls may run at once, each on its own document.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "crypto/xmlsec/errors.hpp"

namespace quorvel::crypto::xmlsec {

// Verifies every ds:Signature of `xml` against the DER-encoded `certificates` (tried in order;
// only those whose key fits a signature's SignatureMethod), proves that what each verified
// reference digested is content of the document, and answers the document reduced to that
// content: its root is the outermost verified element, and nothing that no signature covered is
// left in it (comments and the enveloped signatures included).
std::expected<std::string, XmlSignatureFailure> verify_and_reduce_signed_xml(
    std::string_view xml, std::span<const std::string> certificates);

}  // namespace quorvel::crypto::xmlsec
