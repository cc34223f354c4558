/*
 * Exercises the JWT secret routes over HTTP: listing, rotation by POST, and deactivating
 * everything at once. Each test starts its own TestApp, signs in for a token, sends requests, then
 * checks the reply against the database rows, the activity log and, where a change is made, the
 * captured log lines. Much depends on the order of steps: ids, previews and counts must be read
 * before the request that changes them, and a token is tied to whichever secret was active when it
 * was issued. Time is moved by back-dating rows with SQL, not by waiting.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/time.hpp"
#include "crypto/hash.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/identity/jwt_secret.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::jwt_secrets_test {
namespace {

constexpr std::string_view kSecrets = "/api/v1/auth/jwt-secrets";
constexpr std::string_view kDeactivateAll = "/api/v1/auth/jwt-secrets/deactivate-all";
constexpr std::string_view kTxTarget = "cindral_backend::logic::jwt_secret_tx";
constexpr std::string_view kPassword = "user-password-1";

// ordered_json keeps keys in the order they were parsed, so comparing this vector checks the field
// order of a reply as well as its set of fields. A missing, extra or moved field fails the
// comparison.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

std::string active_secret_id(TestApp& app) {
  return app.scalar("SELECT id FROM jwt_secrets WHERE is_active").value_or("<none>");
}

// Recomputes the preview independently of the reply: the prefix "sha256:" and the first 12 hex
// digits of the value's hash, 19 characters in total. It describes the secret active at the time
// of the call, so a caller interested in the old secret must call it before rotating.
std::string active_preview(TestApp& app) {
  const auto active = app.state().jwt_secrets->get_active_secret();
  if (!active) throw std::runtime_error("no active secret");
  return "sha256:" + crypto::sha256_hex(active->value).substr(0, 12);
}

// Level, target and the whole message must match in a single record. A count that is off by one
// inside the message therefore makes this false.
bool logged(const LogCapture& logs, spdlog::level::level_enum level, std::string_view message) {
  for (const auto& record : logs.records()) {
    if (record.level == level && record.target == kTxTarget && record.message == message) {
      return true;
    }
  }
  return false;
}

TEST(JwtSecretAdministrationTest, NonAdministratorIsRefusedOnEveryRouteAndAudited) {
  TestApp app;
  const std::string before = active_secret_id(app);
  const struct {
    const char* method;
    std::string_view target;
    const char* username;
  } routes[] = {
      {"GET", kSecrets, "lister"},
      {"POST", kSecrets, "rotator"},
      {"POST", kDeactivateAll, "revoker"},
  };
  for (const auto& route : routes) {
    // One person per route: repeated refusals of one person are audited once a minute.
    const auto user = app.create_user(route.username, kPassword);
    const auto token = app.token(route.username, kPassword);

    const auto reply = app.request(route.method, route.target, token);

    EXPECT_EQ(reply.status, 403) << route.target << ": " << reply.body;
    EXPECT_EQ(reply.json()["error"], "forbidden") << route.target;
    EXPECT_EQ(reply.json()["message"], "Admin access required") << route.target;
    // Filtering on the actor's id keeps the passes of the loop apart: each user makes one refused
    // request, so exactly one row is expected although earlier passes have left rows of their own.
    const std::string audited =
        "SELECT count(*) FROM activity_log WHERE activity_type = 'policy_deny' AND actor_id = '" +
        user.id.to_string() +
        "' AND entity_type = 'jwt_secret' AND metadata->>'action' = 'manage_jwt_secrets' AND "
        "metadata->>'reason' = 'admin_access_required'";
    EXPECT_EQ(app.scalar(audited), "1") << route.target;
    // The refused caller's own session goes on.
    EXPECT_EQ(app.request("GET", "/api/v1/users/" + user.id.to_string(), token).status, 200);
  }
  EXPECT_EQ(active_secret_id(app), before);
  EXPECT_EQ(app.scalar("SELECT count(*) FROM jwt_secrets"), "1");
  EXPECT_EQ(app.scalar("SELECT count(*) FROM jwt_tokens WHERE is_revoked"), "0");
  // The pattern covers both jwt_secret_generated and jwt_secrets_deactivated, so neither change
  // was recorded. The refusals themselves are stored as policy_deny and do not count here.
  EXPECT_EQ(app.scalar("SELECT count(*) FROM activity_log WHERE activity_type LIKE 'jwt_secret%'"),
            "0");
}

TEST(JwtSecretAdministrationTest, ListingShowsEverySecretNewestFirstWithoutItsValue) {
  TestApp app;
  const auto token = app.admin_token();
  const std::string first = active_secret_id(app);
  const std::string first_preview = active_preview(app);
  const auto value = app.state().jwt_secrets->get_active_secret_value().value();
  ASSERT_EQ(app.request("POST", kSecrets, token).status, 201);
  // A value sealed under a key the server no longer has, or otherwise altered, cannot be opened.
  app.execute("UPDATE jwt_secrets SET created_at = created_at - interval '1 day' WHERE id = '" +
              first + "'");

  const auto reply = app.request("GET", kSecrets, token);

  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const auto list = nlohmann::ordered_json::parse(reply.body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], active_secret_id(app));
  EXPECT_EQ(list[0]["isActive"], true);
  EXPECT_EQ(list[1]["id"], first);
  EXPECT_EQ(list[1]["isActive"], false);
  EXPECT_EQ(keys_of(list[1]), (std::vector<std::string>{"id", "isActive", "createdAt", "createdBy",
                                                        "expiresAt", "secretPreview"}));
  EXPECT_EQ(list[1]["createdBy"], nullptr);  // made at start-up
  EXPECT_EQ(list[1]["expiresAt"], nullptr);
  EXPECT_EQ(list[1]["secretPreview"], first_preview);
  const auto created_at = parse_rfc3339(list[1]["createdAt"].get<std::string>());
  ASSERT_TRUE(created_at.has_value());
  // Compares whole microseconds, the resolution PostgreSQL stores: a fraction of .123456 s must
  // survive in the reply, and one cut to .123 would fail.
  EXPECT_EQ(std::to_string(to_unix_micros(*created_at)),
            app.scalar("SELECT (EXTRACT(EPOCH FROM created_at) * 1000000)::bigint FROM "
                       "jwt_secrets WHERE id = '" +
                       first + "'"));
  EXPECT_TRUE(list[1]["createdAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(reply.body.find(value), std::string::npos);

  // Keeps the "aes:" prefix but replaces what follows, so the row still looks sealed yet cannot be
  // opened. The listing must still answer, marking only this row as unavailable.
  app.execute(
      "UPDATE jwt_secrets SET secret = 'aes:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' "
      "WHERE id = '" +
      first + "'");
  // Signed by the new secret: the old token's secret can no longer be opened either.
  const auto altered = app.request("GET", kSecrets, app.admin_token()).json();
  EXPECT_EQ(altered[1]["secretPreview"], "unavailable");
  EXPECT_NE(altered[0]["secretPreview"], "unavailable");
}

TEST(JwtSecretAdministrationTest, RotationKeepsOldTokensForTheGraceOnly) {
  TestApp app;
  LogCapture logs;
  const auto admin_id = app.scalar("SELECT id FROM users WHERE username = 'admin'").value();
  const auto old_token = app.admin_token();
  const std::string previous = active_secret_id(app);

  const auto reply = app.request("POST", kSecrets, old_token);

  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const auto body = nlohmann::ordered_json::parse(reply.body);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"id", "isActive", "createdAt", "createdBy",
                                                     "expiresAt", "secretPreview"}));
  const std::string fresh = body["id"];
  EXPECT_EQ(active_secret_id(app), fresh);
  EXPECT_EQ(body["isActive"], true);
  EXPECT_EQ(body["createdBy"], admin_id);
  EXPECT_EQ(body["expiresAt"], nullptr);
  EXPECT_EQ(body["secretPreview"], active_preview(app));
  EXPECT_EQ(app.request("GET", kSecrets, old_token).json()[0]["secretPreview"],
            body["secretPreview"]);
  // The stored column holds the sealed form, not the plain value. PostgreSQL's boolean arrives as
  // the text "t".
  EXPECT_EQ(app.scalar("SELECT secret LIKE 'aes:%' FROM jwt_secrets WHERE id = '" + fresh + "'"),
            "t");
  // Rotation sets only deactivated_at. A filled revoked_at would mean the secret was cut off at
  // once, as deactivate-all does, and the old token would lose its grace.
  EXPECT_EQ(app.scalar("SELECT deactivated_at IS NOT NULL AND revoked_at IS NULL FROM jwt_secrets "
                       "WHERE id = '" +
                       previous + "'"),
            "t");
  EXPECT_TRUE(logged(logs, spdlog::level::info, "Generated new JWT secret by user: " + admin_id));
  // Comparing metadata as a whole with jsonb equality ignores key order but rejects extra keys, so
  // the row must hold exactly these two ids.
  EXPECT_EQ(app.scalar("SELECT count(*) FROM activity_log WHERE activity_type = "
                       "'jwt_secret_generated' AND entity_type = 'jwt_secret' AND entity_id = '" +
                       fresh + "' AND actor_id = '" + admin_id +
                       "' AND actor_name = 'admin' AND description = 'Generated a new JWT signing "
                       "secret' AND metadata = jsonb_build_object('secret_id', '" +
                       fresh + "', 'previous_secret_id', '" + previous + "')"),
            "1");

  // Inside the grace the token signed by the previous secret still works, and new logins are
  // signed by the new one.
  EXPECT_EQ(app.request("GET", kSecrets, old_token).status, 200);
  const auto new_token = app.admin_token();
  const auto grace = app.config().auth.access_token_ttl_minutes;
  // Puts the deactivation one minute beyond the access token lifetime: with a lifetime of 15
  // minutes, 16 minutes ago. The old token must then fail while the new one, signed by the active
  // secret, is unaffected.
  app.execute("UPDATE jwt_secrets SET deactivated_at = now() - interval '" +
              std::to_string(grace + 1) + " minutes' WHERE id = '" + previous + "'");
  EXPECT_EQ(app.request("GET", kSecrets, old_token).status, 401);
  EXPECT_EQ(app.request("GET", kSecrets, new_token).status, 200);
}

TEST(JwtSecretAdministrationTest, RotationWithoutAnActiveSecretRecordsNoPrevious) {
  TestApp app;
  const auto token = app.admin_token();
  // Deactivated just now: the token it signed is still inside its grace.
  app.execute("UPDATE jwt_secrets SET is_active = false, deactivated_at = now()");

  const auto reply = app.request("POST", kSecrets, token);

  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(active_secret_id(app), reply.json()["id"]);
  // The -> operator returns a JSON null as the text "null", while a missing key would give SQL
  // NULL. The check thus proves that the key is present and explicitly null; ->> could not tell
  // the two apart.
  EXPECT_EQ(app.scalar("SELECT metadata->'previous_secret_id' FROM activity_log WHERE "
                       "activity_type = 'jwt_secret_generated'"),
            "null");
}

TEST(JwtSecretAdministrationTest, DeactivateAllEndsEverySessionAndSignInWorksAgainAtOnce) {
  TestApp app;
  const auto admin_id = app.scalar("SELECT id FROM users WHERE username = 'admin'").value();
  app.create_user("dana", kPassword);
  const auto dana_token = app.token("dana", kPassword);
  // This token and dana's are signed by the start-up secret, whereas the admin token taken after
  // the rotation is signed by its successor. The request below must end sessions under both.
  const auto old_admin_token = app.admin_token();
  // A secret rotated out a moment ago is still inside its grace.
  ASSERT_EQ(app.request("POST", kSecrets, old_admin_token).status, 201);
  const auto rotated_out_at =
      app.scalar("SELECT deactivated_at FROM jwt_secrets WHERE NOT is_active").value();
  const auto token = app.admin_token();
  // Counted after the last sign-in and just before the request, because every sign-in adds tokens.
  // The secrets number 2 here, the rotated-out one included, and the log line must report both as
  // revoked.
  const auto secrets = app.scalar("SELECT count(*) FROM jwt_secrets").value();
  const auto access = app.scalar("SELECT count(*) FROM jwt_tokens WHERE NOT is_revoked").value();
  const auto refresh =
      app.scalar("SELECT count(*) FROM refresh_tokens WHERE revoked_at IS NULL").value();
  // Subscribed before the request so that the event published while handling it is not missed. It
  // is read after the reply, without waiting.
  auto revocations = app.state().channels.session_revocations.subscribe();
  LogCapture logs;

  const auto reply = app.request("POST", kDeactivateAll, token);

  ASSERT_EQ(reply.status, 204) << reply.body;
  EXPECT_TRUE(reply.body.empty());
  EXPECT_TRUE(logged(logs, spdlog::level::warn,
                     "Deactivated all JWT secrets: revoked " + secrets + " secret(s), " + access +
                         " access token(s), " + refresh + " refresh token(s)"));
  // The counts are compared field by field because this metadata also carries new_secret_id, whose
  // value is not known until later.
  EXPECT_EQ(app.scalar("SELECT count(*) FROM activity_log WHERE activity_type = "
                       "'jwt_secrets_deactivated' AND entity_type = 'jwt_secret' AND entity_id = "
                       "'all' AND actor_id = '" +
                       admin_id +
                       "' AND actor_name = 'admin' AND description = 'Deactivated "
                       "every JWT signing secret and revoked " +
                       access + " access token(s) and " + refresh +
                       " refresh token(s)' AND (metadata->>'revoked_secrets')::int = " + secrets +
                       " AND (metadata->>'revoked_access_tokens')::int = " + access +
                       " AND (metadata->>'revoked_refresh_tokens')::int = " + refresh),
            "1");
  const auto event = revocations.try_recv();
  // Must be an ASSERT: std::get below throws if the variant holds anything other than a
  // revocation.
  ASSERT_TRUE(std::holds_alternative<logic::SessionRevocation>(event));
  EXPECT_EQ(std::get<logic::SessionRevocation>(event), logic::SessionRevocation::all_sessions());

  // Every session is over, the caller's own included; the rotated-out secret stopped verifying
  // at once and kept its deactivation time.
  EXPECT_EQ(app.request("GET", kSecrets, token).status, 401);
  EXPECT_EQ(app.request("GET", kSecrets, old_admin_token).status, 401);
  EXPECT_EQ(app.request("GET", "/api/v1/users", dana_token).status, 401);
  EXPECT_EQ(app.scalar("SELECT count(*) FROM jwt_tokens WHERE NOT is_revoked"), "0");
  EXPECT_EQ(app.scalar("SELECT count(*) FROM refresh_tokens WHERE revoked_at IS NULL"), "0");
  // Of three rows, the two older ones are revoked and only the replacement made by the request is
  // not.
  EXPECT_EQ(app.scalar("SELECT count(*) FROM jwt_secrets WHERE revoked_at IS NULL"), "1");
  // The earliest deactivation belongs to the secret rotated out during setup, as the other was
  // deactivated later, by the request. Equal text shows that its time was not overwritten.
  EXPECT_EQ(app.scalar("SELECT deactivated_at FROM jwt_secrets WHERE deactivated_at IS NOT NULL "
                       "ORDER BY deactivated_at LIMIT 1"),
            rotated_out_at);

  // A fresh secret signs at once, made by the caller and recorded with the deactivation.
  const auto fresh = active_secret_id(app);
  EXPECT_EQ(app.scalar("SELECT created_by FROM jwt_secrets WHERE id = '" + fresh + "'"), admin_id);
  EXPECT_EQ(app.scalar("SELECT metadata->>'new_secret_id' FROM activity_log WHERE activity_type = "
                       "'jwt_secrets_deactivated'"),
            fresh);
  // Signing in has to come after the zero counts above, since it adds unrevoked tokens. Both
  // accounts get in with their old passwords: only sessions were ended.
  const auto signed_in = app.admin_token();
  EXPECT_EQ(app.request("GET", kSecrets, signed_in).status, 200);
  EXPECT_EQ(app.request("GET", "/api/v1/users", app.token("dana", kPassword)).status, 200);
}

}  // namespace
}  // namespace quorvel::testing::jwt_secrets_test
