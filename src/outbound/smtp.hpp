// Handing one message to an SMTP submission server over libcurl. The caller decides whether and
// what to send; this says only how the exchange went.
//
// A call BLOCKS for the whole exchange, bounded by its time limits: make it from the blocking
// pool or a thread of the caller's own, never from an I/O thread.
//
// What every exchange holds to, whatever the caller asks:
//   - the connection is encrypted before anything else is said: TLS from the first byte
//     (smtps) or an upgrade with STARTTLS, which the server must offer; at least TLS 1.2;
//   - TLS verifies the certificate chain and the host name, against the system's certificates or
//     the file named by SSL_CERT_FILE when that variable is set; it is never switched off;
//   - straight to the named server: proxy variables of the environment are not followed;
//   - never to an address the process's address policy refuses (loopback, private, link-local,
//     unique-local, unspecified; address_policy.hpp): a Send failure that names the address;
//   - AUTH PLAIN when the server offers it, else LOGIN, never another mechanism;
//   - nothing is written to a debug output (the exchange carries the credentials).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <string>

namespace quorvel::outbound {

// How long one SMTP exchange may take. `connect` bounds everything up to a logged-in session:
// the TCP connection, the greeting, EHLO, STARTTLS or the TLS handshake, and AUTH. A submission
// server that has not got that far in 10 s is down for our purposes, and a stalled one then
// holds a thread of the blocking pool no longer than that per recipient. `total` bounds the
// whole exchange; the 50 s left after the login are for the server's answer to the message,
// which some servers give only after scanning it.
struct SmtpTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{60'000};
};

struct SmtpSubmission {
  std::string host;  // a host name, an IPv4 address or an IPv6 address (without brackets)
  int port = 0;
  bool implicit_tls = false;  // smtps; otherwise the session must be upgraded with STARTTLS
  std::string username;
  std::string password;
  std::string from_email;  // the envelope's sender
  std::string recipient;   // the envelope's one recipient
  std::string message;     // the whole message, lines ended by CRLF; libcurl dot-stuffs it
};

enum class SmtpFailureKind {
  Configuration,  // no exchange was tried: the host names no server, or no client could be set up
  Send,           // connection, TLS, STARTTLS missing, authentication, a refusal, a time-out
};

struct SmtpFailure {
  SmtpFailureKind kind = SmtpFailureKind::Send;
  std::string detail;  // libcurl's words, or ours where it has none
};

// Sends the message. Once `stop` (when given) is set, an exchange in progress ends within about
// a second as a Send failure.
std::expected<void, SmtpFailure> send_smtp(const SmtpSubmission& submission,
                                           const SmtpTimeouts& timeouts,
                                           const std::atomic<bool>* stop = nullptr);

}  // namespace quorvel::outbound
