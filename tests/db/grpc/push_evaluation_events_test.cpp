// PushEvaluationEvents against the real schema and a real evaluation writer: the caller's
// credentials, a batch resent within the minute stored once, records stored under the first
// event's client, times PostgreSQL cannot hold, environments of other teams, the queue's byte
// bound, and every way the queue and the writer can fail the call.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/delivery/client.hpp"
#include "db/feature_evaluation_fixture.hpp"
#include "grpc/evaluation_writer.hpp"
#include "grpc/ingest_queue.hpp"
#include "grpc/push_evaluation_events.hpp"
#include "logic/delivery/feature_evaluation.hpp"
#include "support/log_capture.hpp"

namespace quorvel::push_evaluation_events_test {
namespace {

using namespace std::chrono_literals;
using rpc::RpcCode;
using rpc::RpcStatus;

// Drives the evaluation push call end to end against a real database: a request goes through
// credential and environment checks, a bounded queue and a writer, and the tests then count the
// rows that arrived. The base fixture creates one team, environment and keyed client and holds the
// duplicate cache that successive pushes of a test share. The derived fixture adds a queue with a
// running writer for tests in which storing should succeed. Tests on the base fixture build their
// own queue instead, because they control when a writer exists, how much room there is and how a
// job gets answered.
class PushEvaluationEventsTest : public testing::FeatureEvaluationDatabaseTest {
 protected:
  void SetUp() override {
    team_ = add_team("reporters");
    environment_ = add_environment(team_, "production");
    client_ = add_keyed_client(team_, environment_, "reporter");
  }

  // Builds an event that passes every check, so a test changes just the field it is about. With
  // the default time of 0 the event counts as having no time of its own and is stored under the
  // server's.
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

  // Each writer takes ownership of its evaluation logic, so this makes a fresh one per writer,
  // apart from call_evaluations_, which the call itself uses. Both work on the same pool.
  std::unique_ptr<logic::FeatureEvaluationLogic> evaluations() {
    return std::make_unique<logic::FeatureEvaluationLogic>(
        std::make_unique<db::FeatureEvaluationRepository>(pool_), std::nullopt);
  }

  // A call through a queue of `capacity` with the given waits.
  auto push(const rpc::IngestSender& queue, const cindral::PushEvaluationEventsRequest& request,
            rpc::EvaluationIngestWaits waits = {}) {
    // The queue and waits vary per call, while clients_ and duplicates_ belong to the fixture. A
    // batch remembered by one push is therefore recognised by a later one, even if that goes
    // through another queue.
    return rpc::push_evaluation_events(
        rpc::EvaluationIngest{.clients = clients_,
                              .evaluations = call_evaluations_,
                              .queue = queue,
                              .duplicates = duplicates_,
                              .waits = waits},
        request);
  }

  // Counts by feature key alone, so each scenario in a test needs a key of its own for its count
  // to mean anything.
  long stored_of(const std::string& key) {
    return count("SELECT COUNT(*) FROM feature_evaluations WHERE feature_key = $1", key);
  }

  Uuid team_;
  Uuid environment_;
  logic::SdkClientCache clients_{pool_, nullptr};
  logic::FeatureEvaluationLogic call_evaluations_{
      std::make_unique<db::FeatureEvaluationRepository>(pool_), std::nullopt};
  db::CreatedSdkClient client_;
  rpc::IngestDuplicateCache duplicates_;
};

// A queue whose writer stores what comes, as the server runs it.
class WrittenPushTest : public PushEvaluationEventsTest {
 protected:
  // The base setup runs first because it creates the client the pushed events name. The receiver
  // moves into the writer, and the sender sits in an optional so that teardown can destroy it
  // early.
  void SetUp() override {
    PushEvaluationEventsTest::SetUp();
    auto [sender, receiver] = rpc::make_ingest_queue(rpc::kIngestQueueCapacity);
    sender_.emplace(std::move(sender));
    writer_ = std::make_unique<rpc::EvaluationWriter>(std::move(receiver), evaluations());
  }
  // The sender goes before the drain, so the fixture can add no more work while the writer
  // finishes.
  void TearDown() override {
    sender_.reset();
    writer_->drain();
  }

