// The authentication guard over a migrated database wired as start-up wires it: which requests
// pass without a token, how people and system clients are recognised, what each refusal
// answers, and that every write is decided before a handler sees it.
#include "middleware/jwt_guard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/app_state.hpp"
#include "crypto/hash.hpp"
#include "crypto/jwt.hpp"
#include "database/pool.hpp"
#include "database/delivery/change_feed.hpp"
#include "http/router.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/access/system_roles.hpp"
#include "logic/delivery/credential_cache.hpp"
#include "logic/delivery/token_validation.hpp"
#include "logic/identity/jwt_secret.hpp"
#include "logic/identity/jwt_token.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::jwt_guard_test {
namespace {

using logic::AuthenticatedUser;
using namespace std::chrono_literals;

// Rows that are refused even with this list show that no scope opens the operation, not that one
// was missing.
const std::vector<std::string> kEveryScope = {"evaluate",   "metrics:write", "edge:snapshot",
                                              "admin:read", "flag:write",    "code_refs:write"};

// What the guard made of one request.
struct Guarded {
  // 204 when the guard let the request through, as that is what the inner service answers;
  // otherwise the status of the refusal.
  unsigned status = 0;
  std::string raw_body;                     // the guard's own answer; empty when it passed
  // Stays null when the request passed, since the inner service's empty body is not parsed.
  nlohmann::json body;                      // the same, parsed
  bool reached = false;                     // the inner service was called
  // Empty both when the guard refused and when it let the request pass without a caller; `reached`
  // tells the two apart.
  std::optional<AuthenticatedUser> caller;  // as the inner service saw it
};

// A system client with one token, written straight into the tables.
struct IssuedClient {
  // Also the id of the client's shadow user, and so the actor id looked for in the activity log.
  Uuid id;
  Uuid token_id;
  std::string token;
};

// Runs one request through `guard` alone, with an inner service that notes what reached it.
Guarded guard_request(const http::Middleware& guard, const app::AppState& state,
                      std::string_view method, std::string_view target,
                      const std::optional<std::string>& authorization) {
  // The guard is given the path in canonical form and the query apart from it, next to the raw
  // target. Encoded or odd paths are therefore settled before the guard runs; how the served
  // application treats them is checked in the last test.
  http::Request request;
  request.method = std::string(method);
  request.target = std::string(target);
  const auto parts = http::split_target(target);
  // A target that cannot be split or canonicalised marks the test as failed, and the helper goes
  // on with `/` instead of reading an empty value.
  EXPECT_TRUE(parts.has_value()) << target;
  auto path = http::canonical_path(parts ? parts->path : "/");
  EXPECT_TRUE(path.has_value()) << target;
  request.path = path.value_or("/");
  request.query = std::string(parts ? parts->query : "");
  // Without a value the header is absent altogether, which is a different case from a header with
  // an empty token.
  if (authorization) request.headers.add("Authorization", *authorization);

  http::RequestContext ctx(request, state);
  Guarded outcome;
  // The caller is copied out of the context, because the context ends with this function while the
  // outcome is returned to the test.
  auto result = guard(ctx, [&](http::RequestContext& inner) -> http::HandlerResult {
    outcome.reached = true;
    if (const auto* caller = inner.find_extension<AuthenticatedUser>()) outcome.caller = *caller;
    return http::Response::empty(204);
  });
  // A refusal has to come back as a finished response. An error value would count as a failure
  // here, whatever status it stood for.
  EXPECT_TRUE(result.has_value());
  if (!result) return outcome;
  outcome.status = result->status;
  // Parsed only for the guard's own answers, all of which must be JSON; parse throws if the body
  // is not.
  if (!outcome.reached) {
    EXPECT_EQ(result->headers.get("content-type").value_or(""), "application/json");
    outcome.raw_body = result->body;
    outcome.body = nlohmann::json::parse(result->body);
  }
  return outcome;
}

// Runs requests through the guard alone, with an inner service that notes what reached it, so
// that the outcome does not depend on which routes exist. Requests that must cross the frame
// (path forms, the wire form of the answers) go through the served application instead.
class GuardTest : public ::testing::Test {
 protected:
  // The guard is built from the state of `app_`, which is declared first and so is ready by now
  // and is destroyed after the guard.
  GuardTest() { guard_ = middleware::make_jwt_guard(app_.state()); }

  Guarded run(std::string_view method, std::string_view target,
              std::optional<std::string> authorization = std::nullopt) {
    return guard_request(guard_, app_.state(), method, target, authorization);
  }

  Guarded run_bearer(std::string_view method, std::string_view target, std::string_view token) {
    return run(method, target, "Bearer " + std::string(token));
  }

  // Runs a statement that must succeed. ASSERT_TRUE leaves only this helper, not the test that
  // called it, so after a failed statement the test goes on but is already marked as failed.
  template <class... Args>
  void sql(std::string_view statement, const Args&... args) {
    app_.settle();
    auto outcome = app_.pool()->exec(statement, args...);
    ASSERT_TRUE(outcome) << statement << ": " << outcome.error().debug();
  }

  // Gives the first column of the first row as text, which is why counts are compared with "1" and
  // not 1. Nothing comes back for a failed query, an empty result or a NULL; the failed query also
  // fails the test.
  template <class... Args>
  std::optional<std::string> value(std::string_view query, const Args&... args) {
    app_.settle();
    auto outcome = app_.pool()->exec(query, args...);
    EXPECT_TRUE(outcome) << query << ": " << (outcome ? "" : outcome.error().debug());
    if (!outcome || outcome->empty() || (*outcome)[0][0].is_null()) return std::nullopt;
    return std::string((*outcome)[0][0].c_str());
  }

  // A signed-in person's access token.
  std::string session_token(const logic::User& user) {
    auto session = app_.state().jwt_tokens->issue_session(user, {});
    EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().debug());
    return session ? session->access_token : std::string();
  }

  // Signs in the administrator that TestApp creates unless told otherwise. An empty string comes
  // back if that fails, with the test already marked as failed.
  std::string admin_session() {
    auto user = app_.state().users->get_user_by_username(TestApp::kAdminUsername);
    EXPECT_TRUE(user.has_value());
    return user ? session_token(*user) : std::string();
  }

  // The secret the application itself signs with, so tokens made by hand carry a good signature
  // and are judged by their claims and their records.
  crypto::SigningSecret active_secret() {
    auto secret = app_.state().jwt_secrets->get_active_secret();
    EXPECT_TRUE(secret.has_value());
    return secret.value_or(crypto::SigningSecret{});
  }

  // The claims of a person's access token as the session issue writes them.
  static crypto::Claims person_claims(const Uuid& user_id, std::string username) {
    // The token runs for one hour from now. The random `jti` keeps two tokens for the same person
    // apart even when they are made within the same second, and with them their hashes.
    const auto issued = to_unix_seconds(now());
    return crypto::Claims{.sub = user_id.to_string(),
                          .username = std::move(username),
                          .is_admin = false,
                          .roles = {},
                          .exp = static_cast<std::uint64_t>(issued + 3600),
                          .iat = static_cast<std::uint64_t>(issued),
                          .jti = Uuid::v4().to_string(),
                          .token_type = "user",
                          .team_id = std::nullopt,
                          .scopes = {},
                          .iss = std::string(crypto::kIssuer),
                          .aud = std::string(crypto::kAudience)};
  }

  // Signs `claims` with the active secret and records the token for `owner`, as a login would.
  std::string recorded_token(const crypto::Claims& claims, const Uuid& owner) {
    // Only the SHA-256 hash of the token is stored. The record runs for an hour whatever
    // `claims.exp` says, so a token with expired claims can still have a live record. `owner` may
    // differ from the subject of the claims, which is how a token recorded for somebody else is
    // made.
    auto token = crypto::encode_jwt(claims, active_secret());
    EXPECT_TRUE(token.has_value());
    auto recorded = app_.state().jwt_tokens->record_token(owner, crypto::sha256_hex(*token),
                                                          now() + std::chrono::hours(1));
    EXPECT_TRUE(recorded.has_value()) << (recorded ? "" : recorded.error().debug());
    return *token;
  }

