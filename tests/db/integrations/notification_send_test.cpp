// Sending one notification against the real schema and a fake SMTP server: the type's switches,
// who receives it, which channels are active, the delivery record of every attempt, a failing
// record write stopping the delivery, and the dispatch threads handing deliveries over and
// aborting them when the server stops.
#include "logic/integrations/notification.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/integrations/notification.hpp"
#include "db/user_fixture.hpp"
#include "logic/access/system_roles.hpp"
#include "logic/integrations/notification_catalogue.hpp"
#include "support/encryption_keys.hpp"
#include "support/env.hpp"
#include "support/integrations/fake_smtp_server.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/test_certificates.hpp"
#include "support/eventually.hpp"

namespace quorvel::notification_send_test {
namespace {

using logic::NotificationDispatch;
using logic::NotificationLogic;
using logic::NotificationRequest;
using logic::SmtpTimeouts;
using nlohmann::json;
using testing::FakeSmtpOptions;
using testing::FakeSmtpServer;
using namespace std::chrono_literals;

// The fixture's repository seals and opens channel secrets with this key. The login test builds a
// second repository from seed 32, whose secrets this one cannot open.
const crypto::EncryptionKey kKey = testing::make_test_key(31);
constexpr char kSmtpUser[] = "notifier@example.com";
// Used on both ends: start_smtp gives it to the fake server as the password to expect, and
// use_smtp seals it into the channel. An accepted login therefore shows that sealing and opening
// returned the same text.
constexpr char kSmtpPassword[] = "only-sealed-5ecret";
constexpr char kFrom[] = "no-reply@example.com";
constexpr char kSubject[] = "Flag checkout-v2 created";
// Ends in a bare LF on purpose: the delivery row must hold this text unchanged, while the mail
// taken by the server must read as kMessageAsRead.
constexpr char kMessage[] = "The flag checkout-v2 was created in payments.\n";
// The body as a mail reader decodes it: lines end as they travelled, in CRLF.
constexpr char kMessageAsRead[] = "The flag checkout-v2 was created in payments.\r\n";
// No test here adds a user with this id, so a send must succeed without the actor existing in the
// users table; the id shows up again in the stored metadata.
const Uuid kActor = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();

// Short enough that a test going wrong ends soon; the stop test sets its own.
constexpr SmtpTimeouts kTimeouts{.connect = 5s, .total = 10s};

// Searching backwards from position 0 can match at index 0 alone, so the rest of the text is not
// scanned. It is used for failure reasons whose part after "smtp_send_failed:" is not fixed.
bool starts_with(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

using quorvel::testing::eventually;

// Fixture for sending against the real schema. The certificates are made once for the suite, while
// the repository, the logic and the trust setting are built anew for each test. The helpers
// arrange channels, switches and users, and read the delivery records back in the order they were
// written.
class NotificationSendTest : public testing::UserDatabaseTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    authority_ = new testing::TestCertificateAuthority(dir_->path(), "Send Test CA");
    certificate_ = new testing::IssuedCertificate(
        authority_->issue("localhost", {"DNS:localhost", "IP:127.0.0.1"}));
  }
  // Reverse of the set-up, so that the directory outlives the authority and the certificate whose
  // files lie in it.
  static void TearDownTestSuite() {
    delete certificate_;
    delete authority_;
    delete dir_;
  }

  // Callers pass just the behaviour they want, such as a refused recipient or a stall; certificate
  // and login are filled in here and overwrite whatever the options held. The caller must keep the
  // returned server alive for as long as mail may be sent to it.
  static std::unique_ptr<FakeSmtpServer> start_smtp(FakeSmtpOptions options = {}) {
    options.cert_file = certificate_->cert_file;
    options.key_file = certificate_->key_file;
    options.user = kSmtpUser;
    options.password = kSmtpPassword;
    return std::make_unique<FakeSmtpServer>(std::move(options));
  }

  // The e-mail channel on, sending through `server` with STARTTLS; the password only sealed.
  void use_smtp(const FakeSmtpServer& server) {
    // The port belongs to one server instance, so a test that starts another server has to call
    // this again before sending. The upsert then overwrites the earlier settings.
    auto stored = repository_.upsert_channel(
        db::NotificationChannelUpsert{
            .channel = "email",
            .enabled = true,
            .provider = "smtp",
            .settings = json{{"host", "127.0.0.1"},
                             {"port", server.port()},
                             {"username", kSmtpUser},
                             {"fromEmail", kFrom}},
            .secrets = db::ChannelSecretsChange::replace(json{{"password", kSmtpPassword}}),
        },
        std::nullopt);
    // A fatal assertion in a helper returns from the helper alone: the test is marked as failed
    // but its body carries on.
    ASSERT_TRUE(stored) << stored.error().debug();
  }

  // A plain UPDATE that leaves the settings and secrets as they were. It relies on the channel's
  // row being there already; after the rows are deleted it would change nothing and report no
  // error.
  void set_channel(std::string_view channel, bool enabled, std::string_view provider) {
    run("UPDATE notification_channel_configs SET enabled = $2, provider = $3 WHERE channel = $1",
        channel, enabled, provider);
  }

