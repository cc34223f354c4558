// Channel configurations and preferences against the real schema: the seeded rows, the sealed
// secrets (written only sealed, opened on every read, unreadable in every way a stored value can
// go wrong), the upsert's secret changes and its activity in the same transaction, and the
// transaction forms the start-up sealing works with.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "crypto/secret_box.hpp"
#include "database/integrations/notification.hpp"
#include "database/transaction.hpp"
#include "db/user_fixture.hpp"
#include "support/encryption_keys.hpp"

namespace quorvel::notification_channel_test {
namespace {

using crypto::EncryptionKey;
using db::ChannelSecretsChange;
using db::NotificationChannelUpsert;
using db::NotificationRepository;
using nlohmann::json;
using State = db::ChannelSecretsState::State;

// Compares what the notification repository and the transaction functions answer with what the
// tables really hold. Tests plant and read raw column values with plain SQL, so a stored value is
// seen as it is and not only through the code that opens it. Secrets go in as a
// ChannelSecretsChange and come back as a state with fields, and they open only if both the key
// and the channel name match those used for sealing. The fixture's keyed_ repository carries kKey,
// while one built from the pool alone may pick up a key from the process, so the cases without a
// key are skipped when the process has one.
const EncryptionKey kKey = testing::make_test_key(7);
// A second key, for values that kKey must fail to open.
const EncryptionKey kOtherKey = testing::make_test_key(77);

// The cases without a key ask this first. With a key in the process, a repository built from the
// pool alone could seal and open, and the outcome they expect would not occur.
bool process_has_key() { return testing::process_has_encryption_key(); }

// Seals outside the repository, so a test can plant a value whose channel or key does not match
// the row it is put into.
std::string sealed_for(std::string_view channel, const json& fields, const EncryptionKey& key) {
  return crypto::seal_secret_value(channel, fields, &key).value();
}

// As it stands, the schema accepts this activity. The type is a parameter so that a test can pass
// one too long for its column and make the insert fail. The counting queries find these rows by
// the entity type, notification.
db::NewActivity channel_activity(std::string activity_type = "notification_channel_updated") {
  return db::NewActivity{
      .activity_type = std::move(activity_type),
      .entity_type = "notification",
      .entity_id = "email",
      .description = "Updated the email notification channel",
      .metadata = json{{"channel", "email"}},
  };
}

class NotificationChannelTest : public testing::UserDatabaseTest {
 protected:
  // The stored sealed text, "NULL" when there is none.
  std::string stored_secret(std::string_view channel) {
    return scalar("SELECT secrets_enc FROM notification_channel_configs WHERE channel = $1",
                  channel);
  }

  // Writes the column directly, past any sealing, so broken or foreign values can be planted.
  // Passing nullopt stores SQL NULL, the state of a channel without secrets.
  void store_secret(std::string_view channel, std::optional<std::string> value) {
    run("UPDATE notification_channel_configs SET secrets_enc = $2 WHERE channel = $1", channel,
        value);
  }

  // The whole row as text, to show that a refused change left every column as it was.
  std::string row_text(std::string_view channel) {
    // The row's text includes updated_at, so even a rewrite with equal values that touched the
    // time would show.
    return scalar(
        "SELECT row_to_json(c)::text FROM notification_channel_configs c "
        "WHERE channel = $1",
        channel);
  }

  // Changes the seeded email row visibly, since it turns the channel on and replaces the settings,
  // so an upsert that did nothing can be noticed. It leaves updated_by empty; the secrets change
  // is the part that varies between callers.
  NotificationChannelUpsert email_upsert(ChannelSecretsChange secrets) const {
    return NotificationChannelUpsert{
        .channel = "email",
        .enabled = true,
        .provider = "smtp",
        .settings = json{{"host", "mail.example.org"}, {"port", 465}},
        .secrets = std::move(secrets),
    };
  }

