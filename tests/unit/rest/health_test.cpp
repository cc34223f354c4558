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

http::Request request(std::initializer_list<std::pair<std::string, std::string>> headers = {},
                      std::string target = "/api/v1/scim/v2/Users") {
  http::Request r;
  r.method = "GET";
  r.target = target;
  r.path = std::move(target);
  for (const auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

http::Route route(std::string method, std::string pattern, std::string operation) {
  return http::Route{.method = std::move(method),
                     .pattern = std::move(pattern),
                     .operation = std::move(operation),
                     .handler = [](http::RequestContext&) -> http::HandlerResult {
                       return http::Response::empty(204);
                     }};
}

TEST(HealthTest, AlwaysOkWithTheVersion) {
  const auto response = health();
  EXPECT_EQ(response.status, 200u);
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

TEST(OpenApiDocumentTest, OneOperationPerRouteWithPathParameters) {
  const std::vector<http::Route> routes = {
      route("GET", "/api/v1/health", "health"),
      route("GET", "/api/v1/environments/{id}", "get_environment"),
      route("PUT", "/api/v1/environments/{id}", "update_environment"),
      route("GET", "/api/v1/environments/{id}", "shadowed"),  // the router never reaches it
      route("POST", "/api/v1/teams/{team_id}/clients/{client_id}/tokens", "create_token"),
      route("GET", "/files/{tail:.*}", "files"),
      route("BREW", "/coffee", "brew"),  // no place for it in the document
  };
  const auto doc = openapi::openapi_document(routes);

  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"]["title"], "Quorvel API");
  EXPECT_EQ(doc["info"]["version"], "2.0.1");
  const auto& paths = doc["paths"];
  ASSERT_EQ(paths.size(), 4u);
  // Paths keep the order of the route table.
  auto it = paths.begin();
  EXPECT_EQ(it.key(), "/api/v1/health");
  EXPECT_EQ((++it).key(), "/api/v1/environments/{id}");

  const auto& health = paths["/api/v1/health"]["get"];
  EXPECT_EQ(health["operationId"], "health");
  EXPECT_FALSE(health.contains("parameters"));
  EXPECT_TRUE(health["responses"].contains("default"));

  const auto& environment = paths["/api/v1/environments/{id}"];
  EXPECT_EQ(environment["get"]["operationId"], "get_environment");
  EXPECT_EQ(environment["put"]["operationId"], "update_environment");
  const auto& id = environment["get"]["parameters"][0];
  EXPECT_EQ(id["name"], "id");
  EXPECT_EQ(id["in"], "path");
  EXPECT_EQ(id["required"], true);
  EXPECT_EQ(id["schema"]["type"], "string");

  const auto& tokens =
      paths["/api/v1/teams/{team_id}/clients/{client_id}/tokens"]["post"]["parameters"];
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0]["name"], "team_id");
  EXPECT_EQ(tokens[1]["name"], "client_id");

  ASSERT_TRUE(paths.contains("/files/{tail}"));
  EXPECT_EQ(paths["/files/{tail}"]["get"]["parameters"][0]["name"], "tail");
  EXPECT_FALSE(paths.contains("/coffee"));
}

TEST(OpenApiJsonTest, BuiltAnewFromTheTableOnEveryRequest) {
  int builds = 0;
  std::vector<http::Route> table = {route("GET", "/api/v1/health", "health")};
  const auto openapi = openapi_json_route([&] {
    ++builds;
    return table;
  });
  EXPECT_EQ(openapi.method, "GET");
  EXPECT_EQ(openapi.pattern, "/api/v1/openapi.json");
  EXPECT_EQ(openapi.operation, "openapi_json");

  const app::AppState state;
  auto req = request({}, "/api/v1/openapi.json");
  http::RequestContext context(req, state);
  const auto first = openapi.handler(context);
  const auto second = openapi.handler(context);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(first->headers.get("Content-Type"), "application/json");
  EXPECT_EQ(first->body, second->body);
  EXPECT_EQ(first->body, openapi::openapi_document(table).dump());  // compact

  table.push_back(route("GET", "/api/v1/teams", "list_teams"));
  const auto third = openapi.handler(context);
  EXPECT_NE(third->body.find("list_teams"), std::string::npos);
}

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
    r.path = "/";
    for (const auto& [name, value] : c.headers) r.headers.add(name, value);
    EXPECT_EQ(scim_base_url(r, c.configured), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::rest::health_test
