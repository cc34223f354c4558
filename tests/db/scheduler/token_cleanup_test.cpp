/*
 * Tests for the token cleanup pass, run against a real database. Each test seeds rows whose ages
 * are set relative to the database's now(), runs one pass and compares the returned counts, the
 * surviving rows and the logged summary. Scheduler and fixture share the pool, so SQL run by a
 * test sees what the pass left behind. Some tests rename a table to make one step fail, which
 * shows the order of the steps and what a failure leaves in place. The last test starts the pass
 * through the server's background tasks instead of calling it directly.
 */
#include "scheduler/token_cleanup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "database/integrations/jira_integration.hpp"
#include "database/integrations/jira_outbound_job.hpp"
#include "db/user_fixture.hpp"
#include "startup/background.hpp"
#include "startup/wiring.hpp"
#include "support/log_capture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::scheduler::token_cleanup_test {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// Seeds the tables a pass cleans. Rows that need an owner share one user and one lazily added
// provider. Ages are passed as interval text and resolved by the database, so test and pass
// measure time by the same clock.
class TokenCleanupTest : public testing::UserDatabaseTest {
 protected:
  // An access-token record expiring `expires_in` from now (a negative interval is in the past),
  // revoked `revoked_ago` ago when given.
  void add_access_token(const std::string& hash, const std::string& expires_in,
                        const std::optional<std::string>& revoked_ago = std::nullopt) {
    // Without `revoked_ago` the fifth parameter is null, and now() minus a null interval is null,
    // so revoked_at stays empty exactly when is_revoked is false.
    run("INSERT INTO jwt_tokens (user_id, token_hash, expires_at, session_started_at, is_revoked, "
        "revoked_at) VALUES ($1, $2, now() + $3::interval, now(), $4, now() - $5::interval)",
        user_.id, hash, expires_in, revoked_ago.has_value(), revoked_ago);
  }

  void add_refresh_token(const std::string& hash, const std::string& expires_in,
                         bool revoked = false) {
    // Here revocation is only a timestamp: the CASE has no ELSE, so an unrevoked token gets a null
    // revoked_at. Each token starts a family of its own, so no row is related to another.
    run("INSERT INTO refresh_tokens (id, user_id, family_id, token_hash, expires_at, "
        "session_started_at, revoked_at) VALUES (gen_random_uuid(), $1, gen_random_uuid(), $2, "
        "now() + $3::interval, now() - interval '30 days', CASE WHEN $4 THEN now() END)",
        user_.id, hash, expires_in, revoked);
  }

  void add_login_state(const std::string& hash, const std::string& expires_in) {
    // The provider is added on first use and kept in `provider_`, so login states and login codes
    // in one test refer to the same one.
    if (!provider_) provider_ = add_provider("okta");
    run("INSERT INTO sso_login_states (id, state_hash, provider_id, nonce, pkce_verifier, "
        "expires_at) VALUES (gen_random_uuid(), $1, $2, 'n', 'v', now() + $3::interval)",
        hash, *provider_, expires_in);
  }

  // A login code of the user that expired `expired_ago` ago, used or not.
  void add_login_code(const std::string& hash, const std::string& expired_ago, bool used) {
    if (!provider_) provider_ = add_provider("okta");
    // The interval is subtracted here, the reverse of the other helpers: "23 hours" expired 23
    // hours ago, while "-1 minute" expires a minute from now. A used code gets its expiry moment
    // as used_at.
    run("INSERT INTO sso_login_codes (id, code_hash, user_id, provider_id, expires_at, used_at) "
        "VALUES (gen_random_uuid(), $1, $2, $3, now() - $4::interval, CASE WHEN $5 THEN now() - "
        "$4::interval END)",
        hash, user_.id, *provider_, expired_ago, used);
  }

  void add_device_login(const std::string& user_code, const std::string& expires_in) {
    // The same string fills both the device code hash and the user code, so a row can be
    // recognised by its user code alone.
    run("INSERT INTO cli_device_authorizations (id, device_code_hash, user_code, interval_secs, "
        "expires_at) VALUES (gen_random_uuid(), $1, $1, 5, now() + $2::interval)",
        user_code, expires_in);
  }

  std::string remaining(std::string_view sql) { return scalar(sql); }

