// Compressed request bodies for the tests of body decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::testing {

// zlib's deflate with the given window bits: 31 gzip, 15 zlib stream, -15 raw deflate.
std::string deflate_with(std::string_view input, int window_bits);
inline std::string gzip(std::string_view input) { return deflate_with(input, 31); }
std::string zstd(std::string_view input, int level = 3);

// The bytes of a whole raw deflate stream (no header, no checksum); none for anything else.
std::optional<std::string> inflate_raw(std::string_view input);

// A brotli stream of the 18 bytes {"hello":"brotli"}.
inline const std::string kBrotliHello(
    "\x8b\x08\x80\x7b\x22\x68\x65\x6c\x6c\x6f\x22\x3a\x22\x62\x72\x6f\x74\x6c\x69\x22\x7d\x03", 22);
// A brotli stream of 16 MiB of zero bytes, in 27 bytes: a decompression bomb.
inline const std::string kBrotliZeros16M(
    "\xcb\xff\xff\x3f\xf8\x27\x00\xe2\xb1\x40\x20\xf7\xfe\x2f\xff\xff\xff\xf0\x4f\x00\xc4\x61"
    "\x11\x80\xee\xfd\x1f",
    27);

}  // namespace quorvel::testing
