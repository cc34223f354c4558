#include "core/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::broadcast_test {
namespace {

using namespace std::chrono_literals;
using broadcast::Closed;
using broadcast::Empty;
using broadcast::Lagged;
using Channel = Broadcast<int>;

// Long enough never to expire on a slow machine; only reached when something is broken.
constexpr auto kPatience = 30s;

std::vector<Channel::Received> drain(Channel::Receiver& rx) {
  std::vector<Channel::Received> out;
  for (;;) {
    auto got = rx.try_recv();
    bool done = std::holds_alternative<Empty>(got) || std::holds_alternative<Closed>(got);
    out.push_back(std::move(got));
    if (done) return out;
  }
}

TEST(BroadcastTest, SendWithoutReceiversReachesNobodyLater) {
  Channel channel(8);
  EXPECT_EQ(channel.send(1), 0u);
  auto rx = channel.subscribe();
  EXPECT_EQ(rx.try_recv(), Channel::Received(Empty{}));
  EXPECT_EQ(channel.send(2), 1u);
  EXPECT_EQ(drain(rx), (std::vector<Channel::Received>{2, Empty{}}));
}

TEST(BroadcastTest, ReceiversSeeOnlyWhatWasSentAfterTheySubscribed) {
  Channel channel(8);
  auto early = channel.subscribe();
  channel.send(1);
  auto late = channel.subscribe();
  EXPECT_EQ(channel.send(2), 2u);
  EXPECT_EQ(drain(early), (std::vector<Channel::Received>{1, 2, Empty{}}));
  EXPECT_EQ(drain(late), (std::vector<Channel::Received>{2, Empty{}}));
}

TEST(BroadcastTest, SlowReceiverLearnsExactlyHowManyItMissed) {
  Channel channel(4);
  auto slow = channel.subscribe();
  auto fast = channel.subscribe();
  for (int i = 0; i < 10; ++i) {
    channel.send(i);
    EXPECT_EQ(fast.try_recv(), Channel::Received(i));
  }
  // Items 0..5 were overwritten; reading resumes at the oldest held one.
  EXPECT_EQ(drain(slow), (std::vector<Channel::Received>{Lagged{6}, 6, 7, 8, 9, Empty{}}));

  // A receiver that has read part of the stream lags by what it had not read.
  channel.send(10);
  channel.send(11);
  EXPECT_EQ(slow.try_recv(), Channel::Received(10));
  for (int i = 12; i < 20; ++i) channel.send(i);
  EXPECT_EQ(drain(slow), (std::vector<Channel::Received>{Lagged{5}, 16, 17, 18, 19, Empty{}}));
}

TEST(BroadcastTest, CapacityOneKeepsOnlyTheNewestItem) {
  Channel channel(1);
  auto rx = channel.subscribe();
  channel.send(1);
  channel.send(2);
  channel.send(3);
  EXPECT_EQ(drain(rx), (std::vector<Channel::Received>{Lagged{2}, 3, Empty{}}));
}

TEST(BroadcastTest, ClosesWhenTheLastSenderIsGoneAfterDeliveringWhatIsLeft) {
  std::optional<Channel> channel(std::in_place, 8);
  auto rx = channel->subscribe();
  std::optional<Channel::Sender> copy = channel->sender();
  channel->send(1);
  channel.reset();
  // A copy of the sender still keeps the channel open.
  EXPECT_EQ(drain(rx), (std::vector<Channel::Received>{1, Empty{}}));
  copy->send(2);
  Channel::Sender moved = std::move(*copy);
  copy.reset();
  EXPECT_EQ(rx.try_recv(), Channel::Received(2));
  EXPECT_EQ(rx.try_recv(), Channel::Received(Empty{}));
  moved.send(3);
  { Channel::Sender gone = std::move(moved); }
  EXPECT_EQ(drain(rx), (std::vector<Channel::Received>{3, Closed{}}));
  EXPECT_EQ(rx.try_recv(), Channel::Received(Closed{}));
}

TEST(BroadcastTest, CountsOnlyLiveReceivers) {
  Channel channel(8);
  auto a = channel.subscribe();
  std::optional<Channel::Receiver> b = channel.subscribe();
  EXPECT_EQ(channel.receiver_count(), 2u);
  Channel::Receiver moved = std::move(*b);
  b.reset();
  EXPECT_EQ(channel.send(1), 2u);
  EXPECT_EQ(moved.try_recv(), Channel::Received(1));
  { Channel::Receiver gone = std::move(moved); }
  EXPECT_EQ(channel.send(2), 1u);
  EXPECT_EQ(drain(a), (std::vector<Channel::Received>{1, 2, Empty{}}));
}

TEST(BroadcastTest, ManyThreadsSendingBelowCapacityLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  Channel channel(kThreads * kPerThread);
  auto first = channel.subscribe();
  auto second = channel.subscribe();
  std::atomic<int> short_counts = 0;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t, tx = channel.sender()] {
      for (int i = 0; i < kPerThread; ++i) {
        if (tx.send(t * kPerThread + i) != 2) ++short_counts;
      }
    });
  }
  for (auto& thread : senders) thread.join();
  EXPECT_EQ(short_counts, 0);

  for (auto* rx : {&first, &second}) {
    // Every item once, and each thread's items in the order that thread sent them.
    std::map<int, int> next_of_thread;
    int received = 0;
    for (auto got = rx->try_recv(); !std::holds_alternative<Empty>(got); got = rx->try_recv()) {
      ASSERT_TRUE(std::holds_alternative<int>(got));
      int value = std::get<int>(got);
      int& expected = next_of_thread[value / kPerThread];
      EXPECT_EQ(value % kPerThread, expected);
      expected = value % kPerThread + 1;
      ++received;
    }
    EXPECT_EQ(received, kThreads * kPerThread);
  }
}

