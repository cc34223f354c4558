// The Jira write-back sender over a real database and a fake Jira on loopback, with a clock of
// the test's own: what each answer does to a job (sent, retried after its backoff or Retry-After,
// dead), the 401 that pauses the integration until it is resumed and the 403 that only kills its
// job, the integrations whose settings make no client, the remote link and its deletion, the
// jobs skipped or given up without a call, the order of an issue's jobs, the credential kept out
// of stored errors and logs, and the task that runs the passes.
#include "logic/integrations/jira_writeback/jira_writeback_sender.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/base64.hpp"
#include "db/feature_fixture.hpp"
#include "logic/integrations/jira_writeback/jira_writeback_documents.hpp"
#include "scheduler/jira_writeback_sender.hpp"
#include "startup/background.hpp"
#include "startup/wiring.hpp"
#include "support/encryption_keys.hpp"
#include "support/integrations/fake_jira.hpp"
#include "support/log_capture.hpp"

namespace quorvel::testing::jira_writeback_sender_test {
namespace {

using namespace std::chrono_literals;
using db::JiraOutboundJobKind;
using nlohmann::json;

// The redaction test searches stored errors and log messages for this exact text, so it must not
// occur in them for another reason. The expected Basic and Base64 values are computed from it and
// need no change with it.
constexpr std::string_view kToken = "cloud-token-7f3a";
constexpr std::string_view kEmail = "bot@example.com";
constexpr std::string_view kUiBase = "https://flags.example.com";

// The defaults describe an integration the sender can make a client for, and a test overrides just
// what it is about. Callers use designated initializers, which C++ requires in declaration order,
// so reordering these fields breaks them.
struct IntegrationOptions {
  std::string auth_kind = "cloud_basic";
  std::optional<std::string> email = std::string(kEmail);
  std::optional<std::string> credential = std::string(kToken);
  // None: the fake Jira.
  std::optional<std::string> base_url;
  // Sealed under a key the sender does not hold.
  bool foreign_key = false;
};

// Hands each request to the real client after running `before` once: lets a test change the
// store between the claim and a later job's turn.
class HookedHttp final : public outbound::OutgoingHttp {
 public:
  explicit HookedHttp(std::function<void()> before) : before_(std::move(before)) {}
  outbound::OutgoingResult send(const outbound::OutgoingRequest& request,
                                const outbound::OutgoingLimits& limits) const override {
    // The hook runs inside the first send, which is after the pass has claimed its jobs and before
    // this request goes out. It is moved out and cleared before it is called, so a second send
    // finds it empty and goes straight to the real client.
    if (before_) {
      auto once = std::exchange(before_, nullptr);
      once();
    }
    return outbound::curl_outgoing_http()->send(request, limits);
  }

 private:
  // The interface declares send as const, yet the first call must use up the hook, hence mutable.
  mutable std::function<void()> before_;
};

class JiraWritebackSenderTest : public FeatureDatabaseTest {
 protected:
  void SetUp() override {
    // The fake Jira speaks plain http, which the sender refuses unless allow_insecure_http is set;
    // without it the integration would be paused and no request would reach the fake.
    state_ = logic::new_jira_writeback_sender(config::JiraConfig{.allow_insecure_http = true},
                                              config::JiraUiBaseUrl{std::string(kUiBase)}, pool_);
    // The key number must match the one add_integration seals with, 7 unless foreign_key is set;
    // otherwise the credential does not open and passes end in a pause.
    state_->key = std::make_shared<const crypto::EncryptionKey>(make_test_key(7));
    // The test and the sender share one clock object, so advancing or setting clock_ in a test
    // changes what the sender reads, even in the middle of a pass.
    state_->clock = clock_;
  }

  Uuid add_integration(const std::string& name, IntegrationOptions options = {}) {
    const Uuid shadow = add_user("jira-shadow-" + name);
    const Uuid id = Uuid::v4();
    std::optional<std::string> sealed;
    if (options.credential) {
      // The row's id is bound in as associated data, so the id has to be chosen before sealing and
      // the same one inserted. A credential sealed for one row does not open under the id of
      // another.
      sealed = crypto::seal(make_test_key(options.foreign_key ? 99 : 7), *options.credential,
                            crypto::record_id_associated_data(id))
                   .value();
    }
    // No pause reason is given, so a new integration starts unpaused with write-back on. A missing
    // email or credential goes in as none, which is how the tests build settings that make no
    // client.
    run("INSERT INTO jira_integrations (id, team_id, name, jira_base_url, secret_hash, "
        "environment_field, actor_user_id, writeback_enabled, jira_auth_kind, "
        "jira_account_email, jira_credential_enc) VALUES ($1, $2, $3, $4, 'digest', "
        "'customfield_1', $5, TRUE, $6, $7, $8)",
        id, team_, name, options.base_url.value_or(jira_.base_url()), shadow, options.auth_kind,
        options.email, sealed);
    return id;
  }

