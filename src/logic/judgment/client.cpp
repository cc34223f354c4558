// The HTTP client of the AI judgment service: one POST per attempt, at most three attempts per
// call, each call holding one of the process's request slots from its first attempt to its end.
#include "logic/judgment/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <thread>

#include "config/ip_network.hpp"
#include "core/fifo_semaphore.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "logic/link_url.hpp"
#include "outbound/outgoing_http.hpp"

namespace quorvel::logic::judgment {
namespace {

// Calls log under this target, while a client that cannot be built is logged under the shorter one
// below.
constexpr std::string_view kClientLogTarget = "cindral_backend::judgment::client";
constexpr std::string_view kBuildLogTarget = "cindral_backend::judgment";
constexpr std::string_view kEndpointPath = "/v1/kestrune";

// A 2xx body longer than this is refused unread: an answer to a few questions is a few
// kilobytes, and the body is held whole in memory before it is decoded.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
// An upper bound, not an exact length: http_error_text steps back to a character boundary, so the
// text may end a few bytes earlier.
constexpr std::size_t kMaxErrorTextBytes = 500;
// Counts the first attempt too, so one call waits between attempts at most twice.
constexpr int kMaxAttempts = 3;
// Doubled for each retry already made: 250 ms, then 500 ms. With three attempts the doubling stops
// there, so the cap below only takes effect on a Retry-After hint.
constexpr std::chrono::milliseconds kFirstRetryDelay{250};
constexpr std::chrono::milliseconds kMaxRetryDelay{5000};
// The request slots count in 62 bits.
constexpr std::uint64_t kMaxSlots = (std::uint64_t{1} << 61) - 1;
// Longer limits are cut to this (about 24 days): the clock arithmetic of the waits and libcurl's
// long milliseconds stay far from overflowing.
constexpr std::uint64_t kMaxTimeoutMs = std::numeric_limits<std::int32_t>::max();

// --- the request ---------------------------------------------------------------------------

// Compact, and never throwing on text that is not UTF-8: such bytes go out as U+FFFD.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Objects are put together as text because a Json object would sort its keys, and the request
// needs an order of its own. `value_json` must already be serialised JSON, since it is copied in
// unchanged. The caller writes the braces and passes `first` for the opening member, which gets no
// comma before it.
void append_member(std::string& out, std::string_view key, const std::string& value_json,
                   bool first = false) {
  if (!first) out += ',';
  // The key goes through the serialiser as well, so a quote or backslash in a question or option
  // name comes out escaped.
  out += compact(Json(std::string(key)));
  out += ':';
  out += value_json;
}

// Writes one question as an object with its keys in the order type, instructions, criteria. The
// shape of "criteria" follows the variant: an object with "true" and "false", an object of option
// names, or an array of levels. For example, a noul question without criteria becomes
// {"type":"noul","instructions":"..."}.
std::string question_json(const Question& question) {
  std::string out = "{";
  std::visit(
      [&](const auto& q) {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, NoulQuestion>) {
          append_member(out, "type", "\"noul\"", true);
          append_member(out, "instructions", compact(q.instructions));
          if (q.criteria) {
            std::string criteria = "{";
            // "true" goes out before "false"; a sorted Json object would turn them round.
            append_member(criteria, "true", compact(q.criteria->when_true), true);
            append_member(criteria, "false", compact(q.criteria->when_false));
            criteria += '}';
            append_member(out, "criteria", criteria);
          }
        } else if constexpr (std::is_same_v<Q, ChoiceQuestion>) {
          append_member(out, "type", "\"choice\"", true);
          append_member(out, "instructions", compact(q.instructions));
          std::string options = "{";
          bool first = true;
          // The map yields the names in ascending byte order, so equal option sets give equal
          // bytes. A null description is written as null, and an empty map leaves "{}".
          for (const auto& [name, description] : q.options) {
            append_member(options, name, compact(description), first);
            first = false;
          }
          options += '}';
          append_member(out, "criteria", options);
        } else {
          append_member(out, "type", "\"score\"", true);
          append_member(out, "instructions", compact(q.instructions));
          // An array keeps the order of `levels`, so a level is identified by its position alone.
          append_member(out, "criteria", compact(Json(q.levels)));
        }
      },
      question);
  out += '}';
  return out;
}

// --- the answer ----------------------------------------------------------------------------

using Decoding = std::expected<void, std::string>;

// Gives the type of a value and never its content, which lets the messages below describe a fault
// without repeating the service's text. Signed and unsigned integers share one name.
std::string_view json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// With key "noul", a string found and "a number" expected, this gives "invalid type for `noul`:
// string, expected a number". `key` must be a name of the answer format, never one taken from the
// body.
std::string wrong_type(std::string_view key, const Json& found, std::string_view expected) {
  return fmt::format("invalid type for `{}`: {}, expected {}", key, json_kind(found), expected);
}

std::string missing(std::string_view key) { return fmt::format("missing field `{}`", key); }

// Null means the key is absent. A key whose value is JSON null gives a real pointer, so callers
// report it as a wrong type and not as missing. The pointer refers into `object` and must not
// outlive it.
const Json* member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::expected<double, std::string> number_of(std::string_view key, const Json& value) {
  // Integers pass and are widened, so 1 becomes 1.0. Booleans, null and numbers written as strings
  // are refused.
  if (!value.is_number()) return std::unexpected(wrong_type(key, value, "a number"));
  return value.get<double>();
}

std::expected<double, std::string> required_number(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::unexpected(missing(key));
  return number_of(key, *value);
}

// An optional object of numbers: empty when absent; null is a wrong type.
std::expected<std::map<std::string, double>, std::string> number_map(const Json& object,
                                                                     std::string_view key) {
  std::map<std::string, double> out;
  const Json* value = member(object, key);
  if (value == nullptr) return out;
  if (!value->is_object()) return std::unexpected(wrong_type(key, *value, "a map"));
  for (const auto& [name, number] : value->items()) {
    // One entry that is not a number refuses the whole map. The message names the map's key but
    // not the entry, because entry names come from the service.
    if (!number.is_number()) {
      return std::unexpected(
          fmt::format("invalid type in `{}`: {}, expected a number", key, json_kind(number)));
    }
    out.emplace(name, number.get<double>());
  }
  return out;
}

// Reads "type" first and lets it decide which members are required. It stops at the first fault,
// ignores members it does not know and checks no ranges: {"type":"noul","noul":7} gives a
// NoulAnswer of 7.0. Whoever uses the numbers has to bound them.
std::expected<Answer, std::string> decode_answer(const Json& value) {
  if (!value.is_object()) {
    return std::unexpected(fmt::format("expected a map, found {}", json_kind(value)));
  }
  const Json* type = member(value, "type");
  if (type == nullptr) return std::unexpected(missing("type"));
  if (!type->is_string()) return std::unexpected(wrong_type("type", *type, "a string"));
  const auto& tag = type->get_ref<const std::string&>();
  if (tag == "noul") {
    auto noul = required_number(value, "noul");
    if (!noul) return std::unexpected(std::move(noul.error()));
    return NoulAnswer{*noul};
  }
  if (tag == "choice") {
    const Json* choice = member(value, "choice");
    if (choice == nullptr) return std::unexpected(missing("choice"));
    if (!choice->is_string()) return std::unexpected(wrong_type("choice", *choice, "a string"));
    // May be absent and is then an empty map, unlike `confidence` below, whose absence refuses the
    // answer.
    auto probabilities = number_map(value, "probabilities");
    if (!probabilities) return std::unexpected(std::move(probabilities.error()));
    auto confidence = required_number(value, "confidence");
    if (!confidence) return std::unexpected(std::move(confidence.error()));
    return ChoiceAnswer{.choice = choice->get<std::string>(),
                        .probabilities = std::move(*probabilities),
                        .confidence = *confidence};
  }
  if (tag == "score") {
    auto score = required_number(value, "score");
    if (!score) return std::unexpected(std::move(score.error()));
    std::map<std::string, Json> legend;
    if (const Json* given = member(value, "legend")) {
      if (!given->is_object()) return std::unexpected(wrong_type("legend", *given, "a map"));
      // Legend entries are kept as they came, whatever their JSON type.
      for (const auto& [name, entry] : given->items()) legend.emplace(name, entry);
    }
    auto probabilities = number_map(value, "probabilities");
    if (!probabilities) return std::unexpected(std::move(probabilities.error()));
    auto confidence = required_number(value, "confidence");
    if (!confidence) return std::unexpected(std::move(confidence.error()));
    return ScoreAnswer{.score = *score,
                       .legend = std::move(legend),
                       .probabilities = std::move(*probabilities),
                       .confidence = *confidence};
  }
  // The tag itself is the service's text: not repeated.
  return std::unexpected(
      std::string("unknown variant of `type`, expected one of `noul`, `choice`, `score`"));
}

// An absent count is 0, but a present one has to fit 32 bits: 4294967295 passes, 4294967296 is
// refused instead of wrapping round to 0.
std::expected<std::uint32_t, std::string> token_count(const Json& usage, std::string_view key) {
  const Json* value = member(usage, key);
  if (value == nullptr) return 0u;
  // A number written with a fraction or an exponent is no count, even when its value is whole.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(fmt::format("invalid value for `{}`: expected u32", key));
    }
    return static_cast<std::uint32_t>(n);
  }
  // This test is also true for unsigned values, so it has to come after the branch above. What
  // reaches it is a signed integer such as -1.
  if (value->is_number_integer()) {
    return std::unexpected(fmt::format("invalid value for `{}`: expected u32", key));
  }
  return std::unexpected(wrong_type(key, *value, "u32"));
}

