/*
 * Sends one e-mail through the configured channel and reports the result as a status with a short
 * reason, not as an error. The channel's JSON settings are checked and converted to typed values
 * first, then the message is built, and only then is the SMTP server contacted. The first check
 * that fails decides the reason. The reasons end up in delivery records, so their texts are data
 * that other code may compare.
 */
#include "logic/integrations/notification_email.hpp"

#include <cstdlib>
#include <expected>

#include "core/text.hpp"
#include "logic/integrations/notification_email_message.hpp"
#include "outbound/smtp.hpp"

namespace quorvel::logic {
namespace {

using Json = nlohmann::json;

EmailOutcome failed(std::string reason) {
  return {.status = EmailStatus::Failed, .reason = std::move(reason)};
}

// The settings after checking: texts are trimmed and the port is in range. The defaults for the
// two switches match the fallbacks that read_settings() passes.
struct SmtpSettings {
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
  std::string from_email;
  std::optional<std::string> from_name;
  bool secure = false;
  bool start_tls = true;
};

// A required text setting: present, a JSON text and not blank; used trimmed.
std::expected<std::string, std::string> required_text(const Json& settings, const char* key) {
  const auto found = settings.find(key);
  if (found == settings.end()) return std::unexpected(std::string("smtp_settings_missing_") + key);
  if (!found->is_string()) return std::unexpected(std::string("smtp_settings_invalid_") + key);
  const std::string_view value = text::trim(found->get_ref<const std::string&>());
  // A blank text is reported as invalid, not missing: {"host": " "} gives
  // smtp_settings_invalid_host, while {} gives smtp_settings_missing_host.
  if (value.empty()) return std::unexpected(std::string("smtp_settings_invalid_") + key);
  return std::string(value);
}

// A port from 1 to 65535: a JSON integer, or a text of decimal digits with an optional "+".
std::optional<int> port_value(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto port = value.get<std::uint64_t>();
    if (port >= 1 && port <= 65535) return static_cast<int>(port);
    return std::nullopt;
  }
  // The library counts unsigned numbers as integers too, but those have returned above, so this
  // branch sees signed values such as -1. A fraction such as 587.0 matches neither branch, nor the
  // text case, and is refused.
  if (value.is_number_integer()) {
    const auto port = value.get<std::int64_t>();
    if (port >= 1 && port <= 65535) return static_cast<int>(port);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  // The text " 587 " gives 587, while "0" and "70000" are refused. The range is tested before the
  // cast to int.
  const auto port = text::parse_unsigned(text::trim(value.get_ref<const std::string&>()));
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return static_cast<int>(*port);
}

// An optional switch: a JSON boolean, or the text "true" or "false" in any case with blanks.
std::expected<bool, std::string> switch_setting(const Json& settings, const char* key,
                                                bool fallback) {
  const auto found = settings.find(key);
  if (found == settings.end()) return fallback;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_string()) {
    const std::string word = text::to_lower_ascii(text::trim(found->get_ref<const std::string&>()));
    if (word == "true") return true;
    if (word == "false") return false;
  }
  // The fallback is for an absent key only. A number such as 1, a JSON null or the text "yes" is
  // an error, so a mistyped switch does not quietly become the default.
  return std::unexpected(std::string("smtp_settings_invalid_") + key);
}

// Stops at the first bad setting, so the order of the checks decides which reason is recorded.
// Settings that lack both host and password report only smtp_settings_missing_host.
std::expected<SmtpSettings, std::string> read_settings(const Json& settings) {
  SmtpSettings read;
  auto host = required_text(settings, "host");
  if (!host) return std::unexpected(host.error());
  read.host = *host;

  const auto port = settings.find("port");
  if (port == settings.end()) return std::unexpected("smtp_settings_missing_port");
  const auto port_number = port_value(*port);
  if (!port_number) return std::unexpected("smtp_settings_invalid_port");
  read.port = *port_number;

  auto username = required_text(settings, "username");
  if (!username) return std::unexpected(username.error());
  read.username = *username;
  auto password = required_text(settings, "password");
  if (!password) return std::unexpected(password.error());
  read.password = *password;
  auto from_email = required_text(settings, "fromEmail");
  if (!from_email) return std::unexpected(from_email.error());
  read.from_email = *from_email;

  const auto from_name = settings.find("fromName");
  // The display name is optional: a blank one or a value that is not text is dropped and does not
  // fail the e-mail.
  if (from_name != settings.end() && from_name->is_string()) {
    const std::string_view name = text::trim(from_name->get_ref<const std::string&>());
    if (!name.empty()) read.from_name = std::string(name);
  }

  auto secure = switch_setting(settings, "secure", false);
  if (!secure) return std::unexpected(secure.error());
  read.secure = *secure;
  auto start_tls = switch_setting(settings, "startTls", true);
  if (!start_tls) return std::unexpected(start_tls.error());
  read.start_tls = *start_tls;
  return read;
}

}  // namespace

