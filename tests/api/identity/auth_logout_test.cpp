/*
 * Sends logouts to a test application and checks in its database what a logout ends and what it
 * leaves alone. A typical test signs in, subscribes a revocation receiver, posts the logout and
 * then looks up the token rows by the SHA-256 digest of each token. The receiver has to be
 * subscribed before the request, because it is drained afterwards without waiting. System clients
 * take a separate path with its own token table and an activity record. The last test leaves HTTP
 * out and calls the route's handler with a context that holds no caller.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/hash.hpp"
#include "crypto/jwt.hpp"
#include "http/route.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/identity/jwt_secret.hpp"
#include "rest/identity/auth.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::auth_logout_test {
namespace {

// Shared by user creation and sign_in(), so a user created with it can be signed in by name alone.
constexpr std::string_view kPassword = "correct-horse-1";

// The plain tokens of one login; the database helpers hash them before a lookup.
struct Session {
  std::string token;
  std::string refresh_token;
};

class AuthLogoutTest : public ::testing::Test {
 protected:
  // Creates alice without signing her in, so a test decides how many sessions exist and when they
  // begin.
  void SetUp() override { alice_ = app_.create_user("alice", kPassword); }

  // Each call is a login of its own: two calls for the same user give two access tokens and two
  // separate refresh families.
  Session sign_in(std::string_view username) {
    const auto body = app_.login(username, kPassword);
    return {body["token"].get<std::string>(), body["refreshToken"].get<std::string>()};
  }

  // The body goes out as raw text and no content type is added, so that a test can send malformed
  // JSON or a wrong type.
  HttpReply logout(std::string_view token, const Headers& extra = {}, std::string_view body = {}) {
    Headers headers = bearer_header(token);
    headers.insert(headers.end(), extra.begin(), extra.end());
    return app_.client().request("POST", "/api/v1/auth/logout", headers, body);
  }
  HttpReply logout_json(std::string_view token, const nlohmann::json& body) {
    return logout(token, {{"Content-Type", "application/json"}}, body.dump());
  }

  // PostgreSQL returns a true boolean as "t". The flag and the time must both be set; a row with
  // just one of them counts as not revoked.
  bool access_revoked(std::string_view token) {
    return app_.scalar(
               "SELECT is_revoked AND revoked_at IS NOT NULL FROM jwt_tokens WHERE "
               "token_hash = '" +
               crypto::sha256_hex(token) + "'") == "t";
  }
  // Live refresh tokens of the family of `refresh_token`.
  std::string live_in_family(std::string_view refresh_token) {
    // Counts by family, so a retired token leads to the same number as its live successor. The
    // aggregate yields a row even when nothing matches, which keeps the dereference valid; an
    // unknown token gives "0".
    return *app_.scalar(
        "SELECT count(*) FROM refresh_tokens WHERE revoked_at IS NULL AND family_id = (SELECT "
        "family_id FROM refresh_tokens WHERE token_hash = '" +
        crypto::sha256_hex(refresh_token) + "')");
  }

  // What reached a receiver subscribed before the request.
  static std::vector<logic::SessionRevocation> drain(
      logic::SessionRevocations::Receiver& receiver) {
    // Stops at the first result that is not a revocation, so an empty queue ends the loop. Nothing
    // waits here: a notice must already be queued when the HTTP reply is back.
    std::vector<logic::SessionRevocation> items;
    for (;;) {
      auto item = receiver.try_recv();
      if (auto* revocation = std::get_if<logic::SessionRevocation>(&item)) {
        items.push_back(*revocation);
      } else {
        return items;
      }
    }
  }

  TestApp app_;
  logic::User alice_;
};

TEST_F(AuthLogoutTest, EndsTheAccessTokenAndTheNamedRefreshFamily) {
  const auto session = sign_in("alice");
  // A rotation first, so the family holds a retired and a live token.
  const auto rotated = app_.request("POST", "/api/v1/auth/refresh", std::nullopt,
                                    nlohmann::json{{"refreshToken", session.refresh_token}});
  ASSERT_EQ(rotated.status, 200);
  // From here on the token of the first login is retired and this successor is the live one, which
  // the logout names.
  const auto live_refresh = rotated.json()["refreshToken"].get<std::string>();
  const auto other_session = sign_in("alice");
  // Subscribed after both logins and the rotation, so the exact comparison below covers the
  // logout's notice alone.
  auto receiver = app_.wiring().revocations->session_revocations.subscribe();

  const auto reply = logout_json(session.token, {{"refreshToken", live_refresh}});
  EXPECT_EQ(reply.status, 204);
  EXPECT_TRUE(reply.body.empty());
  EXPECT_TRUE(access_revoked(session.token));
  EXPECT_EQ(live_in_family(live_refresh), "0");
  // The notice names the user, not the session, although one session of that user goes on.
  EXPECT_EQ(drain(receiver),
            (std::vector<logic::SessionRevocation>{logic::SessionRevocation::of_user(alice_.id)}));

  // Only this session ends: the other login of the same user goes on.
  EXPECT_FALSE(access_revoked(other_session.token));
  EXPECT_EQ(live_in_family(other_session.refresh_token), "1");

  // The token is refused from now on, before any handler runs.
  EXPECT_EQ(logout(session.token).status, 401);
  EXPECT_EQ(app_.request("POST", "/api/v1/auth/refresh", std::nullopt,
                         nlohmann::json{{"refreshToken", live_refresh}})
                .status,
            401);
}

// The bearer token alone is enough to log out. A body that yields no refresh token changes neither
// the 204 nor the revocation of the access token; it just leaves the refresh family live.
TEST_F(AuthLogoutTest, AnyBodyThatNamesNoUsableTokenStillLogsOut) {
  struct Case {
    std::string name;
    Headers headers;
    std::string body;  // "<refresh>" is replaced by the session's refresh token
  };
  const Headers json{{"Content-Type", "application/json"}};
  // Where "<refresh>" appears, the body carries the session's real token. A family that stays live
  // then shows that the form of the body was refused, not that the token was unknown.
  const std::vector<Case> cases{
      {"no body", {}, ""},
      {"empty object", json, "{}"},
      {"null", json, R"({"refreshToken": null})"},
      {"empty text", json, R"({"refreshToken": ""})"},
      {"not JSON", json, "refreshToken=<refresh>"},
      {"JSON without a JSON content type",
       {{"Content-Type", "text/plain"}},
       R"({"refreshToken": "<refresh>"})"},
      {"a number", json, R"({"refreshToken": 5})"},
      {"a repeated key", json, R"({"refreshToken": "<refresh>", "refreshToken": "<refresh>"})"},
      {"not an object", json, R"(["<refresh>"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new login per case, because the previous case has revoked its access token.
    const auto session = sign_in("alice");
    std::string body = c.body;
    // Replaces all occurrences, which the repeated key case needs as it holds two. The marker is 9
    // characters long.
    for (auto at = body.find("<refresh>"); at != std::string::npos; at = body.find("<refresh>")) {
      body.replace(at, 9, session.refresh_token);
    }
    auto receiver = app_.wiring().revocations->session_revocations.subscribe();
    const auto reply = logout(session.token, c.headers, body);
    EXPECT_EQ(reply.status, 204) << reply.body;
    EXPECT_TRUE(access_revoked(session.token));
    EXPECT_EQ(live_in_family(session.refresh_token), "1");
    EXPECT_EQ(drain(receiver).size(), 1u);
  }
}

// A refresh family is revoked only for its owner: naming bob's token still ends alice's access
// token with a 204, but bob keeps both of his.
TEST_F(AuthLogoutTest, AnotherUsersRefreshFamilyIsLeftAlone) {
  app_.create_user("bob", kPassword);
  const auto bob = sign_in("bob");
  const auto session = sign_in("alice");
  EXPECT_EQ(logout_json(session.token, {{"refreshToken", bob.refresh_token}}).status, 204);
  EXPECT_TRUE(access_revoked(session.token));
  EXPECT_EQ(live_in_family(bob.refresh_token), "1");
  EXPECT_FALSE(access_revoked(bob.token));
}

TEST_F(AuthLogoutTest, ASystemClientRevokesItsOwnTokenAndRecordsIt) {
  const auto team = Uuid::v4().to_string();
  const auto client = Uuid::v4().to_string();
  const auto token_id = Uuid::v4().to_string();
  app_.execute("INSERT INTO teams (id, name, description) VALUES ('" + team +
               "', 'platform', 'Platform team')");
  // The user row and the client row share one id, which is also the subject of the token built
  // below.
  app_.execute(
      "INSERT INTO users (id, username, first_name, last_name, email, auth_source) VALUES ('" +
      client + "', 'ci-bot', 'ci-bot', 'client', 'ci-bot@system.invalid', 'system')");
  app_.execute("INSERT INTO system_clients (id, team_id, name, expires_at) VALUES ('" + client +
               "', '" + team + "', 'ci-bot', now() + interval '30 days')");

  // Signing with the application's own active secret is what lets the handmade token pass
  // verification.
  auto secret = app_.state().jwt_secrets->get_active_secret();
  ASSERT_TRUE(secret.has_value());
  crypto::Claims claims;
  claims.sub = client;
  claims.username = "ci-bot";
  claims.exp = static_cast<std::uint64_t>(to_unix_seconds(now()) + 3600);
  claims.iat = static_cast<std::uint64_t>(to_unix_seconds(now()));
  claims.jti = Uuid::v4().to_string();
  claims.token_type = "system_client";
  claims.team_id = team;
  claims.scopes = {"evaluate"};
  claims.iss = std::string(crypto::kIssuer);
  claims.aud = std::string(crypto::kAudience);
  const auto token = crypto::encode_jwt(claims, *secret);
  ASSERT_TRUE(token.has_value());
  // Stored after encoding, since the row is found by the digest of the exact token text.
  app_.execute(
      "INSERT INTO system_client_tokens (id, system_client_id, token_hash, name, scopes, "
      "expires_at) VALUES ('" +
      token_id + "', '" + client + "', '" + crypto::sha256_hex(*token) +
      "', 'deploy', ARRAY['evaluate'], now() + interval '1 day')");

  const auto person = sign_in("alice");
  auto receiver = app_.wiring().revocations->session_revocations.subscribe();
  // A refresh token in a system client's body has no effect.
  const auto reply = logout_json(*token, {{"refreshToken", person.refresh_token}});
  EXPECT_EQ(reply.status, 204) << reply.body;
  EXPECT_TRUE(reply.body.empty());
  EXPECT_EQ(app_.scalar("SELECT is_revoked AND revoked_at IS NOT NULL FROM system_client_tokens "
                        "WHERE id = '" +
                        token_id + "'"),
            "t");
  // Unlike a user's logout, a system client's logout publishes no session revocation.
  EXPECT_TRUE(drain(receiver).empty());
  EXPECT_EQ(live_in_family(person.refresh_token), "1");

  EXPECT_EQ(app_.scalar("SELECT count(*) FROM activity_log WHERE activity_type = "
                        "'system_client_token_revoked'"),
            "1");
  // Takes any SQL expression, such as a cast or an aggregate. The count of 1 checked above makes
  // sure that the single value read comes from the one matching row.
  const auto activity = [&](std::string_view column) {
    return app_.scalar("SELECT " + std::string(column) +
                       " FROM activity_log WHERE activity_type = 'system_client_token_revoked'");
  };
  EXPECT_EQ(activity("description"),
            "System client 'ci-bot' logged out and revoked its token 'deploy'");
  EXPECT_EQ(activity("entity_type"), "system_client");
  EXPECT_EQ(activity("entity_id"), client);
  EXPECT_EQ(activity("actor_id::text"), client);
  EXPECT_EQ(activity("actor_name"), "ci-bot");
  // Parsed before the comparison, so key order and spacing of the database's text do not matter.
  EXPECT_EQ(nlohmann::json::parse(*activity("metadata::text")),
            (nlohmann::json{{"token_id", token_id},
                            {"token_name", "deploy"},
                            {"via", "logout"},
                            {"system_client_id", client},
                            {"system_client_name", "ci-bot"},
                            {"team_id", team}}));

  // The token is refused from now on.
  EXPECT_EQ(logout(*token).status, 401);
  // The refused second logout adds no second record.
  EXPECT_EQ(activity("count(*)"), "1");
}

TEST_F(AuthLogoutTest, WithoutACallerNothingIsRevoked) {
  // Gives the call a live session that it could wrongly end.
  const auto session = sign_in("alice");
  // The guard keeps anonymous requests away; the handler refuses them all the same.
  http::Route route;
  // If no route has this operation, the handler stays empty and the assertion below stops the test
  // before the call.
  for (auto& candidate : rest::auth_routes()) {
    if (candidate.operation == "logout") route = candidate;
  }
  ASSERT_TRUE(route.handler);
  http::Request request;
  request.method = "POST";
  request.path = request.target = "/api/v1/auth/logout";
  // No caller is attached to the context, which is the state an anonymous request would have.
  http::RequestContext context(request, app_.state());
  const auto answer = route.handler(context);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().status_code(), 401u);
  EXPECT_EQ(answer.error().message(), "User authentication not found");
  EXPECT_FALSE(access_revoked(session.token));
}

}  // namespace
}  // namespace quorvel::testing::auth_logout_test
