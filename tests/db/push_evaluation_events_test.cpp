// PushEvaluationEvents against the real schema and a real evaluation writer: the caller's
// credentials, a batch resent within the minute stored once, records stored under the first
// event's client, times PostgreSQL cannot hold, and every way the queue and the writer can fail
// the call.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "database/client.hpp"
#include "feature_evaluation_fixture.hpp"
#include "grpc/evaluation_writer.hpp"
#include "grpc/ingest_queue.hpp"
#include "grpc/push_evaluation_events.hpp"
#include "logic/feature_evaluation.hpp"
#include "support/log_capture.hpp"

namespace quorvel::push_evaluation_events_test {
namespace {

using namespace std::chrono_literals;
using rpc::RpcCode;
using rpc::RpcStatus;

class PushEvaluationEventsTest : public testing::FeatureEvaluationDatabaseTest {
 protected:
  void SetUp() override {
    team_ = add_team("reporters");
    environment_ = add_environment(team_, "production");
    client_ = add_keyed_client(team_, environment_, "reporter");
  }

  cindral::FeatureEvaluationEvent event(const std::string& key, std::int64_t at_ms = 0) {
    cindral::FeatureEvaluationEvent out;
    out.set_feature_key(key);
    out.set_environment_id(environment_.to_string());
    out.set_client_id(client_.client.id.to_string());
    out.set_client_secret(client_.api_key);
    out.set_evaluation_result(true);
    out.set_user_context("user-1");
    out.set_evaluated_at_unix_ms(at_ms);
    return out;
  }

  static cindral::PushEvaluationEventsRequest batch(
      std::initializer_list<cindral::FeatureEvaluationEvent> events) {
    cindral::PushEvaluationEventsRequest request;
    for (const auto& e : events) *request.add_events() = e;
    return request;
  }

  std::unique_ptr<logic::FeatureEvaluationLogic> evaluations() {
    return std::make_unique<logic::FeatureEvaluationLogic>(
        std::make_unique<db::FeatureEvaluationRepository>(pool_), std::nullopt);
  }

  // A call through a queue of `capacity` with the given waits.
  auto push(const rpc::IngestSender& queue, const cindral::PushEvaluationEventsRequest& request,
            rpc::EvaluationIngestWaits waits = {}) {
    return rpc::push_evaluation_events(
        rpc::EvaluationIngest{
            .clients = clients_, .queue = queue, .duplicates = duplicates_, .waits = waits},
        request);
  }

  long stored_of(const std::string& key) {
    return count("SELECT COUNT(*) FROM feature_evaluations WHERE feature_key = $1", key);
  }

  Uuid team_;
  Uuid environment_;
  logic::SdkClientCache clients_{pool_, nullptr};
  db::CreatedSdkClient client_;
  rpc::IngestDuplicateCache duplicates_;
};

// A queue whose writer stores what comes, as the server runs it.
class WrittenPushTest : public PushEvaluationEventsTest {
 protected:
  void SetUp() override {
    PushEvaluationEventsTest::SetUp();
    auto [sender, receiver] = rpc::make_ingest_queue(rpc::kIngestQueueCapacity);
    sender_.emplace(std::move(sender));
    writer_ = std::make_unique<rpc::EvaluationWriter>(std::move(receiver), evaluations());
  }
  void TearDown() override {
    sender_.reset();
    writer_->drain();
  }

  auto push(const cindral::PushEvaluationEventsRequest& request) {
    return PushEvaluationEventsTest::push(*sender_, request);
  }

  std::optional<rpc::IngestSender> sender_;
  std::unique_ptr<rpc::EvaluationWriter> writer_;
};

TEST_F(WrittenPushTest, RefusesBadCredentialsOfTheFirstEventAndStoresNothing) {
  auto disabled = add_keyed_client(team_, environment_, "disabled", false);
  const std::string id = client_.client.id.to_string();
  struct Case {
    const char* name;
    std::string client_id;
    std::string secret;
    RpcStatus expected;
  };
  const Case cases[] = {
      {"no id", "", client_.api_key,
       {RpcCode::InvalidArgument, "client_id and client_secret are required"}},
      {"no secret", id, "", {RpcCode::InvalidArgument, "client_id and client_secret are required"}},
      {"id not a UUID", " " + id, client_.api_key,
       {RpcCode::InvalidArgument, "client_id must be a UUID"}},
      {"no such client", Uuid::v4().to_string(), client_.api_key,
       {RpcCode::NotFound, "client not found"}},
      {"wrong secret", id, client_.api_key + "x",
       {RpcCode::Unauthenticated, "invalid client_secret"}},
      {"disabled client", disabled.client.id.to_string(), disabled.api_key,
       {RpcCode::PermissionDenied, "client is disabled"}},
  };
  for (const auto& c : cases) {
    auto first = event("refused");
    first.set_client_id(c.client_id);
    first.set_client_secret(c.secret);
    auto answer = push(batch({first, event("refused")}));
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), c.expected) << c.name;
  }
  EXPECT_EQ(stored_of("refused"), 0);

