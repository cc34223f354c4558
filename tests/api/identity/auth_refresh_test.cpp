/*
 * Checks how a refresh token is exchanged for a new pair and when the exchange is refused. The
 * fixture signs alice in once; tests then rotate her token, shift the times in its row by SQL
 * instead of waiting, and compare replies with rows. A retired token that has a successor may be
 * presented again for ten seconds while its family still has a live token. Outside those terms it
 * counts as reuse, which revokes the family. Refusals come in two forms, invalid and reused, and
 * the expect helpers tell them apart.
 */
#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/hash.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::auth_refresh_test {
namespace {

// The log target expected of the refusals about the signing secret.
constexpr std::string_view kTxTarget = "cindral_backend::logic::jwt_token_tx";
constexpr std::string_view kPassword = "correct-horse-1";

// A signed-in user and the refresh token of the login, with shorthands for its rows.
class AuthRefreshTest : public ::testing::Test {
 protected:
  // Signing in here gives each test exactly one refresh token and one login activity to start
  // from; the counts in the tests build on that.
  void SetUp() override {
    user_ = app_.create_user("alice", kPassword);
    login_ = app_.login("alice", kPassword);
    refresh_token_ = login_["refreshToken"].get<std::string>();
  }

  // Sent without a bearer token: the refresh token in the body is the whole credential.
  HttpReply refresh(std::string_view token) {
    return app_.request("POST", "/api/v1/auth/refresh", std::nullopt,
                        nlohmann::json{{"refreshToken", token}});
  }

  // A column of the refresh-token row of `token`.
  std::optional<std::string> column(std::string_view token, std::string_view expression) {
    // The expression goes into the query as it is, so casts and comparisons work and a true
    // comparison reads "t". A NULL comes back as nullopt, which is how the tests recognise a token
    // that is not revoked.
    return app_.scalar("SELECT " + std::string(expression) +
                       " FROM refresh_tokens WHERE token_hash = '" + crypto::sha256_hex(token) +
                       "'");
  }
  // The assignments are raw SQL, so times can be set relative to the database's now().
  void update(std::string_view token, std::string_view assignments) {
    app_.execute("UPDATE refresh_tokens SET " + std::string(assignments) + " WHERE token_hash = '" +
                 crypto::sha256_hex(token) + "'");
  }
  // Counts the whole table rather than one family, which is enough because alice's login is the
  // only one in these tests.
  std::string live_tokens() {
    return *app_.scalar(
        "SELECT count(*) FROM refresh_tokens WHERE revoked_at IS NULL AND expires_at > now()");
  }

  // Several causes share this one answer, among them an unknown token, an expired one and a
  // disabled owner.
  static void expect_invalid(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 401) << reply.body;
    EXPECT_EQ(reply.json()["error"], "invalid_refresh_token");
    EXPECT_EQ(reply.json()["message"], "Refresh token is invalid or expired");
  }
  // The status is 401 as for an invalid token, so the error name is what tells a client that the
  // session was revoked.
  static void expect_reused(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 401) << reply.body;
    EXPECT_EQ(reply.json()["error"], "refresh_token_reused");
    EXPECT_EQ(reply.json()["message"],
              "Refresh token was already used; the session has been revoked");
  }

  TestApp app_;
  logic::User user_;
  nlohmann::json login_;
  std::string refresh_token_;
};

// Needs ordered_json: the plain json type sorts its keys and would hide the order in which the
// reply sent them.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST_F(AuthRefreshTest, RotatesTheTokenWithinItsFamilyAndSession) {
  // Read before the refresh and compared as text at the end, to show that a refresh leaves it
  // alone.
  const auto last_login =
      app_.scalar("SELECT last_login::text FROM users WHERE username = 'alice'");
  const auto reply = refresh(refresh_token_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto body = nlohmann::ordered_json::parse(reply.body);
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"token", "refreshToken", "expiresIn", "user"}));
  EXPECT_EQ(body["expiresIn"], 1800);
  EXPECT_EQ(body["user"]["id"], user_.id.to_string());
  EXPECT_EQ(body["user"]["identities"], nlohmann::ordered_json::array());
  const auto access = body["token"].get<std::string>();
  const auto next = body["refreshToken"].get<std::string>();
  EXPECT_NE(access, login_["token"]);
  EXPECT_EQ(next.size(), 43u);

  // The presented token is retired in favour of its successor, which carries on the family
  // and the session start.
  EXPECT_TRUE(column(refresh_token_, "revoked_at"));
  // The retired row points at its successor; without this link it would have no grace.
  EXPECT_EQ(column(refresh_token_, "replaced_by::text"), column(next, "id::text"));
  EXPECT_EQ(column(next, "revoked_at"), std::nullopt);
  EXPECT_EQ(column(next, "family_id::text"), column(refresh_token_, "family_id::text"));
  EXPECT_EQ(column(next, "session_started_at::text"),
            column(refresh_token_, "session_started_at::text"));
  // The access token's row carries the session start too, so the age of the session survives a
  // rotation on both tokens.
  EXPECT_EQ(app_.scalar("SELECT session_started_at::text FROM jwt_tokens WHERE token_hash = '" +
                        crypto::sha256_hex(access) + "'"),
            column(refresh_token_, "session_started_at::text"));

  // A refresh is no login: no activity, no new last-login time.
  EXPECT_EQ(app_.scalar("SELECT count(*) FROM activity_log WHERE activity_type = "
                        "'user_logged_in' AND entity_id = '" +
                        user_.id.to_string() + "'"),
            "1");
  EXPECT_EQ(app_.scalar("SELECT last_login::text FROM users WHERE username = 'alice'"), last_login);

  // The successor rotates in turn.
  EXPECT_EQ(refresh(next).status, 200);
}