  NotificationRepository keyed_{pool_, kKey};
};

TEST_F(NotificationChannelTest, AFreshDatabaseHoldsBothChannelsDisabledWithoutSecrets) {
  auto channels = keyed_.list_channels();
  ASSERT_TRUE(channels) << channels.error().debug();
  ASSERT_EQ(channels->size(), 2u);
  // The listing answers email before sms. Later tests rely on that order when they take index 0,
  // index 1 or front().
  const std::vector<std::pair<std::string, std::string>> expected = {{"email", "smtp"},
                                                                     {"sms", "twilio"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& channel = (*channels)[i];
    SCOPED_TRACE(channel.channel);
    EXPECT_EQ(channel.channel, expected[i].first);
    EXPECT_EQ(channel.provider, expected[i].second);
    EXPECT_FALSE(channel.enabled);
    EXPECT_EQ(channel.secrets.state, State::Absent);
    EXPECT_TRUE(channel.settings.is_object());
    // Settings are stored and answered in clear, so the members that hold secrets must not appear
    // among them.
    EXPECT_FALSE(channel.settings.contains("password"));
    EXPECT_FALSE(channel.settings.contains("providerAuthToken"));
    EXPECT_FALSE(channel.updated_by.has_value());
  }
  EXPECT_EQ((*channels)[0].settings.value("fromName", ""), "Quorvel Notifications");
  EXPECT_EQ((*channels)[1].settings.value("fromNumber", ""), "+15551234567");
}

TEST_F(NotificationChannelTest, ChannelNamesCompareExactly) {
  // Case and a trailing space both count. A name that matches no row is a successful answer
  // holding nothing, not an error.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"email", true}, {"sms", true}, {"Email", false}, {"email ", false}, {"fax", false}};
  for (const auto& [name, found] : cases) {
    SCOPED_TRACE(name);
    auto channel = keyed_.get_channel(name);
    ASSERT_TRUE(channel) << channel.error().debug();
    ASSERT_EQ(channel->has_value(), found);
    if (found) {
      EXPECT_EQ((*channel)->channel, name);
    }
  }
}

TEST_F(NotificationChannelTest, ReplacedSecretsAreStoredOnlySealedAndOpenOnEveryRead) {
  const json secrets = {{"password", "s3cret-mailbox-code"}};
  auto stored = keyed_.upsert_channel(email_upsert(ChannelSecretsChange::replace(secrets)), {});
  ASSERT_TRUE(stored) << stored.error().debug();
  // The upsert itself answers with the secrets already opened, so its caller needs no second read.
  EXPECT_EQ(stored->secrets.state, State::Opened);
  EXPECT_EQ(stored->secrets.fields, secrets);
  EXPECT_TRUE(stored->enabled);
  EXPECT_EQ(stored->settings, (json{{"host", "mail.example.org"}, {"port", 465}}));

  const std::string sealed = stored_secret("email");
  EXPECT_TRUE(sealed.starts_with("aes:")) << sealed;
  // The clear text is looked for in the sealed value and then in the whole row, because it could
  // also have been left in another column such as settings.
  EXPECT_EQ(sealed.find("s3cret"), std::string::npos);
  EXPECT_EQ(row_text("email").find("s3cret"), std::string::npos);

  auto read = keyed_.get_channel("email");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->secrets.state, State::Opened);
  EXPECT_EQ((*read)->secrets.fields, secrets);
  // A rebound copy shares the key.
  auto listed = keyed_.rebind().list_channels();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->front().secrets.fields, secrets);

