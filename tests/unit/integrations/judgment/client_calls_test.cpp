// The judgment client against a fake service on loopback: what it sends, which failures it
// retries and after how long, what it logs. The waits between attempts are recorded instead of
// slept, and the latency is read from a clock that only those waits move.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logic/judgment/client.hpp"
#include "outbound/outgoing_http.hpp"
#include "support/env.hpp"
#include "support/integrations/fake_ai_service.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace quorvel::logic::judgment::client_calls_test {
namespace {

using std::chrono::milliseconds;
using testing::FakeAiReply;
using testing::FakeAiService;

// client_lines() keeps only records with this target. If the client logged under another one, the
// list would be empty and the expectations on its lines would fail.
constexpr std::string_view kClientTarget = "cindral_backend::judgment::client";

// The static lives until the program ends, so the reference stays valid for every test. One option
// has a description and the other a null, so both forms go through the request body.
const Questions& one_question() {
  static const Questions questions = {
      {"kind", ChoiceQuestion{.instructions = "Which kind?",
                              .options = {{"release", "short-lived"}, {"ops", nullptr}}}}};
  return questions;
}

const Json& some_state() {
  static const Json state = {{"feature", {{"key", "checkout"}}}};
  return state;
}

// The waits the client asked for, each also moving the clock it reads the latency from.
struct RecordedWaits {
  // Guards the list of waits, which the client fills from whichever thread makes the call. It is
  // mutable so that taken() can lock it while const.
  mutable std::mutex mutex;
  std::vector<milliseconds> waits;
  testing::ManualClock clock;

  // The sleep function keeps a pointer to this object, so the object must stay in place and
  // outlive every client built from these parts. Without a transport the client makes its own, and
  // its requests really travel to the fake service.
  TessaronClientParts parts(std::shared_ptr<const outbound::OutgoingHttp> transport = nullptr) {
    return TessaronClientParts{.transport = std::move(transport),
                               .sleep =
                                   [this](milliseconds delay) {
                                     // Nothing sleeps here: the wait is noted and the clock jumps
                                     // by the same amount. The logged latency is therefore exactly
                                     // the sum of the waits, such as 250 + 500 = 750 ms after two
                                     // plain retries.
                                     std::lock_guard lock(mutex);
                                     waits.push_back(delay);
                                     clock.advance(delay);
                                   },
                               .now = clock.fn()};
  }
  std::vector<milliseconds> taken() const {
    std::lock_guard lock(mutex);
    return waits;
  }
};

// Each test gets its own fake service, waits and log. A test first tells the service what to
// reply, then makes a call through client(), and last compares the result with the calls the
// service saw, the waits taken and the lines logged.
class TessaronClientCallTest : public ::testing::Test {
 protected:
  // Only values still at their defaults are replaced, so a test may set a timeout alone and still
  // reach the fake service. Without the replaced base URL a call would go to the default one.
  std::shared_ptr<const TessaronClient> client(config::TessaronConfig config = {},
                                               std::string key = std::string(
                                                   testing::kFakeAiApiKey)) {
    if (config.base_url == config::kDefaultTessaronBaseUrl) config.base_url = ai_.base_url();
    if (config.model == config::kDefaultTessaronModel) config.model = "judge-test";
    auto made = make_http_tessaron_client(std::move(key), config, waits_.parts());
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }

  // The messages logged by the client, in order.
  std::vector<std::string> client_lines() const {
    // Records of other targets are left out, so what the rest of the program logs during a call
    // cannot upset a comparison of whole lists.
    std::vector<std::string> lines;
    for (const auto& record : log_.records()) {
      if (record.target == kClientTarget) lines.push_back(record.message);
    }
    return lines;
  }

  FakeAiService ai_;
  RecordedWaits waits_;
  testing::LogCapture log_;
};

TEST_F(TessaronClientCallTest, ACallSendsTheQuestionsWithTheKeyAndReadsTheAnswers) {
  ai_.answer("kind", {{"type", "choice"}, {"choice", "release"}, {"confidence", 0.9}});
  // An answer set this way is given only when its question is asked. The request asks for "kind"
  // alone, so "unasked" does not show up in the result.
  ai_.answer("unasked", {{"type", "noul"}, {"noul", 1}});
  const auto result = client()->call_tessaron(some_state(), one_question());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (KestruneResponse{
                         .model = "judge-test",
                         .answers = {{"kind", ChoiceAnswer{.choice = "release", .confidence = 0.9}}},
                         .usage = {.input_tokens = testing::kFakeAiInputTokens,
                                   .output_tokens = testing::kFakeAiOutputTokens}}));

