// A throwaway certificate authority for tests of mutual TLS, made with the openssl command in a
// folder of the test's: the authority's certificate and key, and certificates it signs on demand
// (EC P-256, valid for two days, for both the server and the client role).
#pragma once

#include <string>
#include <vector>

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

}  // namespace quorvel::testing
