// Changing a channel's settings against the real schema: the checks and their messages, what
// happens to stored, replaced and cleared secrets (sealed only, never shown), the rule that a kept
// secret follows its server, the changed fields of the activity, and the start-up pass that seals
// secrets older versions left in clear text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "crypto/secret_box.hpp"
#include "database/in_transaction.hpp"
#include "database/integrations/notification.hpp"
#include "db/user_fixture.hpp"
#include "logic/integrations/notification_settings.hpp"
#include "logic/integrations/notification_tx.hpp"
#include "support/encryption_keys.hpp"
#include "support/log_capture.hpp"

namespace quorvel::notification_settings_test {
namespace {

using crypto::EncryptionKey;
using logic::NotificationChannelUpdate;
using nlohmann::json;
using State = db::ChannelSecretsState::State;

// Values sealed with kKey open again through keyed_, while values sealed with kOtherKey reach it
// as Unreadable. The tests need the two keys to differ.
const EncryptionKey kKey = testing::make_test_key(11);
const EncryptionKey kOtherKey = testing::make_test_key(99);

// keyless_ is built without naming a key, so a test that needs it to have none must ask this first
// and skip when the process has one.
bool process_has_key() { return testing::process_has_encryption_key(); }

// The complete refusal for the e-mail channel. It is compared as a whole, so the order in which
// the bound fields are listed is part of what is checked.
const std::string kResendEmail =
    "settings.password must be sent again (or cleared) when any of provider, host, port, "
    "username, secure, startTls changes: a stored secret is sent only to the server it was "
    "entered for";

// The base that most e-mail cases vary by one key. It holds neither "password" nor "passwordSet",
// so sending it as it stands asks for the stored password to be kept. All its keys except fromName
// are bound to the password.
json email_settings() {
  return json{{"host", "mail.example.org"}, {"port", 587},
              {"username", "robot"},        {"secure", false},
              {"startTls", true},           {"fromName", "Flags"}};
}

// Enabled is fixed to true, so the provider may not be blank here. The actor stays unset, and a
// test that checks who made the change must fill it in.
NotificationChannelUpdate email_update(json settings, std::string provider = "smtp") {
  return NotificationChannelUpdate{.channel = "email",
                                   .provider = std::move(provider),
                                   .settings = std::move(settings),
                                   .enabled = true};
}

// Works on its own copy, so calls can be nested and the base stays as it was. Passing nullptr
// stores a JSON null, which clears a secret, whereas a key left out keeps it.
json with(json settings, const std::string& key, json value) {
  settings[key] = std::move(value);
  return settings;
}

// Changes go through the logic on keyed_ or keyless_, and the helpers then read or write the rows
// with plain SQL. That way a test sees what is really in the columns, and can set up states the
// logic itself would not write, such as a password in clear text.
class NotificationSettingsTest : public testing::UserDatabaseTest {
 protected:
  // Takes every column of the row, updated_at and secrets_enc among them. Two equal texts
  // therefore mean that the row was not even rewritten with the same settings.
  std::string row_text(std::string_view channel) {
    return scalar(
        "SELECT row_to_json(c)::text FROM notification_channel_configs c WHERE channel = $1",
        channel);
  }
  // Counts the notification entries of both channels together, so a test that expects an exact
  // number must first remove those its own preparation made.
  long activities() {
    return count("SELECT COUNT(*) FROM activity_log WHERE entity_type = 'notification'");
  }
  // Entries made at the same instant are told apart by id, so the choice of the last one stays
  // fixed.
  json last_activity_metadata() {
    return json::parse(
        scalar("SELECT metadata::text FROM activity_log WHERE entity_type = 'notification' "
               "ORDER BY created_at DESC, id DESC LIMIT 1"));
  }
  std::string stored_settings(std::string_view channel) {
    return scalar("SELECT settings::text FROM notification_channel_configs WHERE channel = $1",
                  channel);
  }
  // The stored secrets as the keyed repository opens them.
  db::ChannelSecretsState secrets(std::string_view channel) {
    return keyed_.get_channel(channel).value().value().secrets;
  }
  // A stored e-mail channel on `email_settings()` whose password is sealed.
  void store_email_with_password(const std::string& password = "s3cret") {
    // The password is sent each time, which lets loops call this as a reset. The case before may
    // have left another host or provider, and going back to the base settings would be refused if
    // the password were only kept.
    auto stored = logic::update_notification_channel(
        keyed_, email_update(with(email_settings(), "password", password)));
    ASSERT_TRUE(stored) << stored.error().debug();
    // The preparation is itself a change and leaves an activity. Removing it lets a test expect 0
    // or 1 for its own change alone.
    run("DELETE FROM activity_log WHERE entity_type = 'notification'");
  }
  // Goes round the checks and the sealing. It is an UPDATE, so the channel's row must already
  // exist, and it sets only the two columns: provider, enabled and updated_at are not assigned.
  // Passing nullopt writes NULL, meaning no sealed secrets.
  void store_raw(std::string_view channel, const json& settings,
                 std::optional<std::string> sealed) {
    run("UPDATE notification_channel_configs SET settings = $2::jsonb, secrets_enc = $3 "
        "WHERE channel = $1",
        channel, settings.dump(), sealed);
  }
  // Gives the pass a transaction of its own, as it takes an open one from its caller. A null key
  // plays a start without a usable encryption key.
  Result<logic::ChannelSealingPass> run_pass(const EncryptionKey* key) {
    return db::in_transaction(
        *pool_, [&](db::Tx& tx) { return logic::seal_channel_secrets_at_startup(tx, key); });
  }