TEST(BroadcastTest, RecvForWakesOnSendAndOnClose) {
  std::optional<Channel> channel(std::in_place, 4);
  auto rx = channel->subscribe();
  std::thread sender([&] { channel->send(42); });
  EXPECT_EQ(rx.recv_for(kPatience), Channel::Received(42));
  sender.join();

  std::thread closer([&] { channel.reset(); });
  EXPECT_EQ(rx.recv_for(kPatience), Channel::Received(Closed{}));
  closer.join();
}

TEST(BroadcastTest, RecvForAnswersEmptyWhenNothingCame) {
  Channel channel(4);
  auto rx = channel.subscribe();
  EXPECT_EQ(rx.recv_for(1ms), Channel::Received(Empty{}));
}

TEST(BroadcastTest, NotifyFiresOnceUntilTheReceiverFindsNothingAgain) {
  std::optional<Channel> channel(std::in_place, 8);
  auto rx = channel->subscribe();
  int calls = 0;
  rx.set_notify([&] { ++calls; });
  EXPECT_EQ(calls, 0);

  channel->send(1);
  channel->send(2);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rx.try_recv(), Channel::Received(1));
  channel->send(3);
  EXPECT_EQ(calls, 1);  // not drained yet, so not armed again
  EXPECT_EQ(drain(rx), (std::vector<Channel::Received>{2, 3, Empty{}}));
  channel->send(4);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(drain(rx), (std::vector<Channel::Received>{4, Empty{}}));

  channel.reset();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(rx.try_recv(), Channel::Received(Closed{}));
}

TEST(BroadcastTest, SkipAllCountsWhatItPassesOverAndWaitsForTheNextSend) {
  std::optional<Channel> channel(std::in_place, 4);
  auto rx = channel->subscribe();
  int calls = 0;
  rx.set_notify([&] { ++calls; });
  using Skipped = Channel::Receiver::Skipped;
  const auto same = [](const Skipped& got, const Skipped& want) {
    return got.items == want.items && got.lost == want.lost && got.closed == want.closed;
  };

  EXPECT_TRUE(same(rx.skip_all(), {.items = 0, .lost = 0, .closed = false}));
  for (int i = 0; i < 3; ++i) channel->send(i);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(same(rx.skip_all(), {.items = 3, .lost = 0, .closed = false}));
  // Passed over for good, and armed: the next send calls again, as after a read that found
  // nothing. A reader that was not would never hear of another item.
  EXPECT_EQ(rx.try_recv(), Channel::Received(Empty{}));
  channel->send(3);
  EXPECT_EQ(calls, 2);

  // Further behind than the channel holds: the lost ones apart from the ones still held.
  for (int i = 4; i < 10; ++i) channel->send(i);
  EXPECT_TRUE(same(rx.skip_all(), {.items = 4, .lost = 3, .closed = false}));
  channel->send(10);
  EXPECT_EQ(calls, 3);

  channel.reset();
  EXPECT_TRUE(same(rx.skip_all(), {.items = 1, .lost = 0, .closed = true}));
  EXPECT_EQ(rx.try_recv(), Channel::Received(Closed{}));
}

TEST(BroadcastTest, NotifySetWhileItemsWaitFiresAtOnce) {
  Channel channel(8);
  auto rx = channel.subscribe();
  channel.send(1);
  int calls = 0;
  rx.set_notify([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(drain(rx), (std::vector<Channel::Received>{1, Empty{}}));
  channel.send(2);
  EXPECT_EQ(calls, 2);
}

TEST(BroadcastTest, NotifyMaySendOnTheSameChannel) {
  // Callbacks run outside the channel's lock, so one may use the channel again.
  Channel channel(8);
  auto rx = channel.subscribe();
  auto tx = channel.sender();
  bool resent = false;
  rx.set_notify([&] {
    if (!resent) {
      resent = true;
      tx.send(99);
    }
  });
  channel.send(1);
  EXPECT_EQ(drain(rx), (std::vector<Channel::Received>{1, 99, Empty{}}));
}

}  // namespace
}  // namespace quorvel::broadcast_test
