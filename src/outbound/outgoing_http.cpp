#include "outbound/outgoing_http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/log.hpp"
#include "core/log_repeats.hpp"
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
  // The body reached max_body_bytes and the transfer was stopped on purpose.
  bool body_capped = false;
};

// The failures in which no connection to the site came about. TLS belongs here: a handshake
// that fails leaves no connection to send on.
bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

// libcurl's own text for a result code: a fixed sentence per code. Its error buffer is never
// used, as it names hosts and addresses.
OutgoingError failure_of(CURLcode code) {
  const char* text = curl_easy_strerror(code);
  std::string description = text == nullptr ? std::string("unknown failure") : std::string(text);
  if (code == CURLE_OPERATION_TIMEDOUT) return {OutgoingFailure::Timeout, std::move(description)};
  if (is_connect_failure(code)) return {OutgoingFailure::Connect, std::move(description)};
  return {OutgoingFailure::Request, std::move(description)};
}

OutgoingError refused_framing() {
  return {OutgoingFailure::Request,
          "request refused: a header or the method holds a character that could change its "
          "framing"};
}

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
  if (exchange->body.size() >= exchange->max_body_bytes) {
    exchange->body_capped = true;
    return taken == n ? 0 : taken;
  }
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
        // Repeats of one refused address are counted; another address is written at once.
        log::log_limited(*log::get(kOutboundLogTarget), spdlog::level::warn, check->refused, "{}",
                         check->refused);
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
        return std::unexpected(refused_framing());
      }
    }
    if (!is_header_safe(request.method) || request.method.empty()) {
      return std::unexpected(refused_framing());
    }
    // libcurl would read the URL only up to the NUL.
    if (request.url.find('\0') != std::string::npos) {
      return std::unexpected(failure_of(CURLE_URL_MALFORMAT));
    }

    initialise_curl_once();
    std::unique_ptr<CURL, OutgoingEasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(failure_of(CURLE_FAILED_INIT));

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
        return std::unexpected(failure_of(CURLE_OUT_OF_MEMORY));
      }
    }
    // A body is sent at once, without waiting for a 100 Continue first.
    if (!add_header("Expect:")) return std::unexpected(failure_of(CURLE_OUT_OF_MEMORY));

    Exchange exchange{.max_body_bytes = limits.max_body_bytes};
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
    if (setup != CURLE_OK) return std::unexpected(failure_of(setup));

    const CURLcode result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (exchange.headers_complete && status >= 100 && status <= 999) {
      OutgoingAnswer answer{.status = static_cast<std::uint16_t>(status),
                            .headers = std::move(exchange.headers),
                            .body = std::move(exchange.body),
                            .body_failure = std::nullopt};
      // The short count that stops a body at its cap is libcurl's write error: no failure.
      if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && exchange.body_capped)) {
        answer.body_failure = failure_of(result);
      }
      return answer;
    }
    // The address policy's refusal leaves libcurl with no socket; say so whatever code it
    // settled on.
    if (!connections.refused.empty() && result != CURLE_OPERATION_TIMEDOUT) {
      return std::unexpected(failure_of(CURLE_COULDNT_CONNECT));
    }
    return std::unexpected(failure_of(result == CURLE_OK ? CURLE_GOT_NOTHING : result));
  }
};

}  // namespace

OutgoingError::OutgoingError(OutgoingFailure kind) : kind(kind) {
  switch (kind) {
    case OutgoingFailure::Timeout:
      description = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
      break;
    case OutgoingFailure::Connect:
      description = curl_easy_strerror(CURLE_COULDNT_CONNECT);
      break;
    case OutgoingFailure::Request:
      description = "request failed";
      break;
  }
}

OutgoingError::OutgoingError(OutgoingFailure kind, std::string description)
    : kind(kind), description(std::move(description)) {}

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

std::optional<std::string_view> header_value(const OutgoingHeaders& headers,
                                             std::string_view name) {
  for (const auto& [header_name, value] : headers) {
    if (text::iequals_ascii(header_name, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  if (!text::is_visible_ascii(value)) return std::nullopt;
  return text::parse_unsigned(text::trim_ows(value));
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
