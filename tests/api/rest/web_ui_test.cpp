// The web UI as the application serves it: the real route table with a UI directory, spoken to
// over HTTP. The directory holds the entry page, plain and large assets, a decoy config.js, a
// hidden file and symbolic links in and out; a secret file lies beside it and must never be
// answered, whatever the request path looks like.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/frame_fixture.hpp"
#include "app/app_state.hpp"
#include "rest/routes.hpp"
#include "rest/ui.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::web_ui_test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndex = "<!DOCTYPE html><title>Flags</title><div id=app></div>";
constexpr std::string_view kApp = "export const answer = 42; // the application bundle\n";
// Planted in ui/.env, secret.txt and outside/inner.txt. Tests search reply bodies for this text,
// so it must not occur in the files that are served.
constexpr std::string_view kSecret = "TOP-SECRET-4c1f9e: not part of the web UI";

std::string large_asset() {
  std::string content;
  // These are 102,400 bytes that repeat 'A' to 'W'. The 23-letter cycle makes a misplaced range
  // visible: byte 70000 is 'L', as 70000 % 23 is 11.
  for (int i = 0; i < 100 * 1024; ++i) content += static_cast<char>('A' + i % 23);
  return content;
}

// googletest builds a new fixture object for each test, so every test has its own directory and
// server and may rewrite or delete UI files without touching another. The constructor fills the
// directory before it builds the server, and the destructor takes them down in the reverse order.
class WebUi : public ::testing::Test {
 protected:
  WebUi() {
    // mkdtemp overwrites the trailing XXXXXX in place, so the template has to be a writable
    // string; afterwards it holds the name of the new directory.
    std::string pattern = (fs::temp_directory_path() / "quorvel-web-ui-XXXXXX").string();
    // ASSERT macros cannot be used in a constructor, because they return a value of type void. A
    // throw makes googletest fail the test instead.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;

    write("ui/index.html", kIndex);
    write("ui/app.js", kApp);
    write("ui/assets/big.bin", large_);
    write("ui/config.js", "decoy");
    write("ui/.env", kSecret);
    write("secret.txt", kSecret);
    write("outside/inner.txt", kSecret);
    // The links need the ui directory, which the writes above have created. leak.txt and linked
    // lead out of it and must get a 403, while alias.js leads to a file inside it and is served.
    fs::create_symlink(root_ / "secret.txt", root_ / "ui/leak.txt");
    fs::create_symlink(root_ / "outside", root_ / "ui/linked");
    fs::create_symlink(root_ / "ui/app.js", root_ / "ui/alias.js");

    auto ui = rest::check_ui_dir((root_ / "ui").string());
    if (!ui) throw std::runtime_error(ui.error());
    auto state = std::make_shared<app::AppState>();
    // The UI has to be in the state before app_settings is called; with an empty state, as the
    // route table tests show, "/" is answered with a 404.
    state->ui = std::make_shared<const rest::UiDir>(std::move(*ui));
    server_ = std::make_unique<ApiServer>(rest::app_settings(*state).value(), state);
  }

