// The client of the outside AI judgment service (Tessaron): named questions about one JSON
// document go out in one POST, named answers come back. It is the only code that talks to the
// service: request and answer formats, the limit on calls in progress, the time limit of each
// attempt, retries, and the classification of failures into TessaronError.
//
// A call BLOCKS for the whole exchange (waiting for a request slot, every attempt and the waits
// between them): make it from the blocking pool or a thread of the caller's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/sections.hpp"

namespace quorvel::outbound {
class OutgoingHttp;
}

namespace quorvel::logic::judgment {

// nlohmann::json keeps object members in ascending byte order of their keys: every document
// the judgments build (states, criteria, inputs, derived results) is written in that order,
// and the content hashes of judgment inputs depend on it.
using Json = nlohmann::json;

// The service's question forms.
struct NoulCriteria {
  Json when_true;   // sent as "true"
  Json when_false;  // sent as "false"
  bool operator==(const NoulCriteria&) const = default;
};
struct NoulQuestion {
  Json instructions;
  std::optional<NoulCriteria> criteria;  // none: the key "criteria" is left out
  bool operator==(const NoulQuestion&) const = default;
};
struct ChoiceQuestion {
  Json instructions;
  // Option name to its description; JSON null for an option without one.
  std::map<std::string, Json> options;
  bool operator==(const ChoiceQuestion&) const = default;
};
struct ScoreQuestion {
  Json instructions;
  std::vector<Json> levels;  // in the caller's order, the least first
  bool operator==(const ScoreQuestion&) const = default;
};
using Question = std::variant<NoulQuestion, ChoiceQuestion, ScoreQuestion>;
// Question name to question; sent in ascending byte order of the names.
using Questions = std::map<std::string, Question>;

// A question outside the service's limits. Its debug form is the variant's name followed by the
// count in parentheses: "ChoiceOptions(1)".
struct QuestionLimitError {
  enum class Kind { ChoiceOptions, ScoreLevels };
  Kind kind;
  std::size_t count;
  std::string debug() const;
  bool operator==(const QuestionLimitError&) const = default;
};
inline constexpr std::size_t kMinChoiceOptions = 2;
inline constexpr std::size_t kMaxChoiceOptions = 255;
inline constexpr std::size_t kMaxScoreLevels = 255;
// The checked constructions: 2 to 255 options, 1 to 255 levels.
std::expected<Question, QuestionLimitError> choice_question(Json instructions,
                                                            std::map<std::string, Json> options);
std::expected<Question, QuestionLimitError> score_question(Json instructions,
                                                           std::vector<Json> levels);

// The service's answer forms. Numbers are 64-bit floats; integers are accepted where a number
// is required.
struct NoulAnswer {
  double noul = 0;
  bool operator==(const NoulAnswer&) const = default;
};
struct ChoiceAnswer {
  std::string choice;
  std::map<std::string, double> probabilities;  // empty when absent
  double confidence = 0;
  bool operator==(const ChoiceAnswer&) const = default;
};
struct ScoreAnswer {
  double score = 0;
  std::map<std::string, Json> legend;           // empty when absent
  std::map<std::string, double> probabilities;  // empty when absent
  double confidence = 0;
  bool operator==(const ScoreAnswer&) const = default;
};
using Answer = std::variant<NoulAnswer, ChoiceAnswer, ScoreAnswer>;
// Question name to answer, as the service named them; nothing checks that every question was
// answered or that no other was.
using Answers = std::map<std::string, Answer>;

struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  bool operator==(const Usage&) const = default;
};

struct KestruneResponse {
  std::string model;  // the model that answered
  Answers answers;
  Usage usage;
  bool operator==(const KestruneResponse&) const = default;
};

// Why a call gave no answer, in the declared order of the service's error variants.
struct TessaronError {
  enum class Kind { NotConfigured, Timeout, Busy, RateLimited, Connection, Http, Decode };
  Kind kind;
  // Connection, Decode: the HTTP client's one-line description (never the URL or the key);
  // Http: the answer body, UTF-8 mended, cut to at most 500 bytes.
  std::string text;
  std::uint16_t status = 0;  // Http only

  // The display text: "Tessaron request timed out", "Tessaron returned HTTP 503: ...", ...
  std::string message() const;
  // The short code: "unavailable", "timeout", "busy", "rate_limited", "transport",
  // "http_<status>", "decode".
  std::string code() const;
  bool operator==(const TessaronError&) const = default;
};

using TessaronResult = std::expected<KestruneResponse, TessaronError>;

// The client as its callers hold it. Safe to call from many threads at once. Test doubles
// implement it too; the server's one implementation is the HTTP client below.
class TessaronClient {
 public:
  virtual ~TessaronClient() = default;
  virtual TessaronResult call_tessaron(Json state, Questions questions) const = 0;
  // The configured model identifier.
  virtual std::string model() const = 0;
};

// The client over HTTP, from the normalised [tessaron] section and TESSARON_API_KEY (trimmed).
// None when the key is unset, not UTF-8 or blank (nothing is logged), when the base URL is not
// https (or http to a loopback host), or when the HTTP client cannot be built (one error line).
// `transport` null: the libcurl client.
std::shared_ptr<const TessaronClient> build_tessaron_client(
    const config::TessaronConfig& config,
    std::shared_ptr<const outbound::OutgoingHttp> transport = nullptr);

// The API key from the value of TESSARON_API_KEY (null: unset): trimmed of white space; none
// when unset, not UTF-8 or blank.
std::optional<std::string> tessaron_api_key(const char* value);

// The endpoint the calls go to: `base_url` without its trailing "/", then "/v1/kestrune".
// Refused, with the reason, when the base URL could not be trusted with the key: it must be
// https, or http to a loopback host (localhost, 127.0.0.0/8, [::1]). The reason never repeats
// the URL.
std::expected<std::string, std::string> tessaron_endpoint(std::string_view base_url);

// What the HTTP client is made of besides its key and settings. Each left empty is the real
// one; tests hand in their own, so that they record the waits between attempts instead of
// sleeping.
struct TessaronClientParts {
  std::shared_ptr<const outbound::OutgoingHttp> transport;  // null: libcurl
  std::function<void(std::chrono::milliseconds)> sleep;     // null: the calling thread sleeps
  std::function<std::chrono::steady_clock::time_point()> now;  // null: the steady clock
};

// The HTTP client from an API key as it is to be sent (non-empty) and the settings; refused,
// with the reason build_tessaron_client logs, when the base URL is refused (tessaron_endpoint)
// or `max_in_flight` is beyond what the request slots can count.
std::expected<std::shared_ptr<const TessaronClient>, std::string> make_http_tessaron_client(
    std::string api_key, const config::TessaronConfig& config, TessaronClientParts parts = {});

// Reads an answer body (a 2xx body of at most 1 MiB) as KestruneResponse: the member rules of
// the service's answer format, any duplicated key refused. The error is a short description of
// the first fault that never quotes the body's texts.
std::expected<KestruneResponse, std::string> decode_kestrune_response(std::string_view body);

// The request body of one call, compact, with the keys in the order the service reads them.
std::string kestrune_request_body(const Json& state, std::string_view model,
                                  const Questions& questions);

// An error body as the text of TessaronError::Http: invalid UTF-8 mended (U+FFFD), then cut to
// at most 500 bytes at the last character boundary, nothing appended.
std::string http_error_text(std::string_view body);

}  // namespace quorvel::logic::judgment
