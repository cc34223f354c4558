/*
 * Makes X.509 certificates with OpenSSL for tests, as DER bytes that pem_of can wrap as PEM. Both
 * makers start from the same unsigned certificate, put in a public key, sign and encode; they
 * differ in where the key comes from. One generates a real key and signs with it, the other stores
 * the caller's algorithm, parameters and bits unchecked and signs with a separate RSA key. The key
 * must be in place before signing, because the signature covers it.
 */
#include "support/saml/test_certificates.hpp"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <stdexcept>


namespace quorvel::testing::saml {
namespace {

struct CertificatePkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateX509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using CertificatePkey = std::unique_ptr<EVP_PKEY, CertificatePkeyDeleter>;
using CertificateX509 = std::unique_ptr<X509, CertificateX509Deleter>;

void certificate_require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// `bits` counts for RSA alone and `curve` for EC alone. A failed generation comes back as null for
// the caller to check, while an unknown type throws here.
CertificatePkey generate(const CertificateKey& key) {
  if (key.type == "RSA") return CertificatePkey(EVP_RSA_gen(static_cast<unsigned>(key.bits)));
  if (key.type == "EC") return CertificatePkey(EVP_EC_gen(key.curve.c_str()));
  if (key.type == "ED25519") return CertificatePkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  throw std::runtime_error("test certificate: unknown key type " + key.type);
}

// Has neither key nor signature yet; the caller adds both, in that order.
CertificateX509 unsigned_certificate(long not_before_days, long not_after_days) {
  CertificateX509 cert(X509_new());
  certificate_require(cert != nullptr, "X509_new");
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  // The offset is in seconds from now: -1 day becomes -86400, a start 24 hours ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_days * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("idp.example.com"), -1, -1, 0);
  // Issuer and subject get the same name, as in a self-signed certificate.
  X509_set_issuer_name(cert.get(), name);
  return cert;
}

std::string der_of(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  const int size = i2d_X509(cert, &der);
  certificate_require(size > 0, "encoding");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

// Ed25519 signs without a digest; the others with SHA-256.
const EVP_MD* digest_for(EVP_PKEY* key) {
  return EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
}

}  // namespace

std::string make_certificate_der(const CertificateKey& key, long not_before_days,
                                 long not_after_days) {
  const CertificatePkey pkey = generate(key);
  certificate_require(pkey != nullptr, "key generation");
  const CertificateX509 cert = unsigned_certificate(not_before_days, not_after_days);
  X509_set_pubkey(cert.get(), pkey.get());
  // X509_sign returns the signature's size, so success is a value above zero rather than exactly
  // 1.
  certificate_require(X509_sign(cert.get(), pkey.get(), digest_for(pkey.get())) > 0, "signing");
  return der_of(cert.get());
}

std::string make_certificate_with_key_info(const std::string& algorithm_oid,
                                           const std::optional<std::string>& parameters,
                                           const std::string& key_bits) {
  const CertificateX509 cert = unsigned_certificate(-1, 365);
  // The 1 accepts dotted numbers only, so a name such as "rsaEncryption" is refused.
  ASN1_OBJECT* algorithm = OBJ_txt2obj(algorithm_oid.c_str(), 1);
  certificate_require(algorithm != nullptr, "algorithm OID");
  // With this type the parameters field is absent from the encoding, which differs from an
  // explicit ASN.1 NULL.
  int parameter_type = V_ASN1_UNDEF;
  void* parameter_value = nullptr;
  // An unset optional equals no string and also fails the next test, so the field stays absent.
  if (parameters == "NULL") {
    parameter_type = V_ASN1_NULL;
  } else if (parameters) {
    parameter_type = V_ASN1_OBJECT;
    parameter_value = OBJ_txt2obj(parameters->c_str(), 1);
    certificate_require(parameter_value != nullptr, "parameter OID");
  }
  // Must come from OpenSSL's allocator, as the certificate will free it. The extra byte keeps the
  // size above zero for empty key bits, where OPENSSL_malloc would return null.
  auto* bits = static_cast<unsigned char*>(OPENSSL_malloc(key_bits.size() + 1));
  certificate_require(bits != nullptr, "key bits");
  std::copy(key_bits.begin(), key_bits.end(), bits);
  // On success the certificate owns the algorithm, the parameter and the bits, so none of them is
  // freed here.
  certificate_require(X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert.get()), algorithm,
                                             parameter_type, parameter_value, bits,
                                             static_cast<int>(key_bits.size())) == 1,
                      "key info");
  // One signing key for all of them: its making costs more than everything else here.
  static const CertificatePkey signer(EVP_RSA_gen(2048));
  // The static key is made once; had that failed, later calls would throw here as well.
  certificate_require(signer != nullptr &&
                          X509_sign(cert.get(), signer.get(), EVP_sha256()) > 0,
                      "signing");
  return der_of(cert.get());
}

std::string pem_of(const std::string& der, std::size_t line, const std::string& line_end) {
  // Base64 turns 3 bytes, or a shorter rest, into 4 characters, and EVP_EncodeBlock adds a
  // terminating zero: 1000 bytes need 4 * 334 + 1 = 1337.
  std::string body(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(body.data()),
                                      reinterpret_cast<const unsigned char*>(der.data()),
                                      static_cast<int>(der.size()));
  // The returned length leaves out the terminating zero, so this cuts it off.
  body.resize(static_cast<std::size_t>(written));
  std::string pem = "-----BEGIN CERTIFICATE-----" + line_end;
  // `line` is also the step, so it must be above zero. 1336 characters at 64 a line give 20 full
  // lines and one of 56.
  for (std::size_t at = 0; at < body.size(); at += line) pem += body.substr(at, line) + line_end;
  return pem + "-----END CERTIFICATE-----" + line_end;
}

}  // namespace quorvel::testing::saml