  // Declaring push here hides the base overload with its queue and waits, which is why the call
  // inside names the base class.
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
  // Each row spoils one thing about otherwise valid credentials. The leading space in the "not a
  // UUID" row shows that the id is not trimmed before it is parsed.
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
    // The second event keeps valid credentials, so a refusal proves that the first event decides
    // for the whole batch.
    auto answer = push(batch({first, event("refused")}));
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), c.expected) << c.name;
  }
  EXPECT_EQ(stored_of("refused"), 0);

  // No events: answered without looking at any credential.
  auto empty = push(batch({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->accepted(), 0);
  // 36 is the length of a UUID in text form: 32 hex digits and four hyphens. Even an empty batch
  // gets an acknowledgement id.
  EXPECT_EQ(empty->ack_id().size(), 36u);
}

TEST_F(WrittenPushTest, StoresTheBatchOnceUnderTheFirstEventsClient) {
  testing::LogCapture logs;
  auto second = event("stored", 1'700'000'000'000);
  second.set_client_id("");  // later events' credentials are never checked
  second.set_client_secret("wrong");
  // A time PostgreSQL cannot store is replaced by the server's.
  auto far_future = event("stored", 185480451503999999);
  // The same request object is pushed three times below, since a resend has to carry identical
  // events to be recognised. Its events have, in order, no time, a time in November 2023 and a
  // time millions of years ahead.
  const auto request = batch({event("stored"), second, far_future});

  auto first_answer = push(request);
  ASSERT_TRUE(first_answer.has_value()) << first_answer.error().message;
  EXPECT_EQ(first_answer->accepted(), 3);
  auto again = push(request);
  ASSERT_TRUE(again.has_value());
  // A duplicate is answered like a success: accepted is the number of events in the request, not
  // of rows written by this call. The acknowledgement id is new for each call, so it cannot serve
  // to spot a resend.
  EXPECT_EQ(again->accepted(), 3);
  EXPECT_NE(again->ack_id(), first_answer->ack_id());
  EXPECT_TRUE(logs.contains(spdlog::level::debug,
                            "Skipping duplicate push_evaluation_events batch (3 events)"));

  EXPECT_EQ(stored_of("stored"), 3);
  // All three rows carry the first event's client, although the second event came with an empty id
  // and a wrong secret.
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_evaluations WHERE feature_key = 'stored' "
                  "AND client_id = $1 AND evaluation_success",
                  client_.client.id),
            3);
  // The 2023 event keeps its own time and falls outside the last hour, which leaves two of the
  // three rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_evaluations WHERE feature_key = 'stored' "
                  "AND evaluated_at > now() - interval '1 hour'"),
            2)
      << "the event without a time and the one beyond the storable dates got the server's";

  // Past the window the batch counts as new, and the events without a time of their own still
  // are not stored twice: their identity is the batch and their position in it.
  rpc::IngestDuplicateCache forgetful(rpc::kIngestDuplicateCapacity, 0s);
  // Calls the function directly because the fixture's push is tied to duplicates_, which still
  // remembers this batch. The zero-length window makes the cache forget at once, so the unchanged
  // count below must come from the events' identity in storage.
  auto later = rpc::push_evaluation_events(
      rpc::EvaluationIngest{.clients = clients_,
                            .evaluations = call_evaluations_,
                            .queue = *sender_,
                            .duplicates = forgetful,
                            .waits = {}},
      request);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(stored_of("stored"), 3);
}

