// The ingest queue between the gRPC calls and the evaluation writer: first in, first out within
// its bound; closing when the producers are gone without losing what is queued; and the
// one-shot acknowledgement that either side may abandon.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "grpc/ingest_queue.hpp"

namespace quorvel::ingest_queue_test {
namespace {

using namespace std::chrono_literals;
using rpc::EvaluationWriteJob;
using rpc::PushResult;
using rpc::WriteAck;
using rpc::WriteAckReceiver;

// A job of `n` records whose flag key is `key`, and the caller's side of its acknowledgement.
std::pair<EvaluationWriteJob, WriteAckReceiver> job_of(const std::string& key, std::size_t n = 1) {
  // The two ends are split here: `reply` travels inside the job to the writer, while `receiver`
  // stays with the caller. Destroying the job therefore also destroys the answering end.
  auto [reply, receiver] = rpc::make_write_ack();
  EvaluationWriteJob job{.events = {}, .reply = std::move(reply)};
  for (std::size_t i = 0; i < n; ++i) job.events.push_back({.feature_key = key});
  // Both need an explicit move, because names inside a braced return value are not moved
  // implicitly.
  return {std::move(job), std::move(receiver)};
}

TEST(IngestQueue, HandsOutJobsInOrderAndRefusesBeyondItsBound) {
  auto [sender, receiver] = rpc::make_ingest_queue(2);
  // Keeps the receivers of the queued jobs alive beyond the loop body, so neither job loses its
  // waiting caller while it is in the queue.
  std::vector<WriteAckReceiver> acks;
  for (const char* key : {"a", "b"}) {
    auto [job, ack] = job_of(key);
    EXPECT_EQ(sender.try_push(job), PushResult::Queued);
    acks.push_back(std::move(ack));
  }
  // Three records instead of one, so the size alone shows whether the refused job is intact and,
  // later, which job was popped.
  auto [third, third_ack] = job_of("c", 3);
  // The job is passed as a named object and is given up only when the result is Queued. On Full
  // the caller can push the same object again, as happens below.
  EXPECT_EQ(sender.try_push(third), PushResult::Full);
  EXPECT_EQ(third.events.size(), 3u) << "a refused job stays with its caller";

  // Taking a job frees its place before the job is written.
  EXPECT_EQ(receiver.pop()->events.at(0).feature_key, "a");
  EXPECT_EQ(sender.try_push(third), PushResult::Queued);
  EXPECT_EQ(receiver.pop()->events.at(0).feature_key, "b");
  EXPECT_EQ(receiver.pop()->events.size(), 3u);
}

TEST(IngestQueue, ClosesOnlyAfterWhatWasQueuedIsTaken) {
  auto [sender, receiver] = rpc::make_ingest_queue(8);
  auto [job, ack] = job_of("kept");
  ASSERT_EQ(sender.try_push(job), PushResult::Queued);
  {
    // A copy is a producer of its own. Both handles end with this scope, and the moved-from
    // `sender` that remains outside must no longer count, or the queue would stay open.
    auto copy = sender;  // a second producer
    auto gone = std::move(sender);
  }
  auto taken = receiver.pop();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->events.at(0).feature_key, "kept");
  // Once the queue is closed and drained, pop returns an empty optional. If a producer were still
  // counted, this call would wait instead.
  EXPECT_FALSE(receiver.pop().has_value());
}

TEST(IngestQueue, PopWaitsForTheNextJobOrTheClose) {
  auto [sender, receiver] = rpc::make_ingest_queue(8);
  // Atomic because the consumer thread writes it while it belongs to the test's thread.
  std::atomic<int> taken = 0;
  std::thread consumer([&receiver, &taken] {
    while (receiver.pop()) ++taken;
  });
  // Gives the consumer time to block in pop on the empty queue. The result does not depend on it:
  // a consumer that arrives late finds the job already queued.
  std::this_thread::sleep_for(20ms);
  auto [job, ack] = job_of("late");
  ASSERT_EQ(sender.try_push(job), PushResult::Queued);
  { auto gone = std::move(sender); }
  // The join returns only because the sender was destroyed just before: that close makes pop
  // return empty and ends the consumer's loop.
  consumer.join();
  EXPECT_EQ(taken, 1);
}

TEST(IngestQueue, AbandonedQueueDropsItsJobsAndRefusesNewOnes) {
  auto [sender, receiver] = rpc::make_ingest_queue(8);
  auto [job, ack] = job_of("dropped");
  ASSERT_EQ(sender.try_push(job), PushResult::Queued);
  // Two calls: the first obtains the handle, the second invokes it and abandons the queue.
  receiver.abandon_handle()();
  // Dropping the queued job destroys its reply end, so the caller learns at once, with a zero
  // wait, that no answer will come.
  EXPECT_TRUE(std::holds_alternative<rpc::ack::Closed>(ack.wait_for(0s)));
  EXPECT_FALSE(receiver.pop().has_value());
  auto [next, next_ack] = job_of("refused");
  // The queue has plenty of room, so Closed here comes from the abandonment and not from the
  // bound.
  EXPECT_EQ(sender.try_push(next), PushResult::Closed);
}

TEST(IngestQueue, TimedPushWaitsForRoomUpToItsLimit) {
  auto [sender, receiver] = rpc::make_ingest_queue(1);
  auto [first, first_ack] = job_of("first");
  // A zero limit still succeeds when there is room; the limit only governs waiting.
  ASSERT_EQ(sender.push_within(first, 0s), PushResult::Queued);

  auto [late, late_ack] = job_of("late", 2);
  EXPECT_EQ(sender.push_within(late, 20ms), PushResult::Full);
  EXPECT_EQ(late.events.size(), 2u) << "a job refused for lack of room stays with its caller";

  // A job taken while a producer waits lets it in at once.
  std::thread consumer([&receiver] {
    // Lets the producer below start waiting before room appears. With a bound of 1 and "first"
    // still queued, it cannot get in until this pop.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(receiver.pop()->events.front().feature_key, "first");
  });
  EXPECT_EQ(sender.push_within(late, 10s), PushResult::Queued);
  // Joined before the next pop, so that two threads never take from the receiver at the same time.
  consumer.join();
  EXPECT_EQ(receiver.pop()->events.front().feature_key, "late");

  // A waiting producer learns of an abandoned queue without waiting out its limit.
  auto [full, full_ack] = job_of("fills");
  ASSERT_EQ(sender.try_push(full), PushResult::Queued);
  // Taken on this thread but invoked from another, while the producer is blocked.
  auto abandon = receiver.abandon_handle();
  std::thread stopper([&abandon] {
    std::this_thread::sleep_for(20ms);
    abandon();
  });
  auto [refused, refused_ack] = job_of("refused");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sender.push_within(refused, 10s), PushResult::Closed);
  // The abandonment comes after about 20 ms. Staying under 5 s shows that the producer was woken
  // and did not sit out its 10 s limit, with ample margin for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The thread holds `abandon` by reference, so it must finish before that variable goes out of
  // scope.
  stopper.join();
}

