// Request bodies sent compressed (Content-Encoding gzip, deflate, br, zstd). Decoding stops as
// soon as the output would pass the route's body limit, so a small body that inflates to
// gigabytes costs no more memory than the limit.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::http {

struct BodyDecodeFailure {
  enum class Kind {
    TooLarge,     // the decoded body would pass the limit
    Unsupported,  // a coding we do not know; `coding` names it
    Corrupt,      // the data is not valid for `coding`
  };
  Kind kind;
  std::string coding;
};

// Decodes `body` in place. `content_encoding` holds the values of every Content-Encoding header
// line, in order; each is a comma-separated list of codings applied in that order, so they are
// undone from the last. "identity" and empty items are skipped; "x-gzip" is gzip; names are
// compared without regard to ASCII case. On failure `body` is left as it came. Inside an answer
// tried where nothing may wait (core/inline_attempt.hpp) a body that decodes past what the work
// budget allows abandons the attempt.
std::expected<void, BodyDecodeFailure> decode_body(
    std::string& body, std::span<const std::string_view> content_encoding, std::size_t limit);

// gzip alone, for a handler that reads its body as sent: members one after another, each with
// its trailer checked; never more than limit + 1 bytes are written, however far the data would
// expand. Fails TooLarge past the limit and Corrupt for anything that is not whole gzip data
// (a bad header or trailer, a member cut short, trailing bytes that are no member).
std::expected<std::string, BodyDecodeFailure::Kind> inflate_gzip(std::string_view body,
                                                                 std::size_t limit);

}  // namespace quorvel::http