  // No events: answered without looking at any credential.
  auto empty = push(batch({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->accepted(), 0);
  EXPECT_EQ(empty->ack_id().size(), 36u);
}

TEST_F(WrittenPushTest, StoresTheBatchOnceUnderTheFirstEventsClient) {
  testing::LogCapture logs;
  auto second = event("stored", 1'700'000'000'000);
  second.set_client_id("");  // later events' credentials are never checked
  second.set_client_secret("wrong");
  // A time PostgreSQL cannot store is replaced by the server's.
  auto far_future = event("stored", 185480451503999999);
  const auto request = batch({event("stored"), second, far_future});

  auto first_answer = push(request);
  ASSERT_TRUE(first_answer.has_value()) << first_answer.error().message;
  EXPECT_EQ(first_answer->accepted(), 3);
  auto again = push(request);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->accepted(), 3);
  EXPECT_NE(again->ack_id(), first_answer->ack_id());
  EXPECT_TRUE(logs.contains(spdlog::level::debug,
                            "Skipping duplicate push_evaluation_events batch (3 events)"));

  EXPECT_EQ(stored_of("stored"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_evaluations WHERE feature_key = 'stored' "
                  "AND client_id = $1 AND evaluation_success",
                  client_.client.id),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_evaluations WHERE feature_key = 'stored' "
                  "AND evaluated_at > now() - interval '1 hour'"),
            2)
      << "the event without a time and the one beyond the storable dates got the server's";

  // Past the window the batch counts as new, and the events without a time of their own still
  // are not stored twice: their identity is the batch and their position in it.
  rpc::IngestDuplicateCache forgetful(rpc::kIngestDuplicateCapacity, 0s);
  auto later = rpc::push_evaluation_events(
      rpc::EvaluationIngest{
          .clients = clients_, .queue = *sender_, .duplicates = forgetful, .waits = {}},
      request);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(stored_of("stored"), 3);
}

TEST_F(PushEvaluationEventsTest, AnswersEachFailureOfTheQueueAndTheWriter) {
  testing::LogCapture logs;
  const auto request = batch({event("queued")});
  const rpc::EvaluationIngestWaits short_waits{.queue_room = 50ms, .writer_ack = 50ms};

  {  // Nobody writes: the first call waits out the writer, the next finds no room.
    auto [sender, receiver] = rpc::make_ingest_queue(1);
    EXPECT_EQ(push(sender, request, short_waits).error(),
              (RpcStatus{RpcCode::ResourceExhausted,
                         "evaluation ingest writer is slow; retry later"}));
    EXPECT_EQ(push(sender, request, short_waits).error(),
              (RpcStatus{RpcCode::ResourceExhausted,
                         "evaluation ingest queue is saturated; retry later"}));
    EXPECT_TRUE(logs.contains(spdlog::level::warn,
                              "Timed out waiting for durability ack for 1 evaluation events"));
    EXPECT_TRUE(logs.contains(
        spdlog::level::warn,
        "Timed out queueing 1 evaluation events (writer queue backpressure)"));
  }
  {  // The writer is gone.
    auto [sender, receiver] = rpc::make_ingest_queue(1);
    { auto gone = std::move(receiver); }
    EXPECT_EQ(push(sender, request).error(),
              (RpcStatus{RpcCode::Internal, "failed to queue evaluation events"}));
    EXPECT_TRUE(logs.contains(spdlog::level::err,
                              "Failed to queue evaluation events: channel closed"));
  }
  {  // The writer takes the job and drops it unanswered, or answers a failure.
    auto [sender, receiver] = rpc::make_ingest_queue(1);
    std::thread writer([&receiver] {
      { auto dropped = receiver.pop(); }
      auto failed = receiver.pop();
      failed->reply.send(std::unexpected(std::string("Database error: boom")));
    });
    EXPECT_EQ(push(sender, request).error(),
              (RpcStatus{RpcCode::Internal, "failed to confirm persistence of evaluation events"}));
    EXPECT_EQ(push(sender, request).error(),
              (RpcStatus{RpcCode::Internal,
                         "failed to persist evaluation events: Database error: boom"}));
    writer.join();
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Async writer dropped persistence ack channel"));
  }
  // None of the failures marked the batch as stored: a retry is taken.
  auto [sender, receiver] = rpc::make_ingest_queue(1);
  rpc::EvaluationWriter writer(std::move(receiver), evaluations());
  auto retried = push(sender, request);
  ASSERT_TRUE(retried.has_value()) << retried.error().message;
  EXPECT_EQ(stored_of("queued"), 1);
}

}  // namespace
}  // namespace quorvel::push_evaluation_events_test