  ~WebUi() override {
    // The server goes first, so that nothing is being served from the directory while it is
    // deleted.
    server_.reset();
    // With an error code, remove_all reports a failed delete instead of throwing; an exception
    // that left the destructor would end the whole test process.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void write(const std::string& relative, std::string_view content) const {
    const auto file = root_ / relative;
    fs::create_directories(file.parent_path());
    // Truncation lets a test replace a file by writing it again. The stream is a temporary and
    // closes here, so the next request sees the full content.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }

  const std::string large_ = large_asset();
  fs::path root_;
  std::unique_ptr<ApiServer> server_;
};

TEST_F(WebUi, ConfigScriptAndEntryPage) {
  auto client = server_->client();

  auto script = client.get("/config.js");
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(script.body, rest::render_ui_config_js());  // never the decoy file of that name
  EXPECT_EQ(script.header("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(script.header("Cache-Control"), "no-store");

  auto page = client.get("/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, kIndex);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-cache");
  EXPECT_TRUE(page.header("ETag").has_value());
  EXPECT_TRUE(page.header("Last-Modified").has_value());

  // The same file by its own name is an ordinary static file: no Cache-Control.
  auto by_name = client.get("/index.html");
  EXPECT_EQ(by_name.status, 200u);
  EXPECT_EQ(by_name.body, kIndex);
  EXPECT_FALSE(by_name.header("Cache-Control").has_value());
  // Both paths lead to the same file, so the tag must be the same; only the caching rule depends
  // on the path that was asked for.
  EXPECT_EQ(by_name.header("ETag"), page.header("ETag"));
}

TEST_F(WebUi, StaticFilesCarryTypeAndValidators) {
  auto client = server_->client();
  struct Row {
    std::string target;
    std::string body;
    std::string content_type;
  };
  // The query plays no part in finding the file, and %61 is decoded to "a", so the first four
  // targets all give the same 52 bytes of app.js.
  const std::vector<Row> rows = {
      {"/app.js", std::string(kApp), "text/javascript; charset=utf-8"},
      {"/app.js?v=3", std::string(kApp), "text/javascript; charset=utf-8"},
      {"/alias.js", std::string(kApp), "text/javascript; charset=utf-8"},  // link inside the UI
      {"/%61pp.js", std::string(kApp), "text/javascript; charset=utf-8"},
      {"/assets/big.bin", large_, "application/octet-stream"},  // streamed from disk
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto reply = client.get(row.target);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, row.body);
    EXPECT_EQ(reply.header("Content-Type"), row.content_type);
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(row.body.size()));
    EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
    EXPECT_TRUE(reply.header("ETag").has_value());
    EXPECT_TRUE(reply.header("Last-Modified").has_value());
    EXPECT_FALSE(reply.header("Cache-Control").has_value());
  }
  EXPECT_EQ(client.connects(), 1u);
}

TEST_F(WebUi, ConditionalRequestsAnswer304UntilTheFileChanges) {
  auto client = server_->client();
  const auto first = client.get("/app.js");
  const auto etag = first.header("ETag").value_or("");
  const auto modified = first.header("Last-Modified").value_or("");
  ASSERT_FALSE(etag.empty());

  struct Row {
    std::string name;
    Headers headers;
    unsigned status;
  };
  // If-None-Match is compared weakly, so a W/ prefix makes no difference, and a list matches if
  // one of its tags does. In the last row the date alone would give a 304, but a tag is present
  // and does not match, so the date is ignored and the file is sent.
  const std::vector<Row> rows = {
      {"same tag", {{"If-None-Match", etag}}, 304},
      {"weak form of the tag", {{"If-None-Match", "W/" + etag}}, 304},
      {"tag among others", {{"If-None-Match", "\"other\", " + etag}}, 304},
      {"any", {{"If-None-Match", "*"}}, 304},
      {"other tag", {{"If-None-Match", "\"other\""}}, 200},
      {"unchanged since", {{"If-Modified-Since", modified}}, 304},
      {"tag decides over date",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}},
       200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = client.get("/app.js", row.headers);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.status == 304 ? "" : std::string(kApp));
    EXPECT_EQ(reply.header("ETag"), etag);
  }

  // The entry page keeps "no-cache" on its 304.
  const auto page_tag = client.get("/").header("ETag").value_or("");
  auto page = client.get("/", {{"If-None-Match", page_tag}});
  EXPECT_EQ(page.status, 304u);
  EXPECT_EQ(page.body, "");
  EXPECT_EQ(page.header("Cache-Control"), "no-cache");

  // Files are read per request: a rewritten file no longer matches the old tag.
  write("ui/app.js", "export const answer = 43; // rebuilt, and longer than before\n");
  auto changed = client.get("/app.js", {{"If-None-Match", etag}});
  EXPECT_EQ(changed.status, 200u);
  EXPECT_EQ(changed.body, "export const answer = 43; // rebuilt, and longer than before\n");
  EXPECT_NE(changed.header("ETag"), etag);
}

