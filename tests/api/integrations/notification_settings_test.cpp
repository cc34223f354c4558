// The notification settings over HTTP: who may read and change them (and how a refusal is
// audited), how the two request bodies are read, and what the answers show, in their key order,
// never with a stored secret in them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/route.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/integrations/notification_catalogue.hpp"
#include "rest/integrations/notification.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::notification_settings_test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kSettings = "/api/v1/notifications/settings";
constexpr std::string_view kEmail = "/api/v1/notifications/channels/email";
constexpr std::string_view kSms = "/api/v1/notifications/channels/sms";
// A catalogue type that is on by default, with e-mail on and SMS off. The preference test starts
// from these values.
constexpr std::string_view kFeatureCreated = "/api/v1/notifications/preferences/feature_created";
constexpr std::string_view kPassword = "user-password-1";
// Distinctive enough that finding it anywhere in a body or in the activity log means the secret
// itself got out.
constexpr std::string_view kStoredPassword = "mailbox-pass-9f3k";
constexpr std::string_view kStoredToken = "sms-token-4q7w";
constexpr std::string_view kRefused = "Only system administrators can manage notification settings";

// The names in the order the answer must give them. They are compared as a list, so a moved key
// fails like a missing one.
const std::vector<std::string> kChannelKeys = {"channel",  "enabled",   "provider",
                                               "settings", "updatedBy", "updatedAt"};
const std::vector<std::string> kPreferenceKeys = {"notificationType", "label",    "description",
                                                  "recipientScope",   "enabled",  "emailEnabled",
                                                  "smsEnabled",       "updatedAt"};

// Takes ordered_json on purpose: the plain json type sorts its keys, and the check of their order
// would then prove nothing.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

ordered_json ordered(const HttpReply& reply) { return ordered_json::parse(reply.body); }

// A complete and valid change. The refusal cases each spoil one key of a fresh copy, so a refusal
// has a single cause.
json email_body() {
  return json{{"enabled", true},
              {"provider", "smtp"},
              {"settings",
               {{"host", "mail.example.org"},
                {"port", 465},
                {"secure", true},
                {"startTls", false},
                {"username", "robot"},
                {"fromEmail", "robot@example.org"},
                {"fromName", "Flags"},
                {"password", kStoredPassword}}}};
}

class NotificationSettingsApiTest : public ::testing::Test {
 protected:
  // admin_ is made from app_, so app_ has to stay declared before it.
  NotificationSettingsApiTest() : admin_(app_.admin_token()) {}

  std::string admin_id() {
    return app_.scalar("SELECT id FROM users WHERE username = 'admin'").value();
  }

  // Sends `text` as it is, with the given content type.
  HttpReply raw_put(std::string_view target, std::string_view token, std::string_view text,
                    std::string_view content_type = "application/json") {
    // The text goes out unparsed because app_.request takes a json value, which can hold neither
    // broken syntax nor the same key twice.
    Headers headers = bearer_header(token);
    headers.emplace_back("Content-Type", std::string(content_type));
    return app_.client().request("PUT", target, headers, text);
  }

