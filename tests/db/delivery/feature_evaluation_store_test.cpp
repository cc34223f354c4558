// Storing reported evaluations: single and batch writes that keep each event once by its
// fingerprint, batches that land whole or not at all, the environment reference the table
// derives, and the recording service that checks, stores and announces.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "core/uuid.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "db/feature_evaluation_fixture.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/delivery/feature_evaluation.hpp"
#include "startup/wiring.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_evaluation_store_test {
namespace {

using namespace std::chrono;
using db::FeatureEvaluationRecord;
using db::NewFeatureEvaluation;
using logic::FeatureEvaluationError;
using testing::reported_evaluation;

// A fixed instant instead of the current time, so two calls with the same arguments report the
// same event and a repeat can be provoked at will.
const Timestamp kNoon = Timestamp(sys_days(year(2026) / 3 / 10)) + hours(12);

// `n` distinct events told apart by their user, "user-0" to "user-<n-1>".
std::vector<NewFeatureEvaluation> numbered_events(std::size_t n, const Uuid& client) {
  std::vector<NewFeatureEvaluation> events;
  events.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The time moves along with the user: event 2 is "user-2" at noon plus 2 ms. Index and user
    // stay in step, which lets the tests work out the expected users from positions in the batch.
    events.push_back(testing::reported_evaluation(
        "checkout", "production", client, kNoon + milliseconds(i), "user-" + std::to_string(i)));
  }
  return events;
}

// Keeps the order of the records, so comparing the result with a list checks the order as well as
// the content. A record without a user shows as "-", which no numbered event produces.
std::vector<std::string> users_of(const std::vector<FeatureEvaluationRecord>& records) {
  std::vector<std::string> users;
  for (const auto& record : records) users.push_back(record.user_context.value_or("-"));
  return users;
}

// Takes what has arrived without waiting and stops at the first answer that is not an event, so it
// belongs after the calls that send have returned. What it takes is gone from the receiver: a
// second call gives only later events.
std::vector<logic::FeatureEvaluationEvent> drain(logic::EvaluationEvents::Receiver& receiver) {
  std::vector<logic::FeatureEvaluationEvent> events;
  for (;;) {
    auto got = receiver.try_recv();
    auto* event = std::get_if<logic::FeatureEvaluationEvent>(&got);
    if (event == nullptr) break;
    // Copied, because `event` points into `got`, which ends with this round of the loop.
    events.push_back(*event);
  }
  return events;
}

class FeatureEvaluationStoreTest : public testing::FeatureEvaluationDatabaseTest {
 protected:
  // Members are initialised in the order they are declared and each needs the ones above it: the
  // environment belongs to the team, the client to both.
  Uuid team_ = add_team("payments");
  Uuid environment_ = add_environment(team_, "production");
  Uuid client_ = add_sdk_client(team_, environment_, "web");
};

TEST_F(FeatureEvaluationStoreTest, ASingleWriteStoresEveryFieldAndARepeatAnswersTheStoredRow) {
  // The fraction is finer than a millisecond, so comparing the stored time with the sent one also
  // shows that microseconds survive the table.
  NewFeatureEvaluation evaluation = reported_evaluation("checkout", "production", client_,
                                                        kNoon + microseconds(123456), "user-1");
  // The result is false while the prior assignment is true, so two swapped columns would show in
  // the checks below.
  evaluation.evaluation_result = false;
  evaluation.evaluation_context = nlohmann::json::parse(R"({"plan":"pro","seats":[1,2]})");
  evaluation.prior_assignment = true;
  evaluation.evaluation_value = nlohmann::json::parse(R"({"colour":"blue"})");
  evaluation.variant = "blue";
  evaluation.source = "bulk";

  auto stored = store_.insert_evaluation(evaluation);
  ASSERT_TRUE(stored) << stored.error().debug();
  EXPECT_EQ(stored->feature_key, "checkout");
  EXPECT_EQ(stored->environment_id, "production");
  EXPECT_EQ(stored->client_id, client_);
  EXPECT_EQ(stored->evaluated_at, evaluation.evaluated_at);
  EXPECT_FALSE(stored->evaluation_result);
  EXPECT_EQ(stored->evaluation_context, evaluation.evaluation_context);
  EXPECT_EQ(stored->user_context, "user-1");
  EXPECT_TRUE(stored->prior_assignment);
  EXPECT_TRUE(stored->evaluation_success);
  EXPECT_EQ(stored->evaluation_value, evaluation.evaluation_value);
  EXPECT_EQ(stored->variant, "blue");
  // The fingerprint is computed from the event alone, before any row id exists, so the test can
  // recompute it from what it sent.
  EXPECT_EQ(stored->ingest_fingerprint, db::compute_ingest_fingerprint(evaluation));
  EXPECT_EQ(stored->source, "bulk");

  // Only the source differs: the same event, answered from the stored row, which keeps its
  // own source; the lookup does not read the column.
  evaluation.source = "single";
  auto again = store_.insert_evaluation(evaluation);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again->id, stored->id);
  EXPECT_EQ(again->created_at, stored->created_at);
  EXPECT_EQ(again->source, std::nullopt);
  // One row after two writes: the second call answered with the first row's id and creation time
  // instead of adding its own.
  EXPECT_EQ(stored_evaluations(), 1);
  EXPECT_EQ(scalar("SELECT source FROM feature_evaluations"), "bulk");

  // An absent JSON value is SQL NULL, a JSON null is stored as such.
  NewFeatureEvaluation nulls = reported_evaluation("checkout", "production", client_, kNoon);
  // A default-constructed json is a JSON null, which is a value; the context of this event is left
  // absent. The two have to read back differently.
  nulls.evaluation_value = nlohmann::json();
  auto with_nulls = store_.insert_evaluation(nulls);
  ASSERT_TRUE(with_nulls) << with_nulls.error().debug();
  EXPECT_EQ(with_nulls->evaluation_context, std::nullopt);
  EXPECT_EQ(with_nulls->evaluation_value, nlohmann::json());
  EXPECT_EQ(with_nulls->source, std::nullopt);
}