  // Creates or overwrites the type's row. `enabled` stands above the other two: with it false
  // nothing is recorded, even when e-mail and SMS are both true.
  void set_switches(std::string_view type, bool enabled, bool email, bool sms) {
    auto stored = repository_.upsert_preference(
        db::NotificationPreferenceUpsert{.notification_type = std::string(type),
                                         .enabled = enabled,
                                         .email_enabled = email,
                                         .sms_enabled = sms},
        std::nullopt);
    ASSERT_TRUE(stored) << stored.error().debug();
  }

  // Only SMS records are made (no SMTP exchange): enough to see who a notification reaches.
  void sms_only() {
    set_channel("email", false, "smtp");
    set_channel("sms", true, "twilio");
    // A type without a stored row may have SMS off by default, as kill_switch_activated does, so
    // each catalogue entry gets an explicit row.
    for (const auto& entry : logic::kNotificationCatalogue)
      set_switches(entry.key, true, true, true);
  }

  Uuid user(const std::string& name, std::optional<std::string> mobile = std::nullopt,
            bool is_admin = false) {
    const Uuid id = add_user(name, is_admin).id;
    // Tests for presence, not content: a blank number such as "  " is stored as given, which the
    // missing-number case needs.
    if (mobile) run("UPDATE users SET mobile_number = $2 WHERE id = $1", id, mobile);
    return id;
  }
  void grant(const Uuid& id, const Uuid& role) {
    run("INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", id, role);
  }
  // The user keeps their teams and roles, so the flag alone has to keep them from being a
  // recipient.
  void disable(const Uuid& id) { run("UPDATE users SET enabled = FALSE WHERE id = $1", id); }

  // Renamed away, so that any statement on the table fails: what sending must not touch.
  void hide(std::string_view table) {
    // A table name cannot be bound as a query parameter, so it is formatted into the statement;
    // pass literals only. Calling it twice for one table fails, since the first call has already
    // renamed it.
    run(fmt::format("ALTER TABLE {0} RENAME TO hidden_{0}", table));
  }
  // Must run before anything else uses the table by its usual name, including the helpers that set
  // up the next case.
  void unhide(std::string_view table) {
    run(fmt::format("ALTER TABLE hidden_{0} RENAME TO {0}", table));
  }

  // A request that names nobody, so the type's own audience decides who receives it. Tests set
  // recipient_user_ids, metadata or actor_id on the result when they need something else.
  static NotificationRequest request(std::string type, std::optional<Uuid> team = std::nullopt) {
    return NotificationRequest{.notification_type = std::move(type),
                               .subject = kSubject,
                               .message = kMessage,
                               .metadata = std::nullopt,
                               .team_id = team,
                               .actor_id = kActor,
                               .recipient_user_ids = std::nullopt};
  }

  // Every delivery row as JSON, in the order written (each insert is a transaction of its own).
  std::vector<json> deliveries() {
    // created_at alone could tie, so the inserting transaction's id (xmin) breaks the tie. It goes
    // through text because PostgreSQL has no direct cast from xid to bigint. row_to_json turns SQL
    // NULL into JSON null, which the tests compare against.
    auto rows = pool_->exec(
        "SELECT row_to_json(d)::text FROM notification_deliveries d "
        "ORDER BY created_at, xmin::text::bigint");
    // ASSERT macros return without a value and so cannot be used in a function that returns one. A
    // failed query is recorded here and yields an empty list, which callers expecting rows will
    // also notice.
    EXPECT_TRUE(rows) << rows.error().debug();
    std::vector<json> out;
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(json::parse(row[0].c_str()));
    return out;
  }

  // "<channel> <status> <reason> <user name>" of every row, in the order written.
  std::vector<std::string> summary() {
    // concat_ws leaves out NULL parts together with their separator: a sent e-mail has no reason
    // and reads "email sent mia", a skipped SMS reads "sms skipped sms_not_supported mia". The
    // LEFT JOIN keeps a record whose user cannot be found.
    auto rows = pool_->exec(
        "SELECT concat_ws(' ', d.channel, d.status, d.failure_reason, u.username) "
        "FROM notification_deliveries d LEFT JOIN users u ON u.id = d.recipient_user_id "
        "ORDER BY d.created_at, d.xmin::text::bigint");
    EXPECT_TRUE(rows) << rows.error().debug();
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& row : *rows) out.emplace_back(row[0].c_str());
    return out;
  }

  long delivery_count() { return count("SELECT COUNT(*) FROM notification_deliveries"); }

  // Declared before logic_, which is constructed from it; members are initialised in the order of
  // declaration.
  db::NotificationRepository repository_{pool_, kKey};
  NotificationLogic logic_{repository_, kTimeouts};

 private:
  // Plain pointers, because the objects must exist from SetUpTestSuite to TearDownTestSuite and
  // not be destroyed at some later point during program exit.
  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::TestCertificateAuthority* authority_ = nullptr;
  static inline testing::IssuedCertificate* certificate_ = nullptr;
  // Makes the TLS client trust the suite's own authority; without it the fake server's certificate
  // would be rejected. It dereferences authority_, so SetUpTestSuite must have run, and it is
  // initialised after logic_, so the variable is set before the test body sends but not yet while
  // logic_ is being built.
  testing::ScopedEnv trusted_{"SSL_CERT_FILE", authority_->ca_file()};
};

