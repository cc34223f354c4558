// The framing of the cluster links: prefixes, the size limit on both sides, a reader fed the
// stream in reads of any size, with each way the stream can end, and the budget that readers
// share.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/frame.hpp"
#include "unit/cluster/wire_bytes.hpp"

namespace quorvel::cluster::frame_test {
namespace {

using wire_bytes::Bytes;
using wire_bytes::concat;

Bytes framed(const Bytes& message) {
  auto prefix = frame_prefix(message.size());
  EXPECT_TRUE(prefix);
  Bytes out(prefix->begin(), prefix->end());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

std::vector<Bytes> drain(FrameReader& reader) {
  std::vector<Bytes> frames;
  while (auto frame = reader.next()) {
    frames.push_back(*frame->bytes);
  }
  return frames;
}

TEST(ClusterFramePrefix, IsTheLengthBigEndian) {
  struct Case {
    std::size_t length;
    FramePrefix expected;
  };
  const Case cases[] = {
      {0, {0, 0, 0, 0}},
      {5, {0, 0, 0, 5}},
      {0x00AB'CDEF, {0x00, 0xAB, 0xCD, 0xEF}},
      {kMaxFrameLength, {0x01, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    auto prefix = frame_prefix(c.length);
    ASSERT_TRUE(prefix) << c.length;
    EXPECT_EQ(*prefix, c.expected) << c.length;
  }
}

TEST(ClusterFramePrefix, RefusesAMessageOverTheLimit) {
  for (std::size_t length : {kMaxFrameLength + 1, std::size_t{0xFFFF'FFFF}, std::size_t{1} << 33}) {
    auto prefix = frame_prefix(length);
    ASSERT_FALSE(prefix) << length;
    EXPECT_EQ(prefix.error(),
              "frame of " + std::to_string(length) + " bytes exceeds the limit of 16777216 bytes");
  }
}

TEST(ClusterFrameReader, ReadsFramesSplitAtEveryByteBoundary) {
  // An empty frame between two others, as the links send when they have nothing to say.
  const Bytes first = {0x0A, 0x01, 'a'};
  const Bytes second = {0x0A, 0x02, 'b', 'c', 0x52, 0x00};
  const Bytes stream = concat({framed(first), framed({}), framed(second)});
  const std::vector<Bytes> expected = {first, {}, second};

  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    for (std::size_t second_cut = cut; second_cut <= stream.size(); ++second_cut) {
      FrameReader reader;
      std::vector<Bytes> frames;
      for (auto [from, to] : {std::pair{std::size_t{0}, cut}, std::pair{cut, second_cut},
                              std::pair{second_cut, stream.size()}}) {
        ASSERT_TRUE(reader.push(std::span(stream).subspan(from, to - from)));
        for (auto& frame : drain(reader)) {
          frames.push_back(std::move(frame));
        }
      }
      EXPECT_EQ(frames, expected) << "cuts at " << cut << " and " << second_cut;
      EXPECT_EQ(reader.end_of_stream(), std::nullopt) << "cuts at " << cut << " and " << second_cut;
    }
  }
}

TEST(ClusterFrameReader, ReadsOneByteAtATime) {
  const Bytes message = {1, 2, 3, 4, 5, 6, 7};
  const Bytes stream = concat({framed(message), framed(message)});
  FrameReader reader;
  std::size_t complete = 0;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    ASSERT_TRUE(reader.push(std::span(stream).subspan(i, 1)));
    if (auto frame = reader.next()) {
      EXPECT_EQ(*frame->bytes, message);
      ++complete;
      // A frame is complete exactly with its last byte.
      EXPECT_EQ(i + 1, complete * (4 + message.size()));
    }
  }
  EXPECT_EQ(complete, 2u);
}

TEST(ClusterFrameReader, EndOfStreamIsACloseOnlyOutsideAMessage) {
  const Bytes whole = framed({9, 8, 7});
  struct Case {
    const char* name;
    Bytes received;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"nothing read", {}, std::nullopt},
      {"after a whole frame", whole, std::nullopt},
      {"after 2 of the 4 prefix bytes", {0, 0}, std::nullopt},
      {"after 3 of the 4 prefix bytes", concat({whole, {0, 0, 0}}), std::nullopt},
      {"after the prefix of a non-empty frame", {0, 0, 0, 3}, "early eof"},
      {"inside the message", {0, 0, 0, 3, 9, 8}, "early eof"},
      {"inside the second message", concat({whole, {0, 0, 0, 1}}), "early eof"},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    ASSERT_TRUE(reader.push(c.received)) << c.name;
    EXPECT_EQ(reader.end_of_stream(), c.expected) << c.name;
  }
}

TEST(ClusterFrameReader, AcceptsAFrameExactlyAtTheLimit) {
  Bytes stream = framed(Bytes(kMaxFrameLength, 0x5A));
  FrameReader reader;
  ASSERT_TRUE(reader.push(stream));
  auto frame = reader.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes->size(), kMaxFrameLength);
  EXPECT_EQ(frame->bytes->back(), 0x5A);
}

TEST(ClusterFrameReader, RefusesALengthOverTheLimitAsSoonAsThePrefixIsRead) {
  struct Case {
    Bytes prefix;
    std::string length;
  };
  const Case cases[] = {
      {{0x01, 0x00, 0x00, 0x01}, "16777217"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
  };
  for (const auto& c : cases) {
    const std::string error = "frame of " + c.length + " bytes exceeds the limit of 16777216 bytes";
    FrameReader reader;
    // A whole frame before it is still delivered.
    ASSERT_TRUE(reader.push(framed({1})));
    auto refused = reader.push(c.prefix);
    ASSERT_FALSE(refused) << c.length;
    EXPECT_EQ(refused.error(), error);
    EXPECT_EQ(drain(reader), std::vector<Bytes>{{1}});
    // Once refused, the reader takes nothing more, not even a valid frame.
    auto again = reader.push(framed({2}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), error);
    EXPECT_FALSE(reader.next());
  }
}

TEST(ClusterFrameBudget, AFrameHoldsItsLengthFromItsPrefixUntilItIsLetGo) {
  FrameBudget budget;
  std::optional<FrameReader> first(std::in_place, budget, 100);
  FrameReader second(budget, 100);
  const Bytes sixty = framed(Bytes(60, 0x01));

  // The whole announced length is taken as soon as the prefix is read.
  ASSERT_TRUE(first->push(std::span(sixty).first(5)));
  EXPECT_EQ(budget.held(), 60u);
  // Empty frames cost nothing, and frames that fit pass beside it.
  ASSERT_TRUE(second.push(concat({framed({}), framed(Bytes(40, 0x02))})));
  EXPECT_EQ(budget.held(), 100u);
  auto taken = second.next();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->bytes->empty());
  taken = second.next();
  ASSERT_TRUE(taken);
  EXPECT_EQ(budget.held(), 100u) << "a complete frame holds until it is let go";
  taken.reset();
  EXPECT_EQ(budget.held(), 60u);

  // One more byte than is left is refused at its prefix, and the refusing reader is done.
  auto refused = second.push(framed(Bytes(41, 0x03)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "frame of 41 bytes refused: the links hold 60 bytes of frames not yet handled, at "
            "most 100 in all");
  EXPECT_TRUE(second.over_budget());
  EXPECT_FALSE(second.push(framed({})));
  EXPECT_EQ(budget.held(), 60u);

  // A frame whose reader is dropped unfinished gives its share back.
  first.reset();
  EXPECT_EQ(budget.held(), 0u);

  // A length past the frame limit is refused for its length, not the budget's.
  FrameReader third(budget, 100);
  ASSERT_FALSE(third.push(Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(third.over_budget());
}

}  // namespace
}  // namespace quorvel::cluster::frame_test