TEST_F(WebUi, ByteRanges) {
  auto client = server_->client();
  const std::string app(kApp);
  const auto size = std::to_string(app.size());
  const auto big_size = std::to_string(large_.size());
  const auto etag = client.get("/app.js").header("ETag").value_or("");

  struct Row {
    std::string name;
    std::string target;
    Headers headers;
    // 206 brings the part asked for, 416 refuses a range that starts past the last byte or asks
    // for zero bytes, and 200 brings the whole file because the Range header was ignored.
    unsigned status;
    std::string body;
    std::optional<std::string> content_range;
  };
  const std::vector<Row> rows = {
      {"first bytes",
       "/app.js",
       {{"Range", "bytes=0-5"}},
       206,
       app.substr(0, 6),
       "bytes 0-5/" + size},
      {"open end",
       "/app.js",
       {{"Range", "bytes=10-"}},
       206,
       app.substr(10),
       "bytes 10-" + std::to_string(app.size() - 1) + "/" + size},
      {"suffix",
       "/app.js",
       {{"Range", "bytes=-4"}},
       206,
       app.substr(app.size() - 4),
       "bytes " + std::to_string(app.size() - 4) + "-" + std::to_string(app.size() - 1) + "/" +
           size},
      {"end past the file",
       "/app.js",
       {{"Range", "bytes=7-100000"}},
       206,
       app.substr(7),
       "bytes 7-" + std::to_string(app.size() - 1) + "/" + size},
      {"matching If-Range",
       "/app.js",
       {{"Range", "bytes=0-5"}, {"If-Range", etag}},
       206,
       app.substr(0, 6),
       "bytes 0-5/" + size},
      {"start past the end",
       "/app.js",
       {{"Range", "bytes=" + size + "-"}},
       416,
       "",
       "bytes */" + size},
      {"empty suffix", "/app.js", {{"Range", "bytes=-0"}}, 416, "", "bytes */" + size},
      {"several ranges", "/app.js", {{"Range", "bytes=0-1,4-5"}}, 200, app, std::nullopt},
      {"other unit", "/app.js", {{"Range", "items=0-1"}}, 200, app, std::nullopt},
      {"malformed", "/app.js", {{"Range", "bytes=5-2"}}, 200, app, std::nullopt},
      {"stale If-Range",
       "/app.js",
       {{"Range", "bytes=0-5"}, {"If-Range", "\"stale\""}},
       200,
       app,
       std::nullopt},
      {"streamed file",
       "/assets/big.bin",
       {{"Range", "bytes=70000-89999"}},
       206,
       large_.substr(70000, 20000),
       "bytes 70000-89999/" + big_size},
      {"streamed tail",
       "/assets/big.bin",
       {{"Range", "bytes=-70000"}},
       206,
       large_.substr(large_.size() - 70000),
       "bytes " + std::to_string(large_.size() - 70000) + "-" + std::to_string(large_.size() - 1) +
           "/" + big_size},
      {"entry page",
       "/",
       {{"Range", "bytes=0-8"}},
       206,
       std::string(kIndex.substr(0, 9)),
       "bytes 0-8/" + std::to_string(kIndex.size())},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = client.get(row.target, row.headers);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
    // The length is that of the part sent, not of the file: 20000 for the range in the middle of
    // big.bin and 0 for a 416.
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(row.body.size()));
    EXPECT_EQ(reply.header("Content-Range"), row.content_range);
  }
  EXPECT_EQ(client.connects(), 1u);
}

