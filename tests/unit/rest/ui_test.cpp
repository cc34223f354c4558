/*
 * Pins down how the admin UI is checked at startup and served over HTTP, by calling the functions
 * directly with hand-built requests and reading the responses. A directory first passes through
 * check_ui_dir or prepare_ui, which yield a UiDir pairing the path with the text of the config
 * script. The entry page, the file service and the route table then take that UiDir, the script
 * coming from memory and the pages from disk. The fixture builds a fresh temporary tree with traps
 * inside and beside the UI directory, so a response body shows which file was reached.
 */
#include "rest/ui.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "support/log_capture.hpp"
#include "unit/temp_tree.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::rest::ui_test {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::TempTree;

// Builds a request as the handlers see it, with no parsing or decoding: target and path hold the
// same text, so percent escapes reach the code under test untouched.
http::Request request(std::string method, std::string path,
                      std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = std::move(method);
  // The copy into target has to come before the move below, which leaves path unspecified.
  r.target = path;
  r.path = std::move(path);
  for (const auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

// Returns an owned string, so it can be used on a temporary response, as in header(get("/app.js"),
// "ETag"). The "<absent>" marker keeps a missing header apart from one sent with an empty value.
std::string header(const http::Response& response, std::string_view name) {
  return std::string(response.headers.get(name).value_or("<absent>"));
}

// The three texts differ so that a body identifies its source. The range tests also depend on how
// they begin: "<!DOCTYPE" is the first nine bytes of the page and "console" the first seven of the
// script.
constexpr std::string_view kIndex = "<!DOCTYPE html><title>UI</title>";
constexpr std::string_view kApp = "console.log('app');";
constexpr std::string_view kSecret = "outside the UI directory";

TEST(UiConfigJsTest, FixedScriptText) {
  EXPECT_EQ(render_ui_config_js(),
            "window.ENV = {\n"
            "    REST_HTTP_URL: window.location.origin + \"/api/v1\",\n"
            "    REST_WS_URL: (window.location.protocol === \"https:\" ? \"wss://\" : \"ws://\") "
            "+ window.location.host + \"/api/v1/ws\",\n"
            "};\n");
}

TEST(UiConfigJsTest, AnsweredFromMemoryAndNeverCached) {
  // The directory does not exist and the script differs from the rendered one, so the expected
  // body can only come from the string held in the UiDir.
  const UiDir ui("/nonexistent", "window.ENV = {};\n");
  const auto response = ui_config_js(ui);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "window.ENV = {};\n");
  EXPECT_EQ(header(response, "Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(header(response, "Cache-Control"), "no-store");
}

TEST(CheckUiDirTest, NeedsARegularIndexFile) {
  TempTree tree;
  tree.write("good/index.html", kIndex);
  tree.mkdir("empty");
  // A directory called index.html: the name exists, yet it must be refused because it is not a
  // regular file.
  tree.mkdir("dir_index/index.html");
  tree.write("elsewhere/page.html", kIndex);
  tree.mkdir("linked");
  fs::create_symlink(tree.path("elsewhere/page.html"), tree.path("linked/index.html"));
  tree.mkdir("dangling");
  fs::create_symlink(tree.path("nowhere.html"), tree.path("dangling/index.html"));

  const auto good = check_ui_dir(tree.path("good").string());
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->directory(), tree.path("good").string());
  EXPECT_EQ(good->config_js(), render_ui_config_js());

  // A symbolic link to a regular file counts as one.
  EXPECT_TRUE(check_ui_dir(tree.path("linked").string()).has_value());

  // "missing" was not created above, so this case covers an absent directory. It gives the same
  // error as a directory without a usable page.
  for (const char* bad : {"empty", "dir_index", "dangling", "missing"}) {
    const std::string dir = tree.path(bad).string();
    const auto result = check_ui_dir(dir);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error(), "ui_dir " + dir + " has no index.html");
  }
}

TEST(PrepareUiTest, LogsTheDirectoryOnlyWhenConfigured) {
  TempTree tree;
  tree.write("ui/index.html", kIndex);
  const std::string dir = tree.path("ui").string();
  quorvel::testing::LogCapture logs;

  // The result has two layers: the outer one tells success from failure, the inner one whether a
  // UI is configured. No setting is therefore a success holding nothing, not an error.
  const auto none = prepare_ui(std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(logs.records().empty());

  const auto served = prepare_ui(dir);
  ASSERT_TRUE(served.has_value());
  ASSERT_TRUE(served->has_value());
  EXPECT_EQ((*served)->directory(), dir);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::info);
  EXPECT_EQ(records[0].target, "cindral_backend");
  EXPECT_EQ(records[0].message, "Serving the admin UI from " + dir);

  // Clearing drops the record of the successful call, so the last check proves that a failure is
  // only returned, not logged as well.
  logs.clear();
  const auto missing = prepare_ui(tree.path("nothing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "ui_dir " + tree.path("nothing").string() + " has no index.html");
  EXPECT_TRUE(logs.records().empty());
}

// The UI directory holds index.html, app.js, assets/logo.png, a decoy config.js, hidden
// files, a FIFO and symbolic links in and out; a secret file lies beside it.
class UiFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("ui/index.html", kIndex);
    tree_.write("ui/app.js", kApp);
    tree_.write("ui/assets/logo.png", "PNG");
    tree_.write("ui/config.js", "decoy");
    tree_.write("ui/.env", "SECRET=1");
    tree_.write("ui/assets/.hidden", "hidden");
    tree_.write("secret.txt", kSecret);
    tree_.write("outdir/x.txt", kSecret);
    fs::create_symlink(tree_.path("secret.txt"), tree_.path("ui/out.txt"));
    fs::create_symlink(tree_.path("outdir"), tree_.path("ui/outdir"));
    fs::create_symlink(tree_.path("ui/app.js"), tree_.path("ui/in.js"));
    // Opening a FIFO for reading normally blocks until a writer appears, so a service that opened
    // this one would hang the test instead of failing an expectation.
    ASSERT_EQ(::mkfifo(tree_.path("ui/pipe").c_str(), 0600), 0);
  }

  // Goes straight to the file service, past any routing, so the service has to enforce its path
  // and method rules by itself.
  http::Response get(std::string path, std::string method = "GET") {
    return serve_ui_static(request(std::move(method), std::move(path)), ui_);
  }

  // The order of these two members matters: ui_ is initialised from tree_.path, so tree_ must be
  // declared first. Both exist before SetUp writes the files, and ui_ is built directly without
  // passing check_ui_dir.
  TempTree tree_;
  UiDir ui_{tree_.path("ui").string(), render_ui_config_js()};
};

// The method is judged before the path: "/.env" answers 405 here, while a GET for it answers 400.
TEST_F(UiFilesTest, OnlyGetAndHeadReachTheFiles) {
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    for (const char* path : {"/", "/config.js", "/index.html", "/teams/42", "/.env"}) {
      const auto response = get(path, method);
      EXPECT_EQ(response.status, 405u) << method << " " << path;
      EXPECT_EQ(header(response, "Allow"), "GET, HEAD");
      EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(response.body.empty());
    }
  }
}

