#include "outbound/outgoing_http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvel::outbound {
namespace {

constexpr std::string_view kOutboundLogTarget = "cindral_backend::outbound";

struct OutgoingEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct OutgoingListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks collect during one exchange.
struct Exchange {
  std::size_t max_body_bytes = 0;
  std::string body;
  OutgoingHeaders headers;
  // The blank line after the headers of an answer came: from then on the call has an answer,
  // whatever happens while its body is read.
  bool headers_complete = false;
};

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// libcurl hands over every header line of every answer it reads, interim ones (100 Continue)
// included; each status line starts a new answer.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line = trim_line(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    exchange->headers.clear();
    exchange->headers_complete = false;
  } else if (line.empty()) {
    exchange->headers_complete = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    exchange->headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(text::trim_ows(line.substr(colon + 1))));
  }
  return n;
}

// Keeps the first max_body_bytes and stops the transfer the moment they are kept: a short count
// makes libcurl end the exchange, so the rest of the body is never read.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::size_t room = exchange->max_body_bytes - exchange->body.size();
  const std::size_t taken = std::min(room, n);
  exchange->body.append(data, taken);
  if (exchange->body.size() >= exchange->max_body_bytes) return taken == n ? 0 : taken;
  return n;
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != ':';
  });
}

// libcurl asks for every socket it connects with, after the name was resolved and for each of
// its addresses in turn: the one place where the address actually used is known.
curl_socket_t open_checked_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* check = static_cast<ConnectionCheck*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && check->policy) {
    if (const auto ip = socket_ip(&address->addr, address->addrlen)) {
      if (const auto kind = check->policy->refusal(*ip)) {
        check->refused = AddressPolicy::refusal_text(*ip, *kind);
        log::get(kOutboundLogTarget)->warn("{}", check->refused);
        return CURL_SOCKET_BAD;
      }
    }
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

class CurlOutgoingHttp final : public OutgoingHttp {
 public:
  OutgoingResult send(const OutgoingRequest& request, const OutgoingLimits& limits) const override {
    // Checked before libcurl sees them: it would send a line break inside a value as it is.
    for (const auto& [name, value] : request.headers) {
      if (!is_header_name(name) || !is_header_safe(value)) {
        return std::unexpected(OutgoingFailure::Connect);
      }
    }
    if (!is_header_safe(request.method) || request.method.empty() ||
        request.url.find('\0') != std::string::npos) {
      return std::unexpected(OutgoingFailure::Connect);
    }

    initialise_curl_once();
    std::unique_ptr<CURL, OutgoingEasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(OutgoingFailure::Connect);

    std::unique_ptr<curl_slist, OutgoingListDeleter> headers;
    const auto add_header = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) return false;
      headers.release();
      headers.reset(grown);
      return true;
    };
    for (const auto& [name, value] : request.headers) {
      // "Name;" is libcurl's form of a header with an empty value ("Name:" would remove it).
      if (!add_header(value.empty() ? name + ";" : name + ": " + value)) {
        return std::unexpected(OutgoingFailure::Connect);
      }
    }
    // A body is sent at once, without waiting for a 100 Continue first.
    if (!add_header("Expect:")) return std::unexpected(OutgoingFailure::Connect);

    Exchange exchange{.max_body_bytes = limits.max_body_bytes, .body = {}, .headers = {}};
    CURL* handle = easy.get();
    CURLcode setup = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
      if (setup == CURLE_OK) setup = curl_easy_setopt(handle, option, value);
    };
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    if (setup == CURLE_OK) setup = static_cast<CURLcode>(require_verified_tls(handle));
    ConnectionCheck connections;
    if (setup == CURLE_OK) setup = static_cast<CURLcode>(check_connections(handle, connections));
    if (request.method == "GET" && !request.body) {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (request.body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        set(CURLOPT_POSTFIELDS, request.body->data());
      } else if (request.method == "POST") {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        set(CURLOPT_POSTFIELDS, "");
      }
    }
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_HEADERFUNCTION, &collect_header);
    set(CURLOPT_HEADERDATA, &exchange);
    set(CURLOPT_WRITEFUNCTION, &collect_body);
    set(CURLOPT_WRITEDATA, &exchange);
    if (setup != CURLE_OK) return std::unexpected(OutgoingFailure::Connect);

    const CURLcode result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (exchange.headers_complete && status >= 100 && status <= 999) {
      return OutgoingAnswer{.status = static_cast<std::uint16_t>(status),
                            .headers = std::move(exchange.headers),
                            .body = std::move(exchange.body)};
    }
    if (result == CURLE_OPERATION_TIMEDOUT) return std::unexpected(OutgoingFailure::Timeout);
    return std::unexpected(OutgoingFailure::Connect);
  }
};

}  // namespace

std::shared_ptr<const OutgoingHttp> curl_outgoing_http() {
  static const auto shared = std::make_shared<const CurlOutgoingHttp>();
  return shared;
}

bool is_header_safe(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

void initialise_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int check_connections(void* easy, ConnectionCheck& check) {
  CURL* handle = static_cast<CURL*>(easy);
  CURLcode code = curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
  if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &check);
  return static_cast<int>(code);
}

int require_verified_tls(void* easy) {
  CURL* handle = static_cast<CURL*>(easy);
  CURLcode code = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  if (code == CURLE_OK && ca_file != nullptr && *ca_file != '\0') {
    code = curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file);
  }
  return static_cast<int>(code);
}

}  // namespace quorvel::outbound