  // The id is made here and not by the database, so the caller has it even if the insert fails.
  Uuid add_team(std::string_view name) {
    const Uuid id = Uuid::v4();
    sql("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", id, name);
    return id;
  }

  Uuid add_feature(const Uuid& team, std::string_view key) {
    const Uuid id = Uuid::v4();
    sql("INSERT INTO features (id, key, feature_type, team_id) VALUES ($1, $2, 'Simple', $3)", id,
        key, team);
    return id;
  }

  // A client of `team` with its shadow user, and one token whose row holds `row_scopes` and
  // whose claims carry `claim_scopes`, signed as the issuing endpoints sign them.
  IssuedClient add_system_client(const Uuid& team, std::string_view name,
                                 const std::vector<std::string>& row_scopes,
                                 const std::vector<std::string>& claim_scopes = {}) {
    IssuedClient client{Uuid::v4(), Uuid::v4(), {}};
    sql("INSERT INTO system_clients (id, team_id, name, expires_at) "
        "VALUES ($1, $2, $3, now() + interval '30 days')",
        client.id, team, name);
    // The shadow user takes the id of the client. The claims name the same id as their subject.
    sql("INSERT INTO users (id, username, password_hash, first_name, last_name, email, is_admin, "
        "auth_source) VALUES ($1, $2, 'no-login', $3, 'Automation', $4, FALSE, 'system')",
        client.id, "system_client_" + client.id.to_string(), name,
        "system-client-" + client.id.to_string() + "@clients.invalid");

    // Claims and token row both run for a day and the client for thirty, so a test that cuts one
    // of them short knows the others are still good.
    const auto issued = to_unix_seconds(now());
    const crypto::Claims claims{.sub = client.id.to_string(),
                                .username = std::string(name),
                                .is_admin = false,
                                .roles = {"Requester", "Approver"},
                                .exp = static_cast<std::uint64_t>(issued + 86400),
                                .iat = static_cast<std::uint64_t>(issued),
                                .jti = Uuid::v4().to_string(),
                                .token_type = "system_client",
                                .team_id = team.to_string(),
                                .scopes = claim_scopes,
                                .iss = std::string(crypto::kIssuer),
                                .aud = std::string(crypto::kAudience)};
    auto token = crypto::encode_jwt(claims, active_secret());
    EXPECT_TRUE(token.has_value());
    client.token = token.value_or("");
    // `row_scopes` goes into the table and `claim_scopes` into the signed token. They are kept
    // apart so that tests can make the two disagree and see which one counts.
    sql("INSERT INTO system_client_tokens (id, system_client_id, token_hash, name, scopes, "
        "expires_at) VALUES ($1, $2, $3, 'ci', $4::text[], now() + interval '1 day')",
        client.token_id, client.id, crypto::sha256_hex(client.token), row_scopes);
    return client;
  }

  std::string login_redirect() const {
    return middleware::login_redirect(app_.config().allowed_origin, "/login");
  }

  // The answer expected with 401 when a session or token is not accepted. It has no `code` or
  // `message`, unlike the body made by guard_error.
  nlohmann::json log_in_required() const {
    return {{"error", "log_in_required"}, {"redirect", login_redirect()}};
  }

  // `details` is expected as an explicit null; leaving the key out would make the comparison fail.
  static nlohmann::json guard_error(std::string_view code, std::string_view error,
                                    std::string_view message) {
    return {{"code", code}, {"details", nullptr}, {"error", error}, {"message", message}};
  }

  // Activity rows of one type whose metadata has `key` = `text`.
  std::int64_t activities(std::string_view type, std::string_view key, std::string_view text) {
    // The `->>` operator gives the metadata value as text, so `text` is compared as a string. If
    // the query yields nothing the count is 0, and a failed query has already failed the test in
    // `value`.
    return std::stoll(value("SELECT count(*) FROM activity_log WHERE activity_type = $1 "
                            "AND metadata ->> $2 = $3",
                            type, key, text)
                          .value_or("0"));
  }

  TestApp app_;
  http::Middleware guard_;
};

// --- Requests that need no token -------------------------------------------------------------

TEST_F(GuardTest, OptionsAndPublicRequestsPassWithoutCaller) {
  struct Row {
    std::string method;
    std::string target;
  };
  // OPTIONS passes on paths that need a token for other methods, such as /api/v1/teams. The
  // remaining rows are public as a pair of method and path, not by path alone, as the next test
  // shows.
  const std::vector<Row> rows = {
      {"OPTIONS", "/api/v1/teams"},
      {"OPTIONS", "/api/v1/features/x"},
      {"GET", "/api/v1/health"},
      {"POST", "/api/v1/health"},
      {"GET", "/api/v1/openapi.json"},
      {"GET", "/docs/index.html"},
      {"POST", "/api/v1/auth/login"},
      {"POST", "/api/v1/auth/refresh"},
      {"GET", "/api/v1/auth/status"},
      {"POST", "/api/v1/metrics/track"},
      {"POST", "/metrics/track"},
      {"POST", "/api/v1/auth/device/token"},
      {"GET", "/api/v1/auth/sso/providers"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    const auto outcome = run(row.method, row.target);
    EXPECT_TRUE(outcome.reached) << outcome.raw_body;
    EXPECT_FALSE(outcome.caller.has_value());
  }
}

// Takes near misses of the public list: login is open to POST but not GET, and status to GET but
// not HEAD.
TEST_F(GuardTest, RequestsThatAreNotPublicNeedAToken) {
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/auth/login"},
           {"HEAD", "/api/v1/auth/status"},
           {"GET", "/api/v1/docs"},
           {"GET", "/api/v1/teams"},
           {"GET", "/settings/teams"},  // the web UI is not served here
           {"POST", "/api/v1/admins"},  // an administrator exists
       }) {
    SCOPED_TRACE(method + " " + target);
    const auto outcome = run(method, target);
    EXPECT_FALSE(outcome.reached);
    // Creating an administrator is not answered with the login hint. Without a token the policy
    // decides it, and once an administrator exists the answer is 403 with its reason.
    if (target == "/api/v1/admins") {
      EXPECT_EQ(outcome.status, 403u);
      EXPECT_EQ(outcome.body, guard_error("policy_denied", "forbidden", "user_session_required"));
    } else {
      EXPECT_EQ(outcome.status, 401u);
      EXPECT_EQ(outcome.body, log_in_required());
    }
  }
}

TEST(GuardBootstrapTest, AnonymousAdminCreationPassesWhileNoAdministratorExists) {
  // Needs an application of its own, since the one in the fixture already has an administrator and
  // would refuse this request.
  TestApp app({.create_admin = false});
  const auto guard = middleware::make_jwt_guard(app.state());
  const auto outcome = guard_request(guard, app.state(), "POST", "/api/v1/admins", {});
  EXPECT_TRUE(outcome.reached) << outcome.raw_body;
  EXPECT_FALSE(outcome.caller.has_value());
  // Letting an anonymous request create the first administrator must leave a trace: one
  // policy_allow row that gives the reason.
  EXPECT_EQ(app.scalar("SELECT count(*) FROM activity_log WHERE activity_type = 'policy_allow' "
                       "AND metadata ->> 'reason' = 'bootstrap_admin_creation_allowed'"),
            "1");
  // Any other request still needs a token.
  EXPECT_EQ(guard_request(guard, app.state(), "GET", "/api/v1/teams", {}).status, 401u);
}

