/*
 * Makes gzip, zlib, raw deflate or zstd bytes from a string, and reads raw deflate back. The
 * compressors allocate the library's worst-case size first, so one call does the whole job, and
 * then shrink the string. Reading back cannot know its size beforehand, so it grows the result
 * piece by piece.
 */
#include "support/compression.hpp"

#include <zlib.h>
#include <zstd.h>

namespace quorvel::testing {

std::string deflate_with(std::string_view input, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, input.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zstd(std::string_view input, int level) {
  std::string out(ZSTD_compressBound(input.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), input.data(), input.size(), level));
  return out;
}

std::optional<std::string> inflate_raw(std::string_view input) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  std::string out;
  int status = Z_OK;
  // Input cut short ends the loop too: with nothing left to read, inflate makes no progress and
  // returns Z_BUF_ERROR.
  while (status == Z_OK) {
    char chunk[4096];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  // Bytes after the end of the stream stay in avail_in, so trailing data counts as a failure.
  const bool whole = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace quorvel::testing
