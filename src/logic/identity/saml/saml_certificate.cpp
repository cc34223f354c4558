#include "logic/identity/saml/saml_certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <ctime>
#include <memory>
#include <optional>

#include "core/text.hpp"
#include "crypto/base64.hpp"
#include "crypto/hash.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kPemEnd = "-----END CERTIFICATE-----";
constexpr std::string_view kAnyPemBegin = "-----BEGIN ";
constexpr std::size_t kPemLine = 64;
constexpr int kLeastRsaBits = 2048;

constexpr std::string_view kRsaOid = "1.2.840.113549.1.1.1";
constexpr std::string_view kEcOid = "1.2.840.10045.2.1";
constexpr std::string_view kDsaOid = "1.2.840.10040.4.1";
constexpr std::array<std::string_view, 3> kGostOids = {"1.2.643.2.2.19", "1.2.643.7.1.1.1.1",
                                                        "1.2.643.7.1.1.1.2"};
constexpr std::array<std::string_view, 2> kEcCurveOids = {"1.2.840.10045.3.1.7", "1.3.132.0.34"};

std::unexpected<SamlError> refuse(std::string reason) {
  return std::unexpected(SamlError::with(SamlErrorKind::Certificate, std::move(reason)));
}

// OpenSSL leaves its reasons for refusing hostile bytes on the thread's error queue; they would
// otherwise be read as the cause of the next, unrelated failure on this thread.
struct OpenSslErrorsCleared {
  OpenSslErrorsCleared() = default;
  OpenSslErrorsCleared(const OpenSslErrorsCleared&) = delete;
  OpenSslErrorsCleared& operator=(const OpenSslErrorsCleared&) = delete;
  ~OpenSslErrorsCleared() { ERR_clear_error(); }
};

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// The Base64 body of the text (still with its white space), or the reason it has none.
std::expected<std::string_view, SamlError> certificate_body(std::string_view trimmed) {
  if (trimmed.find(kAnyPemBegin) == std::string_view::npos) return trimmed;
  // Counted before the markers are looked at, so that a key or a second certificate beside
  // this one is named for what it is.
  if (occurrences(trimmed, kAnyPemBegin) != 1) return refuse("expected exactly one certificate");
  if (!trimmed.starts_with(kPemBegin) || trimmed.size() < kPemBegin.size() + kPemEnd.size() ||
      !trimmed.ends_with(kPemEnd)) {
    return refuse("malformed PEM certificate");
  }
  return trimmed.substr(kPemBegin.size(), trimmed.size() - kPemBegin.size() - kPemEnd.size());
}

