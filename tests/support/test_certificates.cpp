/*
 * Creates certificate authorities and the certificates they sign by running the openssl command
 * and leaving the results as files. The authority's constructor makes its key and self-signed
 * certificate, which issue then uses to sign a request for each new key. File names are derived
 * from the authority's name and the common name, so issuing the same name again from one authority
 * overwrites the earlier files. Each command is waited for, because the next one reads what it
 * wrote.
 */
#include "support/test_certificates.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorvel::testing {
namespace {

// Runs openssl with the arguments as given (no shell), its output discarded.
void openssl(const std::vector<std::string>& args) {
  // The argument array is finished before the fork, since allocating memory in the child is not
  // async-signal-safe. It only points into `program` and `copies`, which must therefore stay alive
  // and unchanged until exec.
  std::vector<char*> argv;
  std::string program = "openssl";
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the test may run threads.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execvp("openssl", argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stream buffers inherited
    // from the test, and the status 127 makes the parent throw.
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt waitpid, in which case the wait is taken up again.
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line = "openssl";
    for (const auto& arg : args) line += " " + arg;
    throw std::runtime_error("failed: " + line);
  }
}

// Every character that is not a letter or digit becomes an underscore: "foreign.example.net" gives
// "foreign_example_net". Names differing only in such characters share their files.
std::string file_name(const std::string& text) {
  std::string name;
  for (char c : text) name += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
  return name;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(std::string dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)) {
  const std::string base = dir_ + "/" + file_name(name_);
  ca_file_ = base + "-ca.pem";
  ca_key_file_ = base + "-ca.key";
  // -nodes leaves the key unencrypted, so that issue can sign with it without a passphrase prompt.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", ca_key_file_, "-out", ca_file_, "-days", "2", "-subj", "/CN=" + name_,
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
}

IssuedCertificate TestCertificateAuthority::issue(const std::string& common_name,
                                                  const std::vector<std::string>& alt_names) const {
  const std::string base = dir_ + "/" + file_name(name_) + "-" + file_name(common_name);
  IssuedCertificate issued{.cert_file = base + ".pem", .key_file = base + ".key"};
  const std::string request = base + ".csr";
  const std::string extensions = base + ".ext";
  {
    // The enclosing block closes the stream, so the extensions are on disk before openssl reads
    // them.
    std::ofstream out(extensions);
    out << "basicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth,clientAuth\n";
    if (!alt_names.empty()) {
      out << "subjectAltName=";
      for (std::size_t i = 0; i < alt_names.size(); ++i) out << (i > 0 ? "," : "") << alt_names[i];
      out << "\n";
    }
  }
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", issued.key_file, "-out", request, "-subj", "/CN=" + common_name});
  openssl({"x509", "-req", "-in", request, "-CA", ca_file_, "-CAkey", ca_key_file_,
           "-CAcreateserial", "-out", issued.cert_file, "-days", "2", "-extfile", extensions});
  return issued;
}

// Members are initialised in the order the struct declares them: the folder has to come before the
// authorities, and `authority` before the certificates it issues. The "Other " prefix keeps the
// second authority's files apart.
LoopbackTlsFiles::LoopbackTlsFiles(const std::string& name, const std::string& foreign_host)
    : authority(dir.path(), name),
      other_authority(dir.path(), "Other " + name),
      loopback(authority.issue("localhost", {"DNS:localhost", "IP:127.0.0.1"})),
      foreign_name(authority.issue(foreign_host, {"DNS:" + foreign_host})) {}

}  // namespace quorvel::testing
