// The trusted-certificate check: one certificate in any armour gives one record, and every other
// text is refused with the first rule it breaks.
#include "logic/identity/saml/saml_certificate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "support/saml/test_certificates.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::saml_certificate_test {
namespace {

using logic::parse_saml_certificate;
using saml::CertificateKey;
using saml::make_certificate_der;
using saml::make_certificate_with_key_info;
using saml::pem_of;

const std::string& rsa_der() {
  static const std::string der = make_certificate_der();
  return der;
}

// One DER element with a short or long definite length.
std::string tlv(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t size = content.size();
  if (size < 0x80) {
    out += static_cast<char>(size);
  } else if (size < 0x100) {
    out += "\x81";
    out += static_cast<char>(size);
  } else {
    out += "\x82";
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xff);
  }
  return out + content;
}

std::string rsa_key_bits(const std::string& modulus) {
  return tlv(0x30, tlv(0x02, modulus) + tlv(0x02, std::string("\x01\x00\x01", 3)));
}

std::string reason(const std::string& text) {
  auto parsed = parse_saml_certificate(text);
  if (parsed) return "accepted";
  EXPECT_EQ(parsed.error().kind, logic::SamlErrorKind::Certificate);
  return parsed.error().detail;
}

std::string reason_of_der(const std::string& der) { return reason(crypto::base64_encode(der)); }

TEST(SamlCertificateTest, EveryArmourOfOneCertificateGivesTheSameRecord) {
  const std::string& der = rsa_der();
  const std::string bare = crypto::base64_encode(der);
  std::string spaced;  // a space after every fourth symbol, tabs at both ends
  for (std::size_t at = 0; at < bare.size(); at += 4) spaced += bare.substr(at, 4) + " ";
  const std::vector<std::string> forms = {
      pem_of(der, 76, "\r\n"),
      pem_of(der, 64, "\n"),
      "\n\n  " + pem_of(der, 64, "\n") + "  \n\n",
      bare,
      "\t" + spaced + "\t",
      "\u00a0" + bare + "\u3000",
  };
  const auto first = parse_saml_certificate(forms.front());
  ASSERT_TRUE(first.has_value()) << first.error().detail;
  EXPECT_EQ(first->der, der);
  EXPECT_EQ(first->pem, pem_of(der, 64, "\n"));
  EXPECT_TRUE(first->pem.ends_with("-----END CERTIFICATE-----\n"));
  EXPECT_EQ(first->pem.find('\r'), std::string::npos);
  ASSERT_EQ(first->fingerprint_sha256.size(), 64U);
  EXPECT_EQ(first->fingerprint_sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const auto& form : forms) {
    const auto parsed = parse_saml_certificate(form);
    ASSERT_TRUE(parsed.has_value()) << form;
    EXPECT_EQ(*parsed, *first) << form;
  }
}

TEST(SamlCertificateTest, AnExpiredCertificateParsesWithItsPastExpiryInWholeSeconds) {
  const auto parsed = parse_saml_certificate(
      crypto::base64_encode(make_certificate_der(CertificateKey{}, -30, -2)));
  ASSERT_TRUE(parsed.has_value());
  const auto expected = now() - std::chrono::days(2);
  EXPECT_LT(std::chrono::abs(parsed->not_after - expected), std::chrono::minutes(5));
  EXPECT_EQ(parsed->not_after.time_since_epoch() % std::chrono::seconds(1),
            std::chrono::microseconds(0));
}

TEST(SamlCertificateTest, ArmourAndEncodingAreCheckedInOrder) {
  const std::string pem = pem_of(rsa_der());
  // Base64 that needed padding, with the padding stripped.
  std::string padded_der = rsa_der();
  while (crypto::base64_encode(padded_der).back() != '=') {
    padded_der = make_certificate_der();
  }
  std::string unpadded = crypto::base64_encode(padded_der);
  while (unpadded.back() == '=') unpadded.pop_back();
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";

  struct Case {
    std::string name;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"empty", "", "empty certificate"},
      {"white space only", " \r\n\t\u00a0", "empty certificate"},
      {"markers around nothing", begin + end, "empty certificate"},
      {"markers around white space", begin + "\n \n" + end, "empty certificate"},
      {"a lone begin marker", begin, "malformed PEM certificate"},
      {"markers sharing their dashes", "-----BEGIN CERTIFICATE-----END CERTIFICATE-----",
       "malformed PEM certificate"},
      {"an attribute line before the block", "subject=CN = idp\n" + pem,
       "malformed PEM certificate"},
      {"text after the block", pem + "trailer", "malformed PEM certificate"},
      {"a public key block", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----",
       "malformed PEM certificate"},
      {"a key block after the certificate",
       pem + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "expected exactly one certificate"},
      {"a chain of two", pem + pem, "expected exactly one certificate"},
      {"a header line inside", begin + "\nProc-Type: 4,ENCRYPTED\n" +
                                   crypto::base64_encode(rsa_der()) + "\n" + end,
       "certificate is not valid base64"},
      {"padding stripped", unpadded, "certificate is not valid base64"},
      {"URL-safe symbols", "-_-_", "certificate is not valid base64"},
      {"stray bits before the padding", "QR==", "certificate is not valid base64"},
      {"not a certificate", crypto::base64_encode("a text, not a certificate"),
       "certificate is not valid X.509"},
      {"one byte after the certificate", crypto::base64_encode(rsa_der() + '\0'),
       "trailing data after certificate"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(c.text), c.reason) << c.name;
}