TEST_F(WrittenPushTest, RefusesABatchNamingAnotherTeamsEnvironmentAsAWhole) {
  const Uuid other_team = add_team("others");
  // The foreign environment shares the name "production" with the client's own, so the name case
  // further down also shows in which team a name is looked up.
  const Uuid foreign = add_environment(other_team, "production");
  const Uuid staging = add_environment(team_, "staging");
  auto naming = [this](const std::string& key, const std::string& environment) {
    auto out = event(key);
    out.set_environment_id(environment);
    return out;
  };
  // Braces and upper case are spellings PostgreSQL also reads as the same UUID. A check that
  // compared plain text would let them through and the row would still point at the other team's
  // environment.
  std::string braced = "{" + foreign.to_string() + "}";
  std::string upper = foreign.to_string();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const RpcStatus refused{RpcCode::PermissionDenied,
                          "environment_id does not belong to the client's team"};
  // The foreign event stands alone, last and first in its batch, so the refusal cannot depend on
  // its position.
  const struct {
    const char* name;
    cindral::PushEvaluationEventsRequest request;
  } refusals[] = {
      {"another team's environment", batch({naming("foreign", foreign.to_string())})},
      {"own events, then a foreign one",
       batch({event("foreign"), naming("foreign", staging.to_string()),
              naming("foreign", foreign.to_string())})},
      {"in upper case", batch({event("foreign"), naming("foreign", upper)})},
      {"in braces", batch({naming("foreign", braced), event("foreign")})},
  };
  for (const auto& c : refusals) {
    auto answer = push(c.request);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), refused) << c.name;
  }
  // The client's own events in these batches use the same key, so zero also proves that they were
  // not stored alongside the refusal.
  EXPECT_EQ(stored_of("foreign"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_evaluations WHERE environment_ref_id = $1",
                  foreign),
            0);

  // The team's other environments, an id of no environment and a name are the client's to
  // report, as before.
  const Uuid nowhere = Uuid::v4();
  // Four events that divide into the three counts below: one for staging, one without a reference,
  // and two for the client's production environment.
  auto accepted = push(batch({naming("own", staging.to_string()),
                              naming("own", nowhere.to_string()), naming("own", "production"),
                              event("own")}));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_evaluations WHERE feature_key = 'own' "
                  "AND environment_ref_id = $1",
                  staging),
            1);
  // The random id matches no environment, so the event is stored with an empty reference instead
  // of being refused.
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_evaluations WHERE feature_key = 'own' "
                  "AND environment_ref_id IS NULL"),
            1);
  // One of the two gave the environment's id and the other just the name "production", which was
  // resolved within the client's team.
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_evaluations WHERE feature_key = 'own' "
                  "AND environment_ref_id = $1",
                  environment_),
            2);
}

