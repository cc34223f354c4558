// The evaluation writer: jobs stored one after another in queue order, failures answered with
// their text while the writer goes on, answers that nobody waits for any more, and the end of
// the writer: a closed queue is drained to the last job (or up to a deadline), a stop at once
// drops what waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/uuid.hpp"
#include "db/feature_evaluation_fixture.hpp"
#include "grpc/evaluation_writer.hpp"
#include "grpc/ingest_queue.hpp"
#include "logic/delivery/feature_evaluation.hpp"
#include "support/log_capture.hpp"

namespace quorvel::evaluation_writer_test {
namespace {

using namespace std::chrono;
using rpc::WriteAck;
using rpc::WriteAckReceiver;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::warn;

const Timestamp kNoon = Timestamp(sys_days(year(2026) / 5 / 4)) + hours(12);

class EvaluationWriterTest : public testing::FeatureEvaluationDatabaseTest {
 protected:
  void SetUp() override {
    const Uuid team = add_team("writers");
    client_ = add_sdk_client(team, add_environment(team, "production"), "writer client");
  }

  std::unique_ptr<logic::FeatureEvaluationLogic> evaluations() {
    return std::make_unique<logic::FeatureEvaluationLogic>(
        std::make_unique<db::FeatureEvaluationRepository>(pool_), std::nullopt);
  }

  // Events of flag `key` for the users named.
  std::vector<db::NewFeatureEvaluation> events(const std::string& key,
                                               const std::vector<std::string>& users) {
    std::vector<db::NewFeatureEvaluation> out;
    for (std::size_t i = 0; i < users.size(); ++i) {
      out.push_back(testing::reported_evaluation(key, "production", client_,
                                                 kNoon + milliseconds(i), users[i]));
    }
    return out;
  }

  // Queues a job and keeps the caller's side of its acknowledgement.
  WriteAckReceiver push(const rpc::IngestSender& sender,
                        std::vector<db::NewFeatureEvaluation> records) {
    auto [reply, receiver] = rpc::make_write_ack();
    rpc::EvaluationWriteJob job{.events = std::move(records), .reply = std::move(reply)};
    EXPECT_EQ(sender.try_push(job), rpc::PushResult::Queued);
    return std::move(receiver);
  }

  static WriteAckReceiver::Outcome await(WriteAckReceiver& ack) { return ack.wait_for(10s); }

  long stored_of(const std::string& key) {
    return count("SELECT COUNT(*) FROM feature_evaluations WHERE feature_key = $1", key);
  }

  // The messages of the writer's debug and error records, in the order written.
  static std::vector<std::string> job_records(const testing::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& record : logs.records()) {
      if (record.target != "cindral_backend::grpc") continue;
      if (record.message.starts_with("Async writer")) out.push_back(record.message);
    }
    return out;
  }

  Uuid client_;
};

TEST_F(EvaluationWriterTest, WritesJobsInQueueOrderAndAnswersEach) {
  testing::LogCapture logs;
  auto [sender, receiver] = rpc::make_ingest_queue(rpc::kIngestQueueCapacity);
  // Queued before the writer starts, so the order is the queue's alone. The second job repeats
  // one event of the first: it is written after the first has finished, so it finds it stored.
  auto first = push(sender, events("first", {"ann", "bob"}));
  auto second = push(sender, events("first", {"ann", "cyd", "dan"}));
  auto empty = push(sender, {});
  rpc::EvaluationWriter writer(std::move(receiver), evaluations());

  for (auto* ack : {&first, &second, &empty}) {
    EXPECT_EQ(await(*ack), WriteAckReceiver::Outcome(WriteAck{}));
  }
  EXPECT_EQ(stored_of("first"), 4);
  EXPECT_EQ(job_records(logs),
            (std::vector<std::string>{"Async writer stored 2 evaluations (received 2)",
                                      "Async writer stored 2 evaluations (received 3)",
                                      "Async writer stored 0 evaluations (received 0)"}));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Starting async evaluation writer task"));
}

TEST_F(EvaluationWriterTest, FailedJobIsAnsweredWithItsTextAndTheWriterGoesOn) {
  testing::LogCapture logs;
  auto [sender, receiver] = rpc::make_ingest_queue(rpc::kIngestQueueCapacity);
  auto bad_key = events("good", {"ann", "bob"});
  bad_key[1].feature_key.clear();
  auto bad_environment = events("good", {"cyd"});
  bad_environment[0].environment_id.clear();

  struct Case {
    const char* name;
    WriteAckReceiver ack;
    WriteAck expected;
    const char* log;
  };
  std::vector<Case> cases;
  cases.push_back({"empty flag key", push(sender, std::move(bad_key)),
                   std::unexpected(std::string("Invalid input: Feature key cannot be empty")),
                   "Async writer failed to store 2 evaluations: Invalid input: Feature key "
                   "cannot be empty"});
  cases.push_back({"empty environment", push(sender, std::move(bad_environment)),
                   std::unexpected(std::string("Invalid input: Environment ID cannot be empty")),
                   "Async writer failed to store 1 evaluations: Invalid input: Environment ID "
                   "cannot be empty"});
  // PostgreSQL refuses a NUL character inside a JSON value. The caller learns that the
  // database failed, never what it said (the text may quote the stored values).
  auto database_refused = events("good", {"eve"});
  database_refused[0].evaluation_value = std::string("a\0b", 3);
  cases.push_back({"database failure", push(sender, std::move(database_refused)),
                   std::unexpected(std::string("Database error occurred")), nullptr});
  cases.push_back({"the next job", push(sender, events("after", {"dan"})), WriteAck{},
                   "Async writer stored 1 evaluations (received 1)"});
  rpc::EvaluationWriter writer(std::move(receiver), evaluations());

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(await(c.ack), WriteAckReceiver::Outcome(c.expected));
    if (c.log != nullptr) {
      EXPECT_TRUE(logs.contains(c.expected ? debug : err, c.log));
    }
  }
  // The log keeps what the database said.
  const auto records = job_records(logs);
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const std::string& message) {
    return message.starts_with("Async writer failed to store 1 evaluations: Database error: ") &&
           message.find("Unicode") != std::string::npos;
  })) << ::testing::PrintToString(records);
  EXPECT_EQ(stored_of("good"), 0) << "a refused job stores none of its records";
  EXPECT_EQ(stored_of("after"), 1);
}

