// The identity provider's side of an XML signature, for tests: keys and self-signed certificates
// made when a test starts, and enveloped signatures made with xmlsec1's signing API over any
// algorithm identifiers a test asks for (weak and refused ones included), so that what the
// server refuses is refused for what it is and not because the test's signature was broken.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing::saml {

inline constexpr const char* kDsigNs = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr const char* kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr const char* kRsaSha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
inline constexpr const char* kEcdsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256";
inline constexpr const char* kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
inline constexpr const char* kSha384 = "http://www.w3.org/2001/04/xmldsig-more#sha384";
inline constexpr const char* kSha1 = "http://www.w3.org/2000/09/xmldsig#sha1";
inline constexpr const char* kExcC14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
inline constexpr const char* kExcC14nWithComments =
    "http://www.w3.org/2001/10/xml-exc-c14n#WithComments";
inline constexpr const char* kInclusiveC14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
inline constexpr const char* kEnveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

enum class KeyType { Rsa, EcP256, EcP384 };

struct SigningKey {
  KeyType type;
  std::string private_key_pem;
  std::string certificate_der;  // self-signed, valid for a day
  std::string certificate_pem;
};

// A fresh key pair and certificate (RSA 2048, EC P-256 or EC P-384). Throws when OpenSSL fails.
SigningKey make_signing_key(KeyType type, const std::string& common_name);

struct SignatureOptions {
  std::string signature_method;  // empty: RSA-SHA256 or ECDSA-SHA256 after the key's type
  std::string digest_method = kSha256;
  std::string canonicalization = kExcC14n;
  std::vector<std::string> transforms = {kEnveloped, kExcC14n};
  std::optional<std::string> reference_uri;  // default "#" + the signed element's ID
  std::string object;                        // markup appended to ds:Signature (a ds:Object)
};

// Signs the element whose ID attribute is `id`: a ds:Signature goes right after the element's
// Issuer child (where SAML puts it), or first when it has none, and is filled in by xmlsec1. The
// rest of the text comes back as libxml2 writes it. Throws when the element is missing or
// signing fails.
std::string sign_element(std::string_view xml, std::string_view id, const SigningKey& key,
                         const SignatureOptions& options = {});

}  // namespace quorvel::testing::saml
