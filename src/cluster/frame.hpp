// The framing of the cluster links: each frame is a 4-byte big-endian byte count followed by
// that many bytes of one encoded `ClusterMessage`; frames follow each other from the first byte
// on, with nothing in between. No socket is seen here: the links hand the bytes they read to a
// `FrameReader` and write `frame_prefix` and the message bytes themselves.
#pragma once

#include <array>
#include <atomic>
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

// The bytes of the frames that the links of a node hold, from the prefix that announces each
// until its handling ends, for all links together: peers that announce large frames and send
// them slowly must not make the node set aside one such frame per link. Thread-safe.
class FrameBudget {
 public:
  // What one frame takes of the budget, given back when it is destroyed (or moved from into
  // another that is).
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();

   private:
    friend class FrameBudget;
    Hold(FrameBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
    void release();

    FrameBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  FrameBudget() = default;
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // `bytes` more, unless the budget would then hold more than `limit`; the refusal names the
  // frame and the bound.
  std::expected<Hold, std::string> take(std::size_t bytes, std::size_t limit);
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> held_{0};
};

// A complete frame, and what it holds of the budget until its handling ends.
struct HeldFrame {
  FrameBytes bytes;
  FrameBudget::Hold hold;
};

// Cuts the byte stream of one link into frames, however the reads split it.
class FrameReader {
 public:
  // Without a budget: every frame up to kMaxFrameLength is taken.
  FrameReader() = default;
  // Each frame takes its announced length from `budget` (bounded by `limit`) when its prefix
  // is read, before any memory is set aside for it.
  FrameReader(FrameBudget& budget, std::size_t limit) : budget_(&budget), limit_(limit) {}

  // Takes the bytes of the next read. Fails when a frame announces more than kMaxFrameLength
  // bytes, or more than the budget has left: the link must then end; the reader stays failed
  // and takes nothing more.
  std::expected<void, std::string> push(std::span<const std::uint8_t> bytes);

  // The oldest complete frame not yet taken; an empty frame is a valid empty message.
  std::optional<HeldFrame> next();

  // What the end of the stream means at this point: nothing when it fell between frames or
  // inside a length prefix (the peer closed the link), otherwise the read error "early eof".
  std::optional<std::string> end_of_stream() const;

  // The reader failed because the budget could not take a frame (rather than for its length).
  bool over_budget() const { return over_budget_; }

 private:
  FrameBudget* const budget_ = nullptr;
  const std::size_t limit_ = 0;
  std::deque<HeldFrame> complete_;
  FramePrefix prefix_{};
  std::size_t prefix_read_ = 0;
  std::optional<std::vector<std::uint8_t>> body_;  // present once the prefix is complete
  FrameBudget::Hold body_hold_;
  std::size_t body_length_ = 0;
  std::optional<std::string> failure_;
  bool over_budget_ = false;
};

}  // namespace quorvel::cluster