  const auto calls = ai_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/v1/kestrune");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer " + std::string(testing::kFakeAiApiKey));
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  // The body is compared as raw text, so the order of its keys and its spacing count too, not just
  // its meaning.
  EXPECT_EQ(calls[0].raw_body, kestrune_request_body(some_state(), "judge-test", one_question()));
  // The latency is 0 because no retry moved the clock; the real time of the exchange does not
  // show.
  EXPECT_EQ(client_lines(), (std::vector<std::string>{
                                "Tessaron call ok: questions=1 model=judge-test input_tokens=120 "
                                "latency_ms=0"}));
  // Here the records of all targets are searched, not only the client's, so a key logged by the
  // transport beneath it would be found as well.
  for (const auto& record : log_.records()) {
    EXPECT_EQ(record.message.find(testing::kFakeAiApiKey), std::string::npos) << record.message;
  }
}

// The client takes what the service answers; matching answers to questions is its callers'.
TEST_F(TessaronClientCallTest, AnswersAreHandedOnAsTheServiceNamedThem) {
  // A scripted reply goes out as it stands, unlike answers set by name. The choice was not among
  // the options and the second answer has no question, and both still reach the caller.
  ai_.script(FakeAiReply::with_answers(
      {{"kind", {{"type", "choice"}, {"choice", "not-offered"}, {"confidence", 1}}},
       {"unasked", {{"type", "noul"}, {"noul", 0}}}}));
  const auto result = client()->call_tessaron(some_state(), one_question());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->answers,
            (Answers{{"kind", ChoiceAnswer{.choice = "not-offered", .confidence = 1}},
                     {"unasked", NoulAnswer{0}}}));
}

TEST_F(TessaronClientCallTest, AnswersMayBeWorkedOutFromTheRequest) {
  // The function gets the parsed request, so the answer can depend on what was asked. The first
  // key under the criteria is "ops", although the question lists "release" first; a test that
  // picks by position must not count on the order of writing.
  ai_.answer_with([](const Json& request) {
    Json answers = Json::object();
    for (const auto& [name, question] : request["questions"].items()) {
      answers[name] = {{"type", "choice"},
                       {"choice", question["criteria"].begin().key()},
                       {"confidence", 0.5}};
    }
    return answers;
  });
  const auto result = client()->call_tessaron(some_state(), one_question());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->answers,
            (Answers{{"kind", ChoiceAnswer{.choice = "ops", .confidence = 0.5}}}));
  EXPECT_EQ(ai_.calls().at(0).question_names(), std::vector<std::string>{"kind"});
}

// This goes through the environment and not the fixture, because reading and trimming the key is
// part of what is tested. The blanks and the tab around the key are dropped, and so are the three
// slashes ending the base URL, which would otherwise show up in the path.
TEST(TessaronClientBuilt, TheKeyGoesOutTrimmedToTheEndpointBelowTheBaseUrl) {
  FakeAiService ai("tk-42");
  const testing::ScopedEnv key("TESSARON_API_KEY", "  tk-42 \t");
  const auto client = build_tessaron_client(
      config::TessaronConfig{.base_url = ai.base_url() + "///", .model = "judge-test"});
  ASSERT_NE(client, nullptr);
  const auto result = client->call_tessaron(some_state(), {});
  ASSERT_TRUE(result) << result.error().message();
  const auto calls = ai.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/v1/kestrune");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer tk-42");
  // With no questions the body still carries an empty object for them, after the state and the
  // model.
  EXPECT_EQ(calls[0].raw_body, R"({"state":{"feature":{"key":"checkout"}},"model":"judge-test",)"
                               R"("questions":{}})");
}