  // The result is text, so counts are compared with "0" or "3". A null result becomes "<null>",
  // which no expected count equals.
  std::string count(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  // Counts a refusal only if its entity type, action and reason are all as expected, so a record
  // written with other details shows up as a missing one.
  std::string denials_of(std::string_view user_id) {
    return count(
        "SELECT count(*) FROM activity_log WHERE activity_type = 'policy_deny' AND actor_id = '" +
        std::string(user_id) +
        "' AND entity_type = 'notification' AND metadata->>'action' = 'manage_notifications' AND "
        "metadata->>'reason' = 'admin_access_required'");
  }
  // Counts refusals of anyone for anything, which catches records that denials_of would pass over
  // because of its conditions.
  std::string all_denials() {
    return count("SELECT count(*) FROM activity_log WHERE activity_type = 'policy_deny'");
  }

  // Every stored setting, to show that a refused call changed none of them.
  std::string stored_settings() {
    // Whole rows are compared, their update times included, so rewriting a row with the same
    // values and a new time would also be noticed. The ORDER BY keeps the text the same between
    // two reads. Both tables must hold rows, since json_agg over none is null and would make the
    // whole text null.
    return count(
        "SELECT (SELECT json_agg(c ORDER BY channel) FROM notification_channel_configs c)::text "
        "|| (SELECT json_agg(p ORDER BY notification_type) FROM notification_preferences p)::text");
  }

  // An administrator's PUT that is answered 400 with `error` and a message holding
  // `message_part`.
  struct Refusal {
    // The target is a full path, so one table can mix refusals caused by the path with refusals
    // caused by the body.
    std::string target;
    std::string text;
    std::string error;
    std::string message_part;
  };
  // Each refusal as it says, and no setting or activity written by any of them.
  void expect_refused(const std::vector<Refusal>& cases) {
    // Read once before the loop and compared once after it, so a difference means that one of the
    // cases wrote something, not which one.
    const std::string before = stored_settings();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target + " " + c.text);
      // Sent as the administrator, so a refusal comes from the path or the body and not from
      // missing rights.
      const auto reply = raw_put(c.target, admin_, c.text);
      EXPECT_EQ(reply.status, 400u) << reply.body;
      EXPECT_EQ(reply.json()["error"], c.error);
      // A part of the message is enough, so a case need not repeat the wording around it.
      EXPECT_NE(reply.json()["message"].get<std::string>().find(c.message_part), std::string::npos)
          << reply.body;
    }
    EXPECT_EQ(stored_settings(), before);
    // Covers the changes to channels and preferences, whose activity types start with this prefix.
    // Refusals of access are kept as policy_deny and are counted separately.
    EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE activity_type LIKE 'notification_%'"),
              "0");
  }

  TestApp app_;
  std::string admin_;
};

TEST_F(NotificationSettingsApiTest, NonAdministratorsAreRefusedOnEachRouteWithOneAuditRecord) {
  const std::string before = stored_settings();
  // The bodies are valid ones, so the caller's lack of rights is the only thing left to refuse.
  const struct {
    const char* method;
    std::string_view target;
    std::optional<json> body;
    const char* username;
  } routes[] = {
      {"GET", kSettings, std::nullopt, "reader"},
      {"PUT", kEmail, email_body(), "mailer"},
      {"PUT", kFeatureCreated, json{{"enabled", false}}, "switcher"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.target);
    // One person per route: repeated refusals of one person are audited once a minute.
    const auto user = app_.create_user(route.username, kPassword);
    const auto reply =
        app_.request(route.method, route.target, app_.token(route.username, kPassword), route.body);

    EXPECT_EQ(reply.status, 403u) << reply.body;
    // The whole body is compared, so the null code and details and the order of the keys are fixed
    // as well.
    EXPECT_EQ(reply.body,
              R"({"error":"forbidden","message":"Only system administrators can manage )"
              R"(notification settings","code":null,"details":null})");
    // The user was created for this route, so the count starts from zero and must be exactly one.
    EXPECT_EQ(denials_of(user.id.to_string()), "1");
  }
  EXPECT_EQ(stored_settings(), before);
  EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE activity_type LIKE 'notification_%'"),
            "0");

  // The administrator passes on all three and is never recorded as refused.
  EXPECT_EQ(app_.request("GET", kSettings, admin_).status, 200u);
  EXPECT_EQ(app_.request("PUT", kEmail, admin_, email_body()).status, 200u);
  EXPECT_EQ(app_.request("PUT", kFeatureCreated, admin_, json::object()).status, 200u);
  // Checked after three accepted requests: passing the check leaves no record for the
  // administrator.
  EXPECT_EQ(denials_of(admin_id()), "0");
  // One for each of the three refused users and none from anyone else.
  EXPECT_EQ(all_denials(), "3");
}

