#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/base64.hpp"
#include "crypto/hash.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::auth_login_test {
namespace {

constexpr std::string_view kAuthTarget = "cindral_backend::rest::auth";
constexpr std::string_view kPassword = "correct-horse-1";

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// One Base64url part of a compact token, parsed with its member order kept.
nlohmann::ordered_json token_part(const std::string& token, int index) {
  std::size_t begin = 0;
  for (int i = 0; i < index; ++i) begin = token.find('.', begin) + 1;
  const auto end = token.find('.', begin);
  auto decoded = crypto::base64url_decode(token.substr(begin, end - begin));
  if (!decoded) throw std::runtime_error("token part is not Base64url");
  return nlohmann::ordered_json::parse(*decoded);
}

std::size_t warnings_at(const LogCapture& logs, std::string_view message) {
  std::size_t n = 0;
  for (const auto& record : logs.records()) {
    if (record.level == spdlog::level::warn && record.target == kAuthTarget &&
        record.message == message) {
      ++n;
    }
  }
  return n;
}

std::string failed_line(std::string_view quoted_name) {
  return "failed password login for user " + std::string(quoted_name) + " from 127.0.0.1";
}

TEST(AuthLoginTest, AnswersTheSessionWithAnHs256TokenAndRecordsTheLogin) {
  TestApp app;
  const auto alice = app.create_user("alice", kPassword);

  const auto reply = app.login_reply("alice", kPassword);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const auto body = nlohmann::ordered_json::parse(reply.body);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"user", "token", "isTemporary", "refreshToken",
                                                     "expiresIn"}));
  EXPECT_EQ(body["expiresIn"], 1800);
  EXPECT_EQ(body["isTemporary"], false);
  EXPECT_EQ(body["user"]["id"], alice.id.to_string());
  EXPECT_EQ(body["user"]["username"], "alice");
  EXPECT_TRUE(body["user"]["lastLogin"].is_string());
  EXPECT_EQ(body["user"]["identities"], nlohmann::ordered_json::array());
  const auto refresh_token = body["refreshToken"].get<std::string>();
  EXPECT_EQ(refresh_token.size(), 43u);

  const auto token = body["token"].get<std::string>();
  const auto header = token_part(token, 0);
  EXPECT_EQ(keys_of(header), (std::vector<std::string>{"typ", "alg", "kid"}));
  EXPECT_EQ(header["typ"], "JWT");
  EXPECT_EQ(header["alg"], "HS256");
  EXPECT_EQ(header["kid"], app.scalar("SELECT id::text FROM jwt_secrets WHERE is_active"));

  const auto claims = token_part(token, 1);
  EXPECT_EQ(keys_of(claims),
            (std::vector<std::string>{"sub", "username", "is_admin", "roles", "exp", "iat", "jti",
                                      "token_type", "team_id", "scopes", "iss", "aud"}));
  EXPECT_EQ(claims["sub"], alice.id.to_string());
  EXPECT_EQ(claims["username"], "alice");
  EXPECT_EQ(claims["is_admin"], false);
  EXPECT_EQ(claims["roles"], nlohmann::ordered_json::array());
  const auto lifetime = claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>();
  EXPECT_GE(lifetime, 1799);
  EXPECT_LE(lifetime, 1800);
  EXPECT_EQ(claims["jti"].get<std::string>().size(), 36u);
  EXPECT_EQ(claims["token_type"], "user");
  EXPECT_TRUE(claims["team_id"].is_null());
  EXPECT_EQ(claims["scopes"], nlohmann::ordered_json::array());
  EXPECT_EQ(claims["iss"], "quorvel");
  EXPECT_EQ(claims["aud"], "quorvel-api");

  // Both tokens are on record by digest only, in one new family of the user.
  EXPECT_EQ(
      app.scalar("SELECT count(*) FROM jwt_tokens WHERE token_hash = '" +
                 crypto::sha256_hex(token) + "' AND user_id = '" + alice.id.to_string() + "'"),
      "1");
  EXPECT_EQ(app.scalar("SELECT count(*) FROM refresh_tokens WHERE token_hash = '" +
                       crypto::sha256_hex(refresh_token) + "' AND user_id = '" +
                       alice.id.to_string() + "'"),
            "1");
  const auto metadata = nlohmann::json::parse(*app.scalar(
      "SELECT metadata::text FROM activity_log WHERE activity_type = 'user_logged_in' AND "
      "entity_id = '" +
      alice.id.to_string() + "'"));
  EXPECT_EQ(metadata, (nlohmann::json{{"method", "password"}, {"address", "127.0.0.1"}}));
}