std::expected<Usage, std::string> decode_usage(const Json& value) {
  if (!value.is_object()) return std::unexpected(wrong_type("usage", value, "a map"));
  auto input = token_count(value, "input_tokens");
  // The prefix tells a fault inside "usage" from one in the rest of the document.
  if (!input) return std::unexpected("usage: " + input.error());
  auto output = token_count(value, "output_tokens");
  if (!output) return std::unexpected("usage: " + output.error());
  return Usage{*input, *output};
}

// The member names of the answer format: a repeated one may be named in a message, any other
// key is the service's text.
bool is_format_member(std::string_view key) {
  // These are the keys the decoders above and below look up. A key added to the format belongs
  // here too, or its repetition is reported without its name.
  constexpr std::array<std::string_view, 12> kNames = {
      "model",  "answers",       "usage",      "input_tokens", "output_tokens", "type",
      "noul",   "choice",        "confidence", "score",        "legend",        "probabilities"};
  return std::ranges::find(kNames, key) != kNames.end();
}

// The parser's message without the bytes it quotes.
std::string parse_fault(std::string message) {
  // nlohmann's syntax errors quote the last token read after this marker; everything from there on
  // is dropped, and the position and reason before it stay.
  if (const auto quoted = message.find("; last read"); quoted != std::string::npos) {
    message.resize(quoted);
  }
  constexpr std::string_view kDuplicate = "duplicate field `";
  if (message.starts_with(kDuplicate)) {
    // Takes what stands between the prefix and the closing backquote. For "duplicate field
    // `usage`" that is 23 - 17 - 1 = 5 characters, "usage", which is a format name, so the message
    // stays whole.
    const std::string_view key =
        std::string_view(message).substr(kDuplicate.size(), message.size() - kDuplicate.size() - 1);
    if (!is_format_member(key)) return "duplicate field";
  }
  return message;
}