// With the tables renamed away, any query on them would give a database error. Getting
// InvalidInput instead shows that the type is checked first.
TEST_F(NotificationSendTest, AnUnknownTypeFailsBeforeTheStoreIsTouched) {
  for (const char* table : {"notification_preferences", "notification_channel_configs",
                            "notification_deliveries", "users"}) {
    hide(table);
  }
  const Uuid team = add_team("payments");
  // Near misses of team_created: other case, a space before or after, a hyphen for the underscore,
  // and the empty text. The type has to match exactly, with no trimming or case folding.
  for (const char* type : {"no_such_type", "Team_Created", "TEAM_CREATED", " team_created",
                           "team_created ", "", "team-created"}) {
    SCOPED_TRACE(type);
    auto sent = logic_.send(request(type, team));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(sent.error().text(), "Unsupported notification type");
  }
}

TEST_F(NotificationSendTest, ATypeSwitchedOffRecordsNothingAndReadsNoRecipient) {
  sms_only();
  const Uuid team = add_team("payments");
  const Uuid admin = user("tina", "+4915100000001");
  // Tina belongs to the team and holds a role that feature_created reaches, so the switch is the
  // only reason left for her getting nothing.
  run("INSERT INTO user_teams (user_id, team_id, source) VALUES ($1, $2, 'manual')", admin, team);
  grant(admin, logic::kTeamAdminRoleId);
  set_switches("feature_created", false, true, true);
  set_switches("team_created", false, true, true);

  struct Case {
    std::string name;
    NotificationRequest request;
  };
  // The first case would be refused for its missing team if the type were on. Here it must
  // succeed, so the switch is looked at before the team is required.
  std::vector<Case> cases = {
      {"a team audience without the team it needs", request("feature_created")},
      {"a team audience with its team", request("feature_created", team)},
      {"the administrators", request("team_created")},
      {"named users", request("feature_created")},
  };
  cases[3].request.recipient_user_ids = std::vector<Uuid>{admin};
  // Hidden only now, after the users were added. A send that looked up recipients would fail on
  // the missing table instead of returning success.
  hide("users");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = logic_.send(c.request);
    EXPECT_TRUE(sent) << sent.error().debug();
  }
  unhide("users");
  EXPECT_EQ(delivery_count(), 0);
}

