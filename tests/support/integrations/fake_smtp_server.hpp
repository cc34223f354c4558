// A throwaway SMTP server on a loopback port for the tests of notification e-mail: Debian's
// aiosmtpd under tests/support/integrations/fake_smtp_server.py, run as a child process with
// Debian's python3. It offers STARTTLS, implicit TLS or neither, AUTH PLAIN and LOGIN (only after
// TLS, except with implicit TLS where the whole connection is TLS), requires authentication before
// MAIL, and records every connection, authentication attempt and accepted message. It can be told
// to refuse authentication, recipients or the message, or to accept connections and then stay
// silent. Stopped (SIGTERM, then killed) when the object goes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace quorvel::testing {

enum class SmtpTls { StartTls, Implicit, None };

struct FakeSmtpOptions {
  SmtpTls tls = SmtpTls::StartTls;
  std::string cert_file;  // PEM certificate and key the server shows (not needed for None)
  std::string key_file;
  std::string user = "mailer@example.com";
  std::string password = "s3cret-pass";
  bool login_only = false;   // offer LOGIN but not PLAIN
  bool refuse_auth = false;  // refuse every login, right or wrong
  std::vector<std::string> refuse_recipients;
  bool refuse_message = false;  // answer DATA with 554
  bool stall = false;           // accept connections, then never answer
};

struct ReceivedMessage {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::string data;  // the message as it came, dot-stuffing removed
  std::string auth_mechanism;
  bool tls = false;
  // The message as Python's e-mail package reads it: decoded subject, sender and body, and
  // the defects it found.
  std::string decoded_subject;
  std::string decoded_from_name;
  std::string decoded_from_address;
  std::string decoded_body;
  std::vector<std::string> defects;

  std::string header_block() const;  // up to the blank line, CRLFs kept
  std::string body() const;          // after the blank line
  // The value of the first header of that name (any case), continuation lines kept as sent.
  std::optional<std::string> header(const std::string& name) const;
};

struct AuthAttempt {
  std::string mechanism;
  std::string login;
  std::string password;
  bool accepted = false;
};

class FakeSmtpServer {
 public:
  // Starts the server and waits until it listens; throws when it does not come up.
  explicit FakeSmtpServer(FakeSmtpOptions options);
  ~FakeSmtpServer();
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  std::uint16_t port() const { return port_; }
  const FakeSmtpOptions& options() const { return options_; }

  std::size_t connections() const;
  std::vector<AuthAttempt> auth_attempts() const;
  std::vector<ReceivedMessage> messages() const;

 private:
  std::vector<nlohmann::json> events(const std::string& kind) const;

  FakeSmtpOptions options_;
  std::unique_ptr<TempDir> dir_;
  std::string record_file_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvel::testing
