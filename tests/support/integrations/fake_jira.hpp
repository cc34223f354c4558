// A throwaway Jira site on a loopback port for the tests of Jira write-back: it speaks HTTP/1.1,
// in clear or over TLS with a certificate the test hands it, and answers the calls write-back
// makes (a comment, the creation and the deletion of a remote link, and "myself", under any
// context path in front of /rest/api/{2|3}/), 404 to anything else. It records every call it
// reads, and answers each one with the next scripted reply, or with the path's usual answer when
// none is left. Its sockets run on threads of its own; it stops when the object goes, ending any
// call it keeps stalled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/integrations/loopback_http_server.hpp"

namespace quorvel::testing {

struct FakeJiraOptions {
  // Both set: TLS with this certificate and key (PEM files); both empty: plain HTTP.
  std::string cert_file;
  std::string key_file;
};

// One call as the fake read it.
struct FakeJiraCall {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", as sent (still encoded)
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  std::string body;
};

// The answer to one call.
struct FakeJiraReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Read the call, then answer nothing until the fake stops.
  bool stall = false;
  // Answer with a JSON body that repeats the Authorization header and the credential in it
  // (the token of a Bearer header, the decoded "e-mail:token" of a Basic one).
  bool echo_credential = false;

  static FakeJiraReply with_status(unsigned status, std::string body = "");
  // 429 with the given Retry-After value.
  static FakeJiraReply too_many(std::string retry_after);
  // A redirect to `location` (a path of the fake, so that a client following it would call
  // again).
  static FakeJiraReply redirect(unsigned status, std::string location);
  // 200 with a body of `bytes` bytes: `head` first, then "x" repeated.
  static FakeJiraReply large(std::size_t bytes, std::string head = "");
  static FakeJiraReply stalled();
  static FakeJiraReply echo();
};

class FakeJira {
 public:
  // Listening on 127.0.0.1 when the constructor returns; throws when it cannot.
  explicit FakeJira(FakeJiraOptions options = {});
  ~FakeJira();
  FakeJira(const FakeJira&) = delete;
  FakeJira& operator=(const FakeJira&) = delete;

  std::uint16_t port() const { return server_->port(); }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const { return server_->base_url(); }

  // Queued: each call takes the next reply; once none is left, the path's usual answer.
  void script(FakeJiraReply reply);
  std::vector<FakeJiraCall> calls() const;

  // Closes the listener and every connection; a stalled call ends. Called by the destructor.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace quorvel::testing
