/*
 * Checks the sending of a notification e-mail, from the channel's settings to the outcome that is
 * recorded. The first tests give send_email settings that are refused before any connection and
 * pin down the reason and the order of the checks. The EmailDelivery tests then send through a
 * fake SMTP server on the loopback address and look at what that server recorded: connections,
 * logins and messages. Trust in the server's certificate is set through an environment variable,
 * which belongs to the whole process, so the fixture saves it before each test and puts it back
 * afterwards.
 */
#include "logic/integrations/notification_email.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/base64.hpp"
#include "support/integrations/fake_smtp_server.hpp"
#include "support/log_capture.hpp"
#include "support/outbound_allow.hpp"
#include "support/process.hpp"
#include "support/test_certificates.hpp"

namespace quorvel::logic {

// So that a failed comparison shows the outcome rather than its bytes.
void PrintTo(const EmailOutcome& outcome, std::ostream* out) {
  *out << email_status_name(outcome.status) << " \"" << outcome.reason << "\"";
}

}  // namespace quorvel::logic

namespace quorvel::logic::notification_email_test {
namespace {

using nlohmann::json;
using testing::FakeSmtpOptions;
using testing::FakeSmtpServer;
using testing::SmtpTls;

// These are used on both sides: valid_settings puts them in the channel and start() gives them to
// the server as the login it expects.
constexpr char kUser[] = "mailer@example.com";
constexpr char kPassword[] = "pa55-W0rd-only-here";
constexpr char kRecipient[] = "dev@example.com";

// Builds the complete outcome, so one comparison covers both the status and the exact reason.
EmailOutcome failure(std::string reason) {
  return {.status = EmailStatus::Failed, .reason = std::move(reason)};
}
// A sent e-mail has an empty reason; comparing with this value checks that too.
const EmailOutcome kSent{.status = EmailStatus::Sent, .reason = {}};

// Settings that pass every check; `port` points nowhere unless a test says otherwise.
json valid_settings(int port = 1) {
  // Neither secure nor startTls is set here. A test that depends on the kind of TLS adds them, and
  // one that does not gets the defaults.
  return {{"host", "127.0.0.1"},
          {"port", port},
          {"username", kUser},
          {"password", kPassword},
          {"fromEmail", "no-reply@example.com"},
          {"fromName", "Quorvel Notifications"}};
}

// The message is plain ASCII with short lines, so tests about something else do not depend on the
// encoding. Only the recipient can be changed.
EmailContent content(std::string recipient = kRecipient) {
  return {.recipient_email = std::move(recipient),
          .subject = "Flag checkout-v2 created",
          .message = "A flag was created.\n"};
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// A loopback port on which nothing listens (bound, then let go).
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still zero, which lets the system pick a free one; getsockname then
  // reads back which it was.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  // The socket address holds the port in network byte order, while the settings need the ordinary
  // number.
  return ntohs(address.sin_port);
}

// The checks that decide before any connection: every case ends without one (the port points
// at nothing, so a case that reached the network would fail with another reason).
TEST(EmailChecks, EachRefusalHasItsReasonInTheOrderTheChecksRun) {
  // Both helpers change one key in a fresh copy of valid settings, so a case has a single fault
  // unless it adds a second one on purpose.
  const auto without = [](const char* key) {
    json settings = valid_settings();
    settings.erase(key);
    return settings;
  };
  const auto with = [](const char* key, json value) {
    json settings = valid_settings();
    settings[key] = std::move(value);
    return settings;
  };
  // The cases with two faults show the order: an empty recipient comes before the provider, then
  // the settings themselves, their fields, the TLS switches, the form of fromEmail and last the
  // form of the recipient. An absent key is "missing", while one that is null, blank or of the
  // wrong type is "invalid". The provider is trimmed and put in lower case before it is compared
  // and reported, so "  SendGrid " is reported as sendgrid.
  const struct {
    const char* name;
    std::string provider;
    std::optional<json> settings;
    std::string recipient;
    EmailOutcome expected;
  } cases[] = {
      {"blank recipient",
       "smtp",
       valid_settings(),
       " \t ",
       {.status = EmailStatus::Skipped, .reason = "recipient_missing_email"}},
      {"empty recipient before a bad provider",
       "fax",
       std::nullopt,
       "",
       {.status = EmailStatus::Skipped, .reason = "recipient_missing_email"}},
      {"other provider", "  SendGrid ", valid_settings(), kRecipient,
       failure("unsupported_email_provider:sendgrid")},
      {"blank provider", "  ", valid_settings(), kRecipient,
       failure("unsupported_email_provider:")},
      {"secrets unreadable", " SMTP ", std::nullopt, kRecipient,
       failure("smtp_password_unavailable")},
      {"settings an array", "smtp", json::array({1}), kRecipient,
       failure("smtp_settings_invalid_json_object")},
      {"settings a text", "smtp", json("host"), kRecipient,
       failure("smtp_settings_invalid_json_object")},
      {"no host", "smtp", without("host"), kRecipient, failure("smtp_settings_missing_host")},
      {"blank host", "smtp", with("host", "  "), kRecipient, failure("smtp_settings_invalid_host")},
      {"host a number", "smtp", with("host", 5), kRecipient, failure("smtp_settings_invalid_host")},
      {"host null", "smtp", with("host", nullptr), kRecipient,
       failure("smtp_settings_invalid_host")},
      {"no host and a bad port", "smtp",
       [&] {
         // Two faults at once: the absent host is reported, not the port of 0, because the host is
         // checked first.
         json s = without("host");
         s["port"] = 0;
         return s;
       }(),
       kRecipient, failure("smtp_settings_missing_host")},
      {"no port", "smtp", without("port"), kRecipient, failure("smtp_settings_missing_port")},
      {"no username", "smtp", without("username"), kRecipient,
       failure("smtp_settings_missing_username")},
      {"username false", "smtp", with("username", false), kRecipient,
       failure("smtp_settings_invalid_username")},
      {"no password", "smtp", without("password"), kRecipient,
       failure("smtp_settings_missing_password")},
      {"blank password", "smtp", with("password", "   "), kRecipient,
       failure("smtp_settings_invalid_password")},
      {"no fromEmail", "smtp", without("fromEmail"), kRecipient,
       failure("smtp_settings_missing_fromEmail")},
      {"fromEmail an object", "smtp", with("fromEmail", json::object()), kRecipient,
       failure("smtp_settings_invalid_fromEmail")},
      {"fromEmail not an address", "smtp", with("fromEmail", "no-reply"), kRecipient,
       failure("smtp_settings_invalid_fromEmail")},
      {"fromEmail with a header after it", "smtp",
       with("fromEmail", "a@example.com\r\nBcc: spy@example.com"), kRecipient,
       failure("smtp_settings_invalid_fromEmail")},
      {"secure yes", "smtp", with("secure", "yes"), kRecipient,
       failure("smtp_settings_invalid_secure")},
      {"secure 1", "smtp", with("secure", 1), kRecipient, failure("smtp_settings_invalid_secure")},
      {"startTls null", "smtp", with("startTls", nullptr), kRecipient,
       failure("smtp_settings_invalid_startTls")},
      {"bad secure before a bad fromEmail address", "smtp",
       [&] {
         // Here fromEmail is present and a text, but not an address. The bad switch wins, so the
         // switches are read before the address is examined.
         json s = with("secure", "on");
         s["fromEmail"] = "nobody";
         return s;
       }(),
       kRecipient, failure("smtp_settings_invalid_secure")},
      {"recipient with a blank around it", "smtp", valid_settings(), " dev@example.com",
       failure("recipient_invalid_email_address")},
      {"recipient not an address", "smtp", valid_settings(), "dev at example.com",
       failure("recipient_invalid_email_address")},
      {"bad fromEmail before a bad recipient", "smtp", with("fromEmail", "x"), "y",
       failure("smtp_settings_invalid_fromEmail")},
      {"host that is no host name", "smtp", with("host", "mail.example.com/x?y"), kRecipient,
       failure("smtp_transport_configuration_failed:host is not a host name or an IP address")},
      {"host with a user in it", "smtp", with("host", "user@mail.example.com"), kRecipient,
       failure("smtp_transport_configuration_failed:host is not a host name or an IP address")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole outcome is compared, so a case that gave the right reason with the wrong status
    // would also fail.
    EXPECT_EQ(send_email({.provider = c.provider, .settings = c.settings}, content(c.recipient)),
              c.expected);
  }
}

// With both TLS switches off every other setting is accepted; the plain refusal then shows
// which forms of a setting count as valid.
TEST(EmailChecks, AcceptedFormsOfPortAndSwitchesReachThePlainRefusal) {
  // With both switches false, settings that are otherwise accepted end in
  // smtp_plain_connection_refused. That reason therefore means the value under test was accepted,
  // without needing a server.
  json plain = valid_settings();
  plain["secure"] = false;
  plain["startTls"] = false;
  // Accepted ports run from 1 to 65535, as a JSON integer or as a text with blanks around it, one
  // plus sign or leading zeros. A JSON number with a fraction or an exponent is refused even when
  // its value is whole, as in 587.0 and 5.87e2. A fromName that is blank or not a text is no
  // error.
  const struct {
    const char* key;
    json value;
    std::string expected;
  } cases[] = {
      {"port", 587, "smtp_plain_connection_refused"},
      {"port", 65535, "smtp_plain_connection_refused"},
      {"port", 1, "smtp_plain_connection_refused"},
      {"port", "587", "smtp_plain_connection_refused"},
      {"port", "  +587 ", "smtp_plain_connection_refused"},
      {"port", "0587", "smtp_plain_connection_refused"},
      {"port", 0, "smtp_settings_invalid_port"},
      {"port", 65536, "smtp_settings_invalid_port"},
      {"port", -25, "smtp_settings_invalid_port"},
      {"port", 587.5, "smtp_settings_invalid_port"},
      {"port", 587.0, "smtp_settings_invalid_port"},
      {"port", json::parse("5.87e2"), "smtp_settings_invalid_port"},
      {"port", "58a7", "smtp_settings_invalid_port"},
      {"port", "-25", "smtp_settings_invalid_port"},
      {"port", "+", "smtp_settings_invalid_port"},
      {"port", "", "smtp_settings_invalid_port"},
      {"port", "+-5", "smtp_settings_invalid_port"},
      {"port", "99999999999999999999999", "smtp_settings_invalid_port"},
      {"port", "65536", "smtp_settings_invalid_port"},
      {"port", true, "smtp_settings_invalid_port"},
      {"port", nullptr, "smtp_settings_invalid_port"},
      {"secure", "FALSE", "smtp_plain_connection_refused"},
      {"secure", "  false ", "smtp_plain_connection_refused"},
      {"startTls", " False", "smtp_plain_connection_refused"},
      {"startTls", "no", "smtp_settings_invalid_startTls"},
      {"fromName", "   ", "smtp_plain_connection_refused"},
      {"fromName", 42, "smtp_plain_connection_refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    // Starts again from the plain settings for each case, so the replaced key is the only
    // difference. When a switch is the key, the other one stays false.
    json settings = plain;
    settings[c.key] = c.value;
    EXPECT_EQ(send_email({.provider = "smtp", .settings = settings}, content()),
              failure(c.expected));
  }
}

TEST(EmailSecrets, AnOpenedSecretReplacesThePlainFieldOfTheSameKey) {
  const json settings = {{"host", "mail.example.com"}, {"password", "stale"}};
  // Only the key that occurs in both is replaced; the host is carried over unchanged.
  EXPECT_EQ(merge_secret_fields(settings, {{"password", "fresh"}}),
            json({{"host", "mail.example.com"}, {"password", "fresh"}}));
  EXPECT_EQ(merge_secret_fields(json::object(), {{"password", "fresh"}}),
            json({{"password", "fresh"}}));
  // With no secrets the settings come back as they were, so a password kept in the settings stays
  // in use.
  EXPECT_EQ(merge_secret_fields(settings, json::object()), settings);
  // Settings that are not an object are returned untouched, which leaves it to send_email to
  // answer smtp_settings_invalid_json_object.
  EXPECT_EQ(merge_secret_fields(json::array(), {{"password", "x"}}), json::array());
}

TEST(EmailStatusNames, AreTheRecordsWords) {
  EXPECT_EQ(email_status_name(EmailStatus::Sent), "sent");
  EXPECT_EQ(email_status_name(EmailStatus::Failed), "failed");
  EXPECT_EQ(email_status_name(EmailStatus::Skipped), "skipped");
  // The given text is appended to a fixed prefix, and the outcome counts as failed, not skipped.
  EXPECT_EQ(email_join_failed("task cancelled"), failure("smtp_send_join_failed:task cancelled"));
}

// Sends through the fake server, trusting a certificate authority of the test's through
// SSL_CERT_FILE as the server would in production through the system's store.
class EmailDelivery : public testing::LoopbackTlsTest {
 protected:
  void SetUp() override {
    // Copied into a string because the pointer from getenv need not stay valid once the variable
    // is set again.
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ca_ = old;
    trust(*authority_);
  }
  void TearDown() override {
    // A variable that was not set before has to be removed, not set to an empty text, or later
    // tests in the process would see a different environment.
    if (saved_ca_) {
      setenv("SSL_CERT_FILE", saved_ca_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

  static void trust(const testing::TestCertificateAuthority& authority) {
    // Replaces the value, so after a call only the given authority's file is named. Call it before
    // send_email; a test may call it again to change the trusted authority midway.
    setenv("SSL_CERT_FILE", authority.ca_file().c_str(), 1);
  }

  static std::unique_ptr<FakeSmtpServer> start(FakeSmtpOptions options = {}) {
    // A test that names its own certificate keeps it; the others get the fixture's shared one,
    // with its matching key.
    if (options.cert_file.empty()) {
      options.cert_file = certificate_->cert_file;
      options.key_file = certificate_->key_file;
    }
    // Set after the caller's options and so overriding them: each server started here expects the
    // login that valid_settings sends.
    options.user = kUser;
    options.password = kPassword;
    return std::make_unique<FakeSmtpServer>(std::move(options));
  }

  static EmailChannel channel_for(const FakeSmtpServer& server, json changes = json::object()) {
    json settings = valid_settings(server.port());
    // Follows the kind of TLS the server speaks, so that a test without changes gets a matching
    // pair.
    settings["secure"] = server.options().tls == SmtpTls::Implicit;
    // Applied last, so a test's changes win over everything set above, the port and the secure
    // switch included.
    settings.update(changes);
    return {.provider = "smtp", .settings = settings};
  }

  // Empty when the variable was not set at all, which TearDown must tell apart from a variable
  // with an empty value.
  std::optional<std::string> saved_ca_;
};

TEST_F(EmailDelivery, GoesOutOverEitherKindOfTlsWithTheEnvelopeAndLoginOfTheSettings) {
  // The switches are given as booleans and as texts in mixed case with blanks, and both forms must
  // lead to the same connection. When secure is true, startTls makes no difference, whether true
  // or false.
  const struct {
    const char* name;
    SmtpTls tls;
    json changes;
  } cases[] = {
      // No startTls key with secure false requires STARTTLS; the port may be a text.
      {"STARTTLS by default", SmtpTls::StartTls, {{"secure", "false"}}},
      {"STARTTLS asked for", SmtpTls::StartTls, {{"secure", false}, {"startTls", "TRUE"}}},
      {"implicit TLS, startTls ignored",
       SmtpTls::Implicit,
       {{"secure", " True "}, {"startTls", true}}},
      {"implicit TLS without startTls", SmtpTls::Implicit, {{"secure", true}, {"startTls", false}}},
      {"host by name", SmtpTls::StartTls, {{"host", " localhost "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start({.tls = c.tls});
    json changes = c.changes;
    // Replaces the number with a text such as " +2525 ", so a real connection shows that the
    // trimmed and signed form is read as the right port.
    changes["port"] = " +" + std::to_string(server->port()) + " ";
    EXPECT_EQ(send_email(channel_for(*server, changes), content()), kSent);
    const auto messages = server->messages();
    // An ASSERT, because the lines below read the first element.
    ASSERT_EQ(messages.size(), 1u);
    // The sender and recipient checked here are those of the SMTP envelope, given in the exchange
    // itself, not the From and To headers of the message.
    EXPECT_EQ(messages[0].mail_from, "no-reply@example.com");
    EXPECT_EQ(messages[0].rcpt_tos, std::vector<std::string>{kRecipient});
    EXPECT_TRUE(messages[0].tls);
    // PLAIN is the mechanism expected when the server offers it; the next test covers a server
    // that does not.
    EXPECT_EQ(messages[0].auth_mechanism, "PLAIN");
    const auto attempts = server->auth_attempts();
    // Exactly one attempt: the login must succeed at once and not after a try with another
    // mechanism.
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].login, kUser);
    EXPECT_EQ(attempts[0].password, kPassword);
    EXPECT_EQ(server->connections(), 1u) << "one connection per e-mail";
  }
}

TEST_F(EmailDelivery, UsesLoginWhenTheServerDoesNotOfferPlain) {
  auto server = start({.login_only = true});
  EXPECT_EQ(send_email(channel_for(*server), content()), kSent);
  const auto messages = server->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].auth_mechanism, "LOGIN");
}

TEST_F(EmailDelivery, AnOpenedPasswordIsTheOneSent) {
  auto server = start();
  // The settings start with a wrong password in clear, so the login recorded by the server shows
  // which of the two was used.
  EmailChannel channel = channel_for(*server, {{"password", "left-in-clear"}});
  // Dereferencing the optional is fine here because channel_for always fills it.
  channel.settings = merge_secret_fields(*channel.settings, {{"password", kPassword}});
  EXPECT_EQ(send_email(channel, content()), kSent);
  ASSERT_EQ(server->auth_attempts().size(), 1u);
  EXPECT_EQ(server->auth_attempts()[0].password, kPassword);
}

TEST_F(EmailDelivery, BothTlsSwitchesOffRefusesWithoutConnecting) {
  // The server is running and speaks without TLS, so a connection would have succeeded. The zero
  // count below thus shows that the refusal came from the settings alone.
  auto server = start({.tls = SmtpTls::None});
  EXPECT_EQ(send_email(channel_for(*server, {{"secure", false}, {"startTls", false}}), content()),
            failure("smtp_plain_connection_refused"));
  EXPECT_EQ(server->connections(), 0u);
}

// Every failure of the exchange is "smtp_send_failed:" with the client's text; where the
// credentials must not have left, the server saw no login.
TEST_F(EmailDelivery, FailuresOfTheExchangeAreSendFailures) {
  // A null authority means the fixture's own, which signed the usual certificate. The first four
  // cases fail while TLS is being set up, before the login, so no credential may have been sent;
  // the last three fail at the login or after it.
  const struct {
    const char* name;
    FakeSmtpOptions options;
    const testing::TestCertificateAuthority* trusted;
    bool credentials_may_leave;
  } cases[] = {
      {"no STARTTLS offered", {.tls = SmtpTls::None}, nullptr, false},
      {"certificate of an unknown authority", {}, other_authority_, false},
      {"implicit TLS, unknown authority", {.tls = SmtpTls::Implicit}, other_authority_, false},
      {"certificate for another host",
       {.cert_file = foreign_name_->cert_file, .key_file = foreign_name_->key_file},
       nullptr,
       false},
      {"login refused", {.refuse_auth = true}, nullptr, true},
      {"recipient refused", {.refuse_recipients = {kRecipient}}, nullptr, true},
      {"message refused", {.refuse_message = true}, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, since the one before may have left the other authority trusted.
    trust(c.trusted != nullptr ? *c.trusted : *authority_);
    auto server = start(c.options);
    const EmailOutcome outcome = send_email(channel_for(*server), content());
    EXPECT_EQ(outcome.status, EmailStatus::Failed);
    EXPECT_TRUE(starts_with(outcome.reason, "smtp_send_failed:")) << outcome.reason;
    // The prefix alone is not enough: some text from the client has to follow it.
    EXPECT_GT(outcome.reason.size(), std::string("smtp_send_failed:").size());
    EXPECT_TRUE(server->messages().empty());
    // Checked in one direction only. Where credentials may leave, the test does not demand that a
    // login took place.
    if (!c.credentials_may_leave) {
      EXPECT_TRUE(server->auth_attempts().empty());
    }
  }
}

// A mail server on an internal address is not connected to unless the operator allowed it; the
// failure says so, and the credentials never leave.
TEST_F(EmailDelivery, AnInternalAddressIsRefusedBeforeAConnection) {
  auto server = start();
  // A default AddressPolicy refuses even the loopback address that the other tests use. It holds
  // for the life of this object, so the object has to be in place before send_email and outlive
  // it.
  const testing::ScopedAddressPolicy refuse_all(outbound::AddressPolicy{});
  EXPECT_EQ(send_email(channel_for(*server), content()),
            failure("smtp_send_failed:outgoing connection to 127.0.0.1 refused: a loopback "
                    "address (list it in [network] outbound_allow to allow it)"));
  // A count of zero shows that the address was judged before connecting, not after the server had
  // answered.
  EXPECT_EQ(server->connections(), 0u);
  EXPECT_TRUE(server->auth_attempts().empty());
}

TEST_F(EmailDelivery, AnUnreachableOrSilentServerEndsInASendFailure) {
  // Nothing listens on this port, so the attempt fails at the connection itself.
  json unreachable = valid_settings(closed_port());
  const EmailOutcome refused = send_email({.provider = "smtp", .settings = unreachable}, content());
  EXPECT_EQ(refused.status, EmailStatus::Failed);
  EXPECT_TRUE(starts_with(refused.reason, "smtp_send_failed:")) << refused.reason;

  // This server takes the connection but does not carry on the exchange, so only the time limit
  // can end the call. The limits are passed in to keep the test to about a second.
  auto silent = start({.stall = true});
  const EmailOutcome stalled =
      send_email(channel_for(*silent), content(),
                 {.connect = std::chrono::milliseconds(500), .total = std::chrono::seconds(1)});
  EXPECT_EQ(stalled.status, EmailStatus::Failed);
  EXPECT_TRUE(starts_with(stalled.reason, "smtp_send_failed:")) << stalled.reason;
  // The client may give up before a busy machine lets the server note the connection.
  for (int i = 0; i < 100 && silent->connections() == 0; ++i) {
    // Waits in steps of 50 ms, at most 100 times, so the count gets up to 5 seconds to arrive
    // before the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(silent->connections(), 1u);
}

// Whatever the SMTP client might print (its verbose trace goes to the standard error) and
// whatever is logged must hold no credential, neither as sent by AUTH LOGIN (each part in
// base64) nor by AUTH PLAIN (user and password together in base64).
TEST_F(EmailDelivery, NoCredentialReachesALogLineOrAReason) {
  // Has to exist before the first send, so that it sees what is logged during all three.
  testing::LogCapture logs;
  std::vector<EmailOutcome> outcomes;
  ::testing::internal::CaptureStderr();
  {
    // The three sends cover a successful login, a refused one with the default mechanism and a
    // refused one with LOGIN, because each may print or report something different.
    auto server = start();
    outcomes.push_back(send_email(channel_for(*server), content()));
  }
  {
    auto server = start({.refuse_auth = true});
    outcomes.push_back(send_email(channel_for(*server), content()));
  }
  {
    auto server = start({.login_only = true, .refuse_auth = true});
    outcomes.push_back(send_email(channel_for(*server), content()));
  }
  // Ends the capture after all three servers are gone, so output from their shutdown is included
  // as well.
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // The first send must have succeeded; otherwise the credentials might not have been used and
  // their absence below would prove nothing.
  ASSERT_EQ(outcomes[0], kSent);
  // The password as it is, its Base64 form as sent by LOGIN, and the PLAIN form, which is a NUL,
  // the user, a NUL and the password encoded together. The NUL needs an explicit length, since
  // std::string("\0") would be empty.
  const std::string secrets[] = {
      kPassword, crypto::base64_encode(std::string_view(kPassword)),
      crypto::base64_encode(std::string("\0", 1) + kUser + std::string("\0", 1) + kPassword)};
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret);
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome.reason.find(secret), std::string::npos);
    for (const auto& record : logs.records()) {
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
    EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
  }
}

// Proxy variables in the environment do not reroute the exchange: it goes to the configured
// server (here the proxies named point nowhere).
TEST_F(EmailDelivery, GoesToTheConfiguredServerWhateverProxyTheEnvironmentNames) {
  auto server = start();
  // A closed port as the proxy: if the client followed any of the variables, the send would fail.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
  const char* names[] = {"all_proxy", "ALL_PROXY", "smtp_proxy"};
  // An empty optional stands for a variable that was not set, so the loop after the send can
  // remove it again instead of leaving it blank.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : names) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, nowhere.c_str(), 1);
  }
  // Only the result is kept here; the environment is restored first and the checks come after.
  const EmailOutcome outcome = send_email(channel_for(*server), content());
  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  EXPECT_EQ(outcome, kSent);
  EXPECT_EQ(server->messages().size(), 1u);
}

// The message as a reader gets it: Python's e-mail package decodes what we wrote.
TEST_F(EmailDelivery, TheMessageReadsBackAsWritten) {
  const std::string accented = "Drapeau d\xc3\xa9ploy\xc3\xa9 \xe2\x9c\x93";
  // 30 times 6 bytes plus 3 makes 183 bytes, too much for one line of 76, so the subject has to be
  // split into several encoded words and still read back as one text.
  const std::string long_accented = [] {
    std::string text;
    for (int i = 0; i < 30; ++i) text += "\xc3\xa9t\xc3\xa9 ";
    return text + "fin";
  }();
  const std::string cjk =
      "\xe6\x97\x97\xe6\xa8\x99\xe3\x81\x8c\xe4\xbd\x9c\xe6\x88\x90\xe3\x81\x95\xe3\x82\x8c"
      "\xe3\x81\xbe\xe3\x81\x97\xe3\x81\x9f";
  // A fromName that is blank or null must leave the address alone in From. In the body with dots,
  // a line holding a single dot would end the message in SMTP unless the sender doubles it and the
  // receiver undoes that. The subject with a line break must come back as one subject, with no Bcc
  // header made from its second half.
  const struct {
    const char* name;
    std::string subject;
    std::string body;
    json from_name;
    std::string encoding;
    std::string expected_from_name;
  } cases[] = {
      {"ASCII", "Flag created", "Line one\nLine two\n", "Quorvel Notifications", "7bit",
       "Quorvel Notifications"},
      {"accented", accented, "Le drapeau a \xc3\xa9t\xc3\xa9 d\xc3\xa9ploy\xc3\xa9.\n",
       "\xc3\x89quipe Ops", "quoted-printable", "\xc3\x89quipe Ops"},
      {"long subject", long_accented, cjk + "\n" + cjk, "  ", "base64", ""},
      {"lines starting with a dot", "Dots", ".hidden\n.\n..two\nend", "Ops \"Team\"", "7bit",
       "Ops \"Team\""},
      {"line break in the subject", "Hello\r\nBcc: spy@example.com", "x", nullptr, "7bit", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the single message it holds belongs to that case.
    auto server = start();
    EXPECT_EQ(send_email(channel_for(*server, {{"fromName", c.from_name}}),
                         {.recipient_email = kRecipient, .subject = c.subject, .message = c.body}),
              kSent);
    const auto messages = server->messages();
    ASSERT_EQ(messages.size(), 1u);
    const auto& message = messages[0];
    // The reader lists what it found malformed; the raw message is printed if there is anything.
    EXPECT_TRUE(message.defects.empty()) << message.data;
    EXPECT_EQ(message.decoded_subject, c.subject);
    EXPECT_EQ(message.decoded_from_name, c.expected_from_name);
    EXPECT_EQ(message.decoded_from_address, "no-reply@example.com");
    EXPECT_EQ(message.header("Content-Transfer-Encoding"), c.encoding);
    EXPECT_EQ(message.header("To"), kRecipient);
    EXPECT_EQ(message.header("Content-Type"), std::nullopt);
    EXPECT_EQ(message.header("Bcc"), std::nullopt);
    if (c.expected_from_name.empty()) {
      EXPECT_EQ(message.header("From"), "no-reply@example.com");
    }
    const auto date = message.header("Date");
    ASSERT_TRUE(date.has_value());
    // Only the form is checked, since the time is that of the actual send: a two-digit day,
    // English names and +0000 as the zone.
    EXPECT_TRUE(std::regex_match(
        *date, std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|)"
                          R"(Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d \+0000)")))
        << *date;
    // The reader's body: line ends as CRLF, the text otherwise as sent.
    std::string expected_body;
    // Builds the expected text by putting a CR before each LF, so "x\ny" becomes "x\r\ny". None of
    // the bodies above contains a CR, so none is doubled.
    for (char ch : c.body) {
      if (ch == '\n') expected_body += '\r';
      expected_body += ch;
    }
    std::string body = message.decoded_body;
    // The message always ends with a line end, even if the body did not. For the body "x" the
    // reader gets "x\r\n", and the added pair is dropped before comparing; a body with its own
    // final newline keeps it.
    if (!expected_body.ends_with("\r\n") && body.ends_with("\r\n")) body.resize(body.size() - 2);
    EXPECT_EQ(body, expected_body);
    for (const auto& line : {std::string("Subject: "), std::string("From: ")}) {
      const std::string block = message.header_block();
      EXPECT_NE(block.find(line), std::string::npos);
    }
  }
}

TEST_F(EmailDelivery, AnAsciiSubjectIsWrittenAsItIsAndOthersAsEncodedWords) {
  // One server takes both messages. The sends run one after the other, so the order in the list is
  // the order of sending.
  auto server = start();
  EXPECT_EQ(send_email(channel_for(*server),
                       {.recipient_email = kRecipient, .subject = "Plain", .message = "x"}),
            kSent);
  EXPECT_EQ(send_email(channel_for(*server), {.recipient_email = kRecipient,
                                              .subject = "d\xc3\xa9ploy\xc3\xa9",
                                              .message = "x"}),
            kSent);
  const auto messages = server->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].header("Subject"), "Plain");
  // The 9 bytes of the subject give 12 Base64 characters without padding, short enough for a
  // single encoded word.
  EXPECT_EQ(messages[1].header("Subject"), "=?UTF-8?B?ZMOpcGxvecOp?=");
}

}  // namespace
}  // namespace quorvel::logic::notification_email_test
