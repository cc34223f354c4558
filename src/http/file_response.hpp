// Answers for files on disk: content type by file name, the validators ETag and Last-Modified,
// conditional GET (304) and single byte ranges (206, 416). Shared by the web UI and the API
// documentation page.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "http/message.hpp"

namespace quorvel::http {

// Files up to this size travel in the response body; larger ones are streamed by the server.
inline constexpr std::uint64_t kInlineFileLimit = 64 * 1024;

// The content type of a file name by its extension (ASCII case ignored); text types carry
// "; charset=utf-8". Unknown extensions are "application/octet-stream".
std::string_view content_type_for(std::string_view file_name);

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since the epoch.
std::string format_http_date(std::int64_t unix_seconds);
// Reads the form format_http_date writes (the form every current client sends back).
std::optional<std::int64_t> parse_http_date(std::string_view text);

// A satisfiable byte range: `length` bytes from `offset`.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

struct RangeUnsatisfiable {
  bool operator==(const RangeUnsatisfiable&) const = default;
};

// The reading of a Range header against a file of `size` bytes: nothing when the header is to
// be ignored (malformed, another unit, several ranges: the whole file is answered), a range, or
// unsatisfiable (416).
using RangeDecision = std::optional<std::expected<ByteRange, RangeUnsatisfiable>>;
RangeDecision decide_range(std::string_view header, std::uint64_t size);

// True when one entry of an If-None-Match list matches `etag` by weak comparison ("*" matches
// any existing file).
bool if_none_match_matches(std::string_view header, std::string_view etag);

// The answer of a GET or HEAD for the regular file at `path`: 200 with the whole file, 206 or
// 416 for a Range (GET only), 304 when the request's validators still match. The file is opened
// to check that it can be read; its opening or metadata error is returned as is, and a path
// that is not a regular file fails with is_a_directory or invalid_argument. A HEAD answer is
// the GET answer: the server leaves out the body of every HEAD answer.
std::expected<Response, std::error_code> file_response(const Request& request,
                                                       const std::string& path);

}  // namespace quorvel::http
