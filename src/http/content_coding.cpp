#include "http/content_coding.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/inline_attempt.hpp"
#include "core/text.hpp"

namespace quorvel::http {
namespace {

using text::trim_ows;

using Kind = BodyDecodeFailure::Kind;

// Decoding costs a few plain scans of what it writes. Where nothing may wait
// (core/inline_attempt.hpp) a body is decoded only as far as the work budget goes; one that
// decodes to more is left, untouched, to the blocking pool.
constexpr std::uint64_t kDecodeWorkPerByte = 4;
constexpr std::size_t kDecodedWithinBudget = inline_attempt::kWorkBudget / kDecodeWorkPerByte;

// Output that never holds more than limit + 1 bytes: one byte past the limit is how a decoder
// tells us the body is too large.
class BoundedOutput {
 public:
  explicit BoundedOutput(std::size_t limit) : limit_(limit) {}

  // Room to write into; empty when the limit has been passed.
  std::pair<char*, std::size_t> room() {
    if (filled_ == buffer_.size()) {
      const std::size_t cap = limit_ + 1;
      if (buffer_.size() >= cap) return {nullptr, 0};
      const std::size_t grown = std::max<std::size_t>(buffer_.size() * 2, 16 * 1024);
      buffer_.resize(std::min(cap, grown));
    }
    return {buffer_.data() + filled_, buffer_.size() - filled_};
  }
  void commit(std::size_t n) { filled_ += n; }
  bool over_limit() const { return filled_ > limit_; }

  std::string take() {
    buffer_.resize(filled_);
    return std::move(buffer_);
  }

 private:
  std::size_t limit_;
  std::size_t filled_ = 0;
  std::string buffer_;
};

struct ZStream {
  z_stream stream{};
  bool live = false;
  ~ZStream() {
    if (live) inflateEnd(&stream);
  }
};

bool looks_like_zlib(std::string_view in) {
  if (in.size() < 2) return false;
  const auto b0 = static_cast<unsigned char>(in[0]);
  const auto b1 = static_cast<unsigned char>(in[1]);
  return (b0 & 0x0f) == 8 && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
}

bool looks_like_gzip(std::string_view in) {
  return in.size() >= 2 && static_cast<unsigned char>(in[0]) == 0x1f &&
         static_cast<unsigned char>(in[1]) == 0x8b;
}

// gzip (window_bits 31, members may follow one another), zlib (15) or raw deflate (-15).
std::expected<std::string, Kind> inflate_body(std::string_view in, int window_bits,
                                              std::size_t limit) {
  ZStream z;
  if (inflateInit2(&z.stream, window_bits) != Z_OK) return std::unexpected(Kind::Corrupt);
  z.live = true;
  BoundedOutput out(limit);
  auto* next = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  std::size_t left = in.size();
  while (true) {
    auto [data, size] = out.room();
    if (size == 0) return std::unexpected(Kind::TooLarge);
    // zlib counts in uInt; feed and take at most 1 GiB per call.
    const auto in_now = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    const auto out_now = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    z.stream.next_in = next;
    z.stream.avail_in = in_now;
    z.stream.next_out = reinterpret_cast<Bytef*>(data);
    z.stream.avail_out = out_now;
    const int rc = inflate(&z.stream, Z_NO_FLUSH);
    const std::size_t consumed = in_now - z.stream.avail_in;
    next += consumed;
    left -= consumed;
    out.commit(out_now - z.stream.avail_out);
    if (out.over_limit()) return std::unexpected(Kind::TooLarge);
    if (rc == Z_STREAM_END) {
      if (left == 0) break;
      const std::string_view rest(reinterpret_cast<const char*>(next), left);
      if (window_bits > 15 && looks_like_gzip(rest)) {
        if (inflateReset(&z.stream) != Z_OK) return std::unexpected(Kind::Corrupt);
        continue;
      }
      return std::unexpected(Kind::Corrupt);  // data after the end of the stream
    }
    if (rc == Z_BUF_ERROR) {
      // No progress possible: either the input ended early or the output is full.
      if (z.stream.avail_out == 0) continue;
      return std::unexpected(Kind::Corrupt);
    }
    if (rc != Z_OK) return std::unexpected(Kind::Corrupt);
    if (left == 0 && z.stream.avail_out != 0) return std::unexpected(Kind::Corrupt);
  }
  return out.take();
}

std::expected<std::string, Kind> brotli_body(std::string_view in, std::size_t limit) {
  // The decoder's own memory is bounded by the format (a window of at most 16 MiB without the
  // large-window extension, which stays off); the output is bounded here.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected(Kind::Corrupt);
  BoundedOutput out(limit);
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t avail_in = in.size();
  while (true) {
    auto [data, size] = out.room();
    if (size == 0) return std::unexpected(Kind::TooLarge);
    auto* next_out = reinterpret_cast<std::uint8_t*>(data);
    std::size_t avail_out = size;
    const auto rc = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                  &next_out, nullptr);
    out.commit(size - avail_out);
    if (out.over_limit()) return std::unexpected(Kind::TooLarge);
    switch (rc) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::unexpected(Kind::Corrupt);
        return out.take();
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::unexpected(Kind::Corrupt);
    }
  }
}

