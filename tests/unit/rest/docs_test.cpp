/*
 * Runs the docs handler against a temporary directory and checks which requests it answers itself,
 * which it serves from disk and which it refuses. The fixture writes the files before each test,
 * and its helper turns a path into a GET request and passes it on with the asset directory.
 * Passing no directory stands for a missing package, which gives 503 for viewer paths. The last
 * test looks only at the route table.
 */
#include "rest/docs.hpp"

#include <gtest/gtest.h>

#include <string>

#include "unit/temp_tree.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::rest::docs_test {
namespace {

using quorvel::testing::TempTree;

// The target is copied before the path is moved from; swapping the two would leave the target
// unspecified.
http::Request get(std::string path) {
  http::Request r;
  r.method = "GET";
  r.target = path;
  r.path = std::move(path);
  return r;
}

// A missing header comes back as a marker text, so comparisons fail readably and the ETag check
// can test for mere presence.
std::string header(const http::Response& response, std::string_view name) {
  return std::string(response.headers.get(name).value_or("<absent>"));
}

// A stand-in for the installed package: the files the page uses, and the package's own page and
// initializer, which point at a demonstration document.
class DocsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("dist/swagger-ui-bundle.js", "/* bundle */");
    tree_.write("dist/swagger-ui.css", ".swagger-ui {}");
    tree_.write("dist/index.html", "package page");
    tree_.write("dist/swagger-initializer.js", "petstore");
    // This file and the secret exist on disk, so their 404s below come from a refusal, not from
    // absence.
    tree_.write("dist/package.json", "{}");
    tree_.write("secret.txt", "secret");
  }

  http::Response serve(std::string path) { return serve_docs(get(std::move(path)), assets_); }

  TempTree tree_;
  // Declared after the tree because its initializer uses it.
  std::optional<std::filesystem::path> assets_ = tree_.path("dist");
};

TEST_F(DocsTest, PageAndInitializerAreOurs) {
  for (const char* path : {"/docs/", "/docs/index.html"}) {
    const auto page = serve(path);
    EXPECT_EQ(page.status, 200u) << path;
    EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("swagger-ui-bundle.js"), std::string::npos);
    EXPECT_NE(page.body.find("swagger-initializer.js"), std::string::npos);
    // The package's own page is on disk under this name, so its text would show up if the handler
    // read it.
    EXPECT_EQ(page.body.find("package page"), std::string::npos);
  }

  const auto script = serve("/docs/swagger-initializer.js");
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(header(script, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(script.body.find("url: \"/api/v1/openapi.json\""), std::string::npos);
  EXPECT_NE(script.body.find("validatorUrl: null"), std::string::npos);
  EXPECT_EQ(script.body.find("petstore"), std::string::npos);
}

TEST_F(DocsTest, OnlyTheViewersOwnFilesComeFromDisk) {
  const auto css = serve("/docs/swagger-ui.css");
  EXPECT_EQ(css.status, 200u);
  EXPECT_EQ(css.body, ".swagger-ui {}");
  EXPECT_EQ(header(css, "Content-Type"), "text/css; charset=utf-8");
  EXPECT_NE(header(css, "ETag"), "<absent>");

  EXPECT_EQ(serve("/docs/swagger-ui-bundle.js").body, "/* bundle */");

  for (const char* path : {"/docs/package.json", "/docs/../secret.txt", "/docs/%2e%2e/secret.txt",
                           "/docs/favicon-32x32.png" /* listed, but absent here */,
                           "/docs/sub/swagger-ui.css", "/docsx/", "/docs"}) {
    const auto response = serve(path);
    EXPECT_EQ(response.status, 404u) << path;
    EXPECT_TRUE(response.body.empty()) << path;
  }
}

TEST_F(DocsTest, MissingAssetsAreReportedNotFatal) {
  for (const char* path : {"/docs/", "/docs/swagger-ui.css"}) {
    const auto response = serve_docs(get(path), std::nullopt);
    EXPECT_EQ(response.status, 503u);
    EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(response.body.find("not installed"), std::string::npos);
  }
  // The bare name is 404 even without assets, not 503.
  EXPECT_EQ(serve_docs(get("/docs"), std::nullopt).status, 404u);
}

TEST(DocsRoutesTest, MountedBelowDocsSlashWithTheBareNameBeforeIt) {
  const auto routes = configure_docs_routes();
  // Stops here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].method, "GET");
  EXPECT_EQ(routes[0].pattern, "/docs");
  EXPECT_EQ(routes[1].method, "GET");
  EXPECT_EQ(routes[1].pattern, "/docs/{_:.*}");
  EXPECT_FALSE(routes[1].runs_inline);  // it reads files
}

}  // namespace
}  // namespace quorvel::rest::docs_test
