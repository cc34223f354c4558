#include "grpc/message_codec.hpp"

#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message_lite.h>
#include <grpc/byte_buffer.h>
#include <grpc/slice.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/inline_attempt.hpp"
#include "http/content_coding.hpp"

// grpc::ByteBuffer keeps its core buffer to itself but names this class a friend, for code that
// must see the buffer as it arrived. The library does not define it: this is its one definition.
namespace grpc::internal {
class GrpcByteBufferPeer {
 public:
  explicit GrpcByteBufferPeer(const ByteBuffer& buffer)
      : buffer_(const_cast<ByteBuffer&>(buffer)) {}
  const grpc_byte_buffer* c_buffer() const { return buffer_.c_buffer(); }

 private:
  ByteBuffer& buffer_;
};
}  // namespace grpc::internal

namespace quorvel::rpc {
namespace {

// The pieces of the message exactly as they arrived, and whether they are compressed.
//
// Reading a compressed buffer through the library (ByteBuffer::Dump, ProtoBufferReader) would
// inflate it whole, so the slices are read from the core buffer directly. The core marks a
// message whose frame carried the compressed flag by the call's algorithm in `compression`
// when it has not inflated it itself (decompression is off on our listener); an uncompressed
// message carries GRPC_COMPRESS_NONE whatever the call's grpc-encoding says.
struct ArrivedMessage {
  grpc_compression_algorithm compression = GRPC_COMPRESS_NONE;
  std::vector<std::string_view> pieces;
};

ArrivedMessage arrived_message(const grpc::ByteBuffer& buffer) {
  ArrivedMessage arrived;
  const grpc_byte_buffer* core = grpc::internal::GrpcByteBufferPeer(buffer).c_buffer();
  if (core == nullptr || core->type != GRPC_BB_RAW) return arrived;
  arrived.compression = core->data.raw.compression;
  const grpc_slice_buffer& slices = core->data.raw.slice_buffer;
  arrived.pieces.reserve(slices.count);
  for (std::size_t i = 0; i < slices.count; ++i) {
    const grpc_slice& slice = slices.slices[i];
    arrived.pieces.emplace_back(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(slice)),
                                GRPC_SLICE_LENGTH(slice));
  }
  return arrived;
}

grpc::Status decompression_failure(std::string_view cause) {
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      "Error decompressing: " + std::string(cause) + ", while sending request");
}

// The message's type without its package ("EvaluateRequest").
std::string short_type_name(const google::protobuf::MessageLite& message) {
  std::string name = message.GetTypeName();
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
  return name;
}

// The message's pieces read in place, one after the other.
class PiecesInputStream final : public google::protobuf::io::ZeroCopyInputStream {
 public:
  explicit PiecesInputStream(std::span<const std::string_view> pieces) : pieces_(pieces) {}

  bool Next(const void** data, int* size) override {
    while (index_ < pieces_.size()) {
      const std::string_view piece = pieces_[index_].substr(offset_);
      ++index_;
      offset_ = 0;
      if (piece.empty()) continue;
      *data = piece.data();
      *size = static_cast<int>(piece.size());
      read_ += static_cast<std::int64_t>(piece.size());
      return true;
    }
    return false;
  }

  void BackUp(int count) override {
    // Only the piece handed out last is backed into.
    --index_;
    offset_ = pieces_[index_].size() - static_cast<std::size_t>(count);
    read_ -= count;
  }

  bool Skip(int count) override {
    const void* data = nullptr;
    int size = 0;
    while (count > 0 && Next(&data, &size)) {
      if (size > count) {
        BackUp(size - count);
        return true;
      }
      count -= size;
    }
    return count == 0;
  }

  std::int64_t ByteCount() const override { return read_; }

 private:
  std::span<const std::string_view> pieces_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
  std::int64_t read_ = 0;
};

bool parse_pieces(std::span<const std::string_view> pieces,
                  google::protobuf::MessageLite& message) {
  if (pieces.size() == 1) {
    return message.ParseFromArray(pieces[0].data(), static_cast<int>(pieces[0].size()));
  }
  PiecesInputStream stream(pieces);
  return message.ParseFromZeroCopyStream(&stream);
}

}  // namespace

grpc::Status decode_arrived_message(std::span<const std::string_view> pieces, bool gzip,
                                   google::protobuf::MessageLite& message, std::size_t limit) {
  bool parsed = false;
  if (gzip) {
    std::string body;
    for (std::string_view piece : pieces) body.append(piece);
    const std::string_view coding = "gzip";
    // Stops as soon as the output passes the limit: the bytes past it are never produced.
    if (auto inflated = http::decode_body(body, std::span(&coding, 1), limit); !inflated) {
      if (inflated.error().kind == http::BodyDecodeFailure::Kind::TooLarge) {
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "Received message larger than max (inflates past " +
                                std::to_string(limit) + " bytes)");
      }
      return decompression_failure("invalid gzip data");
    }
    const std::string_view whole = body;
    inline_attempt::charge(whole.size() * kParseWorkPerByte);
    parsed = parse_pieces(std::span(&whole, 1), message);
  } else {
    std::uint64_t arrived = 0;
    for (std::string_view piece : pieces) arrived += piece.size();
    inline_attempt::charge(arrived * kParseWorkPerByte);
    parsed = parse_pieces(pieces, message);
  }
  if (!parsed) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode Protobuf message: " +
                                                        short_type_name(message) +
                                                        ": the bytes are not a valid message");
  }
  return grpc::Status::OK;
}

std::optional<std::string_view> plain_message(const grpc::ByteBuffer& buffer, std::string& joined,
                                              std::size_t limit) {
  const grpc_byte_buffer* core = grpc::internal::GrpcByteBufferPeer(buffer).c_buffer();
  if (core == nullptr || core->type != GRPC_BB_RAW) return std::nullopt;
  if (core->data.raw.compression != GRPC_COMPRESS_NONE) return std::nullopt;
  const grpc_slice_buffer& slices = core->data.raw.slice_buffer;
  if (slices.count == 1) {
    const grpc_slice& slice = slices.slices[0];
    return std::string_view(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(slice)),
                            GRPC_SLICE_LENGTH(slice));
  }
  if (slices.count == 0 || slices.length > limit) return std::nullopt;
  joined.clear();
  for (std::size_t i = 0; i < slices.count; ++i) {
    const grpc_slice& slice = slices.slices[i];
    joined.append(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(slice)),
                  GRPC_SLICE_LENGTH(slice));
  }
  return std::string_view(joined);
}

grpc::Status decode_message(const grpc::ByteBuffer& buffer, google::protobuf::MessageLite& message,
                            std::size_t limit) {
  const ArrivedMessage arrived = arrived_message(buffer);
  switch (arrived.compression) {
    case GRPC_COMPRESS_NONE:
      return decode_arrived_message(arrived.pieces, false, message, limit);
    case GRPC_COMPRESS_GZIP:
      return decode_arrived_message(arrived.pieces, true, message, limit);
    default:
      // The listener accepts no other encoding; a message that claims one is not read.
      return decompression_failure("unsupported compression of the message");
  }
}

grpc::ByteBuffer encode_message(const google::protobuf::MessageLite& message) {
  grpc::ByteBuffer buffer;
  bool own_buffer = false;
  // Small messages go into one slice, large ones into blocks without a second copy.
  (void)grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::MessageLite>(
      message, &buffer, &own_buffer);
  return buffer;
}

}  // namespace quorvel::rpc