// The dotted form of an object identifier, which names the GOST algorithms too whatever this
// OpenSSL build knows of them.
std::string dotted(const ASN1_OBJECT* object) {
  std::array<char, 128> buffer{};
  const int length = OBJ_obj2txt(buffer.data(), static_cast<int>(buffer.size()), object, 1);
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// One DER element of the universal class with this tag at `p`, definite length, its content
// within `remaining`; `p` then stands at the content and `length` is the content's length.
bool der_element(const unsigned char*& p, long& remaining, int wanted_tag, bool constructed,
                 long& length) {
  const unsigned char* start = p;
  int tag = 0;
  int klass = 0;
  const int flags = ASN1_get_object(&p, &length, &tag, &klass, remaining);
  if ((flags & 0x80) != 0 || flags == (V_ASN1_CONSTRUCTED | 1)) return false;  // error, indefinite
  if (klass != V_ASN1_UNIVERSAL || tag != wanted_tag) return false;
  if (((flags & V_ASN1_CONSTRUCTED) != 0) != constructed) return false;
  remaining -= p - start;
  return length <= remaining;
}

// The key bits as one element of this tag and nothing after it.
bool single_element(const unsigned char* bits, int size, int tag) {
  const unsigned char* p = bits;
  long remaining = size;
  long length = 0;
  return der_element(p, remaining, tag, false, length) && length == remaining;
}

// The size of an RSAPublicKey's modulus as its content octets tell it (a leading zero octet is
// the sign, so a minimal positive 2048-bit modulus counts 2048 and a 2047-bit one 2040; a
// negative or empty one counts 0), or none when the bits are no SEQUENCE of two INTEGERs or
// the modulus is not in its shortest form.
std::optional<long> rsa_modulus_bits(const unsigned char* bits, int size) {
  const unsigned char* p = bits;
  long remaining = size;
  long sequence = 0;
  if (!der_element(p, remaining, V_ASN1_SEQUENCE, true, sequence) || sequence != remaining) {
    return std::nullopt;
  }
  long modulus = 0;
  if (!der_element(p, remaining, V_ASN1_INTEGER, false, modulus)) return std::nullopt;
  const unsigned char* modulus_octets = p;
  p += modulus;
  remaining -= modulus;
  long exponent = 0;
  if (!der_element(p, remaining, V_ASN1_INTEGER, false, exponent) || exponent != remaining) {
    return std::nullopt;
  }
  // A zero octet before one whose top bit is clear is no DER (the shortest form is required):
  // zeros in front of a short modulus would otherwise count it past the floor.
  if (modulus >= 2 && modulus_octets[0] == 0 && (modulus_octets[1] & 0x80) == 0) {
    return std::nullopt;
  }
  if (modulus == 0 || (modulus_octets[0] & 0x80) != 0) return 0;
  return 8 * (modulus - 1);
}

std::optional<std::string> public_key_refusal(X509* certificate) {
  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* bits = nullptr;
  int size = 0;
  X509_ALGOR* parameters = nullptr;
  if (X509_PUBKEY_get0_param(&algorithm, &bits, &size, &parameters,
                             X509_get_X509_PUBKEY(certificate)) != 1) {
    return "unreadable public key";
  }
  const std::string oid = dotted(algorithm);
  if (oid == kRsaOid) {
    const auto modulus_bits = rsa_modulus_bits(bits, size);
    if (!modulus_bits) return "unreadable public key";
    if (*modulus_bits < kLeastRsaBits) return "RSA key shorter than 2048 bits";
    return std::nullopt;
  }
  if (oid == kEcOid) {
    int type = V_ASN1_UNDEF;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, parameters);
    if (type == V_ASN1_OBJECT) {
      const std::string curve = dotted(static_cast<const ASN1_OBJECT*>(value));
      for (const auto accepted : kEcCurveOids) {
        if (curve == accepted) return std::nullopt;
      }
    }
    return "EC curve must be P-256 or P-384";
  }
  if (oid == kDsaOid) {
    return single_element(bits, size, V_ASN1_INTEGER) ? "unsupported public key type"
                                                      : "unreadable public key";
  }
  for (const auto gost : kGostOids) {
    if (oid == gost) {
      return single_element(bits, size, V_ASN1_OCTET_STRING) ? "unsupported public key type"
                                                             : "unreadable public key";
    }
  }
  return "unsupported public key type";
}

std::optional<Timestamp> not_after_of(X509* certificate) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &parts) != 1) return std::nullopt;
  const std::int64_t days =
      days_from_civil(std::int64_t{parts.tm_year} + 1900, parts.tm_mon + 1, parts.tm_mday);
  const std::int64_t seconds =
      days * 86400 + parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
  return from_unix_seconds(seconds);
}

std::string canonical_pem(std::string_view der) {
  const std::string body = crypto::base64_encode(der);
  std::string pem(kPemBegin);
  pem += '\n';
  for (std::size_t at = 0; at < body.size(); at += kPemLine) {
    pem.append(body, at, kPemLine);
    pem += '\n';
  }
  pem += kPemEnd;
  pem += '\n';
  return pem;
}

}  // namespace

std::expected<ParsedSamlCertificate, SamlError> parse_saml_certificate(std::string_view text) {
  const auto body = certificate_body(text::trim(text));
  if (!body) return std::unexpected(body.error());
  const std::string base64 = text::remove_white_space(*body);
  if (base64.empty()) return refuse("empty certificate");
  auto der = crypto::base64_decode(base64);
  if (!der) return refuse("certificate is not valid base64");

  const OpenSslErrorsCleared cleared;
  const auto* start = reinterpret_cast<const unsigned char*>(der->data());
  const unsigned char* p = start;
  const std::unique_ptr<X509, X509Deleter> certificate(
      d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!certificate) return refuse("certificate is not valid X.509");
  if (p != start + der->size()) return refuse("trailing data after certificate");
  if (auto refusal = public_key_refusal(certificate.get())) return refuse(std::move(*refusal));
  const auto not_after = not_after_of(certificate.get());
  if (!not_after) return refuse("invalid notAfter");

  ParsedSamlCertificate parsed{
      .pem = canonical_pem(*der),
      .der = std::move(*der),
      .fingerprint_sha256 = {},
      .not_after = *not_after,
  };
  parsed.fingerprint_sha256 = crypto::sha256_hex(parsed.der);
  return parsed;
}

}  // namespace quorvel::logic