  // Each channel's value is sealed for that channel: it opens there and nowhere else.
  const json token = {{"providerAuthToken", "sms-token"}};
  auto sms = keyed_.upsert_channel(
      NotificationChannelUpsert{
          .channel = "sms", .provider = "twilio", .secrets = ChannelSecretsChange::replace(token)},
      {});
  ASSERT_TRUE(sms) << sms.error().debug();
  EXPECT_EQ(sms->secrets.fields, token);
  const std::string sms_sealed = stored_secret("sms");
  EXPECT_EQ(crypto::open_sealed_secret(sms_sealed, "sms", &kKey).fields, token);
  // The key is right here and only the channel name differs. The name takes part in sealing as
  // associated data, so a value moved to another channel fails to open.
  EXPECT_EQ(crypto::open_sealed_secret(sms_sealed, "email", &kKey).state, State::Unreadable);
  EXPECT_EQ(crypto::open_sealed_secret(sealed, "sms", &kKey).state, State::Unreadable);
}

TEST_F(NotificationChannelTest, KeepLeavesTheSealedValueAsItWas) {
  const json secrets = {{"password", "kept"}};
  store_secret("email", sealed_for("email", secrets, kKey));
  const std::string before = stored_secret("email");

  // This upsert overwrites the provider, the settings and the enabled flag, so keep has to protect
  // the secret column alone. The stored text is compared byte for byte, and the answer must still
  // carry the opened fields.
  auto stored = keyed_.upsert_channel(email_upsert(ChannelSecretsChange::keep()), {});
  ASSERT_TRUE(stored) << stored.error().debug();
  EXPECT_EQ(stored_secret("email"), before);
  EXPECT_EQ(stored->secrets.state, State::Opened);
  EXPECT_EQ(stored->secrets.fields, secrets);
  EXPECT_EQ(stored->provider, "smtp");
  EXPECT_TRUE(stored->enabled);
}

TEST_F(NotificationChannelTest, KeepOnAChannelWithoutARowStoresNoSecret) {
  // With the seeded row gone the upsert has to insert, and there is no earlier value to keep. It
  // names neither a secrets change nor settings, which leaves no secret and an empty settings
  // object.
  run("DELETE FROM notification_channel_configs WHERE channel = 'sms'");
  auto stored = keyed_.upsert_channel(
      NotificationChannelUpsert{.channel = "sms", .enabled = false, .provider = "twilio"}, {});
  ASSERT_TRUE(stored) << stored.error().debug();
  EXPECT_EQ(stored->secrets.state, State::Absent);
  EXPECT_EQ(stored_secret("sms"), "NULL");
  EXPECT_EQ(stored->settings, json::object());
}

TEST_F(NotificationChannelTest, ClearAndAnEmptyReplacementRemoveTheSealedValue) {
  const std::vector<std::pair<std::string, ChannelSecretsChange>> cases = {
      {"clear", ChannelSecretsChange::clear()},
      {"empty replacement", ChannelSecretsChange::replace(json::object())},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Sealed again for each case, because the case before has emptied the column. An empty
    // replacement is not sealed as an empty object: the column becomes NULL and the state reads
    // Absent, just as after clear.
    store_secret("email", sealed_for("email", {{"password", "old"}}, kKey));
    auto stored = keyed_.upsert_channel(email_upsert(change), {});
    ASSERT_TRUE(stored) << stored.error().debug();
    EXPECT_EQ(stored->secrets.state, State::Absent);
    EXPECT_EQ(stored_secret("email"), "NULL");
  }
}

TEST_F(NotificationChannelTest, ARefusedUpsertChangesNothing) {
  struct Case {
    std::string name;
    // Picks the repository for the case: true takes the fixture's, which carries kKey, and false
    // builds one from the pool alone.
    bool keyed;
    ChannelSecretsChange secrets;
    ErrorKind kind;
    std::string message;
  };
  // The two cases fail for different reasons. The first has proper fields but no key to seal them
  // with; the second has a key, but its replacement is a JSON string where an object is required.
  const std::vector<Case> cases = {
      {"secrets to seal without a key", false, ChannelSecretsChange::replace({{"password", "p"}}),
       ErrorKind::EncryptionKeyMissing, "QUORVEL_ENCRYPTION_KEY is not configured"},
      {"secrets that are no object", true, ChannelSecretsChange::replace("p"),
       ErrorKind::InvalidInput, "Invalid input: Failed to encrypt notification channel secrets"},
  };
  // Planting a sealed value first gives the refused upserts something to lose, and the row's text
  // is taken after that.
  store_secret("email", sealed_for("email", {{"password", "old"}}, kKey));
  const std::string before = row_text("email");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.keyed && process_has_key()) continue;  // the no-key case needs a process without one
    NotificationRepository repository = c.keyed ? keyed_ : NotificationRepository(pool_);
    // An activity is passed along, so the count below also shows that a refused change leaves no
    // log entry behind.
    auto stored = repository.upsert_channel(email_upsert(c.secrets), channel_activity());
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), c.kind);
    EXPECT_EQ(stored.error().message(), c.message);
    EXPECT_EQ(row_text("email"), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE activity_type = $1",
                    std::string("notification_channel_updated")),
              0);
  }
}

