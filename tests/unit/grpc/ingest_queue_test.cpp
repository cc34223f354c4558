// The ingest queue between the gRPC calls and the evaluation writer: first in, first out within
// its bounds of jobs and of their estimated bytes; closing when the producers are gone without losing what is queued; and the
// one-shot acknowledgement that either side may abandon.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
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
  auto [reply, receiver] = rpc::make_write_ack();
  EvaluationWriteJob job{.events = {}, .reply = std::move(reply)};
  for (std::size_t i = 0; i < n; ++i) job.events.push_back({.feature_key = key});
  return {std::move(job), std::move(receiver)};
}

TEST(IngestQueue, HandsOutJobsInOrderAndRefusesBeyondItsBound) {
  auto [sender, receiver] = rpc::make_ingest_queue(2);
  std::vector<WriteAckReceiver> acks;
  for (const char* key : {"a", "b"}) {
    auto [job, ack] = job_of(key);
    EXPECT_EQ(sender.try_push(job), PushResult::Queued);
    acks.push_back(std::move(ack));
  }
  auto [third, third_ack] = job_of("c", 3);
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
    auto copy = sender;  // a second producer
    auto gone = std::move(sender);
  }
  auto taken = receiver.pop();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->events.at(0).feature_key, "kept");
  EXPECT_FALSE(receiver.pop().has_value());
}

TEST(IngestQueue, PopWaitsForTheNextJobOrTheClose) {
  auto [sender, receiver] = rpc::make_ingest_queue(8);
  std::atomic<int> taken = 0;
  std::thread consumer([&receiver, &taken] {
    while (receiver.pop()) ++taken;
  });
  std::this_thread::sleep_for(20ms);
  auto [job, ack] = job_of("late");
  ASSERT_EQ(sender.try_push(job), PushResult::Queued);
  { auto gone = std::move(sender); }
  consumer.join();
  EXPECT_EQ(taken, 1);
}

TEST(IngestQueue, AbandonedQueueDropsItsJobsAndRefusesNewOnes) {
  auto [sender, receiver] = rpc::make_ingest_queue(8);
  auto [job, ack] = job_of("dropped");
  ASSERT_EQ(sender.try_push(job), PushResult::Queued);
  receiver.abandon_handle()();
  EXPECT_TRUE(std::holds_alternative<rpc::ack::Closed>(ack.wait_for(0s)));
  EXPECT_FALSE(receiver.pop().has_value());
  auto [next, next_ack] = job_of("refused");
  EXPECT_EQ(sender.try_push(next), PushResult::Closed);
}

TEST(IngestQueue, TimedPushWaitsForRoomUpToItsLimit) {
  auto [sender, receiver] = rpc::make_ingest_queue(1);
  auto [first, first_ack] = job_of("first");
  ASSERT_EQ(sender.push_within(first, 0s), PushResult::Queued);

  auto [late, late_ack] = job_of("late", 2);
  EXPECT_EQ(sender.push_within(late, 20ms), PushResult::Full);
  EXPECT_EQ(late.events.size(), 2u) << "a job refused for lack of room stays with its caller";

  // A job taken while a producer waits lets it in at once.
  std::thread consumer([&receiver] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(receiver.pop()->events.front().feature_key, "first");
  });
  EXPECT_EQ(sender.push_within(late, 10s), PushResult::Queued);
  consumer.join();
  EXPECT_EQ(receiver.pop()->events.front().feature_key, "late");

  // A waiting producer learns of an abandoned queue without waiting out its limit.
  auto [full, full_ack] = job_of("fills");
  ASSERT_EQ(sender.try_push(full), PushResult::Queued);
  auto abandon = receiver.abandon_handle();
  std::thread stopper([&abandon] {
    std::this_thread::sleep_for(20ms);
    abandon();
  });
  auto [refused, refused_ack] = job_of("refused");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sender.push_within(refused, 10s), PushResult::Closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  stopper.join();
}

// A job of one record, counted as `bytes` against the queue's byte bound.
std::pair<EvaluationWriteJob, WriteAckReceiver> job_of_bytes(const std::string& key,
                                                             std::size_t bytes) {
  auto made = job_of(key);
  made.first.bytes = bytes;
  return made;
}