struct PathCase {
  std::string path;
  unsigned status;
  std::string body;  // "*" for any non-empty body that is not a file's content
};

// The server refuses plain "." and ".." segments before routing; the file service must still
// hold when they arrive encoded or when it is handed a path that skipped that check.
TEST_F(UiFilesTest, PathsStayInsideTheDirectory) {
  const std::string index(kIndex);
  const std::string app(kApp);
  // Take "/%2E%2E%2Fsecret.txt": it decodes to "/../secret.txt", the ".." at the top has nothing
  // to remove, and "/secret.txt" is looked up inside ui/. No such file exists there, and its dot
  // keeps the entry page from answering, so the result is 404. "/assets" and "/pipe" have no dot
  // either, but they exist without being regular files, so they give 404 rather than the entry
  // page.
  const PathCase cases[] = {
      {"/app.js", 200, app},
      {"//app.js", 200, app},
      {"/assets/logo.png", 200, "PNG"},
      {"/assets/../app.js", 200, app},
      {"/in.js", 200, app},  // a link that stays inside
      {"/%61pp.js", 200, app},
      // ".." never climbs above the directory: these name files inside it that do not exist.
      {"/../secret.txt", 404, ""},
      {"/../../../../secret.txt", 404, ""},
      {"/%2e%2e/secret.txt", 404, ""},
      {"/%2E%2E%2Fsecret.txt", 404, ""},
      {"/..%2f..%2fsecret.txt", 404, ""},
      {"/assets/../../secret.txt", 404, ""},
      // An absolute path is still below the directory; "passwd" has no dot, so the client-side
      // route rule answers the entry page.
      {"/etc/passwd", 200, index},
      {"/%2Fetc%2Fpasswd", 200, index},
      // Links that lead out are refused.
      {"/out.txt", 403, "*"},
      {"/outdir/x.txt", 403, "*"},
      // Hidden names, plain or encoded.
      {"/.env", 400, "*"},
      {"/assets/.hidden", 400, "*"},
      {"/%2eenv", 400, "*"},
      {"/./app.js", 400, "*"},
      {"/.git/../app.js", 400, "*"},
      // Bytes no file name may hold, and broken escapes.
      {"/app.js%00.png", 400, "*"},
      {"/bad%zzescape", 400, "*"},
      {"/trailing%2", 400, "*"},
      // Directories are not listed; a FIFO is never opened.
      {"/assets", 404, ""},
      {"/assets/", 404, ""},
      {"/pipe", 404, ""},
  };
  for (const auto& c : cases) {
    const auto response = get(c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    // Checked for each case whatever its status, so an error text that quoted the outside file
    // would fail too.
    EXPECT_EQ(response.body.find(kSecret), std::string::npos) << c.path;
    if (c.body == "*") {
      EXPECT_FALSE(response.body.empty()) << c.path;
      EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8") << c.path;
    } else {
      EXPECT_EQ(response.body, c.body) << c.path;
    }
  }
}

TEST_F(UiFilesTest, FilesAreServedWithValidatorsButWithoutCacheControl) {
  const auto response = get("/index.html");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, kIndex);
  EXPECT_EQ(header(response, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(header(response, "ETag"), "<absent>");
  EXPECT_NE(header(response, "Last-Modified"), "<absent>");
  EXPECT_FALSE(response.headers.contains("Cache-Control"));

  // The tag comes from a first GET of the same file and is sent back unchanged, which must yield
  // 304.
  auto conditional = request("GET", "/app.js", {{"If-None-Match", header(get("/app.js"), "ETag")}});
  EXPECT_EQ(serve_ui_static(conditional, ui_).status, 304u);

  // Both ends of a byte range are inclusive, so 0-6 asks for seven bytes.
  auto ranged = request("GET", "/app.js", {{"Range", "bytes=0-6"}});
  const auto partial = serve_ui_static(ranged, ui_);
  EXPECT_EQ(partial.status, 206u);
  EXPECT_EQ(partial.body, "console");
}

// The fixture puts a config.js containing "decoy" on disk; getting the rendered script instead
// shows that the name is answered before any file lookup.
TEST_F(UiFilesTest, ConfigScriptIsNeverTheFileOfThatName) {
  for (const char* method : {"GET", "HEAD"}) {
    const auto response = get("/config.js", method);
    EXPECT_EQ(response.status, 200u) << method;
    EXPECT_EQ(response.body, render_ui_config_js()) << method;
    EXPECT_EQ(header(response, "Cache-Control"), "no-store") << method;
  }
}

TEST_F(UiFilesTest, HeadOfTheRootIsTheEntryPage) {
  const auto response = get("/", "HEAD");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, kIndex);  // the server drops HEAD bodies on the way out
  EXPECT_EQ(header(response, "Cache-Control"), "no-cache");
}

TEST_F(UiFilesTest, FallbackServesClientRoutesOnly) {
  struct Case {
    std::string path;
    bool index;
  };
  // The prefix is matched as a whole segment: "/api" and what lies below it give 404, while
  // "/apiary" is a client route. A dot in the last segment marks a file name, so "/settings/v1.2"
  // is not given the entry page. "/assets/app.js" is missing because app.js lies at the top of
  // ui/.
  const Case cases[] = {
      {"/teams/42/flags", true},
      {"/teams/", true},
      {"/apiary", true},
      {"/api", false},
      {"/api/", false},
      {"/api/other", false},
      {"/api/v1/unknown/route", false},
      {"/settings/v1.2", false},
      {"/assets/app.js", false},
      {"/favicon.ico", false},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      const auto response = get(c.path, method);
      if (c.index) {
        EXPECT_EQ(response.status, 200u) << method << " " << c.path;
        EXPECT_EQ(response.body, kIndex) << method << " " << c.path;
        EXPECT_EQ(header(response, "Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(header(response, "Cache-Control"), "no-cache") << c.path;
      } else {
        EXPECT_EQ(response.status, 404u) << method << " " << c.path;
        EXPECT_TRUE(response.body.empty()) << c.path;
        EXPECT_FALSE(response.headers.contains("Content-Type")) << c.path;
      }
    }
  }
}

TEST_F(UiFilesTest, EntryPageIsRevalidatedAndKeepsNoCache) {
  const auto page = ui_index(request("GET", "/"), ui_);
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, kIndex);
  EXPECT_EQ(header(page, "Cache-Control"), "no-cache");
  const std::string etag = header(page, "ETag");
  ASSERT_NE(etag, "<absent>");

  // The 304 must repeat no-cache, as the full and partial answers do.
  const auto unchanged = ui_index(request("GET", "/", {{"If-None-Match", etag}}), ui_);
  EXPECT_EQ(unchanged.status, 304u);
  EXPECT_TRUE(unchanged.body.empty());
  EXPECT_EQ(header(unchanged, "Cache-Control"), "no-cache");

  const auto partial = ui_index(request("GET", "/", {{"Range", "bytes=0-8"}}), ui_);
  EXPECT_EQ(partial.status, 206u);
  EXPECT_EQ(partial.body, "<!DOCTYPE");
  EXPECT_EQ(header(partial, "Cache-Control"), "no-cache");

  // The page is read per request: a new version is served at once.
  tree_.write("ui/index.html", "<p>new</p>");
  // Sends the tag of the old page on purpose: a 200 proves that the tag changed with the content.
  const auto fresh = ui_index(request("GET", "/", {{"If-None-Match", etag}}), ui_);
  EXPECT_EQ(fresh.status, 200u);
  EXPECT_EQ(fresh.body, "<p>new</p>");
}

TEST_F(UiFilesTest, RemovedEntryPageAnswersNotFoundText) {
  fs::remove(tree_.path("ui/index.html"));
  // Covers both ways to the entry page, the direct handler and the client route fallback. Unlike
  // the bare 404 for a missing file, this one carries a text.
  for (const auto& response : {ui_index(request("GET", "/"), ui_), get("/teams/42")}) {
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(response.body.empty());
    EXPECT_FALSE(response.headers.contains("Cache-Control"));
  }
}

TEST_F(UiFilesTest, EntryPageThatIsADirectoryIsAServerError) {
  fs::remove(tree_.path("ui/index.html"));
  tree_.mkdir("ui/index.html");
  // The capture has to be in place before the request, since the failure is logged while it is
  // being answered. The client sees only a general message.
  quorvel::testing::LogCapture logs;
  const auto response = ui_index(request("GET", "/"), ui_);
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "Internal server error");
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, spdlog::level::err);
}

