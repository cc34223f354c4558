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
#include "support/server_process.hpp"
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
  ServerProcess server(QUORVEL_SERVER_BINARY, database.url());
  ASSERT_TRUE(server.wait_for_http(kTimeout)) << server.output();
  auto set_up = set_up_evaluating_team(server, "Payments");
  ASSERT_TRUE(set_up) << set_up.error();
  const std::string& admin = set_up->admin_token;
  const std::string& team_id = set_up->team_id;
  auto send = [&](std::string_view method, std::string_view target, const json& body,
                  std::string_view token) { return server.send(method, target, body, token); };

  const auto key = send("POST", "/api/v1/edge/snapshot-keys", json::object(), admin);
  ASSERT_EQ(key.status, 201u) << key.body;
  const std::string trusted_key = key.json()["trustedKey"];

  const auto snapshot = send("GET", "/api/v1/teams/" + team_id + "/edge-snapshot", nullptr, admin);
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