// --- People ------------------------------------------------------------------------------------

TEST_F(GuardTest, SignedInPersonReachesTheHandlerAsTheDatabaseKnowsThem) {
  const auto user = app_.create_user("alice", "alice-password-1");
  sql("INSERT INTO user_roles (user_id, role_id) VALUES ($1, "
      "'00000000-0000-0000-0000-000000000002'), "
      "($1, '00000000-0000-0000-0000-000000000001')",
      user.id);
  const auto token = session_token(user);
  const auto outcome = run_bearer("GET", "/api/v1/anything", token);
  ASSERT_TRUE(outcome.reached) << outcome.raw_body;
  ASSERT_TRUE(outcome.caller.has_value());
  // The whole caller is compared, so a field filled by mistake is noticed too. Role names and ids
  // are ordered lists, Approver before Requester in both. A person has no system client team, and
  // the token is kept as its hash.
  EXPECT_EQ(*outcome.caller, (AuthenticatedUser{.user_id = user.id,
                                                .username = "alice",
                                                .roles = {"Approver", "Requester"},
                                                .role_ids = {logic::kApproverRoleId,
                                                             logic::kRequesterRoleId},
                                                .is_admin = false,
                                                .token_hash = crypto::sha256_hex(token),
                                                .system_client_team_id = std::nullopt}));
}

TEST_F(GuardTest, AdminFlagAndNameComeFromTheDatabaseNotTheToken) {
  const auto user = app_.create_user("mallory", "mallory-password-1");
  // The claims lie about the name, the admin flag and the roles, but the token is signed with the
  // real secret and recorded for this user. It therefore passes as a session, and the test can see
  // whether the guard believes the rest of the claims.
  auto forged = person_claims(user.id, "admin");
  forged.is_admin = true;
  forged.roles = {"Team Admin"};
  const auto token = recorded_token(forged, user.id);
  auto outcome = run_bearer("GET", "/api/v1/anything", token);
  // Asserted first, because the lines below read the caller without checking that there is one.
  ASSERT_TRUE(outcome.reached) << outcome.raw_body;
  EXPECT_FALSE(outcome.caller->is_admin);
  EXPECT_EQ(outcome.caller->username, "mallory");
  EXPECT_TRUE(outcome.caller->roles.empty());
  EXPECT_TRUE(outcome.caller->role_ids.empty());

  // And the other way round: promoted after sign-in, the next request sees it.
  sql("UPDATE users SET is_admin = TRUE WHERE id = $1", user.id);
  // The token is the same as before, so the new admin flag can only have come from the user's row.
  outcome = run_bearer("GET", "/api/v1/anything", token);
  ASSERT_TRUE(outcome.reached) << outcome.raw_body;
  EXPECT_TRUE(outcome.caller->is_admin);
}

TEST_F(GuardTest, SessionsThatAreNotLiveAnswerLogInRequiredWithAWarning) {
  // The warning names the pod, which is taken from HOSTNAME; a fixed value makes the full message
  // comparable.
  ScopedEnv pod("HOSTNAME", "pod-7");
  const auto alice = app_.create_user("alice", "alice-password-1");
  const auto bob = app_.create_user("bob", "bob-password-1");

  struct Row {
    std::string name;
    // A function and not a string, so that each row changes the database only when its turn comes.
    // The order matters: bob is disabled in the fourth row, and doing so earlier would give the
    // third row a second reason to be refused.
    std::function<std::string()> token;  // prepares the database and gives the token
    // The user named in the claims, not the owner of the record. In the third row the record
    // belongs to alice while the warning must name bob.
    Uuid user_id;
  };
  const std::vector<Row> rows = {
      {"revoked",
       [&] {
         const auto token = session_token(alice);
         // True confirms that a live token was revoked, so the refusal does not rest on a call
         // that had no effect.
         EXPECT_TRUE(app_.state().jwt_tokens->revoke_token(crypto::sha256_hex(token)).value());
         return token;
       },
       alice.id},
      {"record expired",
       [&] {
         const auto token = session_token(alice);
         // Moves the expiry of the record into the past while the claims in the token still have
         // an hour to run.
         sql("UPDATE jwt_tokens SET expires_at = now() - interval '1 second' "
             "WHERE token_hash = $1",
             crypto::sha256_hex(token));
         return token;
       },
       alice.id},
      {"another user's record",
       [&] { return recorded_token(person_claims(bob.id, "bob"), alice.id); }, bob.id},
      {"user disabled",
       [&] {
         const auto token = session_token(bob);
         sql("UPDATE users SET enabled = FALSE WHERE id = $1", bob.id);
         return token;
       },
       bob.id},
      {"never recorded",
       [&] {
         // Signature and claims are good; all that is missing is the row in the database.
         auto token = crypto::encode_jwt(person_claims(alice.id, "alice"), active_secret());
         return token.value_or("");
       },
       alice.id},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto token = row.token();
    // Starts after the row has prepared its token, so the warning found below comes from the
    // guarded request.
    LogCapture logs;
    const auto outcome = run_bearer("GET", "/api/v1/teams", token);
    EXPECT_FALSE(outcome.reached);
    EXPECT_EQ(outcome.status, 401u);
    EXPECT_EQ(outcome.body, log_in_required());
    EXPECT_TRUE(logs.contains(
        spdlog::level::warn,
        "JWT session not live (token revoked, expired or not the user's, or user disabled or "
        "missing) - Pod: pod-7, User id: " +
            row.user_id.to_string()));
  }
}

TEST_F(GuardTest, TokensThatDoNotValidateAnswerLogInRequired) {
  const auto user = app_.create_user("alice", "alice-password-1");
  const auto good = session_token(user);

  auto expired_claims = person_claims(user.id, "alice");
  // Two minutes in the past, with a record that is still live for an hour. The refusal must
  // therefore come from the claim.
  expired_claims.exp = static_cast<std::uint64_t>(to_unix_seconds(now()) - 120);
  const auto expired = recorded_token(expired_claims, user.id);

  auto odd_type = person_claims(user.id, "alice");
  // A token type that is neither "user" nor "system_client", on a token that is otherwise signed
  // and recorded like a good one.
  odd_type.token_type = "service";
  const auto unsupported = recorded_token(odd_type, user.id);

  auto no_uuid = person_claims(user.id, "alice");
  // The record still belongs to the user's real id; the subject in the claims is what cannot be
  // read.
  no_uuid.sub = "alice";
  const auto bad_subject = recorded_token(no_uuid, user.id);

  struct Row {
    std::string name;
    std::optional<std::string> authorization;
  };
  // The scheme must be `Bearer` in exactly this case, followed by one space. The tampered row
  // changes the last two characters, which belong to the signature, and leaves the claims as they
  // were.
  const std::vector<Row> rows = {
      {"no header", std::nullopt},
      {"lower-case scheme", "bearer " + good},
      {"two spaces", "Bearer  " + good},
      {"other scheme", "Basic " + good},
      {"empty token", "Bearer "},
      {"not a token", "Bearer not-a-token"},
      {"tampered", "Bearer " + good.substr(0, good.size() - 2) + "xx"},
      {"expired", "Bearer " + expired},
      {"unsupported type", "Bearer " + unsupported},
      {"subject not a uuid", "Bearer " + bad_subject},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto outcome = run("GET", "/api/v1/teams", row.authorization);
    EXPECT_FALSE(outcome.reached);
    EXPECT_EQ(outcome.status, 401u);
    EXPECT_EQ(outcome.body, log_in_required());
  }
  // The same good token passes, so the rows above fail for their own reason.
  EXPECT_TRUE(run_bearer("GET", "/api/v1/teams", good).reached);
}

