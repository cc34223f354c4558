// Request messages read the way they arrive (whole or in pieces, plain or gzip) with the 4 MiB
// bound on what a gzip message may inflate to, and answers encoded for the wire.
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/message_codec.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::grpc_message_codec_test {
namespace {

// gzip of `total` bytes that `fill` writes `chunk` bytes at a time: a bomb of any size is made
// without ever holding it uncompressed.
std::string gzip_stream(std::size_t total, const std::function<void(std::string&)>& fill,
                        std::size_t chunk = 64 * 1024) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  std::string in;
  char buffer[16384];
  std::size_t left = total;
  do {
    in.assign(std::min(chunk, left), '\0');
    fill(in);
    left -= in.size();
    stream.next_in = reinterpret_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(in.size());
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (left > 0);
  deflateEnd(&stream);
  return out;
}

std::string gzip(const std::string& bytes) {
  return gzip_stream(bytes.size(), [&, at = std::size_t{0}](std::string& piece) mutable {
    piece = bytes.substr(at, piece.size());
    at += piece.size();
  });
}

// `bytes` cut at the given offsets (an offset may repeat: an empty piece).
std::vector<std::string_view> cut(std::string_view bytes, std::vector<std::size_t> offsets) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (std::size_t at : offsets) {
    pieces.push_back(bytes.substr(from, at - from));
    from = at;
  }
  pieces.push_back(bytes.substr(from));
  return pieces;
}

cindral::EvaluateRequest sample_request() {
  cindral::EvaluateRequest request;
  request.set_feature_key("checkout");
  request.set_client_id("00000000-0000-4000-8000-000000000001");
  request.set_client_secret(std::string(48, 's'));
  auto* entry = request.add_context();
  entry->set_key("country");
  entry->set_value("NZ");
  return request;
}

TEST(GrpcMessageCodec, ReadsRequestsPlainOrGzipWholeOrInPieces) {
  const std::string plain = sample_request().SerializeAsString();
  const std::string packed = gzip(plain);
  // An undeclared tag 9 (varint) after the known fields is skipped.
  const std::string with_unknown = plain + std::string("\x48\x05", 2);
  // The key of a context entry that is not UTF-8.
  cindral::EvaluateRequest bad_text;
  bad_text.add_context()->set_key("ok");
  std::string not_utf8 = bad_text.SerializeAsString();
  not_utf8.back() = '\xff';

  struct Case {
    const char* name;
    std::vector<std::string_view> pieces;
    bool gzip;
    grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"one piece", {plain}, false, grpc::StatusCode::OK, ""},
      {"three pieces", cut(plain, {1, 10, 10}), false, grpc::StatusCode::OK, ""},
      {"no bytes: every field empty", {}, false, grpc::StatusCode::OK, ""},
      {"unknown tag skipped", {with_unknown}, false, grpc::StatusCode::OK, ""},
      {"gzip", {packed}, true, grpc::StatusCode::OK, ""},
      {"gzip in pieces", cut(packed, {3, 3, packed.size() - 4}), true, grpc::StatusCode::OK, ""},
      {"gzip cut short", {std::string_view(packed).substr(0, packed.size() - 6)}, true,
       grpc::StatusCode::INTERNAL, "Error decompressing: invalid gzip data, while sending request"},
      {"plain bytes marked gzip", {plain}, true, grpc::StatusCode::INTERNAL,
       "Error decompressing: invalid gzip data, while sending request"},
      {"gzip bytes not marked", {packed}, false, grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: EvaluateRequest: the bytes are not a valid message"},
      {"text that is not UTF-8", {not_utf8}, false, grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: EvaluateRequest: the bytes are not a valid message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cindral::EvaluateRequest decoded;
    const grpc::Status status = rpc::decode_arrived_message(c.pieces, c.gzip, decoded);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
    if (c.code == grpc::StatusCode::OK && !c.pieces.empty()) {
      decoded.DiscardUnknownFields();
      EXPECT_EQ(decoded.SerializeAsString(), plain);
    }
  }
}

TEST(GrpcMessageCodec, GzipMessagesAreBoundedByWhatTheyInflateTo) {
  // A message of exactly `size` bytes (the key carries the padding).
  auto message_of = [](std::size_t size) {
    cindral::EvaluateRequest request;
    request.set_feature_key(std::string(size - 3, 'k'));
    EXPECT_EQ(request.ByteSizeLong(), size);
    return request.SerializeAsString();
  };
  const std::size_t limit = 1000;
  struct Case {
    std::size_t size;
    grpc::StatusCode code;
  };
  for (const Case c : {Case{999, grpc::StatusCode::OK}, Case{1000, grpc::StatusCode::OK},
                       Case{1001, grpc::StatusCode::RESOURCE_EXHAUSTED}}) {
    SCOPED_TRACE(c.size);
    const std::string packed = gzip(message_of(c.size));
    const std::string_view piece = packed;
    cindral::EvaluateRequest decoded;
    const grpc::Status status =
        rpc::decode_arrived_message(std::span(&piece, 1), true, decoded, limit);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    if (c.code == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      EXPECT_EQ(status.error_message(), "Received message larger than max (inflates past 1000 bytes)");
    }
  }
}

TEST(GrpcMessageCodec, AGzipBombIsRefusedWithoutBeingInflated) {
  // 64 MiB of zeros packs into about 64 KiB, well under the 4 MiB frame limit.
  const std::size_t bomb_size = 64u * 1024 * 1024;
  const std::string bomb = gzip_stream(bomb_size, [](std::string&) {});
  ASSERT_LT(bomb.size(), 256u * 1024);
  const std::string_view piece = bomb;

  cindral::EvaluateRequest decoded;
  const grpc::Status status = rpc::decode_arrived_message(std::span(&piece, 1), true, decoded);

  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(),
            "Received message larger than max (inflates past 4194304 bytes)");
}

// A message that arrived in pieces is read from their bytes joined, one in one piece where it
// lies; one past the limit, or with no bytes, is left to decoding.
TEST(GrpcMessageCodec, APlainMessageInPiecesIsJoinedUpToTheLimit) {
  cindral::EvaluateRequest request;
  request.set_feature_key("checkout-express");
  request.set_client_id("00000000-0000-4000-8000-000000000001");
  const std::string bytes = request.SerializeAsString();
  const std::size_t third = bytes.size() / 3;
  grpc::Slice pieces[] = {grpc::Slice(bytes.substr(0, third)),
                          grpc::Slice(bytes.substr(third, third)),
                          grpc::Slice(bytes.substr(2 * third))};
  const grpc::ByteBuffer in_pieces(pieces, 3);
  std::string joined;
  const auto read = rpc::plain_message(in_pieces, joined, bytes.size());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, bytes);
  EXPECT_EQ(read->data(), joined.data());
  EXPECT_FALSE(rpc::plain_message(in_pieces, joined, bytes.size() - 1).has_value());

  grpc::Slice whole(bytes);
  const grpc::ByteBuffer in_one(&whole, 1);
  std::string untouched;
  const auto viewed = rpc::plain_message(in_one, untouched, 1);
  ASSERT_TRUE(viewed.has_value());
  EXPECT_EQ(*viewed, bytes);
  EXPECT_TRUE(untouched.empty());

  EXPECT_FALSE(rpc::plain_message(grpc::ByteBuffer(), joined, bytes.size()).has_value());
}

TEST(GrpcMessageCodec, AnswersEncodeToTheirSerialisedBytes) {
  cindral::ClientInfoReply large;
  large.set_name(std::string(1024 * 1024, 'n'));  // past the size kept in one inline slice
  for (const cindral::ClientInfoReply& reply : {cindral::ClientInfoReply(), large}) {
    const grpc::ByteBuffer buffer = rpc::encode_message(reply);
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(buffer.Dump(&slices).ok());
    std::string bytes;
    for (const auto& slice : slices) {
      bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    EXPECT_EQ(bytes, reply.SerializeAsString());
  }
}

}  // namespace
}  // namespace quorvel::grpc_message_codec_test
