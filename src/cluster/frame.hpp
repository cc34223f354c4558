// The framing of the cluster links: each frame is a 4-byte big-endian byte count followed by
// that many bytes of one encoded `ClusterMessage`; frames follow each other from the first byte
// on, with nothing in between. No socket is seen here: the links hand the bytes they read to a
// `FrameReader` and write `frame_prefix` and the message bytes themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::cluster {

// The largest message a frame may carry. The prefix could announce 4 GiB; a peer that announces
// more than this is refused before any memory is set aside for it, and nothing larger is sent.
inline constexpr std::size_t kMaxFrameLength = 16 * 1024 * 1024;

// The bytes of one encoded message, shared by every link that writes or relays them.
using FrameBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

using FramePrefix = std::array<std::uint8_t, 4>;

// The prefix written before a message of `length` bytes; an error for a message over
// kMaxFrameLength, which must not be written.
std::expected<FramePrefix, std::string> frame_prefix(std::size_t length);

// Cuts the byte stream of one link into frames, however the reads split it.
class FrameReader {
 public:
  // Takes the bytes of the next read. Fails when a frame announces more than kMaxFrameLength
  // bytes: the link must then end; the reader stays failed and takes nothing more.
  std::expected<void, std::string> push(std::span<const std::uint8_t> bytes);

  // The oldest complete frame not yet taken; an empty frame is a valid empty message.
  std::optional<FrameBytes> next();

  // What the end of the stream means at this point: nothing when it fell between frames or
  // inside a length prefix (the peer closed the link), otherwise the read error "early eof".
  std::optional<std::string> end_of_stream() const;

 private:
  std::deque<FrameBytes> complete_;
  FramePrefix prefix_{};
  std::size_t prefix_read_ = 0;
  std::optional<std::vector<std::uint8_t>> body_;  // present once the prefix is complete
  std::size_t body_length_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace quorvel::cluster