std::string_view email_status_name(EmailStatus status) {
  switch (status) {
    case EmailStatus::Sent:
      return "sent";
    case EmailStatus::Failed:
      return "failed";
    case EmailStatus::Skipped:
      return "skipped";
  }
  // Reached only by a value outside the enumerators. The switch has no default case, so a compiler
  // can warn when a new status is not handled.
  return "failed";
}

// Secrets win over settings of the same name: {"host": "a", "password": "x"} with {"password":
// "y"} keeps the host and takes "y". The settings are taken by value, so the merge changes a copy
// and the caller's stored settings never gain the secrets.
Json merge_secret_fields(Json settings, const Json& secrets) {
  if (!settings.is_object() || !secrets.is_object()) return settings;
  for (const auto& [key, value] : secrets.items()) settings[key] = value;
  return settings;
}

EmailOutcome send_email(const EmailChannel& channel, const EmailContent& content,
                        const SmtpTimeouts& timeouts, const std::atomic<bool>* stop) {
  // Comes before the channel checks, so a recipient without an address is skipped even when the
  // channel settings are unusable.
  if (text::trim(content.recipient_email).empty()) {
    return {.status = EmailStatus::Skipped, .reason = "recipient_missing_email"};
  }
  // Blanks and case do not matter: " SMTP " is accepted as smtp. A refused provider appears in the
  // reason in this cleaned form.
  const std::string provider = text::to_lower_ascii(text::trim(channel.provider));
  if (provider != "smtp") return failed("unsupported_email_provider:" + provider);
  if (!channel.settings) return failed("smtp_password_unavailable");
  if (!channel.settings->is_object()) return failed("smtp_settings_invalid_json_object");
  auto settings = read_settings(*channel.settings);
  if (!settings) return failed(settings.error());
  if (!is_email_address(settings->from_email)) return failed("smtp_settings_invalid_fromEmail");
  if (!is_email_address(content.recipient_email)) return failed("recipient_invalid_email_address");

  // Has to be built before the call below, which moves the sender address out of the settings.
  std::string message = build_email_message({.from_email = settings->from_email,
                                             .from_name = settings->from_name,
                                             .to_email = content.recipient_email,
                                             .subject = content.subject,
                                             .body = content.message},
                                            std::chrono::system_clock::now());

  // With both switches off the e-mail fails before any connection is made. When secure is on,
  // startTls has no effect, because only secure is passed on, as implicit_tls.
  if (!settings->secure && !settings->start_tls) return failed("smtp_plain_connection_refused");
  auto sent = outbound::send_smtp({.host = std::move(settings->host),
                                   .port = settings->port,
                                   .implicit_tls = settings->secure,
                                   .username = std::move(settings->username),
                                   .password = std::move(settings->password),
                                   .from_email = std::move(settings->from_email),
                                   .recipient = content.recipient_email,
                                   .message = std::move(message)},
                                  timeouts, stop);
  if (sent) return {.status = EmailStatus::Sent, .reason = {}};
  // The prefix separates a configuration failure from the other SMTP failures, and the detail
  // follows it directly after the colon.
  const char* prefix = sent.error().kind == outbound::SmtpFailureKind::Configuration
                           ? "smtp_transport_configuration_failed:"
                           : "smtp_send_failed:";
  return failed(prefix + std::move(sent.error().detail));
}

// Gives an exception caught around send_email() the same form as other failures, for example
// smtp_send_join_failed:unknown error.
EmailOutcome email_join_failed(std::string_view error) {
  return failed("smtp_send_join_failed:" + std::string(error));
}

}  // namespace quorvel::logic
