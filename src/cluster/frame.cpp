/*
 * Turns message lengths into wire prefixes and cuts the bytes a link reads back into whole
 * messages. Each `push` resumes where the last one stopped, in a prefix or a body, and queues
 * finished frames for `next` in arrival order. With a budget set, a frame's announced length is
 * reserved before its body is allocated, and the reservation travels with the frame until its
 * holder lets go.
 */
#include "cluster/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quorvel::cluster {

namespace {

std::string too_large(std::size_t length) {
  return fmt::format("frame of {} bytes exceeds the limit of {} bytes", length, kMaxFrameLength);
}

}  // namespace

std::expected<FramePrefix, std::string> frame_prefix(std::size_t length) {
  if (length > kMaxFrameLength) {
    return std::unexpected(too_large(length));
  }
  // The limit check above makes the narrowing lossless; a length of 300 gives the bytes 0, 0, 1,
  // 44.
  const auto n = static_cast<std::uint32_t>(length);
  return FramePrefix{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

FrameBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

FrameBudget::Hold& FrameBudget::Hold::operator=(Hold&& other) noexcept {
  // Self-assignment must skip the release, which would give back bytes still in use.
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

FrameBudget::Hold::~Hold() { release(); }

// Clearing both fields makes a second call harmless, so the bytes are subtracted once.
void FrameBudget::Hold::release() {
  if (budget_ != nullptr) budget_->held_.fetch_sub(bytes_, std::memory_order_relaxed);
  budget_ = nullptr;
  bytes_ = 0;
}

std::expected<FrameBudget::Hold, std::string> FrameBudget::take(std::size_t bytes,
                                                                std::size_t limit) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Testing `bytes > limit` first keeps `limit - bytes` from wrapping. With a limit of 100 and a
    // frame of 30, 70 held passes and 71 is refused.
    if (bytes > limit || held > limit - bytes) {
      return std::unexpected(fmt::format(
          "frame of {} bytes refused: the links hold {} bytes of frames not yet handled, at most "
          "{} in all",
          bytes, held, limit));
    }
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return Hold(*this, bytes);
}

std::expected<void, std::string> FrameReader::push(std::span<const std::uint8_t> bytes) {
  if (failure_) {
    return std::unexpected(*failure_);
  }
  while (true) {
    if (!body_) {
      const std::size_t take = std::min(prefix_.size() - prefix_read_, bytes.size());
      std::copy_n(bytes.begin(), take, prefix_.begin() + prefix_read_);
      prefix_read_ += take;
      bytes = bytes.subspan(take);
      if (prefix_read_ < prefix_.size()) {
        return {};
      }
      const std::size_t length = (std::size_t{prefix_[0]} << 24) | (std::size_t{prefix_[1]} << 16) |
                                 (std::size_t{prefix_[2]} << 8) | std::size_t{prefix_[3]};
      if (length > kMaxFrameLength) {
        failure_ = too_large(length);
        return std::unexpected(*failure_);
      }
      if (budget_ != nullptr) {
        auto hold = budget_->take(length, limit_);
        if (!hold) {
          over_budget_ = true;
          failure_ = hold.error();
          return std::unexpected(*failure_);
        }
        body_hold_ = *std::move(hold);
      }
      body_length_ = length;
      body_.emplace().reserve(length);
    }
    const std::size_t take = std::min(body_length_ - body_->size(), bytes.size());
    body_->insert(body_->end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    // A zero-length frame passes here without needing another byte, so it completes in the same
    // call as its prefix.
    if (body_->size() < body_length_) {
      return {};
    }
    complete_.push_back(
        HeldFrame{std::make_shared<const std::vector<std::uint8_t>>(std::move(*body_)),
                  std::move(body_hold_)});
    body_.reset();
    prefix_read_ = 0;
    if (bytes.empty()) {
      return {};
    }
  }
}

std::optional<HeldFrame> FrameReader::next() {
  if (complete_.empty()) {
    return std::nullopt;
  }
  HeldFrame frame = std::move(complete_.front());
  complete_.pop_front();
  return frame;
}

std::optional<std::string> FrameReader::end_of_stream() const {
  if (body_) {
    return std::string("early eof");
  }
  return std::nullopt;
}

}  // namespace quorvel::cluster
