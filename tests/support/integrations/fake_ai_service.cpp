/*
 * Plays the AI service by turning each HTTP request into a recorded call and then a reply. The
 * loopback server hands requests to State::answer(), which records the call, checks path, method
 * and key, and picks a scripted or a usual reply. The test's side writes the script, answers and
 * handler and reads the calls, all under State's one mutex. The server's callback shares ownership
 * of State.
 */
#include "support/integrations/fake_ai_service.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/text.hpp"

namespace quorvel::testing {

namespace {

constexpr std::string_view kFakeAiPath = "/v1/kestrune";

LoopbackReply fake_ai_json_reply(unsigned status, std::string body) {
  return LoopbackReply{.status = status,
                       .headers = {{"Content-Type", "application/json"}},
                       .body = std::move(body)};
}

// Yields no names when the body is not an object or "questions" is missing or not an object, so a
// malformed request still gets a usual answer with empty answers. The order comes from nlohmann's
// object, which keeps its keys sorted.
std::vector<std::string> asked_questions(const nlohmann::json& request) {
  std::vector<std::string> names;
  if (!request.is_object()) return names;
  const auto questions = request.find("questions");
  if (questions == request.end() || !questions->is_object()) return names;
  for (const auto& [name, question] : questions->items()) names.push_back(name);
  return names;
}

}  // namespace

std::optional<std::string> FakeAiCall::header(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (text::iequals_ascii(header_name, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> FakeAiCall::question_names() const { return asked_questions(body); }

FakeAiReply FakeAiReply::usual_after(std::chrono::milliseconds delay) {
  FakeAiReply reply;
  reply.delay = delay;
  return reply;
}

FakeAiReply FakeAiReply::stalled() {
  FakeAiReply reply;
  reply.stall = true;
  return reply;
}

// Goes through error(), so the body is fixed and the usual answer is never built for it.
FakeAiReply FakeAiReply::rate_limited(unsigned status, std::optional<std::string> retry_after) {
  FakeAiReply reply = error(status, R"({"error":"rate limited"})");
  if (retry_after) reply.headers.emplace_back("Retry-After", std::move(*retry_after));
  return reply;
}

FakeAiReply FakeAiReply::error(unsigned status, std::string body) {
  FakeAiReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

FakeAiReply FakeAiReply::raw_200(std::string body) { return error(200, std::move(body)); }

// Leaves the JSON object open, pads it with spaces and closes it last, so the text stays valid
// JSON. The opening part has 28 characters, so 100 bytes means 71 spaces and the brace. Below 29
// bytes nothing is padded and the body is 29 bytes long.
FakeAiReply FakeAiReply::oversized(std::size_t bytes) {
  std::string body = R"({"model":"fake","answers":{})";
  if (body.size() + 1 < bytes) body.append(bytes - body.size() - 1, ' ');
  body += '}';
  return raw_200(std::move(body));
}

FakeAiReply FakeAiReply::with_answers(nlohmann::json answers) {
  FakeAiReply reply;
  reply.answers = std::move(answers);
  return reply;
}

// What the test and the server's callback share. The mutex guards calls, script, answers and
// handler; api_key is const and is read without needing it.
struct FakeAiService::State {
  explicit State(std::string api_key) : api_key(std::move(api_key)) {}

  const std::string api_key;
  mutable std::mutex mutex;
  mutable std::condition_variable calls_changed;
  std::vector<FakeAiCall> calls;
  std::deque<FakeAiReply> script;
  nlohmann::json answers = nlohmann::json::object();
  AnswerHandler handler;

  LoopbackReply answer(LoopbackRequest request) {
    // Parsing with exceptions switched off gives a discarded value for bad JSON, which the next
    // statement turns into null. Such a call is recorded and answered like any other.
    FakeAiCall call{.method = request.method,
                    .path = request.target.substr(0, request.target.find('?')),
                    .headers = request.headers,
                    .raw_body = request.body,
                    .body = nlohmann::json::parse(request.body, nullptr, false)};
    if (call.body.is_discarded()) call.body = nullptr;
    // These are taken before the call is moved into the record, since it can't be read afterwards.
    const auto authorization = call.header("Authorization");
    const nlohmann::json body = call.body;
    const bool on_route = call.path == kFakeAiPath;
    const bool post = call.method == "POST";

    std::optional<FakeAiReply> scripted;
    AnswerHandler current_handler;
    nlohmann::json set_answers;
    {
      std::lock_guard lock(mutex);
      // Recorded ahead of the checks, so calls answered 404, 405 or 401 count too. They return
      // before the script is touched and use up no scripted reply.
      calls.push_back(std::move(call));
      calls_changed.notify_all();
      if (!on_route) return fake_ai_json_reply(404, R"({"error":"not found"})");
      if (!post) return fake_ai_json_reply(405, R"({"error":"method not allowed"})");
      // A missing header is an empty optional, which compares unequal to the expected string, so
      // it gets the 401 as well.
      if (authorization != "Bearer " + api_key) {
        return fake_ai_json_reply(401, R"({"error":"invalid api key"})");
      }
      if (!script.empty()) {
        scripted = std::move(script.front());
        script.pop_front();
      }
      // Copied so that the reply can be built after the lock is released; a change the test makes
      // from here on affects later calls only.
      current_handler = handler;
      set_answers = answers;
    }
    // With nothing scripted, a default FakeAiReply stands in: status 200, no delay, no body, and
    // therefore the usual answer.
    FakeAiReply reply = scripted.value_or(FakeAiReply{});
    LoopbackReply out{.status = reply.status,
                      .headers = std::move(reply.headers),
                      .body = {},
                      .delay = reply.delay,
                      .raw = std::nullopt,
                      .stall = reply.stall};
    // A scripted body goes out as it is with only the scripted headers, so no Content-Type is
    // added, and `answers` is ignored.
    if (reply.body) {
      out.body = std::move(*reply.body);
      return out;
    }
    // The body is const, and operator[] on a const object needs the key to exist, hence the checks
    // first. A model that is not a string is answered as "fake".
    const auto model = body.is_object() && body.contains("model") && body["model"].is_string()
                           ? body["model"]
                           : nlohmann::json("fake");
    nlohmann::json answers_json;
    if (reply.answers) {
      answers_json = std::move(*reply.answers);
    } else if (current_handler) {
      // Outside the lock: a handler may be slow, or look at the calls itself.
      answers_json = current_handler(body);
    } else {
      answers_json = nlohmann::json::object();
      for (const auto& name : asked_questions(body)) {
        // Looked up before reading, because operator[] would otherwise add a null answer for the
        // question.
        if (set_answers.contains(name)) answers_json[name] = set_answers[name];
      }
    }
    out.body = nlohmann::json{{"model", model},
                              {"answers", std::move(answers_json)},
                              {"usage",
                               {{"input_tokens", kFakeAiInputTokens},
                                {"output_tokens", kFakeAiOutputTokens}}}}
                   .dump();
    out.headers.emplace_back("Content-Type", "application/json");
    return out;
  }
};

// The key is copied into api_key_ first and moved into State second. The server comes last because
// its callback captures state_, which must exist by then.
FakeAiService::FakeAiService(std::string api_key)
    : api_key_(api_key), state_(std::make_shared<State>(std::move(api_key))) {
  server_ = std::make_unique<LoopbackHttpServer>(
      [state = state_](LoopbackRequest request) { return state->answer(std::move(request)); });
}

FakeAiService::~FakeAiService() { server_->stop(); }

std::string FakeAiService::base_url() const { return server_->base_url(); }

std::uint16_t FakeAiService::port() const { return server_->port(); }

void FakeAiService::answer(std::string question, nlohmann::json answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers[std::move(question)] = std::move(answer);
}

// An empty handler brings the answers set with answer() back into use, as they are kept.
void FakeAiService::answer_with(AnswerHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void FakeAiService::script(FakeAiReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->script.push_back(std::move(reply));
}

void FakeAiService::refuse_connections() { server_->close_listener(); }

std::vector<FakeAiCall> FakeAiService::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

// The predicate is checked under the mutex before waiting, so calls that arrived earlier count.
// Calls are never removed, so the result stays true once reached.
bool FakeAiService::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->calls_changed.wait_for(lock, limit,
                                        [&] { return state_->calls.size() >= count; });
}

}  // namespace quorvel::testing
