// Certificates of every shape a trusted-certificate check must tell apart, made when a test
// runs: real keys of any type and size, and certificates whose SubjectPublicKeyInfo holds
// whatever algorithm, parameters and key bits a test writes, signed all the same.
#pragma once

#include <optional>
#include <string>

namespace quorvel::testing::saml {

// The key of a made certificate, as OpenSSL's generators name them: "RSA" with `bits`, "EC"
// with `curve` ("P-256", "P-384", "P-521"), or "ED25519".
struct CertificateKey {
  std::string type = "RSA";
  int bits = 2048;
  std::string curve = "P-256";
};

// A self-signed certificate as DER, valid from `not_before_days` to `not_after_days` after now
// (negative for the past). Throws when OpenSSL fails.
std::string make_certificate_der(const CertificateKey& key = {}, long not_before_days = -1,
                                 long not_after_days = 365);

// A certificate whose key is given as it is stored: the algorithm OID, its parameters (none,
// or an OID; "NULL" for an ASN.1 NULL) and the raw key bits, signed with another key.
std::string make_certificate_with_key_info(const std::string& algorithm_oid,
                                           const std::optional<std::string>& parameters,
                                           const std::string& key_bits);

// The DER as PEM with lines of `line` characters ended by `line_end`.
std::string pem_of(const std::string& der, std::size_t line = 64,
                   const std::string& line_end = "\n");

}  // namespace quorvel::testing::saml
