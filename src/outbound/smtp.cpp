#include "outbound/smtp.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "outbound/outgoing_http.hpp"

namespace quorvel::outbound {
namespace {

std::unexpected<SmtpFailure> smtp_failure(SmtpFailureKind kind, std::string detail) {
  return std::unexpected(SmtpFailure{.kind = kind, .detail = std::move(detail)});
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

struct SmtpEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SmtpListDeleter {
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

}  // namespace

// One easy handle, used once and released.
std::expected<void, SmtpFailure> send_smtp(const SmtpSubmission& submission,
                                           const SmtpTimeouts& timeouts,
                                           const std::atomic<bool>* stop) {
  const auto host = url_host(submission.host);
  if (!host) {
    return smtp_failure(SmtpFailureKind::Configuration, "host is not a host name or an IP address");
  }

  initialise_curl_once();
  std::unique_ptr<CURL, SmtpEasyDeleter> easy(curl_easy_init());
  if (!easy) return smtp_failure(SmtpFailureKind::Configuration, "could not create an SMTP client");

  const std::string url = std::string(submission.implicit_tls ? "smtps://" : "smtp://") + *host +
                          ":" + std::to_string(submission.port);
  const std::string mail_from = "<" + submission.from_email + ">";
  std::unique_ptr<curl_slist, SmtpListDeleter> recipients(
      curl_slist_append(nullptr, ("<" + submission.recipient + ">").c_str()));
  Upload upload{.data = submission.message};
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
  if (setup == CURLE_OK) setup = static_cast<CURLcode>(require_verified_tls(handle));
  ConnectionCheck connections;
  if (setup == CURLE_OK) setup = static_cast<CURLcode>(check_connections(handle, connections));
  set(CURLOPT_USERNAME, submission.username.c_str());
  set(CURLOPT_PASSWORD, submission.password.c_str());
  // PLAIN when the server offers it, else LOGIN; never a mechanism beyond these two.
  set(CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
  set(CURLOPT_MAIL_FROM, mail_from.c_str());
  set(CURLOPT_MAIL_RCPT, recipients.get());
  set(CURLOPT_UPLOAD, 1L);
  set(CURLOPT_READFUNCTION, &read_upload);
  set(CURLOPT_READDATA, &upload);
  set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(submission.message.size()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  if (stop != nullptr) {
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &abort_when_stopping);
    set(CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(stop));
  }
  if (setup != CURLE_OK || !recipients) {
    return smtp_failure(SmtpFailureKind::Configuration,
                        recipients ? curl_easy_strerror(setup) : "out of memory");
  }

  const CURLcode result = curl_easy_perform(handle);
  if (result == CURLE_OK) return {};
  // A refused address says why in its own words; libcurl only saw a socket it could not open.
  if (result == CURLE_COULDNT_CONNECT && !connections.refused.empty()) {
    return smtp_failure(SmtpFailureKind::Send, connections.refused);
  }
  return smtp_failure(SmtpFailureKind::Send,
                      error_text[0] != '\0' ? error_text : curl_easy_strerror(result));
}

}  // namespace quorvel::outbound