// --- the client ----------------------------------------------------------------------------

// Why one attempt gave no answer, and whether another may follow.
struct AttemptFailure {
  TessaronError error;
  // The retry loop looks only at this flag, never at the error's kind. It is true for timeouts,
  // failed connections and statuses 429 and 529.
  bool retryable = false;
  std::optional<std::uint64_t> hint_seconds;  // from Retry-After
};

TessaronError error_of(TessaronError::Kind kind, std::string text = {},
                       std::uint16_t status = 0) {
  return TessaronError{.kind = kind, .text = std::move(text), .status = status};
}

// A hint replaces the doubling altogether, even when it is shorter. A hint of 0 retries at once, 3
// waits 3000 ms and 60 is cut to 5000 ms. Without a hint, `retries_before` 0 gives 250 ms and 1
// gives 500 ms.
std::chrono::milliseconds retry_delay(const AttemptFailure& failure, int retries_before) {
  if (failure.hint_seconds) {
    constexpr auto kMaxHintSeconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryDelay).count());
    // Compared in whole seconds before any conversion: turning a huge hint into milliseconds first
    // could overflow.
    if (*failure.hint_seconds >= kMaxHintSeconds) return kMaxRetryDelay;
    return std::chrono::seconds(*failure.hint_seconds);
  }
  return std::min(kFirstRetryDelay * (1 << retries_before), kMaxRetryDelay);
}

}  // namespace