  // Jira events and outbound jobs are inserted with an integration id, and an integration in turn
  // needs a team, so both are created here.
  Uuid add_jira_integration() {
    auto integration = db::JiraIntegrationRepository(pool_).create_integration(
        {.team_id = add_team("checkout"),
         .name = "Jira",
         .secret_hash = std::string(64, 'a'),
         .environment_field = "labels"});
    // gtest's ASSERT macros need a function returning void, hence EXPECT here.
    EXPECT_TRUE(integration) << integration.error().debug();
    return integration.value().id;
  }

  // A scheduler with only the five required repositories. The Jira and SAML steps are left out, so
  // their counts stay zero.
  TokenCleanupScheduler cleanup() const {
    return TokenCleanupScheduler(db::JwtTokenRepository(pool_), db::RefreshTokenRepository(pool_),
                                 db::SsoLoginStateRepository(pool_),
                                 db::SsoLoginCodeRepository(pool_),
                                 db::CliDeviceAuthorizationRepository(pool_));
  }

  // Member initialisers run after the base class constructor and before the test body, so the user
  // exists before any helper inserts rows for it.
  db::User user_ = add_user("carol");
  // Empty until add_login_state or add_login_code runs; a test that dereferences it must call one
  // of them first.
  std::optional<Uuid> provider_;
};

TEST_F(TokenCleanupTest, PassDeletesExactlyTheRecordsNobodyCanUse) {
  add_access_token("live", "30 minutes");
  add_access_token("expired", "-1 minute");
  // Meets the expiry rule although it was revoked only an hour ago, and is counted once.
  add_access_token("expired-and-revoked", "-1 minute", "1 hour");
  // Both tokens are still 30 days from expiry, so revocation age alone decides: six days is kept,
  // eight days is deleted.
  add_access_token("revoked-6-days-ago", "30 days", "6 days");
  add_access_token("revoked-8-days-ago", "30 days", "8 days");
  add_refresh_token("refresh-live", "7 days");
  // Unlike an access token, a refresh token is not removed for being revoked; only its expiry
  // counts.
  add_refresh_token("refresh-revoked-live", "7 days", /*revoked=*/true);
  // Expired refresh tokens are kept for a while: 12 hours past expiry stays, two days past goes,
  // revoked or not.
  add_refresh_token("refresh-expired-12h", "-12 hours");
  add_refresh_token("refresh-expired-2d", "-2 days");
  add_refresh_token("refresh-expired-2d-revoked", "-2 days", /*revoked=*/true);
  add_login_state("state-live", "1 minute");
  add_login_state("state-expired", "-1 second");
  // Codes stay a day past their expiry, used or not.
  add_login_code("code-live", "-1 minute", false);
  // 23 and 25 hours bracket the one-day limit, each with an unused and a used code, to show that
  // use makes no difference.
  add_login_code("code-expired-23h", "23 hours", false);
  add_login_code("code-used-23h", "23 hours", true);
  add_login_code("code-expired-25h", "25 hours", false);
  add_login_code("code-used-25h", "25 hours", true);
  add_device_login("DEVICE-LIVE", "10 minutes");
  add_device_login("DEVICE-EXPIRED", "-1 second");
  LogCapture logs;

  const auto counts = cleanup().run_pass();

  // Stops the test on a failed pass, since the next check dereferences the result.
  ASSERT_TRUE(counts.has_value()) << counts.error().debug();
  // The three access tokens are the two expired ones and the one revoked eight days ago. Fields
  // not named here are expected to be zero, as the summary below also shows.
  EXPECT_EQ(*counts,
            (TokenCleanupCounts{.access_tokens = 3,
                                .refresh_tokens = 2,
                                .sso_login_states = 1,
                                .sso_login_codes = 2,
                                .cli_device_logins = 1}));
  EXPECT_EQ(remaining("SELECT string_agg(state_hash, ',') FROM sso_login_states"), "state-live");
  // Ordering inside the aggregate makes the joined string independent of the order in which rows
  // are read.
  EXPECT_EQ(remaining("SELECT string_agg(code_hash, ',' ORDER BY code_hash) FROM sso_login_codes"),
            "code-expired-23h,code-live,code-used-23h");
  EXPECT_EQ(remaining("SELECT string_agg(token_hash, ',' ORDER BY token_hash) FROM jwt_tokens"),
            "live,revoked-6-days-ago");
  EXPECT_EQ(remaining("SELECT string_agg(token_hash, ',' ORDER BY token_hash) FROM refresh_tokens"),
            "refresh-expired-12h,refresh-live,refresh-revoked-live");
  EXPECT_EQ(remaining("SELECT string_agg(user_code, ',') FROM cli_device_authorizations"),
            "DEVICE-LIVE");
  EXPECT_TRUE(logs.contains(
      spdlog::level::info,
      "Token cleanup deleted 3 access token(s), 2 refresh token(s), 1 SSO login state(s), 2 SSO "
      "login code(s), 0 Jira event(s), 0 Jira outbound job(s), 1 CLI device login(s), 0 SAML "
      "assertion ID(s) and 0 pending SAML login(s)"));
}