// A key is needed only to seal or to open. Keep therefore succeeds and leaves the text in place,
// but answers Unreadable because it cannot open it. Clear and an empty replacement have nothing to
// seal, so they succeed as well.
TEST_F(NotificationChannelTest, WithoutAKeyClearingAndKeepingStillWork) {
  if (process_has_key()) GTEST_SKIP() << "the process has an encryption key";
  NotificationRepository unkeyed(pool_);
  EXPECT_EQ(unkeyed.sealing_key(), nullptr);
  EXPECT_EQ(keyed_.sealing_key()->bytes(), kKey.bytes());

  store_secret("email", sealed_for("email", {{"password", "old"}}, kKey));
  const std::string before = stored_secret("email");
  auto kept = unkeyed.upsert_channel(email_upsert(ChannelSecretsChange::keep()), {});
  ASSERT_TRUE(kept) << kept.error().debug();
  EXPECT_EQ(kept->secrets.state, State::Unreadable);
  EXPECT_EQ(stored_secret("email"), before);

  for (const auto& change :
       {ChannelSecretsChange::clear(), ChannelSecretsChange::replace(json::object())}) {
    SCOPED_TRACE(change.kind == ChannelSecretsChange::Kind::Clear ? "clear" : "empty replacement");
    // The round before has cleared the column, so the same sealed text is put back to give each
    // change something to remove.
    store_secret("email", before);
    auto cleared = unkeyed.upsert_channel(email_upsert(change), {});
    ASSERT_TRUE(cleared) << cleared.error().debug();
    EXPECT_EQ(cleared->secrets.state, State::Absent);
    EXPECT_EQ(stored_secret("email"), "NULL");
  }
}

// Every way a stored value can fail to open gives Unreadable on both reads; the row itself is
// still answered.
TEST_F(NotificationChannelTest, StoredSecretsOpenOnlyWhenSealedForTheChannelUnderTheKey) {
  const json fields = {{"password", "p"}};
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    bool keyed;
    State state;
  };
  // A sealed value is the prefix aes: followed by Base64, and substr(4) drops just those four
  // characters. The array case is sealed with the right key and the right channel, so only the
  // shape of its content is wrong. The last two cases show that a missing key matters only when
  // something is stored: NULL still reads as Absent.
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, true, State::Absent},
      {"sealed for the channel", sealed_for("email", fields, kKey), true, State::Opened},
      {"clear text without the prefix", "p", true, State::Unreadable},
      {"sealed without the prefix", sealed_for("email", fields, kKey).substr(4), true,
       State::Unreadable},
      {"sealed for the other channel", sealed_for("sms", fields, kKey), true, State::Unreadable},
      {"sealed under another key", sealed_for("email", fields, kOtherKey), true, State::Unreadable},
      {"the prefix and no Base64", "aes:not base64!", true, State::Unreadable},
      {"sealed text that is no object",
       "aes:" + crypto::seal(kKey, "[\"p\"]", crypto::notification_channel_associated_data("email"))
                    .value(),
       true, State::Unreadable},
      {"sealed and no key", sealed_for("email", fields, kKey), false, State::Unreadable},
      {"nothing stored and no key", std::nullopt, false, State::Absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves out only the cases without a key when the process has one; the others run in either
    // case.
    if (!c.keyed && process_has_key()) continue;
    store_secret("email", c.stored);
    NotificationRepository repository = c.keyed ? keyed_ : NotificationRepository(pool_);

    auto one = repository.get_channel("email");
    ASSERT_TRUE(one && *one) << (one ? "no row" : one.error().debug());
    EXPECT_EQ((*one)->secrets.state, c.state);
    // In the Absent and Unreadable cases the fields are an empty object, so the state is what
    // tells a caller whether there was a value that failed to open.
    EXPECT_EQ((*one)->secrets.fields, c.state == State::Opened ? fields : json::object());

    auto all = repository.list_channels();
    ASSERT_TRUE(all) << all.error().debug();
    // The email row keeps its place and its provider in the listing, so one value that does not
    // open costs the caller neither the row nor the list.
    EXPECT_EQ(all->front().channel, "email");
    EXPECT_EQ(all->front().secrets.state, c.state);
    EXPECT_EQ(all->front().provider, "smtp");
  }
}

