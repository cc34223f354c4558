// The ingest fingerprint of reported evaluations (its exact text, and what does and does not
// change it), the window checks of the evaluation queries and the service error's texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/delivery/feature_evaluation.hpp"
#include "logic/delivery/feature_evaluation.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_evaluation_records_test {
namespace {

using namespace std::chrono;
using db::NewFeatureEvaluation;
using logic::FeatureEvaluationError;

// The date goes through sys_days, which counts days since 1970-01-01 in UTC, so the result doesn't
// depend on the time zone of the machine. Parts left out are zero: at(2026, 3, 10, 12) is noon
// exactly. Microseconds are a separate argument because the fingerprint tests need times that
// differ by less than a millisecond.
Timestamp at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0,
             std::int64_t us = 0) {
  return Timestamp(sys_days(year(y) / month(m) / day(d))) + hours(hh) + minutes(mm) + seconds(ss) +
         microseconds(us);
}

// Part of both digested texts below, so another id here means computing both digests anew.
const Uuid kClient = Uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100").value();

// Sets every field the digested text names except the dedupe key, so that a test can change one
// field and see its effect alone. The context's keys are deliberately unsorted and the time has
// microseconds below the millisecond (123456, written as 123). The first fixed digest depends on
// these values; the comparing tests compute their own base from them.
NewFeatureEvaluation full_evaluation() {
  return NewFeatureEvaluation{
      .feature_key = "checkout",
      .environment_id = "production",
      .client_id = kClient,
      .evaluated_at = at(2024, 5, 6, 7, 8, 9, 123456),
      .evaluation_result = true,
      .evaluation_context =
          nlohmann::json::parse(R"({"plan":"pro","nested":{"b":1.5,"a":[true,null]},"age":30})"),
      .user_context = "user-1",
      .prior_assignment = false,
      .evaluation_success = true,
      .evaluation_value = "blue",
      .variant = "on",
      .source = "bulk",
  };
}

// The digests were computed independently over the compact texts written out in the comments.
TEST(FeatureEvaluationFingerprintTest, DigestsTheFixedCompactText) {
  // {"feature_key":"checkout","environment_id":"production","client_id":"0f0e0d0c-0b0a-4908-
  // 8706-050403020100","evaluated_at_unix_ms":1714979289123,"evaluation_result":true,
  // "evaluation_context":{"age":30,"nested":{"a":[true,null],"b":1.5},"plan":"pro"},
  // "user_context":"user-1","prior_assignment":false,"evaluation_success":true,
  // "evaluation_value":"blue","variant":"on"}
  EXPECT_EQ(db::compute_ingest_fingerprint(full_evaluation()),
            "09e21cb69f4477e18f5b39244b986c99a3d206e517a9d0f1623699fe31d722b1");

  // {"feature_key":"k\"\\\n\u0001é","environment_id":"env","client_id":"0f0e...0100",
  // "evaluated_at_unix_ms":0,"evaluation_result":false,"evaluation_context":null,
  // "user_context":null,"prior_assignment":true,"evaluation_success":false,
  // "evaluation_value":null,"variant":null,"ingest_dedupe_key":"batch:3"}
  const NewFeatureEvaluation escaped{
      .feature_key = "k\"\\\n\x01\xc3\xa9",
      .environment_id = "env",
      .client_id = kClient,
      .evaluated_at = at(2031, 1, 2, 3, 4, 5),
      .prior_assignment = true,
      .ingest_dedupe_key = "batch:3",
  };
  EXPECT_EQ(db::compute_ingest_fingerprint(escaped),
            "643a69117f150be6a6c21e544444bed37e1887c5c17de36cce137f11d44125aa");
}