// Given the event log, a pass also deletes the inbound Jira events past their 30 days, before
// the device logins, and counts them in its summary.
TEST_F(TokenCleanupTest, PassWithTheEventLogDeletesJiraEventsPastThirtyDays) {
  const Uuid integration = add_jira_integration();
  for (const std::string age : {"31 days", "30 days 1 minute", "29 days 23 hours", "1 second"}) {
    // The age doubles as the issue key, so a surviving row tells its own age. The text casts give
    // the shared parameter one type, where its two uses would otherwise ask for text and interval.
    run("INSERT INTO jira_integration_events (integration_id, issue_key, received_at) "
        "VALUES ($1, $2::text, now() - $2::text::interval)",
        integration, age);
  }
  // Belongs to a step after the events, so its count shows that the pass carried on past them.
  add_device_login("DEVICE-EXPIRED", "-1 second");
  LogCapture logs;

  const auto counts =
      TokenCleanupScheduler(db::JwtTokenRepository(pool_), db::RefreshTokenRepository(pool_),
                            db::SsoLoginStateRepository(pool_), db::SsoLoginCodeRepository(pool_),
                            db::CliDeviceAuthorizationRepository(pool_),
                            std::make_unique<db::JiraEventRepository>(pool_))
          .run_pass();

  ASSERT_TRUE(counts.has_value()) << counts.error().debug();
  // The two deleted events are 31 days and 30 days 1 minute old; the second is only a minute past
  // the limit.
  EXPECT_EQ(*counts, (TokenCleanupCounts{.jira_events = 2, .cli_device_logins = 1}));
  EXPECT_EQ(remaining("SELECT string_agg(issue_key, ',' ORDER BY received_at) FROM "
                      "jira_integration_events"),
            "29 days 23 hours,1 second");
  EXPECT_TRUE(logs.contains(
      spdlog::level::info,
      "Token cleanup deleted 0 access token(s), 0 refresh token(s), 0 SSO login state(s), 0 SSO "
      "login code(s), 2 Jira event(s), 0 Jira outbound job(s), 1 CLI device login(s), 0 SAML "
      "assertion ID(s) and 0 pending SAML login(s)"));

  // Without the event log the events stay, however old.
  run("UPDATE jira_integration_events SET received_at = now() - interval '90 days'");
  // Every count is zero because the first pass already removed the expired device login and this
  // scheduler has no event repository.
  EXPECT_EQ(cleanup().run_pass(), TokenCleanupCounts{});
  EXPECT_EQ(remaining("SELECT count(*) FROM jira_integration_events"), "2");
}