TEST_F(EvaluationWriterTest, JobWhoseCallerStoppedWaitingIsStillWritten) {
  testing::LogCapture logs;
  auto [sender, receiver] = rpc::make_ingest_queue(rpc::kIngestQueueCapacity);
  { auto given_up = push(sender, events("abandoned", {"ann"})); }
  auto marker = push(sender, events("marker", {"bob"}));
  rpc::EvaluationWriter writer(std::move(receiver), evaluations());

  EXPECT_EQ(await(marker), WriteAckReceiver::Outcome(WriteAck{}));
  EXPECT_EQ(stored_of("abandoned"), 1);
  EXPECT_EQ(logs.count("Async evaluation write completed after caller stopped waiting"), 1u);
}

TEST_F(EvaluationWriterTest, ClosedQueueIsDrainedBeforeTheWriterEnds) {
  testing::LogCapture logs;
  auto [sender, receiver] = rpc::make_ingest_queue(rpc::kIngestQueueCapacity);
  std::vector<WriteAckReceiver> acks;
  for (int i = 0; i < 20; ++i) {
    acks.push_back(push(sender, events("drained", {"user-" + std::to_string(i)})));
  }
  rpc::EvaluationWriter writer(std::move(receiver), evaluations());
  { auto gone = std::move(sender); }
  writer.drain();

  EXPECT_EQ(stored_of("drained"), 20);
  for (auto& ack : acks) EXPECT_EQ(ack.wait_for(0s), WriteAckReceiver::Outcome(WriteAck{}));
  EXPECT_EQ(logs.count("Evaluation writer task shutting down"), 1u);
  EXPECT_TRUE(logs.contains(warn, "Evaluation writer task shutting down"));
}

TEST_F(EvaluationWriterTest, DrainAtADeadlineDropsOnlyWhatWasNeverAcknowledged) {
  testing::LogCapture logs;
  auto [sender, receiver] = rpc::make_ingest_queue(rpc::kIngestQueueCapacity);
  // More than the writer stores in the time given: 200 jobs of 1,000 events each.
  constexpr int kJobs = 200;
  std::vector<WriteAckReceiver> acks;
  for (int job = 0; job < kJobs; ++job) {
    std::vector<std::string> users;
    for (int i = 0; i < 1000; ++i) users.push_back(std::to_string(job) + "-" + std::to_string(i));
    acks.push_back(push(sender, events("deadline", users)));
  }
  rpc::EvaluationWriter writer(std::move(receiver), evaluations());
  { auto gone = std::move(sender); }

  const auto started = steady_clock::now();
  writer.drain_until(started + milliseconds(300));
  // The deadline and at most the job in progress.
  EXPECT_LT(steady_clock::now() - started, seconds(5));

  long acknowledged = 0;
  long dropped = 0;
  for (auto& ack : acks) {
    const auto outcome = ack.wait_for(0s);
    if (outcome == WriteAckReceiver::Outcome(WriteAck{})) {
      acknowledged += 1000;
    } else {
      EXPECT_TRUE(std::holds_alternative<rpc::ack::Closed>(outcome));
      ++dropped;
    }
  }
  EXPECT_GT(dropped, 0) << "the writer stored everything within the deadline";
  EXPECT_EQ(stored_of("deadline"), acknowledged) << "stored exactly what was acknowledged";
  EXPECT_TRUE(logs.contains(warn,
                            "Evaluation writer stopped at the stop deadline; " +
                                std::to_string(dropped) +
                                " queued evaluation jobs were dropped unwritten (none had been "
                                "acknowledged)"));
}

TEST_F(EvaluationWriterTest, StopAtOnceDropsWhatIsStillQueued) {
  auto [sender, receiver] = rpc::make_ingest_queue(rpc::kIngestQueueCapacity);
  auto queued = push(sender, events("dropped", {"ann"}));
  {
    // Abandoned before it takes anything: the queued job is dropped unwritten.
    auto abandon = receiver.abandon_handle();
    abandon();
    rpc::EvaluationWriter writer(std::move(receiver), evaluations());
    writer.stop_now();
  }
  EXPECT_TRUE(std::holds_alternative<rpc::ack::Closed>(queued.wait_for(0s)));
  EXPECT_EQ(stored_of("dropped"), 0);
}

}  // namespace
}  // namespace quorvel::evaluation_writer_test
