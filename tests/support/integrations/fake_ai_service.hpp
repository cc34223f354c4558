// A throwaway AI judgment service (Tessaron) on a loopback port, for the tests of the judgment
// client and of everything that asks it. It speaks HTTP/1.1 in clear and serves one route,
// POST /v1/kestrune:
//   - a call without "Authorization: Bearer <api key>" exactly is answered 401;
//   - other paths get 404, other methods on the route 405;
//   - every call it reads is recorded, whatever it is answered;
//   - an authorised call takes the next scripted reply, when one is queued; otherwise it gets
//     the usual answer: 200 with {"model": <the request's model>, "answers": {...}, "usage":
//     {"input_tokens": kFakeAiInputTokens, "output_tokens": kFakeAiOutputTokens}}, where the
//     answers are those set for the questions asked (answer(), or the handler of
//     answer_with()). A question with no answer set is left out of the answers.
//
// Typical use:
//   testing::FakeAiService ai;
//   ai.answer("risk", {{"type", "choice"}, {"choice", "high"}, {"confidence", 0.9}});
//   config::TessaronConfig config{.base_url = ai.base_url()};
//   auto client = logic::judgment::make_http_tessaron_client(std::string(ai.api_key()), config);
//   ... (or TESSARON_API_KEY set to ai.api_key() and build_tessaron_client(config)) ...
//   ... the code under test calls it ...
//   EXPECT_EQ(ai.calls().size(), 1u);
//
// Calls may come from many threads at once. It stops when the object goes, ending any reply it
// keeps delayed or stalled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/integrations/loopback_http_server.hpp"

namespace quorvel::testing {

inline constexpr std::uint32_t kFakeAiInputTokens = 120;
inline constexpr std::uint32_t kFakeAiOutputTokens = 8;
inline constexpr std::string_view kFakeAiApiKey = "fake-tessaron-key";

// One call as the fake read it.
struct FakeAiCall {
  std::string method;
  std::string path;
  LoopbackHeaders headers;  // in arrival order, names as sent
  std::string raw_body;
  // The body parsed as JSON; null when it is none.
  nlohmann::json body;

  // The first header of that name, in any letter case.
  std::optional<std::string> header(std::string_view name) const;
  // The names of the questions asked (the members of "questions"), in ascending byte order.
  std::vector<std::string> question_names() const;
};

// The reply to one authorised call, queued with script(). The factories below cover what the
// client must cope with; the fields may also be set by hand.
struct FakeAiReply {
  unsigned status = 200;
  LoopbackHeaders headers;
  // The body as sent; none: the usual answer (its answers replaced by `answers` when set).
  std::optional<std::string> body;
  std::optional<nlohmann::json> answers;
  // Waited before answering (ends early when the fake stops).
  std::chrono::milliseconds delay{0};
  // Read the call, then answer nothing until the fake stops.
  bool stall = false;

  // The usual answer, after `delay`.
  static FakeAiReply usual_after(std::chrono::milliseconds delay);
  static FakeAiReply stalled();
  // 429 or 529 with this Retry-After value (none: no such header).
  static FakeAiReply rate_limited(unsigned status, std::optional<std::string> retry_after);
  // Any status with this body as text, e.g. a 503 with 10 000 bytes.
  static FakeAiReply error(unsigned status, std::string body);
  // A 200 with exactly these bytes: empty, malformed, ...
  static FakeAiReply raw_200(std::string body);
  // A 200 whose well-formed answer is padded with white space to `bytes` bytes (more than the
  // client reads: 1 MiB).
  static FakeAiReply oversized(std::size_t bytes = 1024 * 1024 + 64);
  // The usual answer carrying these answers, as given, for this call only: unknown answer
  // types, answers to questions that were not asked, choices that were not offered.
  static FakeAiReply with_answers(nlohmann::json answers);
};

class FakeAiService {
 public:
  // Answers from the request body to the "answers" object of the usual answer.
  using AnswerHandler = std::function<nlohmann::json(const nlohmann::json& request)>;

  // Listening on 127.0.0.1 when the constructor returns (loopback allowed to outgoing calls);
  // throws when it cannot.
  explicit FakeAiService(std::string api_key = std::string(kFakeAiApiKey));
  ~FakeAiService();
  FakeAiService(const FakeAiService&) = delete;
  FakeAiService& operator=(const FakeAiService&) = delete;

  // "http://127.0.0.1:<port>": the client's base_url.
  std::string base_url() const;
  std::uint16_t port() const;
  const std::string& api_key() const { return api_key_; }

  // The answer to every question of this name, from now on: an answer object as the service
  // writes it, e.g. {"type": "noul", "noul": 0.8}.
  void answer(std::string question, nlohmann::json answer);
  // Replaces answer(): the handler computes the answers of each call.
  void answer_with(AnswerHandler handler);
  // Queued: each authorised call takes the next reply; once none is left, the usual answer.
  void script(FakeAiReply reply);

  // From now on connections are refused (the listener is closed).
  void refuse_connections();

  std::vector<FakeAiCall> calls() const;
  // True once at least `count` calls were read, waiting at most `limit`.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::string api_key_;
  std::shared_ptr<State> state_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace quorvel::testing