// Blocking client whose settings are fixed at construction. call_tessaron takes a request slot and
// runs the attempt loop; attempt_once sends one POST and sorts its outcome into an answer or an
// AttemptFailure; retry_delay sets the wait before the next attempt. The slot is taken before the
// first attempt and kept through the waits, so a call that is waiting to retry still counts
// against the limit.
class HttpTessaronClient final : public TessaronClient {
 public:
  // Takes its values as already checked: make_http_tessaron_client has put the timeout and the
  // slots at 1 or more. Parts left empty are replaced here, so the other methods use them without
  // testing for null.
  HttpTessaronClient(std::string api_key, std::string endpoint, std::string model,
                     std::chrono::milliseconds timeout, std::size_t slots,
                     TessaronClientParts parts)
      : api_key_(std::move(api_key)),
        endpoint_(std::move(endpoint)),
        model_(std::move(model)),
        timeout_(timeout),
        transport_(parts.transport ? std::move(parts.transport) : outbound::curl_outgoing_http()),
        sleep_(parts.sleep ? std::move(parts.sleep)
                           : [](std::chrono::milliseconds delay) {
                               std::this_thread::sleep_for(delay);
                             }),
        now_(parts.now ? std::move(parts.now) : [] { return std::chrono::steady_clock::now(); }),
        slots_(std::make_unique<FifoSemaphore>(slots)),
        logger_(log::get(kClientLogTarget)) {}