TEST_F(WebUi, ClientSideRoutesGetTheEntryPageAndMissingAssetsAnEmpty404) {
  auto client = server_->client();
  struct Row {
    std::string target;
    bool entry_page;
  };
  // A path that names no file gets the entry page unless it belongs to the API or the
  // documentation, or its last segment contains a dot as a file name would. So /settings/v1.2 is a
  // 404 although it could be a client-side route, and /assets is one because a directory of that
  // name exists.
  const std::vector<Row> rows = {
      {"/teams/42/flags", true}, {"/teams/42/flags?tab=history", true},
      {"/apiary", true},  // not the word api followed by a slash
      {"/docsite", true},  // the documentation's paths are /docs and those under /docs/ only
      {"/settings/v1.2", false}, {"/assets/missing.js", false},
      {"/favicon.ico", false},   {"/api", false},
      {"/api/other", false},     {"/api/v1/nothing", false},  // inside the API scope: its own 404
      {"/assets", false},  // a directory is neither listed nor given an index page
      {"/assets/", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto reply = client.get(row.target);
    if (row.entry_page) {
      EXPECT_EQ(reply.status, 200u);
      EXPECT_EQ(reply.body, kIndex);
      EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(reply.header("Cache-Control"), "no-cache");
    } else {
      EXPECT_EQ(reply.status, 404u);
      EXPECT_EQ(reply.body, "");
    }
  }
  // The documentation's bare name is its own, not a client-side route.
  const auto docs = client.get("/docs");
  EXPECT_EQ(docs.status, 301u);
  EXPECT_EQ(docs.header("Location"), "/docs/");
}

TEST_F(WebUi, HeadAnswersTheGetHeadersWithoutABody) {
  auto client = server_->client();
  struct Row {
    std::string target;
    Headers headers;
    unsigned status;
    std::size_t length;
    std::string content_type;
  };
  // HEAD announces the length that a GET would send. The range row therefore expects all 52 bytes
  // and a 200, where a GET would answer 206 with four.
  const std::vector<Row> rows = {
      {"/", {}, 200, kIndex.size(), "text/html; charset=utf-8"},
      {"/teams/42", {}, 200, kIndex.size(), "text/html; charset=utf-8"},
      {"/config.js",
       {},
       200,
       rest::render_ui_config_js().size(),
       "application/javascript; charset=utf-8"},
      {"/app.js", {}, 200, kApp.size(), "text/javascript; charset=utf-8"},
      {"/assets/big.bin", {}, 200, large_.size(), "application/octet-stream"},
      // A range applies to GET only.
      {"/app.js", {{"Range", "bytes=0-3"}}, 200, kApp.size(), "text/javascript; charset=utf-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto reply = client.request("HEAD", row.target, row.headers);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(row.length));
    EXPECT_EQ(reply.header("Content-Type"), row.content_type);
  }
  EXPECT_EQ(client.request("HEAD", "/").header("Cache-Control"), "no-cache");
  EXPECT_EQ(client.request("HEAD", "/config.js").header("Cache-Control"), "no-store");
  auto missing = client.request("HEAD", "/assets/missing.js");
  EXPECT_EQ(missing.status, 404u);
  // The connection stayed in step through every bodiless answer.
  EXPECT_EQ(client.get("/app.js").body, kApp);
  EXPECT_EQ(client.connects(), 1u);
}

TEST_F(WebUi, OtherMethodsAreRefusedByTheFileService) {
  auto client = server_->client();
  // The method is checked before the path: /.env is a 400 for GET but a 405 here, and so is
  // /teams/42, which names no file at all.
  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    for (const std::string target : {"/", "/config.js", "/teams/42", "/app.js", "/.env"}) {
      SCOPED_TRACE(method + " " + target);
      auto reply = client.request(method, target);
      EXPECT_EQ(reply.status, 405u);
      EXPECT_EQ(reply.header("Allow"), "GET, HEAD");
      // The router's own 405 for a resource has an empty body, so text here shows that the file
      // service was the one to refuse.
      EXPECT_FALSE(reply.body.empty());
      EXPECT_EQ(reply.body.find(kSecret), std::string::npos);
    }
  }
}

TEST_F(WebUi, NoRequestPathReachesOutsideTheDirectory) {
  const std::string secret_path = (root_ / "secret.txt").string();
  std::string encoded_absolute;  // the absolute path with every "/" sent as %2F
  for (const char c : secret_path)
    encoded_absolute += c == '/' ? std::string("%2F") : std::string(1, c);

  // 400: refused as a path; 403: a link out of the directory; 404: looked up inside the
  // directory, where nothing of that name exists.
  struct Row {
    std::string target;
    unsigned status;
  };
  // An encoded slash does not split the path, so ..%2fsecret.txt is one odd name that is looked up
  // and not found, while %2e%2e between real slashes is a dot segment and is refused. An encoded
  // backslash is refused wherever it stands in these rows, and .env in both of its spellings.
  // Decoding happens once: %252e becomes the literal text %2e.
  const std::vector<Row> rows = {
      {"/../secret.txt", 400},
      {"/assets/../../secret.txt", 400},
      {"/%2e%2e/secret.txt", 400},
      {"/.%2E/secret.txt", 400},
      {"/..%2fsecret.txt", 404},
      {"/%2e%2e%2fsecret.txt", 404},
      {"/assets/..%2f..%2f..%2fsecret.txt", 404},
      {"/%252e%252e/secret.txt", 404},  // encoded twice: a literal name, not a climb
      {"/..%5csecret.txt", 400},
      {"/%5c..%5csecret.txt", 400},
      {"/assets%5c..%5c..%5csecret.txt", 400},
      {"/leak.txt", 403},          // a link inside the UI that leads out of it
      {"/linked/inner.txt", 403},  // a linked directory outside
      {"/linked", 403},
      {"/" + secret_path, 400},  // "//tmp/..." has an empty segment
      {"/" + encoded_absolute, 404},
      {secret_path, 404},  // looked up below the UI directory, where it is not
      {"/secret.txt%00.html", 400},
      {"/%00/../secret.txt", 400},
      {"/.env", 400},
      {"/%2eenv", 400},
      {"http://flags.example.com/../secret.txt", 400},
  };
  auto client = server_->client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto reply = client.get(row.target);
    EXPECT_EQ(reply.status, row.status);
    // The status alone would not show that the file's text stayed out of the body, so each reply
    // is searched as well.
    EXPECT_EQ(reply.body.find(kSecret), std::string::npos);

    auto head = client.request("HEAD", row.target);
    EXPECT_EQ(head.status, reply.status);
  }

  // A raw NUL in the request line is refused before any path is looked at.
  auto raw = server_->client();
  // The array form matters: sizeof counts past the NUL inside the text, and the minus one drops
  // only the closing terminator. Built from a plain pointer, the string would end at "GET
  // /leak.txt".
  constexpr char kNulRequest[] = "GET /leak.txt\0/../secret.txt HTTP/1.1\r\nHost: t\r\n\r\n";
  auto replies = raw.raw(std::string(kNulRequest, sizeof(kNulRequest) - 1));
  ASSERT_TRUE(replies.has_value()) << replies.error();
  // There must be exactly one reply: the bytes after the NUL are not to be taken for a second
  // request.
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ(replies->front().status, 400u);
  EXPECT_EQ(replies->front().body.find(kSecret), std::string::npos);
}

TEST_F(WebUi, EntryPageRemovedAfterStartUpIsAnsweredNotFound) {
  // The fixture has already checked the directory and built the server, so the loss shows up only
  // when a request needs the file.
  fs::remove(root_ / "ui/index.html");
  auto client = server_->client();
  for (const std::string target : {"/", "/teams/42"}) {
    SCOPED_TRACE(target);
    auto reply = client.get(target);
    EXPECT_EQ(reply.status, 404u);
    // Unlike the empty 404 for a missing asset, this one carries a text body.
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(reply.body.empty());
  }
  EXPECT_EQ(client.get("/app.js").status, 200u);
}

}  // namespace
}  // namespace quorvel::testing::web_ui_test