// The SMS channel is active and mia has a number, so a missing SMS record can only come from the
// type's switches.
TEST_F(NotificationSendTest, WithoutAStoredRowATypeSendsEmailAndNoSms) {
  auto server = start_smtp();
  use_smtp(*server);
  set_channel("sms", true, "twilio");
  const Uuid mia = user("mia", "+4915100000002");

  struct Case {
    std::string name;
    // Empty means that the type has no row in notification_preferences, which is different from a
    // row with both switches false.
    std::optional<std::array<bool, 2>> stored;  // e-mail, SMS
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"the catalogue's defaults", std::nullopt, {"email sent mia"}},
      {"a row with SMS on",
       std::array{true, true},
       {"email sent mia", "sms skipped sms_not_supported mia"}},
      {"a row with only SMS on", std::array{false, true}, {"sms skipped sms_not_supported mia"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM notification_deliveries");
    if (c.stored) {
      set_switches("kill_switch_activated", true, (*c.stored)[0], (*c.stored)[1]);
    } else {
      // Removes a row that the schema or an earlier case may have left, so that the catalogue's
      // defaults really apply.
      run("DELETE FROM notification_preferences WHERE notification_type = 'kill_switch_activated'");
    }
    NotificationRequest named = request("kill_switch_activated");
    named.recipient_user_ids = std::vector<Uuid>{mia};
    auto sent = logic_.send(named);
    ASSERT_TRUE(sent) << sent.error().debug();
    EXPECT_EQ(summary(), c.expected);
  }
}

// Who a notification reaches: named users (enabled ones, whatever the type and team), every
// enabled administrator for a new team, otherwise the team's enabled members holding one of the
// type's roles.
TEST_F(NotificationSendTest, RecipientsAreTheNamedUsersOrTheTypesAudience) {
  sms_only();
  const Uuid team = add_team("payments"), other = add_team("search");
  // The number is made from the length of the name, so "tina" and "rita" both get +4915100004.
  // Shared numbers do no harm: it just has to be non-blank, or the reason would be a missing
  // mobile number instead of sms_not_supported.
  const auto member = [&](const std::string& name, const Uuid& of,
                          std::initializer_list<Uuid> roles) {
    const Uuid id = user(name, "+491510000" + std::to_string(name.size()));
    run("INSERT INTO user_teams (user_id, team_id, source) VALUES ($1, $2, 'manual')", id, of);
    for (const Uuid& role : roles) grant(id, role);
    return id;
  };
  using logic::kApproverRoleId, logic::kRequesterRoleId, logic::kTeamAdminRoleId;
  member("tina", team, {kTeamAdminRoleId});
  member("alex", team, {kApproverRoleId});
  member("rita", team, {kRequesterRoleId});
  // Holds three roles, so a join over user_roles finds bo up to three times for feature_deployed;
  // exactly one record is expected.
  member("bo", team, {kTeamAdminRoleId, kApproverRoleId, kRequesterRoleId});
  // A member without a role: being in the team is not enough to belong to its audience, yet pam
  // can still be reached by name.
  const Uuid pam = member("pam", team, {});
  const Uuid dan = member("dan", team, {kTeamAdminRoleId});
  disable(dan);
  // Has the right role in the wrong team, and must stay out of everything sent to payments.
  const Uuid otto = member("otto", other, {kTeamAdminRoleId});
  // Administrators without a team. They receive team_created but none of the team types, although
  // those go to team admins.
  user("ada", "+4915100000010", true);
  user("abe", "+4915100000011", true);
  disable(user("axel", "+4915100000012", true));

  const auto names = [](std::initializer_list<const char*> users) {
    std::vector<std::string> out;
    for (const char* name : users) out.push_back(std::string(name));
    return out;
  };
  struct Case {
    std::string type;
    std::optional<Uuid> team;
    std::optional<std::vector<Uuid>> named;
    std::vector<std::string> expected;  // by user name
  };
  // An empty list of names counts as no list: feature_rolled_back with {} still goes to the team's
  // audience. The list pam, dan, otto, an unknown id and pam again gives otto and pam: dan is
  // disabled, the unknown id is passed over and the duplicate collapses. The last case names pam
  // for a team she is not in, and she still gets it.
  const std::vector<Case> cases = {
      {"feature_created", team, std::nullopt, names({"bo", "tina"})},
      {"user_added_to_team", team, std::nullopt, names({"bo", "tina"})},
      {"kill_switch_activated", team, std::nullopt, names({"bo", "tina"})},
      {"kill_switch_deactivated", team, std::nullopt, names({"bo", "tina"})},
      {"stage_change_requested", team, std::nullopt, names({"alex", "bo", "tina"})},
      {"stage_change_approved", team, std::nullopt, names({"bo", "rita", "tina"})},
      {"feature_deployed", team, std::nullopt, names({"alex", "bo", "rita", "tina"})},
      {"feature_rolled_back", team, std::vector<Uuid>{}, names({"alex", "bo", "rita", "tina"})},
      {"feature_created", other, std::nullopt, names({"otto"})},
      {"feature_created", Uuid::v4(), std::nullopt, {}},
      {"team_created", std::nullopt, std::nullopt, names({"abe", "ada"})},
      {"team_created", team, std::vector<Uuid>{}, names({"abe", "ada"})},
      {"team_created", std::nullopt, std::vector<Uuid>{otto}, names({"otto"})},
      {"feature_created", std::nullopt, std::vector<Uuid>{pam, dan, otto, Uuid::v4(), pam},
       names({"otto", "pam"})},
      {"feature_deployed", other, std::vector<Uuid>{pam}, names({"pam"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + (c.team ? " to a team" : " without a team") +
                 (c.named ? " naming " + std::to_string(c.named->size()) : ""));
    run("DELETE FROM notification_deliveries");
    NotificationRequest sent_request = request(c.type, c.team);
    sent_request.recipient_user_ids = c.named;
    auto sent = logic_.send(sent_request);
    ASSERT_TRUE(sent) << sent.error().debug();
    std::vector<std::string> expected;
    // The cases list their names in alphabetical order because the records are written by user
    // name, and the comparison is on the exact sequence.
    for (const auto& name : c.expected) expected.push_back("sms skipped sms_not_supported " + name);
    EXPECT_EQ(summary(), expected);
  }
}

TEST_F(NotificationSendTest, ATeamAudienceWithoutATeamIsRefusedAndRecordsNothing) {
  sms_only();
  user("someone", "+4915100000003", true);  // an administrator, whom no team type reaches
  for (const auto& entry : logic::kNotificationCatalogue) {
    // Types without audience roles, such as team_created, go to the administrators and need no
    // team, so the refusal does not apply to them.
    if (entry.audience_roles.empty()) continue;
    // Covers both ways of naming nobody: an empty list must not pass for named recipients and get
    // around the missing team.
    for (const bool empty_list : {false, true}) {
      SCOPED_TRACE(std::string(entry.key) + (empty_list ? " with an empty list" : ""));
      NotificationRequest without = request(std::string(entry.key));
      if (empty_list) without.recipient_user_ids = std::vector<Uuid>{};
      auto sent = logic_.send(without);
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(sent.error().text(), "team_id is required for this notification type");
    }
  }
  EXPECT_EQ(delivery_count(), 0);
}

// Nothing to deliver is no error, and leaves no record. An e-mail channel taken for active would
// record a failure here: its settings point at no server.
TEST_F(NotificationSendTest, NoRecipientOrNoActiveChannelRecordsNothing) {
  // The second team exists but has no members, so its audience is empty without the request being
  // invalid.
  const Uuid team = add_team("payments"), empty = add_team("nobody here");
  const Uuid tina = user("tina", "+4915100000004");
  run("INSERT INTO user_teams (user_id, team_id, source) VALUES ($1, $2, 'manual')", tina, team);
  grant(tina, logic::kTeamAdminRoleId);

  struct Case {
    std::string name;
    std::pair<bool, std::string> email, sms;  // enabled, provider
    std::pair<bool, bool> switches;           // e-mail, SMS
    Uuid to;
    // Hides the channel table during the send. Success then shows that the channels are not read
    // once there is no recipient.
    bool hide_channels = false;
  };
  // A channel is active when its row is enabled, its provider is not blank and the type's switch
  // for it is on. Each case with a recipient breaks at least one of these for e-mail and one for
  // SMS; " \t " checks that whitespace counts as blank.
  const std::vector<Case> cases = {
      {"nobody in the audience, channels unread",
       {true, "smtp"},
       {true, "twilio"},
       {true, true},
       empty,
       true},
      {"e-mail channel off, SMS switched off",
       {false, "smtp"},
       {true, "twilio"},
       {true, false},
       team},
      {"e-mail provider blank, SMS switched off",
       {true, " \t "},
       {true, "twilio"},
       {true, false},
       team},
      {"e-mail provider empty, SMS channel off", {true, ""}, {false, "twilio"}, {true, true}, team},
      {"e-mail switched off, SMS channel off",
       {true, "smtp"},
       {false, "twilio"},
       {false, true},
       team},
      {"e-mail switched off, SMS provider blank",
       {true, "smtp"},
       {true, "  "},
       {false, true},
       team},
      {"both switched off", {true, "smtp"}, {true, "twilio"}, {false, false}, team},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_channel("email", c.email.first, c.email.second);
    set_channel("sms", c.sms.first, c.sms.second);
    set_switches("feature_created", true, c.switches.first, c.switches.second);
    if (c.hide_channels) hide("notification_channel_configs");
    auto sent = logic_.send(request("feature_created", c.to));
    // Restored straight after the send, because the next case's set_channel updates this table.
    if (c.hide_channels) unhide("notification_channel_configs");
    EXPECT_TRUE(sent) << sent.error().debug();
    EXPECT_EQ(delivery_count(), 0);
  }

  // Without any channel row the channels are as good as switched off.
  run("DELETE FROM notification_channel_configs");
  // All switches are on and tina is in the audience, so the missing channel rows are the only
  // thing that prevents a record.
  set_switches("feature_created", true, true, true);
  auto sent = logic_.send(request("feature_created", team));
  EXPECT_TRUE(sent) << sent.error().debug();
  EXPECT_EQ(delivery_count(), 0);
}

// Both channels active: per recipient, by user name, the e-mail record and then the SMS record,
// each carrying the request and the address it was meant for; only SMS records are not sent.
TEST_F(NotificationSendTest, EachRecipientGetsAnEmailRecordThenAnSmsRecord) {
  auto server = start_smtp();
  use_smtp(*server);
  set_channel("sms", true, "twilio");
  set_switches("feature_created", true, true, true);
  const Uuid team = add_team("payments");
  // Noah has a NULL number and nell a blank one. Both are skipped for the same reason, but the
  // record keeps the difference: null for noah, the two spaces for nell.
  const Uuid noah = user("noah");
  const Uuid mia = user("mia", "+4915112345678");
  const Uuid nell = user("nell", "  ");

  NotificationRequest named = request("feature_created", team);
  // Given out of order on purpose: the records and mails must come as mia, nell, noah.
  named.recipient_user_ids = std::vector<Uuid>{noah, mia, nell};
  const Timestamp before = now();
  auto sent = logic_.send(named);
  ASSERT_TRUE(sent) << sent.error().debug();

  struct Expected {
    std::string channel;
    Uuid recipient;
    // Held as json so that one comparison covers both an address and the null expected in the
    // other channel's column.
    json email, mobile;
    std::string status;
    json reason;
  };
  const std::vector<Expected> expected = {
      {"email", mia, "mia@example.com", nullptr, "sent", nullptr},
      {"sms", mia, nullptr, "+4915112345678", "skipped", "sms_not_supported"},
      {"email", nell, "nell@example.com", nullptr, "sent", nullptr},
      {"sms", nell, nullptr, "  ", "skipped", "recipient_missing_mobile_number"},
      {"email", noah, "noah@example.com", nullptr, "sent", nullptr},
      {"sms", noah, nullptr, nullptr, "skipped", "recipient_missing_mobile_number"},
  };
  const std::vector<json> rows = deliveries();
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const json& row = rows[i];
    const Expected& want = expected[i];
    EXPECT_EQ(row["notification_type"], "feature_created");
    EXPECT_EQ(row["channel"], want.channel);
    // The team is recorded even though the recipients were named and none of them belongs to it.
    EXPECT_EQ(row["team_id"], team.to_string());
    EXPECT_EQ(row["recipient_user_id"], want.recipient.to_string());
    EXPECT_EQ(row["recipient_email"], want.email);
    EXPECT_EQ(row["recipient_mobile"], want.mobile);
    EXPECT_EQ(row["subject"], kSubject);
    EXPECT_EQ(row["message"], kMessage);
    EXPECT_EQ(row["status"], want.status);
    EXPECT_EQ(row["failure_reason"], want.reason);
    // sent_at is filled exactly when the status is "sent"; skipped records leave it null.
    EXPECT_EQ(row["sent_at"].is_null(), want.status != "sent");
  }
  // sent_at is the time of sending, not some stored default.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_deliveries WHERE sent_at >= $1 AND "
                  "sent_at <= now()",
                  before),
            3);

  // The mails as the server took them: one per recipient, to that address alone.
  const auto messages = server->messages();
  ASSERT_EQ(messages.size(), 3u);
  const char* addresses[] = {"mia@example.com", "nell@example.com", "noah@example.com"};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(addresses[i]);
    EXPECT_EQ(messages[i].mail_from, kFrom);
    EXPECT_EQ(messages[i].rcpt_tos, std::vector<std::string>{addresses[i]});
    EXPECT_EQ(messages[i].header("To"), addresses[i]);
    EXPECT_EQ(messages[i].decoded_subject, kSubject);
    EXPECT_EQ(messages[i].decoded_body, kMessageAsRead);
    EXPECT_TRUE(messages[i].tls);
  }
  // Three logins for three mails: each recipient's e-mail authenticates separately.
  const auto logins = server->auth_attempts();
  ASSERT_EQ(logins.size(), 3u);
  EXPECT_EQ(logins[0].password, kSmtpPassword);
  EXPECT_TRUE(logins[0].accepted);
}