TEST_F(NotificationChannelTest, EachRowOpensWithItsOwnChannelName) {
  // Both rows hold a value at the same time, each with a different member, so a listing that used
  // one channel's name for every row would fail on the other.
  store_secret("email", sealed_for("email", {{"password", "mail"}}, kKey));
  store_secret("sms", sealed_for("sms", {{"providerAuthToken", "token"}}, kKey));
  auto channels = keyed_.list_channels();
  ASSERT_TRUE(channels) << channels.error().debug();
  ASSERT_EQ(channels->size(), 2u);
  EXPECT_EQ((*channels)[0].secrets.fields, (json{{"password", "mail"}}));
  EXPECT_EQ((*channels)[1].secrets.fields, (json{{"providerAuthToken", "token"}}));

  // The same two values swapped between the rows open in neither.
  run("UPDATE notification_channel_configs SET secrets_enc = CASE channel "
      "WHEN 'email' THEN (SELECT secrets_enc FROM notification_channel_configs WHERE channel = "
      "'sms') ELSE (SELECT secrets_enc FROM notification_channel_configs WHERE channel = 'email') "
      "END");
  // Both subqueries read the rows as they were before the statement, so the single UPDATE really
  // exchanges the values. Each is still sealed under the right key, and the channel name alone
  // keeps it from opening.
  channels = keyed_.list_channels();
  ASSERT_TRUE(channels);
  EXPECT_EQ((*channels)[0].secrets.state, State::Unreadable);
  EXPECT_EQ((*channels)[1].secrets.state, State::Unreadable);
}

TEST_F(NotificationChannelTest, UpsertOverwritesEveryColumnButTheCreationTime) {
  // A real user is needed here, because the database refuses an updated_by that names none.
  const Uuid admin = add_user("channel-admin", true).id;
  // Both times are moved far into the past. A created_at that was kept can then be told from a new
  // one, and the new updated_at is later without the test having to wait for the clock.
  run("UPDATE notification_channel_configs SET created_at = '2020-01-01T00:00:00Z', "
      "updated_at = '2020-01-01T00:00:00Z' WHERE channel = 'email'");

  NotificationChannelUpsert upsert = email_upsert(ChannelSecretsChange::keep());
  upsert.updated_by = admin;
  auto stored = keyed_.upsert_channel(upsert, {});
  ASSERT_TRUE(stored) << stored.error().debug();
  EXPECT_EQ(stored->updated_by, admin);
  EXPECT_EQ(stored->created_at, parse_rfc3339("2020-01-01T00:00:00Z").value());
  EXPECT_GT(stored->updated_at, stored->created_at);
  // The settings object is replaced, not merged: the seeded keys are gone.
  EXPECT_EQ(stored->settings, upsert.settings);

  // No user given stores none, also over a stored one.
  upsert.updated_by.reset();
  stored = keyed_.upsert_channel(upsert, {});
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->updated_by.has_value());
  // The column is read directly as well, to show that NULL is stored and not merely left out of
  // the answer.
  EXPECT_EQ(scalar("SELECT updated_by FROM notification_channel_configs WHERE channel = 'email'"),
            "NULL");
}

TEST_F(NotificationChannelTest, RowsTheSchemaRefusesFailAsDatabaseErrors) {
  struct Case {
    std::string name;
    NotificationChannelUpsert upsert;
  };
  const std::vector<Case> cases = {
      {"a channel other than email or sms",
       NotificationChannelUpsert{.channel = "push", .provider = "fcm"}},
      {"an updated_by of no user",
       NotificationChannelUpsert{.channel = "sms", .provider = "twilio", .updated_by = Uuid::v4()}},
  };
  // The second case aims at the sms row, so that is the one whose text must come through
  // unchanged.
  const std::string before = row_text("sms");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = keyed_.upsert_channel(c.upsert, channel_activity());
    ASSERT_FALSE(stored);
    // Both refusals come back with the same kind and the same general message, so a caller cannot
    // tell the two causes apart by these.
    EXPECT_EQ(stored.error().kind(), ErrorKind::DatabaseError);
    EXPECT_EQ(stored.error().message(), "Database error occurred");
  }
  // Still the two seeded rows, so the unknown channel left none behind. The activities passed
  // along with the refused upserts are gone too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel_configs"), 2);
  EXPECT_EQ(row_text("sms"), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE entity_type = 'notification'"), 0);
}