TEST(AuthLoginTest, ATemporaryPasswordSignsInAndSaysSo) {
  TestApp app;
  app.create_user("temp", kPassword, /*is_admin=*/false, /*is_temporary_password=*/true);
  const auto body = app.login("temp", kPassword);
  EXPECT_EQ(body["isTemporary"], true);
  EXPECT_EQ(body["user"]["isTemporaryPassword"], true);
}

TEST(AuthLoginTest, ExpiresInStopsAtTheSessionDeadline) {
  // A session of one day and tokens of two days: the token ends with the session.
  TestApp app(TestAppOptions{.configure = [](config::Config& config) {
    config.auth.session_max_age_days = 1;
    config.auth.access_token_ttl_minutes = 2 * 24 * 60;
  }});
  app.create_user("alice", kPassword);
  const auto expires_in = app.login("alice", kPassword)["expiresIn"].get<std::int64_t>();
  EXPECT_GE(expires_in, 86399);
  EXPECT_LE(expires_in, 86400);
}

TEST(AuthLoginTest, RefusedPasswordLoginsAreLoggedAndLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::string username;
    std::string password;
    bool disable = false;
    unsigned status;
    std::string error;
    std::string message;
  };
  const std::vector<Case> cases{
      {"wrong password", "bob", "wrong-password", false, 401, "unauthorized",
       "Invalid username or password"},
      {"unknown user", "nobody", std::string(kPassword), false, 401, "unauthorized",
       "Invalid username or password"},
      {"disabled, right password", "bob", std::string(kPassword), true, 401, "account_disabled",
       "Account is disabled"},
      {"disabled, wrong password", "bob", "wrong-password", true, 401, "unauthorized",
       "Invalid username or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp app;
    const auto bob = app.create_user("bob", kPassword);
    if (c.disable) {
      app.execute("UPDATE users SET enabled = FALSE WHERE id = '" + bob.id.to_string() + "'");
    }
    LogCapture logs;
    const auto reply = app.login_reply(c.username, c.password);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json()["error"], c.error);
    EXPECT_EQ(reply.json()["message"], c.message);
    EXPECT_EQ(warnings_at(logs, failed_line("\"" + c.username + "\"")), 1u);
    EXPECT_EQ(app.scalar("SELECT count(*) FROM jwt_tokens"), "0");
    EXPECT_EQ(app.scalar("SELECT count(*) FROM refresh_tokens"), "0");
    EXPECT_EQ(app.scalar("SELECT count(*) FROM activity_log WHERE activity_type = "
                         "'user_logged_in'"),
              "0");
    EXPECT_EQ(app.scalar("SELECT last_login FROM users WHERE username = 'bob'"), std::nullopt);
  }
}

// Failures that are the server's own are not the caller's invalid input.
TEST(AuthLoginTest, ServerSideFailuresAnswerTheGeneric500AndIssueNothing) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"no active signing secret", "UPDATE jwt_secrets SET is_active = FALSE"},
      {"unreadable signing secret", "UPDATE jwt_secrets SET secret = 'aes:not-sealed'"},
      {"unreadable password hash", "UPDATE users SET password_hash = 'not-a-phc-string'"},
  };
  for (const auto& [name, breakage] : cases) {
    SCOPED_TRACE(name);
    TestApp app;
    app.create_user("alice", kPassword);
    app.execute(breakage);
    const auto reply = app.login_reply("alice", kPassword);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json()["error"], "internal");
    EXPECT_EQ(reply.json()["message"], "Internal server error");
    EXPECT_EQ(app.scalar("SELECT count(*) FROM jwt_tokens"), "0");
  }
}

