// The notification settings of a server started without QUORVEL_ENCRYPTION_KEY: a channel
// secret can be neither stored nor kept, since only sealed secrets are stored, while changes
// that hold no secret still go through. A process of its own, because the key is read once per
// process.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "database/pool.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::notification_settings_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kTimeout = 60s;
constexpr std::string_view kEmail = "/api/v1/notifications/channels/email";

const ServerOptions kKeyless{.env = {{"QUORVEL_ENCRYPTION_KEY", "  "}}};

std::string email_row(db::Pool& pool) {
  auto row = pool.exec(
      "SELECT enabled::text || ' ' || settings::text || ' ' || coalesce(secrets_enc, '<none>') "
      "FROM notification_channel_configs WHERE channel = 'email'");
  EXPECT_TRUE(row.has_value());
  return row ? std::string(row->at(0).at(0).c_str()) : std::string();
}

TEST(NotificationSettingsWithoutAKey, SecretsAreRefusedAndChangesWithoutOneGoThrough) {
  TestDatabase database;
  // The first start migrates the database, then stops: a new signing secret is never stored in
  // clear. One an older version left in clear lets the next start go on.
  ServerProcess first(QUORVEL_SERVER_BINARY, database.url(), kKeyless);
  ASSERT_TRUE(first.process().wait_for_exit(kTimeout).has_value()) << first.output();
  auto pool = db::Pool::connect(database.url());
  ASSERT_TRUE(pool.has_value());
  ASSERT_TRUE((*pool)->exec(
      "INSERT INTO jwt_secrets (id, secret, is_active) VALUES (gen_random_uuid(), $1, true)",
      std::string("ZWFybGllci12ZXJzaW9uLXNpZ25pbmctc2VjcmV0LTE=")));
  ServerProcess server(QUORVEL_SERVER_BINARY, database.url(), kKeyless);
  ASSERT_TRUE(server.wait_for_http(kTimeout)) << server.output();
  const auto token = sign_in_first_admin(server);
  ASSERT_TRUE(token.has_value()) << token.error();

  const json settings = {
      {"host", "mail.example.org"}, {"port", 587},         {"secure", false},
      {"startTls", true},           {"username", "robot"}, {"fromEmail", "robot@example.org"}};
  const std::string before = email_row(**pool);
  json with_password = settings;
  with_password["password"] = "mailbox-pass-9f3k";
  const auto refused = server.send(
      "PUT", kEmail, json{{"enabled", true}, {"provider", "smtp"}, {"settings", with_password}},
      *token);
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(refused.json()["error"], "encryption_key_missing") << refused.body;
  EXPECT_EQ(refused.body.find("mailbox-pass-9f3k"), std::string::npos);
  EXPECT_EQ(email_row(**pool), before);

  // Nothing secret in the change: stored as sent.
  const auto accepted = server.send(
      "PUT", kEmail, json{{"enabled", true}, {"provider", "smtp"}, {"settings", settings}}, *token);
  ASSERT_EQ(accepted.status, 200u) << accepted.body;
  EXPECT_EQ(accepted.json()["settings"]["passwordSet"], false);
  EXPECT_EQ(accepted.json()["settings"]["host"], "mail.example.org");
  EXPECT_EQ(email_row(**pool).find("mailbox-pass-9f3k"), std::string::npos);

  server.process().send_signal(SIGTERM);
  EXPECT_TRUE(server.process().wait_for_exit(kTimeout).has_value());
  EXPECT_EQ(server.output().find("mailbox-pass-9f3k"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing::notification_settings_test