TEST_F(GuardTest, TemporaryPasswordAllowsOnlyThePasswordReset) {
  const auto user = app_.create_user("temp", "temp-password-1", false, true);
  const auto token = session_token(user);
  // A 401 like the login hint, but with its own error and a redirect to the reset page, so a
  // client can tell the two apart.
  const nlohmann::json reset_required = {
      {"error", "temporary_password_reset_required"},
      {"message", "You must reset your temporary password before continuing"},
      {"redirect", middleware::login_redirect(app_.config().allowed_origin, "/reset-password")}};
  // Having the right path is not enough, as GET on reset-password is refused, and so is logging
  // out. The one request expected to pass is the POST below.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/features"},
           {"GET", "/api/v1/auth/reset-password"},
           {"POST", "/api/v1/auth/logout"},
       }) {
    SCOPED_TRACE(method + " " + target);
    const auto outcome = run_bearer(method, target, token);
    EXPECT_FALSE(outcome.reached);
    EXPECT_EQ(outcome.status, 401u);
    EXPECT_EQ(outcome.body, reset_required);
  }
  const auto reset = run_bearer("POST", "/api/v1/auth/reset-password", token);
  EXPECT_TRUE(reset.reached) << reset.raw_body;
  ASSERT_TRUE(reset.caller.has_value());
  // The reset passes with its caller set, so the handler knows whose password it is to change.
  EXPECT_EQ(reset.caller->user_id, user.id);
}

TEST_F(GuardTest, WebSocketPathsAlsoTakeTheTokenFromTheQuery) {
  const auto user = app_.create_user("alice", "alice-password-1");
  const auto token = session_token(user);
  std::string encoded = token;
  // Encodes the first dot of the token. Any URL decoder would turn it back into the good token, so
  // the refusal below shows that the query value is used as it was sent.
  encoded.replace(encoded.find('.'), 1, "%2E");

  struct Row {
    std::string target;
    std::optional<std::string> authorization;
    bool passes;
  };
  // The first parameter named exactly `token` decides: with `token=&token=...` the second one is
  // not tried. Its value ends at the next `=`, so `token=<token>=trailing` still gives the good
  // token.
  const std::vector<Row> rows = {
      {"/api/v1/ws?token=" + token, std::nullopt, true},
      {"/api/v1/ws?stream=features&token=" + token, std::nullopt, true},
      {"/api/v1/ws/features?token=" + token, std::nullopt, true},
      {"/api/v1/ws?token=" + token + "=trailing", std::nullopt, true},
      // A header that is not read leaves the query to decide.
      {"/api/v1/ws?token=" + token, "bearer " + token, true},
      {"/api/v1/ws?token=", std::nullopt, false},
      {"/api/v1/ws?token", std::nullopt, false},
      {"/api/v1/ws?tokens=" + token, std::nullopt, false},
      {"/api/v1/ws?token=&token=" + token, std::nullopt, false},
      {"/api/v1/ws?token=" + encoded, std::nullopt, false},
      {"/api/v1/ws", "bearer " + token, false},
      // Only WebSocket paths read the query.
      {"/api/v1/teams?token=" + token, std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    const auto outcome = run("GET", row.target, row.authorization);
    EXPECT_EQ(outcome.reached, row.passes) << outcome.raw_body;
    if (row.passes) {
      ASSERT_TRUE(outcome.caller.has_value());
      // The hash shows which text was taken as the token; with the trailing row it proves that the
      // rest was cut off before hashing.
      EXPECT_EQ(outcome.caller->token_hash, crypto::sha256_hex(token));
    } else {
      EXPECT_EQ(outcome.status, 401u);
      EXPECT_EQ(outcome.body, log_in_required());
    }
  }
}

TEST_F(GuardTest, RedirectHintIsTheOriginWithoutTrailingSlashes) {
  const auto user = app_.create_user("temp", "temp-password-1", false, true);
  const auto token = session_token(user);
  for (const auto& [origin, login, reset] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"https://ui.example.com///", "https://ui.example.com/login",
            "https://ui.example.com/reset-password"},
           {"https://ui.example.com/app/", "https://ui.example.com/app/login",
            "https://ui.example.com/app/reset-password"},
           {"", "/login", "/reset-password"},
       }) {
    SCOPED_TRACE(origin);
    // Works on copies of the configuration and the state, so the application of the fixture keeps
    // its origin. The guard has to be built anew, from the changed state.
    auto config = std::make_shared<config::Config>(app_.config());
    config->allowed_origin = origin;
    app::AppState state = app_.state();
    state.config = config;
    const auto guard = middleware::make_jwt_guard(state);
    auto outcome = guard_request(guard, state, "GET", "/api/v1/teams", std::nullopt);
    // Compared as raw text, which fixes the order of the keys and the lack of spaces as well as
    // the values.
    EXPECT_EQ(outcome.raw_body, R"({"error":"log_in_required","redirect":")" + login + R"("})");
    outcome = guard_request(guard, state, "GET", "/api/v1/teams", "Bearer " + token);
    EXPECT_EQ(outcome.body.at("redirect"), reset);
  }
}

// --- Policy --------------------------------------------------------------------------------------

TEST_F(GuardTest, ClassifiedRequestsAreDecidedAndRecorded) {
  const auto user = app_.create_user("alice", "alice-password-1");
  const auto token = session_token(user);

  // The person is signed in, so this is a 403 from the policy and not a 401.
  auto denied = run_bearer("POST", "/api/v1/teams", token);
  EXPECT_FALSE(denied.reached);
  EXPECT_EQ(denied.status, 403u);
  EXPECT_EQ(denied.raw_body, R"({"code":"policy_denied","details":null,"error":"forbidden",)"
                             R"("message":"admin_access_required"})");
  // A refusal is written down with the person as actor, the action and the same reason that the
  // answer gives.
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type = 'policy_deny' "
                  "AND actor_id = $1 AND metadata ->> 'action' = 'create_team' "
                  "AND metadata ->> 'reason' = 'admin_access_required'",
                  user.id),
            "1");

  const auto admin = admin_session();
  const auto allowed = run_bearer("POST", "/api/v1/teams", admin);
  EXPECT_TRUE(allowed.reached) << allowed.raw_body;
  EXPECT_TRUE(allowed.caller->is_admin);
  // Allowed writes are recorded too. The refused attempt above has the same action but is stored
  // as policy_deny, so it does not count here.
  EXPECT_EQ(activities("policy_allow", "action", "create_team"), 1);

  // Team-admin actions name their reason too.
  const Uuid team = add_team("Platform");
  // The person has no role in the new team, and the message asks for a team admin where creating a
  // team asked for an administrator.
  denied = run_bearer("DELETE", "/api/v1/features/" + add_feature(team, "f").to_string(), token);
  EXPECT_EQ(denied.status, 403u);
  EXPECT_EQ(denied.body.at("message"), "team_admin_role_required");
}

TEST_F(GuardTest, UnclassifiedWritesReachTheirHandlerOnlyForAdministrators) {
  const auto user = app_.create_user("alice", "alice-password-1");
  const auto token = session_token(user);
  const auto admin = admin_session();
  const Uuid team = add_team("Platform");
  const Uuid feature = add_feature(team, "checkout");
  // Lies under a known feature but ends in an action that no rule of the policy names.
  const std::string unlisted = "/api/v1/features/" + feature.to_string() + "/archive";

  const auto refused = run_bearer("POST", unlisted, token);
  EXPECT_FALSE(refused.reached);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, guard_error("policy_denied", "forbidden", "admin_access_required"));
  // The entity comes from the path: the row names the feature and its id although the action
  // itself is not known to the policy.
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type = 'policy_deny' "
                  "AND actor_id = $1 AND entity_type = 'feature' AND entity_id = $2 "
                  "AND metadata ->> 'action' = 'unlisted_write' "
                  "AND metadata ->> 'reason' = 'admin_access_required' "
                  "AND metadata ->> 'source' = 'handler'",
                  user.id, feature.to_string()),
            "1");

  EXPECT_TRUE(run_bearer("POST", unlisted, admin).reached);
  // No such route exists, yet the guard lets the administrator through. It judges the write by who
  // sends it and leaves unknown paths to the router.
  EXPECT_TRUE(run_bearer("PUT", "/api/v1/no-such-area/x", admin).reached);
  EXPECT_FALSE(run_bearer("PUT", "/api/v1/no-such-area/x", token).reached);

  // Reads, and the writes whose handlers decide for themselves, reach them.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", unlisted},
           {"HEAD", unlisted},
           {"POST", "/api/v1/auth/logout"},
           {"POST", "/api/v1/rule-groups"},
           {"POST", "/api/v1/approval-requests/" + Uuid::v4().to_string() + "/approve"},
       }) {
    SCOPED_TRACE(method + " " + target);
    EXPECT_TRUE(run_bearer(method, target, token).reached);
  }
}