// Given the job queue, a pass deletes the write-back jobs sent more than 30 days ago and the dead
// ones created more than 90 days ago, and counts them in its summary.
TEST_F(TokenCleanupTest, PassWithTheJobQueuePurgesOldFinishedJiraJobs) {
  const Uuid integration = add_jira_integration();
  // `sent_ago` matters only for sent jobs; the others carry "0 days" as filler and get a null
  // sent_at.
  struct Aged {
    std::string key, status, created_ago, sent_ago;
  };
  // Both sent jobs were created 40 days ago, so the time of sending decides: 31 days goes, 29
  // stays. Dead jobs go by creation, 91 days against 89. The pending job is older than either
  // limit and still stays, because age alone does not remove unfinished work.
  for (const Aged& aged : std::vector<Aged>{{"sent-31", "sent", "40 days", "31 days"},
                                            {"sent-29", "sent", "40 days", "29 days"},
                                            {"dead-91", "dead", "91 days", "0 days"},
                                            {"dead-89", "dead", "89 days", "0 days"},
                                            {"pending-120", "pending", "120 days", "0 days"}}) {
    run("INSERT INTO jira_outbound_jobs (integration_id, issue_key, kind, dedupe_key, status, "
        "created_at, sent_at) VALUES ($1, 'PROJ-1', 'comment', $2, $3::text, "
        "now() - $4::text::interval, CASE WHEN $3::text = 'sent' THEN now() - $5::text::interval "
        "END)",
        integration, aged.key, aged.status, aged.created_ago, aged.sent_ago);
  }
  LogCapture logs;

  const auto counts =
      TokenCleanupScheduler(db::JwtTokenRepository(pool_), db::RefreshTokenRepository(pool_),
                            db::SsoLoginStateRepository(pool_), db::SsoLoginCodeRepository(pool_),
                            db::CliDeviceAuthorizationRepository(pool_),
                            std::make_unique<db::JiraEventRepository>(pool_),
                            std::make_unique<db::JiraOutboundJobRepository>(pool_))
          .run_pass();

  ASSERT_TRUE(counts.has_value()) << counts.error().debug();
  EXPECT_EQ(*counts, (TokenCleanupCounts{.jira_outbound_jobs = 2}));
  EXPECT_EQ(remaining("SELECT string_agg(dedupe_key, ',' ORDER BY dedupe_key) FROM "
                      "jira_outbound_jobs"),
            "dead-89,pending-120,sent-29");
  EXPECT_TRUE(logs.contains(
      spdlog::level::info,
      "Token cleanup deleted 0 access token(s), 0 refresh token(s), 0 SSO login state(s), 0 SSO "
      "login code(s), 0 Jira event(s), 2 Jira outbound job(s), 0 CLI device login(s), 0 SAML "
      "assertion ID(s) and 0 pending SAML login(s)"));
}

// Given the SAML store, a pass ends with the expired assertion ids and pending SAML logins,
// after the device logins, and counts them in its summary; live rows stay.
TEST_F(TokenCleanupTest, PassWithTheSamlStorePurgesExpiredAssertionIdsAndPendingLogins) {
  // Must come first: it adds the provider that the SAML rows below refer to. The state itself is
  // expired, so it also adds one to the expected counts.
  add_login_state("state-expired", "-1 second");
  for (const std::string expires_in : {"-1 second", "-1 hour", "5 minutes"}) {
    // The interval text is also the assertion id, so the survivor is identified as "5 minutes".
    run("INSERT INTO sso_saml_assertion_ids (provider_id, assertion_id, expires_at) VALUES ($1, "
        "$2::text, now() + $2::text::interval)",
        *provider_, expires_in);
  }
  for (const std::string expires_in : {"-1 second", "1 minute"}) {
    run("INSERT INTO sso_saml_pending_logins (continue_hash, provider_id, state_cookie_digest, "
        "outcome, expires_at) VALUES ($2::text, $1, 'digest', '{}', now() + $2::text::interval)",
        *provider_, expires_in);
  }
  add_device_login("DEVICE-EXPIRED", "-1 second");
  LogCapture logs;

  // The null pointers stand in for the event log and the job queue, so those two steps are skipped
  // and only the SAML store is added.
  const auto counts =
      TokenCleanupScheduler(db::JwtTokenRepository(pool_), db::RefreshTokenRepository(pool_),
                            db::SsoLoginStateRepository(pool_), db::SsoLoginCodeRepository(pool_),
                            db::CliDeviceAuthorizationRepository(pool_), nullptr, nullptr,
                            db::SsoSamlRepository(pool_))
          .run_pass();

  ASSERT_TRUE(counts.has_value()) << counts.error().debug();
  EXPECT_EQ(*counts, (TokenCleanupCounts{.sso_login_states = 1,
                                         .cli_device_logins = 1,
                                         .saml_assertion_ids = 2,
                                         .pending_saml_logins = 1}));
  EXPECT_EQ(remaining("SELECT string_agg(assertion_id, ',') FROM sso_saml_assertion_ids"),
            "5 minutes");
  EXPECT_EQ(remaining("SELECT string_agg(continue_hash, ',') FROM sso_saml_pending_logins"),
            "1 minute");
  EXPECT_TRUE(logs.contains(
      spdlog::level::info,
      "Token cleanup deleted 0 access token(s), 0 refresh token(s), 1 SSO login state(s), 0 SSO "
      "login code(s), 0 Jira event(s), 0 Jira outbound job(s), 1 CLI device login(s), 2 SAML "
      "assertion ID(s) and 1 pending SAML login(s)"));

  // A failing step before them leaves them for the next pass.
  run("UPDATE sso_saml_pending_logins SET expires_at = now() - interval '1 second'");
  // The device login step comes before the SAML ones; with its table renamed it fails and ends the
  // pass there.
  run("ALTER TABLE cli_device_authorizations RENAME TO cli_device_authorizations_elsewhere");
  EXPECT_FALSE(TokenCleanupScheduler(db::JwtTokenRepository(pool_),
                                     db::RefreshTokenRepository(pool_),
                                     db::SsoLoginStateRepository(pool_),
                                     db::SsoLoginCodeRepository(pool_),
                                     db::CliDeviceAuthorizationRepository(pool_), nullptr,
                                     nullptr, db::SsoSamlRepository(pool_))
                   .run_pass()
                   .has_value());
  EXPECT_EQ(remaining("SELECT count(*) FROM sso_saml_pending_logins"), "1");
}