TEST_F(FeatureEvaluationStoreTest, BatchesStoreEachEventOnceAndAnswerOnlyWhatTheyInserted) {
  // No events is a success with nothing inserted, not an error.
  auto empty = store_.insert_evaluations_batch({});
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_TRUE(empty->empty());

  // Three statements (1000, 1000, 500). Five events are stored beforehand, one is repeated
  // inside the batch and falls into another chunk than its first copy.
  std::vector<NewFeatureEvaluation> batch = numbered_events(2500, client_);
  // Position 2400 lies in the third statement (2000 to 2499), its first copy in the first (0 to
  // 999), so the repeat has to be recognised across statements. "user-2400" no longer occurs in
  // the batch.
  batch[2400] = batch[10];
  // The positions sit at the edges of the chunks: first and last of the first two, and the very
  // last event of the third.
  const std::set<std::size_t> stored_before = {0, 999, 1000, 1999, 2499};
  for (std::size_t i : stored_before) ASSERT_TRUE(store_.insert_evaluation(batch[i]));

  auto inserted = store_.insert_evaluations_batch(batch);
  ASSERT_TRUE(inserted) << inserted.error().debug();
  // What the batch should answer, in input order: 2500 events less the 5 stored beforehand and the
  // 1 repeat, so 2494 users. "user-10" is expected once, at its first position.
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!stored_before.contains(i) && i != 2400) expected.push_back("user-" + std::to_string(i));
  }
  EXPECT_EQ(users_of(*inserted), expected);
  // The 5 rows from before and the 2494 inserted ones.
  EXPECT_EQ(stored_evaluations(), 2499);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT ingest_fingerprint) FROM feature_evaluations"), 2499);
  for (const auto& record : *inserted) ASSERT_EQ(record.source, std::nullopt);

  // Unlike the single write, which answers a repeat with the stored row, a batch leaves repeats
  // out of its answer. With every event known, the answer is an empty success.
  auto repeated = store_.insert_evaluations_batch(batch);
  ASSERT_TRUE(repeated) << repeated.error().debug();
  EXPECT_TRUE(repeated->empty());
  EXPECT_EQ(stored_evaluations(), 2499);
}