// --- System clients -----------------------------------------------------------------------------

class SystemClientGuardTest : public GuardTest {
 protected:
  // Runs after the fixture's constructor, so the application and its database are ready for the
  // inserts.
  void SetUp() override {
    team_ = add_team("Platform");
    other_team_ = add_team("Payments");
    feature_ = add_feature(team_, "checkout");
  }

  // An empty `rest` names the team itself, which the tests use as a plain read that needs
  // admin:read.
  std::string in_team(std::string_view rest) const {
    return "/api/v1/teams/" + team_.to_string() + std::string(rest);
  }

  Uuid team_;
  // Added under the name Payments, by which later tests look it up in SQL when they move a client
  // to another team.
  Uuid other_team_;
  Uuid feature_;
};

TEST_F(SystemClientGuardTest, AcceptedTokenSetsTheCallerAndTouchesClientAndToken) {
  const auto client = add_system_client(team_, "ci-bot", {"admin:read"});
  sql("UPDATE system_clients SET updated_at = now() - interval '1 day' WHERE id = $1", client.id);
  // Read back from the table and not computed, so the comparison at the end is exact whatever the
  // update above left in the column.
  const auto updated_before =
      value("SELECT updated_at::text FROM system_clients WHERE id = $1", client.id);

  const auto outcome = run_bearer("GET", in_team(""), client.token);
  ASSERT_TRUE(outcome.reached) << outcome.raw_body;
  // A system client keeps the two roles of its claims but has no role ids, and its team is set.
  // That field is what tells it apart from a person.
  EXPECT_EQ(*outcome.caller, (AuthenticatedUser{.user_id = client.id,
                                                .username = "ci-bot",
                                                .roles = {"Requester", "Approver"},
                                                .is_admin = false,
                                                .token_hash = crypto::sha256_hex(client.token),
                                                .system_client_team_id = team_}));
  // If the guard had not touched the row, last_used_at would be NULL, the comparison would be NULL
  // too, and `value` would return nothing instead of "true".
  EXPECT_EQ(value("SELECT (last_used_at > now() - interval '1 minute')::text "
                  "FROM system_clients WHERE id = $1",
                  client.id),
            "true");
  EXPECT_EQ(value("SELECT (last_used_at > now() - interval '1 minute')::text "
                  "FROM system_client_tokens WHERE id = $1",
                  client.token_id),
            "true");
  // A use is not an edit.
  EXPECT_EQ(value("SELECT updated_at::text FROM system_clients WHERE id = $1", client.id),
            updated_before);
}

TEST_F(SystemClientGuardTest, ScopeTableAllowsAndRefuses) {
  const std::string feature = "/api/v1/features/" + feature_.to_string();
  struct Row {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::string> scopes;
    bool passes;
  };
  // Special paths come before the general rules. GET on edge-snapshot needs edge:snapshot, but
  // HEAD is treated as any other read and needs admin:read. With `evaluate` a client can read
  // flags but not the team itself, and flag:write does not include reading.
  const std::vector<Row> rows = {
      {"logout needs no scope", "POST", "/api/v1/auth/logout", {}, true},
      {"cleanup read", "GET", in_team("/flag-cleanup"), {"code_refs:write"}, true},
      {"cleanup read without scope",
       "GET",
       in_team("/flag-cleanup"),
       {"evaluate", "flag:write"},
       false},
      {"cleanup write", "POST", in_team("/flag-cleanup"), kEveryScope, false},
      {"code-refs read", "GET", in_team("/code-refs/repositories"), {"admin:read"}, true},
      {"code-refs read without scope", "GET", in_team("/code-refs"), {"evaluate"}, false},
      {"code-refs upload", "POST", in_team("/code-refs/uploads"), {"code_refs:write"}, true},
      {"code-refs upload read-only", "POST", in_team("/code-refs/uploads"), {"admin:read"}, false},
      {"code-refs branch delete",
       "DELETE",
       in_team("/code-refs/repositories/r/branches/b"),
       {"code_refs:write"},
       true},
      {"code-refs branch delete flag scope",
       "DELETE",
       in_team("/code-refs/repositories/r/branches/b"),
       {"flag:write"},
       false},
      {"code-refs other write", "PUT", in_team("/code-refs/repositories/r"), kEveryScope, false},
      {"flag code-refs read", "GET", feature + "/code-refs", {"code_refs:write"}, true},
      {"flag code-refs write", "POST", feature + "/code-refs", kEveryScope, false},
      {"edge snapshot", "GET", in_team("/edge-snapshot"), {"edge:snapshot"}, true},
      {"edge snapshot without scope", "GET", in_team("/edge-snapshot"), {"evaluate"}, false},
      {"edge snapshot head falls to reads",
       "HEAD",
       in_team("/edge-snapshot"),
       {"edge:snapshot"},
       false},
      {"ofrep status", "GET", "/api/v1/developer/ofrep-status", {"evaluate"}, true},
      {"ofrep status without scope",
       "GET",
       "/api/v1/developer/ofrep-status",
       {"metrics:write"},
       false},
      {"ofrep status write", "POST", "/api/v1/developer/ofrep-status", kEveryScope, false},
      {"evaluate", "POST", "/api/v1/evaluate", {"evaluate"}, true},
      {"evaluate without scope", "POST", "/api/v1/evaluate", {"admin:read", "flag:write"}, false},
      {"system metrics", "POST", "/api/v1/metrics/track/system", {"metrics:write"}, true},
      {"system metrics without scope", "POST", "/api/v1/metrics/track/system", {"evaluate"}, false},
      {"flag reads with evaluate", "GET", in_team("/features"), {"evaluate"}, true},
      {"flag read with evaluate", "GET", feature, {"evaluate"}, true},
      {"other read with evaluate", "GET", in_team(""), {"evaluate"}, false},
      {"other read", "GET", in_team(""), {"admin:read"}, true},
      {"other read without scope", "GET", in_team("/environments-x"), {"metrics:write"}, false},
      {"flag write", "POST", in_team("/features"), {"flag:write"}, true},
      {"flag write read-only", "POST", in_team("/features"), {"admin:read"}, false},
      {"flag read with flag:write only", "GET", feature, {"flag:write"}, false},
      {"other write", "POST", in_team("/clients"), kEveryScope, false},
      {"other method", "PURGE", in_team(""), kEveryScope, false},
  };
  // Gives every row a client with a name of its own in the same team.
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The same scopes go into the row and the claims, so it makes no difference here which of the
    // two the guard reads; the fallback has its own test.
    const auto client =
        add_system_client(team_, "client-" + std::to_string(index++), row.scopes, row.scopes);
    const auto outcome = run_bearer(row.method, row.target, client.token);
    EXPECT_EQ(outcome.reached, row.passes) << outcome.raw_body;
    // All refusals share one body, which does not tell the client which scope it lacks.
    if (!row.passes) {
      EXPECT_EQ(outcome.status, 403u);
      EXPECT_EQ(outcome.body,
                guard_error("system_client_scope_violation", "forbidden",
                            "System client token scope does not allow this operation"));
    }
  }
}