// The password the e-mail logs in with is the stored settings' with the opened secrets over
// them; secrets this server cannot open fail the e-mail before any connection.
TEST_F(NotificationSendTest, TheEmailLogsInWithTheSecretsAsStored) {
  const Uuid mia = user("mia");
  // Shares the pool and so writes the same table, but under another key: repository_ can read the
  // row it stores and cannot open its secrets.
  const db::NotificationRepository other_key{pool_, testing::make_test_key(32)};

  struct Case {
    std::string name;
    const db::NotificationRepository* sealed_by;
    std::optional<std::string> clear_password;  // left in the settings
    std::optional<std::string> sealed_password;
    std::string status;
    std::optional<std::string> reason;
    std::optional<std::string> login;  // the password the server saw
  };
  // In the second case the settings say "stale-password" and the secrets hold kSmtpPassword; the
  // server must see the latter. In the third nothing usable is left, and the expected result is a
  // failed record without a login.
  const std::vector<Case> cases = {
      {"a clear password and nothing sealed", &repository_, kSmtpPassword, std::nullopt, "sent",
       std::nullopt, kSmtpPassword},
      {"a sealed password over a stale clear one", &repository_, "stale-password", kSmtpPassword,
       "sent", std::nullopt, kSmtpPassword},
      {"sealed with another key", &other_key, std::nullopt, kSmtpPassword, "failed",
       "smtp_password_unavailable", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM notification_deliveries");
    // A new server for each case, so its logins, messages and connections are those of this case
    // alone. Its port goes into the settings below.
    auto server = start_smtp();
    json settings = {{"host", "127.0.0.1"},
                     {"port", server->port()},
                     {"username", kSmtpUser},
                     {"fromEmail", kFrom}};
    if (c.clear_password) settings["password"] = *c.clear_password;
    // Replacing or clearing the secrets explicitly keeps those of an earlier case from leaking
    // into this one.
    auto stored = c.sealed_by->upsert_channel(
        db::NotificationChannelUpsert{
            .channel = "email",
            .enabled = true,
            .provider = "smtp",
            .settings = settings,
            .secrets = c.sealed_password ? db::ChannelSecretsChange::replace(
                                               json{{"password", *c.sealed_password}})
                                         : db::ChannelSecretsChange::clear(),
        },
        std::nullopt);
    ASSERT_TRUE(stored) << stored.error().debug();

    NotificationRequest named = request("team_created");
    named.recipient_user_ids = std::vector<Uuid>{mia};
    auto sent = logic_.send(named);
    // Secrets that cannot be opened do not make the send an error: the failure is found in the
    // delivery record, and the send still succeeds.
    ASSERT_TRUE(sent) << sent.error().debug();
    const std::vector<json> rows = deliveries();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], c.status);
    EXPECT_EQ(rows[0]["failure_reason"], c.reason ? json(*c.reason) : json(nullptr));
    const auto logins = server->auth_attempts();
    if (c.login) {
      ASSERT_EQ(logins.size(), 1u);
      EXPECT_EQ(logins[0].password, *c.login);
      EXPECT_EQ(server->messages().size(), 1u);
    } else {
      // No connection at all, rather than a connection with a refused login: the password is
      // settled before the server is contacted.
      EXPECT_EQ(server->connections(), 0u);
    }
  }
}