TEST_F(FeatureEvaluationStoreTest, ABatchTheDatabaseRefusesLeavesNothingStored) {
  struct Case {
    const char* name;
    // A plain function pointer suffices, since the lambdas below capture nothing and convert to
    // it.
    void (*spoil)(NewFeatureEvaluation&);
  };
  const Case cases[] = {
      {"variant of 101 characters",
       [](NewFeatureEvaluation& e) { e.variant = std::string(101, 'v'); }},
      {"unknown source", [](NewFeatureEvaluation& e) { e.source = "edge"; }},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so only one thing is wrong with it at a time.
    std::vector<NewFeatureEvaluation> batch = numbered_events(1500, client_);
    c.spoil(batch[1200]);  // in the second chunk: the first alone would be a valid statement
    auto outcome = store_.insert_evaluations_batch(batch);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().kind(), ErrorKind::DatabaseError) << c.name;
    // Zero also covers positions 0 to 999, whose statement was valid by itself: the failure in the
    // second chunk takes the first one back with it. It also gives the next case an empty table to
    // start from.
    EXPECT_EQ(stored_evaluations(), 0) << c.name;
  }

  // The table counts characters: 100 two-byte letters fit.
  std::string long_variant;
  // The result is 200 bytes long, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 100; ++i) long_variant += "\xc3\xa9";
  std::vector<NewFeatureEvaluation> batch = numbered_events(2, client_);
  batch[1].variant = long_variant;
  batch[1].source = "single";
  auto stored = store_.insert_evaluations_batch(batch);
  ASSERT_TRUE(stored) << stored.error().debug();
  // The size is asserted before indexing, and the index relies on the answer keeping the order of
  // the batch: only event 1 carries the variant and the source.
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[1].variant, long_variant);
  EXPECT_EQ((*stored)[1].source, "single");
}

TEST_F(FeatureEvaluationStoreTest, TwoWritersOfTheSameEventsStoreAndAnswerEachOnce) {
  // Both threads only read the batch, and each writes to its own slot of the two arrays, so none
  // of this needs a lock.
  const std::vector<NewFeatureEvaluation> batch = numbered_events(300, client_);
  std::size_t answered[2] = {0, 0};
  bool ok[2] = {false, false};
  {
    // Leaving this inner block destroys the vector, and a jthread joins when destroyed. The
    // results are therefore read only after both writers have finished.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 2; ++w) {
      // `w` is copied because the loop changes it while the threads run; everything else captured
      // outlives them.
      writers.emplace_back([&, w] {
        auto inserted = store_.insert_evaluations_batch(batch);
        ok[w] = inserted.has_value();
        if (inserted) answered[w] = inserted->size();
      });
    }
  }
  EXPECT_TRUE(ok[0] && ok[1]);
  // How the events divide between the writers depends on timing, 300 and 0 or 180 and 120 being
  // equally right. The sum shows that no event was answered twice or by neither.
  EXPECT_EQ(answered[0] + answered[1], 300u);
  EXPECT_EQ(stored_evaluations(), 300);
}

TEST_F(FeatureEvaluationStoreTest, TheEnvironmentReferenceComesFromTheTextOrTheClient) {
  const Uuid staging = add_environment(team_, "staging");
  const Uuid gone_client = Uuid::v4();  // no such client
  std::string upper = staging.to_string();
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  // Digits and hyphens stay as they are.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string environment;
    Uuid client;
    // No value means the column is expected to be SQL NULL.
    std::optional<Uuid> reference;
  };
  const Case cases[] = {
      {"production", client_, environment_},    // a name: the client's environment
      {staging.to_string(), client_, staging},  // a UUID wins over the client's
      {upper, client_, staging},                // in any letter case
      {"production", gone_client, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto stored = store_.insert_evaluation(
        reported_evaluation("checkout", c.environment, c.client, kNoon + seconds(i)));
    ASSERT_TRUE(stored) << stored.error().debug();
    // The reported text is kept as it came, upper-case letters included; only the reference beside
    // it is derived.
    EXPECT_EQ(stored->environment_id, c.environment);
    // The reference is read straight from the table. In the last case a name has only the client
    // to go by and that client does not exist, so the row is stored without a reference.
    EXPECT_EQ(
        scalar("SELECT environment_ref_id FROM feature_evaluations WHERE id = $1", stored->id),
        c.reference ? c.reference->to_string() : "NULL")
        << "case " << i;
  }
}

// --- The recording service -------------------------------------------------------------------

class FeatureEvaluationRecordingTest : public FeatureEvaluationStoreTest {
 protected:
  // The order of these three matters: the listener and the sender both come from the channel, so
  // it is built first and destroyed last. Subscribing ahead of the service lets the listener hear
  // everything the service sends.
  logic::EvaluationEvents channel_{logic::kEvaluationEventsCapacity};
  logic::EvaluationEvents::Receiver listener_ = channel_.subscribe();
  // The service gets what rebind() returns, while the tests go on writing and counting through the
  // fixture; both reach the same database.
  logic::FeatureEvaluationLogic service_{store_.rebind(), channel_.sender()};
};

