/*
 * Runs small hand-made route tables on a real server and checks, from the client's side, how a
 * request is matched, answered and framed. Resources, layers and a fallback are added to the
 * settings before these are moved into an ApiServer. A path that is refused gets a 400 before the
 * layers run; otherwise a layer sees the request before a route or the fallback answers it. Tests
 * that record what a layer or handler saw do so through a Sighting that outlives the server.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "api/frame_fixture.hpp"
#include "rest/error.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::routing_test {
namespace {

TEST(Routing, MultiMethodResourceAnswers405WithAllow) {
  auto settings = settings_with({
      route("GET", "/api/v1/scim/v2/Users", answer("list")),
      route("POST", "/api/v1/scim/v2/Users", answer("create")),
      route("POST", "/api/v1/integrations/jira/{integration_id}/events", answer("event")),
  });
  // Listing a pattern as a resource is what turns an unregistered method into a 405. The next test
  // registers GET and PATCH for one pattern without such an entry, and its PUT gets a 404.
  settings.routes.resources = {{.pattern = "/api/v1/scim/v2/Users"},
                               {.pattern = "/api/v1/integrations/jira/{integration_id}/events"}};
  ApiServer server(std::move(settings));
  auto client = server.client();

  EXPECT_EQ(client.get("/api/v1/scim/v2/Users").body, "list");
  EXPECT_EQ(client.request("POST", "/api/v1/scim/v2/Users").body, "create");

  auto refused = client.request("PUT", "/api/v1/scim/v2/Users");
  EXPECT_EQ(refused.status, 405u);
  EXPECT_EQ(refused.header("Allow"), "GET, POST");
  EXPECT_EQ(refused.body, "");

  refused = client.get("/api/v1/integrations/jira/5f0c7c1e-4b8f-4f6e-9d4b-2a6f3c9e1d10/events");
  EXPECT_EQ(refused.status, 405u);
  EXPECT_EQ(refused.header("Allow"), "POST");
}

TEST(Routing, UnmatchedRequestsGetAnEmpty404) {
  ApiServer server(settings_with({
      route("GET", "/api/v1/environments/{id}", answer("get")),
      route("PATCH", "/api/v1/environments/{id}", answer("update")),
      route("GET", "/api/v1/health", answer("ok")),
  }));
  auto client = server.client();
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/api/v1/environments/42"},  // single-method routes fall through
           {"GET", "/api/v1/health/more"},
           {"GET", "/api/v1/nothing"},
           {"GET", "/elsewhere"},
           {"DELETE", "/api/v1/health"}}) {
    SCOPED_TRACE(method + " " + target);
    auto reply = client.request(method, target);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, "");
  }
  // HEAD is not GET: the method check is exact.
  auto head = client.request("HEAD", "/api/v1/health");
  EXPECT_EQ(head.status, 404u);
}

TEST(Routing, FirstRegisteredRouteWinsAndParametersArriveDecoded) {
  // Makes a handler that answers with its own name and the parameters it was given, so the body
  // shows both which route won and what it received. The name is captured by copy because the
  // handler outlives this call.
  auto capture = [](std::string name) -> http::Handler {
    return [name](http::RequestContext& ctx) -> http::HandlerResult {
      std::string text = name;
      for (const auto& [key, value] : ctx.params()) text += " " + key + "=" + value;
      return http::Response::text(200, text);
    };
  };
  // The literal path must be registered before the {id} pattern, which would also match it: in the
  // other order the first request would be answered with "get_feature id=rollout-metrics".
  ApiServer server(settings_with({
      route("GET", "/api/v1/features/rollout-metrics", capture("rollout_metrics")),
      route("GET", "/api/v1/features/{id}", capture("get_feature")),
      route("DELETE", "/api/v1/teams/{team_id}/branches/{branch}", capture("delete_branch")),
  }));
  auto client = server.client();
  EXPECT_EQ(client.get("/api/v1/features/rollout-metrics").body, "rollout_metrics");
  EXPECT_EQ(client.get("/api/v1/features/abc").body, "get_feature id=abc");
  EXPECT_EQ(client.get("/api/v1/features/a%20b?x=1").body, "get_feature id=a b");
  // %2F does not split the path, so feature%2Fnew fills one segment and arrives as feature/new.
  // The parameters come out with branch before team_id, although the path has them the other way
  // round.
  EXPECT_EQ(client.request("DELETE", "/api/v1/teams/t/branches/feature%2Fnew").body,
            "delete_branch branch=feature/new team_id=t");
}

TEST(Routing, HandlerErrorsAreAnsweredWithTheErrorBody) {
  const auto id = *Uuid::parse("5f0c7c1e-4b8f-4f6e-9d4b-2a6f3c9e1d10");
  ApiServer server(settings_with({
      route("GET", "/api/v1/missing",
            [id](http::RequestContext&) -> http::HandlerResult {
              return std::unexpected(rest::ApiError(ServiceError::not_found(id)));
            }),
      route("GET", "/api/v1/limited",
            [](http::RequestContext&) -> http::HandlerResult {
              return std::unexpected(rest::ApiError::too_many_requests(7));
            }),
      route("GET", "/api/v1/throws",
            [](http::RequestContext&) -> http::HandlerResult {
              // The exception's text must stay on the server: the body expected below is fixed and
              // carries none of it.
              throw std::runtime_error("connection to server lost: secret detail");
            }),
  }));
  auto client = server.client();

  auto missing = client.get("/api/v1/missing");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.header("Content-Type"), "application/json");
  EXPECT_EQ(missing.body, R"({"error":"not_found","message":"Record not found for id )"
                          R"(5f0c7c1e-4b8f-4f6e-9d4b-2a6f3c9e1d10","code":null,"details":null})");
  // Handler errors are answers: CORS still marks them.
  EXPECT_TRUE(missing.header("Access-Control-Expose-Headers").has_value());

  auto limited = client.get("/api/v1/limited");
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.header("Retry-After"), "7");
  EXPECT_EQ(limited.json()["message"], "Too many requests");

  auto thrown = client.get("/api/v1/throws");
  EXPECT_EQ(thrown.status, 500u);
  EXPECT_EQ(thrown.body,
            R"({"error":"internal","message":"Internal server error","code":null,"details":null})");
}

TEST(Routing, UnsafeHeaderFieldsFromAHandlerAreDropped) {
  ApiServer server(
      settings_with({route("GET", "/api/v1/h", [](http::RequestContext&) -> http::HandlerResult {
        auto response = http::Response::text(200, "ok");
        // Written out as it stands, this value would end its line and start a Set-Cookie header of
        // its own. The whole field is dropped, not just the part after the line break.
        response.headers.add("X-Split", "a\r\nSet-Cookie: stolen=1");
        response.headers.add("Bad Name", "x");
        response.headers.add("X-Fine", "yes");
        // The body is two bytes, so a length of 999 would leave the client waiting for 997 more.
        // The server's own count replaces it.
        response.headers.add("Content-Length", "999");
        return response;
      })}));
  auto reply = server.client().get("/api/v1/h");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "ok");
  EXPECT_FALSE(reply.header("Set-Cookie").has_value());
  EXPECT_FALSE(reply.header("X-Split").has_value());
  EXPECT_EQ(reply.header("X-Fine"), "yes");
  EXPECT_EQ(reply.header("Content-Length"), "2");
}

TEST(Routing, FallbackTakesWhatNoRouteTookOutsideTheScope) {
  auto settings = settings_with({route("GET", "/api/v1/health", answer("ok"))});
  settings.fallback = answer("fallback");
  ApiServer server(std::move(settings));
  auto client = server.client();
  EXPECT_EQ(client.get("/settings/teams").body, "fallback");
  // This path shares the scope's first characters but not its whole last segment, so it counts as
  // outside.
  EXPECT_EQ(client.get("/api/v1x").body, "fallback");
  auto inside = client.get("/api/v1/unknown");
  EXPECT_EQ(inside.status, 404u);
  EXPECT_EQ(inside.body, "");
}

TEST(Routing, HeadAnswersCarryTheLengthButNoBody) {
  // With no routes at all, HEAD and GET both reach the fallback, whose ten bytes give the expected
  // length.
  auto settings = settings_with({});
  settings.fallback = answer("0123456789");
  ApiServer server(std::move(settings));
  auto client = server.client();
  auto head = client.request("HEAD", "/index.html");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
  // The connection is still in step: the next request gets its own answer.
  EXPECT_EQ(client.get("/index.html").body, "0123456789");
  // Body bytes sent after the HEAD reply would be read as the start of the next one. A new
  // connection would hide that, hence the count.
  EXPECT_EQ(client.connects(), 1u);
}

// Records the path a guard-like layer saw and the route the router picked, so that a request
// can be checked to be classified and routed by the same path.
struct Sighting {
  // Guards layer_paths, which layers append to while requests are served and the tests read
  // between or after them. handler_calls is atomic and is read without it.
  std::mutex mutex;
  std::vector<std::string> layer_paths;
  std::atomic<int> handler_calls{0};
};

TEST(PathSafety, PathsThatCouldBeReadTwoWaysNeverReachALayerOrAHandler) {
  auto sighting = std::make_shared<Sighting>();
  auto settings = settings_with({
      route("GET", "/api/v1/teams", answer("teams", &sighting->handler_calls)),
      route("GET", "/api/v1/teams/{id}", answer("team", &sighting->handler_calls)),
      route("GET", "/docs/{_:.*}", answer("docs", &sighting->handler_calls)),
  });
  settings.layers.push_back([sighting](http::RequestContext& ctx, const http::Next& next) {
    {
      std::lock_guard lock(sighting->mutex);
      sighting->layer_paths.push_back(ctx.request().path);
    }
    return next(ctx);
  });
  settings.fallback = answer("ui", &sighting->handler_calls);
  ApiServer server(std::move(settings));
  auto client = server.client();

  // Each target holds something that two readers could take differently: an empty segment, a dot
  // segment in plain or encoded form, a backslash, a control character, a percent sign without two
  // hex digits, or a byte that is not valid UTF-8 on its own. In the one that starts with
  // /docs%2F, the plain ".." at the end is a dot segment.
  const std::vector<std::string> refused = {
      "//api/v1/teams",
      "/api//v1/teams",
      "/docs/../api/v1/teams",
      "/docs/%2e%2e/api/v1/teams",
      "/docs/.%2E/api/v1/teams",
      "/api/v1/./teams",
      "/api/v1/teams/%2E",
      "/docs%2F..%2Fapi%2Fv1%2Fteams/x/..",
      "/api/v1/teams/%5C..",
      "/api/v1/teams%00",
      "/api/v1/teams%0d%0aX-Injected:%201",
      "/api/v1/teams/%zz",
      "/api/v1/teams/%C3",
  };
  for (const auto& target : refused) {
    SCOPED_TRACE(target);
    auto reply = client.get(target);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.json()["error"], "invalid_input");
  }
  // The catch-all docs route and the fallback are counted too, so zero shows that no target
  // slipped through to a handler that takes nearly anything.
  EXPECT_EQ(sighting->handler_calls.load(), 0);
  std::lock_guard lock(sighting->mutex);
  EXPECT_TRUE(sighting->layer_paths.empty());
}

TEST(PathSafety, LayersSeeTheSamePathTheRouterRoutes) {
  auto sighting = std::make_shared<Sighting>();
  auto settings = settings_with({
      route("GET", "/api/v1/teams", answer("list_teams")),
      route("GET", "/api/v1/teams/{id}",
            [](http::RequestContext& ctx) -> http::HandlerResult {
              return http::Response::text(200, "get_team " + std::string(*ctx.param("id")));
            }),
  });
  settings.layers.push_back([sighting](http::RequestContext& ctx, const http::Next& next) {
    // Here the lock is held while next runs. That works because the handlers of this test do not
    // take the mutex; one that did would deadlock.
    std::lock_guard lock(sighting->mutex);
    sighting->layer_paths.push_back(ctx.request().path);
    return next(ctx);
  });
  settings.fallback = answer("ui");
  ApiServer server(std::move(settings));
  auto client = server.client();

  struct Row {
    std::string target;
    std::string layer_path;
    std::string answer;
  };
  const std::vector<Row> rows = {
      // An encoded letter cannot make an API path look like a web UI path to a guard.
      {"/%61pi/v1/teams", "/api/v1/teams", "list_teams"},
      {"/api/v1/%74eams?x=%2F", "/api/v1/teams", "list_teams"},
      // An encoded slash stays inside its segment for both.
      {"/api/v1/teams/a%2Fb", "/api/v1/teams/a%2Fb", "get_team a/b"},
      {"/api%2Fv1/teams", "/api%2Fv1/teams", "ui"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto reply = client.get(row.target);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, row.answer);
    std::lock_guard lock(sighting->mutex);
    // back() on an empty vector is undefined, so this has to be an ASSERT. The last entry belongs
    // to this row, since its reply has arrived and the rows run one at a time.
    ASSERT_FALSE(sighting->layer_paths.empty());
    EXPECT_EQ(sighting->layer_paths.back(), row.layer_path);
  }
}

TEST(PathSafety, AbsoluteFormTargetsAreRoutedByTheirPath) {
  ApiServer server(settings_with({route("GET", "/api/v1/teams", answer("teams"))}));
  auto client = server.client();
  EXPECT_EQ(client.get("http://flags.example.com/api/v1/teams").body, "teams");
  EXPECT_EQ(client.request("OPTIONS", "*").status, 400u);
}

TEST(Routing, FileBodiesAreStreamedFromDisk) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("http-frame-file-" + std::to_string(::getpid()) + ".bin");
  std::string content;
  // These are 204,800 bytes of a repeating alphabet, so a slightly wrong offset shows as shifted
  // letters: byte 70000 is 'i', as 70000 % 26 is 8.
  for (int i = 0; i < 200 * 1024; ++i) content += static_cast<char>('a' + i % 26);
  // The temporary stream closes at the end of this statement, so the content is written out before
  // a request reads it.
  std::ofstream(path, std::ios::binary) << content;

  auto file_answer = [path](std::uint64_t offset, std::uint64_t length) -> http::Handler {
    return [=](http::RequestContext&) -> http::HandlerResult {
      http::Response response;
      response.status = offset == 0 ? 200 : 206;
      response.headers.set("Content-Type", "application/octet-stream");
      response.file = http::FileBody{path.string(), offset, length};
      return response;
    };
  };
  ApiServer server(settings_with({
      route("GET", "/api/v1/whole", file_answer(0, content.size())),
      route("HEAD", "/api/v1/whole", file_answer(0, content.size())),
      route("GET", "/api/v1/range", file_answer(70000, 100000)),
      route("GET", "/api/v1/missing",
            [](http::RequestContext&) -> http::HandlerResult {
              http::Response response;
              // The failure is noticed before any of the answer has gone out, so the client can
              // still be given a 500 instead of a body that breaks off.
              response.file = http::FileBody{"/nonexistent/file", 0, 10};
              return response;
            }),
  }));
  auto client = server.client();

  auto whole = client.get("/api/v1/whole");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, content);

  auto head = client.request("HEAD", "/api/v1/whole");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(head.body, "");

  auto range = client.get("/api/v1/range");
  EXPECT_EQ(range.status, 206u);
  EXPECT_EQ(range.body, content.substr(70000, 100000));

  auto missing = client.get("/api/v1/missing");
  EXPECT_EQ(missing.status, 500u);
  EXPECT_EQ(missing.json()["error"], "internal");
  EXPECT_EQ(client.connects(), 1u);  // every answer left the connection usable
  // EXPECT does not end the test on a mismatch, so the file is removed in that case too.
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace quorvel::testing::routing_test
