// A throwaway certificate authority for tests of mutual TLS, made with the openssl command in a
// folder of the test's: the authority's certificate and key, and certificates it signs on demand
// (EC P-256, valid for two days, for both the server and the client role).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace quorvel::testing {

struct IssuedCertificate {
  std::string cert_file;  // PEM, the certificate alone
  std::string key_file;   // PEM, its unencrypted private key
};

class TestCertificateAuthority {
 public:
  // Makes the authority in `dir` (which must exist) under the common name `name`; the files are
  // named after it, so several authorities may share a folder. Throws when openssl fails.
  TestCertificateAuthority(std::string dir, std::string name);

  const std::string& ca_file() const { return ca_file_; }

  // A certificate for `common_name` signed by this authority, naming also the subject
  // alternative names given (as openssl writes them: "DNS:localhost", "IP:127.0.0.1"), which
  // is what TLS clients check a host name against. Throws when openssl fails.
  IssuedCertificate issue(const std::string& common_name,
                          const std::vector<std::string>& alt_names = {}) const;

 private:
  std::string dir_;
  std::string name_;
  std::string ca_file_;
  std::string ca_key_file_;
};

// What a test of a TLS client needs, made in a folder of its own: an authority `name` with a
// certificate for loopback ("localhost" and 127.0.0.1) and one for `foreign_host` only, and a
// second authority that signed neither.
struct LoopbackTlsFiles {
  LoopbackTlsFiles(const std::string& name, const std::string& foreign_host);

  TempDir dir;
  TestCertificateAuthority authority;
  TestCertificateAuthority other_authority;
  IssuedCertificate loopback;
  IssuedCertificate foreign_name;
};

// A suite of tests of a TLS client against a fake server on loopback, sharing one set of those
// files, made once for the suite.
class LoopbackTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new LoopbackTlsFiles("Loopback Test CA", "foreign.example.net");
    authority_ = &files_->authority;
    other_authority_ = &files_->other_authority;
    certificate_ = &files_->loopback;
    foreign_name_ = &files_->foreign_name;
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }

  static inline LoopbackTlsFiles* files_ = nullptr;
  static inline const TestCertificateAuthority* authority_ = nullptr;
  static inline const TestCertificateAuthority* other_authority_ = nullptr;
  static inline const IssuedCertificate* certificate_ = nullptr;   // localhost, 127.0.0.1
  static inline const IssuedCertificate* foreign_name_ = nullptr;  // foreign.example.net
};

}  // namespace quorvel::testing