TEST_F(PushEvaluationEventsTest, RefusesTheBatchBeyondTheQueuesBytesAndStoresTheQueuedOnes) {
  // The times lie one millisecond apart, so the 200 events differ from each other. Calling it
  // twice with one key gives equal batches, which the end of the test relies on.
  auto request_of = [this](const std::string& key) {
    cindral::PushEvaluationEventsRequest request;
    for (int i = 0; i < 200; ++i) {
      auto one = event(key, 1'700'000'000'000 + i);
      one.set_variant_value(R"({"colour": "blue", "sizes": [1, 2, 3, 4, 5, 6, 7, 8]})");
      *request.add_events() = one;
    }
    return request;
  };
  // Room for two such batches, not three.
  auto records = rpc::evaluation_records_of(request_of("probe"), client_.client.id, "f", quorvel::now());
  ASSERT_TRUE(records.has_value());
  // Measures a sample batch instead of assuming a size, so the limit follows the record layout. If
  // a batch came to 1000 bytes, the limit would be 2500: two batches take 2000, and a third would
  // need 3000.
  const std::size_t batch_bytes = rpc::estimated_job_bytes(*records);
  auto [sender, receiver] = rpc::make_ingest_queue(rpc::kIngestQueueCapacity, batch_bytes * 5 / 2);
  // The short wait for room lets the third call fail quickly, while the long wait for the writer
  // keeps the first two callers blocked until the writer is started below.
  const rpc::EvaluationIngestWaits waits{.queue_room = 100ms, .writer_ack = 30s};

  // Two callers wait for their acknowledgement while nothing is written yet.
  std::vector<std::thread> waiting;
  // Optional elements are separate objects, so two threads can each write their own. A plain
  // vector of bool packs its elements into shared bits, and the same writes would race.
  std::vector<std::optional<bool>> answered(2);
  // Each round waits until the queue reports the new job before going on, so both batches hold
  // their room by the time the third is tried. The index is captured by value because the loop
  // changes it while the thread may still be starting.
  for (int i = 0; i < 2; ++i) {
    waiting.emplace_back([&, i] {
      answered[i] = push(sender, request_of("queued-" + std::to_string(i)), waits).has_value();
    });
    while (sender.queued() < static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  auto refused = push(sender, request_of("beyond"), waits);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (RpcStatus{RpcCode::ResourceExhausted,
                                        "evaluation ingest queue is saturated; retry later"}));

  // The writer has to start before the joins, as the waiting threads return once it answers their
  // jobs or their 30 seconds run out.
  rpc::EvaluationWriter writer(std::move(receiver), evaluations());
  for (auto& thread : waiting) thread.join();
  EXPECT_EQ(answered, (std::vector<std::optional<bool>>{true, true}));
  EXPECT_EQ(stored_of("queued-0"), 200);
  EXPECT_EQ(stored_of("queued-1"), 200);
  EXPECT_EQ(stored_of("beyond"), 0);
  // Once written, the queue has room again.
  EXPECT_TRUE(push(sender, request_of("beyond"), waits).has_value());
  // These events equal the refused ones, so 200 rows also show that the refusal did not leave the
  // batch marked as a duplicate.
  EXPECT_EQ(stored_of("beyond"), 200);
}

TEST_F(PushEvaluationEventsTest, AnswersEachFailureOfTheQueueAndTheWriter) {
  testing::LogCapture logs;
  // One request serves every scenario here, all sharing duplicates_, so a failure that wrongly
  // marked it as stored would show in the scenarios after it.
  const auto request = batch({event("queued")});
  const rpc::EvaluationIngestWaits short_waits{.queue_room = 50ms, .writer_ack = 50ms};

  {  // Nobody writes: the first call waits out the writer, the next finds no room.
    // The receiver stays alive but unread, which keeps the channel open. The first job fills the
    // single slot and remains there after its caller gives up, and that is what makes the second
    // call run out of room.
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
    // Moving the receiver into a local that ends at once closes the channel while the sender lives
    // on. The push then fails as an internal error, not as a saturated queue that invites a retry.
    EXPECT_EQ(push(sender, request).error(),
              (RpcStatus{RpcCode::Internal, "failed to queue evaluation events"}));
    EXPECT_TRUE(logs.contains(spdlog::level::err,
                              "Failed to queue evaluation events: channel closed"));
  }
  {  // The writer takes the job and drops it unanswered, or answers a failure.
    auto [sender, receiver] = rpc::make_ingest_queue(1);
    // The writer needs its own thread because push blocks until its job is answered. The inner
    // braces destroy the first job together with its reply, and the second job gets an explicit
    // error, so the two pushes below must keep this order.
    std::thread writer([&receiver] {
      { auto dropped = receiver.pop(); }
      auto failed = receiver.pop();
      failed->reply.send(std::unexpected(std::string("Database error: boom")));
    });
    EXPECT_EQ(push(sender, request).error(),
              (RpcStatus{RpcCode::Internal, "failed to confirm persistence of evaluation events"}));
    // The writer's error text is passed on to the caller behind a fixed prefix.
    EXPECT_EQ(push(sender, request).error(),
              (RpcStatus{RpcCode::Internal,
                         "failed to persist evaluation events: Database error: boom"}));
    // The thread uses the receiver by reference, so it must be joined before this scope ends.
    writer.join();
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Async writer dropped persistence ack channel"));
  }
  // None of the failures marked the batch as stored: a retry is taken.
  auto [sender, receiver] = rpc::make_ingest_queue(1);
  rpc::EvaluationWriter writer(std::move(receiver), evaluations());
  auto retried = push(sender, request);
  ASSERT_TRUE(retried.has_value()) << retried.error().message;
  // Exactly one row: the earlier attempts reached no real writer, and the retry was not skipped as
  // a duplicate.
  EXPECT_EQ(stored_of("queued"), 1);
}

}  // namespace
}  // namespace quorvel::push_evaluation_events_test