// The activity is written after the change and before the commit: a failing activity takes the
// change with it, for both upserts.
TEST_F(NotificationChannelTest, TheActivityCommitsWithTheChangeOrNeither) {
  struct Case {
    std::string name;
    // Brings both upserts under one signature, so the same steps can run for each. The row a
    // successful upsert returns is dropped and only an error is passed on.
    std::function<Result<void>(std::optional<db::NewActivity>)> upsert;
    std::string stored;  // what the change leaves behind, read back
    std::string stored_sql;
  };
  // PostgreSQL writes booleans as t and f in text. Each change flips a seeded value: the email
  // channel goes from f to t, and the preference from t to f.
  const std::vector<Case> cases = {
      {"channel",
       [&](std::optional<db::NewActivity> activity) -> Result<void> {
         auto stored = keyed_.upsert_channel(
             email_upsert(ChannelSecretsChange::replace({{"password", "new"}})), activity);
         if (!stored) return fail(stored.error());
         return {};
       },
       "t", "SELECT enabled FROM notification_channel_configs WHERE channel = 'email'"},
      {"preference",
       [&](std::optional<db::NewActivity> activity) -> Result<void> {
         auto stored = keyed_.upsert_preference(
             db::NotificationPreferenceUpsert{.notification_type = "feature_created",
                                              .enabled = false},
             activity);
         if (!stored) return fail(stored.error());
         return {};
       },
       "f",
       "SELECT enabled FROM notification_preferences WHERE notification_type = "
       "'feature_created'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = scalar(c.stored_sql);
    // Read again for each case, because the channel case leaves a new sealed value behind that the
    // preference case then starts from.
    const std::string sealed_before = stored_secret("email");
    // If the seeded value already equalled the target, the checks below could not tell a rolled
    // back change from one that was kept.
    ASSERT_NE(before, c.stored);

    // Longer than the 50 characters the column holds.
    auto refused = c.upsert(channel_activity(std::string(60, 'x')));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::DatabaseError);
    EXPECT_EQ(scalar(c.stored_sql), before);
    // The channel case replaces the secret in the same upsert, so the sealed column has to roll
    // back together with the enabled flag.
    EXPECT_EQ(stored_secret("email"), sealed_before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE entity_type = 'notification'"), 0);

    auto written = c.upsert(channel_activity());
    ASSERT_TRUE(written) << written.error().debug();
    EXPECT_EQ(scalar(c.stored_sql), c.stored);
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE entity_type = 'notification' AND "
                    "activity_type = 'notification_channel_updated' AND entity_id = 'email' AND "
                    "description = 'Updated the email notification channel' AND "
                    "metadata = '{\"channel\": \"email\"}'::jsonb"),
              1);
    // Empties the log again, so the next count shows only whether an upsert without an activity
    // writes one, and the next case starts from zero.
    run("DELETE FROM activity_log WHERE entity_type = 'notification'");

    auto without = c.upsert(std::nullopt);
    ASSERT_TRUE(without) << without.error().debug();
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE entity_type = 'notification'"), 0);
  }
}

