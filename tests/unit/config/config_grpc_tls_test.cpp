// The gRPC TLS check: both files or neither, readable, and a certificate with its key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>

#include "config/config.hpp"
#include "unit/config_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::config::testing::config_grpc_tls_test {
namespace {

using ::testing::StartsWith;

// A certificate and its private key as PEM text. The two key members hold the same key, once plain
// and once under a pass phrase, so a test can change the form of the key without changing whether
// it matches the certificate.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
  std::string encrypted_key_pem;
};

// Hands an in-memory BIO to an OpenSSL PEM writer and returns what was written. The writer has to
// return 1; any other result marks the test as failed but does not stop it.
std::string to_pem(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  EXPECT_EQ(write(bio.get()), 1);
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, which has no terminating null and is freed with
  // the BIO on return. The string is therefore built as a copy with an explicit length.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A fresh P-256 key and a self-signed certificate for it.
KeyPair make_key_pair(const char* common_name) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // The certificate is valid from the moment of the call until 3600 seconds later.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The first -1 makes OpenSSL measure the text with strlen, so the name must be null-terminated.
  // The second appends the entry, and 0 gives it a set of its own.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Using the subject as issuer makes the certificate self-signed. Signing has to come last
  // because the signature covers every field set before it; a later change would invalidate it.
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());

  KeyPair pair;
  pair.cert_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  pair.key_pem = to_pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  pair.encrypted_key_pem = to_pem([&](BIO* bio) {
    // The length passed below is 6, the characters without the terminating null. The array and
    // that number have to change together.
    char pass[] = "secret";
    return PEM_write_bio_PrivateKey(bio, key.get(), EVP_aes_256_cbc(),
                                    reinterpret_cast<unsigned char*>(pass), 6, nullptr, nullptr);
  });
  return pair;
}

// Holds two unrelated key pairs and runs the TLS check on a pair of paths. SetUp runs before each
// test, so no key is shared between tests.
class GrpcTlsTest : public ConfigDirTest {
 protected:
  void SetUp() override {
    // The override hides the base version, so without this call the preparation of the base
    // fixture would be skipped.
    ConfigDirTest::SetUp();
    server_ = make_key_pair("grpc.example");
    other_ = make_key_pair("other.example");
  }

  // Sets just the two TLS paths on a default Config. The result has three outcomes: an error, a
  // success holding nothing (TLS is off), or a success holding both PEM texts.
  Result<std::optional<GrpcTls>> check(std::optional<std::string> cert,
                                       std::optional<std::string> key) {
    Config config;
    config.grpc_tls_cert_file = std::move(cert);
    config.grpc_tls_key_file = std::move(key);
    return validate_grpc_tls(config);
  }

  // The InvalidInput text of a failed check.
  std::string failure(std::optional<std::string> cert, std::optional<std::string> key) {
    auto result = check(std::move(cert), std::move(key));
    // This text equals no expected message, so an unexpected success fails the caller's comparison
    // instead of reading an error that is not there.
    if (result.has_value()) return "<no failure>";
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput);
    return result.error().text();
  }

  KeyPair server_;
  KeyPair other_;
};

TEST_F(GrpcTlsTest, NeitherFileMeansNoTls) {
  auto result = check(std::nullopt, std::nullopt);
  ASSERT_TRUE(result.has_value());
  // The outer result is a success and the inner optional is empty: leaving TLS out is a valid
  // choice, not an error.
  EXPECT_FALSE(result->has_value());
}

TEST_F(GrpcTlsTest, AMatchingPairIsReturnedAsRead) {
  write("cert.pem", server_.cert_pem);
  write("key.pem", server_.key_pem);

  auto result = check("cert.pem", "key.pem");

  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->has_value());
  // Both texts come back byte for byte as the files held them, not re-encoded.
  EXPECT_EQ((*result)->cert_pem, server_.cert_pem);
  EXPECT_EQ((*result)->key_pem, server_.key_pem);
}

TEST_F(GrpcTlsTest, AChainAndAKeyFileWithOtherBlocksAreAccepted) {
  // The second certificate did not issue the first, yet the pair passes: the key is matched
  // against the first certificate. In the key file a certificate stands before the key, so blocks
  // of another kind have to be skipped.
  write("chain.pem", server_.cert_pem + other_.cert_pem);
  write("key.pem", other_.cert_pem + server_.key_pem);
  auto result = check("chain.pem", "key.pem");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(result->has_value());
}

