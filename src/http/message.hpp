// The request and response of the HTTP frame. Handlers and middleware see only these types;
// the server translates them from and to the wire, so nothing outside src/http includes Beast.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::http {

class WebSocketAcceptor;  // http/websocket.hpp

// Header fields in arrival order; names compare case-insensitively (ASCII).
class Headers {
 public:
  // The first value of `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name`, in order (a header may be sent on several lines).
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  // Replaces every value of `name` by one.
  void set(std::string_view name, std::string value);
  // Adds one more value of `name`.
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // as sent: "GET", "POST", ... or an extension method
  std::string target;  // the request-target exactly as sent
  // The target's path in canonical form (http/router.hpp): percent-decoded once per segment,
  // with "%" and "/" inside a segment kept as "%25" and "%2F", so that every layer and the
  // router split it into the same segments. The raw form stays in `target`.
  std::string path;
  std::string query;  // the target's query without "?"; empty when absent
  Headers headers;
  std::string body;  // after content decoding (gzip, deflate, br, zstd)
  // For a route that takes its body raw (Route::takes_raw_body): the body passed the route's
  // limit and `body` is empty.
  bool body_over_limit = false;

  // The TCP peer; absent when the transport has none (in-process tests may leave it empty).
  std::optional<std::string> peer_address;  // textual IP, without port
  std::uint16_t peer_port = 0;
};

// A file streamed as the response body (static files); the server reads it while writing.
struct FileBody {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A body produced piece by piece while it is sent, of a length nobody knows in advance (large
// exports). The server pulls one piece at a time: next() runs on the blocking pool, never twice
// at once, and the server writes the piece before it asks for the next one, so no more than one
// piece is held at a time. The stream is destroyed when the answer is complete, fails, or its
// connection goes away, whichever comes first; its destructor is where a producer gives back
// what it holds.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece (an empty one is skipped), or nothing at the end of the body. An error ends
  // the transfer at once without a proper end of body, so that the client sees it cut short;
  // the text is logged.
  virtual std::expected<std::optional<std::string>, std::string> next() = 0;
};

struct Response {
  unsigned status = 200;
  // The status line's reason phrase; empty, or not visible ASCII (space and tab allowed): the
  // standard phrase of `status`.
  std::string reason;
  Headers headers;
  std::string body;
  std::optional<FileBody> file;  // when set, sent instead of `body`
  // When set, sent instead of `body` and `file`: chunked under HTTP/1.1; under HTTP/1.0 the end
  // of the connection ends the body.
  std::shared_ptr<BodyStream> stream;
  // When set with the status 101, the connection becomes a WebSocket handed to this acceptor
  // (http/websocket.hpp); nothing else of the answer but its header fields is sent.
  std::shared_ptr<WebSocketAcceptor> websocket;

  static Response json(unsigned status, const nlohmann::ordered_json& value);
  static Response json(unsigned status, const nlohmann::json& value);
  static Response text(unsigned status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
  // A body written ahead as pieces that joined are the body. Pieces adding up to at most
  // `whole_bytes` go out as one body with its length; more are streamed one piece after the
  // other, each dropped once it is written, so that what the answer holds shrinks as it goes.
  static Response pieces(unsigned status, std::vector<std::string> pieces, std::string content_type,
                         std::size_t whole_bytes);
  static Response empty(unsigned status);
};

}  // namespace quorvel::http