TEST_F(NotificationChannelTest, PreferencesAreSeededReadAndUpserted) {
  auto seeded = keyed_.list_preferences();
  ASSERT_TRUE(seeded) << seeded.error().debug();
  std::vector<std::string> types;
  for (const auto& preference : *seeded) {
    types.push_back(preference.notification_type);
    EXPECT_TRUE(preference.enabled && preference.email_enabled && !preference.sms_enabled)
        << preference.notification_type;
  }
  // The seven seeded types, answered in alphabetical order. The comparison covers the order as
  // well as the names.
  EXPECT_EQ(types, (std::vector<std::string>{"feature_created", "feature_deployed",
                                             "kill_switch_activated", "stage_change_approved",
                                             "stage_change_requested", "team_created",
                                             "user_added_to_team"}));

  // A type without a stored preference is a successful empty answer. Case counts here too:
  // team_created is seeded, yet Team_Created finds nothing.
  for (const std::string type :
       {"feature_rolled_back", "kill_switch_deactivated", "Team_Created"}) {
    auto missing = keyed_.get_preference(type);
    ASSERT_TRUE(missing) << missing.error().debug();
    EXPECT_FALSE(missing->has_value()) << type;
  }

  // This type is not seeded, so the upsert inserts. Email is off and SMS on, the reverse of the
  // seeded rows, so flags that were ignored in favour of such values would show.
  auto inserted = keyed_.upsert_preference({.notification_type = "feature_rolled_back",
                                            .enabled = true,
                                            .email_enabled = false,
                                            .sms_enabled = true},
                                           {});
  ASSERT_TRUE(inserted) << inserted.error().debug();
  EXPECT_EQ(inserted->notification_type, "feature_rolled_back");
  EXPECT_TRUE(inserted->enabled);
  EXPECT_FALSE(inserted->email_enabled);
  EXPECT_TRUE(inserted->sms_enabled);
  auto read = keyed_.get_preference("feature_rolled_back");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, *inserted);

  run("UPDATE notification_preferences SET created_at = '2020-01-01T00:00:00Z', "
      "updated_at = '2020-01-01T00:00:00Z' WHERE notification_type = 'feature_rolled_back'");
  // The second upsert of this type flips all three flags and must update the existing row. The
  // created_at set above stays, updated_at moves on, and the final count is 8: seven seeded rows
  // and this one.
  auto updated = keyed_.upsert_preference({.notification_type = "feature_rolled_back",
                                           .enabled = false,
                                           .email_enabled = true,
                                           .sms_enabled = false},
                                          {});
  ASSERT_TRUE(updated) << updated.error().debug();
  EXPECT_FALSE(updated->enabled);
  EXPECT_TRUE(updated->email_enabled);
  EXPECT_FALSE(updated->sms_enabled);
  EXPECT_EQ(updated->created_at, parse_rfc3339("2020-01-01T00:00:00Z").value());
  EXPECT_GT(updated->updated_at, updated->created_at);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_preferences"), 8);
}

// What the start-up sealing works with: every row locked in the caller's transaction, and the
// settings and sealed value of one row replaced there, committed or rolled back with it.
TEST_F(NotificationChannelTest, TransactionFormsLockAndRewriteTheSecretsOfARow) {
  // The || operator merges the password into the seeded settings, so the other members stay and
  // fromName can still be checked at the end. The row now holds its password in clear, with no
  // sealed value.
  run("UPDATE notification_channel_configs SET settings = settings || "
      "'{\"password\": \"legacy\"}'::jsonb, updated_at = '2020-01-01T00:00:00Z' "
      "WHERE channel = 'email'");
  store_secret("sms", sealed_for("sms", {{"providerAuthToken", "token"}}, kKey));
  const std::string sms_before = row_text("sms");

  // The rollback comes first, so the second round finds the same clear password and repeats every
  // check. In the reverse order the committed round would already have moved it out of the
  // settings.
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    // The transaction keeps its connection for the whole round, so the lock check further down,
    // which goes through the pool, runs outside it.
    auto tx = pool_->begin();
    ASSERT_TRUE(tx) << tx.error().debug();
    auto locked = db::lock_channels_in_tx(*tx, &kKey);
    ASSERT_TRUE(locked) << locked.error().debug();
    ASSERT_EQ(locked->size(), 2u);
    EXPECT_EQ((*locked)[0].settings.value("password", ""), "legacy");
    EXPECT_EQ((*locked)[1].secrets.fields, (json{{"providerAuthToken", "token"}}));

    // Another transaction cannot take the rows meanwhile.
    EXPECT_FALSE(
        pool_->exec("SELECT 1 FROM notification_channel_configs WHERE channel = 'sms' "
                    "FOR UPDATE NOWAIT"));

    // Starts from the settings read under the lock, so no other transaction can have changed them
    // before they are written back. Taking out the password and sealing it then happen in one
    // update, and neither can be stored without the other.
    json settings = (*locked)[0].settings;
    settings.erase("password");
    auto rewritten = db::update_channel_secrets_in_tx(
        *tx, "email", settings, ChannelSecretsChange::replace({{"password", "legacy"}}), &kKey);
    ASSERT_TRUE(rewritten && *rewritten) << (rewritten ? "no row" : rewritten.error().debug());
    EXPECT_EQ((*rewritten)->secrets.fields, (json{{"password", "legacy"}}));
    EXPECT_FALSE((*rewritten)->settings.contains("password"));
    // Only those two columns change.
    EXPECT_EQ((*rewritten)->updated_at, parse_rfc3339("2020-01-01T00:00:00Z").value());

    // Writes the sms row back with its own settings and an untouched secret. The comparison after
    // the loop shows the whole row as it was, updated_at included.
    auto kept = db::update_channel_secrets_in_tx(*tx, "sms", (*locked)[1].settings,
                                                 ChannelSecretsChange::keep(), &kKey);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->secrets.fields, (json{{"providerAuthToken", "token"}}));

    // No row carries this name, and the update says so with an empty optional; unlike the upsert,
    // it does not try to insert one. The transaction stays usable, as the commit after it shows.
    auto missing = db::update_channel_secrets_in_tx(*tx, "fax", json::object(),
                                                    ChannelSecretsChange::clear(), &kKey);
    ASSERT_TRUE(missing) << missing.error().debug();
    EXPECT_FALSE(missing->has_value());

    // Without a commit the transaction is rolled back when tx goes out of scope at the end of the
    // round. That also releases the row locks, which the second round has to take again.
    if (commit) {
      ASSERT_TRUE(tx->commit());
    }
  }
  auto email = keyed_.get_channel("email");
  ASSERT_TRUE(email && *email);
  EXPECT_FALSE((*email)->settings.contains("password"));
  EXPECT_EQ((*email)->settings.value("fromName", ""), "Quorvel Notifications");
  EXPECT_EQ((*email)->secrets.fields, (json{{"password", "legacy"}}));
  // The whole row is searched, since the password must be readable in no column, neither in the
  // settings nor beside the sealed value.
  EXPECT_EQ(row_text("email").find("legacy"), std::string::npos);
  EXPECT_EQ(row_text("sms"), sms_before);
}