// The guard lets no request without a caller through; the check still refuses one, unrecorded.
TEST_F(NotificationSettingsApiTest, TheCheckWithoutACallerAnswers401AndRecordsNothing) {
  // The context is built by hand and the check called directly, because a request over HTTP
  // without a caller would be stopped before it got here.
  http::Request request;
  request.method = "GET";
  request.path = std::string(kSettings);
  http::RequestContext context(request, app_.state());
  const auto anonymous = rest::require_manage_notifications(context);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().status_code(), 401u);
  EXPECT_EQ(anonymous.error().message(), "User authentication not found");
  EXPECT_FALSE(anonymous.error().code());

  // An ordinary account, whose is_admin is set by hand below. The outcome must follow the caller
  // placed in the context, not what the users table says.
  const auto user = app_.create_user("direct", kPassword);
  for (const bool admin : {true, false}) {
    SCOPED_TRACE(admin);
    // The second round replaces the caller of the first, so the same context first passes and is
    // then refused.
    context.set_extension(
        logic::AuthenticatedUser{.user_id = user.id, .username = "direct", .is_admin = admin});
    const auto outcome = rest::require_manage_notifications(context);
    ASSERT_EQ(outcome.has_value(), admin);
    if (admin) {
      EXPECT_EQ(outcome->user_id, user.id);
    } else {
      EXPECT_EQ(outcome.error().status_code(), 403u);
      EXPECT_EQ(outcome.error().message(), kRefused);
    }
  }
  // The one record belongs to the round with is_admin false. The 401 without a caller added none.
  EXPECT_EQ(all_denials(), "1");
  EXPECT_EQ(denials_of(user.id.to_string()), "1");
}

TEST_F(NotificationSettingsApiTest, ABodyThatCannotBeReadIsRefusedBeforeTheCallerIsJudged) {
  // A user without the rights, who would get 403 and an audit record if the body were read after
  // the check. The 400 and the zero count below show the order.
  app_.create_user("outsider", kPassword);
  const auto token = app_.token("outsider", kPassword);
  const std::string before = stored_settings();
  // Four ways of being unreadable: broken syntax, a body cut short, a content type that is not
  // JSON, and valid JSON that lacks the required settings.
  const struct {
    std::string_view target;
    std::string_view text;
    std::string_view content_type;
  } cases[] = {
      {kEmail, "not json", "application/json"},
      {kFeatureCreated, "{\"enabled\": tru", "application/json"},
      {kFeatureCreated, "{}", "text/plain"},
      {kEmail, R"({"enabled": true, "provider": "smtp"})", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::string(c.text));
    const auto reply = raw_put(c.target, token, c.text, c.content_type);
    EXPECT_EQ(reply.status, 400u) << reply.body;
  }
  EXPECT_EQ(all_denials(), "0");
  EXPECT_EQ(stored_settings(), before);
}

TEST_F(NotificationSettingsApiTest, APreferenceChangesOnlyTheSwitchesGiven) {
  // No stored row: the catalogue's defaults apply and are what an empty change keeps.
  app_.execute("DELETE FROM notification_preferences");
  // The steps build on each other, each starting from what the one before stored. From on, on,
  // off, the first three change nothing, the fourth turns e-mail off, the array turns SMS on and
  // leaves its two nulls alone, and the last turns the type off. Reordering them would change the
  // expected values.
  const struct {
    const char* name;
    std::string text;
    // What must be answered and stored after the step, not what the step sends.
    bool enabled, email, sms;
  } steps[] = {
      {"an empty object", "{}", true, true, false},
      {"enabled null", R"({"enabled": null})", true, true, false},
      {"all three null", R"({"enabled": null, "emailEnabled": null, "smsEnabled": null})", true,
       true, false},
      {"e-mail off and a key the body does not know",
       R"({"emailEnabled": false, "channel": "sms", "enabled_": false})", true, false, false},
      {"the array form", "[null, null, true]", true, false, true},
      {"the type off", R"({"enabled": false})", false, false, true},
  };
  // Six changes are accepted, but only the last three alter a switch, and the activity count at
  // the end is therefore 3: an empty change is answered like any other and is not recorded.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto reply = raw_put(kFeatureCreated, admin_, step.text);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto answer = ordered(reply);
    EXPECT_EQ(keys_of(answer), kPreferenceKeys);
    EXPECT_EQ(answer["notificationType"], "feature_created");
    EXPECT_EQ(answer["label"], "Feature Created");
    EXPECT_EQ(answer["description"], "When a feature is created");
    EXPECT_EQ(answer["recipientScope"], "Team Admin");
    EXPECT_EQ(answer["enabled"], step.enabled);
    EXPECT_EQ(answer["emailEnabled"], step.email);
    EXPECT_EQ(answer["smsEnabled"], step.sms);
    // A time is expected even after the empty first change, so the row deleted above has been
    // stored again with the defaults.
    ASSERT_TRUE(answer["updatedAt"].is_string());
    EXPECT_TRUE(answer["updatedAt"].get<std::string>().ends_with("+00:00"));
    // Read from the table as well, so the answer cannot show a value that was not stored. The
    // three switches are joined into one text, such as "truefalsetrue" after the array step.
    EXPECT_EQ(count("SELECT enabled::text || email_enabled::text || sms_enabled::text FROM "
                    "notification_preferences WHERE notification_type = 'feature_created'"),
              std::string(step.enabled ? "true" : "false") + (step.email ? "true" : "false") +
                  (step.sms ? "true" : "false"));
  }
  // The caller is the actor of the change's activity.
  EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE activity_type = "
                  "'notification_preference_updated' AND actor_id = '" +
                  admin_id() + "'"),
            "3");
}