TEST_F(SystemClientGuardTest, ScopeRefusalsAreRecordedExceptForEvaluationAndMetrics) {
  // This scope is good for sending metrics but not for reading the team, so the token itself is
  // accepted and the refusal is about scope.
  const auto client = add_system_client(team_, "ci-bot", {"metrics:write"});
  EXPECT_EQ(run_bearer("GET", in_team(""), client.token).status, 403u);
  // The client is both the actor and the entity of the row. The cast is there because `$1` is used
  // once as a UUID and once as text.
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type = 'policy_deny' "
                  "AND actor_id = $1 AND entity_type = 'system_client' AND entity_id = $1::text "
                  "AND metadata ->> 'action' = 'system_client_scope' "
                  "AND metadata ->> 'reason' = 'system_client_scope_denied' "
                  "AND metadata ->> 'team_id' = $2",
                  client.id, team_.to_string()),
            "1");

  const auto evaluator = add_system_client(team_, "evaluator", {"admin:read"});
  EXPECT_EQ(run_bearer("POST", "/api/v1/evaluate", evaluator.token).status, 403u);
  // Counts rows of any type for this client, so neither the refusal nor anything else about the
  // call may have been recorded.
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE actor_id = $1", evaluator.id), "0");
}

TEST_F(SystemClientGuardTest, EmptyRowScopesFallBackToTheClaims) {
  // The row has no scopes and the claims have admin:read, so the read passes on the strength of
  // the token.
  const auto fallback = add_system_client(team_, "fallback", {}, {"admin:read"});
  EXPECT_TRUE(run_bearer("GET", in_team(""), fallback.token).reached);

  // With no scopes in either place, reads are refused but logout still works, as it asks for none.
  const auto neither = add_system_client(team_, "neither", {}, {});
  EXPECT_EQ(run_bearer("GET", in_team(""), neither.token).status, 403u);
  EXPECT_TRUE(run_bearer("POST", "/api/v1/auth/logout", neither.token).reached);

  // A row that holds scopes ignores what the token claims.
  const auto stored = add_system_client(team_, "stored", {"metrics:write"}, {"admin:read"});
  EXPECT_EQ(run_bearer("GET", in_team(""), stored.token).status, 403u);
}

TEST_F(SystemClientGuardTest, OnlyTheClientsOwnTeamIsReachable) {
  // Holds every scope, so the refusals below can only be about the team.
  const auto client = add_system_client(team_, "ci-bot", kEveryScope);
  const Uuid foreign_feature = add_feature(other_team_, "payments");
  // The code is that of a scope refusal but the message is another one, which shows that the team
  // check refused and not the scope table.
  const nlohmann::json not_allowed =
      guard_error("system_client_scope_violation", "forbidden",
                  "System client token is not allowed for this resource");
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/teams/" + other_team_.to_string() + "/features"},
           {"GET", "/api/v1/features/" + foreign_feature.to_string()},
           {"GET", "/api/v1/features/" + Uuid::v4().to_string()},  // no such flag: no team
           {"GET", "/api/v1/teams"},                               // names no team
           {"GET", "/api/v1/features/not-a-uuid"},                 // a bad id names no team
       }) {
    SCOPED_TRACE(target);
    const auto outcome = run_bearer(method, target, client.token);
    EXPECT_FALSE(outcome.reached);
    EXPECT_EQ(outcome.status, 403u);
    EXPECT_EQ(outcome.body, not_allowed);
  }
  // Five requests were refused and one row is expected, so not every refusal adds a row of its
  // own.
  EXPECT_EQ(activities("policy_deny", "action", "system_client_team_scope"), 1);

  EXPECT_TRUE(run_bearer("GET", "/api/v1/features/" + feature_.to_string(), client.token).reached);
  // Calls that name no team are not team-checked.
  EXPECT_TRUE(run_bearer("POST", "/api/v1/evaluate", client.token).reached);
  EXPECT_TRUE(run_bearer("POST", "/api/v1/metrics/track/system", client.token).reached);
  EXPECT_TRUE(run_bearer("GET", "/api/v1/developer/ofrep-status", client.token).reached);
}

TEST_F(SystemClientGuardTest, VotesAreRefusedWhateverTheScopes) {
  const auto client = add_system_client(team_, "ci-bot", kEveryScope);
  // The last suffix has a trailing slash, which must not turn a vote into some other path that the
  // client's scopes might allow.
  for (const auto& suffix : {"/approve", "/reject", "/approve/"}) {
    SCOPED_TRACE(suffix);
    const auto outcome = run_bearer(
        "POST", "/api/v1/approval-requests/" + Uuid::v4().to_string() + suffix, client.token);
    EXPECT_FALSE(outcome.reached);
    EXPECT_EQ(outcome.status, 403u);
    EXPECT_EQ(outcome.body, guard_error("system_client_vote_not_permitted", "forbidden",
                                        "System clients cannot vote on approval requests"));
  }
  // Three votes were refused for the same reason, yet one row is expected.
  EXPECT_EQ(activities("policy_deny", "reason", "system_client_vote_not_permitted"), 1);
}

TEST_F(SystemClientGuardTest, ManagementPathsAreLeftToThePolicy) {
  // Only "evaluate": the scope table would refuse a read, but these paths skip it and the
  // policy refuses system clients their management.
  const auto client = add_system_client(team_, "ci-bot", {"evaluate"});
  const auto outcome =
      run_bearer("GET", "/api/v1/system-clients/" + client.id.to_string(), client.token);
  EXPECT_FALSE(outcome.reached);
  EXPECT_EQ(outcome.status, 403u);
  // The code is policy_denied and not system_client_scope_violation, which shows at which stage
  // the request was stopped.
  EXPECT_EQ(outcome.body,
            guard_error("policy_denied", "forbidden", "system_client_management_not_permitted"));
}

TEST_F(SystemClientGuardTest, WritesInTheTeamAreDecidedByThePolicy) {
  // flag:write gets these requests past the scope table, so what follows is the decision of the
  // policy.
  const auto client = add_system_client(team_, "ci-bot", {"flag:write"});
  EXPECT_TRUE(run_bearer("POST", in_team("/features"), client.token).reached);
  EXPECT_EQ(activities("policy_allow", "reason", "system_client_team_verified"), 1);

  // Same scope and same team as the allowed POST, but changing a flag that exists is refused to
  // system clients whatever their scope.
  auto outcome = run_bearer("PATCH", "/api/v1/features/" + feature_.to_string(), client.token);
  EXPECT_EQ(outcome.status, 403u);
  EXPECT_EQ(outcome.body.at("message"), "system_client_updates_not_permitted");

  // A write no rule classifies is for administrators only.
  outcome =
      run_bearer("POST", "/api/v1/features/" + feature_.to_string() + "/archive", client.token);
  EXPECT_FALSE(outcome.reached);
  EXPECT_EQ(outcome.status, 403u);
  EXPECT_EQ(outcome.body, guard_error("policy_denied", "forbidden", "admin_access_required"));
  // Recorded under the same action as an unlisted write by a person.
  EXPECT_EQ(activities("policy_deny", "action", "unlisted_write"), 1);
}