TEST_F(FeatureEvaluationRecordingTest, OneEvaluationIsStoredAsASuccessAndAnnouncedEachTime) {
  auto first =
      service_.record_evaluation("checkout", "production", client_, kNoon, false,
                                 nlohmann::json::parse(R"({"tier":"gold"})"), "user-1", true);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->evaluation_result);
  EXPECT_TRUE(first->evaluation_success);
  // The caller passes neither a value nor a success flag. The service derives the value from the
  // result, false becoming a JSON false, and marks the evaluation as successful.
  EXPECT_EQ(first->evaluation_value, nlohmann::json(false));
  EXPECT_EQ(first->variant, std::nullopt);
  EXPECT_EQ(first->source, std::nullopt);

  // The same arguments again: the store recognises the event and the service hands back the row it
  // already has.
  auto second =
      service_.record_evaluation("checkout", "production", client_, kNoon, false,
                                 nlohmann::json::parse(R"({"tier":"gold"})"), "user-1", true);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(stored_evaluations(), 1);

  const auto events = drain(listener_);
  // One row but two events: recording a single evaluation announces it even when it was already
  // stored. The batch form differs, announcing only new rows.
  ASSERT_EQ(events.size(), 2u);
  // The event id names the announcement, so it is new each time and is not the id of the row.
  EXPECT_NE(events[0].event_id, events[1].event_id);
  EXPECT_NE(events[0].event_id, first->id);
  for (const auto& event : events) {
    EXPECT_EQ(event.feature_key, "checkout");
    EXPECT_EQ(event.environment_id, "production");
    EXPECT_EQ(event.client_id, client_);
    EXPECT_EQ(event.evaluated_at, kNoon);
    EXPECT_FALSE(event.evaluation_result);
    EXPECT_TRUE(event.prior_assignment);
    EXPECT_EQ(event.user_context, "user-1");
  }
}

TEST_F(FeatureEvaluationRecordingTest, EmptyKeysAreRefusedBeforeAnythingIsStored) {
  struct Case {
    std::string key;
    std::string environment;
    std::string refusal;  // empty: stored
  };
  // With both texts empty the key is the one reported, so it is checked before the environment.
  const Case cases[] = {
      {"", "", "Feature key cannot be empty"},
      {"checkout", "", "Environment ID cannot be empty"},
      {"checkout", " ", ""},  // blanks are content
  };
  for (const Case& c : cases) {
    auto outcome = service_.record_evaluation(c.key, c.environment, client_, kNoon, true,
                                              std::nullopt, std::nullopt, false);
    if (c.refusal.empty()) {
      EXPECT_TRUE(outcome) << outcome.error().message();
    } else {
      // Must end the test on failure, because the next line reads an error that would not be
      // there.
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), FeatureEvaluationError::invalid_input(c.refusal));
    }
  }
  // Only the blank environment got through, so there is one row and one announcement for three
  // calls.
  EXPECT_EQ(stored_evaluations(), 1);
  EXPECT_EQ(drain(listener_).size(), 1u);
}

TEST_F(FeatureEvaluationRecordingTest, OneBadEventRefusesItsWholeBatchUnstoredAndUnannounced) {
  struct Case {
    // Position 1 is in the first chunk of 1000, positions 1200 and 1499 are in the second, where a
    // check made chunk by chunk would come too late for the first.
    std::size_t position;
    void (*spoil)(NewFeatureEvaluation&);
    std::string refusal;
  };
  const Case cases[] = {
      {1, [](NewFeatureEvaluation& e) { e.environment_id.clear(); },
       "Environment ID cannot be empty"},
      {1200, [](NewFeatureEvaluation& e) { e.feature_key.clear(); }, "Feature key cannot be empty"},
      {1200, [](NewFeatureEvaluation& e) { e.variant = std::string(101, 'v'); },
       "Variant cannot be longer than 100 characters"},
      {1499, [](NewFeatureEvaluation& e) { e.source = "edge"; },
       "Source must be 'single' or 'bulk'"},
  };
  for (const Case& c : cases) {
    std::vector<NewFeatureEvaluation> batch = numbered_events(1500, client_);
    c.spoil(batch[c.position]);
    // The batch is given away here, which is why each round builds its own.
    auto outcome = service_.record_evaluations(std::move(batch));
    ASSERT_FALSE(outcome) << c.refusal;
    // Written directly to the store, the long variant and the unknown source come back as database
    // errors. The service finds them first and answers invalid input with a text of its own.
    EXPECT_EQ(outcome.error(), FeatureEvaluationError::invalid_input(c.refusal));
  }
  // The first failing event decides: an empty key after an empty environment is not reported.
  std::vector<NewFeatureEvaluation> both = numbered_events(3, client_);
  // Event 1 lacks what is checked second and event 2 what is checked first, so the position of the
  // event has to win over the order of the checks within one.
  both[1].environment_id.clear();
  both[2].feature_key.clear();
  auto outcome = service_.record_evaluations(std::move(both));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().detail(), "Environment ID cannot be empty");

  // Holds for all five refused batches together, as nothing is cleared between them.
  EXPECT_EQ(stored_evaluations(), 0);
  EXPECT_TRUE(drain(listener_).empty());
}