  // The time limit applies to the wait for a slot and to each attempt separately, not to the call
  // as a whole. With a limit of 10 s a call may take about 10 s for the slot, 3 x 10 s for the
  // attempts and 2 x 5 s between them, 50 s together.
  TessaronResult call_tessaron(Json state, Questions questions) const override {
    switch (slots_->acquire(timeout_)) {
      // A closed semaphore is reported to callers the same way as a client that was never set up.
      case FifoSemaphore::Outcome::Closed:
        return std::unexpected(error_of(TessaronError::Kind::NotConfigured));
      case FifoSemaphore::Outcome::TimedOut:
        logger_->warn("Tessaron call not sent: no permit within {} ms (max_in_flight reached)",
                      timeout_.count());
        // No request has gone out at this point, and the wait for a slot is not repeated.
        return std::unexpected(error_of(TessaronError::Kind::Busy));
      case FifoSemaphore::Outcome::Acquired:
        break;
    }
    // Made only once acquire has succeeded; the two other outcomes have returned by now, so no
    // slot is given back that was never taken.
    const SemaphorePermit slot(*slots_);
    // Taken after the slot, so the logged latency leaves out the wait for it but includes every
    // attempt and the delays between them.
    const auto start = now_();
    const auto latency_ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(now_() - start).count();
    };
    // Has no end condition: each pass returns or, after a retryable failure, goes on to the next.
    for (int attempt = 0;; ++attempt) {
      auto outcome = attempt_once(state, questions);
      if (outcome) {
        logger_->info("Tessaron call ok: questions={} model={} input_tokens={} latency_ms={}",
                      questions.size(), outcome->model, outcome->usage.input_tokens,
                      latency_ms());
        return std::move(*outcome);
      }
      const AttemptFailure& failure = outcome.error();
      // Attempts 0 and 1 may be followed by another; after attempt 2 the sum is 3 and the failure
      // is returned.
      if (failure.retryable && attempt + 1 < kMaxAttempts) {
        const auto delay = retry_delay(failure, attempt);
        logger_->warn("Tessaron call failed ({}); retry {} in {} ms", failure.error.code(),
                      attempt + 1, delay.count());
        sleep_(delay);
        continue;
      }
      // Logs the configured model, as no answer has named one. Only the short code is logged; the
      // error's text goes to the caller alone.
      logger_->warn("Tessaron call failed: questions={} model={} latency_ms={} error={}",
                    questions.size(), model_, latency_ms(), failure.error.code());
      return std::unexpected(failure.error);
    }
  }

  std::string model() const override { return model_; }

 private:
  // Sorts the outcome in a fixed order: transport failure, then a 2xx status with its body, then
  // every other status. The request is built anew from the same arguments, so a retry sends the
  // same body.
  std::expected<KestruneResponse, AttemptFailure> attempt_once(const Json& state,
                                                               const Questions& questions) const {
    const outbound::OutgoingRequest request{
        .method = "POST",
        .url = endpoint_,
        .headers = {{"Authorization", "Bearer " + api_key_},
                    {"Content-Type", "application/json"}},
        .body = kestrune_request_body(state, model_, questions)};
    // One byte past the cap tells a body of exactly 1 MiB from a longer one.
    const auto sent =
        transport_->send(request, {.total = timeout_, .max_body_bytes = kMaxAnswerBytes + 1});
    if (!sent) {
      switch (sent.error().kind) {
        case outbound::OutgoingFailure::Timeout:
          return std::unexpected(AttemptFailure{error_of(TessaronError::Kind::Timeout), true});
        case outbound::OutgoingFailure::Connect:
          return std::unexpected(AttemptFailure{
              error_of(TessaronError::Kind::Connection, sent.error().description), true});
        // Leaves the switch for the return below, which has the same kind as a failed connection
        // but is not retryable.
        case outbound::OutgoingFailure::Request:
          break;
      }
      return std::unexpected(AttemptFailure{
          error_of(TessaronError::Kind::Connection, sent.error().description), false});
    }

    const auto& answer = *sent;
    if (answer.status >= 200 && answer.status <= 299) {
      // Tested before the size and the decoding, because a body that broke off is incomplete. A
      // timeout while reading may be retried; any other break counts as Decode and ends the call.
      if (answer.body_failure) {
        if (answer.body_failure->kind == outbound::OutgoingFailure::Timeout) {
          return std::unexpected(AttemptFailure{error_of(TessaronError::Kind::Timeout), true});
        }
        return std::unexpected(AttemptFailure{
            error_of(TessaronError::Kind::Decode, answer.body_failure->description), false});
      }
      if (answer.body.size() > kMaxAnswerBytes) {
        return std::unexpected(AttemptFailure{
            error_of(TessaronError::Kind::Decode,
                     fmt::format("answer body larger than {} bytes", kMaxAnswerBytes)),
            false});
      }
      // A complete answer that cannot be decoded is final: the call does not ask again.
      auto decoded = decode_kestrune_response(answer.body);
      if (!decoded) {
        return std::unexpected(
            AttemptFailure{error_of(TessaronError::Kind::Decode, std::move(decoded.error())),
                           false});
      }
      return std::move(*decoded);
    }

    // Any other status, 3xx included: redirects are never followed, so the key never goes
    // where the configuration did not send it.
    std::optional<std::uint64_t> hint;
    // Read for any status outside 2xx, but passed on only for the two below, as the others are not
    // retried.
    if (const auto retry_after = outbound::header_value(answer.headers, "Retry-After")) {
      hint = outbound::retry_after_seconds(*retry_after);
    }
    // The only statuses that are retried. A 503, for example, falls through to the Http error
    // below and ends the call, even if it carries a Retry-After.
    if (answer.status == 429 || answer.status == 529) {
      return std::unexpected(
          AttemptFailure{error_of(TessaronError::Kind::RateLimited), true, hint});
    }
    // A body whose reading broke off counts as none.
    std::string text = answer.body_failure ? std::string() : http_error_text(answer.body);
    return std::unexpected(AttemptFailure{
        error_of(TessaronError::Kind::Http, std::move(text), answer.status), false});
  }

  const std::string api_key_;
  const std::string endpoint_;
  const std::string model_;
  // Limits both the wait for a slot and each attempt.
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<const outbound::OutgoingHttp> transport_;
  // Runs on the calling thread while the call holds its slot.
  const std::function<void(std::chrono::milliseconds)> sleep_;
  const std::function<std::chrono::steady_clock::time_point()> now_;
  // The only state calls share; the semaphore itself is safe to use from many threads.
  const std::unique_ptr<FifoSemaphore> slots_;
  const std::shared_ptr<spdlog::logger> logger_;
};

