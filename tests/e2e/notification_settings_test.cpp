// The notification settings of a server started without QUORVEL_ENCRYPTION_KEY: a channel
// secret can be neither stored nor kept, since only sealed secrets are stored, while changes
// that hold no secret still go through. A process of its own, because the key is read once per
// process.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "database/pool.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::notification_settings_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kTimeout = 60s;
constexpr std::string_view kEmail = "/api/v1/notifications/channels/email";

class KeylessServer {
 public:
  KeylessServer() {
    dir_.write("logging.yaml", kServerLogging);
    dir_.write("config.toml", kServerConfig);
  }

  std::unique_ptr<ChildProcess> start() {
    return std::make_unique<ChildProcess>(
        ProcessOptions{.program = QUORVEL_SERVER_BINARY,
                       .working_dir = dir_.path(),
                       .env = {{"DATABASE_URL", database_.url()},
                               {"QUORVEL_ENCRYPTION_KEY", "  "},
                               {"CINDRAL_CONFIG", std::nullopt}}});
  }

  TestDatabase& database() { return database_; }

 private:
  TestDatabase database_;
  TempDir dir_;
};

HttpReply send(HttpClient& client, std::string_view method, std::string_view target,
               std::optional<json> body, std::string_view token = {}) {
  Headers headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
  if (body) headers.emplace_back("Content-Type", "application/json");
  return client.request(method, target, headers, body ? body->dump() : "");
}

std::string email_row(db::Pool& pool) {
  auto row = pool.exec(
      "SELECT enabled::text || ' ' || settings::text || ' ' || coalesce(secrets_enc, '<none>') "
      "FROM notification_channel_configs WHERE channel = 'email'");
  EXPECT_TRUE(row.has_value());
  return row ? std::string(row->at(0).at(0).c_str()) : std::string();
}

TEST(NotificationSettingsWithoutAKey, SecretsAreRefusedAndChangesWithoutOneGoThrough) {
  KeylessServer keyless;
  // The first start migrates the database, then stops: a new signing secret is never stored in
  // clear. One an older version left in clear lets the next start go on.
  auto first = keyless.start();
  ASSERT_TRUE(first->wait_for_exit(kTimeout).has_value()) << first->output();
  auto pool = db::Pool::connect(keyless.database().url());
  ASSERT_TRUE(pool.has_value());
  ASSERT_TRUE((*pool)->exec(
      "INSERT INTO jwt_secrets (id, secret, is_active) VALUES (gen_random_uuid(), $1, true)",
      std::string("ZWFybGllci12ZXJzaW9uLXNpZ25pbmctc2VjcmV0LTE=")));
  auto server = keyless.start();
  ASSERT_TRUE(server->wait_for_output(kHttpListening, kTimeout)) << server->output();
  HttpClient client("127.0.0.1", http_listening_port(server->output()));

  ASSERT_EQ(send(client, "POST", "/api/v1/admins",
                 json{{"username", "root"},
                      {"password", "root-password"},
                      {"firstName", "Grace"},
                      {"lastName", "Hopper"},
                      {"email", "root@example.com"}})
                .status,
            201u);
  auto login = send(client, "POST", "/api/v1/auth/login",
                    json{{"username", "root"}, {"password", "root-password"}});
  ASSERT_EQ(login.status, 200u) << login.body;
  const std::string token = login.json()["token"];

  const json settings = {
      {"host", "mail.example.org"}, {"port", 587},         {"secure", false},
      {"startTls", true},           {"username", "robot"}, {"fromEmail", "robot@example.org"}};
  const std::string before = email_row(**pool);
  json with_password = settings;
  with_password["password"] = "mailbox-pass-9f3k";
  const auto refused =
      send(client, "PUT", kEmail,
           json{{"enabled", true}, {"provider", "smtp"}, {"settings", with_password}}, token);
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(refused.json()["error"], "encryption_key_missing") << refused.body;
  EXPECT_EQ(refused.body.find("mailbox-pass-9f3k"), std::string::npos);
  EXPECT_EQ(email_row(**pool), before);

  // Nothing secret in the change: stored as sent.
  const auto accepted =
      send(client, "PUT", kEmail,
           json{{"enabled", true}, {"provider", "smtp"}, {"settings", settings}}, token);
  ASSERT_EQ(accepted.status, 200u) << accepted.body;
  EXPECT_EQ(accepted.json()["settings"]["passwordSet"], false);
  EXPECT_EQ(accepted.json()["settings"]["host"], "mail.example.org");
  EXPECT_EQ(email_row(**pool).find("mailbox-pass-9f3k"), std::string::npos);

  server->send_signal(SIGTERM);
  EXPECT_TRUE(server->wait_for_exit(kTimeout).has_value());
  EXPECT_EQ(server->output().find("mailbox-pass-9f3k"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing::notification_settings_test
