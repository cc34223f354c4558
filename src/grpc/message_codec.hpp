// Request messages taken off the wire by the service itself, and answers put on it.
//
// Every method is registered raw (its messages are grpc::ByteBuffers) and decodes its requests
// here, because grpc++ would otherwise inflate a gzip message whole before any size check: its
// 4 MiB receive limit is on the frame, so a few kilobytes of gzip could unpack to gigabytes in
// the server's memory. The server turns the library's decompression off, so a compressed message
// reaches us as it arrived; we inflate it ourselves and stop at kMaxRequestMessageBytes.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace google::protobuf {
class MessageLite;
}

namespace quorvel::rpc {

// The largest request message taken, as its frame states it, and as it reads once inflated.
inline constexpr int kMaxRequestMessageBytes = 4 * 1024 * 1024;

// Reading a message is about a copy of its bytes: what reading one is charged per byte where
// nothing may wait (core/inline_attempt.hpp), so that a large one is left to the blocking pool.
inline constexpr std::uint64_t kParseWorkPerByte = 2;

// The bytes of an uncompressed request message: viewed where they lie (valid while `buffer` is)
// when they arrived in one piece, else copied into `joined` (and viewed there) when the pieces
// hold at most `limit` bytes together; nothing for any other (compressed, larger, none).
std::optional<std::string_view> plain_message(const grpc::ByteBuffer& buffer, std::string& joined,
                                              std::size_t limit);

// Reads `buffer` (one request message, compressed or not) into `message`. Failures:
// RESOURCE_EXHAUSTED for a gzip message that inflates past `limit` bytes (found without
// inflating more than `limit` + 1 bytes of it), INTERNAL "Error decompressing: ..." for gzip that
// does not unpack (or a compression other than gzip), INTERNAL "failed to decode Protobuf message: ..." for bytes that are not a
// message of `message`'s type.
grpc::Status decode_message(const grpc::ByteBuffer& buffer, google::protobuf::MessageLite& message,
                            std::size_t limit = kMaxRequestMessageBytes);

// `message` serialised into a buffer ready to be sent; answers are never compressed.
grpc::ByteBuffer encode_message(const google::protobuf::MessageLite& message);

// decode_message once the message is out of its buffer: `pieces` as they arrived, in order, and
// whether they are one gzip stream.
grpc::Status decode_arrived_message(std::span<const std::string_view> pieces, bool gzip,
                                   google::protobuf::MessageLite& message,
                                   std::size_t limit = kMaxRequestMessageBytes);

}  // namespace quorvel::rpc