  // Queues a job (jobs queued one after another keep that creation order); its dedupe key is
  // `tag`, by which the test reads it back.
  void queue(const std::string& tag, JiraOutboundJobKind kind, const std::string& issue,
             json payload, std::optional<Uuid> feature = std::nullopt,
             std::optional<Uuid> integration = std::nullopt) {
    auto queued = db::insert_outbound_job(*pool_, {.integration_id = integration.value_or(main_),
                                                   .issue_key = issue,
                                                   .feature_id = feature,
                                                   .kind = kind,
                                                   .payload = std::move(payload),
                                                   .dedupe_key = tag});
    // Both the call and the value it returns must be true. A failed ASSERT leaves just this
    // helper, not the test, so later expectations on the tag would then fail as well.
    ASSERT_TRUE(queued && *queued) << tag;
  }
  void comment(const std::string& tag, const std::string& issue = "OPS-1",
               std::optional<Uuid> integration = std::nullopt) {
    // The tag is part of the comment's text, so a test can tell from a request body which job it
    // came from.
    queue(tag, JiraOutboundJobKind::Comment, issue, {{"lines", {"Deployed " + tag}}}, std::nullopt,
          integration);
  }

  // "status attempts last-error" of the job.
  std::string job(const std::string& tag) {
    // A missing error reads as "-", so "sent 0 -" is a job sent with no attempt counted and no
    // error kept. An answer with an empty body leaves a space at the end, as in "502: ".
    return scalar(
        "SELECT status || ' ' || attempts || ' ' || coalesce(last_error, '-') FROM "
        "jira_outbound_jobs WHERE dedupe_key = $1",
        tag);
  }
  // How far the job's next attempt lies from the test clock's now.
  std::chrono::microseconds due_after(const std::string& tag) {
    const auto micros = std::stoll(scalar(
        "SELECT (extract(epoch FROM next_attempt_at) * 1000000)::bigint FROM jira_outbound_jobs "
        "WHERE dedupe_key = $1",
        tag));
    // Both times are whole microseconds, so tests can compare for equality. The result is negative
    // for a due time already past, and it depends on where the clock stands now, not where it
    // stood during the pass.
    return std::chrono::microseconds(micros - to_unix_micros(clock_->now()));
  }
  std::string paused(const Uuid& integration) {
    return scalar("SELECT writeback_paused_reason FROM jira_integrations WHERE id = $1",
                  integration);
  }
  void set_attempts(const std::string& tag, int attempts) {
    run("UPDATE jira_outbound_jobs SET attempts = $2 WHERE dedupe_key = $1", tag, attempts);
  }
  // Reads the whole job back through the repository, for tests that need its id or a copy to
  // process. It looks at the first 200 jobs of main_, so a job queued for another integration is
  // reported as a failure.
  db::JiraOutboundJob stored(const std::string& tag) {
    const auto id =
        Uuid::parse(scalar("SELECT id::text FROM jira_outbound_jobs WHERE dedupe_key = $1", tag));
    auto page = state_->jobs.list_integration_jobs(main_, std::nullopt, 0, 200);
    for (const auto& one : page.value().items) {
      if (one.id == *id) return one;
    }
    ADD_FAILURE() << "no job " << tag;
    return {};
  }

  // The returned count covers the claimed jobs, including those given back untouched or settled
  // without a request, so it can be higher than the number of calls the fake saw.
  std::size_t pass() { return logic::send_jira_writeback_jobs(*state_); }

  // "METHOD path" of each call the fake read.
  std::vector<std::string> calls() {
    std::vector<std::string> seen;
    for (const auto& call : jira_.calls()) seen.push_back(call.method + " " + call.path);
    return seen;
  }
  std::string comment_path(const std::string& issue, std::string_view version = "3") {
    return fmt::format("POST /rest/api/{}/issue/{}/comment", version, issue);
  }

