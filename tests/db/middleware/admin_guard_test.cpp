// The bootstrap admin guard against the real users and system_clients tables: which requests
// pass while no administrator exists, the exact refusal, and when the database is asked.
#include "middleware/admin_guard.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "db/user_fixture.hpp"
#include "rest/ui.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::admin_guard_test {
namespace {

using middleware::AdminState;

// Sends hand-built requests through the guard with a stub as the inner layer, and tells from the
// answer and a flag whether the guard let them through. The guard and the tests share one state
// object with two flags, whether a check was made and whether an administrator exists, so tests
// can read what the guard remembered or set it beforehand. Dropping the users table makes each
// later query fail, which shows when the guard still asks the database.
constexpr std::string_view kOrigin = "https://flags.example.com";
// Compared as a whole string, so field order and spacing count too.
constexpr std::string_view kRefusal =
    R"({"error":"admin_account_missing","redirect":"https://flags.example.com/create-admin"})";

// The flag is kept apart from the result, so a refusal by the guard cannot be mistaken for an
// answer from the inner layer.
struct Call {
  http::HandlerResult result;
  bool reached_inner = false;
};

class AdminGuardTest : public testing::UserDatabaseTest {
 protected:
  AdminGuardTest() { app_.pool = pool_; }

  // The guard is built without the UI, so it can learn of it only through the request context.
  // That is why setting it between two calls takes effect at once.
  void serve_ui() { app_.ui = std::make_shared<const rest::UiDir>("/srv/ui", "window.x = 1;"); }

  Call call(std::string method, std::string path, std::string query = {}) {
    http::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.query = std::move(query);
    // The target carries the query while the path does not: "/api/v1/health" with "verbose=1"
    // gives "/api/v1/health?verbose=1".
    request.target = request.path + (request.query.empty() ? "" : "?" + request.query);
    http::RequestContext ctx(request, app_);
    // A placeholder to construct the struct; the guard's answer replaces it.
    Call outcome{.result = http::Response::empty(0)};
    outcome.result = guard_(ctx, [&](http::RequestContext&) -> http::HandlerResult {
      outcome.reached_inner = true;
      return http::Response::text(200, "inner");
    });
    return outcome;
  }

  void expect_refused(const std::string& method, const std::string& path) {
    const auto outcome = call(method, path);
    EXPECT_FALSE(outcome.reached_inner) << method << " " << path;
    // A refusal is an ordinary response with status 401, not an error handed up to the outer
    // layers.
    ASSERT_TRUE(outcome.result.has_value()) << method << " " << path;
    EXPECT_EQ(outcome.result->status, 401u) << method << " " << path;
    EXPECT_EQ(outcome.result->body, kRefusal) << method << " " << path;
    EXPECT_EQ(outcome.result->headers.get("Content-Type"), "application/json");
  }

  void expect_passed(const std::string& method, const std::string& path) {
    const auto outcome = call(method, path);
    EXPECT_TRUE(outcome.reached_inner) << method << " " << path;
    ASSERT_TRUE(outcome.result.has_value()) << method << " " << path;
    EXPECT_EQ(outcome.result->body, "inner") << method << " " << path;
  }

  // Any existence query from here on fails.
  void break_users_table() { run("DROP TABLE users CASCADE"); }