TEST(FeatureEvaluationFingerprintTest, SameOrDifferentEventAsTheFingerprintSees) {
  struct Case {
    const char* name;
    // A plain function pointer: the lambdas in the table convert to it only as long as they
    // capture nothing.
    void (*change)(NewFeatureEvaluation&);
    bool same;
  };
  const Case cases[] = {
      {"source is left out", [](NewFeatureEvaluation& e) { e.source.reset(); }, true},
      {"times within one millisecond",
       [](NewFeatureEvaluation& e) { e.evaluated_at = at(2024, 5, 6, 7, 8, 9, 123999); }, true},
      {"context keys in another order",
       [](NewFeatureEvaluation& e) {
         // nlohmann::json keeps an object's members sorted by name, at each level, so both
         // spellings give age, nested, plan and, inside nested, a before b.
         e.evaluation_context =
             nlohmann::json::parse(R"({"age":30,"plan":"pro","nested":{"a":[true,null],"b":1.5}})");
       },
       true},
      {"the next millisecond",
       [](NewFeatureEvaluation& e) { e.evaluated_at = at(2024, 5, 6, 7, 8, 9, 124000); }, false},
      {"array elements in another order",
       [](NewFeatureEvaluation& e) {
         // Unlike members, array elements keep their order: [null,true] is another text than
         // [true,null].
         e.evaluation_context =
             nlohmann::json::parse(R"({"plan":"pro","nested":{"b":1.5,"a":[null,true]},"age":30})");
       },
       false},
      {"no context", [](NewFeatureEvaluation& e) { e.evaluation_context.reset(); }, false},
      {"no user", [](NewFeatureEvaluation& e) { e.user_context.reset(); }, false},
      {"empty user", [](NewFeatureEvaluation& e) { e.user_context = ""; }, false},
      {"variant", [](NewFeatureEvaluation& e) { e.variant = "off"; }, false},
      {"value", [](NewFeatureEvaluation& e) { e.evaluation_value = "green"; }, false},
      {"success", [](NewFeatureEvaluation& e) { e.evaluation_success = false; }, false},
      {"prior assignment", [](NewFeatureEvaluation& e) { e.prior_assignment = true; }, false},
      {"client", [](NewFeatureEvaluation& e) { e.client_id = Uuid(); }, false},
      {"environment", [](NewFeatureEvaluation& e) { e.environment_id = "Production"; }, false},
      {"dedupe key", [](NewFeatureEvaluation& e) { e.ingest_dedupe_key = "b:0"; }, false},
  };
  const std::string base = db::compute_ingest_fingerprint(full_evaluation());
  for (const Case& c : cases) {
    NewFeatureEvaluation changed = full_evaluation();
    c.change(changed);
    const std::string fingerprint = db::compute_ingest_fingerprint(changed);
    // Checked for differing fingerprints too, so that an empty or cut-off one can't pass as merely
    // different. 64 hex digits are 256 bits.
    EXPECT_EQ(fingerprint.size(), 64u) << c.name;
    EXPECT_EQ(fingerprint == base, c.same) << c.name;
  }
}

// An optional without a value and one that holds a JSON null are two states in memory but one
// event to the fingerprint, since both are written as null.
TEST(FeatureEvaluationFingerprintTest, NoValueAndAJsonNullAreWrittenAlike) {
  NewFeatureEvaluation absent = full_evaluation();
  absent.evaluation_context.reset();
  absent.evaluation_value.reset();
  NewFeatureEvaluation null = absent;
  // A default-constructed nlohmann::json is null, and assigning it makes the optional hold a value
  // again.
  null.evaluation_context = nlohmann::json();
  null.evaluation_value = nlohmann::json();
  EXPECT_EQ(db::compute_ingest_fingerprint(absent), db::compute_ingest_fingerprint(null));
}

// With a dedupe key the time is written as 0, so a report sent again with a later time keeps its
// fingerprint; the key alone then tells such events apart.
TEST(FeatureEvaluationFingerprintTest, ADedupeKeyTakesThePlaceOfTheTime) {
  NewFeatureEvaluation first = full_evaluation();
  first.ingest_dedupe_key = "f00d:7";
  NewFeatureEvaluation later = first;
  // One minute is 60000 in the written milliseconds, far more than rounding could hide.
  later.evaluated_at += minutes(1);
  EXPECT_EQ(db::compute_ingest_fingerprint(first), db::compute_ingest_fingerprint(later));

  later.ingest_dedupe_key = "f00d:8";
  EXPECT_NE(db::compute_ingest_fingerprint(first), db::compute_ingest_fingerprint(later));

  // Without a key the same minute apart is another event.
  NewFeatureEvaluation plain = full_evaluation();
  NewFeatureEvaluation plain_later = plain;
  plain_later.evaluated_at += minutes(1);
  EXPECT_NE(db::compute_ingest_fingerprint(plain), db::compute_ingest_fingerprint(plain_later));
}