TEST(AuthLoginTest, LogsLongAndUnusualUserNamesQuotedAndCut) {
  TestApp app;
  LogCapture logs;
  const std::string long_name(300, 'a');
  EXPECT_EQ(app.login_reply(long_name, kPassword).status, 401);
  EXPECT_EQ(
      warnings_at(logs, failed_line("\"" + std::string(100, 'a') + "\" (cut, 300 bytes in all)")),
      1u);

  // Exactly 100 characters are not cut; characters count, not bytes.
  const std::string hundred_umlauts = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA4";
    return s;
  }();
  EXPECT_EQ(app.login_reply(hundred_umlauts, kPassword).status, 401);
  EXPECT_EQ(warnings_at(logs, failed_line("\"" + hundred_umlauts + "\"")), 1u);
  EXPECT_EQ(app.login_reply(hundred_umlauts + "\xC3\xA4", kPassword).status, 401);
  EXPECT_EQ(warnings_at(logs, failed_line("\"" + hundred_umlauts + "\" (cut, 202 bytes in all)")),
            1u);

  EXPECT_EQ(app.login_reply("ev\"il\\\nname", kPassword).status, 401);
  EXPECT_EQ(warnings_at(logs, failed_line(R"("ev\"il\\\nname")")), 1u);
}

TEST(AuthLoginTest, MalformedBodiesAreRefusedBeforeAnyCheck) {
  TestApp app;
  app.create_user("alice", kPassword);
  const std::vector<nlohmann::json> bodies{
      {{"username", "alice"}},
      {{"password", std::string(kPassword)}},
      {{"username", 5}, {"password", std::string(kPassword)}},
      nlohmann::json::array(),
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.dump());
    const auto reply = app.request("POST", "/api/v1/auth/login", std::nullopt, body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json()["error"], "invalid_input");
  }
  // Other keys are ignored.
  EXPECT_EQ(app.request("POST", "/api/v1/auth/login", std::nullopt,
                        nlohmann::json{
                            {"username", "alice"}, {"password", std::string(kPassword)}, {"x", 1}})
                .status,
            200);
}

TEST(AuthLoginTest, TheLoginQuotaRefusesEvenTheRightPasswordWithoutCheckingIt) {
  TestApp app(TestAppOptions{
      .configure = [](config::Config& config) { config.auth.login_per_minute = 2; }});
  app.create_user("alice", kPassword);
  EXPECT_EQ(app.login_reply("alice", kPassword).status, 200);
  EXPECT_EQ(app.login_reply("alice", "wrong-password").status, 401);

  LogCapture logs;
  auto refused = app.login_reply("alice", kPassword);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.json()["error"], "rate_limited");
  EXPECT_EQ(refused.json()["message"], "Too many requests");
  ASSERT_TRUE(refused.header("Retry-After"));
  EXPECT_GE(std::stoll(*refused.header("Retry-After")), 1);

  // A wrong password is not looked at either: no failed-login line.
  refused = app.login_reply("alice", "wrong-password");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(warnings_at(logs, failed_line("\"alice\"")), 0u);
  EXPECT_EQ(app.scalar("SELECT count(*) FROM jwt_tokens"), "1");
}