TEST_F(FeatureEvaluationRecordingTest, AFailingStatementLeavesTheWholeBatchUnstored) {
  // What no check foresees (here a NUL byte, which the database cannot hold) fails the batch as
  // a database error; the chunk before it is not left behind unannounced.
  std::vector<NewFeatureEvaluation> batch = numbered_events(1500, client_);
  // The length is given because construction from the bare text would stop at the NUL and leave
  // just "a". Position 1400 puts the failure in the second chunk.
  batch[1400].user_context = std::string("a\0b", 3);
  auto outcome = service_.record_evaluations(std::move(batch));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), FeatureEvaluationError::Kind::Database);
  // Only the prefix is compared; the rest is whatever the database reports.
  EXPECT_TRUE(outcome.error().message().starts_with("Database error: "))
      << outcome.error().message();
  EXPECT_EQ(stored_evaluations(), 0);
  EXPECT_TRUE(drain(listener_).empty());
}

TEST_F(FeatureEvaluationRecordingTest, ABatchAnnouncesOnlyWhatItStoredInTheOrderStored) {
  auto none = service_.record_evaluations({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  std::vector<NewFeatureEvaluation> batch = numbered_events(3, client_);
  // Written past the service, so "user-1" is in the table without having been announced.
  ASSERT_TRUE(store_.insert_evaluation(batch[1]));
  // Passed as a copy, since the last check still reads the batch.
  auto stored = service_.record_evaluations(batch);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(users_of(*stored), (std::vector<std::string>{"user-0", "user-2"}));

  const auto events = drain(listener_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].user_context, "user-0");
  EXPECT_EQ(events[1].user_context, "user-2");
  // Ties the second announcement to batch position 2, so the skipped event has not shifted the
  // times against the users.
  EXPECT_EQ(events[1].evaluated_at, batch[2].evaluated_at);
}

TEST_F(FeatureEvaluationRecordingTest, WithoutListenersOrSenderEverythingIsStillStored) {
  // A channel of its own that nobody subscribes to; the fixture's listener hangs on another one
  // and should stay empty.
  logic::EvaluationEvents unheard{logic::kEvaluationEventsCapacity};
  logic::FeatureEvaluationLogic to_nobody(store_.rebind(), unheard.sender());
  // No sender at all, as opposed to a sender without listeners: both must record as usual.
  logic::FeatureEvaluationLogic without_sender(store_.rebind(), std::nullopt);

  auto first = to_nobody.record_evaluations(numbered_events(4, client_));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 4u);
  // A rebound service has to keep working without a sender too. The temporary it returns lives
  // until the end of this statement, long enough for the call.
  auto rebound = without_sender.rebind()->record_evaluation(
      "search", "production", client_, kNoon, true, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(rebound) << rebound.error().message();
  // Four from the batch and one from the single call.
  EXPECT_EQ(stored_evaluations(), 5);
  EXPECT_TRUE(drain(listener_).empty());
}

// Built on the store's fixture, because the service and the channel under test come from the
// wiring here.
TEST_F(FeatureEvaluationStoreTest, StartUpWiresTheServiceToTheProcessChannel) {
  auto wiring = startup::wire_repositories(std::make_shared<const config::Config>(), pool_);
  // This call comes before any use of `wiring.evaluation`, which the lines below dereference.
  startup::wire_evaluation(wiring);
  const auto& service = wiring.evaluation->feature_evaluations;
  ASSERT_NE(service, nullptr);
  // Subscribed before the first write, so that all three events can reach it.
  auto listener = wiring.evaluation->evaluation_events.subscribe();

  auto stored = service->record_evaluations(numbered_events(2, client_));
  ASSERT_TRUE(stored) << stored.error().message();
  // The rebound service must send to the same channel as the one it came from: its event arrives
  // third, after the two of the batch.
  auto rebound = service->rebind()->record_evaluation("search", "production", client_, kNoon, true,
                                                      std::nullopt, "user-9", false);
  ASSERT_TRUE(rebound) << rebound.error().message();
  EXPECT_EQ(users_of(*stored), (std::vector<std::string>{"user-0", "user-1"}));
  const auto events = drain(listener);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].user_context, "user-9");
}

}  // namespace
}  // namespace quorvel::feature_evaluation_store_test