TEST_F(AuthRefreshTest, ARetiredTokenWithinTheGraceGetsAPairOfItsOwn) {
  const auto first = refresh(refresh_token_);
  ASSERT_EQ(first.status, 200);
  // Noted before the second refresh, which must not overwrite it.
  const auto successor_id = column(refresh_token_, "replaced_by::text");
  update(refresh_token_, "revoked_at = now() - interval '5 seconds'");

  const auto second = refresh(refresh_token_);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(second.json()["refreshToken"], first.json()["refreshToken"]);
  // The presented token keeps its first successor, and both successors are live.
  EXPECT_EQ(column(refresh_token_, "replaced_by::text"), successor_id);
  // One successor from the rotation and one from the grace; the presented token itself stays
  // retired.
  EXPECT_EQ(live_tokens(), "2");
}

TEST_F(AuthRefreshTest, ReuseAfterTheGraceRevokesTheWholeFamily) {
  const auto first = refresh(refresh_token_);
  ASSERT_EQ(first.status, 200);
  const auto successor = first.json()["refreshToken"].get<std::string>();
  // Eleven seconds is just past the grace of ten.
  update(refresh_token_, "revoked_at = now() - interval '11 seconds'");
  const auto family = *column(refresh_token_, "family_id::text");

  LogCapture logs;
  expect_reused(refresh(refresh_token_));
  // One token is reported because the presented one was already retired, which leaves its
  // successor to revoke.
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "Refresh token reuse detected for user " +
                                                     user_.id.to_string() +
                                                     "; revoked 1 token(s) of family " + family));
  EXPECT_EQ(live_tokens(), "0");
  EXPECT_TRUE(column(successor, "revoked_at"));
  // The newest token of the family is refused too, and stays refused.
  expect_reused(refresh(successor));
}

TEST_F(AuthRefreshTest, ATokenRevokedWithoutSuccessorIsReuseAtOnce) {
  // Revoked by a logout a second ago: there was no rotation, so there is no grace.
  update(refresh_token_, "revoked_at = now() - interval '1 second'");
  // One second would be within the grace, but the row names no successor.
  expect_reused(refresh(refresh_token_));
}

TEST_F(AuthRefreshTest, TheGraceNeedsALiveFamily) {
  ASSERT_EQ(refresh(refresh_token_).status, 200);
  // The successor was revoked meanwhile: the session is over, also within the grace.
  app_.execute("UPDATE refresh_tokens SET revoked_at = now() WHERE revoked_at IS NULL");
  // The link and the time would both allow the grace; the missing live token alone turns this into
  // reuse.
  expect_reused(refresh(refresh_token_));
}

TEST_F(AuthRefreshTest, TheGraceEndsAfterTenSeconds) {
  ASSERT_EQ(refresh(refresh_token_).status, 200);
  // 9.9 seconds ago: still within; a rotation stamped in the future (clock skew) counts too.
  update(refresh_token_, "revoked_at = now() - interval '9.9 seconds'");
  EXPECT_EQ(refresh(refresh_token_).status, 200);
  update(refresh_token_, "revoked_at = now() + interval '1 minute'");
  EXPECT_EQ(refresh(refresh_token_).status, 200);
  // The refreshes above left live successors in the family, so this refusal comes from the time
  // alone.
  update(refresh_token_, "revoked_at = now() - interval '10.5 seconds'");
  expect_reused(refresh(refresh_token_));
}

TEST_F(AuthRefreshTest, TwoConcurrentRefreshesOfOneTokenBothSucceed) {
  std::array<unsigned, 2> statuses{};
  {
    // The threads join when this block ends, so both statuses are written before they are
    // compared.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      threads.emplace_back([&, i] {
        // A client per thread, and an array element per thread, so the two share nothing that is
        // written.
        auto client = app_.client();
        statuses[i] =
            client
                .request("POST", "/api/v1/auth/refresh", {{"Content-Type", "application/json"}},
                         nlohmann::json{{"refreshToken", refresh_token_}}.dump())
                .status;
      });
    }
  }
  EXPECT_EQ(statuses, (std::array<unsigned, 2>{200, 200}));
  // The request that comes second finds the token retired a moment ago and gets its own pair
  // through the grace.
  EXPECT_EQ(live_tokens(), "2");
}

