// Turning an audience into recipients (administrators, a team's holders of some roles, users by
// id: enabled users only, each once, by user name) and recording delivery attempts, which outlive
// the users and teams they name.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "database/integrations/notification.hpp"
#include "db/user_fixture.hpp"
#include "logic/access/system_roles.hpp"

namespace quorvel::notification_recipient_test {
namespace {

using db::NewNotificationDelivery;
using db::NotificationRecipient;
using logic::kApproverRoleId;
using logic::kRequesterRoleId;
using logic::kTeamAdminRoleId;
using nlohmann::json;

// The helpers build users, memberships and roles directly in the tables; the tests then compare
// what the repository selects from them or stores.
class NotificationRecipientTest : public testing::UserDatabaseTest {
 protected:
  Uuid user(const std::string& name, bool is_admin = false) { return add_user(name, is_admin).id; }
  void disable(const Uuid& id) { run("UPDATE users SET enabled = FALSE WHERE id = $1", id); }
  void join(const Uuid& id, const Uuid& team) { add_membership(id, team, "manual"); }
  // A role is given to the user, not to a membership: the row names no team. It therefore counts
  // in whichever team the user belongs to.
  void grant(const Uuid& id, const Uuid& role) {
    run("INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", id, role);
  }

  // Keeps order and duplicates, so comparing the names also checks the sorting and that nobody is
  // listed twice.
  static std::vector<std::string> names(const std::vector<NotificationRecipient>& recipients) {
    std::vector<std::string> out;
    for (const auto& recipient : recipients) out.push_back(recipient.username);
    return out;
  }

  // The smallest delivery the schema accepts, with the optional fields left empty. Tests set just
  // the field they are about.
  NewNotificationDelivery delivery() const {
    return NewNotificationDelivery{
        .notification_type = "team_created",
        .channel = "email",
        .subject = "Team created",
        .message = "A team was created",
        .status = "skipped",
    };
  }

  db::NotificationRepository repository_{pool_};
};

TEST_F(NotificationRecipientTest, RecipientsCarryTheUsersAddressAndNumber) {
  const Uuid id = add_user("zoe", true, "Zoe", "Zimmer").id;
  run("UPDATE users SET mobile_number = '+4915112345678' WHERE id = $1", id);
  const Uuid without = user("yan");

  // The ids go in as zoe, yan and come back by user name, so yan is at index 0 and zoe at index 1.
  auto listed = repository_.list_recipients_by_id({id, without});
  ASSERT_TRUE(listed) << listed.error().debug();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1], (NotificationRecipient{.id = id,
                                                 .username = "zoe",
                                                 .first_name = "Zoe",
                                                 .last_name = "Zimmer",
                                                 .email = "zoe@example.com",
                                                 .mobile_number = "+4915112345678"}));
  EXPECT_EQ((*listed)[0].id, without);
  EXPECT_FALSE((*listed)[0].mobile_number.has_value());
}

TEST_F(NotificationRecipientTest, AdministratorsAreTheEnabledOnesByUserName) {
  // Carol is created before alice, so insertion order would not pass for order by name. Bert is an
  // administrator but disabled, and dora is enabled but no administrator; each fails one
  // condition.
  user("carol", true);
  user("alice", true);
  disable(user("bert", true));
  user("dora");
  auto admins = repository_.list_admin_recipients();
  ASSERT_TRUE(admins) << admins.error().debug();
  EXPECT_EQ(names(*admins), (std::vector<std::string>{"alice", "carol"}));
}