TEST_F(NotificationSettingsApiTest, PreferenceRefusalsChangeNothing) {
  // The error code is the same throughout, so the message part shows which rule refused. The body
  // with `enabled` twice must be refused, not settled by taking the last value. The array form
  // needs exactly three elements, so both two and four are refused.
  const std::vector<Refusal> cases = {
      // The path is passed on as it came: no case folding, no trimming.
      {"/api/v1/notifications/preferences/Feature_Created", "{}", "invalid_input",
       "Unsupported notification type"},
      {"/api/v1/notifications/preferences/unknown_type", R"({"enabled": true})", "invalid_input",
       "Unsupported notification type"},
      {std::string(kFeatureCreated), R"({"enabled": false, "enabled": true})", "invalid_input",
       "duplicate field `enabled`"},
      {std::string(kFeatureCreated), R"({"smsEnabled": "yes"})", "invalid_input", "boolean"},
      {std::string(kFeatureCreated), "[true, false]", "invalid_input",
       "struct UpdateNotificationPreferenceRequest with 3 elements"},
      {std::string(kFeatureCreated), "[true, false, true, false]", "invalid_input",
       "invalid length 4"},
      {std::string(kFeatureCreated), "true", "invalid_input",
       "struct UpdateNotificationPreferenceRequest"},
  };
  expect_refused(cases);
}

TEST_F(NotificationSettingsApiTest, ChannelRefusalsChangeNothing) {
  // Works on a fresh body each time and returns text, so the cases cannot affect one another.
  const auto without = [](std::string_view key) {
    json body = email_body();
    body.erase(std::string(key));
    return body.dump();
  };
  // Replaces an existing key with a value that may be of the wrong type, such as null for the
  // provider or an array for the settings.
  const auto with = [](std::string_view key, json value) {
    json body = email_body();
    body[std::string(key)] = std::move(value);
    return body.dump();
  };
  // The first cases fail while the body is read, the later ones in the logic. The blank provider
  // is refused because email_body() has the channel enabled; the next test stores an empty
  // provider on a disabled channel.
  const std::vector<Refusal> cases = {
      {std::string(kEmail), without("settings"), "invalid_input", "missing field `settings`"},
      {std::string(kEmail), without("enabled"), "invalid_input", "missing field `enabled`"},
      {std::string(kEmail), with("provider", nullptr), "invalid_input", "expected a string"},
      {std::string(kEmail), with("enabled", nullptr), "invalid_input", "expected a boolean"},
      {std::string(kEmail),
       R"({"enabled": true, "provider": "smtp", "settings": {}, "provider": "x"})", "invalid_input",
       "duplicate field `provider`"},
      {std::string(kEmail), R"([true, "smtp"])", "invalid_input",
       "struct UpdateNotificationChannelConfigRequest with 3 elements"},
      {std::string(kEmail), "42", "invalid_input", "struct UpdateNotificationChannelConfigRequest"},
      // What the logic refuses, with its own messages.
      {"/api/v1/notifications/channels/fax", email_body().dump(), "invalid_input",
       "channel must be either 'email' or 'sms'"},
      {std::string(kEmail), with("provider", "  "), "invalid_input",
       "provider is required when channel is enabled"},
      {std::string(kEmail), with("provider", std::string(100000, 'p')), "invalid_input",
       "provider must be at most 64 characters"},
      {std::string(kEmail), with("settings", json::array()), "invalid_input",
       "settings must be a JSON object"},
  };
  // These bodies carry a password and an enabled switch, so a change applied before its check
  // would show in the stored settings.
  expect_refused(cases);
}