// The plain delay is 250 ms before the first retry and 500 ms before the second. A usable hint
// replaces it for that one retry and is cut to 5 seconds; the doubling goes on counting beneath
// it, so a hint of 1 second followed by none gives 1000 and then 500 ms, not 250.
TEST_F(TessaronClientCallTest, RateLimitsAreRetriedAfterTheHintOrTheDoublingDelay) {
  const struct {
    const char* name;
    unsigned status;
    // The hint must be a whole number of seconds; blanks around it and a plus sign are accepted.
    // 18446744073709551616 is 2 to the power of 64, one more than 64 bits can hold: it is dropped
    // like a date or a fraction, and the wait is 250 ms and not the 5 seconds of a large hint.
    std::vector<std::optional<std::string>> retry_after;  // one 429/529 per value, then the answer
    std::vector<milliseconds> waits;
  } cases[] = {
      {"2 seconds", 429, {"2"}, {milliseconds(2000)}},
      {"529 like 429", 529, {"2"}, {milliseconds(2000)}},
      {"cut to 5 seconds", 429, {"120"}, {milliseconds(5000)}},
      {"a number past 64 bits is no hint", 429, {"18446744073709551616"}, {milliseconds(250)}},
      {"at once", 429, {"0"}, {milliseconds(0)}},
      {"plus sign and white space", 429, {" +3\t"}, {milliseconds(3000)}},
      {"an HTTP date is no hint", 429,
       {"Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 GMT"},
       {milliseconds(250), milliseconds(500)}},
      {"a fraction is no hint", 429, {"1.5"}, {milliseconds(250)}},
      {"no header", 529, {std::nullopt, std::nullopt}, {milliseconds(250), milliseconds(500)}},
      {"a hint for one retry only", 429, {"1", std::nullopt},
       {milliseconds(1000), milliseconds(500)}},
  };
  // One client serves all the rows, which also shows that the count of retries starts afresh with
  // each call.
  const auto tessaron = client();
  // The service keeps its calls from row to row, so each row looks only at those past this mark.
  std::size_t calls_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The waits and the log are emptied, but the clock is not set back. That does no harm, since
    // the latency is a difference of two readings.
    waits_.waits.clear();
    log_.clear();
    // The replies are used up in order, one per attempt. Once none is left, the service gives its
    // usual answer and the call succeeds.
    for (const auto& value : c.retry_after) ai_.script(FakeAiReply::rate_limited(c.status, value));
    const auto result = tessaron->call_tessaron(some_state(), one_question());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(waits_.taken(), c.waits);

    std::vector<std::string> expected;
    milliseconds total{0};
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      expected.push_back(fmt::format("Tessaron call failed (rate_limited); retry {} in {} ms",
                                     i + 1, c.waits[i].count()));
      total += c.waits[i];
    }
    expected.push_back(fmt::format(
        "Tessaron call ok: questions=1 model=judge-test input_tokens=120 latency_ms={}",
        total.count()));
    EXPECT_EQ(client_lines(), expected);

    // Each attempt sent the same request anew.
    const auto calls = ai_.calls();
    // Each wait is followed by one more attempt: two waits mean three calls.
    ASSERT_EQ(calls.size(), calls_before + c.waits.size() + 1);
    for (std::size_t i = calls_before; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].raw_body, calls[calls_before].raw_body);
    }
    calls_before = calls.size();
  }
}

// A call makes three attempts at most. The third failure is followed by no wait and logs the
// closing line in place of another retry. The hint of 0 seconds gives waits of 0 ms.
TEST_F(TessaronClientCallTest, ThreeRateLimitsInARowGiveUp) {
  for (int i = 0; i < 3; ++i) ai_.script(FakeAiReply::rate_limited(429, "0"));
  const auto result = client()->call_tessaron(some_state(), one_question());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, TessaronError::Kind::RateLimited);
  EXPECT_EQ(ai_.calls().size(), 3u);
  EXPECT_EQ(client_lines(),
            (std::vector<std::string>{
                "Tessaron call failed (rate_limited); retry 1 in 0 ms",
                "Tessaron call failed (rate_limited); retry 2 in 0 ms",
                "Tessaron call failed: questions=1 model=judge-test latency_ms=0 "
                "error=rate_limited"}));
}

TEST_F(TessaronClientCallTest, ThreeTimeOutsAreRetriedThenGiveUp) {
  // An answer that comes too late is as good as none.
  ai_.script(FakeAiReply::usual_after(std::chrono::seconds(30)));
  ai_.script(FakeAiReply::stalled());
  ai_.script(FakeAiReply::usual_after(std::chrono::seconds(30)));
  // The 200 ms limit runs in real time and anew for each attempt, so the test takes a good half
  // second. The logged latency is 750 ms all the same, because the test clock moves only by the
  // two waits.
  const auto result =
      client({.timeout_ms = 200})->call_tessaron(some_state(), one_question());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, TessaronError::Kind::Timeout);
  EXPECT_EQ(result.error().message(), "Tessaron request timed out");
  EXPECT_EQ(ai_.calls().size(), 3u);
  EXPECT_EQ(waits_.taken(), (std::vector<milliseconds>{milliseconds(250), milliseconds(500)}));
  EXPECT_EQ(client_lines(),
            (std::vector<std::string>{
                "Tessaron call failed (timeout); retry 1 in 250 ms",
                "Tessaron call failed (timeout); retry 2 in 500 ms",
                "Tessaron call failed: questions=1 model=judge-test latency_ms=750 "
                "error=timeout"}));
}