TEST_F(SystemClientGuardTest, DeadClientsAndTokensAnswerLogInRequiredSilently) {
  struct Row {
    std::string name;
    std::string change;  // $1 is the client id
  };
  // Each change ends one condition for a live token and leaves the others alone. In the last row
  // the client is still enabled, but its team no longer matches the one in the claims.
  const std::vector<Row> rows = {
      {"client disabled", "UPDATE system_clients SET enabled = FALSE WHERE id = $1"},
      {"client expired",
       "UPDATE system_clients SET expires_at = now() - interval '1 second' WHERE id = $1"},
      {"token revoked",
       "UPDATE system_client_tokens SET is_revoked = TRUE, revoked_at = now() "
       "WHERE system_client_id = $1"},
      {"token row expired",
       "UPDATE system_client_tokens SET expires_at = now() - interval '1 second' "
       "WHERE system_client_id = $1"},
      {"token row gone", "DELETE FROM system_client_tokens WHERE system_client_id = $1"},
      {"client moved to another team",
       "UPDATE system_clients SET team_id = (SELECT id FROM teams WHERE name = 'Payments') "
       "WHERE id = $1"},
  };
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto client = add_system_client(team_, "client-" + std::to_string(index++), kEveryScope);
    // The token must work before the change, or the refusal afterwards would prove nothing. Each
    // row has a new client, so changes of earlier rows do not carry over.
    ASSERT_TRUE(run_bearer("GET", in_team(""), client.token).reached);
    sql(row.change, client.id);
    LogCapture logs;
    const auto outcome = run_bearer("GET", in_team(""), client.token);
    EXPECT_FALSE(outcome.reached);
    EXPECT_EQ(outcome.status, 401u);
    EXPECT_EQ(outcome.body, log_in_required());
    for (const auto& record : logs.records()) {
      // A person's dead session brings a warning; for a system client no record may appear under
      // the guard's target.
      EXPECT_NE(record.target, logic::kTokenGuardLogTarget) << record.message;
    }
  }
}

// As the server runs it, the guard reads the token and client rows from memory while the change
// feed is live, and keeps what it found between calls: a row changed behind the feed's back
// still passes, but its note ends that on the very next call; a kept row ends at its own expiry
// without any note.
TEST_F(SystemClientGuardTest, WithALiveCacheAChangeIsRefusedOnTheCallAfterItsNote) {
  auto feed = std::make_shared<db::ChangeFeed>();
  // Marked live by hand, as no listener feeds it here. It hears of a change when the test
  // dispatches a note.
  feed->set_live(true);
  app::AppState state = app_.state();
  // Replaced in a copy of the state before the guard is built from it, so the guard uses this
  // cache and this feed.
  state.credentials =
      std::make_shared<logic::CredentialCache>(app_.pool(), feed, state.jwt_secrets);
  const auto guard = middleware::make_jwt_guard(state);
  const auto call = [&](const IssuedClient& client) {
    // The evaluation endpoint names no team, so the result depends on the rows of the client and
    // its token and not on a team lookup.
    return guard_request(guard, state, "POST", "/api/v1/evaluate", "Bearer " + client.token);
  };
  const auto note = [&](db::WatchedTable table, const Uuid& client) {
    // The note carries the client's id in `user_id` for both tables, also when the row that
    // changed is a token.
    feed->dispatch(std::vector<db::ChangeNote>{{.table = table, .user_id = client}});
  };
  const auto expect_refused = [&](const IssuedClient& client) {
    const auto refused = call(client);
    EXPECT_FALSE(refused.reached);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, log_in_required());
  };

  struct Row {
    std::string name;
    std::string change;  // $1 is the client id
    // Must be the table that the change touches, as the note is what ends the kept row.
    db::WatchedTable noted;
  };
  const std::vector<Row> rows = {
      {"client disabled", "UPDATE system_clients SET enabled = FALSE WHERE id = $1",
       db::WatchedTable::system_clients},
      {"client expired",
       "UPDATE system_clients SET expires_at = now() - interval '1 second' WHERE id = $1",
       db::WatchedTable::system_clients},
      {"client moved to another team",
       "UPDATE system_clients SET team_id = (SELECT id FROM teams WHERE name = 'Payments') "
       "WHERE id = $1",
       db::WatchedTable::system_clients},
      {"token revoked",
       "UPDATE system_client_tokens SET is_revoked = TRUE, revoked_at = now() "
       "WHERE system_client_id = $1",
       db::WatchedTable::system_client_tokens},
      {"token row expired",
       "UPDATE system_client_tokens SET expires_at = now() - interval '1 second' "
       "WHERE system_client_id = $1",
       db::WatchedTable::system_client_tokens},
      {"token row gone", "DELETE FROM system_client_tokens WHERE system_client_id = $1",
       db::WatchedTable::system_client_tokens},
  };
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto client = add_system_client(team_, "live-" + std::to_string(index++), {"evaluate"});
    // The bystander shares team and scope with the changed client, so it would be hit if a note
    // dropped more than it should or dropped it wrongly.
    const auto other = add_system_client(team_, "bystander-" + std::to_string(index), {"evaluate"});
    // The first round loads both clients and the repeats are answered with their rows already
    // kept.
    for (int repeat = 0; repeat < 3; ++repeat) {
      ASSERT_TRUE(call(client).reached);
      ASSERT_TRUE(call(other).reached);
    }
    sql(row.change, client.id);
    // The database already says no. That the call still passes shows that the kept rows were used
    // and the tables were not read again.
    EXPECT_TRUE(call(client).reached);  // behind the feed's back
    note(row.noted, client.id);
    expect_refused(client);
    // Asked twice, since the first refusal reads the tables anew and what it keeps must not bring
    // the client back.
    expect_refused(client);
    // Another client's calls go on.
    EXPECT_TRUE(call(other).reached);
  }

  const auto client = add_system_client(team_, "short-lived", {"evaluate"});
  sql("UPDATE system_client_tokens SET expires_at = now() + interval '300 milliseconds' "
      "WHERE system_client_id = $1",
      client.id);
  // Both calls have to finish within the 300 milliseconds; the first one loads the row together
  // with its expiry.
  ASSERT_TRUE(call(client).reached);
  ASSERT_TRUE(call(client).reached);
  // Sleeps 400 milliseconds against an expiry of 300. No note is sent, so the refusal must come
  // from the expiry that was kept with the row.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  expect_refused(client);
}

TEST_F(SystemClientGuardTest, ClaimsMustNameTheClientAndItsTeam) {
  const auto client = add_system_client(team_, "ci-bot", kEveryScope);
  const auto issued = to_unix_seconds(now());
  // Complete claims of a system client except for the team. The cases below fill in or change one
  // part at a time.
  crypto::Claims claims{.sub = client.id.to_string(),
                        .username = "ci-bot",
                        .is_admin = false,
                        .roles = {"Requester", "Approver"},
                        .exp = static_cast<std::uint64_t>(issued + 3600),
                        .iat = static_cast<std::uint64_t>(issued),
                        .jti = Uuid::v4().to_string(),
                        .token_type = "system_client",
                        .team_id = std::nullopt,
                        .scopes = kEveryScope,
                        .iss = std::string(crypto::kIssuer),
                        .aud = std::string(crypto::kAudience)};
  // Signs the claims and stores a live row for the token under the real client. Every token below
  // is thus known and unexpired, and the refusal must come from what its claims say.
  const auto with_row = [&](const crypto::Claims& c) {
    const auto token = crypto::encode_jwt(c, active_secret()).value();
    sql("INSERT INTO system_client_tokens (system_client_id, token_hash, expires_at) "
        "VALUES ($1, $2, now() + interval '1 day')",
        client.id, crypto::sha256_hex(token));
    return token;
  };
  // No team.
  EXPECT_EQ(run_bearer("GET", in_team(""), with_row(claims)).status, 401u);
  // Another team than the client's.
  claims.team_id = other_team_.to_string();
  claims.jti = Uuid::v4().to_string();
  EXPECT_EQ(run_bearer("GET", in_team(""), with_row(claims)).status, 401u);
  // A subject that is not a UUID.
  claims.team_id = team_.to_string();
  // The name of the client stands where its id belongs; the team is right again, so the subject is
  // the only thing wrong.
  claims.sub = "ci-bot";
  claims.jti = Uuid::v4().to_string();
  EXPECT_EQ(run_bearer("GET", in_team(""), with_row(claims)).status, 401u);
}