  db::NotificationRepository keyed_{pool_, kKey};
  // Shares the pool with keyed_, so both see the same rows and differ only in the key they work
  // with.
  db::NotificationRepository keyless_{pool_};
};

// The cases run one after another without a reset between them, which works because a refused
// change must leave nothing behind.
TEST_F(NotificationSettingsTest, RefusedChangesNameTheFaultAndWriteNothing) {
  struct Case {
    std::string name;
    NotificationChannelUpdate update;
    ErrorKind kind;
    std::string message;
  };
  // Each case breaks one rule. A provider of a blank and a tab counts as missing, and 65 letters
  // are one more than the 64 allowed; that case is disabled, so the length is refused even for a
  // channel that is off. Settings of null are not a fault, while an array or a text is.
  const std::vector<Case> cases = {
      {"unknown channel",
       {.channel = "fax", .provider = "smtp", .settings = json::object(), .enabled = false},
       ErrorKind::InvalidInput,
       "channel must be either 'email' or 'sms'"},
      {"enabled without provider",
       {.channel = "email", .provider = " \t", .settings = nullptr, .enabled = true},
       ErrorKind::InvalidInput,
       "provider is required when channel is enabled"},
      {"provider past its column",
       {.channel = "email", .provider = std::string(65, 'p'), .settings = nullptr, .enabled = false},
       ErrorKind::InvalidInput,
       "provider must be at most 64 characters"},
      {"settings an array", email_update(json::array({1})), ErrorKind::InvalidInput,
       "settings must be a JSON object"},
      {"settings a text", email_update("host"), ErrorKind::InvalidInput,
       "settings must be a JSON object"},
      {"password a number", email_update(json{{"password", 1234}}), ErrorKind::InvalidInput,
       "settings.password must be a string or null"},
      {"token an object",
       {.channel = "sms",
        .provider = "twilio",
        .settings = json{{"providerAuthToken", json::object()}},
        .enabled = true},
       ErrorKind::InvalidInput,
       "settings.providerAuthToken must be a string or null"},
  };
  // With a sealed password in the row, the comparison at the end also covers secrets_enc and not
  // just the settings.
  store_email_with_password();
  const std::string email_before = row_text("email");
  const std::string sms_before = row_text("sms");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = logic::update_notification_channel(keyed_, c.update);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), c.kind);
    EXPECT_EQ(outcome.error().text(), c.message);
  }
  // One comparison after the loop covers all the cases: a write by any of them would show in the
  // row or in the number of activities.
  EXPECT_EQ(row_text("email"), email_before);
  EXPECT_EQ(row_text("sms"), sms_before);
  EXPECT_EQ(activities(), 0);
}

