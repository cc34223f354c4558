// The built server's signed edge snapshot checked outside C++: a Node.js script with only the
// built-in crypto module reads the downloaded file, picks the key from the `trustedKey` the key
// API showed, and verifies the Ed25519 signature, as an edge node's author would; a file with one
// changed byte fails.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

namespace quorvel::testing::edge_snapshot_e2e_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kTimeout = 60s;

json verify_with_node(const std::string& file, const std::string& trusted_key) {
  ChildProcess node(
      ProcessOptions{.program = "/usr/bin/env",
                     .args = {"node", std::string(QUORVEL_NODE_CLIENT_DIR) + "/verify_snapshot.mjs",
                              file, trusted_key},
                     .working_dir = QUORVEL_NODE_CLIENT_DIR,
                     .env = {}});
  EXPECT_EQ(node.wait_for_exit(kTimeout), 0) << node.output();
  return json::parse(node.output(), nullptr, false);
}

TEST(EdgeSnapshotFromNode, DownloadedFileVerifiesWithTheTrustedKey) {
  TestDatabase database;
  TempDir dir;
  dir.write("logging.yaml", kServerLogging);
  dir.write("config.toml", kServerConfig);
  ChildProcess server(ProcessOptions{.program = QUORVEL_SERVER_BINARY,
                                     .working_dir = dir.path(),
                                     .env = {{"DATABASE_URL", database.url()},
                                             {"QUORVEL_ENCRYPTION_KEY", kServerEncryptionKey},
                                             {"QUORVEL_DISABLE_SCHEDULERS", "1"},
                                             {"CINDRAL_CONFIG", std::nullopt}}});
  ASSERT_TRUE(server.wait_for_output(kHttpListening, kTimeout)) << server.output();
  HttpClient http("127.0.0.1", http_listening_port(server.output()));
  auto send = [&](std::string_view method, std::string_view target, const json& body,
                  std::string_view token = {}) {
    Headers headers{{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
    return http.request(method, target, headers, method == "GET" ? "" : body.dump());
  };

  ASSERT_EQ(send("POST", "/api/v1/admins",
                 json{{"username", "root"},
                      {"password", "root-password"},
                      {"firstName", "Grace"},
                      {"lastName", "Hopper"},
                      {"email", "root@example.com"}})
                .status,
            201u);
  const auto login =
      send("POST", "/api/v1/auth/login", json{{"username", "root"}, {"password", "root-password"}});
  ASSERT_EQ(login.status, 200u) << login.body;
  const std::string admin = login.json()["token"];
  const auto team = send("POST", "/api/v1/teams", json{{"name", "Payments"}}, admin);
  ASSERT_EQ(team.status, 201u) << team.body;
  const std::string team_id = team.json()["id"];

  const auto key = send("POST", "/api/v1/edge/snapshot-keys", json::object(), admin);
  ASSERT_EQ(key.status, 201u) << key.body;
  const std::string trusted_key = key.json()["trustedKey"];

  const auto snapshot = send("GET", "/api/v1/teams/" + team_id + "/edge-snapshot", {}, admin);
  ASSERT_EQ(snapshot.status, 200u) << snapshot.body;
  const std::string file = dir.path() + "/edge-snapshot.bin";
  std::ofstream(file, std::ios::binary) << snapshot.body;

  const auto good = verify_with_node(file, "esk_0000000000000000:AAAA," + trusted_key);
  EXPECT_EQ(good["verified"], true) << good.dump();
  EXPECT_EQ(good["keyId"], key.json()["keyId"]);
  EXPECT_EQ(good["teamId"], team_id);

  // One changed byte inside the payload (after its key byte and length).
  std::string tampered = snapshot.body;
  tampered[tampered.size() / 3] ^= 0x20;
  const std::string tampered_file = dir.path() + "/tampered.bin";
  std::ofstream(tampered_file, std::ios::binary) << tampered;
  EXPECT_EQ(verify_with_node(tampered_file, trusted_key)["verified"], false);

  // A key that is not trusted verifies nothing.
  EXPECT_EQ(verify_with_node(file, "esk_0000000000000000:AAAA")["verified"], false);
}

}  // namespace
}  // namespace quorvel::testing::edge_snapshot_e2e_test