TEST(SamlCertificateTest, PublicKeysOfTheAcceptedTypesAndSizesOnly) {
  struct Case {
    std::string name;
    CertificateKey key;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"RSA 2048", {"RSA", 2048, {}}, "accepted"},
      {"RSA 4096", {"RSA", 4096, {}}, "accepted"},
      {"RSA 1024", {"RSA", 1024, {}}, "RSA key shorter than 2048 bits"},
      {"EC P-256", {"EC", 0, "P-256"}, "accepted"},
      {"EC P-384", {"EC", 0, "P-384"}, "accepted"},
      {"EC P-521", {"EC", 0, "P-521"}, "EC curve must be P-256 or P-384"},
      {"Ed25519", {"ED25519", 0, {}}, "unsupported public key type"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_of_der(make_certificate_der(c.key)), c.reason) << c.name;
  }
}

// Key information written byte by byte: the modulus is counted on its content octets, and each
// listed algorithm's key bits must decode as its type says.
TEST(SamlCertificateTest, KeyBitsAreJudgedByTheirAlgorithmIdentifier) {
  constexpr const char* kRsa = "1.2.840.113549.1.1.1";
  constexpr const char* kEc = "1.2.840.10045.2.1";
  constexpr const char* kDsa = "1.2.840.10040.4.1";
  const std::string octets_256(256, '\x55');
  const std::string integer_bits = tlv(0x02, std::string("\x05\x07", 2));
  const std::string octet_string_bits = tlv(0x04, std::string(64, '\x11'));
  struct Case {
    std::string name;
    std::string oid;
    std::optional<std::string> parameters;
    std::string bits;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"2048-bit modulus with its sign octet", kRsa, "NULL",
       rsa_key_bits(std::string(1, '\0') + std::string(256, '\xc3')), "accepted"},
      {"2049-bit modulus", kRsa, "NULL", rsa_key_bits("\x01" + octets_256), "accepted"},
      {"2047-bit modulus", kRsa, "NULL", rsa_key_bits(std::string(1, '\x7f') + octets_256.substr(1)),
       "RSA key shorter than 2048 bits"},
      {"negative modulus", kRsa, "NULL", rsa_key_bits(std::string(1, '\xff') + octets_256),
       "RSA key shorter than 2048 bits"},
      {"empty modulus", kRsa, "NULL", rsa_key_bits(""), "RSA key shorter than 2048 bits"},
      {"1024-bit modulus padded with zero octets", kRsa, "NULL",
       rsa_key_bits(std::string(129, '\0') + std::string(128, '\x55')), "unreadable public key"},
      {"RSA bits that are no sequence", kRsa, "NULL", "\x03\x01\x00", "unreadable public key"},
      {"RSA sequence with a trailing byte", kRsa, "NULL",
       rsa_key_bits(std::string(1, '\0') + std::string(256, '\xc3')) + '\0',
       "unreadable public key"},
      {"RSA sequence of one integer", kRsa, "NULL", tlv(0x30, tlv(0x02, octets_256)),
       "unreadable public key"},
      {"EC without parameters", kEc, std::nullopt, std::string("\x04", 1) + std::string(64, 'a'),
       "EC curve must be P-256 or P-384"},
      {"EC on secp256k1", kEc, "1.3.132.0.10", std::string("\x04", 1) + std::string(64, 'a'),
       "EC curve must be P-256 or P-384"},
      {"EC with NULL parameters", kEc, "NULL", std::string("\x04", 1) + std::string(64, 'a'),
       "EC curve must be P-256 or P-384"},
      {"DSA", kDsa, "NULL", integer_bits, "unsupported public key type"},
      {"DSA bits that are no integer", kDsa, "NULL", octet_string_bits, "unreadable public key"},
      {"GOST 2001", "1.2.643.2.2.19", std::nullopt, octet_string_bits,
       "unsupported public key type"},
      {"GOST 2012 256", "1.2.643.7.1.1.1.1", std::nullopt, octet_string_bits,
       "unsupported public key type"},
      {"GOST 2012 512 with integer bits", "1.2.643.7.1.1.1.2", std::nullopt, integer_bits,
       "unreadable public key"},
      {"RSASSA-PSS", "1.2.840.113549.1.1.10", std::nullopt,
       rsa_key_bits(std::string(1, '\0') + std::string(256, '\xc3')),
       "unsupported public key type"},
      {"an unknown algorithm", "1.2.3.4", std::nullopt, "anything", "unsupported public key type"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_of_der(make_certificate_with_key_info(c.oid, c.parameters, c.bits)), c.reason)
        << c.name;
  }
}

}  // namespace
}  // namespace quorvel::testing::saml_certificate_test