// The checks go by position, so reordering the table breaks this test even if the routes stay the
// same. The handlers are then called through the table to show that each is bound to the given
// UiDir.
TEST_F(UiFilesTest, RoutesAndFileServiceUseTheirUiDir) {
  const auto routes = ui_routes(ui_);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].method, "GET");
  EXPECT_EQ(routes[0].pattern, "/config.js");
  EXPECT_EQ(routes[0].operation, "ui_config_js");
  EXPECT_TRUE(routes[0].runs_inline);
  EXPECT_EQ(routes[1].method, "GET");
  EXPECT_EQ(routes[1].pattern, "/");
  EXPECT_EQ(routes[1].operation, "ui_index");
  EXPECT_FALSE(routes[1].runs_inline);  // reads the disk

  const app::AppState state;
  auto script_request = request("GET", "/config.js");
  http::RequestContext script_context(script_request, state);
  const auto script = routes[0].handler(script_context);
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->body, render_ui_config_js());

  auto root_request = request("GET", "/");
  http::RequestContext root_context(root_request, state);
  const auto root = routes[1].handler(root_context);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->body, kIndex);

  auto file_request = request("GET", "/app.js");
  http::RequestContext file_context(file_request, state);
  const auto file = ui_file_service(ui_)(file_context);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->body, kApp);
}

}  // namespace
}  // namespace quorvel::rest::ui_test
