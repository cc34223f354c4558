/*
 * Exercises the login of a command-line tool through a browser. Authorize hands out a device code
 * and a user code, a signed-in user approves or denies by the user code, and the tool polls with
 * the device code until a session is released. A login starts as pending, becomes approved or
 * denied, and an approval that is picked up becomes consumed. Tests find the row by its user code
 * and rewrite its times instead of waiting. Derived fixtures change the configuration, make
 * inserts fail through a trigger, or call the approve handler directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/hash.hpp"
#include "http/route.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/identity/device_login.hpp"
#include "rest/identity/device_auth.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::device_login_test {
namespace {

constexpr std::string_view kAlicePassword = "alice-password-1";

// The device code is the tool's credential for polling; the user code is what a person types, and
// the key by which the helpers below find the row.
struct StartedLogin {
  std::string device_code;
  std::string user_code;
};

class DeviceLoginTest : public ::testing::Test {
 protected:
  // Takes options so that a derived fixture can change the configuration before the application is
  // built.
  explicit DeviceLoginTest(TestAppOptions options = {}) : app_(std::move(options)) {}

  HttpReply authorize() { return app_.request("POST", "/api/v1/auth/device/authorize"); }

  // Checks with EXPECT because an ASSERT cannot be used in a function that returns a value. On a
  // failed reply the missing key makes at() throw, which ends the test.
  StartedLogin start() {
    const HttpReply reply = authorize();
    EXPECT_EQ(reply.status, 200u) << reply.body;
    const auto body = reply.json();
    return {body.at("deviceCode").get<std::string>(), body.at("userCode").get<std::string>()};
  }

  // Sent without a bearer token, as the tool has no session yet.
  HttpReply poll(std::string_view device_code) {
    return app_.request("POST", "/api/v1/auth/device/token", std::nullopt,
                        nlohmann::json{{"deviceCode", device_code}});
  }

  // With approve set to false the same request denies the login.
  HttpReply approve(std::string_view token, std::string_view user_code, bool approve = true) {
    return app_.request("POST", "/api/v1/auth/device/approve", token,
                        nlohmann::json{{"userCode", user_code}, {"approve", approve}});
  }

  // A signed-in user and the access token of that session.
  std::string alice_token() {
    // Alice is created on the first call and reused later. Until then alice_ is empty, so a test
    // has to call this, directly or through approved_login(), before it reads her id.
    if (!alice_) alice_ = app_.create_user("alice", kAlicePassword);
    return app_.token("alice", kAlicePassword);
  }

  // The cast lets columns of different types be compared as strings, and a NULL is turned into the
  // text "NULL", which the tests compare against.
  std::string login_column(std::string_view column, std::string_view user_code) {
    return app_
        .scalar("SELECT " + std::string(column) +
                "::text FROM cli_device_authorizations WHERE user_code = '" +
                std::string(user_code) + "'")
        .value_or("NULL");
  }

  // The assignment is raw SQL and may set several columns at once, as the expiry test does with
  // status and expires_at.
  void set_login(std::string_view assignment, std::string_view user_code) {
    app_.execute("UPDATE cli_device_authorizations SET " + std::string(assignment) +
                 " WHERE user_code = '" + std::string(user_code) + "'");
  }

  // The device grant's refusals: 400 invalid_input with the refusal code.
  static void expect_refusal(const HttpReply& reply, std::string_view code) {
    // The transparent comparator allows a lookup by string_view. The expected code has to be one
    // of these four keys, because the result of the lookup is used directly.
    static const std::map<std::string, std::string, std::less<>> kMessages = {
        {"authorization_pending", "waiting for approval in the browser"},
        {"slow_down", "polling too fast; add 5 seconds to the interval"},
        {"access_denied", "the login was denied"},
        {"expired_token", "device code expired, already used or unknown"},
    };
    // Ends this helper only; the calling test carries on with its next line.
    ASSERT_EQ(reply.status, 400u) << reply.body;
    const auto body = reply.json();
    EXPECT_EQ(body.at("error"), "invalid_input");
    EXPECT_EQ(body.at("code"), code);
    EXPECT_EQ(body.at("message"), kMessages.find(code)->second);
    EXPECT_TRUE(body.at("details").is_null());
  }

  // An approved login whose tool has not polled for it yet.
  StartedLogin approved_login() {
    // Signs alice in as a side effect, so alice_ is set once this returns.
    const StartedLogin login = start();
    const HttpReply reply = approve(alice_token(), login.user_code);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return login;
  }

  TestApp app_;
  std::optional<logic::User> alice_;
};

// --- authorize ------------------------------------------------------------------------------

class DeviceAuthorizeTest : public DeviceLoginTest {
 protected:
  DeviceAuthorizeTest()
      : DeviceLoginTest(TestAppOptions{.configure = [](config::Config& config) {
          // Both verification addresses in the reply are built on this origin, so the tests can
          // compare them in full.
          config.allowed_origin = "https://ui.example.com";
        }}) {}
};

TEST_F(DeviceAuthorizeTest, StartsAPendingLoginStoredByDigest) {
  // Taken first to show at the end that starting a login writes no activity; the approval or
  // denial does that later.
  const auto activities_before = app_.scalar("SELECT COUNT(*) FROM activity_log");
  const HttpReply reply = authorize();
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto body = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceCode", "userCode", "verificationUri",
                                            "verificationUriComplete", "expiresIn", "interval"}));

  const std::string device_code = body.at("deviceCode");
  const std::string user_code = body.at("userCode");
  EXPECT_EQ(device_code.size(), 43u);
  // A code that comes back unchanged is already in the normal form, so the text shown to the user
  // equals the text stored.
  EXPECT_EQ(logic::normalize_user_code(user_code), user_code);
  EXPECT_EQ(body.at("verificationUri"), "https://ui.example.com/device");
  EXPECT_EQ(body.at("verificationUriComplete"), "https://ui.example.com/device?code=" + user_code);
  EXPECT_EQ(body.at("expiresIn"), 600);
  EXPECT_EQ(body.at("interval"), 5);

  // Only the digest is kept, beside the very user code the tool was told.
  EXPECT_EQ(login_column("device_code_hash", user_code), crypto::sha256_hex(device_code));
  EXPECT_EQ(login_column("status", user_code), "pending");
  EXPECT_EQ(login_column("interval_secs", user_code), "5");
  EXPECT_EQ(
      app_.scalar("SELECT COUNT(*) FROM cli_device_authorizations WHERE device_code_hash = '" +
                  crypto::sha256_hex(device_code) + "'"),
      "1");
  // Allows 30 seconds either way around the 600, to leave room for the time between the insert and
  // this query.
  EXPECT_EQ(app_.scalar("SELECT abs(extract(epoch FROM expires_at - now()) - 600) < 30 "
                        "FROM cli_device_authorizations WHERE user_code = '" +
                        user_code + "'"),
            "t");
  EXPECT_EQ(app_.scalar("SELECT COUNT(*) FROM activity_log"), activities_before);
}

TEST_F(DeviceAuthorizeTest, EveryLoginGetsItsOwnCodes) {
  const StartedLogin first = start();
  const StartedLogin second = start();
  EXPECT_NE(first.device_code, second.device_code);
  EXPECT_NE(first.user_code, second.user_code);
}

TEST_F(DeviceAuthorizeTest, IgnoresWhateverBodyComes) {
  // Neither the content type nor the text matters, since the endpoint takes no input.
  const HttpReply reply = app_.client().request(
      "POST", "/api/v1/auth/device/authorize", {{"Content-Type", "text/plain"}}, "not json at all");
  EXPECT_EQ(reply.status, 200u) << reply.body;
}

// Collisions of the random user code cannot be provoked by chance, so a trigger refuses the
// first `count` inserts the way a taken code would be refused (or with another failure).
class DeviceAuthorizeCollisionTest : public DeviceLoginTest {
 protected:
  // A sequence does the counting because a failed insert does not undo nextval, whereas a counter
  // in a table would be rolled back. With count 4, draws 1 to 4 raise and the fifth lets the row
  // through. The sqlstate is a PL/pgSQL condition name, and the default makes the refusal look
  // like a taken code.
  void refuse_inserts(int count, std::string_view sqlstate = "unique_violation") {
    app_.execute("CREATE SEQUENCE refused_inserts");
    app_.execute(
        "CREATE FUNCTION refuse_insert() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF nextval('refused_inserts') <= " +
        std::to_string(count) + " THEN RAISE " + std::string(sqlstate) +
        " USING MESSAGE = 'refused for the test'; END IF; RETURN NEW; END $$");
    app_.execute(
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON cli_device_authorizations "
        "FOR EACH ROW EXECUTE FUNCTION refuse_insert()");
  }
  // The last number drawn equals the count of inserts tried. A sequence not yet used also reads 1,
  // so this is meaningful only after an insert was attempted.
  std::string attempts() { return app_.scalar("SELECT last_value FROM refused_inserts").value(); }
};

TEST_F(DeviceAuthorizeCollisionTest, ATakenUserCodeIsDrawnAgain) {
  // Four refusals and a fifth insert that succeeds: the largest number of collisions a login
  // survives.
  refuse_inserts(4);
  const HttpReply reply = authorize();
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(attempts(), "5");
  const std::string user_code = reply.json().at("userCode");
  // The answer must carry the code of the attempt that was stored, not one of those refused.
  EXPECT_EQ(app_.scalar("SELECT user_code FROM cli_device_authorizations"), user_code);
  // The device code in the reply has to belong to the same stored row as the user code.
  EXPECT_EQ(login_column("device_code_hash", user_code),
            crypto::sha256_hex(reply.json().at("deviceCode").get<std::string>()));
}

TEST_F(DeviceAuthorizeCollisionTest, FiveCollisionsLeaveNoFreeUserCode) {
  // One refusal more than in the test above uses up the last attempt.
  refuse_inserts(5);
  const HttpReply reply = authorize();
  ASSERT_EQ(reply.status, 500u) << reply.body;
  EXPECT_EQ(reply.json().at("error"), "internal");
  EXPECT_EQ(reply.json().at("message"), "no free user code");
  EXPECT_TRUE(reply.json().at("code").is_null());
  // There is no sixth draw.
  EXPECT_EQ(attempts(), "5");
  EXPECT_EQ(app_.scalar("SELECT COUNT(*) FROM cli_device_authorizations"), "0");
}

TEST_F(DeviceAuthorizeCollisionTest, OtherFailuresAreNotRetried) {
  // A different condition than a taken code, so drawing another code would not help and the first
  // failure is final.
  refuse_inserts(1, "check_violation");
  LogCapture logs;
  const HttpReply reply = authorize();
  ASSERT_EQ(reply.status, 500u) << reply.body;
  EXPECT_EQ(reply.json().at("message"), "Internal server error");
  EXPECT_EQ(attempts(), "1");
  // The failure is logged once, with its cause.
  std::size_t logged = 0;
  // Searched by the trigger's own message, which reaches the log while the client gets the general
  // text.
  for (const auto& record : logs.records()) {
    if (record.level == spdlog::level::err &&
        record.message.find("refused for the test") != std::string::npos) {
      ++logged;
    }
  }
  EXPECT_EQ(logged, 1u);
}

// --- polling ----------------------------------------------------------------------------------

TEST_F(DeviceLoginTest, PendingLoginsAskTheToolToWaitAndNotToHurry) {
  const StartedLogin login = start();
  // The first poll is never too fast, however soon it comes.
  expect_refusal(poll(login.device_code), "authorization_pending");
  // The first poll leaves its time in the row, and the next one is measured against it.
  EXPECT_NE(login_column("last_polled_at", login.user_code), "NULL");

  // Follows at once, well within the interval of 5 seconds.
  expect_refusal(poll(login.device_code), "slow_down");

  struct Case {
    const char* since_last_poll;
    const char* answer;
  };
  const Case cases[] = {
      // A second short of the interval: room for a slow machine between this write and the poll.
      {"4 seconds", "slow_down"},
      {"5 seconds", "authorization_pending"},
      {"1 minute", "authorization_pending"},
  };
  // Moves the last poll back instead of sleeping. At "5 seconds" the full interval has passed when
  // the poll is handled, so the tool is no longer too fast.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since_last_poll);
    set_login("last_polled_at = now() - interval '" + std::string(c.since_last_poll) + "'",
              login.user_code);
    expect_refusal(poll(login.device_code), c.answer);
    // Every poll of a pending login, too fast or not, becomes the latest one.
    EXPECT_EQ(app_.scalar("SELECT last_polled_at > now() - interval '4 seconds' FROM "
                          "cli_device_authorizations WHERE user_code = '" +
                          login.user_code + "'"),
              "t");
  }
  // The stored interval stays at 5 even after slow_down; adding the 5 seconds is left to the tool.
  EXPECT_EQ(login_column("interval_secs", login.user_code), "5");
}

TEST_F(DeviceLoginTest, UnknownOrExpiredDeviceCodesAreExpired) {
  // An unknown and an empty code get the same answer as an expired one, so the reply does not say
  // whether a code ever existed.
  expect_refusal(poll("no-such-device-code"), "expired_token");
  expect_refusal(poll(""), "expired_token");

  const StartedLogin login = start();
  // Expiry is tested before the status, whatever the status.
  for (const char* status : {"pending", "denied", "approved"}) {
    SCOPED_TRACE(status);
    set_login("status = '" + std::string(status) + "', expires_at = now()", login.user_code);
    expect_refusal(poll(login.device_code), "expired_token");
  }
  // A poll that finds the login expired does not record its time, unlike a poll of a pending one.
  EXPECT_EQ(login_column("last_polled_at", login.user_code), "NULL");
}

TEST_F(DeviceLoginTest, MalformedTokenRequestsAreRefusedByTheFrame) {
  // The key is spelled differently from deviceCode, so the required field is missing. This refusal
  // concerns the form of the body and comes before any login is looked up.
  const HttpReply missing = app_.request("POST", "/api/v1/auth/device/token", std::nullopt,
                                         nlohmann::json{{"device_code", "x"}});
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.json().at("error"), "invalid_input");
  const HttpReply wrong_type = app_.request("POST", "/api/v1/auth/device/token", std::nullopt,
                                            nlohmann::json{{"deviceCode", 5}});
  EXPECT_EQ(wrong_type.status, 400u);
}

// --- the whole flow ---------------------------------------------------------------------------

TEST_F(DeviceLoginTest, AnApprovedLoginReleasesOneSessionThatContinuesTheApprovingOne) {
  const StartedLogin login = start();
  expect_refusal(poll(login.device_code), "authorization_pending");

  // Kept in a variable because its digest and its session start are compared further down.
  const std::string approver_token = alice_token();
  const HttpReply approved = approve(approver_token, login.user_code);
  ASSERT_EQ(approved.status, 200u) << approved.body;
  EXPECT_EQ(approved.json(), nlohmann::json({{"status", "approved"}}));
  EXPECT_EQ(login_column("user_id", login.user_code), alice_->id.to_string());
  // The approval remembers which access token gave it; revoking that token later voids the
  // approval.
  EXPECT_EQ(login_column("approver_token_hash", login.user_code),
            crypto::sha256_hex(approver_token));

  // Comes right after the poll above, yet is not told to slow down: the pace applies to pending
  // logins.
  const HttpReply released = poll(login.device_code);
  ASSERT_EQ(released.status, 200u) << released.body;
  const auto body = nlohmann::ordered_json::parse(released.body);
  // The order of the keys is checked too, hence the ordered parse.
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "token", "isTemporary", "refreshToken",
                                            "expiresIn"}));
  EXPECT_EQ(body.at("user").at("username"), "alice");
  EXPECT_EQ(body.at("isTemporary"), false);
  const std::string cli_token = body.at("token");
  EXPECT_NE(cli_token, approver_token);
  EXPECT_EQ(login_column("status", login.user_code), "consumed");

  // The tool's session carries the start of the approving session, not a fresh one.
  EXPECT_EQ(app_.scalar("SELECT (SELECT session_started_at FROM jwt_tokens WHERE token_hash = '" +
                        crypto::sha256_hex(cli_token) +
                        "') = (SELECT session_started_at FROM jwt_tokens WHERE token_hash = '" +
                        crypto::sha256_hex(approver_token) + "')"),
            "t");
  // Alice's own sign-in wrote an activity of this type as well, so the newest one is taken to get
  // the tool's login.
  EXPECT_EQ(app_.scalar("SELECT metadata->>'method' FROM activity_log WHERE activity_type = "
                        "'user_logged_in' ORDER BY created_at DESC LIMIT 1"),
            "device");
  EXPECT_EQ(app_.scalar("SELECT metadata->>'address' FROM activity_log WHERE activity_type = "
                        "'user_logged_in' ORDER BY created_at DESC LIMIT 1"),
            "127.0.0.1");

  // Single use: the approval is spent.
  expect_refusal(poll(login.device_code), "expired_token");
  expect_refusal(poll(login.device_code), "expired_token");
}

TEST_F(DeviceLoginTest, ApprovalIsRecordedAsAnActivityOfTheApprover) {
  const StartedLogin login = start();
  ASSERT_EQ(approve(alice_token(), login.user_code).status, 200u);
  // Joins the columns so that one comparison covers them all. concat_ws skips a NULL together with
  // its separator, so a missing value would show up as a mismatch. Alice is both the entity and
  // the actor.
  EXPECT_EQ(app_.scalar("SELECT concat_ws('|', entity_type, entity_id, actor_id, actor_name, "
                        "description, metadata::text) FROM activity_log WHERE activity_type = "
                        "'cli_login_approved'"),
            "user|" + alice_->id.to_string() + "|" + alice_->id.to_string() + "|alice|" +
                "alice approved a CLI login (" + login.user_code + ")|{\"userCode\": \"" +
                login.user_code + "\"}");
}

TEST_F(DeviceLoginTest, ADeniedLoginIsDeniedOnEveryPollUntilItExpires) {
  const StartedLogin login = start();
  const HttpReply denied = approve(alice_token(), login.user_code, false);
  ASSERT_EQ(denied.status, 200u) << denied.body;
  EXPECT_EQ(denied.json(), nlohmann::json({{"status", "denied"}}));
  EXPECT_EQ(login_column("status", login.user_code), "denied");
  EXPECT_EQ(login_column("user_id", login.user_code), alice_->id.to_string());
  // A denial records who decided and the start of their session, just as an approval does.
  EXPECT_NE(login_column("approver_session_started_at", login.user_code), "NULL");
  EXPECT_EQ(app_.scalar("SELECT description FROM activity_log WHERE activity_type = "
                        "'cli_login_denied'"),
            "alice denied a CLI login (" + login.user_code + ")");

  // Two polls in a row are both answered with the denial rather than slow_down, and neither
  // records its time.
  expect_refusal(poll(login.device_code), "access_denied");
  expect_refusal(poll(login.device_code), "access_denied");
  EXPECT_EQ(login_column("last_polled_at", login.user_code), "NULL");
  // Once the time is up, the expiry takes precedence over the denial.
  set_login("expires_at = now()", login.user_code);
  expect_refusal(poll(login.device_code), "expired_token");
}

// Approvals that no longer hold release nothing, and the login is not given back.
TEST_F(DeviceLoginTest, ApprovalsThatNoLongerHoldAreExpired) {
  struct Case {
    const char* name;
    std::string change;  // SQL run after the approval; {user} and {code} are filled in
    const char* status_after;
  };
  // A revoked approving token is noticed before the approval is taken, so that login stays
  // approved. In the other three cases the login is already consumed when the poll is refused, and
  // it stays that way.
  const Case cases[] = {
      {"approving token revoked",
       "UPDATE jwt_tokens SET is_revoked = TRUE, revoked_at = now() WHERE user_id = '{user}'",
       "approved"},
      {"approving user disabled", "UPDATE users SET enabled = FALSE WHERE id = '{user}'",
       "consumed"},
      {"approving session past its maximum age",
       "UPDATE cli_device_authorizations SET approver_session_started_at = now() - interval "
       "'31 days' WHERE user_code = '{code}'",
       "consumed"},
      {"approval from before the session column",
       "UPDATE cli_device_authorizations SET approver_session_started_at = NULL WHERE user_code "
       "= '{code}'",
       "consumed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StartedLogin login = approved_login();
    std::string sql = c.change;
    // Fills in the first occurrence of each marker, which is enough since no statement holds the
    // same one twice.
    for (auto [key, value] : {std::pair<std::string, std::string>{"{user}", alice_->id.to_string()},
                              {"{code}", login.user_code}}) {
      if (auto at = sql.find(key); at != std::string::npos) sql.replace(at, key.size(), value);
    }
    app_.execute(sql);

    expect_refusal(poll(login.device_code), "expired_token");
    EXPECT_EQ(login_column("status", login.user_code), c.status_after);
    // The second poll shows that the refusal lasts, whichever of the two states the login was left
    // in.
    expect_refusal(poll(login.device_code), "expired_token");
    // Undoes the case that disables alice, so that she can sign in and approve in the next pass.
    app_.execute("UPDATE users SET enabled = TRUE");
  }
  // Covers all four cases together: none of them recorded a login by device.
  EXPECT_EQ(app_.scalar("SELECT COUNT(*) FROM activity_log WHERE activity_type = "
                        "'user_logged_in' AND metadata->>'method' = 'device'"),
            "0");
}

TEST_F(DeviceLoginTest, SigningOutVoidsAnApprovalNotPickedUpYet) {
  const StartedLogin login = start();
  const std::string token = alice_token();
  ASSERT_EQ(approve(token, login.user_code).status, 200u);
  // Ends the very access token that gave the approval, so the poll meets the same state as the
  // revoked case above.
  const HttpReply logout = app_.request("POST", "/api/v1/auth/logout", token);
  ASSERT_LT(logout.status, 300u) << logout.body;
  expect_refusal(poll(login.device_code), "expired_token");
}

TEST_F(DeviceLoginTest, TwoRacingPollsReleaseExactlyOneSession) {
  const StartedLogin login = approved_login();
  std::atomic<int> released{0};
  std::atomic<int> expired{0};
  std::vector<std::thread> pollers;
  // Four threads poll for the same approval. The approval can be consumed once, so one of them
  // gets the session and the others find it spent.
  for (int i = 0; i < 4; ++i) {
    pollers.emplace_back([&] {
      auto client = app_.client();
      const HttpReply reply = client.request(
          "POST", "/api/v1/auth/device/token", {{"Content-Type", "application/json"}},
          nlohmann::json{{"deviceCode", login.device_code}}.dump());
      if (reply.status == 200) ++released;
      // Counts just this refusal: a poller that got a server error or slow_down would leave the
      // sum below four and fail the test.
      if (reply.status == 400 && reply.json().at("code") == "expired_token") ++expired;
    });
  }
  // Both counters are read after all threads have ended.
  for (auto& poller : pollers) poller.join();
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(expired.load(), 3);
}

TEST_F(DeviceLoginTest, AFailedSessionIssueGivesTheApprovalBack) {
  const StartedLogin login = approved_login();
  // Without a usable signing secret no session can be issued.
  app_.execute("UPDATE jwt_secrets SET is_active = FALSE");

  const HttpReply failed = poll(login.device_code);
  ASSERT_EQ(failed.status, 500u) << failed.body;
  EXPECT_EQ(failed.json().at("message"), "Internal server error");
  // The poll had to take the approval before issuing the session; when the issue failed, the
  // status was set back.
  EXPECT_EQ(login_column("status", login.user_code), "approved");

  app_.execute("UPDATE jwt_secrets SET is_active = TRUE");
  // The same device code works once the secret is active again, so the user need not approve a
  // second time.
  const HttpReply released = poll(login.device_code);
  EXPECT_EQ(released.status, 200u) << released.body;
  EXPECT_EQ(login_column("status", login.user_code), "consumed");
}

TEST_F(DeviceLoginTest, AFailedRestoreIsLoggedAndTheIssueFailureAnswered) {
  const StartedLogin login = approved_login();
  // Needed for the expected log message, which names the login by its id.
  const std::string id = login_column("id", login.user_code);
  app_.execute("UPDATE jwt_secrets SET is_active = FALSE");
  // Looks at the old status: the step from approved to consumed passes, while the step back from
  // consumed raises. That makes the restore fail without disturbing the claim before it.
  app_.execute(
      "CREATE FUNCTION refuse_restore() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF OLD.status = 'consumed' THEN RAISE EXCEPTION 'restore refused'; END IF; "
      "RETURN NEW; END $$");
  app_.execute(
      "CREATE TRIGGER refuse_restore BEFORE UPDATE ON cli_device_authorizations "
      "FOR EACH ROW EXECUTE FUNCTION refuse_restore()");
  // The block limits the log capture to the first poll, so the second one below cannot add to the
  // count.
  const HttpReply without_restore = [&] {
    LogCapture logs;
    const HttpReply reply = poll(login.device_code);
    std::size_t logged = 0;
    for (const auto& record : logs.records()) {
      // Compares the start of the message, as the text after the colon is the cause of the
      // failure.
      if (record.level == spdlog::level::err &&
          record.target == "cindral_backend::rest::device_auth" &&
          record.message.starts_with("could not restore CLI device login " + id +
                                     " after a failed session issue: ")) {
        ++logged;
      }
    }
    EXPECT_EQ(logged, 1u);
    return reply;
  }();

  // The answer is the session issue's failure, whatever became of the restore.
  app_.execute("DROP TRIGGER refuse_restore ON cli_device_authorizations");
  // The refused restore left the login consumed, so it is set back by hand. The trigger has to be
  // dropped first, or it would refuse this update too.
  set_login("status = 'approved'", login.user_code);
  // The secret is still inactive, so this poll fails in the same way but with a working restore;
  // its answer is the reference for the first one.
  const HttpReply restored = poll(login.device_code);
  EXPECT_EQ(without_restore.status, restored.status);
  EXPECT_EQ(without_restore.body, restored.body);
  // Without this check the two answers could also match by both succeeding.
  EXPECT_NE(restored.status, 200u);
  EXPECT_EQ(login_column("status", login.user_code), "approved");
}

// --- approval ---------------------------------------------------------------------------------

TEST_F(DeviceLoginTest, TypedCodesNameTheLoginTheToolShows) {
  const std::string token = alice_token();
  for (const auto& typed : {std::string("lower"), std::string("space"), std::string("bare"),
                            std::string("spaced hyphen")}) {
    SCOPED_TRACE(typed);
    // Each spelling needs a login of its own, because an approval decides a login for good.
    const StartedLogin login = start();
    std::string code = login.user_code;
    if (typed == "lower") {
      for (char& c : code) c = static_cast<char>(std::tolower(c));
    } else if (typed == "space") {
      // Index 4 is the hyphen of the XXXX-XXXX form.
      code[4] = ' ';
    } else if (typed == "bare") {
      code.erase(4, 1);
    } else {
      // Puts spaces around the hyphen: BCDF-GHJK becomes "BCDF - GHJK".
      code = code.substr(0, 4) + " - " + code.substr(5);
    }
    const HttpReply reply = approve(token, code);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(login_column("status", login.user_code), "approved");
  }
}

TEST_F(DeviceLoginTest, ApprovalRefusals) {
  const std::string token = alice_token();
  const StartedLogin login = start();

  // The letters A, L and Y in fourth place, a code one character short, one too long, and one that
  // ends outside ASCII. All are refused for their form with a 400, whereas a well-formed code
  // without a pending login gets a 404.
  for (const char* typed :
       {"BCDA-GHJK", "BCDF-GHJ", "BCDF-GHJKM", "BCDL-GHJK", "BCDY-GHJK", "BCDF-GHJ\u00c7"}) {
    SCOPED_TRACE(typed);
    const HttpReply reply = approve(token, typed);
    ASSERT_EQ(reply.status, 400u) << reply.body;
    EXPECT_EQ(reply.json().at("error"), "invalid_input");
    EXPECT_EQ(reply.json().at("message"), "userCode must look like XXXX-XXXX");
  }

  // An unknown code, one already decided, and one expired but not purged yet.
  const auto expect_no_pending = [&](std::string_view code) {
    const HttpReply reply = approve(token, code);
    ASSERT_EQ(reply.status, 404u) << reply.body;
    EXPECT_EQ(reply.json().at("error"), "not_found");
    EXPECT_EQ(reply.json().at("message"), "no pending login with this code; it may have expired");
  };
  // User codes are random, so this switches to another well-formed code in case the login happens
  // to have the first one.
  expect_no_pending(login.user_code == "BCDF-GHJK" ? "BCDF-GHJM" : "BCDF-GHJK");
  ASSERT_EQ(approve(token, login.user_code).status, 200u);
  expect_no_pending(login.user_code);
  // A decision cannot be reversed: the later denial finds no pending login and the status stays
  // approved.
  EXPECT_EQ(approve(token, login.user_code, false).status, 404u);
  EXPECT_EQ(login_column("status", login.user_code), "approved");

  const StartedLogin expired = start();
  set_login("expires_at = now() - interval '1 second'", expired.user_code);
  expect_no_pending(expired.user_code);
  // The refused approval leaves the row as it was; expiry is judged by the time, not by a status
  // of its own.
  EXPECT_EQ(login_column("status", expired.user_code), "pending");

  // A body without both keys is the frame's refusal.
  const HttpReply missing = app_.request("POST", "/api/v1/auth/device/approve", token,
                                         nlohmann::json{{"userCode", login.user_code}});
  EXPECT_EQ(missing.status, 400u);
  // Just the one approval that succeeded is recorded; none of the refusals is.
  EXPECT_EQ(app_.scalar("SELECT COUNT(*) FROM activity_log WHERE activity_type LIKE 'cli_login%'"),
            "1");
}

TEST_F(DeviceLoginTest, ApprovalNeedsASignedInUser) {
  const StartedLogin login = start();
  const HttpReply reply =
      app_.request("POST", "/api/v1/auth/device/approve", std::nullopt,
                   nlohmann::json{{"userCode", login.user_code}, {"approve", true}});
  EXPECT_EQ(reply.status, 401u) << reply.body;
  // The request without a token is turned away before it can decide the login.
  EXPECT_EQ(login_column("status", login.user_code), "pending");
}

// The handler itself, with the caller the authentication guard would have left: for callers the
// guard lets through but the approval must still refuse.
class DeviceApproveHandlerTest : public DeviceLoginTest {
 protected:
  // Builds the request by hand and attaches the caller as a context extension. Passing nullopt
  // leaves the extension out, which stands for a request without authentication.
  http::HandlerResult call(const std::optional<logic::AuthenticatedUser>& caller,
                           std::string_view user_code) {
    http::Request request;
    request.method = "POST";
    request.target = request.path = "/api/v1/auth/device/approve";
    request.headers.set("Content-Type", "application/json");
    request.body = nlohmann::json{{"userCode", user_code}, {"approve", true}}.dump();
    http::RequestContext context(request, app_.state());
    if (caller) context.set_extension(*caller);
    for (const auto& route : rest::device_auth_routes()) {
      if (route.operation == "device_approve") return route.handler(context);
    }
    // Reached if the route was renamed or removed. The error returned after it merely satisfies
    // the return type; the failure is already recorded.
    ADD_FAILURE() << "no device_approve route";
    return std::unexpected(rest::ApiError::internal());
  }

  // A caller backed by a real session, so a test can spoil one property and know that the refusal
  // comes from it. The token is fetched first because that call also creates alice.
  logic::AuthenticatedUser alice_caller() {
    const std::string token = alice_token();
    return logic::AuthenticatedUser{
        .user_id = alice_->id, .username = "alice", .token_hash = crypto::sha256_hex(token)};
  }
};

TEST_F(DeviceApproveHandlerTest, WithoutACallerItAnswersUnauthorized) {
  const StartedLogin login = start();
  const auto answer = call(std::nullopt, login.user_code);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().status_code(), 401u);
  EXPECT_EQ(answer.error().message(), "User authentication not found");
}

TEST_F(DeviceApproveHandlerTest, SystemClientsCannotApprove) {
  const StartedLogin login = start();
  logic::AuthenticatedUser client = alice_caller();
  client.username = "deploy-bot";
  // A team id is what marks the caller as a system client; the digest still belongs to alice's
  // valid session, so nothing else explains the refusal.
  client.system_client_team_id = Uuid::v4();

  const auto answer = call(client, login.user_code);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().status_code(), 403u);
  EXPECT_EQ(answer.error().error_name(), "forbidden");
  EXPECT_EQ(answer.error().message(), "system clients cannot approve CLI logins");
  EXPECT_EQ(login_column("status", login.user_code), "pending");
  // The denial is itself recorded, with the action and the reason in its metadata.
  EXPECT_EQ(app_.scalar("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'policy_deny' "
                        "AND metadata::text LIKE '%approve_device_login%' AND metadata::text LIKE "
                        "'%system_client_not_permitted%'"),
            "1");
}

TEST_F(DeviceApproveHandlerTest, AnAccessTokenWithoutRecordFindsNoSession) {
  const StartedLogin login = start();
  logic::AuthenticatedUser caller = alice_caller();
  // Removes the row but keeps the digest in the caller, as if the session had vanished after the
  // guard let the request through.
  app_.execute("DELETE FROM jwt_tokens WHERE token_hash = '" + caller.token_hash + "'");

  const auto answer = call(caller, login.user_code);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().status_code(), 401u);
  EXPECT_EQ(answer.error().message(), "the session of this access token was not found");
  EXPECT_EQ(login_column("status", login.user_code), "pending");
  EXPECT_EQ(app_.scalar("SELECT COUNT(*) FROM activity_log WHERE activity_type LIKE 'cli_login%'"),
            "0");
}

// --- quotas -----------------------------------------------------------------------------------

class DeviceLoginQuotaTest : public DeviceLoginTest {
 protected:
  // Both quotas are set to two, so the third request that counts is the first to be refused.
  DeviceLoginQuotaTest()
      : DeviceLoginTest(TestAppOptions{.configure = [](config::Config& config) {
          config.device_login.authorize_per_minute = 2;
          config.device_login.token_per_minute = 2;
        }}) {}

  // The header must be present and hold a whole number of at least 1, so a client is not told to
  // retry immediately.
  static void expect_rate_limited(const HttpReply& reply) {
    ASSERT_EQ(reply.status, 429u) << reply.body;
    EXPECT_EQ(reply.json().at("error"), "rate_limited");
    const auto retry_after = reply.header("Retry-After");
    ASSERT_TRUE(retry_after.has_value());
    EXPECT_GE(std::stoi(*retry_after), 1);
  }
};

TEST_F(DeviceLoginQuotaTest, AuthorizeIsLimitedPerAddress) {
  EXPECT_EQ(authorize().status, 200u);
  EXPECT_EQ(authorize().status, 200u);
  expect_rate_limited(authorize());
  // The refused request created no login.
  EXPECT_EQ(app_.scalar("SELECT COUNT(*) FROM cli_device_authorizations"), "2");
}

TEST_F(DeviceLoginQuotaTest, PollingHasAQuotaOfItsOwn) {
  const StartedLogin login = start();
  // A body the frame refuses is not charged.
  for (int i = 0; i < 3; ++i) {
    // Three of these would already exceed the quota of two if they were charged, and the two polls
    // below would then be refused.
    EXPECT_EQ(
        app_.request("POST", "/api/v1/auth/device/token", std::nullopt, nlohmann::json::object())
            .status,
        400u);
  }
  // These two use up the quota, although the second is answered with slow_down: a poll counts
  // whatever its outcome.
  expect_refusal(poll(login.device_code), "authorization_pending");
  expect_refusal(poll(login.device_code), "slow_down");
  const std::string polled = login_column("last_polled_at", login.user_code);
  expect_rate_limited(poll(login.device_code));
  // A refused poll never reaches the login.
  EXPECT_EQ(login_column("last_polled_at", login.user_code), polled);

  // Over the quota, the head alone is answered: the announced body is never waited for.
  auto client = app_.client();
  // Announces 100 bytes of body and sends none. A server that read the body before checking the
  // quota would go on waiting instead of answering.
  const auto replies = client.raw(
      "POST /api/v1/auth/device/token HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n");
  ASSERT_TRUE(replies.has_value()) << replies.error();
  ASSERT_EQ(replies->size(), 1u);
  expect_rate_limited(replies->front());
}

}  // namespace
}  // namespace quorvel::testing::device_login_test
