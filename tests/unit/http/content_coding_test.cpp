/*
 * Tests decode_body, which undoes the content codings named in a request's headers and replaces
 * the body in place, up to a size limit. The local decode helper turns that into a returned value,
 * so each test compares either the decoded text or the failure's kind and coding. Inputs are
 * compressed on the spot by the support helpers, except for brotli, which comes from ready-made
 * constants. The cases cover round trips, the exact limit, highly compressible input, and broken
 * or unknown codings.
 */
#include "http/content_coding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/compression.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::http::content_coding_test {
namespace {

using Kind = BodyDecodeFailure::Kind;
using testing::deflate_with;
using testing::gzip;
using testing::kBrotliHello;
using testing::kBrotliZeros16M;

// The strongest level, whose frames ask for the largest decoder windows.
std::string zstd(std::string_view input) { return testing::zstd(input, 19); }

// Takes the body by value because decode_body overwrites it; the caller's table rows and constants
// stay intact. On failure the half-processed body is dropped and only the error is returned. The
// default limit is 1 MiB.
std::expected<std::string, BodyDecodeFailure> decode(std::string body,
                                                     std::vector<std::string_view> encodings,
                                                     std::size_t limit = 1 << 20) {
  auto result = decode_body(body, encodings, limit);
  if (!result) return std::unexpected(result.error());
  return body;
}

TEST(DecodeBody, EveryCodingRoundTrips) {
  const std::string text = R"({"flag":"checkout","enabled":true})";
  struct Row {
    std::string name;
    std::string encoded;
    std::vector<std::string_view> header;
  };
  // Codings are listed in the order they were applied, so decoding runs from the last to the
  // first: for "gzip, zstd" the zstd layer comes off before gzip. Several header lines count as
  // one list, spaces around a name are ignored, and so is the empty item after a trailing comma.
  // The name "deflate" covers both zlib-wrapped and raw data.
  const std::vector<Row> rows = {
      {"gzip", gzip(text), {"gzip"}},
      {"x-gzip", gzip(text), {"x-gzip"}},
      {"upper case", gzip(text), {"GZIP"}},
      {"zlib deflate", deflate_with(text, 15), {"deflate"}},
      {"raw deflate", deflate_with(text, -15), {"deflate"}},
      {"zstd", zstd(text), {"zstd"}},
      {"identity", text, {"identity"}},
      {"gzip then zstd", zstd(gzip(text)), {"gzip, zstd"}},
      {"two header lines", zstd(gzip(text)), {"gzip", " zstd "}},
      {"identity among others", gzip(text), {"identity, gzip,"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode(row.encoded, row.header);
    ASSERT_TRUE(decoded.has_value()) << static_cast<int>(decoded.error().kind);
    EXPECT_EQ(*decoded, text);
  }
  auto brotli = decode(kBrotliHello, {"br"});
  ASSERT_TRUE(brotli.has_value());
  EXPECT_EQ(*brotli, R"({"hello":"brotli"})");
}

TEST(DecodeBody, ConcatenatedGzipMembersFormOneBody) {
  // A gzip stream may hold several members in a row. A decoder that stopped at the end of the
  // first would return just "first ".
  auto decoded = decode(gzip("first ") + gzip("second"), {"gzip"});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, "first second");
}

TEST(DecodeBody, TheLimitHoldsForTheDecodedSize) {
  // The limit is inclusive: 4096 decoded bytes pass under a limit of 4096, and 4097 fail as
  // TooLarge.
  const std::string exact(4096, 'x');
  EXPECT_TRUE(decode(gzip(exact), {"gzip"}, 4096).has_value());
  EXPECT_TRUE(decode(zstd(exact), {"zstd"}, 4096).has_value());

  const std::string one_more(4097, 'x');
  for (const auto& [coding, encoded] : std::vector<std::pair<std::string_view, std::string>>{
           {"gzip", gzip(one_more)},
           {"deflate", deflate_with(one_more, 15)},
           {"zstd", zstd(one_more)}}) {
    SCOPED_TRACE(coding);
    auto decoded = decode(encoded, {coding}, 4096);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, Kind::TooLarge);
  }
}

TEST(DecodeBody, BombsStopAtTheLimit) {
  const std::string zeros(64 << 20, '\0');  // 64 MiB, a few dozen KiB once compressed
  for (const auto& [coding, encoded] : std::vector<std::pair<std::string_view, std::string>>{
           {"gzip", gzip(zeros)}, {"zstd", zstd(zeros)}, {"br", kBrotliZeros16M}}) {
    SCOPED_TRACE(coding);
    // The compressed input is itself below the 1 MiB limit, so a TooLarge result can only come
    // from the decoded size.
    ASSERT_LT(encoded.size(), 1u << 20);
    auto decoded = decode(encoded, {coding}, 1 << 20);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, Kind::TooLarge);
  }
}

TEST(DecodeBody, UnknownCodingsAndBrokenDataAreRefused) {
  // The body is not gzip either, so Unsupported rather than Corrupt shows that the unknown coding
  // is reported before gzip gets to judge the data.
  auto unknown = decode("abc", {"gzip, compress"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, Kind::Unsupported);
  EXPECT_EQ(unknown.error().coding, "compress");

  const std::string whole = gzip("some text that is long enough to be cut");
  struct Row {
    std::string name;
    std::string body;
    std::string_view coding;
  };
  // A gzip member ends in an 8-byte trailer with checksum and length. Cutting 6 bytes leaves all
  // the compressed data but 2 trailer bytes, which must still count as Corrupt. Extra bytes that
  // do not start another member are refused as well.
  const std::vector<Row> rows = {
      {"not gzip", "plain text", "gzip"},
      {"cut short", whole.substr(0, whole.size() - 6), "gzip"},
      {"garbage after the end", whole + "tail", "gzip"},
      {"not zstd", "plain text", "zstd"},
      {"zstd cut short", zstd(std::string(1000, 'q')).substr(0, 10), "zstd"},
      {"not brotli", "plain text", "br"},
      {"brotli cut short", kBrotliHello.substr(0, 10), "br"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode(row.body, {row.coding});
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, Kind::Corrupt);
    EXPECT_EQ(decoded.error().coding, row.coding);
  }
}

TEST(DecodeBody, AnEmptyBodyStaysEmpty) {
  // Zero bytes are not a valid gzip stream, yet an empty body is accepted as it is, unlike the
  // cut-off bodies above.
  auto decoded = decode("", {"gzip"});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, "");
}

}  // namespace
}  // namespace quorvel::http::content_coding_test