TEST_F(NotificationSettingsTest, TheChannelNameIsTrimmedAndLowerCased) {
  // The name is matched only after trimming and lower-casing, so "  EMAIL " reaches the same row
  // as "email". The provider is trimmed as well.
  auto stored = logic::update_notification_channel(
      keyed_, {.channel = "  EMAIL ", .provider = " smtp ", .settings = nullptr, .enabled = true});
  ASSERT_TRUE(stored) << stored.error().debug();
  EXPECT_EQ(stored->channel, "email");
  EXPECT_EQ(stored->provider, "smtp");
  // Settings sent as null are stored as an empty object, not as a JSON null.
  EXPECT_EQ(stored_settings("email"), "{}");
  // No stored settings and no sealed secret: the view shows the defaults.
  EXPECT_EQ(stored->settings.value("port", 0), 587);
  EXPECT_EQ(stored->settings.value("fromName", ""), "Quorvel Notifications");
  // The fallback is the opposite of the expected value, so a view that lacks the flag altogether
  // fails here too.
  EXPECT_EQ(stored->settings.value("passwordSet", true), false);

  // A blank provider is refused only for an enabled channel. For a disabled one it is trimmed to
  // an empty text and stored.
  auto disabled = logic::update_notification_channel(
      keyed_, {.channel = "sms", .provider = "  ", .settings = nullptr, .enabled = false});
  ASSERT_TRUE(disabled) << disabled.error().debug();
  EXPECT_EQ(disabled->provider, "");

  // The column's width is counted in characters: 64 two-byte letters fit.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\u00e9";
  // The text is 128 bytes long, and 66 characters with the blanks around it. It passes because the
  // blanks are trimmed before the length is taken and the 64 that remain are counted as
  // characters, not bytes.
  auto widest = logic::update_notification_channel(
      keyed_, {.channel = "sms", .provider = " " + wide + " ", .settings = nullptr, .enabled = true});
  ASSERT_TRUE(widest) << widest.error().debug();
  EXPECT_EQ(widest->provider, wide);
}

TEST_F(NotificationSettingsTest, SecretsAreStoredSealedAndShownOnlyAsFlags) {
  const Uuid actor = add_user("operator").id;
  // The flag sent here contradicts the password beside it. It must have no effect: the view works
  // out passwordSet from what is stored, and the flag itself is not saved.
  NotificationChannelUpdate update =
      email_update(with(with(email_settings(), "password", "  pass word "), "passwordSet", false));
  update.actor = logic::NotificationActor{.id = actor, .username = "operator"};
  auto stored = logic::update_notification_channel(keyed_, update);
  ASSERT_TRUE(stored) << stored.error().debug();

  EXPECT_FALSE(stored->settings.contains("password"));
  EXPECT_EQ(stored->settings.value("passwordSet", false), true);
  EXPECT_EQ(stored->updated_by, actor);
  const std::string settings = stored_settings("email");
  // The search text leaves out the outer blanks, so it would find the password in the settings
  // whether or not it had been trimmed.
  EXPECT_EQ(settings.find("pass word"), std::string::npos);
  EXPECT_EQ(settings.find("passwordSet"), std::string::npos);
  const auto opened = secrets("email");
  ASSERT_EQ(opened.state, State::Opened);
  EXPECT_EQ(opened.fields, (json{{"password", "  pass word "}}));  // blanks kept as sent

  // The whole activity row is turned into text, so the password is looked for in every column and
  // not just in the metadata.
  const std::string activity =
      scalar("SELECT row_to_json(a)::text FROM activity_log a WHERE entity_type = 'notification'");
  EXPECT_EQ(activity.find("pass word"), std::string::npos);
  // The actor's name is expected in the same text, which also shows that the search runs over a
  // filled entry.
  EXPECT_NE(activity.find("operator"), std::string::npos);

  // The flag echoed back from the view is dropped; the password is kept.
  auto echoed = logic::update_notification_channel(keyed_, email_update(stored->settings));
  // The view's settings hold the flag but no password, so a client can send back what it was shown
  // without losing the secret.
  ASSERT_TRUE(echoed) << echoed.error().debug();
  EXPECT_EQ(stored_settings("email").find("passwordSet"), std::string::npos);
  EXPECT_EQ(secrets("email").fields, (json{{"password", "  pass word "}}));
  EXPECT_EQ(echoed->settings.value("passwordSet", false), true);
}

