// The API document as clients meet it: the served document is a valid OpenAPI 3.1 document, the
// answers of a scenario over the main resources match the schemas it documents for them, and
// the documentation page lists its tags and operations in a real browser.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

namespace quorvel::testing::api_document_e2e_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kTimeout = 120s;

std::string last_line(const std::string& output) {
  std::istringstream text(output);
  std::string last;
  for (std::string line; std::getline(text, line);) {
    if (!line.empty()) last = line;
  }
  return last;
}

// A server of its own over a fresh database, and the port its HTTP listener took.
class ApiDocumentServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.wait_for_http(kTimeout)) << server.output();
    port = http_listening_port(server.output());
    ASSERT_NE(port, 0) << server.output();
  }

  TestDatabase database;
  ServerProcess server{QUORVEL_SERVER_BINARY, database.url()};
  std::uint16_t port = 0;
};

using ApiDocumentAgainstTheServer = ApiDocumentServer;
using ApiDocumentInABrowser = ApiDocumentServer;

TEST_F(ApiDocumentAgainstTheServer, TheDocumentIsValidAndTheAnswersMatchIt) {
  ChildProcess check(ProcessOptions{
      .program = "/usr/bin/env",
      .args = {"node", std::string(QUORVEL_NODE_CLIENT_DIR) + "/api_document_check.mjs",
               fmt::format("http://127.0.0.1:{}", port)},
      .working_dir = QUORVEL_NODE_CLIENT_DIR,
      .env = {}});
  ASSERT_EQ(check.wait_for_exit(kTimeout), 0)
      << check.output() << "\n(the checker's packages come from scripts/setup: npm ci in "
      << QUORVEL_NODE_CLIENT_DIR << ")";
  const auto summary = json::parse(last_line(check.output()), nullptr, false);
  ASSERT_TRUE(summary.is_object()) << check.output();

  EXPECT_EQ(summary["document"]["status"], 200);
  EXPECT_EQ(summary["document"]["valid"], true) << summary["document"].dump(2);
  EXPECT_EQ(summary["document"]["version"], "3.1");
  EXPECT_TRUE(summary["failure"].is_null()) << summary["failure"];
  EXPECT_GT(summary["checked"].get<int>(), 50) << check.output();
  // The guards' refusals included: before the first administrator, without a token, and with a
  // token that is none.
  EXPECT_EQ(summary["disagreements"], json::array()) << summary["disagreements"].dump(2);
}

// The page renders in the browser from the document it fetches: each tag's section and each
// operation's row, named after the operation. The viewer draws only the rows within the window,
// so the window is tall enough for all of them.
TEST_F(ApiDocumentInABrowser, TheDocsPageListsTheTagsAndTheirOperations) {  const auto page = server.send("GET", "/docs/");
  ASSERT_EQ(page.status, 200u) << page.body << "\n(the page's assets come from scripts/setup)";
  const auto document = server.send("GET", "/api/v1/openapi.json").json();

  TempDir profile;
  ChildProcess browser(ProcessOptions{
      .program = "/usr/bin/chromium",
      .args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
               "--no-first-run", "--user-data-dir=" + profile.path(),
               "--window-size=1280,40000", "--virtual-time-budget=30000", "--dump-dom",
               fmt::format("http://127.0.0.1:{}/docs/", port)},
      .working_dir = profile.path(),
      .env = {}});
  ASSERT_EQ(browser.wait_for_exit(kTimeout), 0) << browser.output();
  const auto dom = browser.output();

  std::size_t operations = 0;
  for (const auto& tag : document["tags"]) {
    const std::string name = tag["name"];
    EXPECT_NE(dom.find(fmt::format("data-tag=\"{}\"", name)), std::string::npos) << name;
  }
  for (const auto& [path, item] : document["paths"].items()) {
    for (const auto& [method, operation] : item.items()) {
      ++operations;
      const std::string id = operation["operationId"];
      EXPECT_NE(dom.find(fmt::format("-{}\"", id)), std::string::npos) << method << " " << path;
    }
  }
  EXPECT_EQ(operations, 215u);
  EXPECT_NE(dom.find("cindral-backend"), std::string::npos) << dom.substr(0, 2000);
}

}  // namespace
}  // namespace quorvel::testing::api_document_e2e_test
