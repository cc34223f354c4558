/*
 * Answers Jira write-back calls from a script or from fixed rules per path. The loopback server
 * passes each request to State::answer(), which splits it into a FakeJiraCall and asks
 * take_reply() for the reply. take_reply() records the call and chooses the reply under one lock,
 * so the nth recorded call is the one that took the nth scripted reply. The server's callback
 * shares ownership of State with the FakeJira object.
 */
#include "support/integrations/fake_jira.hpp"

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "crypto/base64.hpp"

namespace quorvel::testing {

namespace {

// What a Jira site answers to the write-back calls when nothing is scripted.
FakeJiraReply usual_answer(const FakeJiraCall& call) {
  // Both patterns must match the whole path, and the query has been cut off before. An issue path
  // has one segment for the issue and ends in comment or remotelink, so a path that goes on with a
  // link's id falls through to the 404.
  static const std::regex issue_path(R"(^.*/rest/api/[23]/issue/[^/]+/(comment|remotelink)$)");
  static const std::regex myself_path(R"(^.*/rest/api/[23]/myself$)");
  std::smatch match;
  if (std::regex_match(call.path, match, issue_path)) {
    const bool comment = match[1] == "comment";
    if (call.method == "POST") {
      // The comment's id is a JSON string, the remote link's a number.
      return FakeJiraReply::with_status(
          201, comment ? R"({"id":"10001"})" : R"({"id":10001,"self":"remotelink/10001"})");
    }
    // Only remote links can be deleted here; DELETE on a comment path, like GET on either, gets
    // 405.
    if (!comment && call.method == "DELETE") return FakeJiraReply::with_status(204);
    return FakeJiraReply::with_status(405);
  }
  if (std::regex_match(call.path, myself_path)) {
    if (call.method != "GET") return FakeJiraReply::with_status(405);
    return FakeJiraReply::with_status(
        200, R"({"accountId":"5b10ac8d82e05b22cc7d4ef5","displayName":"Fake Jira User"})");
  }
  return FakeJiraReply::with_status(
      404, R"({"errorMessages":["Issue does not exist or you do not have permission to see it."],)"
           R"("errors":{}})");
}

// "Bearer " is 7 characters long and "Basic " 6, which is where the credential starts. Without a
// header the body has an empty "authorization" and no "credential"; a Basic value that does not
// decode gives an empty one.
std::string echoed_credential(const std::optional<std::string>& authorization) {
  nlohmann::json echo = {{"authorization", authorization.value_or("")}};
  if (authorization && authorization->starts_with("Bearer ")) {
    echo["credential"] = authorization->substr(7);
  } else if (authorization && authorization->starts_with("Basic ")) {
    echo["credential"] = crypto::base64_decode(authorization->substr(6)).value_or("");
  }
  return echo.dump();
}

}  // namespace

// The JSON content type is set for any non-empty body, whatever its text; a factory whose body is
// not JSON has to correct the headers.
FakeJiraReply FakeJiraReply::with_status(unsigned status, std::string body) {
  FakeJiraReply reply;
  reply.status = status;
  reply.body = std::move(body);
  if (!reply.body.empty()) reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

FakeJiraReply FakeJiraReply::too_many(std::string retry_after) {
  FakeJiraReply reply = with_status(429, R"({"errorMessages":["Rate limit exceeded."]})");
  reply.headers.emplace_back("Retry-After", std::move(retry_after));
  return reply;
}

FakeJiraReply FakeJiraReply::redirect(unsigned status, std::string location) {
  FakeJiraReply reply = with_status(status, "moved");
  // Assigned rather than appended, which drops the JSON content type that with_status() set for
  // "moved".
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

// The body is filled in after with_status(), so no Content-Type is sent. A head longer than
// `bytes` is kept whole: 10 bytes with the head "abc" add seven "x", 2 bytes add none.
FakeJiraReply FakeJiraReply::large(std::size_t bytes, std::string head) {
  FakeJiraReply reply = with_status(200);
  reply.body = std::move(head);
  if (reply.body.size() < bytes) reply.body.append(bytes - reply.body.size(), 'x');
  return reply;
}

FakeJiraReply FakeJiraReply::stalled() {
  FakeJiraReply reply;
  reply.stall = true;
  return reply;
}

FakeJiraReply FakeJiraReply::echo() {
  FakeJiraReply reply;
  reply.echo_credential = true;
  return reply;
}

struct FakeJira::State {
  mutable std::mutex mutex;
  std::deque<FakeJiraReply> script;
  std::vector<FakeJiraCall> calls;

  // The reply for a call just read, recorded first.
  FakeJiraReply take_reply(FakeJiraCall call) {
    // Held until the call is recorded, so that concurrent calls can't swap their places between
    // script and record.
    std::lock_guard lock(mutex);
    FakeJiraReply reply;
    if (!script.empty()) {
      reply = std::move(script.front());
      script.pop_front();
    } else {
      reply = usual_answer(call);
    }
    // Replaces the body and headers of the scripted reply but keeps its status. It has to read the
    // call before the call is moved into the record.
    if (reply.echo_credential) {
      reply.body = echoed_credential(call.authorization);
      reply.headers = {{"Content-Type", "application/json"}};
    }
    calls.push_back(std::move(call));
    return reply;
  }

  LoopbackReply answer(LoopbackRequest request) {
    // The query is empty both without a "?" and when nothing follows it.
    const auto question = request.target.find('?');
    FakeJiraCall call{
        .method = std::move(request.method),
        .path = request.target.substr(0, question),
        .query = question == std::string::npos ? std::string() : request.target.substr(question + 1),
        .authorization = request.header("Authorization"),
        .content_type = request.header("Content-Type"),
        .body = std::move(request.body)};
    // The lock is released again when this returns, so a stalled reply does not block other calls
    // or the test.
    FakeJiraReply reply = take_reply(std::move(call));
    return LoopbackReply{.status = reply.status,
                         .headers = std::move(reply.headers),
                         .body = std::move(reply.body),
                         .delay = {},
                         .raw = std::nullopt,
                         .stall = reply.stall};
  }
};

// The callback holds its own reference to State, so State lives as long as the server can call it.
FakeJira::FakeJira(FakeJiraOptions options) : state_(std::make_shared<State>()) {
  server_ = std::make_unique<LoopbackHttpServer>(
      [state = state_](LoopbackRequest request) { return state->answer(std::move(request)); },
      LoopbackTls{.cert_file = std::move(options.cert_file),
                  .key_file = std::move(options.key_file)});
}

FakeJira::~FakeJira() { stop(); }

void FakeJira::script(FakeJiraReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->script.push_back(std::move(reply));
}

// Returns a copy, which calls arriving later do not change.
std::vector<FakeJiraCall> FakeJira::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

void FakeJira::stop() { server_->stop(); }

}  // namespace quorvel::testing