// The four things a change can ask of a stored secret. Each round starts from the password
// "s3cret" and sends otherwise equal settings, so "password" is the only field that can be listed
// as changed.
TEST_F(NotificationSettingsTest, EachSecretActionChangesTheSealedValueAsAsked) {
  struct Case {
    std::string name;
    json password;  // discarded: the key is left out
    State state;
    json fields;
    bool listed;  // "password" among the changed fields
  };
  // JSON null already means "clear", so the table needs another mark for a key that is not sent,
  // and the discarded value serves as that. Blanks alone clear the secret, although blanks around
  // other text are kept.
  const std::vector<Case> cases = {
      {"absent keeps", json::value_t::discarded, State::Opened, json{{"password", "s3cret"}},
       false},
      {"text replaces", "n3w", State::Opened, json{{"password", "n3w"}}, true},
      {"null clears", nullptr, State::Absent, json::object(), true},
      {"blanks clear", "   ", State::Absent, json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_email_with_password();
    json settings = email_settings();
    if (!c.password.is_discarded()) settings["password"] = c.password;
    auto stored = logic::update_notification_channel(keyed_, email_update(settings));
    ASSERT_TRUE(stored) << stored.error().debug();
    const auto now = secrets("email");
    EXPECT_EQ(now.state, c.state);
    // The fields are compared only for an opened value; for a cleared one the state Absent is the
    // whole result.
    if (c.state == State::Opened) {
      EXPECT_EQ(now.fields, c.fields);
    }
    EXPECT_EQ(stored->settings.value("passwordSet", false), c.state == State::Opened);
    // Keeping the password while nothing else differs makes no activity. The other three cases
    // make exactly one, which names the field without showing its value.
    EXPECT_EQ(activities(), c.listed ? 1 : 0);
    if (c.listed) {
      EXPECT_EQ(last_activity_metadata()["changed_fields"], json::array({"password"}));
    }
    // Removes this round's entry, so that the next count starts from zero.
    run("DELETE FROM activity_log WHERE entity_type = 'notification'");
  }
}

// Covers both sides of the rule: changes that would send a kept password to another server are
// refused, while other spellings of the same server are accepted.
TEST_F(NotificationSettingsTest, AKeptSecretMustBeSentAgainWhenItsServerChanges) {
  struct Case {
    std::string name;
    json settings;
    std::string provider;
    bool accepted;
  };
  // The key is removed, not set to null, to show that an absent "secure" equals the stored false.
  json without_secure = email_settings();
  without_secure.erase("secure");
  // Bound fields are compared by meaning. "MAIL.Example.org " equals mail.example.org once trimmed
  // and lower-cased, "587" equals 587 and "FALSE" equals false. An absent or null value counts as
  // its default, so startTls null matches the stored true while an explicit false does not. A host
  // that is removed counts as changed. In the last two cases the password is cleared or sent anew,
  // so nothing is kept and the host may change.
  const std::vector<Case> cases = {
      {"host changed", with(email_settings(), "host", "evil.example.net"), "smtp", false},
      {"port changed", with(email_settings(), "port", 465), "smtp", false},
      {"username changed", with(email_settings(), "username", "other"), "smtp", false},
      {"secure changed", with(email_settings(), "secure", true), "smtp", false},
      {"startTls dropped to false", with(email_settings(), "startTls", false), "smtp", false},
      {"host removed",
       [] {
         json s = email_settings();
         s.erase("host");
         return s;
       }(),
       "smtp", false},
      {"provider changed", email_settings(), "sendgrid", false},
      {"host in other case with a blank", with(email_settings(), "host", "MAIL.Example.org "),
       "smtp", true},
      {"port as text", with(email_settings(), "port", "587"), "smtp", true},
      {"secure as the text FALSE", with(email_settings(), "secure", "FALSE"), "smtp", true},
      {"secure absent counts as false", without_secure, "smtp", true},
      {"startTls null counts as true", with(email_settings(), "startTls", nullptr), "smtp", true},
      {"provider in capitals", email_settings(), " SMTP ", true},
      {"only fromName changed", with(email_settings(), "fromName", "Other"), "smtp", true},
      {"host changed, password cleared",
       with(with(email_settings(), "host", "evil.example.net"), "password", nullptr), "smtp", true},
      {"host changed, password sent again",
       with(with(email_settings(), "host", "new.example.net"), "password", "s3cret"), "smtp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted case leaves its own host or provider in the row, so the base state is stored
    // again before each round.
    store_email_with_password();
    const std::string before = row_text("email");
    auto outcome = logic::update_notification_channel(keyed_, email_update(c.settings, c.provider));
    if (c.accepted) {
      EXPECT_TRUE(outcome) << outcome.error().debug();
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(outcome.error().text(), kResendEmail);
    // The row is compared with updated_at included, so a refusal must come without any write to
    // it.
    EXPECT_EQ(row_text("email"), before);
    EXPECT_EQ(activities(), 0);
  }
}

// For this channel the bound fields are the provider and providerAccountSid, and the message names
// the token instead of the password.
TEST_F(NotificationSettingsTest, TheSmsTokenIsBoundToItsAccount) {
  const NotificationChannelUpdate first{
      .channel = "sms",
      .provider = "twilio",
      .settings = json{{"providerAccountSid", "AC1"}, {"providerAuthToken", "tok"}},
      .enabled = true};
  ASSERT_TRUE(logic::update_notification_channel(keyed_, first));
  // Only the account differs, AC1 against AC2, and the token is left out. That asks to keep a
  // token entered for another account, so the change is refused.
  auto moved =
      logic::update_notification_channel(keyed_, {.channel = "sms",
                                                  .provider = "twilio",
                                                  .settings = json{{"providerAccountSid", "AC2"}},
                                                  .enabled = true});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(),
            "settings.providerAuthToken must be sent again (or cleared) when any of provider, "
            "providerAccountSid changes: a stored secret is sent only to the server it was "
            "entered for");
  // Without a stored token nothing is bound.
  auto cleared = logic::update_notification_channel(
      keyed_, {.channel = "sms",
               .provider = "twilio",
               .settings = json{{"providerAccountSid", "AC1"}, {"providerAuthToken", nullptr}},
               .enabled = true});
  ASSERT_TRUE(cleared) << cleared.error().debug();
  EXPECT_EQ(cleared->settings.value("providerAuthTokenSet", true), false);
  // The provider and the account both change here, yet the change passes, because the update
  // before it cleared the token and there is no secret left to bind.
  EXPECT_TRUE(
      logic::update_notification_channel(keyed_, {.channel = "sms",
                                                  .provider = "other",
                                                  .settings = json{{"providerAccountSid", "AC9"}},
                                                  .enabled = true}));
}

TEST_F(NotificationSettingsTest, ChangedFieldsListWhatDiffersInByteOrder) {
  // With the row gone, the update has to create it. Everything sent then counts as a difference,
  // including enabled and provider, which are columns and not settings.
  run("DELETE FROM notification_channel_configs WHERE channel = 'email'");
  auto first = logic::update_notification_channel(
      keyed_, email_update(json{{"host", "a.example.org"}, {"password", "p"}}));
  ASSERT_TRUE(first) << first.error().debug();
  const json metadata = last_activity_metadata();
  // Columns, settings and secrets share one sorted list. The password appears in it by name only.
  EXPECT_EQ(metadata["changed_fields"], json::array({"enabled", "host", "password", "provider"}));
  EXPECT_EQ(metadata["channel"], "email");
  EXPECT_EQ(metadata["enabled"], true);
  EXPECT_EQ(metadata["provider"], "smtp");
  EXPECT_EQ(scalar("SELECT description FROM activity_log WHERE entity_type = 'notification'"),
            "Updated the email notification channel");

  // The same change again: the row is rewritten, no activity.
  const std::string updated_at =
      scalar("SELECT updated_at::text FROM notification_channel_configs WHERE channel = 'email'");
  // The password is left out and so kept, and the passwordSet flag is dropped before the
  // comparison. Neither counts as a difference.
  auto same = logic::update_notification_channel(
      keyed_, email_update(json{{"host", "a.example.org"}, {"passwordSet", true}}));
  ASSERT_TRUE(same) << same.error().debug();
  EXPECT_EQ(activities(), 1);
  // An unchanged change still moves updated_at, so that column tells when settings were last saved
  // and not when they last differed.
  EXPECT_NE(
      scalar("SELECT updated_at::text FROM notification_channel_configs WHERE channel = 'email'"),
      updated_at);
}

TEST_F(NotificationSettingsTest, ChangedFieldsCoverAddedRemovedAndChangedKeys) {
  // The old values are written directly, with no password in either column, so the bound-field
  // rule does not get in the way.
  store_raw("email", json{{"host", "h"}, {"port", 25}, {"old", 1}}, std::nullopt);
  // store_raw leaves enabled alone, so it is set here to make the later switch to false a real
  // difference.
  run("UPDATE notification_channel_configs SET enabled = TRUE WHERE channel = 'email'");
  // Here values are compared as stored: port 25 against the text "25" is listed, although the
  // bound-field check would take them as equal. "new" is listed as added and "old" as removed,
  // while host is the same on both sides and stays out.
  auto changed = logic::update_notification_channel(
      keyed_, {.channel = "email",
               .provider = "SMTP",
               .settings = json{{"host", "h"}, {"port", "25"}, {"new", true}, {"password", ""}},
               .enabled = false});
  ASSERT_TRUE(changed) << changed.error().debug();
  // A password cleared while none was stored is no change.
  EXPECT_EQ(last_activity_metadata()["changed_fields"],
            json::array({"enabled", "new", "old", "port", "provider"}));
}

TEST_F(NotificationSettingsTest, ClearSecretsInStoredSettingsAreSealedByTheNextChange) {
  // A password in the settings column with nothing sealed is what an older version leaves behind.
  store_raw("email", with(email_settings(), "password", "legacy"), std::nullopt);
  // The change leaves the password out. Keeping it means taking the clear value out of the
  // settings and writing it sealed, so no special request is needed.
  auto kept = logic::update_notification_channel(keyed_, email_update(email_settings()));
  ASSERT_TRUE(kept) << kept.error().debug();
  EXPECT_EQ(stored_settings("email").find("legacy"), std::string::npos);
  EXPECT_EQ(secrets("email").fields, (json{{"password", "legacy"}}));
  EXPECT_EQ(kept->settings.value("passwordSet", false), true);

  // An opened value wins over a clear one left beside it.
  store_raw("email", with(email_settings(), "password", "legacy"),
            crypto::seal_secret_value("email", json{{"password", "sealed"}}, &kKey).value());
  // With both values present only one can be kept. The sealed one opens with this key, so "sealed"
  // stays and "legacy" is dropped from the settings.
  ASSERT_TRUE(logic::update_notification_channel(keyed_, email_update(email_settings())));
  EXPECT_EQ(secrets("email").fields, (json{{"password", "sealed"}}));
  EXPECT_EQ(stored_settings("email").find("legacy"), std::string::npos);
}

TEST_F(NotificationSettingsTest, UnreadableSecretsAreKeptOrReplacedButNeverGuessed) {
  // Sealed for the same channel but with the other key, so keyed_ finds a value it cannot open.
  const std::string foreign =
      crypto::seal_secret_value("email", json{{"password", "x"}}, &kOtherKey).value();
  store_raw("email", email_settings(), foreign);
  auto view = keyed_.get_channel("email").value().value();
  ASSERT_EQ(view.secrets.state, State::Unreadable);
  // The view still reports a password as set: a secret is stored, even though its content cannot
  // be read.
  EXPECT_EQ(logic::channel_view(view).settings.value("passwordSet", false), true);

  // Kept: the sealed value stays as it was.
  ASSERT_TRUE(logic::update_notification_channel(
      keyed_, email_update(with(email_settings(), "fromName", "Y"))));
  // The text is the same as before, so the change passed the sealed value through untouched and
  // did not try to seal it again.
  EXPECT_EQ(scalar("SELECT secrets_enc FROM notification_channel_configs WHERE channel = 'email'"),
            foreign);

  // A clear value beside it is sealed in its place.
  store_raw("email", with(email_settings(), "password", "legacy"), foreign);
  // The order of preference turns round here: a sealed value that cannot be opened gives way to
  // the clear one, which is the only readable password left.
  ASSERT_TRUE(logic::update_notification_channel(keyed_, email_update(email_settings())));
  EXPECT_EQ(secrets("email").fields, (json{{"password", "legacy"}}));

  // Sent again: replaced.
  store_raw("email", email_settings(), foreign);
  // A password sent anew does not depend on the old value, so one that cannot be opened is no
  // obstacle.
  ASSERT_TRUE(logic::update_notification_channel(
      keyed_, email_update(with(email_settings(), "password", "fresh"))));
  EXPECT_EQ(secrets("email").fields, (json{{"password", "fresh"}}));
}

// Without a key a change is refused as soon as it would have to store a secret, whether that
// secret is newly sent or only kept.
TEST_F(NotificationSettingsTest, WithoutAKeyNoSecretIsWrittenInClear) {
  if (process_has_key()) GTEST_SKIP() << "the process has an encryption key";
  ASSERT_EQ(keyless_.sealing_key(), nullptr);
  const std::string sms_before = row_text("sms");
  auto token =
      logic::update_notification_channel(keyless_, {.channel = "sms",
                                                    .provider = "twilio",
                                                    .settings = json{{"providerAuthToken", "tok"}},
                                                    .enabled = true});
  ASSERT_FALSE(token);
  // The kind differs from the InvalidInput of a bad request, so a caller can tell that the key is
  // what is missing.
  EXPECT_EQ(token.error().kind(), ErrorKind::EncryptionKeyMissing);
  EXPECT_EQ(row_text("sms"), sms_before);

  // A clear password left by an older version may not be written back in clear.
  store_raw("email", with(email_settings(), "password", "legacy"), std::nullopt);
  const std::string email_before = row_text("email");
  // Nothing secret is sent, but keeping "legacy" would mean writing it again, and that needs a
  // key. The row stays as it was and still holds the clear password.
  auto kept = logic::update_notification_channel(keyless_, email_update(email_settings()));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind(), ErrorKind::EncryptionKeyMissing);
  EXPECT_EQ(row_text("email"), email_before);
  EXPECT_EQ(activities(), 0);

  // Clearing it still works, and settings without secrets change freely.
  auto cleared = logic::update_notification_channel(
      keyless_, email_update(with(email_settings(), "password", nullptr)));
  ASSERT_TRUE(cleared) << cleared.error().debug();
  EXPECT_EQ(stored_settings("email").find("legacy"), std::string::npos);
  EXPECT_EQ(cleared->settings.value("passwordSet", true), false);
  // The password was cleared just before, so this change has no secret to keep and needs no key.
  EXPECT_TRUE(logic::update_notification_channel(
      keyless_, email_update(with(email_settings(), "fromName", "Z"))));

  // Unreadable sealed value with a clear one beside it: refused likewise.
  const std::string foreign =
      crypto::seal_secret_value("email", json{{"password", "x"}}, &kOtherKey).value();
  // With a key this state ends with the clear value sealed in place of the other. Without one that
  // step is impossible, so the change is refused.
  store_raw("email", with(email_settings(), "password", "legacy"), foreign);
  auto unreadable = logic::update_notification_channel(keyless_, email_update(email_settings()));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), ErrorKind::EncryptionKeyMissing);
}

