// The server binary delivering notifications to a throwaway SMTP server: the channel set up
// through the settings endpoint, a new team announced to the administrators by e-mail, and the
// request that caused a notification answered while the mail server still has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "database/pool.hpp"
#include "support/integrations/fake_smtp_server.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "support/test_certificates.hpp"
#include "support/test_database.hpp"
#include "support/eventually.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::notification_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kTimeout = 60s;
constexpr const char* kMailUser = "mailer@example.com";
constexpr const char* kMailPassword = "s3cret-pass";

class NotificationDelivery : public ::testing::Test {
 protected:
  NotificationDelivery()
      : authority_(dir_.path(), "Mail Test CA"),
        certificate_(authority_.issue("localhost", {"DNS:localhost", "IP:127.0.0.1"})) {}

  void start(FakeSmtpOptions mail) {
    mail.cert_file = certificate_.cert_file;
    mail.key_file = certificate_.key_file;
    mail.user = kMailUser;
    mail.password = kMailPassword;
    mail_ = std::make_unique<FakeSmtpServer>(std::move(mail));
    // The server trusts the test's authority as it would the system's in production.
    server_ = std::make_unique<ServerProcess>(
        QUORVEL_SERVER_BINARY, database_.url(),
        // The mail server listens on loopback, which is refused unless allowed.
        ServerOptions{.extra_config = "[network]\noutbound_allow = [\"127.0.0.1\"]\n",
                      .env = {{"SSL_CERT_FILE", authority_.ca_file()}}});
    ASSERT_TRUE(server_->wait_for_http(kTimeout)) << server_->output();

    auto token = sign_in_first_admin(*server_);
    ASSERT_TRUE(token) << token.error();
    token_ = *token;

    const auto channel = server_->send("PUT", "/api/v1/notifications/channels/email",
                                       json{{"enabled", true},
                                            {"provider", "smtp"},
                                            {"settings",
                                             {{"host", "127.0.0.1"},
                                              {"port", mail_->port()},
                                              {"username", kMailUser},
                                              {"password", kMailPassword},
                                              {"fromEmail", "flags@example.com"},
                                              {"fromName", "Quorvel"},
                                              {"secure", false},
                                              {"startTls", true}}}},
                                       token_);
    ASSERT_EQ(channel.status, 200u) << channel.body;
    ASSERT_EQ(channel.body.find(kMailPassword), std::string::npos) << channel.body;
  }

  HttpReply create_user(const std::string& name, bool admin) {
    return server_->send("POST", "/api/v1/users",
                         json{{"username", name},
                              {"password", name + "-password"},
                              {"firstName", name},
                              {"lastName", "Tester"},
                              {"email", name + "@example.com"},
                              {"isAdmin", admin}},
                         token_);
  }

  // The delivery records as "recipient:status:reason", by recipient.
  std::vector<std::string> deliveries() {
    auto pool = db::Pool::connect(database_.url());
    if (!pool) return {"no database: " + pool.error().debug()};
    const auto rows = (*pool)->exec(
        "SELECT recipient_email || ':' || status || ':' || coalesce(failure_reason, '') "
        "FROM notification_deliveries ORDER BY recipient_email");
    if (!rows) return {"no rows: " + rows.error().debug()};
    std::vector<std::string> found;
    for (const auto& row : *rows) found.emplace_back(row[0].c_str());
    return found;
  }

  TestDatabase database_;
  TempDir dir_;
  TestCertificateAuthority authority_;
  IssuedCertificate certificate_;
  std::unique_ptr<FakeSmtpServer> mail_;
  std::unique_ptr<ServerProcess> server_;
  std::string token_;
};

TEST_F(NotificationDelivery, ANewTeamReachesEveryEnabledAdministratorByEMail) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  ASSERT_EQ(create_user("ada", true).status, 201u);
  ASSERT_EQ(create_user("bob", false).status, 201u);

  const auto team = server_->send("POST", "/api/v1/teams", json{{"name", "Payments"}}, token_);
  ASSERT_EQ(team.status, 201u) << team.body;

  ASSERT_TRUE(eventually([&] { return deliveries().size() == 2; }, kTimeout))
      << ::testing::PrintToString(deliveries()) << server_->output();
  EXPECT_EQ(deliveries(),
            (std::vector<std::string>{"ada@example.com:sent:", "root@example.com:sent:"}));
  const auto messages = mail_->messages();
  ASSERT_EQ(messages.size(), 2u);
  std::vector<std::string> recipients;
  for (const auto& message : messages) {
    EXPECT_TRUE(message.tls);
    EXPECT_EQ(message.decoded_subject, "Team created: Payments");
    EXPECT_EQ(message.decoded_from_address, "flags@example.com");
    ASSERT_EQ(message.rcpt_tos.size(), 1u);
    recipients.push_back(message.rcpt_tos[0]);
  }
  std::sort(recipients.begin(), recipients.end());
  EXPECT_EQ(recipients, (std::vector<std::string>{"ada@example.com", "root@example.com"}));
}

TEST_F(NotificationDelivery, TheRequestIsAnsweredWhileTheMailServerStallsAndAStopCutsItShort) {
  ASSERT_NO_FATAL_FAILURE(start({.stall = true}));

  const auto team = server_->send("POST", "/api/v1/teams", json{{"name", "Payments"}}, token_);
  ASSERT_EQ(team.status, 201u) << team.body;
  // The answer came before the exchange it caused has ended: the mail server holds the
  // connection, and no outcome is recorded yet.
  ASSERT_TRUE(eventually([&] { return mail_->connections() >= 1; }, kTimeout)) << server_->output();
  EXPECT_TRUE(deliveries().empty()) << ::testing::PrintToString(deliveries());
  // Other requests are served meanwhile.
  EXPECT_EQ(server_->send("GET", "/api/v1/teams", nullptr, token_).status, 200u);

  // Stopping ends the stalled exchange instead of waiting for its time-out, and records it.
  server_->process().send_signal(SIGTERM);
  ASSERT_EQ(server_->process().wait_for_exit(kTimeout), 0) << server_->output();
  const auto recorded = deliveries();
  ASSERT_EQ(recorded.size(), 1u) << server_->output();
  EXPECT_EQ(recorded[0].rfind("root@example.com:failed:smtp_send_failed:", 0), 0u) << recorded[0];
}

}  // namespace
}  // namespace quorvel::testing::notification_test
