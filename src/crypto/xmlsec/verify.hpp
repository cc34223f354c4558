// The cryptographic check of a signed SAML document: the one place where an XML signature is
// verified. Synchronous and CPU-bound (run it on the blocking pool); uses no network, database or
// file, and logs nothing. Many calls may run at once, each on its own document.
#pragma once

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "crypto/xmlsec/errors.hpp"

namespace quorvel::crypto::xmlsec {

// The only algorithms a signature may use: RSA or ECDSA over SHA-2, and SHA-2 digests (any of
// the three under any of the six methods; SHA-1 and SHA-224 are not among them).
inline constexpr std::array<std::string_view, 6> kAllowedSignatureMethods = {
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384",
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512",
    "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256",
    "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384",
    "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha512",
};
inline constexpr std::array<std::string_view, 3> kAllowedDigestMethods = {
    "http://www.w3.org/2001/04/xmlenc#sha256",
    "http://www.w3.org/2001/04/xmldsig-more#sha384",
    "http://www.w3.org/2001/04/xmlenc#sha512",
};

// Verifies every ds:Signature of `xml` against the DER-encoded `certificates` (tried in order;
// only those whose key fits a signature's SignatureMethod), proves that what each verified
// reference digested is content of the document, and answers the document reduced to that
// content: its root is the outermost verified element, and nothing that no signature covered is
// left in it (comments and the enveloped signatures included).
std::expected<std::string, XmlSignatureFailure> verify_and_reduce_signed_xml(
    std::string_view xml, std::span<const std::string> certificates);

}  // namespace quorvel::crypto::xmlsec