TEST_F(GrpcTlsTest, HalfConfiguredPairIsRefused) {
  // This test writes neither file, yet the message speaks of the unset key and not of a failed
  // read: the paths are compared before a file is opened.
  EXPECT_EQ(failure(std::nullopt, "key.pem"),
            "grpc_tls_key_file is set but grpc_tls_cert_file is not; set both or neither");
  EXPECT_EQ(failure("cert.pem", std::nullopt),
            "grpc_tls_cert_file is set but grpc_tls_key_file is not; set both or neither");
}

TEST_F(GrpcTlsTest, UnreadableFilesAreNamedCertificateFirst) {
  write("cert.pem", server_.cert_pem);
  // On Linux a directory can be opened for reading, and only the read itself fails, with error 21.
  // This covers a failure after a successful open.
  std::filesystem::create_directory("keydir");

  // The key file is not looked at when the certificate file already fails.
  EXPECT_EQ(failure("missing-cert.pem", "missing-key.pem"),
            "cannot read grpc_tls_cert_file file missing-cert.pem: No such file or directory "
            "(os error 2)");
  EXPECT_EQ(failure("cert.pem", "missing-key.pem"),
            "cannot read grpc_tls_key_file file missing-key.pem: No such file or directory (os "
            "error 2)");
  EXPECT_EQ(failure("cert.pem", "keydir"),
            "cannot read grpc_tls_key_file file keydir: Is a directory (os error 21)");
  // An empty path counts as set.
  EXPECT_EQ(failure("", ""),
            "cannot read grpc_tls_cert_file file : No such file or directory (os error 2)");
}

// The contents are functions because the key pairs do not exist yet when the parameters are built;
// SetUp generates them later, and the test then calls both functions with them.
struct BadPairCase {
  std::string name;
  std::function<std::string(const KeyPair& server, const KeyPair& other)> cert;
  std::function<std::string(const KeyPair& server, const KeyPair& other)> key;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadPairCase& c, std::ostream* os) { *os << c.name; }

class BadPairTest : public GrpcTlsTest, public ::testing::WithParamInterface<BadPairCase> {};

TEST_P(BadPairTest, IsRefusedNamingBothFiles) {
  write("cert.pem", GetParam().cert(server_, other_));
  write("key.pem", GetParam().key(server_, other_));

  auto text = failure("cert.pem", "key.pem");

  EXPECT_THAT(text, StartsWith("invalid TLS certificate or key (grpc_tls_cert_file cert.pem, "
                               "grpc_tls_key_file key.pem): "));
  // The prefix alone is not enough: some reason has to follow it. Its wording is left open.
  EXPECT_GT(text.size(), std::string_view("invalid TLS certificate or key (grpc_tls_cert_file "
                                          "cert.pem, grpc_tls_key_file key.pem): ")
                             .size());
}

// In the first case both files parse on their own and only the match between them fails. The other
// cases fail because a file lacks the expected block, is empty, or holds one that cannot be used.
INSTANTIATE_TEST_SUITE_P(
    Pairs, BadPairTest,
    ::testing::Values(
        BadPairCase{"KeyOfAnotherCertificate", [](auto& s, auto&) { return s.cert_pem; },
                    [](auto&, auto& o) { return o.key_pem; }},
        BadPairCase{"CertificateOnlyInBoth", [](auto& s, auto&) { return s.cert_pem; },
                    [](auto& s, auto&) { return s.cert_pem; }},
        BadPairCase{"Swapped", [](auto& s, auto&) { return s.key_pem; },
                    [](auto& s, auto&) { return s.cert_pem; }},
        // There is no terminal to ask for a pass phrase at start-up.
        BadPairCase{"EncryptedKey", [](auto& s, auto&) { return s.cert_pem; },
                    [](auto& s, auto&) { return s.encrypted_key_pem; }},
        BadPairCase{"EmptyFiles", [](auto&, auto&) { return std::string(); },
                    [](auto&, auto&) { return std::string(); }},
        BadPairCase{"DamagedChainCertificate",
                    [](auto& s, auto&) {
                      // The first certificate is good and fits the key, so only the second block
                      // can cause the refusal. Its four base64 characters hold three bytes, too
                      // few for a certificate. The whole chain has to parse, not just its first
                      // entry.
                      return s.cert_pem +
                             "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
                    },
                    [](auto& s, auto&) { return s.key_pem; }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel::config::testing::config_grpc_tls_test