// SMS records carry the same metadata and need no server, so the test runs on them.
TEST_F(NotificationSendTest, MetadataIsTheRequestsObjectWithTheActorAndTheRecipient) {
  sms_only();
  const Uuid meta = user("meta", "+4915100000005");
  const json ours = {{"actor_id", kActor.to_string()}, {"recipient_username", "meta"}};
  // Without an actor the key is still written, with null as its value, instead of being left out.
  const json nobody = {{"actor_id", nullptr}, {"recipient_username", "meta"}};
  struct Case {
    std::string name;
    std::optional<json> metadata;
    std::optional<Uuid> actor;
    std::string stored;  // metadata::text
  };
  // For an object, the top-level actor_id and recipient_username are overwritten, so "spoof"
  // becomes "meta", while the actor_id inside "nested" stays 1. An actor_id supplied by the
  // request is replaced by null when there is no actor. Texts, arrays, numbers, booleans and JSON
  // null cannot take keys and are stored as they are.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, kActor, ours.dump()},
      {"absent, no actor", std::nullopt, std::nullopt, nobody.dump()},
      {"an empty object", json::object(), kActor, ours.dump()},
      {"an object with keys of the same names",
       json{{"flag", "checkout"},
            {"actor_id", "someone else"},
            {"recipient_username", "spoof"},
            {"nested", {{"actor_id", 1}}}},
       kActor,
       json{{"flag", "checkout"},
            {"nested", {{"actor_id", 1}}},
            {"actor_id", kActor.to_string()},
            {"recipient_username", "meta"}}
           .dump()},
      {"an object holding an actor, none given", json{{"actor_id", "someone else"}, {"n", 2}},
       std::nullopt, json{{"n", 2}, {"actor_id", nullptr}, {"recipient_username", "meta"}}.dump()},
      {"a text", json("just text"), kActor, "\"just text\""},
      {"JSON null", json(nullptr), kActor, "null"},
      {"an array", json::array({1, "two"}), kActor, "[1, \"two\"]"},
      {"a number", json(7), kActor, "7"},
      {"a boolean", json(false), kActor, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM notification_deliveries");
    NotificationRequest sent_request = request("feature_created");
    sent_request.recipient_user_ids = std::vector<Uuid>{meta};
    sent_request.metadata = c.metadata;
    sent_request.actor_id = c.actor;
    auto sent = logic_.send(sent_request);
    ASSERT_TRUE(sent) << sent.error().debug();
    const std::string stored = scalar("SELECT metadata::text FROM notification_deliveries");
    // The JSON null case has to store the JSON value, whose text is lower-case null, and not leave
    // the column without a value.
    ASSERT_NE(stored, "NULL");
    // Compared as values: JSONB keeps its own key order.
    EXPECT_EQ(json::parse(stored), json::parse(c.stored)) << stored;
  }
}

