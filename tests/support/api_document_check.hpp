// The API document as a contract that every answer of an end-to-end test is held to. A server
// whose port was handed to check_answers_of() has each answer that an HttpClient receives from
// it checked against the document that server serves (GET /api/v1/openapi.json): the status
// must be documented for the operation that the method and path name, the media type for that
// status, and a JSON body must fit its schema. An answer the document does not allow fails the
// running test, naming the call and what the document says.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.hpp"

namespace quorvel::testing {

// The ways `value` breaks `schema`, each naming where in the value; empty when it fits.
// References ("#/...") resolve in `root`. The keywords understood are those of a JSON Schema
// that the document uses: type (one or a list), enum, const, properties, required,
// additionalProperties, propertyNames, items, oneOf, anyOf, allOf, not, minimum, maximum,
// minLength, maxLength, format (int32, int64, uuid and date-time are checked; other formats say
// nothing of the value) and the annotations. Any other keyword is reported as one the check
// cannot judge, so that a schema is never passed unread.
std::vector<std::string> schema_violations(const nlohmann::json& schema,
                                           const nlohmann::json& value,
                                           const nlohmann::json& root);

class ApiDocument {
 public:
  explicit ApiDocument(nlohmann::json document);

  // The path template of the document that a request path (without its query) names: a
  // parameter stands for one non-empty segment, and of several templates the one with more
  // literal segments wins. None when no template fits.
  std::optional<std::string> path_template(std::string_view path) const;

  // What the document does not allow of `reply`, the answer to `method` on `target` (a path
  // with an optional query). None when the document has no operation for that method and path:
  // routes it leaves out (the document itself, the dashboard stream, the UI) are not its
  // business. An empty list when the answer is allowed.
  std::optional<std::vector<std::string>> problems(std::string_view method,
                                                   std::string_view target,
                                                   const HttpReply& reply) const;

 private:
  nlohmann::json document_;
};

// From now on, the answers of the server listening on `port` (on any local address) are
// checked against its own document. A later program on that port that serves no document, or
// whose paths the document does not name, goes unchecked.
void check_answers_of(std::uint16_t port);
// The same for a server in this process whose document is known without asking it: `served` is
// the bytes it serves, so that fetching them changes nothing a test observes.
void check_answers_of(std::uint16_t port, const std::string& served);
// Stops checking that port: its server is gone, and the next program on it may serve another
// document or none.
void forget_answers_of(std::uint16_t port);

// Fails the running test (gtest's non-fatal failure) when `document` does not allow `reply`,
// naming the call, each problem and the start of the body.
void report_answer(const ApiDocument& document, std::string_view method, std::string_view target,
                   const HttpReply& reply);

// Called by HttpClient for each answer it reads: reports it (report_answer) when its port is
// checked.
void check_answer(std::uint16_t port, std::string_view method, std::string_view target,
                  const HttpReply& reply);

}  // namespace quorvel::testing