TEST_F(NotificationSettingsApiTest, AChannelAnswerShowsWhetherASecretIsSetButNeverTheSecret) {
  const auto email = app_.request("PUT", kEmail, admin_, email_body());
  ASSERT_EQ(email.status, 200u) << email.body;
  // Disabled, so the empty provider is accepted. The token is still stored, and the answer reports
  // it as set.
  const auto sms = app_.request("PUT", kSms, admin_,
                                json{{"enabled", false},
                                     {"provider", ""},
                                     {"settings",
                                      {{"providerAccountSid", "AC123"},
                                       {"fromNumber", "+15550001111"},
                                       {"providerAuthToken", kStoredToken}}}});
  ASSERT_EQ(sms.status, 200u) << sms.body;

  const auto answer = ordered(email);
  EXPECT_EQ(keys_of(answer), kChannelKeys);
  EXPECT_EQ(answer["channel"], "email");
  EXPECT_EQ(answer["enabled"], true);
  EXPECT_EQ(answer["provider"], "smtp");
  // The settings come back in alphabetical order, not in the order they were sent, and passwordSet
  // appears where the password itself would have been.
  EXPECT_EQ(keys_of(answer["settings"]),
            (std::vector<std::string>{"fromEmail", "fromName", "host", "passwordSet", "port",
                                      "secure", "startTls", "username"}));
  EXPECT_EQ(answer["settings"]["passwordSet"], true);
  EXPECT_EQ(answer["settings"]["port"], 465);
  EXPECT_EQ(answer["updatedBy"], admin_id());
  EXPECT_TRUE(answer["updatedAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(ordered(sms)["provider"], "");
  EXPECT_EQ(keys_of(ordered(sms)["settings"]),
            (std::vector<std::string>{"fromNumber", "providerAccountSid", "providerAuthTokenSet"}));
  EXPECT_EQ(ordered(sms)["settings"]["providerAuthTokenSet"], true);

  // A change that leaves the password out keeps it; the array form reads like the object.
  json kept = email_body()["settings"];
  // Leaving the key out is the case under test: the stored password must survive a change that
  // does not mention it.
  kept.erase("password");
  kept["fromName"] = "Flag Robot";
  // The array form gives enabled, provider and settings by position, in that order.
  const auto again = raw_put(kEmail, admin_, json::array({false, "smtp", kept}).dump());
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(ordered(again)["enabled"], false);
  EXPECT_EQ(ordered(again)["settings"]["fromName"], "Flag Robot");
  // Still true although this request carried no password, so the stored one was not wiped.
  EXPECT_EQ(ordered(again)["settings"]["passwordSet"], true);

  // The list is checked too, since reading the stored settings back is another way a secret could
  // get into an answer.
  const auto listed = app_.request("GET", kSettings, admin_);
  ASSERT_EQ(listed.status, 200u);
  // The names are searched with their quotation marks, so "passwordSet" and "providerAuthTokenSet"
  // do not match while a key holding the secret would.
  for (const auto* body : {&email.body, &sms.body, &again.body, &listed.body}) {
    EXPECT_EQ(body->find(kStoredPassword), std::string::npos) << *body;
    EXPECT_EQ(body->find(kStoredToken), std::string::npos) << *body;
    EXPECT_EQ(body->find("\"password\""), std::string::npos) << *body;
    EXPECT_EQ(body->find("\"providerAuthToken\""), std::string::npos) << *body;
  }
  // Nor in what the changes recorded.
  EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE metadata::text LIKE '%" +
                  std::string(kStoredPassword) + "%' OR metadata::text LIKE '%" +
                  std::string(kStoredToken) + "%'"),
            "0");
}