// Writes the members in the order state, model, questions; a sorted Json object would put "state"
// last. The result looks like {"state":{...},"model":"m","questions":{"q":{...}}}, and without
// questions the last object is empty.
std::string kestrune_request_body(const Json& state, std::string_view model,
                                  const Questions& questions) {
  std::string body = "{";
  append_member(body, "state", compact(state), true);
  append_member(body, "model", compact(Json(std::string(model))));
  std::string members = "{";
  bool first = true;
  for (const auto& [name, question] : questions) {
    append_member(members, name, question_json(question), first);
    first = false;
  }
  members += '}';
  append_member(body, "questions", members);
  body += '}';
  return body;
}

// Decodes all or nothing: "model" and "answers" are required, "usage" is optional, and one faulty
// answer refuses the whole body. Members it does not know are ignored.
std::expected<KestruneResponse, std::string> decode_kestrune_response(std::string_view body) {
  // The parser would pass over a byte order mark; only white space may stand around the object.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("a byte order mark before the JSON value"));
  }
  auto parsed = json::parse_json_strict(body);
  // Parser messages may quote the body, so they pass through parse_fault before they leave.
  if (!parsed) return std::unexpected(parse_fault(std::move(parsed.error())));
  const Json& document = *parsed;
  if (!document.is_object()) {
    return std::unexpected(fmt::format("expected a map, found {}", json_kind(document)));
  }
  KestruneResponse response;
  const Json* model = member(document, "model");
  if (model == nullptr) return std::unexpected(missing("model"));
  if (!model->is_string()) return std::unexpected(wrong_type("model", *model, "a string"));
  response.model = model->get<std::string>();

  const Json* answers = member(document, "answers");
  if (answers == nullptr) return std::unexpected(missing("answers"));
  if (!answers->is_object()) return std::unexpected(wrong_type("answers", *answers, "a map"));
  for (const auto& [name, value] : answers->items()) {
    auto answer = decode_answer(value);
    // The message leaves out which answer was faulty, because that name is the service's text:
    // "answer: missing field `confidence`".
    if (!answer) return std::unexpected("answer: " + answer.error());
    response.answers.emplace(name, std::move(*answer));
  }

  // Without this member both counts keep their initial 0.
  if (const Json* usage = member(document, "usage")) {
    auto decoded = decode_usage(*usage);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    response.usage = *decoded;
  }
  return response;
}

std::string http_error_text(std::string_view body) {
  std::string text = text::replace_invalid_utf8(body);
  // Measured after the mending, which can lengthen the text: a stray byte turns into the three
  // bytes of U+FFFD. 200 bytes of 0xFF become 600, and the cut then falls at 498, where the 167th
  // character starts.
  if (text.size() <= kMaxErrorTextBytes) return text;
  std::size_t end = kMaxErrorTextBytes;
  // Back to the lead byte of the character that byte 500 falls in, unless a character starts
  // exactly there.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // `end` is the first byte dropped, so a character that would straddle the limit goes entirely.
  text.resize(end);
  return text;
}