TEST_F(NotificationSettingsTest, TheViewShowsDefaultsOnlyForAnUnconfiguredChannel) {
  struct Case {
    std::string name;
    json settings;
    bool sealed;
    json expected;
  };
  const json sms_defaults = {{"providerAccountSid", "ACxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
                             {"fromNumber", "+15551234567"},
                             {"providerAuthTokenSet", false}};
  // Defaults appear only when the settings are empty and nothing is sealed. A sealed token alone
  // already makes the channel configured, so its view holds the flag and nothing else. A blank
  // token also counts as stored settings, which rules out the defaults, but it is no secret, so
  // the flag is false.
  const std::vector<Case> cases = {
      {"empty, nothing sealed", json::object(), false, sms_defaults},
      {"empty, sealed token", json::object(), true, json{{"providerAuthTokenSet", true}}},
      {"stored with a clear token", json{{"fromNumber", "+1"}, {"providerAuthToken", "t"}}, false,
       json{{"fromNumber", "+1"}, {"providerAuthTokenSet", true}}},
      {"stored with a blank token", json{{"providerAuthToken", " "}}, false,
       json{{"providerAuthTokenSet", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_raw(
        "sms", c.settings,
        c.sealed
            ? std::optional(
                  crypto::seal_secret_value("sms", json{{"providerAuthToken", "t"}}, &kKey).value())
            : std::nullopt);
    const auto view = logic::channel_view(keyed_.get_channel("sms").value().value());
    // The whole object is compared, so a default or a token that slipped into the view would fail
    // the case.
    EXPECT_EQ(view.settings, c.expected);
  }
}

// Which keys count as secret depends on the channel: providerAuthToken is passed over for e-mail.
// A channel it does not know, or settings that are no object, give an empty result instead of an
// error.
TEST_F(NotificationSettingsTest, SecretSettingEntriesTakeOnlyTheChannelsFilledSecretKeys) {
  EXPECT_EQ(logic::secret_setting_entries(
                "email", json{{"password", "p"}, {"providerAuthToken", "t"}, {"host", "h"}}),
            (json{{"password", "p"}}));
  EXPECT_EQ(logic::secret_setting_entries("email", json{{"password", "  "}}), json::object());
  // Only blank text counts as not filled. A number is returned as it is, so a stored value of the
  // wrong type is still treated as a secret.
  EXPECT_EQ(logic::secret_setting_entries("email", json{{"password", 5}}), (json{{"password", 5}}));
  EXPECT_EQ(logic::secret_setting_entries("sms", json::array()), json::object());
  EXPECT_EQ(logic::secret_setting_entries("fax", json{{"password", "p"}}), json::object());
}

TEST_F(NotificationSettingsTest, TheStartUpPassSealsClearSecretsWhereItCan) {
  // The two channels cover both ways of sealing: e-mail has only a clear password, while the SMS
  // row has a clear token beside a sealed one that opens.
  store_raw("email", with(email_settings(), "password", "legacy"), std::nullopt);
  store_raw("sms", json{{"providerAuthToken", "tok"}, {"fromNumber", "+1"}},
            crypto::seal_secret_value("sms", json{{"providerAuthToken", "sealed"}}, &kKey).value());
  const std::string updated_at =
      scalar("SELECT updated_at::text FROM notification_channel_configs WHERE channel = 'email'");
  // Made before the pass, so that the messages of the pass are captured.
  testing::LogCapture logs;
  auto pass = run_pass(&kKey);
  ASSERT_TRUE(pass) << pass.error().debug();
  EXPECT_EQ(pass->sealed, (std::vector<std::string>{"email", "sms"}));
  EXPECT_TRUE(pass->left_in_clear.empty());
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "Sealed the secrets of notification channel(s) email, sms with "
                            "QUORVEL_ENCRYPTION_KEY"));
  EXPECT_EQ(secrets("email").fields, (json{{"password", "legacy"}}));
  EXPECT_EQ(secrets("sms").fields, (json{{"providerAuthToken", "sealed"}}));  // opened wins
  EXPECT_EQ(stored_settings("email").find("legacy"), std::string::npos);
  // Only the secret leaves the settings. The expected text has the blank after the colon that
  // PostgreSQL puts in when it prints jsonb.
  EXPECT_EQ(stored_settings("sms"), R"({"fromNumber": "+1"})");
  // The pass moves a secret without changing what was configured, so updated_at keeps the time of
  // the last real change.
  EXPECT_EQ(
      scalar("SELECT updated_at::text FROM notification_channel_configs WHERE channel = 'email'"),
      updated_at);

  // Nothing left in clear: a second pass changes nothing.
  const std::string email_before = row_text("email");
  // The pass can run at every start: with no clear secret left, it reports nothing sealed and
  // leaves the row as it is.
  auto again = run_pass(&kKey);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->sealed.empty());
  EXPECT_EQ(row_text("email"), email_before);
}

TEST_F(NotificationSettingsTest, TheStartUpPassLeavesWhatItCannotSeal) {
  const std::string foreign =
      crypto::seal_secret_value("sms", json{{"providerAuthToken", "x"}}, &kOtherKey).value();
  store_raw("email", with(email_settings(), "password", "legacy"), std::nullopt);
  store_raw("sms", json{{"providerAuthToken", "tok"}}, foreign);
  const std::string sms_before = row_text("sms");
  {
    // The block ends this capture before the second one is made, so each checks the messages of
    // its own pass.
    testing::LogCapture logs;
    auto keyed = run_pass(&kKey);
    ASSERT_TRUE(keyed) << keyed.error().debug();
    EXPECT_EQ(keyed->sealed, std::vector<std::string>{"email"});
    // The SMS channel is in both lists: its sealed token cannot be opened, and so the clear one
    // beside it stays. Unlike a change by a user, the pass does not put the clear value in place
    // of a sealed one it cannot read.
    EXPECT_EQ(keyed->unreadable, std::vector<std::string>{"sms"});
    EXPECT_EQ(keyed->left_in_clear, std::vector<std::string>{"sms"});
    EXPECT_TRUE(logs.contains(
        spdlog::level::err,
        "The sealed secrets of the sms notification channel cannot be decrypted "
        "(QUORVEL_ENCRYPTION_KEY is missing or different, or the stored value was changed); its "
        "deliveries fail until the secrets are entered again."));
    EXPECT_TRUE(logs.contains(spdlog::level::err,
                              "The secrets of notification channel(s) sms stay in clear text: "
                              "their sealed secrets cannot be decrypted to merge with them."));
  }
  EXPECT_EQ(row_text("sms"), sms_before);

  // The pass above sealed this password, so the clear state is stored again for the pass without a
  // key.
  store_raw("email", with(email_settings(), "password", "legacy"), std::nullopt);
  testing::LogCapture logs;
  auto keyless = run_pass(nullptr);
  // A missing key is not an error for the pass. It succeeds, lists the channels it left and logs a
  // warning.
  ASSERT_TRUE(keyless) << keyless.error().debug();
  EXPECT_TRUE(keyless->sealed.empty());
  EXPECT_EQ(keyless->left_in_clear, (std::vector<std::string>{"email", "sms"}));
  EXPECT_TRUE(logs.contains(spdlog::level::warn,
                            "QUORVEL_ENCRYPTION_KEY is not set or not valid: the secrets of "
                            "notification channel(s) email, sms are stored in clear text. Set the "
                            "key to seal them at the next start."));
  // The password must still be in the settings, since removing it without sealing it would lose
  // it.
  EXPECT_EQ(scalar("SELECT settings->>'password' FROM notification_channel_configs "
                   "WHERE channel = 'email'"),
            "legacy");
  EXPECT_EQ(row_text("sms"), sms_before);
}

}  // namespace
}  // namespace quorvel::notification_settings_test