// One recipient's e-mail going wrong is that recipient's record; the next still gets theirs.
TEST_F(NotificationSendTest, AnEmailFailureOfOneRecipientDoesNotStopTheNext) {
  // The refusal comes from the server during the exchange, unlike the blank and the malformed
  // address below, which are recorded with reasons of their own.
  auto server = start_smtp({.refuse_recipients = {"cora@example.com"}});
  use_smtp(*server);
  const Uuid aaron = user("aaron"), bella = user("bella"), cora = user("cora"), dina = user("dina");
  // The compiler turns \t into a real tab before the statement is sent, so the stored address is a
  // space and a tab, not a backslash and a letter.
  run("UPDATE users SET email = ' \t' WHERE id = $1", aaron);
  run("UPDATE users SET email = 'not-an-address' WHERE id = $1", bella);

  NotificationRequest named = request("team_created");
  // Reverse alphabetical order; the records must still come as aaron, bella, cora, dina, with the
  // one good address last, after three that went wrong.
  named.recipient_user_ids = std::vector<Uuid>{dina, cora, bella, aaron};
  auto sent = logic_.send(named);
  ASSERT_TRUE(sent) << sent.error().debug();

  const std::vector<json> rows = deliveries();
  ASSERT_EQ(rows.size(), 4u);
  // A blank address is "skipped", since there was nothing to try, whereas a malformed or refused
  // one is "failed". The recorded address is the stored one, whitespace included.
  const std::vector<std::pair<json, std::string>> expected = {{" \t", "skipped"},
                                                              {"not-an-address", "failed"},
                                                              {"cora@example.com", "failed"},
                                                              {"dina@example.com", "sent"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].first.dump());
    EXPECT_EQ(rows[i]["channel"], "email");
    EXPECT_EQ(rows[i]["recipient_email"], expected[i].first);
    EXPECT_EQ(rows[i]["status"], expected[i].second);
    EXPECT_EQ(rows[i]["sent_at"].is_null(), expected[i].second != "sent");
  }
  EXPECT_EQ(rows[0]["failure_reason"], "recipient_missing_email");
  EXPECT_EQ(rows[1]["failure_reason"], "recipient_invalid_email_address");
  EXPECT_TRUE(starts_with(rows[2]["failure_reason"].get<std::string>(), "smtp_send_failed:"))
      << rows[2]["failure_reason"];
  EXPECT_TRUE(rows[3]["failure_reason"].is_null());

  const auto messages = server->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rcpt_tos, std::vector<std::string>{"dina@example.com"});
}