// --- Store failures --------------------------------------------------------------------------

// Whether a record at `level` under the guard's target starts with `prefix`.
bool logged(const LogCapture& logs, spdlog::level::level_enum level, std::string_view prefix) {
  for (const auto& record : logs.records()) {
    // Level, target and text have to match on the same record; three records that each meet one
    // condition do not count.
    if (record.level == level && record.target == logic::kTokenGuardLogTarget &&
        record.message.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

TEST_F(SystemClientGuardTest, StoreFailuresAreAnsweredWithoutReachingTheHandler) {
  const auto user = app_.create_user("alice", "alice-password-1");
  sql("INSERT INTO user_roles (user_id, role_id) "
      "VALUES ($1, '00000000-0000-0000-0000-000000000003')",
      user.id);
  // Both tokens are made before any table is renamed, since issuing them needs the tables that the
  // rows take away.
  const auto person = session_token(user);
  const auto client = add_system_client(team_, "ci-bot", kEveryScope);
  const std::string flag = "/api/v1/features/" + feature_.to_string();

  struct Row {
    std::string name;
    // Must have the form `ALTER TABLE a RENAME TO b`, because the end of the loop cuts the two
    // names out of it to undo the change.
    std::string breakage;
    std::string method;
    std::string target;
    std::string token;
    unsigned status;
    nlohmann::json body;
    spdlog::level::level_enum level;
    std::string line;  // the start of the guard's log line
  };
  // Each row takes away one table, and so stops the guard at a different stage. Most failures are
  // answered with 500, but an unreadable system client token gives the ordinary 401 login answer;
  // there the error in the log is what tells a broken store from a dead token.
  const std::vector<Row> rows = {
      {"signing secrets unreadable", "ALTER TABLE jwt_secrets RENAME TO jwt_secrets_gone", "GET",
       "/api/v1/teams", person, 500,
       guard_error("auth_secret_unavailable", "internal",
                   "Authentication service is temporarily unavailable"),
       spdlog::level::err, "Failed to get JWT secret from database - Pod: "},
      {"session query fails", "ALTER TABLE jwt_tokens RENAME TO jwt_tokens_gone", "GET",
       "/api/v1/teams", person, 500,
       guard_error("policy_service_unavailable", "internal",
                   "Authorization policy service is temporarily unavailable"),
       spdlog::level::err, "Failed to check the session for request /api/v1/teams: "},
      {"policy query fails", "ALTER TABLE user_teams RENAME TO user_teams_gone", "POST",
       in_team("/features"), person, 500,
       guard_error("policy_service_unavailable", "internal",
                   "Authorization policy service is temporarily unavailable"),
       spdlog::level::err, "Policy evaluation failed for request " + in_team("/features") + ": "},
      {"system-client token unreadable",
       "ALTER TABLE system_client_tokens RENAME TO system_client_tokens_gone", "GET", in_team(""),
       client.token, 401, log_in_required(), spdlog::level::err,
       "Database error validating system client token: "},
      {"team not resolvable", "ALTER TABLE features RENAME TO features_gone", "GET", flag,
       client.token, 500,
       guard_error("scope_resolution_failed", "internal",
                   "Authorization service is temporarily unavailable"),
       spdlog::level::err, "Failed to resolve team scope for request " + flag + ": "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sql(row.breakage);
    // Begins after the rename, so the line searched for comes from the guarded request.
    LogCapture logs;
    const auto outcome = run_bearer(row.method, row.target, row.token);
    // These checks use EXPECT, so a mismatch does not leave the loop and the table still gets its
    // name back below.
    EXPECT_FALSE(outcome.reached);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.body, row.body);
    EXPECT_TRUE(logged(logs, row.level, row.line));
    // Undo the rename: "ALTER TABLE a RENAME TO b" becomes "ALTER TABLE b RENAME TO a".
    const auto space = row.breakage.find(' ', 12);
    // `ALTER TABLE ` is 12 characters long, so the name starts at index 12. For `ALTER TABLE
    // features RENAME TO features_gone` the next space is at 20, and the 8 characters between them
    // are `features`.
    const std::string original = row.breakage.substr(12, space - 12);
    // Everything after the last space, here `features_gone`.
    const std::string renamed = row.breakage.substr(row.breakage.rfind(' ') + 1);
    // Without this the next row would meet two missing tables and could fail for the wrong one.
    sql("ALTER TABLE " + renamed + " RENAME TO " + original);
  }
}

// --- Across the frame ---------------------------------------------------------------------------

TEST_F(GuardTest, AnswersOverTheWire) {
  // Goes through the served application and not the guard alone, so status, content type and exact
  // body are checked as a client gets them.
  auto reply = app_.request("GET", "/api/v1/teams");
  EXPECT_EQ(reply.status, 401u);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, R"({"error":"log_in_required","redirect":")" + login_redirect() + R"("})");

  // A signed-in person passes the guard; the route table then answers.
  const auto user = app_.create_user("alice", "alice-password-1");
  // A 404 is the sign that the guard let the request go on; had it refused the token, the answer
  // would be 401.
  reply = app_.request("GET", "/api/v1/no-such-route", session_token(user));
  EXPECT_EQ(reply.status, 404u);
}

TEST_F(GuardTest, PathFormsDoNotSlipPastTheChecks) {
  const auto user = app_.create_user("alice", "alice-password-1");
  const auto token = session_token(user);
  struct Row {
    std::string method;
    std::string target;
    // Requests without a token test the way to public paths, those with one the way to the
    // administrators' writes. The token belongs to an ordinary user.
    bool with_token;
    unsigned status;
    std::optional<std::string> message;  // of a policy refusal
  };
  // `%68` is `h` and `%74` is `t`, so the first two rows are health and teams under another
  // spelling. `/api/v1/health%2F` is not the public path and asks for a token, while
  // `/api/v1%2Fteams` is a write that no rule knows and is left to administrators. The malformed
  // forms give 400 with a token as well as without.
  const std::vector<Row> rows = {
      // Encoded letters are decoded before anyone decides: still the public health answer...
      {"GET", "/api/v1/%68ealth", false, 200, std::nullopt},
      // ...and still the administrators' team creation.
      {"POST", "/api/v1/%74eams", true, 403, "admin_access_required"},
      {"POST", "/api/v1/teams/", true, 403, "admin_access_required"},
      // An encoded slash stays inside its segment: not health, not teams.
      {"GET", "/api/v1/health%2F", false, 401, std::nullopt},
      {"GET", "/api%2Fv1/health", false, 401, std::nullopt},
      {"POST", "/api/v1/teams%2Fx", true, 403, "admin_access_required"},
      {"POST", "/api/v1%2Fteams", true, 403, "admin_access_required"},
      // Empty and dot segments have no canonical form at all.
      {"GET", "//api/v1/health", false, 400, std::nullopt},
      {"POST", "/api//v1/teams", true, 400, std::nullopt},
      {"GET", "/api/v1/./health", false, 400, std::nullopt},
      {"GET", "/docs/../api/v1/teams", false, 400, std::nullopt},
      {"GET", "/docs/%2E%2E/api/v1/teams", false, 400, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    const auto reply =
        app_.request(row.method, row.target,
                     row.with_token ? std::optional<std::string_view>(token) : std::nullopt);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    // Set in the rows where the policy refuses. Other answers are checked by status alone, as
    // their bodies need not have a `message`.
    if (row.message) {
      EXPECT_EQ(reply.json().at("message"), *row.message);
    }
  }
}

}  // namespace
}  // namespace quorvel::testing::jwt_guard_test