TEST_F(NotificationSettingsApiTest, TheSettingsListBothChannelsAndEveryCatalogueType) {
  // Two types keep a stored row, at times that need no, and three, fractional digits.
  app_.execute(
      "DELETE FROM notification_preferences WHERE notification_type NOT IN ('team_created', "
      "'kill_switch_activated')");
  // E-mail is set to off here so that the stored row differs from the type's default, and the
  // answer can be seen to come from the row.
  app_.execute(
      "UPDATE notification_preferences SET updated_at = '2026-03-04 05:06:07+00', email_enabled "
      "= false WHERE notification_type = 'team_created'");
  app_.execute(
      "UPDATE notification_preferences SET updated_at = '2026-03-04 05:06:07.25+00' WHERE "
      "notification_type = 'kill_switch_activated'");
  app_.execute(
      "UPDATE notification_channel_configs SET updated_at = '2026-01-02 03:04:05.000001+00' "
      "WHERE channel = 'sms'");

  const auto reply = app_.request("GET", kSettings, admin_);

  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const auto answer = ordered(reply);
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"channels", "preferences"}));
  // Stops the test if a channel is missing, since the lines below read both by index.
  ASSERT_EQ(answer["channels"].size(), 2u);
  EXPECT_EQ(answer["channels"][0]["channel"], "email");
  EXPECT_EQ(answer["channels"][1]["channel"], "sms");
  for (const auto& channel : answer["channels"]) EXPECT_EQ(keys_of(channel), kChannelKeys);
  // Six fractional digits are kept here. Further down, a whole second is shown with none and .25
  // is padded to .250, so the answer uses as many groups of three as the time needs.
  EXPECT_EQ(answer["channels"][1]["updatedAt"], "2026-01-02T03:04:05.000001+00:00");
  // The row comes from the seed, and the UPDATE above changed only its time, so no user stands
  // behind it.
  EXPECT_EQ(answer["channels"][1]["updatedBy"], nullptr);
  // The seeded placeholders, without their secrets.
  EXPECT_EQ(answer["channels"][0]["settings"]["passwordSet"], false);
  EXPECT_EQ(answer["channels"][1]["settings"]["providerAuthTokenSet"], false);

  const auto& preferences = answer["preferences"];
  // The sizes must match before the loop reads both lists by the same index. Comparing entry by
  // entry also fixes the order of the answer as the catalogue's.
  ASSERT_EQ(preferences.size(), logic::kNotificationCatalogue.size());
  for (std::size_t i = 0; i < preferences.size(); ++i) {
    const auto& entry = logic::kNotificationCatalogue[i];
    SCOPED_TRACE(entry.key);
    EXPECT_EQ(keys_of(preferences[i]), kPreferenceKeys);
    EXPECT_EQ(preferences[i]["notificationType"], entry.key);
    EXPECT_EQ(preferences[i]["label"], entry.title);
    EXPECT_EQ(preferences[i]["recipientScope"], entry.audience);
    // These are the two rows that the DELETE above left in place.
    const bool stored = entry.key == "team_created" || entry.key == "kill_switch_activated";
    // A null time is how the answer shows that a type has no stored row and its values are the
    // defaults.
    EXPECT_EQ(preferences[i]["updatedAt"].is_null(), !stored);
    // Stored rows are left out because they may differ from the defaults, as team_created does
    // with its e-mail switch.
    if (!stored) {
      EXPECT_EQ(preferences[i]["enabled"], entry.default_enabled);
      EXPECT_EQ(preferences[i]["emailEnabled"], entry.default_email_enabled);
      EXPECT_EQ(preferences[i]["smsEnabled"], entry.default_sms_enabled);
    }
  }
  // Positions 5 and 7 are those of team_created and kill_switch_activated in the catalogue. An
  // entry added before them moves both indexes.
  EXPECT_EQ(preferences[5]["updatedAt"], "2026-03-04T05:06:07+00:00");
  EXPECT_EQ(preferences[5]["emailEnabled"], false);
  EXPECT_EQ(preferences[7]["updatedAt"], "2026-03-04T05:06:07.250+00:00");
}

TEST_F(NotificationSettingsApiTest, OtherMethodsOnThePathsAreNotTheseRoutes) {
  const std::string before = stored_settings();
  // For each path these are methods it does not serve, although each path does serve another one.
  const struct {
    const char* method;
    std::string_view target;
  } cases[] = {
      {"POST", kSettings},      {"PUT", kSettings},         {"GET", kEmail},
      {"POST", kEmail},         {"PATCH", kEmail},          {"DELETE", kFeatureCreated},
      {"GET", kFeatureCreated}, {"PATCH", kFeatureCreated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    // Sent as the administrator, so the 404 cannot come from missing rights. A method that is not
    // served is answered as an unknown path, not with 405.
    const auto reply = app_.request(c.method, c.target, admin_, json::object());
    EXPECT_EQ(reply.status, 404u) << reply.body;
  }
  // PUT and DELETE are among the methods tried, so the stored settings are compared as well as the
  // status.
  EXPECT_EQ(stored_settings(), before);
}

}  // namespace
}  // namespace quorvel::testing::notification_settings_test