TEST_F(AuthRefreshTest, ADisabledUsersTokenIsInvalidAndRevokesNothing) {
  const auto first = refresh(refresh_token_);
  ASSERT_EQ(first.status, 200);
  const auto successor = first.json()["refreshToken"].get<std::string>();
  // An hour is far past the grace, so with an enabled owner this would be answered as reuse.
  update(refresh_token_, "revoked_at = now() - interval '1 hour'");
  app_.execute("UPDATE users SET enabled = FALSE WHERE id = '" + user_.id.to_string() + "'");

  expect_invalid(refresh(successor));
  // Even a retired token is only invalid: the owner check comes before reuse detection.
  expect_invalid(refresh(refresh_token_));
  EXPECT_EQ(column(successor, "revoked_at"), std::nullopt);
}

TEST_F(AuthRefreshTest, UnknownAndExpiredTokensAreInvalid) {
  expect_invalid(refresh("not-a-token-anyone-was-given"));
  // By the time the request is handled this moment has passed, so the token has expired.
  update(refresh_token_, "expires_at = now()");
  expect_invalid(refresh(refresh_token_));
  EXPECT_EQ(column(refresh_token_, "revoked_at"), std::nullopt);
}

TEST_F(AuthRefreshTest, NoSessionIsContinuedPastItsMaximumAge) {
  // Started 30 days ago (the default maximum): the deadline has passed.
  update(refresh_token_, "session_started_at = now() - interval '30 days'");
  expect_invalid(refresh(refresh_token_));

  // A minute before the deadline: the new tokens end with the session.
  update(refresh_token_, "session_started_at = now() - interval '30 days' + interval '1 minute'");
  const auto reply = refresh(refresh_token_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // With about 60 seconds of session left, the lifetime is cut from the usual 1800 to at most 60.
  // The lower bound of 50 allows for a slow run.
  EXPECT_LE(reply.json()["expiresIn"].get<std::int64_t>(), 60);
  EXPECT_GE(reply.json()["expiresIn"].get<std::int64_t>(), 50);
  const auto next = reply.json()["refreshToken"].get<std::string>();
  // The new refresh token ends exactly at the session's deadline.
  EXPECT_EQ(column(next, "expires_at = session_started_at + interval '30 days'"), "t");
}

TEST_F(AuthRefreshTest, WithoutAUsableSigningSecretTheTokenStaysUntouched) {
  LogCapture logs;
  // Read while the secret is still active, as the query finds it by that flag.
  const auto secret_id = *app_.scalar("SELECT id::text FROM jwt_secrets WHERE is_active");
  app_.execute("UPDATE jwt_secrets SET secret = 'aes:not-sealed-by-anyone' WHERE is_active");
  expect_invalid(refresh(refresh_token_));
  EXPECT_TRUE(logs.contains(spdlog::level::err, "Refresh rejected: the active JWT signing secret " +
                                                    secret_id + " cannot be decrypted"));

  app_.execute("UPDATE jwt_secrets SET is_active = FALSE");
  expect_invalid(refresh(refresh_token_));
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "Refresh rejected: no active JWT signing secret"));
  // Other messages may be captured as well, so only the refusals are held to the target.
  for (const auto& record : logs.records()) {
    if (record.message.starts_with("Refresh rejected")) {
      EXPECT_EQ(record.target, kTxTarget);
    }
  }
  EXPECT_EQ(column(refresh_token_, "revoked_at"), std::nullopt);
  // No successor was written in either attempt.
  EXPECT_EQ(app_.scalar("SELECT count(*) FROM refresh_tokens"), "1");
}

TEST_F(AuthRefreshTest, AFailureHalfwayLeavesNothingOfTheRefresh) {
  app_.execute(
      "CREATE FUNCTION refuse_insert() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'refused'; END $$");
  // The refusal sits on the access token table, so the refresh fails after its refresh token rows
  // have been changed.
  app_.execute(
      "CREATE TRIGGER refuse_access_tokens BEFORE INSERT ON jwt_tokens FOR EACH ROW EXECUTE "
      "FUNCTION refuse_insert()");
  const auto reply = refresh(refresh_token_);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.json()["message"], "Internal server error");
  // The retirement and the successor written before the failure are rolled back.
  EXPECT_EQ(column(refresh_token_, "revoked_at"), std::nullopt);
  EXPECT_EQ(app_.scalar("SELECT count(*) FROM refresh_tokens"), "1");
}

TEST_F(AuthRefreshTest, MalformedBodiesAreRefused) {
  // A missing, a null and a numeric token. These are errors of form and get a 400, while a
  // well-formed but unknown token gets a 401.
  const std::vector<nlohmann::json> bodies{
      nlohmann::json::object(),
      {{"refreshToken", nullptr}},
      {{"refreshToken", 42}},
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.dump());
    const auto reply = app_.request("POST", "/api/v1/auth/refresh", std::nullopt, body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json()["error"], "invalid_input");
  }
  EXPECT_EQ(column(refresh_token_, "revoked_at"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::testing::auth_refresh_test
