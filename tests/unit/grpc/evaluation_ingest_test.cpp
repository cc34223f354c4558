// Reported evaluation batches before they reach the writer: the batch fingerprint and what it
// ignores, the cache of batches stored lately, which reported times are used, and the records
// the events become.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "crypto/hash.hpp"
#include "grpc/push_evaluation_events.hpp"
#include "support/log_capture.hpp"

namespace quorvel::evaluation_ingest_test {
namespace {

using namespace std::chrono_literals;
using rpc::IngestDuplicateCache;

// Source, prior assignment and context stay at their protobuf defaults. The variant value is JSON
// text, quotes included, so it parses to the string blue.
cindral::FeatureEvaluationEvent event_of(const std::string& key) {
  cindral::FeatureEvaluationEvent event;
  event.set_feature_key(key);
  event.set_environment_id("11111111-2222-3333-4444-555555555555");
  event.set_client_id("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  event.set_client_secret("secret");
  event.set_evaluation_result(true);
  event.set_user_context("user-1");
  event.set_evaluated_at_unix_ms(1'700'000'000'000);
  event.set_variant("blue");
  event.set_variant_value("\"blue\"");
  return event;
}

// Entries are appended to a repeated field with no check for the key, so one key can be sent
// twice; the tests of "the last one wins" depend on that.
void add_context(cindral::FeatureEvaluationEvent& event, const std::string& key,
                 const std::string& value) {
  auto* entry = event.add_evaluation_context();
  entry->set_key(key);
  entry->set_value(value);
}

// Events are copied in the order given. That order matters: it enters the fingerprint, and an
// event's position ends up in its dedupe key.
cindral::PushEvaluationEventsRequest batch_of(
    std::initializer_list<cindral::FeatureEvaluationEvent> events) {
  cindral::PushEvaluationEventsRequest request;
  for (const auto& event : events) *request.add_events() = event;
  return request;
}

// ASSERT cannot be used in a function that returns a value, so a missing fingerprint is recorded
// as a failure and an empty text stands in for it.
std::string fingerprint(const cindral::PushEvaluationEventsRequest& request) {
  auto text = rpc::evaluation_batch_fingerprint(request);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(EvaluationBatchFingerprint, IsTheDigestOfTheCanonicalText) {
  auto event = event_of("caf\xc3\xa9/\"x\"");
  event.set_user_context("tab\there\x01 back\\slash");
  // Sent as zone=b, country=NL, zone=a, the context becomes {"country":"NL","zone":"a"}: keys
  // sorted, and the later value of a repeated key kept.
  add_context(event, "zone", "b");
  add_context(event, "country", "NL");
  add_context(event, "zone", "a");
  event.set_variant_value("");
  // These are raw string literals, so each backslash is a character of the expected text. Field
  // order, the lack of spaces and the fields written at their default value (prior_assignment, the
  // empty variant_value) all enter the digest; changing any of them changes every fingerprint.
  const std::string expected_text =
      R"([{"feature_key":"café/\"x\"","environment_id":"11111111-2222-3333-4444-555555555555",)"
      R"("client_id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","client_secret":"secret",)"
      R"("evaluation_result":true,"evaluation_context":{"country":"NL","zone":"a"},)"
      R"("user_context":"tab\there\u0001 back\\slash","evaluated_at_unix_ms":1700000000000,)"
      R"("prior_assignment":false,"variant":"blue","variant_value":""}])";
  EXPECT_EQ(fingerprint(batch_of({event})), crypto::sha256_hex(expected_text));
}

TEST(EvaluationBatchFingerprint, IgnoresContextOrderAndSourceOnly) {
  auto base = event_of("checkout");
  add_context(base, "a", "1");
  add_context(base, "b", "2");
  const std::string reference = fingerprint(batch_of({base, event_of("search")}));

  auto reordered = event_of("checkout");
  add_context(reordered, "b", "2");
  add_context(reordered, "a", "1");
  EXPECT_EQ(fingerprint(batch_of({reordered, event_of("search")})), reference);

  // The source is the one field of the event that may differ without changing the fingerprint.
  auto bulk = base;
  bulk.set_source(cindral::EVALUATION_SOURCE_BULK);
  EXPECT_EQ(fingerprint(batch_of({bulk, event_of("search")})), reference);

  // The lambdas capture nothing, so they convert to this plain function pointer, which also fixes
  // the type of their auto parameter.
  struct Change {
    const char* name;
    void (*apply)(cindral::FeatureEvaluationEvent&);
  };
  const Change changes[] = {
      {"flag key", [](auto& e) { e.set_feature_key("checkout2"); }},
      {"environment", [](auto& e) { e.set_environment_id("other"); }},
      {"client id", [](auto& e) { e.set_client_id(""); }},
      {"client secret", [](auto& e) { e.set_client_secret("secret2"); }},
      {"result", [](auto& e) { e.set_evaluation_result(false); }},
      {"context value", [](auto& e) { e.mutable_evaluation_context(0)->set_value("9"); }},
      {"user", [](auto& e) { e.set_user_context("user-2"); }},
      {"time", [](auto& e) { e.set_evaluated_at_unix_ms(1); }},
      {"prior assignment", [](auto& e) { e.set_prior_assignment(true); }},
      {"variant", [](auto& e) { e.set_variant(""); }},
      {"variant value", [](auto& e) { e.set_variant_value("\"red\""); }},
  };
  for (const auto& change : changes) {
    // A fresh copy of the base for every row keeps changes from adding up, so a difference can
    // only come from the field named.
    auto changed = base;
    change.apply(changed);
    EXPECT_NE(fingerprint(batch_of({changed, event_of("search")})), reference) << change.name;
  }
  // Context entries may be reordered freely, but events may not.
  EXPECT_NE(fingerprint(batch_of({event_of("search"), base})), reference) << "event order";
}

TEST(IngestDuplicateCache, RemembersBatchesForTheWindowAndWithinItsBound) {
  // The cache is handed its time on every call, so the test moves the clock by arithmetic and
  // never sleeps.
  const auto start = IngestDuplicateCache::Clock::time_point{} + 1h;
  IngestDuplicateCache cache(3, 60s);
  EXPECT_FALSE(cache.contains("a", start));
  cache.record("a", start);
  EXPECT_TRUE(cache.contains("a", start + 59s));
  // The window excludes its end: 59 seconds after the record the batch is still known, at exactly
  // 60 it is not.
  EXPECT_FALSE(cache.contains("a", start + 60s)) << "forgotten once the window has passed";

  // Recorded again, a fingerprint lives from its latest record.
  cache.record("b", start);
  // The second record moves the end from 60 to 90 seconds after the start, so "b" is still known
  // at 70 and gone at 90.
  cache.record("b", start + 30s);
  EXPECT_TRUE(cache.contains("b", start + 70s));
  EXPECT_FALSE(cache.contains("b", start + 90s));

  // Beyond the bound the oldest go first.
  const auto later = start + 10min;
  for (const char* fingerprint : {"c", "d", "e", "f"}) cache.record(fingerprint, later);
  EXPECT_FALSE(cache.contains("c", later));
  for (const char* fingerprint : {"d", "e", "f"}) EXPECT_TRUE(cache.contains(fingerprint, later));
}

TEST(ReportedEvaluationTime, UsesOnlyTimesAfter1970ThatCanBeStored) {
  // Times are kept in microseconds, so this is the largest millisecond count that can be
  // multiplied by 1000 within 64 bits: 9223372036854775. One more would overflow.
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max() / 1000;
  struct Case {
    std::int64_t millis;
    bool used;
  };
  const Case cases[] = {
      {0, false},
      {-5, false},
      {1, true},
      {1'700'000'000'123, true},
      {kLatest, true},
      {kLatest + 1, false},
      {185480451503999999, false},  // a date of year 5.9 million: past what PostgreSQL stores
      {std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const auto& [millis, used] : cases) {
    const auto time = rpc::reported_evaluation_time(millis);
    EXPECT_EQ(time.has_value(), used) << millis;
    // The product is formed only for accepted times; for the rejected rows near the maximum it
    // would overflow.
    if (time) {
      EXPECT_EQ(to_unix_micros(*time), millis * 1000) << millis;
    }
  }
}

TEST(EvaluationRecords, TakeTheEventsValuesAndTheCallersIdentity) {
  // Capture has to start before the records are built, since the warning checked below is logged
  // on the way.
  testing::LogCapture logs;
  const Uuid client = Uuid::v4();
  // In milliseconds this is 1'800'000'000'000, later than the 1'700'000'000'000 of event_of, so a
  // record shows whether it took the event's time or fell back to now.
  const Timestamp now = from_unix_micros(1'800'000'000'000'000);

  auto plain = event_of("plain");
  plain.set_variant_value("");
  plain.set_variant("");
  plain.set_user_context("");
  plain.set_evaluated_at_unix_ms(0);
  plain.set_source(cindral::EVALUATION_SOURCE_SINGLE);
  auto word = event_of("word");
  // Without quotes, blue is not valid JSON, unlike the default value of event_of.
  word.set_variant_value("blue");
  word.set_evaluated_at_unix_ms(-5);
  // A number with no named source: the record is still made, but its source stays empty.
  word.set_source(static_cast<cindral::EvaluationSource>(7));
  auto number = event_of("number");
  number.set_variant_value("42");
  number.set_source(cindral::EVALUATION_SOURCE_BULK);
  add_context(number, "plan", "free");
  add_context(number, "plan", "pro");
  const auto request = batch_of({plain, word, number});

  auto records = rpc::evaluation_records_of(request, client, "fp", now);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 3u);
  // The names are references into the records, not copies, so the records must outlive them.
  const auto& [p, w, n] = std::tie((*records)[0], (*records)[1], (*records)[2]);
  for (const auto& record : *records) {
    // The identity passed in wins over the client_id each event carries, which is a different one.
    EXPECT_EQ(record.client_id, client);
    EXPECT_TRUE(record.evaluation_success);
  }
  // With no variant value the boolean result of the evaluation is recorded instead. Empty texts
  // and an empty context become absent values, not empty ones.
  EXPECT_EQ(p.evaluation_value, nlohmann::json(true));
  EXPECT_EQ(p.variant, std::nullopt);
  EXPECT_EQ(p.user_context, std::nullopt);
  EXPECT_EQ(p.evaluation_context, std::nullopt);
  EXPECT_EQ(p.evaluated_at, now);
  // An event without a usable time is stamped with now, which differs each time the batch is sent;
  // the batch fingerprint plus the event's position gives it a stable identity instead.
  EXPECT_EQ(p.ingest_dedupe_key, "fp:0");
  EXPECT_EQ(p.source, "single");

  EXPECT_EQ(w.evaluation_value, nlohmann::json("blue"));
  EXPECT_EQ(w.evaluated_at, now);
  EXPECT_EQ(w.ingest_dedupe_key, "fp:1");
  EXPECT_EQ(w.source, std::nullopt);
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "Failed to parse variant_value as JSON for feature 'word', using as "
                            "string"));

  // The text "42" parses as JSON and is stored as a number, not a string.
  EXPECT_EQ(n.evaluation_value, nlohmann::json(42));
  EXPECT_EQ(n.evaluation_context, (nlohmann::json{{"plan", "pro"}}));
  EXPECT_EQ(to_unix_micros(n.evaluated_at), 1'700'000'000'000'000);
  EXPECT_EQ(n.ingest_dedupe_key, std::nullopt) << "an event with its own time needs no identity";
  EXPECT_EQ(n.source, "bulk");
  EXPECT_EQ(n.variant, "blue");
  EXPECT_EQ(n.user_context, "user-1");
}

TEST(EvaluationRecords, RefuseTheBatchForAnEventWithoutFlagOrEnvironment) {
  auto no_key = event_of("");
  auto no_environment = event_of("x");
  no_environment.set_environment_id("");
  // One bad event refuses the whole batch: the first case has valid events on both sides of the
  // one without a key, and still no records come back.
  const struct {
    cindral::PushEvaluationEventsRequest request;
    const char* message;
  } cases[] = {
      {batch_of({event_of("a"), event_of("b"), no_key, event_of("d"), event_of("e")}),
       "feature_key cannot be empty"},
      {batch_of({event_of("a"), no_environment}), "environment_id cannot be empty"},
  };
  for (const auto& [request, message] : cases) {
    auto records = rpc::evaluation_records_of(request, Uuid::v4(), "fp", quorvel::now());
    ASSERT_FALSE(records.has_value()) << message;
    EXPECT_EQ(records.error(), (rpc::RpcStatus{rpc::RpcCode::InvalidArgument, message}));
  }
}

}  // namespace
}  // namespace quorvel::evaluation_ingest_test