// Plain integer division would cut -1 and -999 microseconds to millisecond 0, together with the
// epoch itself. Rounding down puts both into millisecond -1 and leaves 0 to the epoch, which the
// last expectation tells apart.
TEST(FeatureEvaluationFingerprintTest, TimesBeforeTheEpochRoundTowardsThePast) {
  NewFeatureEvaluation a = full_evaluation();
  NewFeatureEvaluation b = full_evaluation();
  a.evaluated_at = Timestamp(microseconds(-1));    // millisecond -1
  b.evaluated_at = Timestamp(microseconds(-999));  // millisecond -1 too
  EXPECT_EQ(db::compute_ingest_fingerprint(a), db::compute_ingest_fingerprint(b));
  b.evaluated_at = Timestamp(microseconds(0));
  EXPECT_NE(db::compute_ingest_fingerprint(a), db::compute_ingest_fingerprint(b));
}

TEST(FeatureEvaluationBatchTest, AnEmptyBatchReachesNoDatabase) {
  // No pool at all: anything that took a connection would crash here.
  auto store = std::make_unique<db::FeatureEvaluationRepository>(nullptr);
  // An empty batch is a success with an empty result, not a refusal.
  auto stored = store->insert_evaluations_batch({});
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());

  logic::EvaluationEvents channel(logic::kEvaluationEventsCapacity);
  // Subscribed before the service is called, so that an event sent by the call would be waiting
  // here.
  auto listener = channel.subscribe();
  // The service takes over the store, so `store` is empty from here on.
  const logic::FeatureEvaluationLogic service(std::move(store), channel.sender());
  auto recorded = service.record_evaluations({});
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(recorded->empty());
  // An empty batch announces nothing either: the channel is open but holds no event.
  EXPECT_EQ(listener.try_recv(), logic::EvaluationEvents::Received(broadcast::Empty{}));

  // Refusals come before the store too.
  NewFeatureEvaluation unnamed = full_evaluation();
  unnamed.feature_key.clear();
  // One bad evaluation refuses the whole batch, even though a valid one comes first. Had the valid
  // one been stored on its own, the missing pool would have been used.
  auto refused = service.record_evaluations({full_evaluation(), unnamed});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FeatureEvaluationError::invalid_input("Feature key cannot be empty"));
}

// --- Window checks --------------------------------------------------------------------------

enum class Check { Rates, Stats, Count, PerFeature };

// Gives the four checks one signature so that a single table can drive them. Only Rates reads
// `interval`, and PerFeature takes no `now`, so it can't refuse a start in the future. `now` is
// passed in, which keeps the limits exact to the second. No value means the window is accepted.
std::optional<FeatureEvaluationError> run_check(Check check, Timestamp from, Timestamp to,
                                                std::int32_t interval, Timestamp now) {
  switch (check) {
    case Check::Rates:
      return logic::check_rate_series_window(from, to, interval, now);
    case Check::Stats:
      return logic::check_stats_window(from, to, now);
    case Check::Count:
      return logic::check_count_window(from, to, now);
    case Check::PerFeature:
      return logic::check_per_feature_window(from, to);
  }
  // Not reached for the four enumerators, which each return above.
  return std::nullopt;
}