TEST_F(NotificationRecipientTest, UsersByIdAreTheEnabledOnesOnceEachByUserName) {
  const Uuid mia = user("mia"), kai = user("kai"), off = user("off");
  disable(off);
  struct Case {
    std::string name;
    std::vector<Uuid> ids;
    std::vector<std::string> expected;
  };
  // An empty list of ids gives an empty result, not an error, and so do ids that match nobody.
  // Asking for mia, mia, kai, mia gives kai and mia: neither the repetition nor the order of the
  // request survives.
  const std::vector<Case> cases = {
      {"no ids", {}, {}},
      {"ids in any order come back by user name", {mia, kai}, {"kai", "mia"}},
      {"a disabled user is dropped", {off, mia}, {"mia"}},
      {"an id given twice yields one recipient", {mia, mia, kai, mia}, {"kai", "mia"}},
      {"an unknown id is dropped", {Uuid::v4(), kai}, {"kai"}},
      {"only unknown or disabled ids", {Uuid::v4(), off}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recipients = repository_.list_recipients_by_id(c.ids);
    ASSERT_TRUE(recipients) << recipients.error().debug();
    EXPECT_EQ(names(*recipients), c.expected);
  }
}

TEST_F(NotificationRecipientTest, TeamRecipientsAreEnabledMembersHoldingAListedRole) {
  const Uuid team = add_team("payments"), other = add_team("search");
  // A role with a random id, to show that the selection is not limited to the predefined role
  // constants.
  const Uuid auditor = Uuid::v4();
  run("INSERT INTO roles (id, name, description) VALUES ($1, 'Auditor', '')", auditor);

  const Uuid both = user("both"), approver = user("approver"), requester = user("requester");
  const Uuid outsider = user("outsider"), disabled = user("disabled"), plain = user("plain");
  const Uuid audits = user("audits"), elsewhere = user("elsewhere");
  // Outsider is left out here and joins only the other team below, while elsewhere joins both.
  for (const Uuid& member : {both, approver, requester, disabled, plain, audits, elsewhere}) {
    join(member, team);
  }
  join(outsider, other);
  join(elsewhere, other);
  // Two matching roles for one member: joining users to their roles without removing duplicates
  // would list this user twice.
  grant(both, kTeamAdminRoleId);
  grant(both, kApproverRoleId);
  grant(approver, kApproverRoleId);
  grant(requester, kRequesterRoleId);
  grant(outsider, kTeamAdminRoleId);  // holds the role, but is no member
  grant(disabled, kTeamAdminRoleId);
  disable(disabled);
  grant(audits, auditor);
  grant(elsewhere, kTeamAdminRoleId);  // a member of two teams

  struct Case {
    std::string name;
    Uuid team;
    std::vector<Uuid> roles;
    std::vector<std::string> expected;
  };
  // For the two roles in payments, the holders are both, approver, outsider, disabled and
  // elsewhere. Outsider is no member and disabled is switched off, which leaves approver, both and
  // elsewhere by name. In search, the same administrator role yields elsewhere and outsider.
  const std::vector<Case> cases = {
      {"no roles", team, {}, {}},
      {"two roles, a holder of both once",
       team,
       {kTeamAdminRoleId, kApproverRoleId},
       {"approver", "both", "elsewhere"}},
      {"one role", team, {kRequesterRoleId}, {"requester"}},
      {"a role of the installation's own", team, {auditor}, {"audits"}},
      {"the other team's members", other, {kTeamAdminRoleId}, {"elsewhere", "outsider"}},
      {"an unknown role", team, {Uuid::v4()}, {}},
      {"an unknown team", Uuid::v4(), {kTeamAdminRoleId}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recipients = repository_.list_team_recipients(c.team, c.roles);
    ASSERT_TRUE(recipients) << recipients.error().debug();
    EXPECT_EQ(names(*recipients), c.expected);
  }
}

TEST_F(NotificationRecipientTest, ADeliveryIsStoredAsGivenWithItsIdAndTimeFromTheDatabase) {
  const Uuid team = add_team("notified");
  const Uuid id = user("reader");
  // Six fractional digits, the full precision of a PostgreSQL timestamp, so any rounding on the
  // way in or out would fail the equality below.
  const Timestamp sent = parse_rfc3339("2026-03-08T10:11:12.123456Z").value();
  // Every optional field is set. A failure reason beside the status "sent" shows that the two are
  // stored as given and not checked against each other, and the null inside the metadata has to
  // survive too.
  NewNotificationDelivery full{
      .notification_type = "user_added_to_team",
      .channel = "sms",
      .team_id = team,
      .recipient_user_id = id,
      .recipient_email = "reader@example.com",
      .recipient_mobile = "+15550001111",
      .subject = "Added",
      .message = "You were added",
      .status = "sent",
      .failure_reason = "none at all",
      .metadata = json{{"actor_id", nullptr}, {"recipient_username", "reader"}},
      .sent_at = sent,
  };
  const Timestamp before = now();
  auto stored = repository_.record_delivery(full);
  ASSERT_TRUE(stored) << stored.error().debug();
  EXPECT_EQ(stored->notification_type, full.notification_type);
  EXPECT_EQ(stored->channel, "sms");
  EXPECT_EQ(stored->team_id, team);
  EXPECT_EQ(stored->recipient_user_id, id);
  EXPECT_EQ(stored->recipient_email, full.recipient_email);
  EXPECT_EQ(stored->recipient_mobile, full.recipient_mobile);
  EXPECT_EQ(stored->subject, "Added");
  EXPECT_EQ(stored->message, "You were added");
  EXPECT_EQ(stored->status, "sent");
  EXPECT_EQ(stored->failure_reason, full.failure_reason);
  EXPECT_EQ(stored->metadata, full.metadata);
  EXPECT_EQ(stored->sent_at, sent);
  // The creation time comes from the database, so the lower bound leaves five seconds for a
  // difference between the clocks.
  EXPECT_GE(stored->created_at, before - std::chrono::seconds(5));
  // Works without a WHERE clause only while this is the single row, so it must stay ahead of the
  // loop below.
  EXPECT_EQ(scalar("SELECT id FROM notification_deliveries"), stored->id.to_string());

  // Without the optional values every one of them stays NULL; a JSON null is not SQL NULL.
  struct Case {
    std::string name;
    std::optional<json> metadata;
    // The column cast to text: upper-case "NULL" is how scalar reports an SQL NULL, lower-case
    // "null" is the JSON value itself. A JSON string keeps its quotes.
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"no metadata", std::nullopt, "NULL"},
      {"JSON null", json(nullptr), "null"},
      {"a text", json("just text"), "\"just text\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewNotificationDelivery bare = delivery();
    bare.metadata = c.metadata;
    auto recorded = repository_.record_delivery(bare);
    ASSERT_TRUE(recorded) << recorded.error().debug();
    EXPECT_NE(recorded->id, stored->id);
    // For JSON null the optional must come back filled with a null value, not empty; comparing the
    // optionals tells the two apart.
    EXPECT_EQ(recorded->metadata, c.metadata);
    EXPECT_FALSE(recorded->team_id || recorded->recipient_user_id || recorded->recipient_email ||
                 recorded->recipient_mobile || recorded->failure_reason || recorded->sent_at);
    EXPECT_EQ(
        scalar("SELECT metadata::text FROM notification_deliveries WHERE id = $1", recorded->id),
        c.stored);
  }
}

TEST_F(NotificationRecipientTest, ADeliveryTheSchemaRefusesIsADatabaseErrorAndStoresNothing) {
  struct Case {
    std::string name;
    NewNotificationDelivery delivery;
  };
  // All three start from a delivery the schema accepts and get one bad value each, so a refusal
  // has a single cause.
  std::vector<Case> cases = {{"a channel other than email or sms", delivery()},
                             {"a team that does not exist", delivery()},
                             {"a user that does not exist", delivery()}};
  cases[0].delivery.channel = "push";
  cases[1].delivery.team_id = Uuid::v4();
  cases[2].delivery.recipient_user_id = Uuid::v4();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorded = repository_.record_delivery(c.delivery);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().kind(), ErrorKind::DatabaseError);
    // The message stays general and does not say which constraint was violated.
    EXPECT_EQ(recorded.error().message(), "Database error occurred");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_deliveries"), 0);
}

TEST_F(NotificationRecipientTest, DeliveriesOutliveTheirUserAndTeam) {
  const Uuid team = add_team("gone");
  const Uuid id = user("leaver");
  NewNotificationDelivery record = delivery();
  record.team_id = team;
  record.recipient_user_id = id;
  // The address is held in the delivery itself, so it can still be read once the user is deleted.
  record.recipient_email = "leaver@example.com";
  auto stored = repository_.record_delivery(record);
  ASSERT_TRUE(stored) << stored.error().debug();

  run("DELETE FROM users WHERE id = $1", id);
  run("DELETE FROM teams WHERE id = $1", team);
  // concat_ws skips NULL arguments. The result starting with the address therefore shows that both
  // team_id and recipient_user_id were set to NULL; a reference still in place would put its id in
  // front.
  EXPECT_EQ(scalar("SELECT concat_ws('|', team_id, recipient_user_id, recipient_email, subject) "
                   "FROM notification_deliveries WHERE id = $1",
                   stored->id),
            "leaver@example.com|Team created");
}

}  // namespace
}  // namespace quorvel::notification_recipient_test