  app::AppState app_;
  // Declared before the guard because members are initialised in this order and the guard is given
  // this pointer.
  std::shared_ptr<AdminState> state_ = std::make_shared<AdminState>();
  http::Middleware guard_ = middleware::make_admin_guard(std::string(kOrigin), pool_, state_);
};

struct RequestCase {
  std::string method;
  std::string path;
};

// Requests that pass with no administrator and no UI served. Health passes for each method tried,
// the metrics paths are listed for POST only, and "/docsearch" shows that "/docs" is matched as a
// bare prefix.
const std::vector<RequestCase> kBootstrapRequests = {
    {"OPTIONS", "/api/v1/features"},
    {"GET", "/api/v1/health"},
    {"HEAD", "/api/v1/health"},
    {"POST", "/api/v1/health"},
    {"GET", "/api/v1/openapi.json"},
    {"GET", "/docs"},
    {"GET", "/docs/"},
    {"GET", "/docs/index.html"},
    {"DELETE", "/docsearch"},
    {"POST", "/metrics/track"},
    {"POST", "/api/v1/metrics/track"},
    {"POST", "/api/v1/admins"},
    {"GET", "/api/v1/auth/status"},
    {"GET", "/api/v1/auth/sso/providers"},
};

// Mostly near misses of the list above: another method, a trailing slash, different case, or a
// shorter prefix such as "/doc". The UI pages are here because no UI is served by default.
const std::vector<RequestCase> kRefusedRequests = {
    {"GET", "/api/v1/features"},
    {"GET", "/api/v1/admins"},
    {"POST", "/api/v1/auth/status"},
    {"POST", "/api/v1/auth/login"},
    {"GET", "/metrics/track"},
    {"GET", "/api/v1/health/"},
    {"GET", "/API/v1/health"},
    {"GET", "/api/v1/admins/"},
    {"GET", "/api/v1/auth/sso/providers/"},
    {"GET", "/doc"},
    {"GET", "/api/docs"},
    {"GET", "/"},
    {"GET", "/settings/teams"},
    {"HEAD", "/create-admin"},
};

TEST_F(AdminGuardTest, WithoutAdministratorOnlyBootstrapRequestsPass) {
  for (const auto& c : kBootstrapRequests) expect_passed(c.method, c.path);
  for (const auto& c : kRefusedRequests) expect_refused(c.method, c.path);
  // The refused requests made the guard look for an administrator: the check is recorded, and its
  // answer was no.
  EXPECT_TRUE(state_->admin_checked.load());
  EXPECT_FALSE(state_->admin_exists.load());
}

TEST_F(AdminGuardTest, QueryStringIsNotPartOfThePath) {
  const auto outcome = call("GET", "/api/v1/health", "verbose=1");
  EXPECT_TRUE(outcome.reached_inner);
  expect_refused("GET", "/api/v1/features");
}

TEST_F(AdminGuardTest, WebUiPathsPassOnlyWhileTheUiIsServed) {
  serve_ui();
  // "/apiary" only shares its first letters with "/api" and counts as a UI path, whereas "/api"
  // and "/api/" below are refused.
  for (const auto& path : {"/", "/settings/teams", "/create-admin", "/apiary", "/assets/app.js"}) {
    expect_passed("GET", path);
    expect_passed("HEAD", path);
    expect_refused("POST", path);
  }
  expect_refused("GET", "/api");
  expect_refused("GET", "/api/");
  expect_refused("GET", "/api/v1/features");
  expect_refused("GET", "/api/v1/admins");
}

TEST_F(AdminGuardTest, BootstrapRequestsNeverAskTheDatabase) {
  // Were the first check made here, its failure would switch the guard to normal operation.
  break_users_table();
  serve_ui();
  for (const auto& c : kBootstrapRequests) expect_passed(c.method, c.path);
  expect_passed("GET", "/settings/teams");
  // Still unset, so no check took place; a failed first one would have set both flags.
  EXPECT_FALSE(state_->admin_checked.load());
  EXPECT_FALSE(state_->admin_exists.load());
}

TEST_F(AdminGuardTest, EnabledAdministratorOpensEverythingAndIsRemembered) {
  add_user("alice", /*is_admin=*/true);
  expect_passed("GET", "/api/v1/features");
  EXPECT_TRUE(state_->admin_exists.load());
  EXPECT_TRUE(state_->admin_checked.load());

  // No query after the switch: a broken database changes nothing.
  break_users_table();
  // The same requests that are refused during bootstrap now pass, although the table is gone.
  for (const auto& c : kRefusedRequests) expect_passed(c.method, c.path);
}

TEST_F(AdminGuardTest, FlagsSetByTheFirstAdministratorEndpointAreHonouredWithoutQuery) {
  break_users_table();
  state_->admin_exists.store(true);
  // With this flag set, a query on the dropped table would count as a failed later check and
  // refuse the request. Passing therefore shows that none was made.
  state_->admin_checked.store(true);
  expect_passed("GET", "/api/v1/features");
}

TEST_F(AdminGuardTest, DisabledAdministratorDoesNotCount) {
  const auto admin = add_user("alice", /*is_admin=*/true);
  run("UPDATE users SET enabled = FALSE WHERE id = $1", admin.id);
  add_user("bob");
  expect_refused("GET", "/api/v1/features");
  EXPECT_FALSE(state_->admin_exists.load());
}

TEST_F(AdminGuardTest, SystemClientShadowUserDoesNotCount) {
  const auto client = add_system_client_shadow_admin("ci-runner");
  // Confirms that the shadow user is an enabled administrator by its columns, so the refusal below
  // must come from its being a system client.
  ASSERT_EQ(scalar("SELECT is_admin AND enabled FROM users WHERE id = $1", client), "t");
  expect_refused("GET", "/api/v1/features");
  EXPECT_FALSE(state_->admin_exists.load());
}

TEST_F(AdminGuardTest, AdministratorCreatedDuringBootstrapIsNoticedAndKept) {
  expect_refused("GET", "/api/v1/features");
  const auto admin = add_user("alice", /*is_admin=*/true);
  // A negative answer is not kept for good: while no administrator is known the guard asks again,
  // and so finds the new one without a restart.
  expect_passed("GET", "/api/v1/features");

  // Moving forward only: losing the administrator again does not bring bootstrap back.
  run("UPDATE users SET enabled = FALSE WHERE id = $1", admin.id);
  expect_passed("GET", "/api/v1/features");
  EXPECT_TRUE(state_->admin_exists.load());
}

TEST_F(AdminGuardTest, FailedFirstCheckCountsAsExistingAdministrator) {
  break_users_table();
  // When the very first query fails, the guard opens instead of refusing, and the flags keep it
  // open for later requests.
  expect_passed("GET", "/api/v1/features");
  EXPECT_TRUE(state_->admin_checked.load());
  EXPECT_TRUE(state_->admin_exists.load());
  expect_passed("DELETE", "/api/v1/teams/x");
}

TEST_F(AdminGuardTest, FailedLaterCheckKeepsBootstrap) {
  // This check has to succeed before the table is dropped. It marks the first check as made, so
  // the next failure leaves bootstrap in force instead of opening the guard.
  expect_refused("GET", "/api/v1/features");
  break_users_table();
  expect_refused("GET", "/api/v1/features");
  EXPECT_TRUE(state_->admin_checked.load());
  EXPECT_FALSE(state_->admin_exists.load());
}

TEST_F(AdminGuardTest, ErrorsOfTheInnerLayersPassUnchanged) {
  // Without an administrator the guard would refuse this path itself, and the inner error would
  // never arise.
  add_user("alice", /*is_admin=*/true);
  http::Request request;
  request.method = "GET";
  request.path = "/api/v1/features";
  http::RequestContext ctx(request, app_);
  const auto result = guard_(ctx, [](http::RequestContext&) -> http::HandlerResult {
    return std::unexpected(http::ApiError::forbidden("not yours", "nope"));
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), http::ApiErrorKind::Forbidden);
  EXPECT_EQ(result.error().message(), "not yours");
}

TEST(AdminGuardRedirect, TrailingSlashesOfTheBaseAreDropped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://flags.example.com", "https://flags.example.com/create-admin"},
      {"https://flags.example.com/", "https://flags.example.com/create-admin"},
      {"https://flags.example.com//", "https://flags.example.com/create-admin"},
      {"https://flags.example.com/ui/", "https://flags.example.com/ui/create-admin"},
      {"", "/create-admin"},
      {"///", "/create-admin"},
  };
  for (const auto& [base, expected] : cases) {
    EXPECT_EQ(middleware::create_admin_redirect(base), expected) << base;
  }
  // Two trailing slashes still give the same body as the plain origin, so the response builds its
  // redirect by the same rule.
  const auto response = middleware::admin_missing_response("https://flags.example.com//");
  EXPECT_EQ(response.status, 401u);
  EXPECT_EQ(response.body, kRefusal);
}

}  // namespace
}  // namespace quorvel::admin_guard_test