TEST(IngestQueue, BoundsTheBytesOfTheWaitingJobs) {
  auto [sender, receiver] = rpc::make_ingest_queue(8, 100);
  std::vector<WriteAckReceiver> acks;
  auto push = [&](const std::string& key, std::size_t bytes) {
    auto [job, ack] = job_of_bytes(key, bytes);
    acks.push_back(std::move(ack));
    return sender.try_push(job);
  };
  EXPECT_EQ(push("a", 60), PushResult::Queued);
  EXPECT_EQ(push("too big for what is left", 50), PushResult::Full);
  EXPECT_EQ(push("b", 40), PushResult::Queued) << "up to the bound exactly";
  EXPECT_EQ(sender.queued_bytes(), 100u);
  EXPECT_EQ(push("one byte more", 1), PushResult::Full);

  // A job taken gives its bytes back.
  EXPECT_EQ(receiver.pop()->events.at(0).feature_key, "a");
  EXPECT_EQ(sender.queued_bytes(), 40u);
  EXPECT_EQ(push("c", 50), PushResult::Queued);
  EXPECT_EQ(receiver.pop()->events.at(0).feature_key, "b");
  EXPECT_EQ(receiver.pop()->events.at(0).feature_key, "c");
  EXPECT_EQ(sender.queued_bytes(), 0u);

  // A job larger than the bound is taken when nothing waits, and only then.
  EXPECT_EQ(push("huge", 500), PushResult::Queued);
  EXPECT_EQ(push("small", 1), PushResult::Full);
  EXPECT_EQ(receiver.pop()->events.at(0).feature_key, "huge");

  // A producer waiting for bytes is let in when enough of them are taken.
  EXPECT_EQ(push("d", 90), PushResult::Queued);
  std::thread consumer([&receiver] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(receiver.pop()->events.at(0).feature_key, "d");
  });
  auto [waiting, waiting_ack] = job_of_bytes("waiting", 90);
  EXPECT_EQ(sender.push_within(waiting, 10s), PushResult::Queued);
  consumer.join();

  receiver.abandon_handle()();
  EXPECT_EQ(sender.queued_bytes(), 0u);
}

// The memory the allocator has handed out and not yet taken back, mapped blocks included.
std::size_t allocated_bytes() {
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(EstimatedJobBytes, FollowsWhatTheRecordsHoldInMemory) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's allocator keeps no counts of glibc's to compare with";
#endif
  auto array_of = [](const std::string& element, int n) {
    std::string text = "[";
    for (int i = 0; i < n; ++i) text += (i ? "," : "") + element;
    return text + "]";
  };
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"small numbers", array_of("0", 100'000)},
      {"small objects", array_of(R"({"k":1,"v":"x"})", 20'000)},
      {"empty arrays", array_of("[]", 50'000)},
      {"long strings", array_of("\"" + std::string(1000, 's') + "\"", 500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = allocated_bytes();
    std::vector<db::NewFeatureEvaluation> events(100);
    for (auto& event : events) {
      event.feature_key = "a flag key longer than the short-text buffer";
      event.evaluation_context = nlohmann::json{{"country", "Norway"}, {"plan", "enterprise"}};
    }
    events[0].evaluation_value = nlohmann::json::parse(c.value);
    const std::size_t held = allocated_bytes() - before;
    const std::size_t estimated = rpc::estimated_job_bytes(events);
    // Within a third of the truth either way: enough to bound memory by, whatever the shape.
    EXPECT_GT(estimated, held * 2 / 3) << "held " << held;
    EXPECT_LT(estimated, held * 4 / 3) << "held " << held;
    // Each shape holds many times its text.
    EXPECT_GT(estimated, c.value.size());
  }
}

TEST(WriteAcknowledgement, CarriesOneAnswerOrTellsWhyThereIsNone) {
  {
    auto [reply, receiver] = rpc::make_write_ack();
    EXPECT_TRUE(std::holds_alternative<rpc::ack::TimedOut>(receiver.wait_for(1ms)));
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
    EXPECT_TRUE(std::holds_alternative<rpc::ack::Closed>(receiver.wait_for(0s)));
  }
}

TEST(WriteAcknowledgement, ReadyCallbackRunsOnceWhetherRegisteredBeforeOrAfter) {
  auto [reply, receiver] = rpc::make_write_ack();
  int calls = 0;
  receiver.on_ready([&calls] { ++calls; });
  EXPECT_EQ(calls, 0);
  reply.send({});
  EXPECT_EQ(calls, 1);
  receiver.on_ready([&calls] { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(std::holds_alternative<WriteAck>(receiver.wait_for(0s)));
}

}  // namespace
}  // namespace quorvel::ingest_queue_test