TEST(WriteAcknowledgement, CarriesOneAnswerOrTellsWhyThereIsNone) {
  {
    auto [reply, receiver] = rpc::make_write_ack();
    // A timeout does not use up the receiver: the same object gets the real answer a few lines
    // below.
    EXPECT_TRUE(std::holds_alternative<rpc::ack::TimedOut>(receiver.wait_for(1ms)));
    // The acknowledgement can carry an error text as its answer. That is still a delivered answer,
    // distinct from TimedOut and Closed, and send reports true because the receiver still exists.
    EXPECT_TRUE(reply.send(std::unexpected(std::string("Not found"))));
    auto got = receiver.wait_for(0s);
    ASSERT_TRUE(std::holds_alternative<WriteAck>(got));
    EXPECT_EQ(std::get<WriteAck>(got), WriteAck(std::unexpected(std::string("Not found"))));
  }
  {
    auto [reply, receiver] = rpc::make_write_ack();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(reply.send({})) << "nobody waits any more";
  }
  {
    auto [reply, receiver] = rpc::make_write_ack();
    { auto gone = std::move(reply); }
    // A reply end destroyed without sending yields Closed and not TimedOut, so the caller can stop
    // waiting.
    EXPECT_TRUE(std::holds_alternative<rpc::ack::Closed>(receiver.wait_for(0s)));
  }
}

TEST(WriteAcknowledgement, ReadyCallbackRunsOnceWhetherRegisteredBeforeOrAfter) {
  auto [reply, receiver] = rpc::make_write_ack();
  int calls = 0;
  // Registered before the answer: nothing runs until send, which then invokes it before returning,
  // as the count right after it shows.
  receiver.on_ready([&calls] { ++calls; });
  EXPECT_EQ(calls, 0);
  reply.send({});
  EXPECT_EQ(calls, 1);
  // Registered after the answer: it runs immediately. The count goes from 1 to 2 and not to 3, so
  // the first callback is not run again.
  receiver.on_ready([&calls] { ++calls; });
  EXPECT_EQ(calls, 2);
  // The callbacks only signal readiness; the answer itself is still there to be fetched.
  EXPECT_TRUE(std::holds_alternative<WriteAck>(receiver.wait_for(0s)));
}

}  // namespace
}  // namespace quorvel::ingest_queue_test
