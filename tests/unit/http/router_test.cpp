/*
 * Checks the way from a raw request target to a route: splitting off the query, bringing the path
 * to one canonical form, and matching that form against a table. The path functions are tested
 * alone with rows of input and expected output. The router tests turn a RouteTable of scopes,
 * resources and routes into a Router and then compare the outcome, route, parameters, Allow list
 * and body limit that match returns. Most of them share one sample table, whose order of routes
 * matters. Match is given paths already in canonical form, so an encoded slash still reaches it as
 * %2F.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::http::router_test {
namespace {

using Outcome = RouteMatch::Outcome;

// Escapes are decoded except %2F and %25. A decoded slash would add a segment, and a decoded
// percent sign could form a new escape on a second pass: "/a/%252F" would turn into "/a/%2F". The
// kept escapes are written in upper case, so %2f and %2F give one form. Dots matter only when they
// are a whole segment of one or two, which is why "/a/..." and "/a/..b" pass.
TEST(CanonicalPath, DecodesOnceAndKeepsEncodedSlashesAndPercentsInsideTheirSegment) {
  struct Row {
    std::string raw;
    std::string canonical;
  };
  const std::vector<Row> rows = {
      {"/", "/"},
      {"/api/v1/health", "/api/v1/health"},
      {"/docs/", "/docs/"},
      {"/%61pi/v1/teams", "/api/v1/teams"},
      {"/api/v1/teams/caf%C3%A9", "/api/v1/teams/café"},
      {"/branches/feature%2Fx", "/branches/feature%2Fx"},
      {"/branches/feature%2fx", "/branches/feature%2Fx"},
      {"/a/100%25", "/a/100%25"},
      {"/a/%252F", "/a/%252F"},  // "%2F" as text, not a slash
      {"/a/b%20c", "/a/b c"},
      {"/a/...", "/a/..."},
      {"/a/.env", "/a/.env"},
      {"/a/b c", "/a/b c"},
      {"/a/~!$&'()*+,;=:@-._", "/a/~!$&'()*+,;=:@-._"},
      {"/a/..b/.../b..", "/a/..b/.../b.."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw);
    auto canonical = canonical_path(row.raw);
    ASSERT_TRUE(canonical.has_value()) << canonical.error();
    EXPECT_EQ(*canonical, row.canonical);
    // A canonical path is its own canonical form: a second pass changes nothing.
    EXPECT_EQ(canonical_path(*canonical), *canonical);
    // In place, the same form.
    std::string in_place = row.raw;
    // The in-place variant returns only success or an error; its result is read from the string it
    // was given.
    ASSERT_TRUE(make_path_canonical(in_place).has_value());
    EXPECT_EQ(in_place, row.canonical);
  }
}

// The rows cover a missing leading slash, empty segments, dot segments, backslashes, control
// characters, broken escapes and bytes that are not UTF-8. Dots and backslashes are refused in
// encoded form too: "/api/v1/.%2e/teams" decodes to a ".." segment.
TEST(CanonicalPath, RefusesPathsThatCouldBeReadTwoWays) {
  const std::vector<std::string> refused = {
      "",
      "api/v1/teams",
      "*",
      "//api/v1/teams",
      "/api//v1/teams",
      "/api/v1/teams//",
      "/api/v1/./teams",
      "/api/v1/../v1/teams",
      "/api/v1/teams/..",
      "/api/v1/%2e/teams",
      "/api/v1/%2E%2E/teams",
      "/api/v1/.%2e/teams",
      "/api/v1/%5Cteams",
      "/api/v1/te\\ams",
      "/api/v1/teams%00",
      "/api/v1/teams%0A",
      "/api/v1/teams%7F",
      "/api/v1/%",
      "/api/v1/%4",
      "/api/v1/%zz",
      "/api/v1/%C3",  // not UTF-8
      "/api/v1/%FF%FE",
  };
  for (const auto& raw : refused) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(canonical_path(raw).has_value());
    // In place, the same refusal, and the path is left as it was.
    std::string in_place = raw;
    const auto made = make_path_canonical(in_place);
    ASSERT_FALSE(made.has_value());
    // Both variants must give the same reason, so a caller can use either one without changing its
    // error answers.
    EXPECT_EQ(made.error(), canonical_path(raw).error());
    EXPECT_EQ(in_place, raw);
  }
}

TEST(SplitTarget, OriginAndAbsoluteForms) {
  struct Row {
    std::string target;
    std::string path;
    std::string query;
  };
  const std::vector<Row> rows = {
      {"/a/b?x=1&y=2", "/a/b", "x=1&y=2"},       {"/a?", "/a", ""},
      {"/?next=http://x", "/", "next=http://x"}, {"http://example.com/a/b?q", "/a/b", "q"},
      {"https://example.com", "/", ""},          {"http://example.com?q=1", "/", "q=1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto parts = split_target(row.target);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->path, row.path);
    EXPECT_EQ(parts->query, row.query);
  }
  EXPECT_FALSE(split_target("*").has_value());
  EXPECT_FALSE(split_target("example.com:443").has_value());
  // The absolute form needs a host between the slashes.
  EXPECT_FALSE(split_target("http:///a").has_value());
}

// Builds a route whose handler is only a placeholder: the tests tell routes apart by their
// operation and do not run the handler.
Route route(std::string method, std::string pattern, std::string operation,
            std::size_t body_limit = kDefaultBodyLimit) {
  return Route{.method = std::move(method),
               .pattern = std::move(pattern),
               .operation = std::move(operation),
               .handler = [](RequestContext&) -> HandlerResult { return Response::empty(200); },
               .body_limit = body_limit};
}

// Throws the router's own error text, so a mistake in a test's table fails that test with the
// reason. Tests that expect a refusal call Router::build directly.
Router build(RouteTable table, std::optional<Handler> fallback = {}) {
  auto router = Router::build(std::move(table), std::move(fallback));
  if (!router) throw std::runtime_error(router.error());
  return std::move(*router);
}

RouteTable sample_table() {
  RouteTable table;
  // The second scope lies inside the first and is the only one with a body limit, so paths below
  // it show which scope's settings apply.
  table.scopes = {{.prefix = "/api/v1"}, {.prefix = "/api/v1/scim/v2", .body_limit = 1000}};
  table.resources = {{.pattern = "/api/v1/scim/v2/Users"},
                     {.pattern = "/api/v1/jira/{integration_id}/events", .body_limit = 500}};
  // The fixed rollout-metrics path stands before the {id} pattern, which would match it as well;
  // swapped, "get_feature" would answer for it. The limit of 5000 on list_users is there to lose
  // against the scope's 1000.
  table.routes = {
      route("GET", "/api/v1/health", "health"),
      route("GET", "/api/v1/features/rollout-metrics", "rollout_metrics"),
      route("GET", "/api/v1/features/{id}", "get_feature"),
      route("PATCH", "/api/v1/features/{id}", "update_feature"),
      route("POST", "/api/v1/jira/{integration_id}/events", "receive_jira_event"),
      route("GET", "/api/v1/scim/v2/Users", "list_users", 5000),
      route("POST", "/api/v1/scim/v2/Users", "create_user"),
      route("DELETE", "/api/v1/branches/{team_id}/{branch}", "delete_branch"),
      route("GET", "/docs/{_:.*}", "docs"),
      route("GET", "/", "ui_index"),
  };
  return table;
}

TEST(Router, FirstMatchInRegistrationOrderWithExactMethods) {
  const auto router = build(sample_table());
  struct Row {
    std::string method;
    std::string path;
    Outcome outcome;
    std::string operation;
  };
  // A wrong method gives MethodNotAllowed only where the pattern is declared as a resource, as
  // with GET on the jira events path. On plain routes it is NotFound, as with PUT on
  // "/api/v1/features/42", and HEAD is not served by a GET route. {id} needs at least one
  // character, so "/api/v1/features/" fails, while {_:.*} also accepts an empty rest, so "/docs/"
  // matches but "/docs" does not.
  const std::vector<Row> rows = {
      {"GET", "/api/v1/health", Outcome::Handler, "health"},
      {"GET", "/api/v1/features/rollout-metrics", Outcome::Handler, "rollout_metrics"},
      {"GET", "/api/v1/features/42", Outcome::Handler, "get_feature"},
      {"PATCH", "/api/v1/features/42", Outcome::Handler, "update_feature"},
      {"PUT", "/api/v1/features/42", Outcome::NotFound, ""},
      {"HEAD", "/api/v1/health", Outcome::NotFound, ""},
      {"GET", "/api/v1/health/extra", Outcome::NotFound, ""},
      {"GET", "/api/v1/health/", Outcome::NotFound, ""},
      {"GET", "/api/v1/features/", Outcome::NotFound, ""},
      {"GET", "/api/v1/jira/7/events", Outcome::MethodNotAllowed, ""},
      {"PUT", "/api/v1/scim/v2/Users", Outcome::MethodNotAllowed, ""},
      {"GET", "/docs/", Outcome::Handler, "docs"},
      {"GET", "/docs/a/b.js", Outcome::Handler, "docs"},
      {"GET", "/docs", Outcome::NotFound, ""},
      {"GET", "/", Outcome::Handler, "ui_index"},
      {"POST", "/", Outcome::NotFound, ""},
  };
  // Twice each: a repeat of a path is answered from what the thread kept of its last match.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& row : rows) {
      // The inner loop asks for the same path back to back; the outer one comes back to it after
      // other paths were matched in between.
      for (int repeat = 0; repeat < 2; ++repeat) {
        SCOPED_TRACE(row.method + " " + row.path);
        const auto match = router.match(row.method, row.path);
        EXPECT_EQ(match.outcome, row.outcome);
        if (row.outcome == Outcome::Handler) {
          EXPECT_EQ(match.route->operation, row.operation);
        }
      }
    }
  }
}

// What a thread keeps of one router's last match never answers for another router, also one
// built where a freed one was, nor for another method of the same path.
TEST(Router, ARepeatedPathIsMatchedByItsOwnRouter) {
  // Each round destroys its router at the end, so the next one may get the same address. If the
  // kept match were recognised by address and path alone, the second round could still answer
  // "first".
  for (const std::string operation : {"first", "second", "third"}) {
    SCOPED_TRACE(operation);
    RouteTable table;
    table.routes = {route("POST", "/api/v1/evaluate", operation)};
    const auto router = build(std::move(table));
    for (int repeat = 0; repeat < 2; ++repeat) {
      const auto match = router.match("POST", "/api/v1/evaluate");
      ASSERT_EQ(match.outcome, Outcome::Handler);
      EXPECT_EQ(match.route->operation, operation);
    }
    // Asked right after a successful POST on the same path, so the kept match must take the method
    // into account.
    EXPECT_EQ(router.match("GET", "/api/v1/evaluate").outcome, Outcome::NotFound);
  }
}

TEST(Router, ResourcesListTheirMethodsInAllow) {
  const auto router = build(sample_table());
  EXPECT_EQ(router.match("GET", "/api/v1/jira/7/events").allow, "POST");
  // Both methods come from separate routes that share the resource's pattern.
  EXPECT_EQ(router.match("DELETE", "/api/v1/scim/v2/Users").allow, "GET, POST");
}

// Decoding happens after the path is cut into segments. "feature%2Fx%25" is therefore matched as
// the single segment {branch} and only then becomes "feature/x%".
TEST(Router, ParametersAreDecodedSegments) {
  const auto router = build(sample_table());
  auto match = router.match("DELETE", "/api/v1/branches/t1/feature%2Fx%25");
  ASSERT_EQ(match.outcome, Outcome::Handler);
  EXPECT_EQ(match.params.at("team_id"), "t1");
  EXPECT_EQ(match.params.at("branch"), "feature/x%");

  match = router.match("GET", "/docs/a/b%2Fc");
  ASSERT_EQ(match.outcome, Outcome::Handler);
  // A rest parameter is decoded as a whole, so its real slash and its encoded one look the same in
  // the value.
  EXPECT_EQ(match.params.at("_"), "a/b/c");
}

// The jira path takes 500 from its resource. The Users resource has no limit of its own, so its
// scope's 1000 applies to both methods, whatever the route says. Where neither resource nor scope
// sets one, the route's limit holds, and a path that matches nothing gets the default.
TEST(Router, BodyLimitsComeFromResourceThenScopeThenRoute) {
  const auto router = build(sample_table());
  EXPECT_EQ(router.match("POST", "/api/v1/jira/7/events").body_limit, 500u);
  EXPECT_EQ(router.match("GET", "/api/v1/scim/v2/Users").body_limit, 1000u);  // scope wins
  EXPECT_EQ(router.match("POST", "/api/v1/scim/v2/Users").body_limit, 1000u);
  EXPECT_EQ(router.match("GET", "/api/v1/health").body_limit, kDefaultBodyLimit);
  EXPECT_EQ(router.match("GET", "/nowhere").body_limit, kDefaultBodyLimit);
}

// A scope covers its prefix itself and whatever follows it after a slash, so "/api/v1" stays
// inside while "/api/v1x" falls outside. Unknown paths inside keep their NotFound instead of
// getting the fallback's answer. Outside, the fallback takes other methods than GET too.
TEST(Router, ARequestInsideAScopeNeverReachesTheFallback) {
  const auto router =
      build(sample_table(),
            Handler([](RequestContext&) -> HandlerResult { return Response::empty(299); }));
  EXPECT_EQ(router.match("GET", "/api/v1/nothing").outcome, Outcome::NotFound);
  EXPECT_EQ(router.match("GET", "/api/v1").outcome, Outcome::NotFound);
  EXPECT_EQ(router.match("GET", "/api/v1/scim/v2/Nothing").outcome, Outcome::NotFound);
  EXPECT_EQ(router.match("GET", "/api/v1x").outcome, Outcome::Fallback);
  EXPECT_EQ(router.match("GET", "/settings/teams").outcome, Outcome::Fallback);
  EXPECT_EQ(router.match("POST", "/config.js").outcome, Outcome::Fallback);
}

// In order, the tables have a pattern without a leading slash, an empty segment, a parameter
// without a name, a name used twice, a rest parameter that is not last, an empty method and a
// missing handler. Each table has one defect, so a refusal can be traced to its rule.
TEST(Router, RefusesMalformedTables) {
  auto with_routes = [](std::vector<Route> routes) {
    RouteTable table;
    table.routes = std::move(routes);
    return Router::build(std::move(table));
  };
  EXPECT_FALSE(with_routes({route("GET", "api/v1", "x")}).has_value());
  EXPECT_FALSE(with_routes({route("GET", "/a//b", "x")}).has_value());
  EXPECT_FALSE(with_routes({route("GET", "/a/{}", "x")}).has_value());
  EXPECT_FALSE(with_routes({route("GET", "/a/{id}/{id}", "x")}).has_value());
  EXPECT_FALSE(with_routes({route("GET", "/a/{rest:.*}/b", "x")}).has_value());
  EXPECT_FALSE(with_routes({route("", "/a", "x")}).has_value());
  Route no_handler = route("GET", "/a", "x");
  no_handler.handler = nullptr;
  EXPECT_FALSE(with_routes({no_handler}).has_value());

  // Two routes for GET on one resource are refused when the table is built, although plain routes
  // are resolved by registration order.
  RouteTable duplicate_in_resource;
  duplicate_in_resource.resources = {{.pattern = "/r"}};
  duplicate_in_resource.routes = {route("GET", "/r", "a"), route("GET", "/r", "b")};
  EXPECT_FALSE(Router::build(std::move(duplicate_in_resource)).has_value());
}

}  // namespace
}  // namespace quorvel::http::router_test