// A record that cannot be written stops the delivery there: what went out stays out, later
// recipients get nothing, and the error is the send's (the dispatch's log line).
TEST_F(NotificationSendTest, AFailedRecordStopsTheDeliveryAndIsTheSendsError) {
  const Uuid first = user("ann"), second = user("ben"), third = user("cid");
  // Lists the users whose delivery records the trigger refuses, so that the write fails for the
  // second recipient and works for the first.
  run("CREATE TABLE refused_recipients (user_id UUID PRIMARY KEY)");
  run("INSERT INTO refused_recipients VALUES ($1)", second);
  // Raising an exception in a BEFORE INSERT trigger aborts that insert and its transaction.
  // Records committed earlier in their own transactions remain.
  run(R"(CREATE FUNCTION refuse_test_delivery() RETURNS trigger LANGUAGE plpgsql AS $$
         BEGIN
           IF EXISTS (SELECT 1 FROM refused_recipients WHERE user_id = NEW.recipient_user_id) THEN
             RAISE EXCEPTION 'delivery refused by the test';
           END IF;
           RETURN NEW;
         END $$)");
  run("CREATE TRIGGER refuse_test_delivery BEFORE INSERT ON notification_deliveries "
      "FOR EACH ROW EXECUTE FUNCTION refuse_test_delivery()");
  set_channel("sms", true, "twilio");
  set_switches("team_created", true, true, true);

  NotificationRequest named = request("team_created");
  named.recipient_user_ids = std::vector<Uuid>{third, second, first};
  // The general wording is expected; the trigger's own message does not appear in this line.
  const std::string log_line = "notification dispatch failed: Database error occurred";

  // Both ways in must leave the same records and mails. They differ in where the error ends up:
  // returned by send, or logged by the dispatch.
  for (const bool dispatched : {false, true}) {
    SCOPED_TRACE(dispatched ? "through notify_async" : "send itself");
    run("DELETE FROM notification_deliveries");
    // Started anew in each round, so that the messages checked at the end come from this round
    // only.
    auto server = start_smtp();
    use_smtp(*server);
    testing::LogCapture logs;
    if (dispatched) {
      NotificationDispatch dispatch(1);
      logic::notify_async(dispatch, logic_.rebind(), named);
      // notify_async gives the caller no result, so the log line is both the sign that the
      // delivery has ended and the only place to see its error.
      ASSERT_TRUE(eventually([&] { return logs.contains(spdlog::level::err, log_line); }))
          << "no dispatch failure logged";
      for (const auto& record : logs.records()) {
        if (record.message == log_line) {
          EXPECT_EQ(record.target, "cindral_backend::logic::notification");
        }
      }
    } else {
      auto sent = logic_.send(named);
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().kind(), ErrorKind::DatabaseError);
      // send leaves the reporting to its caller; logging here as well would report one failure
      // twice when it runs through the dispatch.
      EXPECT_EQ(logs.count(log_line), 0u);
    }
    EXPECT_EQ(summary(), (std::vector<std::string>{
                             "email sent ann", "sms skipped recipient_missing_mobile_number ann"}));
    // The second recipient's e-mail went out before its record failed; the third got none.
    std::vector<std::string> to;
    for (const auto& message : server->messages()) to.push_back(message.rcpt_tos.at(0));
    EXPECT_EQ(to, (std::vector<std::string>{"ann@example.com", "ben@example.com"}));
  }
}

// Stopping the dispatch ends a stalled SMTP exchange long before its time limits would, records
// that e-mail as failed, drops the queued notification and ignores later ones.
TEST_F(NotificationSendTest, StoppingTheDispatchAbortsAStalledExchangeAndTakesNoMore) {
  // The server accepts the connection and then leaves the client waiting, which keeps the
  // dispatch's only thread busy.
  auto stalled = start_smtp({.stall = true});
  use_smtp(*stalled);
  const Uuid first = user("ann"), second = user("ben");
  auto dispatch = std::make_shared<NotificationDispatch>(1);
  // Limits far beyond the wait below: only the stop can end the exchange in time.
  auto logic = std::make_shared<const NotificationLogic>(
      repository_, SmtpTimeouts{.connect = 120s, .total = 240s}, dispatch->stop_flag());
  // The sender shares ownership of the dispatch, so it has to be cleared at the end along with the
  // local pointer before the dispatch can go away. The logic was given the dispatch's stop flag,
  // which is how stop() reaches an exchange already under way.
  logic::NotificationSender notify = logic::notification_sender(dispatch, logic);

  NotificationRequest to_first = request("team_created");
  to_first.recipient_user_ids = std::vector<Uuid>{first};
  NotificationRequest to_second = to_first;
  to_second.recipient_user_ids = std::vector<Uuid>{second};
  notify(to_first);
  notify(to_second);  // waits behind the first on the only thread
  // Waiting for the connection makes sure that the stop hits a running exchange and not a
  // notification still in the queue.
  ASSERT_TRUE(eventually([&] { return stalled->connections() == 1; }));
  // The record is written once the outcome is known, so there is none while the exchange hangs.
  EXPECT_EQ(delivery_count(), 0);

  dispatch->stop();
  // The 30 seconds leave room for a slow machine yet stay far below the 120 and 240 second limits,
  // so a record appearing in time must come from the stop.
  ASSERT_TRUE(eventually([&] { return delivery_count() == 1; }, 30s))
      << "the stalled exchange was not aborted";
  const std::vector<json> rows = deliveries();
  EXPECT_EQ(rows[0]["recipient_email"], "ann@example.com");
  EXPECT_EQ(rows[0]["status"], "failed");
  EXPECT_TRUE(starts_with(rows[0]["failure_reason"].get<std::string>(), "smtp_send_failed:"))
      << rows[0]["failure_reason"];

  // Tries both routes after the stop, the sender and notify_async directly. Both calls must return
  // quietly and queue nothing.
  notify(to_second);
  logic::notify_async(*dispatch, logic->rebind(), to_first);
  // The last holders go: the dispatch waits for whatever still runs on its thread.
  notify = nullptr;
  dispatch.reset();
  // Checked after the dispatch has finished, when nothing can still be on its way: one record and
  // one connection mean that neither ben's queued notification nor the two late ones were
  // attempted.
  EXPECT_EQ(delivery_count(), 1);
  EXPECT_EQ(stalled->connections(), 1u);
}

}  // namespace
}  // namespace quorvel::notification_send_test
