// Calls this server makes to other HTTP services (a Jira site, the AI judgment service, later identity
// providers): one small interface, so that a caller can be handed a fake in tests, and its one
// real implementation over libcurl.
//
// A call BLOCKS for the whole exchange, bounded by its total time limit: make it from the
// blocking pool or a thread of the caller's own, never from an I/O thread.
//
// What every call of the libcurl implementation holds to, whatever the caller asks:
//   - TLS verifies the certificate chain and the host name, against the system's certificates or
//     the file named by SSL_CERT_FILE when that variable is set; it is never switched off;
//   - redirects are not followed: a 3xx comes back as the answer;
//   - nothing is written to a debug output (headers carry credentials);
//   - a header name or value that could change the request's framing (a control character other
//     than a tab) is refused before any connection is made, as Request;
//   - at most `max_body_bytes` of the answer body are read; the transfer stops there;
//   - no connection is opened to an address the process's address policy refuses (loopback,
//     private, link-local, unique-local, unspecified; address_policy.hpp): such a call fails as
//     Connect and a warning names the address. A proxy named by the environment is connected to
//     instead of the site, and it is the proxy's address that is checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outbound/address_policy.hpp"

namespace quorvel::outbound {

using OutgoingHeaders = std::vector<std::pair<std::string, std::string>>;

struct OutgoingRequest {
  std::string method;  // "GET", "POST", "DELETE", ...
  std::string url;     // absolute and already encoded
  OutgoingHeaders headers;
  std::optional<std::string> body;  // sent as it is; none sends no body
};

struct OutgoingLimits {
  // Everything from the name lookup to the last byte of the answer.
  std::chrono::milliseconds total{10'000};
  std::size_t max_body_bytes = 65'536;
};

enum class OutgoingFailure {
  Timeout,  // the total time ran out
  Connect,  // no connection could be established: name lookup, connection, TLS handshake, an
            // address the policy refuses
  Request,  // anything else: a URL libcurl cannot parse, an unsupported scheme, a header or
            // method refused before sending, the exchange broken off after the connection
};

// Why a call or the reading of a body failed, with a one-line description taken from libcurl's
// result code (or our own words for our own refusals). The description never names the URL,
// a host or an address: it is fit for messages that reach people and logs.
struct OutgoingError {
  OutgoingFailure kind;
  std::string description;

  // With the description of the failure in general ("Timeout was reached", ...), for
  // transports that have nothing more particular to say.
  OutgoingError(OutgoingFailure kind);  // NOLINT(google-explicit-constructor): test doubles
  OutgoingError(OutgoingFailure kind, std::string description);
  bool operator==(const OutgoingError&) const = default;
  // Compare `kind`: the description of a real failure is more particular than the general one.
  bool operator==(OutgoingFailure) const = delete;
};

struct OutgoingAnswer {
  std::uint16_t status = 0;
  OutgoingHeaders headers;  // of the final answer, in arrival order, names as sent
  std::string body;         // the first bytes, at most max_body_bytes; cut mid-character maybe
  // Set when the reading of the body broke off (the time limit, the connection lost, ...):
  // `body` then holds the bytes read before. Reaching max_body_bytes is no failure.
  std::optional<OutgoingError> body_failure;
};

using OutgoingResult = std::expected<OutgoingAnswer, OutgoingError>;

class OutgoingHttp {
 public:
  virtual ~OutgoingHttp() = default;
  // Sends one request and reads its answer. Once the answer's headers are in, a failure while
  // reading the body (the time limit included) ends the reading and the bytes read so far are
  // the body: the call still answers, with the failure in `body_failure`.
  virtual OutgoingResult send(const OutgoingRequest& request,
                              const OutgoingLimits& limits) const = 0;
};

// The libcurl implementation; one shared instance, safe to call from several threads at once
// (each call uses a handle of its own).
std::shared_ptr<const OutgoingHttp> curl_outgoing_http();

// True when the text may stand in a header line as it is: no control character but the tab.
bool is_header_safe(std::string_view text);

// The value of the first header of that name, in any letter case.
std::optional<std::string_view> header_value(const OutgoingHeaders& headers,
                                             std::string_view name);

// A Retry-After value as a number of seconds: printable ASCII (spaces and tabs allowed), trimmed
// of them, an optional "+" and decimal digits within 64 bits. Anything else, an HTTP date
// included, is no number.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

// For the other libcurl users of the process (e-mail): the library set up once, and the TLS
// checks above put on an easy handle (a CURL*). Answers libcurl's result code (0 when set).
void initialise_curl_once();
int require_verified_tls(void* easy);

// The address rule above for one easy handle: every connection libcurl opens for it is first
// checked against `policy`. A refused address is never connected to (libcurl goes on to the
// name's next address, if any), a warning names it, and `refused` keeps its sentence. The
// record must outlive the transfer.
struct ConnectionCheck {
  std::shared_ptr<const AddressPolicy> policy = process_address_policy();
  std::string refused;
};
// Answers libcurl's result code (0 when set).
int check_connections(void* easy, ConnectionCheck& check);

}  // namespace quorvel::outbound