TEST_F(NotificationChannelTest, TheLockedReadOfOneChannelAndTheTransactionUpserts) {
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  // The locked read compares names exactly as well: Email matches no row, which gives an empty
  // answer and leaves the transaction usable.
  auto none = db::lock_channel_in_tx(*tx, "Email", &kKey);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto locked = db::lock_channel_in_tx(*tx, "email", &kKey);
  ASSERT_TRUE(locked && *locked);
  EXPECT_EQ((*locked)->channel, "email");
  // NOWAIT turns a held lock into an immediate error. A plain FOR UPDATE would wait for a lock
  // that this very test holds, and so would never return.
  EXPECT_FALSE(
      pool_->exec("SELECT 1 FROM notification_channel_configs WHERE channel = 'email' "
                  "FOR UPDATE NOWAIT"));
  // Only the row asked for is locked, so the sms row can still be taken elsewhere. The form for
  // all channels, used in the test above, holds both.
  EXPECT_TRUE(
      pool_->exec("SELECT 1 FROM notification_channel_configs WHERE channel = 'sms' "
                  "FOR UPDATE NOWAIT"));

  // The transaction forms take the key as an argument instead of from a repository, and they leave
  // the commit to the caller.
  auto stored = db::upsert_channel_in_tx(
      *tx, email_upsert(ChannelSecretsChange::replace({{"password", "p"}})), channel_activity(),
      &kKey);
  ASSERT_TRUE(stored) << stored.error().debug();
  // Nothing is visible outside before the caller commits.
  EXPECT_EQ(stored_secret("email"), "NULL");
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE entity_type = 'notification'"), 0);
  auto preference = db::upsert_preference_in_tx(
      *tx, {.notification_type = "feature_rolled_back", .enabled = false},
      channel_activity("notification_preference_updated"));
  ASSERT_TRUE(preference) << preference.error().debug();
  // The count runs outside the transaction, so it still sees the seven seeded preferences although
  // the upsert has already succeeded inside.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_preferences"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE entity_type = 'notification'"), 0);
  // This one commit makes the sealed value, the eighth preference and both activities visible
  // together.
  ASSERT_TRUE(tx->commit());
  EXPECT_TRUE(stored_secret("email").starts_with("aes:"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_preferences"), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE entity_type = 'notification'"), 2);
}

}  // namespace
}  // namespace quorvel::notification_channel_test