// The message is built from the fixed description of a failed connection, without the address that
// was tried. A refused connection is retried with the same delays as a time-out.
TEST_F(TessaronClientCallTest, ARefusedConnectionIsRetriedAndNeverNamesTheSite) {
  ai_.refuse_connections();
  const auto result = client()->call_tessaron(some_state(), one_question());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, TessaronError::Kind::Connection);
  EXPECT_EQ(result.error().code(), "transport");
  EXPECT_EQ(result.error().message(),
            "Tessaron connection error: " +
                outbound::OutgoingError(outbound::OutgoingFailure::Connect).description);
  EXPECT_EQ(waits_.taken(), (std::vector<milliseconds>{milliseconds(250), milliseconds(500)}));
  const auto lines = client_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "Tessaron call failed: questions=1 model=judge-test latency_ms=750 "
                      "error=transport");
}

// Answers that will not get better by asking again fail at once: one call, one line.
TEST_F(TessaronClientCallTest, FinalFailuresAreNotRetried) {
  // The message keeps only the first 500 characters of an error body, so a long page from the
  // service does not end up whole in errors and logs.
  const std::string ten_kb(10'000, 'u');
  const struct {
    const char* name;
    FakeAiReply reply;
    std::string key;  // sent by the client
    TessaronError::Kind kind;
    std::string message;  // the whole message, or its start when `prefix`
    // Set for the rows whose message goes on in the words of the JSON parser. They are checked
    // only up to there, and for having something after it.
    bool prefix;
  } cases[] = {
      {"503 with a long body", FakeAiReply::error(503, ten_kb), std::string(testing::kFakeAiApiKey),
       TessaronError::Kind::Http, "Tessaron returned HTTP 503: " + std::string(500, 'u'), false},
      {"500", FakeAiReply::error(500, "oops"), std::string(testing::kFakeAiApiKey),
       TessaronError::Kind::Http, "Tessaron returned HTTP 500: oops", false},
      // Redirects are never followed: the key goes nowhere else.
      {"a redirect",
       [] {
         auto reply = FakeAiReply::error(307, "moved");
         // The target is the endpoint of the same fake service, so a client that followed the
         // redirect would show up as a second call below.
         reply.headers.emplace_back("Location", "/v1/kestrune");
         return reply;
       }(),
       std::string(testing::kFakeAiApiKey), TessaronError::Kind::Http,
       "Tessaron returned HTTP 307: moved", false},
      {"a wrong key", FakeAiReply{}, "other-key", TessaronError::Kind::Http,
       R"(Tessaron returned HTTP 401: {"error":"invalid api key"})", false},
      {"an empty 200", FakeAiReply::raw_200(""), std::string(testing::kFakeAiApiKey),
       TessaronError::Kind::Decode, "Could not decode Tessaron response: ", true},
      {"a malformed 200", FakeAiReply::raw_200(R"({"model":"m","answers":)"),
       std::string(testing::kFakeAiApiKey), TessaronError::Kind::Decode,
       "Could not decode Tessaron response: ", true},
      {"an unknown answer type",
       FakeAiReply::with_answers({{"kind", {{"type", "verdict"}, {"verdict", "ops"}}}}),
       std::string(testing::kFakeAiApiKey), TessaronError::Kind::Decode,
       "Could not decode Tessaron response: answer: unknown variant of `type`, expected one of "
       "`noul`, `choice`, `score`",
       false},
      {"no model", FakeAiReply::raw_200(R"({"answers":{}})"),
       std::string(testing::kFakeAiApiKey), TessaronError::Kind::Decode,
       "Could not decode Tessaron response: missing field `model`", false},
      {"more than 1 MiB", FakeAiReply::oversized(), std::string(testing::kFakeAiApiKey),
       TessaronError::Kind::Decode,
       "Could not decode Tessaron response: answer body larger than 1048576 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t calls_before = ai_.calls().size();
    log_.clear();
    // The fake service refuses a wrong key by itself with a 401, so that row's reply is only a
    // filler. Queued but not taken, it would be handed to the next row.
    if (c.key == testing::kFakeAiApiKey) ai_.script(c.reply);
    const auto result = client({}, c.key)->call_tessaron(some_state(), one_question());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    if (c.prefix) {
      EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
      EXPECT_GT(result.error().message().size(), c.message.size());
    } else {
      EXPECT_EQ(result.error().message(), c.message);
    }
    EXPECT_EQ(ai_.calls().size(), calls_before + 1);
    // The list is not emptied between rows: no row may ask for a wait, so it has to stay empty to
    // the end.
    EXPECT_TRUE(waits_.taken().empty());
    EXPECT_EQ(client_lines(),
              (std::vector<std::string>{fmt::format(
                  "Tessaron call failed: questions=1 model=judge-test latency_ms=0 error={}",
                  result.error().code())}));
  }
}

// For HTTP failures the code is built from the status, so a log line or a caller can tell a 503
// from a 500 without reading the message.
TEST_F(TessaronClientCallTest, A503CarriesItsStatusInTheCode) {
  ai_.script(FakeAiReply::error(503, "busy"));
  const auto result = client()->call_tessaron(some_state(), one_question());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 503);
  EXPECT_EQ(result.error().code(), "http_503");
}

// A transport that answers from a list, and records what it was asked with.
class ListedTransport final : public outbound::OutgoingHttp {
 public:
  explicit ListedTransport(std::vector<outbound::OutgoingResult> results)
      : results_(std::move(results)) {}
  // The number of limits recorded so far picks the result, and the last one repeats when the list
  // runs out: with a single result, attempts 1, 2 and 3 all get entry 0. The list must hold at
  // least one result, or the subtraction would wrap around. The request itself is ignored.
  outbound::OutgoingResult send(const outbound::OutgoingRequest&,
                                const outbound::OutgoingLimits& limits) const override {
    std::lock_guard lock(mutex_);
    limits_.push_back(limits);
    const std::size_t at = std::min(limits_.size() - 1, results_.size() - 1);
    return results_[at];
  }
  std::vector<outbound::OutgoingLimits> limits() const {
    std::lock_guard lock(mutex_);
    return limits_;
  }

 private:
  const std::vector<outbound::OutgoingResult> results_;
  // The lock and the record are mutable because sending is const in the interface, and yet each
  // call has to be noted.
  mutable std::mutex mutex_;
  mutable std::vector<outbound::OutgoingLimits> limits_;
};

// How each kind of transport failure is read: what may pass on its own is retried.
TEST(TessaronClientTransportFailures, EachFailureHasItsKindAndRetry) {
  using outbound::OutgoingAnswer;
  using outbound::OutgoingError;
  using outbound::OutgoingFailure;
  // This body is complete and would decode. In the row where it counts as cut off, the failure can
  // thus come only from the transport's report, which must win over the text.
  const auto ok_body = std::string(R"({"model":"m","answers":{}})");
  // The text given here does not appear in the expected error: a time-out is reported with an
  // empty message, wherever it struck.
  const OutgoingError cut_by_time(OutgoingFailure::Timeout, "Timeout was reached");
  const OutgoingError cut_off(OutgoingFailure::Request, "Transferred a partial file");
  const struct {
    const char* name;
    outbound::OutgoingResult result;
    // The kind alone does not settle the retry. A host that cannot be resolved and a malformed URL
    // both end as Connection errors, but the first is tried three times and the second once, as
    // asking again cannot mend it.
    std::size_t attempts;
    std::optional<TessaronError> error;  // none: an answer
  } cases[] = {
      {"time limit before the answer", std::unexpected(OutgoingError(OutgoingFailure::Timeout)),
       3, TessaronError{TessaronError::Kind::Timeout, "", 0}},
      {"no connection",
       std::unexpected(OutgoingError(OutgoingFailure::Connect, "Couldn't resolve host name")), 3,
       TessaronError{TessaronError::Kind::Connection, "Couldn't resolve host name", 0}},
      {"a request that cannot be made",
       std::unexpected(OutgoingError(OutgoingFailure::Request,
                                     "URL using bad/illegal format or missing URL")),
       1,
       TessaronError{TessaronError::Kind::Connection,
                     "URL using bad/illegal format or missing URL", 0}},
      {"a 2xx body cut by the time limit",
       OutgoingAnswer{.status = 200, .headers = {}, .body = "{", .body_failure = cut_by_time}, 3,
       TessaronError{TessaronError::Kind::Timeout, "", 0}},
      {"a 2xx body cut off otherwise",
       OutgoingAnswer{.status = 200, .headers = {}, .body = ok_body, .body_failure = cut_off}, 1,
       TessaronError{TessaronError::Kind::Decode, "Transferred a partial file", 0}},
      {"an error body cut off counts as none",
       OutgoingAnswer{.status = 502, .headers = {}, .body = "partial", .body_failure = cut_off},
       1, TessaronError{TessaronError::Kind::Http, "", 502}},
      {"a 204 is read as an answer",
       OutgoingAnswer{.status = 204, .headers = {}, .body = ok_body}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Transport and waits are new for each row, so the number of limits recorded is the number of
    // attempts of this call alone.
    auto transport =
        std::make_shared<ListedTransport>(std::vector<outbound::OutgoingResult>{c.result});
    // Declared before the client, so that it is destroyed after it; the client's sleep function
    // points into it.
    RecordedWaits waits;
    auto client = make_http_tessaron_client(
        "k", config::TessaronConfig{.timeout_ms = 1500}, waits.parts(transport));
    ASSERT_TRUE(client);
    const auto result = (*client)->call_tessaron(some_state(), {});
    const auto limits = transport->limits();
    ASSERT_EQ(limits.size(), c.attempts);
    // Each attempt gets the full time limit and not what is left of it. The body limit is one byte
    // above the 1048576 accepted, so that a body of exactly that size can be told from a larger
    // one.
    for (const auto& limit : limits) {
      EXPECT_EQ(limit.total, milliseconds(1500));
      EXPECT_EQ(limit.max_body_bytes, 1024u * 1024u + 1u);
    }
    if (!c.error) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      // The whole error is compared: kind, text and status. The status is 0 wherever no HTTP error
      // status is to blame.
      EXPECT_EQ(result.error(), *c.error);
    }
  }
}

// A call made while every slot is taken waits the timeout for one, then gives up without
// sending anything.
TEST_F(TessaronClientCallTest, WithEverySlotTakenACallIsNotSent) {
  ai_.script(FakeAiReply::stalled());
  // The first call's wait before its retry is held until the second call is over, so that the
  // first keeps the one slot throughout.
  std::mutex mutex;
  // One condition variable carries two signals: the first call reports that it is waiting, and the
  // test later lets it go on. Each side waits for its own flag, so a stray wake-up has no effect.
  std::condition_variable changed;
  bool first_waiting = false;
  bool release = false;
  testing::ManualClock clock;
  TessaronClientParts parts{
      .transport = nullptr,
      .sleep =
          [&](milliseconds) {
            // Runs on the thread of the first call once its stalled attempt has timed out. The
            // flag stays set after the release, so a later wait of the same call returns at once.
            std::unique_lock lock(mutex);
            first_waiting = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
          },
      .now = clock.fn()};
  auto made = make_http_tessaron_client(
      std::string(testing::kFakeAiApiKey),
      config::TessaronConfig{
          .base_url = ai_.base_url(), .model = "judge-test", .timeout_ms = 200, .max_in_flight = 1},
      parts);
  ASSERT_TRUE(made);
  const auto tessaron = *made;

  std::thread first([&] { (void)tessaron->call_tessaron(some_state(), one_question()); });
  {
    std::unique_lock lock(mutex);
    // The second call must not start before the first surely holds the slot. That takes about the
    // 200 ms of the stalled attempt; the 10 seconds are only an upper bound.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return first_waiting; }));
  }
  // Drops what the first call has logged so far, so that only the second call's line is left to
  // compare.
  log_.clear();
  ai_.refuse_connections();  // the first call's later attempts end at once
  // Waits 200 ms of real time for a slot and comes back while the first call is still held.
  const auto second = tessaron->call_tessaron(some_state(), one_question());
  // Read before the release, because the first call logs more lines as soon as it goes on.
  const auto lines = client_lines();
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  // The thread uses the mutex, the flags and the clock of this function by reference, so it has to
  // end before they go. The checks come after it, since a failed ASSERT leaves the test at once.
  first.join();

  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, TessaronError::Kind::Busy);
  EXPECT_EQ(second.error().message(), "Tessaron request not sent: all request slots busy");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Tessaron call not sent: no permit within 200 ms (max_in_flight reached)"}));
  // The one call is the first one's stalled attempt: its later attempts were refused, and the
  // second call never reached the service.
  EXPECT_EQ(ai_.calls().size(), 1u);
}

}  // namespace
}  // namespace quorvel::logic::judgment::client_calls_test