TEST(FeatureEvaluationWindowTest, SpansFutureStartsWidthsAndOrder) {
  const Timestamp now = at(2026, 3, 10, 12);
  // Far enough back that a 31-day window from here ends nine days before `now`, so the span rows
  // never meet the future rule. start + d(40) is `now` itself, still allowed as a start.
  const Timestamp start = now - days(40);
  const auto d = [](int n) { return days(n); };
  const std::string over30 = "Time range cannot exceed 30 days";
  const std::string over7 = "Time range cannot exceed 7 days";
  const std::string future_time = "From time cannot be in the future";
  const std::string future_date = "From date cannot be in the future";
  const std::string width = "Interval must be between 1 and 60 minutes";
  const std::string backwards = "to_time must be >= from_time";
  struct Case {
    Check check;
    Timestamp from;
    Timestamp to;
    // Rows about other rules carry 5, a valid width.
    std::int32_t interval;
    std::string refusal;  // empty: accepted
  };
  // Rates checks span, then future start, then width: a 39-day window starting tomorrow with width
  // 0 is refused for its span. A backwards window has a negative span, so -40 days is not over 30
  // and passes where order isn't checked.
  const Case cases[] = {
      // Whole days, truncated: 30 days 23:59:59.999999 is 30 days.
      {Check::Rates, start, start + d(30), 5, ""},
      {Check::Stats, start, start + d(31) - microseconds(1), 5, ""},
      {Check::PerFeature, start, start + d(31) - minutes(1), 5, ""},
      {Check::Rates, start, start + d(31), 5, over30},
      {Check::Stats, start, start + d(31), 5, over30},
      {Check::PerFeature, start, start + d(31), 5, over30},
      {Check::Count, start, start + d(8) - minutes(1), 5, ""},
      {Check::Count, start, start + d(8), 5, over7},
      // "Now" itself is no future; a second later is.
      {Check::Rates, now, now + d(1), 5, ""},
      {Check::Rates, now + seconds(1), now + d(1), 5, future_time},
      {Check::Stats, now + seconds(1), now + d(1), 5, future_time},
      {Check::Count, now + seconds(1), now + d(1), 5, future_date},
      {Check::PerFeature, now + d(2), now + d(3), 5, ""},
      // Width: 1 to 60.
      {Check::Rates, start, start + d(1), 1, ""},
      {Check::Rates, start, start + d(1), 60, ""},
      {Check::Rates, start, start + d(1), 0, width},
      {Check::Rates, start, start + d(1), -5, width},
      {Check::Rates, start, start + d(1), 61, width},
      // The first broken rule decides.
      {Check::Rates, now + d(1), now + d(40), 0, over30},
      {Check::Rates, now + d(1), now + d(2), 0, future_time},
      {Check::Rates, start, start + d(31), 61, over30},
      // Backwards: only the per-flag statistics refuse it, before looking at the span.
      {Check::Rates, start + d(1), start, 5, ""},
      {Check::Stats, start + d(40), start, 5, ""},
      {Check::Count, start + d(40), start, 5, ""},
      {Check::PerFeature, start + d(40), start, 5, backwards},
      {Check::PerFeature, start, start, 5, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const auto refusal = run_check(c.check, c.from, c.to, c.interval, now);
    if (c.refusal.empty()) {
      // The streamed text is evaluated only when the expectation fails, that is when there is a
      // refusal, so an empty optional is not dereferenced here.
      EXPECT_FALSE(refusal) << "case " << i << ": " << refusal->message();
    } else {
      // Must be an ASSERT, since the next line dereferences the refusal; it also ends the test,
      // leaving later rows unchecked.
      ASSERT_TRUE(refusal) << "case " << i;
      EXPECT_EQ(*refusal, FeatureEvaluationError::invalid_input(c.refusal)) << "case " << i;
    }
  }
}

TEST(FeatureEvaluationErrorTest, DisplayTexts) {
  EXPECT_EQ(FeatureEvaluationError::invalid_input("Feature key cannot be empty").message(),
            "Invalid input: Feature key cannot be empty");
  EXPECT_EQ(FeatureEvaluationError::not_found().message(), "Not found");
  // The store's failure is carried over whole: the SQLSTATE stays readable through
  // database_failure(), while the display text shows only the message behind its prefix.
  const auto from_store = FeatureEvaluationError::from_store(ServiceError::database(DatabaseFailure{
      .message = "value too long for type character varying(100)", .sqlstate = "22001"}));
  EXPECT_EQ(from_store.kind(), FeatureEvaluationError::Kind::Database);
  EXPECT_EQ(from_store.database_failure().sqlstate, "22001");
  EXPECT_EQ(from_store.message(), "Database error: value too long for type character varying(100)");
  // Formatting through fmt must give the same text as message(), so logs and answers built either
  // way agree.
  EXPECT_EQ(fmt::format("{}", from_store), from_store.message());
}

}  // namespace
}  // namespace quorvel::feature_evaluation_records_test
