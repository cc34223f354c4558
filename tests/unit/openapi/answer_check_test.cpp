// The check that holds every end-to-end answer to the served document: what it allows, what it
// refuses and that a refusal fails the test; and the answers every operation of a kind can give,
// whatever its handler does (the token guard's 401, the JSON extraction's 400), documented on
// each of them.
#include "support/api_document_check.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "openapi/document.hpp"
#include "openapi/operation.hpp"

namespace quorvel::testing::answer_check_test {
namespace {

using nlohmann::json;

// An empty `type` adds no Content-Type header at all, which is how the tables model an answer
// without a media type, such as the bodiless 204. The strings come by value so that temporaries
// are moved into the reply.
HttpReply reply(unsigned status, std::string type, std::string body) {
  HttpReply out;
  out.status = status;
  if (!type.empty()) out.headers.emplace_back("Content-Type", std::move(type));
  out.body = std::move(body);
  return out;
}

// OpenAPI keys the operations of a path in lower case, so `GET` has to become `get` before the
// lookup. The lambda takes `unsigned char` because `std::tolower` is undefined for the negative
// values a plain `char` can hold.
std::string lowered(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The document is generated and parsed once, at the first call, then shared by the tests through a
// const reference. No test can change it, so their order does not matter.
const ApiDocument& served() {
  static const ApiDocument document(json::parse(openapi::openapi_document_json()));
  return document;
}

// One made-up exchange and the verdict expected for it. The answer is written by hand, so no
// server or handler runs.
struct AnswerCase {
  std::string name;
  std::string method;
  // Written as a client sends it, with a real identifier in the path and a query string where
  // there is one. Finding the path template is left to the check.
  std::string target;
  HttpReply answer;
  std::string problem;  // a text the one problem contains; empty: allowed
};

TEST(ApiAnswerCheckTest, AnswersAreHeldToTheirOperationsStatusMediaTypeAndSchema) {
  // The guard's body has `error` and `redirect` but no `message`, while the error body requires
  // `message`, as the 400 row shows. A 401 may have either shape; the row with `error` alone fits
  // neither.
  const std::string guard = R"({"error":"log_in_required","redirect":"http://localhost:3000/login"})";
  // Each refused row is wrong in a way that must give a single problem. The `text/plain` row
  // carries a valid `42`, so only its media type is at fault, and the `charset` row passes because
  // parameters after the semicolon do not count.
  const AnswerCase cases[] = {
      {"the guard's refusal of a bearer operation", "GET", "/api/v1/teams",
       reply(401, "application/json", guard), ""},
      {"its refusal of a temporary password", "GET", "/api/v1/teams",
       reply(401, "application/json",
             R"({"error":"temporary_password_reset_required","message":"m","redirect":"/reset-password"})"),
       ""},
      {"a 401 in neither the guard's body nor the error body", "GET", "/api/v1/teams",
       reply(401, "application/json", R"({"error":"log_in_required"})"), "fits no member of anyOf"},
      {"a status the operation does not document", "GET", "/api/v1/health",
       reply(418, "application/json", "{}"), "status 418 is not documented"},
      {"a media type the status does not document", "GET",
       "/api/v1/metrics/evaluations/count?fromTime=a&toTime=b", reply(200, "text/plain", "42"),
       "answered text/plain, documented application/json"},
      {"the count as the bare JSON integer it is documented as", "GET",
       "/api/v1/metrics/evaluations/count?fromTime=a&toTime=b",
       reply(200, "application/json; charset=utf-8", "42"), ""},
      {"a value of another type", "GET", "/api/v1/metrics/evaluations/count",
       reply(200, "application/json", "\"42\""), "is string, not of type \"integer\""},
      {"a body that is not JSON", "GET", "/api/v1/metrics/evaluations/count",
       reply(200, "application/json", "forty-two"), "not JSON"},
      {"a required member missing", "POST", "/api/v1/teams",
       reply(400, "application/json", R"({"error":"invalid_input"})"),
       "lacks the required member message"},
      {"a body where the document has none", "DELETE",
       "/api/v1/environments/3f2b8c1e-6d4a-4f7b-9a2e-1c5d8e9f0a1b",
       reply(204, "application/json", "{}"), "documented without a body"},
      {"no body where it has none", "DELETE",
       "/api/v1/environments/3f2b8c1e-6d4a-4f7b-9a2e-1c5d8e9f0a1b", reply(204, "", ""), ""},
      {"no media type where it has a body", "GET", "/api/v1/health", reply(200, "", ""),
       "answered no media type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto problems = served().problems(c.method, c.target, c.answer);
    // No value means that the document has no such operation. A mistyped target therefore stops
    // the test here instead of passing for an allowed answer, and the dereferences below stay
    // valid.
    ASSERT_TRUE(problems.has_value());
    if (c.problem.empty()) {
      EXPECT_TRUE(problems->empty()) << ::testing::PrintToString(*problems);
    } else {
      // One cause must give one report, without follow-on problems. The size is asserted, not just
      // expected, because `front()` needs a non-empty list.
      ASSERT_EQ(problems->size(), 1u) << ::testing::PrintToString(*problems);
      EXPECT_NE(problems->front().find(c.problem), std::string::npos) << problems->front();
    }
  }
}

// The result has two levels: no value means that the document does not cover the request, an empty
// list that it covers it and the answer fits. Collapsing the two would turn unknown routes into
// approved ones.
TEST(ApiAnswerCheckTest, RoutesTheDocumentLeavesOutAreNotItsBusiness) {
  EXPECT_FALSE(served().problems("GET", "/docs/", reply(200, "text/html", "<html>")).has_value());
  EXPECT_FALSE(served().problems("GET", "/api/v1/ws", reply(401, "", "")).has_value());
  // A method the path does not document, e.g. a hand-built resource's 405.
  EXPECT_FALSE(served().problems("PUT", "/api/v1/health", reply(405, "", "")).has_value());
}

// `EXPECT_NONFATAL_FAILURE` catches what `report_answer` raises and passes only for exactly one
// non-fatal failure containing the given text. That text also fixes the layout of the report:
// method, target and status, then the problem on an indented line.
TEST(ApiAnswerCheckTest, AnUndocumentedAnswerFailsTheTestThatReceivesIt) {
  EXPECT_NONFATAL_FAILURE(
      report_answer(served(), "GET", "/api/v1/health", reply(418, "application/json", "{}")),
      "GET /api/v1/health (418):\n  status 418 is not documented");
}

TEST(ApiAnswerCheckTest, ALiteralSegmentWinsOverAParameter) {
  // The path items are empty because only the path names matter here. `/t/active` also fits
  // `/t/{id}`, and `/t/7/x` also fits `/t/{id}/{key}`. The JSON object sorts its keys, so the
  // order written here cannot decide between them.
  const ApiDocument document(json{{"paths",
                                   {{"/t/{id}", json::object()},
                                    {"/t/{id}/x", json::object()},
                                    {"/t/active", json::object()},
                                    {"/t/{id}/{key}", json::object()}}}});
  EXPECT_EQ(document.path_template("/t/active"), "/t/active");
  EXPECT_EQ(document.path_template("/t/7"), "/t/{id}");
  // Both three-segment templates accept 7 as `{id}`, so the last segment decides: `x` matches the
  // literal, while `y` in the next line leaves only `{key}`.
  EXPECT_EQ(document.path_template("/t/7/x"), "/t/{id}/x");
  EXPECT_EQ(document.path_template("/t/7/y"), "/t/{id}/{key}");
  EXPECT_EQ(document.path_template("/t/"), std::nullopt);  // a parameter is never empty
  // A parameter takes exactly one segment: `{key}` does not swallow `x/z`, and no template has
  // four segments.
  EXPECT_EQ(document.path_template("/t/7/x/z"), std::nullopt);
}

// Unlike the answer table, only the first problem is compared here, so a value may break its
// schema in more than one way.
struct SchemaCase {
  std::string name;
  json schema;
  json value;
  std::string problem;  // a text the first problem contains; empty: fits
};

// Calls `schema_violations` directly, without a path or status in between, so a failure points at
// the keyword. Problems inside a value begin with its place: `/name` for a member, `/1` for the
// second array item.
TEST(ApiAnswerCheckTest, TheSchemaKeywordsOfTheDocumentAreJudgedExactly) {
  // Needed only by the `$ref` rows, whose references are looked up from this root. `Gone` is
  // absent from it and must be reported, not taken as a schema that allows anything.
  const json root = {{"components",
                      {{"schemas",
                        {{"Named", {{"type", "object"}, {"required", {"name"}},
                                    {"properties", {{"name", {{"type", "string"}}}}}}}}}}}};
  const json nullable_text = {{"type", {"string", "null"}}};
  // An integer is also a number, so 1 fits both members and breaks `oneOf`, while 1.5 fits only
  // the second and passes.
  const json two_shapes = {{"oneOf", {{{"type", "integer"}}, {{"type", "number"}}}}};
  // 2147483648 is one above the largest int32, 2147483647. The length row holds two characters of
  // two UTF-8 bytes each, so counting bytes would give 4 and wrongly exceed 2. The last row
  // expects a complaint about `pattern` itself, so a keyword new to the document fails until the
  // check can judge it.
  const SchemaCase cases[] = {
      {"a type list allows null", nullable_text, nullptr, ""},
      {"but not another type", nullable_text, 3, "not of type"},
      {"an integral float is an integer", {{"type", "integer"}}, 2.0, ""},
      {"a fraction is not", {{"type", "integer"}}, 2.5, "not of type"},
      {"an enum", {{"enum", {"A", "B"}}}, "C", "is not one of"},
      {"a reference resolves in the document", {{"$ref", "#/components/schemas/Named"}},
       json{{"name", 1}}, "/name: is number"},
      {"a reference to nothing", {{"$ref", "#/components/schemas/Gone"}}, 1, "refers to nothing"},
      {"additional members are refused when closed",
       {{"type", "object"}, {"additionalProperties", false}}, json{{"x", 1}},
       "undocumented member x"},
      {"a map's values", {{"type", "object"}, {"additionalProperties", {{"type", "integer"}}}},
       json{{"x", "1"}}, "/x: is string"},
      {"array items by index", {{"type", "array"}, {"items", {{"type", "string"}}}},
       json{"a", 2}, "/1: is number"},
      {"oneOf fitting two members", two_shapes, 1, "fits 2 members of oneOf"},
      {"oneOf fitting one", two_shapes, 1.5, ""},
      {"anyOf fitting none", {{"anyOf", {{{"type", "string"}}, {{"type", "null"}}}}}, 1,
       "fits no member of anyOf"},
      {"allOf needs every member", {{"allOf", {{{"required", {"a"}}}, {{"required", {"b"}}}}}},
       json{{"a", 1}}, "lacks the required member b"},
      {"a minimum", {{"type", "integer"}, {"minimum", 1}}, 0, "beyond the minimum"},
      {"lengths count characters, not bytes", {{"type", "string"}, {"maxLength", 2}}, "\xC3\xA9\xC3\xA9", ""},
      {"int32 bounds", {{"type", "integer"}, {"format", "int32"}}, 2147483648LL, "outside int32"},
      {"a uuid", {{"type", "string"}, {"format", "uuid"}}, "nope", "not a UUID"},
      {"a date-time with its offset", {{"type", "string"}, {"format", "date-time"}},
       "2026-01-02T03:04:05.123+01:00", ""},
      {"a date without a time", {{"type", "string"}, {"format", "date-time"}}, "2026-01-02",
       "not an RFC 3339 date-time"},
      {"an empty schema allows anything", json::object(), json{{"any", {1, 2}}}, ""},
      {"a keyword it cannot judge is never passed unread", {{"pattern", "^a"}}, "b",
       "cannot judge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto problems = schema_violations(c.schema, c.value, root);
    if (c.problem.empty()) {
      EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    } else {
      ASSERT_FALSE(problems.empty());
      EXPECT_NE(problems.front().find(c.problem), std::string::npos) << problems.front();
    }
  }
}

// Answers that come from the frame around a handler, so that every operation of a kind can give
// them: the bootstrap guard refuses every operation but a few until the first administrator
// exists; the token guard refuses a bearer operation's caller without a live session (401) and
// what the access policy or a system client's scopes deny (403); the JSON extraction refuses a
// required JSON body it cannot read; a body over the route's limit is refused before the
// handler runs; and any handler may fail with the server's own failure.
TEST(ApiAnswerCheckTest, EveryOperationDocumentsTheAnswersItsFrameGives) {
  // The plain JSON is needed beside `served()` because the later checks only ask whether a status
  // is listed, whatever its body looks like.
  const auto document = json::parse(openapi::openapi_document_json());
  const auto guard = [](std::string error, std::string page) {
    return json{{"error", error}, {"redirect", "http://localhost:5173/" + page}};
  };
  for (const auto& operation : openapi::operations()) {
    SCOPED_TRACE(operation.method + " " + operation.path);
    const auto target = operation.path;  // the check reads braces as any one segment
    // True only when the document knows the operation and finds nothing wrong with a 401 carrying
    // this body. An operation that matches nothing gives false, so it cannot pass unnoticed.
    const auto refused = [&](const json& body) {
      const auto problems = served().problems(operation.method, target,
                                              reply(401, "application/json", body.dump()));
      return problems && problems->empty();
    };
    const bool bearer = operation.access == openapi::Access::kBearer;
    // Does not depend on the kind of access: every operation outside the bootstrap exceptions must
    // allow this 401.
    if (!openapi::answers_before_first_admin(operation.operation_id)) {
      EXPECT_TRUE(refused(guard("admin_account_missing", "create-admin")));
    }
    if (bearer) {
      EXPECT_TRUE(served()
                      .problems(operation.method, target,
                                reply(403, "application/json",
                                      R"({"code":"policy_denied","details":null,"error":"forbidden","message":"m"})"))
                      ->empty());
      EXPECT_TRUE(refused(guard("log_in_required", "login")));
      // This refusal has a third member, `message`, so the two-member body passing above does not
      // prove that this one passes too.
      auto temporary = guard("temporary_password_reset_required", "reset-password");
      temporary["message"] = "You must reset your temporary password before continuing";
      EXPECT_TRUE(refused(temporary));
    }
    // Only a required body that lists exactly `application/json` counts. Operations with an
    // optional body, or with other media types alone, are not held to the 400.
    const bool reads_json = operation.body && operation.body->required &&
                            std::ranges::any_of(operation.body->content, [](const auto& media) {
                              return media.type == "application/json";
                            });
    // On a const JSON object `operator[]` neither inserts nor reports a missing key, so this
    // lookup relies on every listed operation being in the document under its path and method.
    const auto& responses =
        document["paths"][operation.path][lowered(operation.method)]["responses"];
    if (reads_json) {
      EXPECT_TRUE(responses.contains("400"));
    }
    // Wider than the condition for the 400: an optional body, or one that is not JSON, can exceed
    // the limit too.
    if (operation.body) {
      EXPECT_TRUE(responses.contains("413"));
    }
    // SCIM refuses a body in another media type before reading it.
    if (operation.body && operation.access == openapi::Access::kScim) {
      EXPECT_TRUE(responses.contains("415"));
    }
    // Stands outside every condition, so operations without a body or a token are held to it as
    // well.
    EXPECT_TRUE(responses.contains("500"));
  }
}

}  // namespace
}  // namespace quorvel::testing::answer_check_test