std::optional<std::string> tessaron_api_key(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view raw(value);
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  const std::string_view key = text::trim(raw);
  if (key.empty()) return std::nullopt;
  // Returned as a copy, since the storage behind getenv can change later.
  return std::string(key);
}

std::expected<std::string, std::string> tessaron_endpoint(std::string_view base_url) {
  const std::string_view base = text::trim_trailing_slashes(base_url);
  const auto parsed = logic::parse_absolute_url(base);
  if (!parsed || !parsed->host) {
    return std::unexpected(std::string("tessaron.base_url is not a valid URL"));
  }
  // From here the value can only become true through the http branch; every other scheme is
  // refused.
  bool trusted = parsed->scheme == "https";
  if (parsed->scheme == "http") {
    const std::string host = text::to_lower_ascii(*parsed->host);
    // Compared as text, with no name lookup: any other host name is refused, even one that
    // resolves to this machine.
    if (host == "localhost") {
      trusted = true;
    } else {
      // An IPv6 host stands in brackets in a URL, and they are taken off before parsing. The size
      // test makes sure something stands between them.
      const std::string_view bare =
          host.size() > 2 && host.front() == '[' && host.back() == ']'
              ? std::string_view(host).substr(1, host.size() - 2)
              : std::string_view(host);
      if (const auto address = config::IpAddress::parse(bare)) {
        const auto bytes = address->bytes();
        // IPv4 needs only a first byte of 127; IPv6 needs fifteen zero bytes followed by 1.
        trusted = address->is_v4()
                      ? bytes[0] == 127
                      : std::all_of(bytes.begin(), bytes.end() - 1, [](auto b) { return b == 0; }) &&
                            bytes.back() == 1;
      }
    }
  }
  if (!trusted) {
    return std::unexpected(
        std::string("tessaron.base_url must use https, or http to a loopback host"));
  }
  // A path in the base URL is kept: one ending in "/api/" leads to "/api/v1/kestrune".
  return std::string(base) + std::string(kEndpointPath);
}

std::expected<std::shared_ptr<const TessaronClient>, std::string> make_http_tessaron_client(
    std::string api_key, const config::TessaronConfig& config, TessaronClientParts parts) {
  auto endpoint = tessaron_endpoint(config.base_url);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  // Too many slots are refused, while the out-of-range settings below are quietly moved into
  // range.
  if (config.max_in_flight > kMaxSlots) {
    return std::unexpected(fmt::format("tessaron.max_in_flight is above {}", kMaxSlots));
  }
  // A limit of 0 becomes 1 ms.
  const std::uint64_t timeout_ms = std::clamp<std::uint64_t>(config.timeout_ms, 1, kMaxTimeoutMs);
  // With 0 slots no call could ever get one, so 0 becomes 1.
  const std::uint64_t slots = std::max<std::uint64_t>(config.max_in_flight, 1);
  return std::make_shared<const HttpTessaronClient>(
      std::move(api_key), std::move(*endpoint), config.model,
      std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms)),
      static_cast<std::size_t>(slots), std::move(parts));
}

// Null stands for "no client" in both cases, so callers must test for it. The key is looked at
// first: without one the settings are not checked and a bad base URL goes unlogged. The
// environment is read only here, so a key changed later needs a new client.
std::shared_ptr<const TessaronClient> build_tessaron_client(
    const config::TessaronConfig& config, std::shared_ptr<const outbound::OutgoingHttp> transport) {
  auto api_key = tessaron_api_key(std::getenv("TESSARON_API_KEY"));
  if (!api_key) return nullptr;
  auto client = make_http_tessaron_client(std::move(*api_key), config,
                                          TessaronClientParts{.transport = std::move(transport)});
  if (!client) {
    log::get(kBuildLogTarget)->error("Tessaron client could not be built: {}", client.error());
    return nullptr;
  }
  return std::move(*client);
}

}  // namespace quorvel::logic::judgment
