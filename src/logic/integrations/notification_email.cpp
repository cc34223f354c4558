#include "logic/integrations/notification_email.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>

#include "core/text.hpp"
#include "logic/integrations/notification_email_message.hpp"
#include "outbound/outgoing_http.hpp"

namespace quorvel::logic {
namespace {

using Json = nlohmann::json;

EmailOutcome failed(std::string reason) {
  return {.status = EmailStatus::Failed, .reason = std::move(reason)};
}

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
  if (value.is_number_integer()) {
    const auto port = value.get<std::int64_t>();
    if (port >= 1 && port <= 65535) return static_cast<int>(port);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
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
  return std::unexpected(std::string("smtp_settings_invalid_") + key);
}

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

// The host as it goes into the URL: a host name, an IPv4 address or an IPv6 address (put in
// brackets). Anything else could change what the URL names (a path, a user, another port).
std::optional<std::string> url_host(const std::string& host) {
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return "[" + host + "]";
  std::string_view name = host;
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return std::nullopt;
    }
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return std::nullopt;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return host;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Upload {
  std::string_view data;
  std::size_t offset = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t room = size * count;
  const std::size_t left = upload->data.size() - upload->offset;
  const std::size_t n = std::min(room, left);
  std::memcpy(buffer, upload->data.data() + upload->offset, n);
  upload->offset += n;
  return n;
}

// libcurl asks at least once a second while an exchange runs; a non-zero answer aborts it.
int abort_when_stopping(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::atomic<bool>*>(user);
  return stop->load(std::memory_order_relaxed) ? 1 : 0;
}

// The SMTP exchange itself: one easy handle, used once and released.
EmailOutcome transfer(const SmtpSettings& settings, const std::string& host,
                      const std::string& recipient, const std::string& message,
                      const SmtpTimeouts& timeouts, const std::atomic<bool>* stop) {
  outbound::initialise_curl_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return failed("smtp_transport_configuration_failed:could not create an SMTP client");

  const std::string url = std::string(settings.secure ? "smtps://" : "smtp://") + host + ":" +
                          std::to_string(settings.port);
  const std::string mail_from = "<" + settings.from_email + ">";
  std::unique_ptr<curl_slist, ListDeleter> recipients(
      curl_slist_append(nullptr, ("<" + recipient + ">").c_str()));
  Upload upload{.data = message};
  char error_text[CURL_ERROR_SIZE] = {};

  CURL* handle = easy.get();
  CURLcode setup = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_VERBOSE, 0L);  // the exchange carries the credentials
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  set(CURLOPT_URL, url.c_str());
  // Straight to the configured server: proxy variables in the environment (all_proxy,
  // smtp_proxy) are meant for web clients and would send the exchange somewhere else.
  set(CURLOPT_PROXY, "");
  // Without implicit TLS the connection must be upgraded with STARTTLS before anything else.
  set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (setup == CURLE_OK) setup = static_cast<CURLcode>(outbound::require_verified_tls(handle));
  set(CURLOPT_USERNAME, settings.username.c_str());
  set(CURLOPT_PASSWORD, settings.password.c_str());
  // PLAIN when the server offers it, else LOGIN; never a mechanism beyond these two.
  set(CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
  set(CURLOPT_MAIL_FROM, mail_from.c_str());
  set(CURLOPT_MAIL_RCPT, recipients.get());
  set(CURLOPT_UPLOAD, 1L);
  set(CURLOPT_READFUNCTION, &read_upload);
  set(CURLOPT_READDATA, &upload);
  set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  if (stop != nullptr) {
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &abort_when_stopping);
    set(CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(stop));
  }
  if (setup != CURLE_OK || !recipients) {
    return failed(std::string("smtp_transport_configuration_failed:") +
                  (recipients ? curl_easy_strerror(setup) : "out of memory"));
  }

  const CURLcode result = curl_easy_perform(handle);
  if (result == CURLE_OK) return {.status = EmailStatus::Sent, .reason = {}};
  const std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
  return failed("smtp_send_failed:" + text);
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
  return "failed";
}

Json merge_secret_fields(Json settings, const Json& secrets) {
  if (!settings.is_object() || !secrets.is_object()) return settings;
  for (const auto& [key, value] : secrets.items()) settings[key] = value;
  return settings;
}

EmailOutcome send_email(const EmailChannel& channel, const EmailContent& content,
                        const SmtpTimeouts& timeouts, const std::atomic<bool>* stop) {
  if (text::trim(content.recipient_email).empty()) {
    return {.status = EmailStatus::Skipped, .reason = "recipient_missing_email"};
  }
  const std::string provider = text::to_lower_ascii(text::trim(channel.provider));
  if (provider != "smtp") return failed("unsupported_email_provider:" + provider);
  if (!channel.settings) return failed("smtp_password_unavailable");
  if (!channel.settings->is_object()) return failed("smtp_settings_invalid_json_object");
  auto settings = read_settings(*channel.settings);
  if (!settings) return failed(settings.error());
  if (!is_email_address(settings->from_email)) return failed("smtp_settings_invalid_fromEmail");
  if (!is_email_address(content.recipient_email)) return failed("recipient_invalid_email_address");

  const std::string message = build_email_message({.from_email = settings->from_email,
                                                   .from_name = settings->from_name,
                                                   .to_email = content.recipient_email,
                                                   .subject = content.subject,
                                                   .body = content.message},
                                                  std::chrono::system_clock::now());

  if (!settings->secure && !settings->start_tls) return failed("smtp_plain_connection_refused");
  const auto host = url_host(settings->host);
  if (!host) {
    return failed("smtp_transport_configuration_failed:host is not a host name or an IP address");
  }
  return transfer(*settings, *host, content.recipient_email, message, timeouts, stop);
}

EmailOutcome email_join_failed(std::string_view error) {
  return failed("smtp_send_join_failed:" + std::string(error));
}

}  // namespace quorvel::logic