int ceil_log2(std::size_t n) {
  int bits = 0;
  while ((std::size_t{1} << bits) < n && bits < 62) ++bits;
  return bits;
}

std::expected<std::string, Kind> zstd_body(std::string_view in, std::size_t limit) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx) return std::unexpected(Kind::Corrupt);
  // A frame may ask for a window of up to 128 MiB, which the decoder would allocate before
  // writing a byte. Windows beyond a small multiple of the limit are refused instead.
  const int window_log = std::clamp(ceil_log2(limit) + 2, 10, 23);
  if (ZSTD_isError(ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, window_log))) {
    return std::unexpected(Kind::Corrupt);
  }
  BoundedOutput out(limit);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::size_t pending = 1;  // nonzero while a frame is incomplete
  bool any_frame = false;
  while (true) {
    auto [data, size] = out.room();
    if (size == 0) return std::unexpected(Kind::TooLarge);
    ZSTD_outBuffer output{data, size, 0};
    const std::size_t before = input.pos;
    pending = ZSTD_decompressStream(ctx.get(), &output, &input);
    out.commit(output.pos);
    if (ZSTD_isError(pending)) {
      if (ZSTD_getErrorCode(pending) == ZSTD_error_frameParameter_windowTooLarge) {
        return std::unexpected(Kind::TooLarge);
      }
      return std::unexpected(Kind::Corrupt);
    }
    if (out.over_limit()) return std::unexpected(Kind::TooLarge);
    if (pending == 0) any_frame = true;
    if (input.pos == input.size && pending == 0) break;
    // Out of input with a frame unfinished, and nothing more came out: the data was cut short.
    if (input.pos == input.size && output.pos < output.size && input.pos == before) {
      return std::unexpected(Kind::Corrupt);
    }
  }
  if (!any_frame) return std::unexpected(Kind::Corrupt);
  return out.take();
}

}  // namespace

std::expected<void, BodyDecodeFailure> decode_body(
    std::string& body, std::span<const std::string_view> content_encoding, std::size_t limit) {
  if (body.empty()) return {};
  std::vector<std::string_view> codings;
  for (const auto value : content_encoding) {
    std::size_t start = 0;
    while (start <= value.size()) {
      const auto comma = value.find(',', start);
      const auto item = trim_ows(
          value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
      if (!item.empty() && !text::iequals_ascii(item, "identity")) codings.push_back(item);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }

  const bool within_budget = inline_attempt::deferring() && kDecodedWithinBudget < limit;
  const std::size_t decoded_limit = within_budget ? kDecodedWithinBudget : limit;
  // The body itself changes only once every coding is undone: an attempt abandoned on the way
  // leaves it as it came for the run that follows.
  std::string decoded_body;
  bool decoded_any = false;
  // The first coding applied is the last to undo.
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    const std::string_view coding = *it;
    const std::string_view in = decoded_any ? std::string_view(decoded_body) : body;
    std::expected<std::string, Kind> decoded = std::unexpected(Kind::Unsupported);
    if (text::iequals_ascii(coding, "gzip") || text::iequals_ascii(coding, "x-gzip")) {
      decoded = inflate_body(in, 15 + 16, decoded_limit);
    } else if (text::iequals_ascii(coding, "deflate")) {
      // The coding is the zlib format, but raw deflate is sent often enough to accept both.
      decoded = inflate_body(in, looks_like_zlib(in) ? 15 : -15, decoded_limit);
    } else if (text::iequals_ascii(coding, "br")) {
      decoded = brotli_body(in, decoded_limit);
    } else if (text::iequals_ascii(coding, "zstd")) {
      decoded = zstd_body(in, decoded_limit);
    }
    if (!decoded) {
      if (decoded.error() == Kind::TooLarge && within_budget) inline_attempt::ensure_may_block();
      return std::unexpected(BodyDecodeFailure{decoded.error(), std::string(coding)});
    }
    inline_attempt::charge(decoded->size() * kDecodeWorkPerByte);
    decoded_body = std::move(*decoded);
    decoded_any = true;
  }
  if (decoded_any) body = std::move(decoded_body);
  return {};
}

std::expected<std::string, BodyDecodeFailure::Kind> inflate_gzip(std::string_view body,
                                                                 std::size_t limit) {
  return inflate_body(body, 15 + 16, limit);
}

}  // namespace quorvel::http
