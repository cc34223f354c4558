// The public answers every deployment relies on, over HTTP: liveness, the API document and the
// documentation page that loads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "api/frame_fixture.hpp"
#include "app/app_state.hpp"
#include "rest/docs.hpp"
#include "rest/routes.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::health_docs_test {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<ApiServer> application() {
  auto state = std::make_shared<app::AppState>();
  return std::make_unique<ApiServer>(rest::app_settings(*state).value(), state);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(HealthOverHttp, AlwaysOkWithTheVersionWhateverTheRequestCarries) {
  auto server = application();
  auto client = server->client();
  const std::vector<std::pair<std::string, Headers>> rows = {
      {"/api/v1/health", {}},
      {"/api/v1/health?deep=true", {}},
      {"/api/v1/health", {{"Authorization", "Bearer not-a-token"}}},
      {"/api/v1/health", {{"Accept", "text/html"}}},
  };
  for (const auto& [target, headers] : rows) {
    SCOPED_TRACE(target);
    auto reply = client.get(target, headers);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, R"({"status":"ok","version":"2.0.1"})");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
  }
}

TEST(OpenApiOverHttp, TheDocumentIsCompactStableJsonNamingTheOperations) {
  auto server = application();
  auto client = server->client();
  auto first = client.get("/api/v1/openapi.json");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.header("Content-Type"), "application/json");

  const auto document = nlohmann::ordered_json::parse(first.body, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << "not JSON";
  EXPECT_EQ(document.dump(), first.body);  // compact, no spaces or line breaks
  EXPECT_EQ(document.value("openapi", ""), "3.1.0");
  EXPECT_EQ(document["info"]["title"], "cindral-backend");
  const auto& paths = document.at("paths");
  ASSERT_TRUE(paths.contains("/api/v1/health"));
  EXPECT_EQ(paths["/api/v1/health"]["get"]["operationId"], "health");
  // The document describes the API, not itself.
  EXPECT_FALSE(paths.contains("/api/v1/openapi.json"));

  // The component schemas of the bodies, texts in raw UTF-8 with only JSON's escapes.
  const auto& schemas = document.at("components").at("schemas");
  EXPECT_EQ(schemas.size(), 335u);
  EXPECT_EQ(schemas.begin().key(), "ActiveFreezeQuery");
  EXPECT_NE(first.body.find("(design §15.1)"), std::string::npos);
  EXPECT_NE(first.body.find("Authorization: Bearer <secret>`). Store it now:\\nQuorvel"),
            std::string::npos);

  // The same bytes every time.
  EXPECT_EQ(client.get("/api/v1/openapi.json").body, first.body);
}

TEST(DocsOverHttp, ThePageItsScriptAndTheViewerFiles) {
  const auto assets = rest::find_docs_assets();
  if (!assets) GTEST_SKIP() << "the documentation viewer is not installed (scripts/setup)";
  auto server = application();
  auto client = server->client();

  for (const std::string target : {"/docs/", "/docs/index.html", "/docs/?x=1"}) {
    SCOPED_TRACE(target);
    auto page = client.get(target);
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("swagger-initializer.js"), std::string::npos);
  }

  auto script = client.get("/docs/swagger-initializer.js");
  EXPECT_EQ(script.status, 200u);
  EXPECT_NE(script.body.find("\"/api/v1/openapi.json\""), std::string::npos);

  struct Asset {
    std::string name;
    std::string content_type;
  };
  for (const auto& asset : std::vector<Asset>{
           {"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
           {"swagger-ui.css", "text/css; charset=utf-8"},
       }) {
    SCOPED_TRACE(asset.name);
    auto reply = client.get("/docs/" + asset.name);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("Content-Type"), asset.content_type);
    EXPECT_EQ(reply.body, read_file(*assets / asset.name));
  }

  // Only the page and the viewer's own files: nothing else of the package or beside it.
  for (const std::string target :
       {"/docs/package.json", "/docs/nothing.js", "/docs/..%2Fpackage.json",
        "/docs/..%2F..%2F..%2Fpackage.json", "/docs/%2Fetc%2Fpasswd", "/docsx"}) {
    SCOPED_TRACE(target);
    auto reply = client.get(target);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_EQ(client.connects(), 1u);
}

// The bare name, which a reader types, sends the browser on to the page (whose files are named
// relative to the folder), with or without the viewer installed and before anyone exists.
TEST(DocsOverHttp, TheBareNameRedirectsToThePage) {
  auto server = application();
  auto client = server->client();
  for (const std::string target : {"/docs", "/docs?tab=1"}) {
    SCOPED_TRACE(target);
    auto reply = client.get(target);
    EXPECT_EQ(reply.status, 301u);
    EXPECT_EQ(reply.header("Location"), "/docs/");
    EXPECT_EQ(reply.body, "");
  }
}

TEST(DocsOverHttp, MissingViewerFilesAreAClear503) {
  // The page service of the application, with its assets lookup finding nothing.
  auto settings = settings_with(
      {route("GET", "/docs/{_:.*}", [](http::RequestContext& ctx) -> http::HandlerResult {
        return rest::serve_docs(ctx.request(), std::nullopt);
      })});
  ApiServer server(std::move(settings));
  auto client = server.client();
  for (const std::string target : {"/docs/", "/docs/swagger-ui-bundle.js"}) {
    SCOPED_TRACE(target);
    auto reply = client.get(target);
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(reply.body.find("scripts/setup"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvel::testing::health_docs_test