TEST_F(TokenCleanupTest, PassThatFindsNothingLogsNothing) {
  add_access_token("live", "30 minutes");
  add_refresh_token("refresh-live", "7 days");
  LogCapture logs;

  EXPECT_EQ(cleanup().run_pass(), TokenCleanupCounts{});

  // Only records under the cleanup's own target are ruled out; other parts of the program may log
  // meanwhile.
  for (const auto& record : logs.records()) {
    EXPECT_NE(record.target, kTokenCleanupLogTarget) << record.message;
  }
}

TEST_F(TokenCleanupTest, FailedStepEndsThePassAndKeepsEarlierDeletions) {
  add_access_token("expired", "-1 minute");
  add_device_login("DEVICE-EXPIRED", "-1 second");
  // Breaks the second step, leaving the access token step before it and the device login step
  // after it intact.
  run("ALTER TABLE refresh_tokens RENAME TO refresh_tokens_elsewhere");

  const auto counts = cleanup().run_pass();

  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(counts.error().kind(), ErrorKind::DatabaseError);
  // The access token deletion outlives the later failure, so the steps are not rolled back
  // together.
  EXPECT_EQ(remaining("SELECT count(*) FROM jwt_tokens"), "0");
  // The expired device login is still there because the pass stopped before reaching it.
  EXPECT_EQ(remaining("SELECT count(*) FROM cli_device_authorizations"), "1");
}

// Start-up's task list runs the first pass as soon as the task starts; a failing pass is one
// warning and the task lives on.
TEST_F(TokenCleanupTest, ServerRunsTheFirstPassAtOnceAndLogsAFailedOne) {
  // A pass that finds nothing logs nothing, so a failing step is what makes the first pass visible
  // in the log.
  run("ALTER TABLE refresh_tokens RENAME TO refresh_tokens_elsewhere");
  LogCapture logs;
  const startup::Wiring wiring =
      startup::wire_repositories(std::make_shared<const config::Config>(), pool_);
  // Held by pointer so that the test can destroy it before counting the warnings.
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  runtime->start();

  // With schedulers disabled nothing is started, so the second call on the same runtime starts
  // each task for the first time.
  EXPECT_EQ(startup::start_background_tasks(*runtime, wiring, /*schedulers_enabled=*/false), 0u);
  // The metrics aggregator, the feature usage refresher, the code-reference cleanup, this task
  // and the Jira write-back sender and capture.
  ASSERT_EQ(startup::start_background_tasks(*runtime, wiring, /*schedulers_enabled=*/true), 6u);

  // Matches on the target alone; level and text are checked after the wait, so a wrong record
  // fails there instead of running out the clock.
  const auto warned = [&] {
    for (const auto& record : logs.records()) {
      if (record.target == kTokenCleanupLogTarget) return true;
    }
    return false;
  };
  // Long enough never to run out on a slow machine; only reached when something is broken.
  for (int i = 0; i < 3000 && !warned(); ++i) std::this_thread::sleep_for(10ms);
  // Destroyed before the records are counted, and while the wiring its tasks were started with is
  // still alive.
  runtime.reset();

  std::size_t warnings = 0;
  for (const auto& record : logs.records()) {
    if (record.target != kTokenCleanupLogTarget) continue;
    ++warnings;
    EXPECT_EQ(record.level, spdlog::level::warn);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check;
    // the error text after it is left open.
    EXPECT_EQ(record.message.rfind("Token cleanup scheduler encountered an error: ", 0), 0u)
        << record.message;
  }
  // Exactly one: the failed pass is reported once and is not repeated straight away.
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace quorvel::scheduler::token_cleanup_test