  FakeJira jira_;
  // The clock stands still unless a test moves it, so a retry lies exactly one backoff step away
  // however long the pass really takes.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(quorvel::now());
  std::shared_ptr<logic::JiraWritebackSender> state_;
  Uuid team_ = add_team("jira-sender");
  // Members are initialised in declaration order, and add_integration reads jira_ for the base URL
  // and team_ for the owner. Both must stay declared above this line.
  Uuid main_ = add_integration("main");
};

using Strings = std::vector<std::string>;

// --- backoff and what each answer does ------------------------------------------------------

TEST(JiraWritebackBackoff, StepsGrowFiveTimesThenTheJobDies) {
  // The argument is the number of attempts already counted. Zero or less gives the first step of
  // 30 s, four gives the last of six hours, and from five on there is no step, which means the job
  // dies.
  const std::vector<std::pair<std::int64_t, std::optional<std::chrono::seconds>>> cases = {
      {-1, 30s},  {0, 30s},     {1, 120s},         {2, 600s},
      {3, 3600s}, {4, 21'600s}, {5, std::nullopt}, {6, std::nullopt},
  };
  for (const auto& [attempts, step] : cases) {
    EXPECT_EQ(logic::jira_backoff_step(attempts), step) << attempts;
  }
  const Timestamp noon = Timestamp(std::chrono::seconds(1'800'000'000));
  EXPECT_EQ(logic::next_attempt_time(noon, 600s, 3), noon + 600s);
  // Near the end of representable time the sum falls back to the attempt's own step, then to
  // now.
  const Timestamp end = Timestamp::max() - std::chrono::microseconds(60'000'000);
  // Only 60 s are left before the end of representable time, so 120 s does not fit. The last
  // argument counts the attempt that just failed: 1 falls back to the first step, 30 s, which
  // fits.
  EXPECT_EQ(logic::next_attempt_time(end, 120s, 1), end + 30s);
  // With two attempts the fallback step is itself 120 s and does not fit either, so the result is
  // now. With six, in the next line, there is no step to fall back to.
  EXPECT_EQ(logic::next_attempt_time(end, 120s, 2), end);
  EXPECT_EQ(logic::next_attempt_time(end, 120s, 6), end);
}

TEST_F(JiraWritebackSenderTest, EachAnswerSendsRetriesOrKillsTheJobByItsAttempts) {
  struct Case {
    std::string tag;
    // The attempts counted before the pass; the expected text holds the count afterwards. Success
    // leaves the count as it was, so 3 stays 3, while a failure adds one whether the job waits or
    // dies.
    int attempts;
    FakeJiraReply reply;
    std::string expected;  // status, attempts, last error
    // None means the due time is not checked, as for a job that is sent or dead.
    std::optional<std::chrono::seconds> retry_in;
  };
  const std::string excerpt = R"({"errorMessages":["nope"]})";
  // The fake's own bodies of a 429 and of a redirect.
  const std::string limited = R"(429: {"errorMessages":["Rate limit exceeded."]})";
  const std::string moved = "302: moved";
  // The wait is the longer of the backoff step and Retry-After, capped at six hours. At 0 attempts
  // the step is 30 s, so "5" still waits 30 s and "100000" is cut to 21,600 s; at 2 attempts the
  // step is 600 s, so "1000" wins. A Retry-After given as a date does not count, which leaves the
  // step of 120 s. On the sixth failure the job dies whatever Retry-After says.
  const std::vector<Case> cases = {
      {"created", 0, FakeJiraReply::with_status(201, "{}"), "sent 0 -", std::nullopt},
      {"ok-after-errors", 3, FakeJiraReply::with_status(200), "sent 3 -", std::nullopt},
      {"busy-first", 0, FakeJiraReply::with_status(503, excerpt), "pending 1 503: " + excerpt, 30s},
      {"busy-fifth", 4, FakeJiraReply::with_status(502), "pending 5 502: ", 21'600s},
      {"busy-sixth", 5, FakeJiraReply::with_status(502), "dead 6 502: ", std::nullopt},
      {"slow-down-short", 0, FakeJiraReply::too_many("5"), "pending 1 " + limited, 30s},
      {"slow-down-capped", 0, FakeJiraReply::too_many("100000"), "pending 1 " + limited, 21'600s},
      {"slow-down-long", 2, FakeJiraReply::too_many("1000"), "pending 3 " + limited, 1000s},
      {"slow-down-bare", 1, FakeJiraReply::with_status(429), "pending 2 429: ", 120s},
      {"slow-down-date", 1, FakeJiraReply::too_many("Wed, 21 Oct 2015 07:28:00 GMT"),
       "pending 2 " + limited, 120s},
      {"slow-down-sixth", 5, FakeJiraReply::too_many("10"), "dead 6 " + limited, std::nullopt},
      {"bad-request", 0, FakeJiraReply::with_status(400, excerpt), "dead 1 400: " + excerpt,
       std::nullopt},
      {"no-issue", 1, FakeJiraReply::with_status(404, excerpt), "dead 2 404: " + excerpt,
       std::nullopt},
      {"moved", 0, FakeJiraReply::redirect(302, "/elsewhere"), "dead 1 " + moved, std::nullopt},
      {"other-4xx", 0, FakeJiraReply::with_status(418), "dead 1 418: ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // Each on an issue of its own, so that a waiting job holds back no other.
    comment(c.tag, "OPS-" + c.tag);
    // The count goes into the row before the pass, because the sender takes it from the claimed
    // job.
    set_attempts(c.tag, c.attempts);
    jira_.script(c.reply);
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(job(c.tag), c.expected);
    if (c.retry_in) {
      EXPECT_EQ(due_after(c.tag), *c.retry_in);
    }
  }
  // One call per case shows two things: the redirect was not followed to its target, and no
  // waiting job of an earlier case was claimed again by a later pass.
  EXPECT_EQ(calls().size(), cases.size());
  EXPECT_EQ(paused(main_), "NULL");
}

TEST_F(JiraWritebackSenderTest, NoAnswerRetriesAsTransportErrorUntilTheSixthTry) {
  // A port where nothing listens any more.
  std::uint16_t closed_port = 0;
  {
    FakeJira gone;
    // The port is noted while the server still runs; leaving the block destroys the server, and
    // connections to that port are then refused.
    closed_port = gone.port();
  }
  const Uuid unreachable =
      add_integration("unreachable", {.base_url = fmt::format("http://127.0.0.1:{}", closed_port)});
  // Each job has its own issue, so the one that must wait first does not hold back the others and
  // a single pass tries all three.
  for (const auto& [tag, attempts] :
       std::vector<std::pair<std::string, int>>{{"first", 0}, {"fourth", 3}, {"sixth", 5}}) {
    comment(tag, "NET-" + tag, unreachable);
    set_attempts(tag, attempts);
  }
  EXPECT_EQ(pass(), 3u);
  // Without an answer there is no status to store, so the error names the kind of transport
  // failure. The steps match those of a 5xx: 30 s after the first failure, 3600 s after the
  // fourth, death at the sixth.
  EXPECT_EQ(job("first"), "pending 1 transport error: connect");
  EXPECT_EQ(due_after("first"), 30s);
  EXPECT_EQ(job("fourth"), "pending 4 transport error: connect");
  EXPECT_EQ(due_after("fourth"), 3600s);
  EXPECT_EQ(job("sixth"), "dead 6 transport error: connect");
  // A server that cannot be reached is no reason to pause, even once a job has died of it.
  EXPECT_EQ(paused(unreachable), "NULL");
}

TEST_F(JiraWritebackSenderTest, CommentsTakeTheDocumentOnCloudAndWikiTextOnDataCenter) {
  // The auth kind decides more than the header: dc_pat needs no email, uses version 2 of the API
  // and sends the comment as wiki text.
  const Uuid data_center =
      add_integration("dc", {.auth_kind = "dc_pat", .email = std::nullopt, .credential = "pat-1"});
  // The 7 and the empty object are not strings and are dropped, so the comment sent has two lines,
  // not four.
  queue("cloud", JiraOutboundJobKind::Comment, "OPS-1",
        {{"lines", {"Deployed to production", 7, "by Ann", json::object()}}});
  queue("dc", JiraOutboundJobKind::Comment, "OPS-2", {{"lines", {"[x] *bold*"}}}, std::nullopt,
        data_center);
  EXPECT_EQ(pass(), 2u);
  EXPECT_EQ(job("cloud"), "sent 0 -");
  EXPECT_EQ(job("dc"), "sent 0 -");

  auto seen = jira_.calls();
  ASSERT_EQ(seen.size(), 2u);
  // Groups go by integration id, so either may come first.
  if (seen[0].path.find("/api/2/") != std::string::npos) std::swap(seen[0], seen[1]);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/rest/api/3/issue/OPS-1/comment");
  EXPECT_EQ(seen[0].authorization,
            "Basic " + crypto::base64_encode(std::string(kEmail) + ":" + std::string(kToken)));
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(json::parse(seen[0].body),
            logic::build_comment_body({"Deployed to production", "by Ann"}, false));
  EXPECT_EQ(seen[1].path, "/rest/api/2/issue/OPS-2/comment");
  EXPECT_EQ(seen[1].authorization, "Bearer pat-1");
  // In the text sent, one backslash stands before each of the brackets and asterisks, so Jira
  // shows them as typed instead of reading them as markup. The outer parentheses keep the macro
  // from splitting its argument at the comma inside the braces.
  EXPECT_EQ(json::parse(seen[1].body), (json{{"body", "\\[x\\] \\*bold\\*"}}));
}

// --- the order of an issue's jobs -----------------------------------------------------------

TEST_F(JiraWritebackSenderTest, AJobThatMustWaitHoldsBackTheLaterJobsOfItsIssueOnly) {
  comment("first", "OPS-1");
  comment("second", "OPS-1");
  comment("other-issue", "OPS-2");
  // One scripted answer serves one call. It goes to the first job of OPS-1, and the fake's default
  // answer accepts the call for OPS-2.
  jira_.script(FakeJiraReply::with_status(503));
  // All three jobs were claimed, though only two requests go out: the second job of OPS-1 is given
  // back.
  EXPECT_EQ(pass(), 3u);
  EXPECT_EQ(job("first"), "pending 1 503: ");
  EXPECT_EQ(due_after("first"), 30s);
  // Given back untouched, due with the job before it, and not sent in this pass.
  EXPECT_EQ(job("second"), "pending 0 -");
  EXPECT_EQ(due_after("second"), 30s);
  EXPECT_EQ(job("other-issue"), "sent 0 -");
  EXPECT_EQ(calls(), (Strings{comment_path("OPS-1"), comment_path("OPS-2")}));
  // Both jobs of OPS-1 now lie 30 s ahead, so there is nothing to claim. Had the second stayed
  // due, it would overtake the first here.
  EXPECT_EQ(pass(), 0u);
}

TEST_F(JiraWritebackSenderTest, ADeadJobLetsTheNextJobsOfItsIssueGoInTheSamePass) {
  comment("first", "OPS-1");
  comment("second", "OPS-1");
  comment("third", "OPS-1");
  jira_.script(FakeJiraReply::with_status(400));
  EXPECT_EQ(pass(), 3u);
  EXPECT_EQ(job("first"), "dead 1 400: ");
  EXPECT_EQ(job("second"), "sent 0 -");
  EXPECT_EQ(job("third"), "sent 0 -");
  const auto seen = jira_.calls();
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t at = 0; at < seen.size(); ++at) {
    // Each body must hold the tag queued at the same position, which proves the order of sending
    // and not just the number of calls.
    EXPECT_NE(seen[at].body.find(std::vector<std::string>{"first", "second", "third"}[at]),
              std::string::npos)
        << seen[at].body;
  }
}

TEST_F(JiraWritebackSenderTest, AJobChangedSinceTheClaimIsLeftAlone) {
  comment("first", "OPS-1");
  comment("second", "OPS-1");
  comment("third", "OPS-1");
  // Write-back switched off elsewhere while the first job is being sent.
  state_->http = std::make_shared<HookedHttp>([this] {
    run("UPDATE jira_outbound_jobs SET status = 'dead', last_error = 'given up' WHERE "
        "dedupe_key = 'second'");
  });
  // The hook changes the second job after the claim, so the count is still three.
  EXPECT_EQ(pass(), 3u);
  EXPECT_EQ(job("first"), "sent 0 -");
  // The status, count and error written by the other side remain. The sender must therefore look
  // at the stored row again before a job's turn, since its claimed copy still says the job may be
  // sent.
  EXPECT_EQ(job("second"), "dead 0 given up");
  EXPECT_EQ(job("third"), "sent 0 -");
  EXPECT_EQ(calls().size(), 2u);
}

// --- the lease of a claim -------------------------------------------------------------------

TEST_F(JiraWritebackSenderTest, APassGivesBackWhatItCannotStartWellWithinItsLease) {
  struct Case {
    std::string name;
    // How long the first request takes by the sender's clock.
    std::chrono::microseconds first_call_takes;
    bool rest_sent;
  };
  // The latest moment, counted from the claim, at which a request may still start.
  const auto last_start = std::chrono::duration_cast<std::chrono::microseconds>(
      logic::kJiraWritebackLease - logic::kJiraWritebackLeaseReserve);
  // The reserve has to cover a whole request timeout with 10 s to spare. Otherwise a request
  // started at the last moment could outlive the lease, and another sender could claim and send
  // the same job.
  EXPECT_GE(logic::kJiraWritebackLeaseReserve, logic::kJiraRequestTimeout + 10s);
  // The limit is inclusive: a first call that takes exactly last_start still lets the rest go, and
  // one microsecond more gives them back.
  const std::vector<Case> cases = {
      {"quick", 1s, true},
      {"just-in-time", last_start, true},
      {"too-late", last_start + 1us, false},
      {"past-the-lease", 400s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps its calls across the cases, so each case counts from where the one before it
    // ended.
    const std::size_t calls_before = jira_.calls().size();
    // Two jobs of one issue and one of another, sent in that order.
    comment(c.name + "-1", "A-" + c.name);
    comment(c.name + "-2", "A-" + c.name);
    comment(c.name + "-other", "B-" + c.name);
    // A hook is used up by its first request, so every case needs a new one. Time jumps during the
    // first call and then stands still for the other jobs.
    state_->http =
        std::make_shared<HookedHttp>([this, by = c.first_call_takes] { clock_->advance(by); });
    EXPECT_EQ(pass(), 3u);
    EXPECT_EQ(job(c.name + "-1"), "sent 0 -");
    for (const std::string& tag : {c.name + "-2", c.name + "-other"}) {
      if (c.rest_sent) {
        EXPECT_EQ(job(tag), "sent 0 -") << tag;
      } else {
        // Given back without an attempt counted, due at once for whoever claims next.
        EXPECT_EQ(job(tag), "pending 0 -") << tag;
        // The due time equals the clock after the jump, not the time of the claim, and no backoff
        // is added because these jobs did not fail.
        EXPECT_EQ(due_after(tag), 0us) << tag;
      }
    }
    // When time has run out, the job of the other issue is held back too: the lease belongs to the
    // whole claim, not to one issue.
    EXPECT_EQ(jira_.calls().size() - calls_before, c.rest_sent ? 3u : 1u);
  }
}

// --- pausing --------------------------------------------------------------------------------

TEST_F(JiraWritebackSenderTest, A401KillsItsJobAndPausesTheIntegrationUntilResumed) {
  // Another integration on a Jira of its own, so that the scripted 401 is main's.
  FakeJira other_jira;
  const Uuid other = add_integration("other", {.base_url = other_jira.base_url()});
  comment("refused", "OPS-1");
  comment("same-issue", "OPS-1");
  comment("other-issue", "OPS-2");
  comment("other-integration", "OPS-1", other);
  // This answer meets the job "refused", which was queued first for main's first issue.
  jira_.script(FakeJiraReply::with_status(401, R"({"message":"expired"})"));
  // A fixed instant makes the pause reason predictable. The reason is written with milliseconds
  // and the offset +00:00, although the time is given here with a Z.
  clock_->set(*parse_rfc3339("2024-03-05T06:07:08.250Z"));
  LogCapture logs;
  EXPECT_EQ(pass(), 4u);

  EXPECT_EQ(job("refused"), R"(dead 1 401: {"message":"expired"})");
  EXPECT_EQ(paused(main_), "Jira returned 401 at 2024-03-05T06:07:08.250+00:00");
  EXPECT_TRUE(logs.contains(
      spdlog::level::warn,
      fmt::format("Jira write-back job {} (integration {}, issue OPS-1) paused the integration, "
                  "status Some(401)",
                  stored("refused").id, main_)));
  // The integration's other jobs go back untouched; another integration goes on.
  EXPECT_EQ(job("same-issue"), "pending 0 -");
  EXPECT_EQ(job("other-issue"), "pending 0 -");
  EXPECT_EQ(job("other-integration"), "sent 0 -");
  EXPECT_EQ(paused(other), "NULL");
  // The 401 stops main's other issue as well, unlike a 503, which holds back just its own issue.
  // The credential is shared, so further calls would be refused too.
  EXPECT_EQ(jira_.calls().size(), 1u);
  EXPECT_EQ(other_jira.calls().size(), 1u);

  // Paused: nothing of it is claimed.
  EXPECT_EQ(pass(), 0u);
  // Clearing the reason is all that resuming takes. The two jobs given back are claimed again,
  // while the dead one stays dead and would have to be queued anew.
  ASSERT_TRUE(state_->integrations->set_writeback_paused_reason(main_, std::nullopt));
  EXPECT_EQ(pass(), 2u);
  EXPECT_EQ(job("same-issue"), "sent 0 -");
  EXPECT_EQ(job("other-issue"), "sent 0 -");
  EXPECT_EQ(job("refused"), R"(dead 1 401: {"message":"expired"})");
}

TEST_F(JiraWritebackSenderTest, A403KillsOnlyItsJobAndTheIntegrationGoesOn) {
  comment("forbidden", "OPS-1");
  comment("next", "OPS-1");
  comment("other-issue", "OPS-2");
  // A 403 concerns what this one request may do, so the next job of the same issue is sent in the
  // same pass, as after a 400.
  jira_.script(FakeJiraReply::with_status(403, R"({"errorMessages":["no permission"]})"));
  LogCapture logs;
  EXPECT_EQ(pass(), 3u);
  EXPECT_EQ(job("forbidden"), R"(dead 1 403: {"errorMessages":["no permission"]})");
  EXPECT_EQ(job("next"), "sent 0 -");
  EXPECT_EQ(job("other-issue"), "sent 0 -");
  EXPECT_EQ(paused(main_), "NULL");
  EXPECT_TRUE(logs.contains(
      spdlog::level::warn,
      fmt::format("Jira write-back job {} (integration {}, issue OPS-1) is dead, status Some(403)",
                  stored("forbidden").id, main_)));
}

TEST_F(JiraWritebackSenderTest, AnIntegrationWhoseSettingsMakeNoClientIsPausedWithItsJobsKept) {
  struct Case {
    std::string name;
    IntegrationOptions options;
    bool allow_http;
    std::string reason;
  };
  // A missing credential and a missing cloud email share one reason. The base URL with a query
  // uses https, so that the query is what it is refused for and not the scheme.
  const std::vector<Case> cases = {
      {"no-credential", {.credential = std::nullopt}, true, "write-back is not configured"},
      {"cloud-without-email", {.email = std::nullopt}, true, "write-back is not configured"},
      {"other-key", {.foreign_key = true}, true, "credential cannot be decrypted"},
      {"plain-http", {}, false, "Jira base URL must use https"},
      {"query",
       {.base_url = "https://jira.example.com/?a=1"},
       true,
       "Jira base URL must not contain credentials, a query or a fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_->jira.allow_insecure_http = c.allow_http;
    // Every case needs an integration of its own, because the pass leaves it paused and its jobs
    // would not be claimed again.
    const Uuid id = add_integration(c.name, c.options);
    comment(c.name + "-1", "OPS-1", id);
    comment(c.name + "-2", "OPS-2", id);
    // The jobs are claimed before the settings are found unusable, so they count here but are
    // given back with no attempt added. A job must not lose tries over a setting that an
    // administrator has to correct.
    EXPECT_EQ(pass(), 2u);
    EXPECT_EQ(paused(id), c.reason);
    EXPECT_EQ(job(c.name + "-1"), "pending 0 -");
    EXPECT_EQ(job(c.name + "-2"), "pending 0 -");
    EXPECT_EQ(pass(), 0u);
  }
  EXPECT_TRUE(jira_.calls().empty());
  // Without a server key no credential opens.
  state_->jira.allow_insecure_http = true;
  // The credential of main_ is sealed under the right key and would open, so the missing key alone
  // causes the pause. The reason is the same as for a wrong key.
  state_->key = nullptr;
  comment("no-key", "OPS-9");
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(paused(main_), "credential cannot be decrypted");
}

// --- remote links ---------------------------------------------------------------------------

TEST_F(JiraWritebackSenderTest, ARemoteLinkNamesTheFlagWithItsStagesInOrder) {
  const Uuid flag = add_feature(team_, "checkout-v2");
  const Uuid production = add_environment(team_, "production");
  const Uuid staging = add_environment(team_, "staging");
  // Production is added first but has position 2, and staging has position 1. The title must
  // follow the positions, so staging comes first in it.
  add_stage(flag, production, 2, "DEPLOYMENT_REQUESTED");
  add_stage(flag, staging, 1, "DEPLOYED", true);
  // The sender checks this row when the job's turn comes. Without it the job would be skipped as
  // no longer linked.
  run("INSERT INTO feature_external_links (feature_id, system, external_key) VALUES ($1, 'jira', "
      "'OPS-7')",
      flag);
  // The link holds the key in another letter case than the job: still linked.
  queue("link", JiraOutboundJobKind::RemoteLink, "ops-7", json::object(), flag);
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(job("link"), "sent 0 -");
  const auto seen = jira_.calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The path keeps the job's own spelling of the issue key, not that of the stored link.
  EXPECT_EQ(seen[0].path, "/rest/api/3/issue/ops-7/remotelink");
  // The expected body comes from the same builder the sender uses, so this checks the title and
  // the page address handed to it, not the layout of the JSON.
  EXPECT_EQ(json::parse(seen[0].body),
            logic::build_remote_link_body(
                flag, "Quorvel: checkout-v2 · staging DEPLOYED · production DEPLOYMENT_REQUESTED",
                fmt::format("{}/features/{}", kUiBase, flag)));
}

TEST_F(JiraWritebackSenderTest, RemoteLinksThatCannotOrNeedNotBeMadeAreSettledWithoutACall) {
  const Uuid linked = add_feature(team_, "linked");
  const Uuid unlinked = add_feature(team_, "unlinked");
  const Uuid deleted = add_feature(team_, "deleted");
  // Only this flag gets a link. The job "no-ui" below uses it, so that the missing base URL
  // decides its fate and not a missing link.
  run("INSERT INTO feature_external_links (feature_id, system, external_key) VALUES ($1, 'jira', "
      "'OPS-1')",
      linked);
  queue("flag-gone", JiraOutboundJobKind::RemoteLink, "OPS-1", json::object(), deleted);
  // The flag goes after its job was queued, as when someone deletes it while the job waits. The
  // job itself must outlive the flag.
  run("DELETE FROM features WHERE id = $1", deleted);
  queue("link-gone", JiraOutboundJobKind::RemoteLink, "OPS-2", json::object(), unlinked);
  // A list with no string in it counts as empty, just like a payload without the member in the
  // next job.
  queue("no-lines", JiraOutboundJobKind::Comment, "OPS-3", {{"lines", {1, json::object()}}});
  queue("no-lines-member", JiraOutboundJobKind::Comment, "OPS-4", {{"text", "x"}});
  // A deletion takes the flag's id from its payload and not from the job's feature column, so an
  // id that does not parse leaves nothing to address.
  queue("bad-unlink", JiraOutboundJobKind::RemoteLinkDelete, "OPS-5",
        {{"featureId", "not-a-uuid"}});
  EXPECT_EQ(pass(), 5u);
  // A skipped job ends as sent with the reason in its error, because nothing is left to do. A job
  // that can never succeed ends as dead and has an attempt counted.
  EXPECT_EQ(job("flag-gone"), "sent 0 skipped: feature deleted");
  EXPECT_EQ(job("link-gone"), "sent 0 skipped: issue no longer linked");
  EXPECT_EQ(job("no-lines"), "dead 1 comment has no lines");
  EXPECT_EQ(job("no-lines-member"), "dead 1 comment has no lines");
  EXPECT_EQ(job("bad-unlink"), "dead 1 remote link delete has no featureId");

  // Without a UI base URL there is no page to link to.
  state_->ui_base_url.reset();
  queue("no-ui", JiraOutboundJobKind::RemoteLink, "OPS-1", json::object(), linked);
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(job("no-ui"), "dead 1 ui base URL is not configured");

  // A kind the sender does not know dies as well.
  comment("odd");
  auto odd = stored("odd");
  // The kind is altered in the copy in memory, since queueing takes an enum that has no such
  // value.
  odd.kind = "webhook";
  auto client = logic::writeback_client_for_integration(
      state_->integrations->get_integration(main_).value().value(), true, state_->key.get());
  // The job is processed directly, without a claim, because a pass would read the valid kind from
  // the row. The outcome is still written to the database, which the next check reads.
  EXPECT_EQ(logic::process_outbound_job(*state_, **client, odd).kind,
            logic::JobOutcome::Kind::Dead);
  EXPECT_EQ(job("odd"), "dead 1 unknown job kind");
  EXPECT_TRUE(jira_.calls().empty());
}

TEST_F(JiraWritebackSenderTest, ARemoteLinkDeletionTakesA404AsDoneUnlikeACreation) {
  const Uuid flag = add_feature(team_, "gone-soon");
  run("INSERT INTO feature_external_links (feature_id, system, external_key) VALUES ($1, 'jira', "
      "'OPS-1')",
      flag);
  // The two deletions go out whether or not a link row exists: OPS-1 has one and OPS-2 does not.
  // Only creating a link depends on the row.
  const json unlink = {{"featureId", flag.to_string()}};
  queue("unlink-404", JiraOutboundJobKind::RemoteLinkDelete, "OPS-1", unlink);
  queue("unlink-204", JiraOutboundJobKind::RemoteLinkDelete, "OPS-2", unlink);
  run("INSERT INTO feature_external_links (feature_id, system, external_key) VALUES ($1, 'jira', "
      "'OPS-3')",
      flag);
  queue("create-404", JiraOutboundJobKind::RemoteLink, "OPS-3", json::object(), flag);
  // The three answers are used up in the order of the calls, which here is the order of queueing.
  // To a deletion a 404 means the link is already absent, the state it wanted; to a creation it
  // means there is no issue to attach to.
  jira_.script(FakeJiraReply::with_status(404, R"({"errorMessages":["no link"]})"));
  jira_.script(FakeJiraReply::with_status(204));
  jira_.script(FakeJiraReply::with_status(404, R"({"errorMessages":["no issue"]})"));
  EXPECT_EQ(pass(), 3u);
  EXPECT_EQ(job("unlink-404"), "sent 0 -");
  EXPECT_EQ(job("unlink-204"), "sent 0 -");
  EXPECT_EQ(job("create-404"), R"(dead 1 404: {"errorMessages":["no issue"]})");
  const auto seen = jira_.calls();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].path, "/rest/api/3/issue/OPS-1/remotelink");
  // The deletion finds the link by its global id, quorvel:feature: followed by the flag's id, with
  // the colons percent-encoded for the query.
  EXPECT_EQ(seen[0].query, "globalId=quorvel%3Afeature%3A" + flag.to_string());
  EXPECT_TRUE(seen[0].body.empty());
  EXPECT_EQ(seen[2].method, "POST");
}

// --- the credential stays out ---------------------------------------------------------------

TEST_F(JiraWritebackSenderTest, AnAnswerRepeatingTheCredentialIsStoredAndLoggedRedacted) {
  auto echoed = FakeJiraReply::echo();
  // A 400 kills its job and the 500 below makes its job wait, so both ways of storing an error are
  // checked for the credential.
  echoed.status = 400;
  jira_.script(echoed);
  auto echoed_retry = FakeJiraReply::echo();
  echoed_retry.status = 500;
  jira_.script(echoed_retry);
  comment("echo-dead", "OPS-1");
  comment("echo-retry", "OPS-2");
  LogCapture logs;
  EXPECT_EQ(pass(), 2u);
  // The header carries the email and token in Base64, a form in which the token's text does not
  // appear, so it has to be searched for separately.
  const std::string basic = crypto::base64_encode(std::string(kEmail) + ":" + std::string(kToken));
  for (const std::string tag : {"echo-dead", "echo-retry"}) {
    const auto stored_error =
        scalar("SELECT last_error FROM jira_outbound_jobs WHERE dedupe_key = $1", tag);
    // The mask proves that the credential did come back and was replaced. Without this check, the
    // two searches below would also pass on an error that had stored nothing of the answer.
    EXPECT_NE(stored_error.find("***"), std::string::npos) << stored_error;
    EXPECT_EQ(stored_error.find(kToken), std::string::npos) << stored_error;
    EXPECT_EQ(stored_error.find(basic), std::string::npos) << stored_error;
  }
  EXPECT_TRUE(job("echo-dead").starts_with("dead 1 400: ")) << job("echo-dead");
  EXPECT_TRUE(job("echo-retry").starts_with("pending 1 500: ")) << job("echo-retry");
  // An empty capture would let the loop below pass without looking at anything.
  ASSERT_FALSE(logs.records().empty());
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(kToken), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find(basic), std::string::npos) << record.message;
  }
  EXPECT_TRUE(logs.contains(
      spdlog::level::warn,
      fmt::format("Jira write-back job {} (integration {}, issue OPS-2) will retry, status "
                  "Some(500)",
                  stored("echo-retry").id, main_)));
}

// --- the task -------------------------------------------------------------------------------

TEST_F(JiraWritebackSenderTest, TheTaskSendsEveryFiveSecondsFromTheStartSkippingLateTicks) {
  const auto task = scheduler::jira_writeback_sender_task(state_);
  EXPECT_EQ(task.period, 5s);
  EXPECT_EQ(task.first_delay, 0s);
  EXPECT_EQ(task.late_ticks, scheduler::LateTicks::Skip);
  EXPECT_EQ(task.log_target, "cindral_backend::scheduler::jira_writeback_sender");
  comment("by-task");
  // The task's own function is called here, with no scheduler and no waiting, so the period and
  // delay above are checked as plain values.
  ASSERT_TRUE(task.pass());
  EXPECT_EQ(job("by-task"), "sent 0 -");
  // A pass whose claim fails logs it and ends; the task goes on.
  run("ALTER TABLE jira_outbound_jobs RENAME TO jira_outbound_jobs_away");
  LogCapture logs;
  EXPECT_TRUE(task.pass());
  // The name is restored before the log is examined, so the table is back in place whatever the
  // checks below find.
  run("ALTER TABLE jira_outbound_jobs_away RENAME TO jira_outbound_jobs");
  bool logged = false;
  for (const auto& record : logs.records()) {
    // Just the start of the message is compared, because the database's own error text follows it.
    logged =
        logged || (record.target == "cindral_backend::scheduler::jira_writeback_sender" &&
                   record.level == spdlog::level::warn &&
                   record.message.starts_with("Jira write-back sender could not claim jobs: "));
  }
  EXPECT_TRUE(logged);
}

// Start-up sends with the server's own settings: the sender is among the background tasks,
// ahead of the capture.
TEST_F(JiraWritebackSenderTest, TheServerStartsTheSenderBeforeTheCapture) {
  const startup::Wiring wiring =
      startup::wire_repositories(std::make_shared<const config::Config>(), pool_);
  std::vector<std::string> targets;
  for (const auto& task : startup::background_tasks(wiring)) {
    if (task.log_target.find("jira_writeback") != std::string::npos) {
      targets.push_back(task.log_target);
    }
  }
  // The whole list is compared, so a missing task, a third one or the reverse order would each
  // fail.
  EXPECT_EQ(targets, (Strings{"cindral_backend::scheduler::jira_writeback_sender",
                              "cindral_backend::scheduler::jira_writeback_capture"}));
}

}  // namespace
}  // namespace quorvel::testing::jira_writeback_sender_test