// A login over the quota is refused on its head: the client has sent no byte of the body it
// announced, and a server waiting for it would not answer at all.
TEST(AuthLoginTest, ALoginOverTheQuotaIsRefusedBeforeItsBodyIsRead) {
  TestApp app(TestAppOptions{
      .configure = [](config::Config& config) { config.auth.login_per_minute = 1; }});
  app.create_user("alice", kPassword);
  EXPECT_EQ(app.login_reply("alice", kPassword).status, 200);

  auto client = app.client();
  const auto replies = client.raw(
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000\r\n\r\n");
  ASSERT_TRUE(replies.has_value()) << replies.error();
  ASSERT_EQ(replies->size(), 1u);
  const auto& refused = replies->front();
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.json()["error"], "rate_limited");
  EXPECT_TRUE(refused.header("Retry-After").has_value());
  EXPECT_FALSE(refused.keep_alive);  // the unread body must not be taken for a request
  EXPECT_EQ(app.scalar("SELECT count(*) FROM jwt_tokens"), "1");
}

// Sign-in bodies are small by nature; a large one is refused unread, the quota untouched.
TEST(AuthLoginTest, ALargeBodyIsRefusedWithoutCountingAgainstTheQuota) {
  TestApp app(TestAppOptions{
      .configure = [](config::Config& config) { config.auth.login_per_minute = 1; }});
  app.create_user("alice", kPassword);
  const auto large = app.request(
      "POST", "/api/v1/auth/login", std::nullopt,
      nlohmann::json{{"username", std::string(20 * 1024, 'u')}, {"password", kPassword}});
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.json()["error"], "payload_too_large");
  EXPECT_EQ(app.login_reply("alice", kPassword).status, 200);
}

// While SSO is enforced only an administrator whose right was not granted through SSO signs in
// with a password, and every other refusal reads the same, whether the password was right or
// not.
TEST(AuthLoginTest, SsoEnforcementLetsOnlyBreakGlassAdministratorsIn) {
  struct Case {
    std::string name;
    bool is_admin;
    std::optional<std::string> admin_source;  // nullopt: NULL
    bool disabled;
    bool right_password;
    bool signs_in;
  };
  const std::vector<Case> cases{
      {"user, right password", false, std::nullopt, false, true, false},
      {"user, wrong password", false, std::nullopt, false, false, false},
      {"disabled user, right password", false, std::nullopt, true, true, false},
      {"admin of source NULL", true, std::nullopt, false, true, true},
      {"admin of source manual", true, "manual", false, true, true},
      {"admin of source sso", true, "sso", false, true, false},
      {"manual admin, wrong password", true, "manual", false, false, false},
      {"disabled manual admin", true, "manual", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp app;
    const auto carol = app.create_user("carol", kPassword, c.is_admin);
    const std::string where = " WHERE id = '" + carol.id.to_string() + "'";
    app.execute("UPDATE users SET admin_source = " +
                (c.admin_source ? "'" + *c.admin_source + "'" : std::string("NULL")) + where);
    if (c.disabled) app.execute("UPDATE users SET enabled = FALSE" + where);
    app.execute("UPDATE sso_settings SET enforce_sso = TRUE");

    LogCapture logs;
    const auto reply = app.login_reply("carol", c.right_password ? kPassword : "wrong-password");
    if (c.signs_in) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(reply.json()["user"]["username"], "carol");
      continue;
    }
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_EQ(reply.json()["error"], "sso_required");
    EXPECT_EQ(reply.json()["message"], "Sign in with single sign-on");
    EXPECT_EQ(app.scalar("SELECT count(*) FROM jwt_tokens"), "0");
    const bool password_refused = !c.right_password || c.disabled;
    EXPECT_EQ(warnings_at(logs, failed_line("\"carol\"")), password_refused ? 1u : 0u);
  }
}

TEST(AuthLoginTest, AnUnknownUserIsToldToUseSsoWhileItIsEnforced) {
  TestApp app;
  app.execute("UPDATE sso_settings SET enforce_sso = TRUE");
  const auto reply = app.login_reply("nobody", kPassword);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.json()["error"], "sso_required");

  // A missing settings row means enforcement is off.
  app.execute("DELETE FROM sso_settings");
  EXPECT_EQ(app.login_reply("nobody", kPassword).status, 401);
}

}  // namespace
}  // namespace quorvel::testing::auth_login_test
