/*
 * Checks the health answer, the OpenAPI JSON answer and the base URL built for SCIM. The first two
 * take the route entry, check its fields and call its handler directly on a context made from a
 * request and an empty application state, with no server or router involved. The last feeds a
 * table of headers, targets and configured bases to one function and compares the resulting URL.
 */
#include "rest/health.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "openapi/document.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::rest::health_test {
namespace {

// The same text fills target and path, so it must be copied into the first before it is moved into
// the second.
http::Request request(std::initializer_list<std::pair<std::string, std::string>> headers = {},
                      std::string target = "/api/v1/scim/v2/Users") {
  http::Request r;
  r.method = "GET";
  r.target = target;
  r.path = std::move(target);
  for (const auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

TEST(HealthTest, AlwaysOkWithTheVersion) {
  const auto response = health();
  EXPECT_EQ(response.status, 200u);
  // The body is compared byte for byte, so a change of version, key order or spacing must be made
  // here and in the handler check below.
  EXPECT_EQ(response.body, R"({"status":"ok","version":"2.0.1"})");
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");

  const auto health_entry = health_route();
  EXPECT_EQ(health_entry.method, "GET");
  EXPECT_EQ(health_entry.pattern, "/api/v1/health");
  EXPECT_EQ(health_entry.operation, "health");
  EXPECT_TRUE(health_entry.runs_inline);
  // No application data is needed: an empty state answers the same.
  const app::AppState state;
  auto req = request({}, "/api/v1/health");
  http::RequestContext context(req, state);
  const auto answered = health_entry.handler(context);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->body, R"({"status":"ok","version":"2.0.1"})");
}

TEST(OpenApiJsonTest, TheSameCompactBytesOnEveryRequestWrittenOncePerProcess) {
  const auto openapi = openapi_json_route();
  EXPECT_EQ(openapi.method, "GET");
  EXPECT_EQ(openapi.pattern, "/api/v1/openapi.json");
  EXPECT_EQ(openapi.operation, "openapi_json");

  const app::AppState state;
  auto req = request({}, "/api/v1/openapi.json");
  http::RequestContext context(req, state);
  // Both calls share one context, so the handler must leave it fit for a second use.
  const auto first = openapi.handler(context);
  const auto second = openapi.handler(context);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(first->headers.get("Content-Type"), "application/json");
  EXPECT_EQ(first->body, second->body);
  EXPECT_EQ(first->body, openapi::openapi_document().dump());  // compact
  // Written once: every request is handed the very bytes kept for the process.
  EXPECT_EQ(&openapi::openapi_document_json(), &openapi::openapi_document_json());
  EXPECT_EQ(first->body, openapi::openapi_document_json());
}

// The cases fill this by position, so reordering the fields would break the table. An empty
// optional means no base is configured, which differs from a configured value that strips down to
// nothing.
struct BaseUrlCase {
  std::string name;
  std::optional<std::string> configured;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string target;
  std::string expected;
};

TEST(ScimBaseUrlTest, ConfiguredBaseOrTheRequestsOrigin) {
  const BaseUrlCase cases[] = {
      {"configured, slashes stripped",
       "https://flags.example.com//",
       {{"Host", "ignored"}},
       "/",
       "https://flags.example.com/api/v1/scim/v2"},
      {"configured wins over forwarded headers",
       "https://flags.example.com",
       {{"X-Forwarded-Proto", "http"}, {"X-Forwarded-Host", "evil.example"}},
       "/",
       "https://flags.example.com/api/v1/scim/v2"},
      {"configured only slashes", "///", {{"Host", "h"}}, "/", "/api/v1/scim/v2"},
      {"x-forwarded over plain connection",
       std::nullopt,
       {{"Host", "internal:8080"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "H"}},
       "/",
       "https://H/api/v1/scim/v2"},
      {"forwarded beats x-forwarded",
       std::nullopt,
       {{"Forwarded", "for=192.0.2.60;proto=https;host=\"fwd.example\""},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Host", "xf.example"}},
       "/",
       "https://fwd.example/api/v1/scim/v2"},
      {"forwarded: first element naming the parameter",
       std::nullopt,
       {{"Forwarded", "for=1.2.3.4, for=5.6.7.8;Proto=https"}, {"Host", "h.example"}},
       "/",
       "https://h.example/api/v1/scim/v2"},
      {"x-forwarded lists: first item",
       std::nullopt,
       {{"X-Forwarded-Proto", "https, http"}, {"X-Forwarded-Host", "a.example, b.example"}},
       "/",
       "https://a.example/api/v1/scim/v2"},
      {"host header",
       std::nullopt,
       {{"Host", "flags.local:8080"}},
       "/",
       "http://flags.local:8080/api/v1/scim/v2"},
      {"absolute target",
       std::nullopt,
       {},
       "https://abs.example:8443/api/v1/scim/v2/Users",
       "https://abs.example:8443/api/v1/scim/v2"},
      {"origin-form target that mentions a URL",
       std::nullopt,
       {},
       "/x?next=https://a.example/",
       "http://localhost/api/v1/scim/v2"},
      {"nothing known", std::nullopt, {}, "/", "http://localhost/api/v1/scim/v2"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = "GET";
    r.target = c.target;
    // The path stays fixed while the target varies, so an origin in the result can come only from
    // the target, the headers or the configured base.
    r.path = "/";
    for (const auto& [name, value] : c.headers) r.headers.add(name, value);
    EXPECT_EQ(scim_base_url(r, c.configured), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::rest::health_test
