// The e-mail path of a notification: for one recipient, the checks of the address and of the
// `email` channel's settings, then the message sent over SMTP, ending in the outcome the sending
// service writes into the e-mail's delivery record.
//
// How the sending service uses it, per recipient of a notification:
//   1. Build an EmailChannel from the stored `email` configuration: its `provider` as stored, and
//      as `settings` the channel's settings resolved with its secrets: the stored settings when
//      no secret is sealed, merge_secret_fields(settings, opened secrets) when they were
//      opened, nullopt when they could not be opened.
//   2. Run send_email on the blocking pool and await it; when that task itself fails (an
//      exception, a cancellation), record email_join_failed(its error text) instead.
//   3. Record the outcome: email_status_name(status) and, unless sent, `reason`.
// Nothing here reads or writes the database, and nothing is logged: the outcome is the record.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "outbound/smtp.hpp"

namespace quorvel::logic {

enum class EmailStatus { Sent, Failed, Skipped };

// "sent", "failed", "skipped": the delivery record's status words.
std::string_view email_status_name(EmailStatus status);

struct EmailOutcome {
  EmailStatus status = EmailStatus::Failed;
  std::string reason;  // snake_case, empty when sent

  bool operator==(const EmailOutcome&) const = default;
};

struct EmailChannel {
  std::string provider;  // as stored; only "smtp" (any case, any surrounding blanks) is sent
  // The settings with the opened secret fields merged in; nullopt when the sealed secrets could
  // not be opened (no key, another key, an altered value).
  std::optional<nlohmann::json> settings;
};

struct EmailContent {
  std::string recipient_email;  // as stored: blank is skipped, anything else must be an address
  std::string subject;
  std::string message;  // plain text
};

// How long one SMTP exchange may take (its bounds are the SMTP client's own).
using SmtpTimeouts = outbound::SmtpTimeouts;

// The settings with every field of `secrets` (an object) put over the plain field of the same
// key. Settings that are not an object are returned unchanged: sending refuses them anyway.
nlohmann::json merge_secret_fields(nlohmann::json settings, const nlohmann::json& secrets);

// Decides and performs the delivery of one e-mail. BLOCKS for the whole SMTP exchange (up to
// `timeouts.total` after the checks): call it on the blocking pool, never on a thread of the
// asynchronous runtime. Never throws for bad settings, addresses or SMTP trouble: every such
// case is an outcome, in the order the checks run:
//   skipped "recipient_missing_email"               recipient's address blank after trimming
//   failed  "unsupported_email_provider:<provider>" provider, trimmed and lower-cased, not smtp
//   failed  "smtp_password_unavailable"             settings nullopt (secrets unreadable)
//   failed  "smtp_settings_invalid_json_object"     settings not an object
//   failed  "smtp_settings_missing_<key>"           host, port, username, password, fromEmail
//   failed  "smtp_settings_invalid_<key>"           those, and secure and startTls
//   failed  "recipient_invalid_email_address"       recipient's address (untrimmed) not an address
//   failed  "smtp_plain_connection_refused"         secure and startTls both false: the
//                                                   credentials would cross in clear, so no
//                                                   connection is made
//   failed  "smtp_transport_configuration_failed:…" the host cannot name a server, or the SMTP
//                                                   client cannot be set up
//   failed  "smtp_send_failed:…"                    connection, TLS, STARTTLS missing,
//                                                   authentication, refusal by the server, time-out
//   sent
// TLS always verifies the certificate chain and the host name, against the system's
// certificates or the file named by SSL_CERT_FILE when that variable is set.
// Once `stop` (when given) is set, an exchange in progress ends within about a second as
// failed "smtp_send_failed:…": the server is stopping and waits for it.
EmailOutcome send_email(const EmailChannel& channel, const EmailContent& content,
                        const SmtpTimeouts& timeouts = {}, const std::atomic<bool>* stop = nullptr);

// The outcome when the blocking task running send_email failed: "smtp_send_join_failed:" + error.
EmailOutcome email_join_failed(std::string_view error);

}  // namespace quorvel::logic
