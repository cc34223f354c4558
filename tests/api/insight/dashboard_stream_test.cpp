// The dashboard live stream over a real socket: what refuses a stream before the upgrade, each
// kind's first document, filter and rights failures reported over the socket, refreshes on
// events, on a notice that events were missed and on timers, logins that end (at once on a
// revocation, or at the next re-check), pings, closes, and bursts of events larger than the
// channel holds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "app/app_state.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "logic/delivery/feature_evaluation.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"
#include "support/websocket_client.hpp"

namespace quorvel::testing::dashboard_stream_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using team_member_fixture::quoted;
using Kind = WebSocketFrame::Kind;

// Short enough for a test to watch a few periods go by.
rest::stream::StreamTiming quick_timing() {
  // A test that waits 3 s has room for about ten re-checks (300 ms) or seven refreshes (400 ms),
  // so a slow machine does not turn a late frame into a missing one.
  return {.recheck = 300ms,
          .system_metrics_refresh = 400ms,
          .recent_activities_refresh = 400ms,
          .feature_growth_refresh = 400ms};
}

// Starts a fresh app for each test with one team, one environment in it and one client of that
// environment, plus an administrator's token. Nothing has been evaluated yet, so a first summary
// document counts 0.
class DashboardStreamTest : public ::testing::Test {
 protected:
  // Subclasses pass timings or limits down here because the app takes them at construction; a test
  // body would come too late to change them. An empty optional goes through to the app options as
  // it is.
  explicit DashboardStreamTest(std::optional<rest::stream::StreamTiming> timing = std::nullopt,
                               std::optional<rest::stream::StreamLimits> limits = std::nullopt)
      : app_(TestAppOptions{.stream_timing = timing, .stream_limits = limits}),
        team_(team_member_fixture::add_team(app_, "Payments")),
        admin_(app_.admin_token()) {
    // The ids are made here, not by the database, because `record` and the inserts below must all
    // name the same environment and client.
    environment_ = Uuid::v4();
    client_ = Uuid::v4();
    app_.execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, 'prod', TRUE, {})",
        quoted(environment_), quoted(team_)));
    // The client row refers to the environment, so it is inserted second.
    app_.execute(fmt::format(
        "INSERT INTO clients (id, team_id, name, client_type, api_key_hash, environment_id) "
        "VALUES ({}, {}, 'web', 'Web', 'h', {})",
        quoted(client_), quoted(team_), quoted(environment_)));
  }

  // The query goes into the target as written, so a caller must percent-encode what needs it. A
  // refused upgrade is not a failure here: the caller looks at `handshake()` to see whether it got
  // 101 or an error status.
  std::unique_ptr<WebSocketClient> open(std::string_view query, std::string_view token) {
    return std::make_unique<WebSocketClient>(
        app_.server().port(), "/api/v1/ws?" + std::string(query),
        std::vector<std::pair<std::string, std::string>>{
            {"Authorization", "Bearer " + std::string(token)}});
  }

  // The next text frame as JSON; fails the test on anything else.
  json next_document(WebSocketClient& client, std::chrono::milliseconds patience = 10s) {
    // An EXPECT, since gtest's ASSERT macros need a function that returns void. Parsing is told
    // not to throw: text that is not JSON comes back as a discarded value, for the caller's own
    // checks to trip over.
    const auto frame = client.read(patience);
    EXPECT_EQ(frame.kind, Kind::Text) << client.error() << " / " << frame.close_reason;
    return json::parse(frame.payload, nullptr, false);
  }

  // Stores `count` evaluations of `key`, announced to the streams as the evaluation service
  // does unless `announced` is false (as with another process's evaluations whose news this
  // process missed).
  void record(int count, std::string_view key = "checkout", bool announced = true) {
    // The rows differ in their user, `user-0` up to `user-<count-1>`, and all carry a true result
    // and the current time, which puts them inside the 24H period the summary tests ask for. A
    // second call starts again at `user-0`.
    std::vector<db::NewFeatureEvaluation> evaluations;
    for (int i = 0; i < count; ++i) {
      db::NewFeatureEvaluation evaluation;
      evaluation.feature_key = std::string(key);
      evaluation.environment_id = environment_.to_string();
      evaluation.client_id = client_;
      evaluation.evaluated_at = now();
      evaluation.evaluation_result = true;
      evaluation.user_context = "user-" + std::to_string(i);
      evaluations.push_back(std::move(evaluation));
    }
    if (!announced) {
      // Writing through the repository skips the service, and with it the event that would wake
      // the streams. A failed ASSERT leaves this helper but not the calling test, which goes on to
      // its next check.
      const db::FeatureEvaluationRepository store(app_.state().pool);
      auto stored = store.insert_evaluations_batch(evaluations);
      ASSERT_TRUE(stored.has_value()) << stored.error().debug();
      return;
    }
    auto stored = app_.state().feature_evaluations->record_evaluations(std::move(evaluations));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
  }

  // `extra` is appended verbatim and so has to start with its own `&`: "evaluationSummary" with
  // "&period=24H" gives `stream=evaluationSummary&teamId=<team>&period=24H`.
  std::string team_query(std::string_view kind, std::string_view extra = "") const {
    return fmt::format("stream={}&teamId={}{}", kind, team_.to_string(), extra);
  }

  // Must stay the first member: members are initialised in declaration order, and both the team
  // and the admin token are made by calls on the running app. It is also destroyed last.
  TestApp app_;
  Uuid team_;
  Uuid environment_;
  Uuid client_;
  std::string admin_;
};

// For tests that wait for a timer or a re-check to act. Tests that must show something happening
// without the re-check stay on the base fixture, where it comes every 5 s.
class QuickStreamTest : public DashboardStreamTest {
 protected:
  QuickStreamTest() : DashboardStreamTest(quick_timing()) {}
};

// Lowers the limit to two streams per reader, so that a third open stream is enough to meet it;
// the timings stay as the app has them.
class TwoStreamsEachTest : public DashboardStreamTest {
 protected:
  TwoStreamsEachTest()
      : DashboardStreamTest(std::nullopt, rest::stream::StreamLimits{.streams_per_reader = 2}) {}
};

// --- Before the upgrade ---------------------------------------------------------------------

TEST_F(DashboardStreamTest, BadQueriesAndKindsAreRefusedBeforeTheUpgrade) {
  // The pairs mark where decoding ends and the kind check begins. A missing `stream` is a decoding
  // error, while an empty one decodes and is then an unknown kind. 3000000000 is above the signed
  // 32-bit maximum of 2147483647. Kinds are case-sensitive: `evaluationSummary` is accepted in
  // other tests, `EvaluationSummary` is not.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "Invalid query parameters"},
      {"teamId=x", "Invalid query parameters"},
      {"stream=evaluationSummary&stream=evaluationSummary", "Invalid query parameters"},
      {"stream=systemMetrics&limit=abc", "Invalid query parameters"},
      {"stream=systemMetrics&intervalMinutes=3000000000", "Invalid query parameters"},
      // Decoded before the kind is looked at.
      {"stream=Nope&limit=", "Invalid query parameters"},
      {"stream=", "Unknown stream type"},
      {"stream=EvaluationSummary", "Unknown stream type"},
      {"stream=recent+activities", "Unknown stream type"},
  };
  for (const auto& [query, message] : cases) {
    WebSocketClient client(app_.server().port(), "/api/v1/ws?" + std::string(query),
                           {{"Authorization", "Bearer " + admin_}});
    // The refusal is an ordinary HTTP answer with a JSON body, so it is read from the handshake
    // and not as a frame.
    const auto& answer = client.handshake();
    EXPECT_EQ(answer.status, 400u) << query;
    EXPECT_EQ(json::parse(answer.body, nullptr, false), (json{{"error", "invalid_input"},
                                                              {"message", message},
                                                              {"code", nullptr},
                                                              {"details", nullptr}}))
        << query << ": " << answer.body;
  }
}

TEST_F(DashboardStreamTest, UpgradeRefusalsCarryTheirReasonAndNoBody) {
  // `%2D` decodes to a hyphen. The empty bodies below also show that the kind was recognised,
  // since an unknown kind answers 400 with a JSON body.
  const std::string target = "/api/v1/ws?stream=recent%2Dactivities";
  // An ordinary GET with a valid query.
  auto plain = app_.client().get(target, bearer_header(admin_));
  EXPECT_EQ(plain.status, 400u);
  EXPECT_EQ(plain.body, "");

  // RFC 6455 defines version 13, so asking for 12 has to fail on the version, with everything else
  // about the request in order.
  WebSocketClient wrong_version(
      app_.server().port(), target,
      {{"Authorization", "Bearer " + admin_}, {"Sec-WebSocket-Version", "12"}});
  EXPECT_EQ(wrong_version.handshake().status, 400u);
  EXPECT_EQ(wrong_version.handshake().reason, "Unsupported WebSocket version");
  EXPECT_EQ(wrong_version.handshake().body, "");

  // The key is what the server derives its accept value from; with an empty one the handshake
  // cannot be completed. The status is again 400, so the reason phrase is what tells the two
  // refusals apart.
  WebSocketClient no_key(app_.server().port(), target,
                         {{"Authorization", "Bearer " + admin_}, {"Sec-WebSocket-Key", ""}});
  EXPECT_EQ(no_key.handshake().status, 400u);
  EXPECT_EQ(no_key.handshake().reason, "Handshake error");

  // Without a token the guard answers, before the endpoint.
  WebSocketClient anonymous(app_.server().port(), target);
  EXPECT_EQ(anonymous.handshake().status, 401u);
}

TEST_F(TwoStreamsEachTest, AReaderHoldsAtMostItsLimitOfStreams) {
  const std::string query = team_query("evaluationSummary", "&period=24H");
  // Streams the session refuses at once give their seat back as they end.
  for (int i = 0; i < 3; ++i) {
    // The bad team id is found after the upgrade, hence 101 followed by an error frame and a
    // close. Three rounds are one more than the limit of two: if the seats were kept, the third
    // handshake would get 429 instead of 101.
    auto refused = open("stream=evaluationSummary&period=24H&teamId=abc", admin_);
    ASSERT_EQ(refused->handshake().status, 101u) << i;
    EXPECT_EQ(refused->read().kind, Kind::Text) << i;
    EXPECT_EQ(refused->read().kind, Kind::Close) << i;
  }

  // Every login of the user counts.
  auto first = open(query, admin_);
  // A second token of the same administrator, so the two seats are taken by two logins of one
  // user.
  auto second = open(query, app_.admin_token());
  // Waiting for both first documents makes sure that both streams are running, and hold their
  // seats, before the third is tried.
  next_document(*first);
  next_document(*second);
  auto beyond = open(query, admin_);
  // The limit is applied before the upgrade, so the reader gets a plain 429 with a retry hint and
  // never a socket.
  const auto& answer = beyond->handshake();
  EXPECT_EQ(answer.status, 429u);
  EXPECT_EQ(answer.header("Retry-After"), "5");
  EXPECT_EQ(json::parse(answer.body, nullptr, false), (json{{"error", "rate_limited"},
                                                           {"message", "Too many requests"},
                                                           {"code", nullptr},
                                                           {"details", nullptr}}))
      << answer.body;

  // Another reader is counted apart.
  app_.create_user("viewer", "viewer-password-1", /*is_admin=*/true);
  auto other = open(query, app_.token("viewer", "viewer-password-1"));
  EXPECT_EQ(next_document(*other)["totalEvaluations"], 0);

  // A stream that ends gives its seat back (the server learns of a drop a moment later).
  first->drop();
  std::unique_ptr<WebSocketClient> again;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // An attempt made too early is answered 429 and tried again after 20 ms. The loop is left either
  // with an upgraded stream still held in `again` or at the deadline, and the ASSERT after it
  // tells the two apart.
  do {
    again = open(query, admin_);
    if (again->handshake().status == 101u) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(again->handshake().status, 101u);
  EXPECT_EQ(next_document(*again)["totalEvaluations"], 0);
  // The seat came from the dropped stream, not from pushing out the reader's other one.
  EXPECT_TRUE(second->is_open());
}

// --- First documents ------------------------------------------------------------------------

TEST_F(DashboardStreamTest, EachKindSendsItsFirstDocument) {
  const std::string team = team_.to_string();
  // The kinds are spelled in camel case and, for `evaluation-dashboard`, with a hyphen; both
  // spellings must be accepted. The key lists are in the order in which the document has to carry
  // them.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {team_query("evaluationSummary", "&period=24H"),
       {"totalEvaluations", "successfulEvaluations", "cachedEvaluations", "uniqueUsers",
        "topFeatureKey", "successRate", "cacheHitRate"}},
      {team_query("evaluationsByFeature", "&period=7D"), {"items", "meta"}},
      {team_query("evaluation-dashboard", "&intervalMinutes=5&durationHours=2"),
       {"generatedAt", "rates", "summary"}},
      {team_query("systemMetrics"),
       {"totalFeatures", "activeClients", "totalClients", "evaluationsToday",
        "evaluationsYesterday", "successRate", "totalEvaluations7d", "successfulEvaluations7d",
        "generatedAt"}},
      {team_query("recentActivities"), {"items", "meta"}},
      {team_query("approvalRequests"), {"items", "meta"}},
  };
  for (const auto& [query, keys] : cases) {
    auto client = open(query, admin_);
    ASSERT_EQ(client->handshake().status, 101u) << query << ": " << client->handshake().body;
    const auto frame = client->read();
    ASSERT_EQ(frame.kind, Kind::Text) << query;
    // The ordered type keeps the keys as they were sent. Plain `json` sorts them, and the
    // comparison with `keys` would then say nothing about the order on the wire.
    const auto document = nlohmann::ordered_json::parse(frame.payload, nullptr, false);
    ASSERT_TRUE(document.is_object()) << query;
    std::vector<std::string> got;
    for (const auto& [key, value] : document.items()) got.push_back(key);
    EXPECT_EQ(got, keys) << query << ": " << document.dump();
  }
  // These two kinds send a bare array instead of an object, so they have no keys to compare; with
  // nothing recorded the array is empty. `evaluation_rates` also covers the underscore spelling.
  for (const std::string& query :
       {team_query("evaluation_rates", "&period=24H&intervalMinutes=15"),
        team_query("featureGrowth",
                   "&fromTime=2025-01-01T00:00:00Z&toTime=2025-02-01T00:00:00Z&interval=day")}) {
    auto client = open(query, admin_);
    const auto frame = client->read();
    EXPECT_EQ(frame.kind, Kind::Text) << query;
    EXPECT_EQ(frame.payload, "[]") << query;
  }
}

TEST_F(DashboardStreamTest, FilterProblemsEndTheStreamWithAnErrorFrame) {
  // The queries decode and name a known kind, so the upgrade succeeds and the session is the one
  // to object. Period names are case-sensitive: `7D` is accepted elsewhere, `7d` is invalid here.
  const std::pair<std::string, std::string> cases[] = {
      // The reader check reads the team first.
      {"stream=evaluationSummary&period=24H&teamId=abc", "invalid teamId"},
      {team_query("evaluationSummary"), "period is required"},
      {team_query("evaluationSummary", "&period=7d"), "invalid period"},
      {team_query("evaluationRates", "&period=24H"), "intervalMinutes is required"},
      {team_query("featureGrowth", "&fromTime=2025-01-01T00:00:00Z&toTime=2025-01-02T00:00:00Z"),
       "interval is required"},
      {"stream=approvalRequests", "teamId is required"},
  };
  for (const auto& [query, message] : cases) {
    auto client = open(query, admin_);
    ASSERT_EQ(client->handshake().status, 101u) << query;
    const auto frame = client->read();
    ASSERT_EQ(frame.kind, Kind::Text) << query;
    EXPECT_EQ(json::parse(frame.payload, nullptr, false), (json{{"error", "invalid_input"},
                                                                {"message", message},
                                                                {"code", nullptr},
                                                                {"details", nullptr}}))
        << query;
    const auto close = client->read();
    EXPECT_EQ(close.kind, Kind::Close) << query;
    // A filter problem closes without a code. Code 1008 marks an ended login, so a client can tell
    // the two apart.
    EXPECT_FALSE(close.close_code.has_value()) << query;
  }
}

TEST_F(DashboardStreamTest, ThePolicyDecidesWhoMayRead) {
  // A valid login with membership in a different team and no administrator flag, so the refusal
  // can come from the policy alone.
  const std::string outsider = team_member_fixture::member_token(
      app_, "outsider", team_member_fixture::add_team(app_, "Search"), false);
  auto refused = open(team_query("evaluationSummary", "&period=24H"), outsider);
  // The guard lets the token through and the upgrade succeeds; the rights are judged afterwards,
  // which is why the denial arrives as a text frame and not as an HTTP status.
  ASSERT_EQ(refused->handshake().status, 101u);
  const auto frame = refused->read();
  ASSERT_EQ(frame.kind, Kind::Text);
  const json body = json::parse(frame.payload, nullptr, false);
  EXPECT_EQ(body["error"], "policy_denied") << frame.payload;
  EXPECT_EQ(refused->read().kind, Kind::Close);

  // A member reads the team's figures; the token may come in the query as well.
  const std::string member =
      team_member_fixture::member_token(app_, "member", team_, /*team_admin=*/false);
  // No header is passed, so the token in the query is the one thing that identifies this reader.
  WebSocketClient by_query(
      app_.server().port(),
      "/api/v1/ws?" + team_query("evaluationSummary", "&period=24H") + "&token=" + member);
  ASSERT_EQ(by_query.handshake().status, 101u) << by_query.handshake().body;
  EXPECT_EQ(next_document(by_query)["totalEvaluations"], 0);
}

// --- Refreshes ------------------------------------------------------------------------------

TEST_F(DashboardStreamTest, EvaluationsBringNewDocumentsAndBurstsAreSurvived) {
  auto client = open(team_query("evaluationSummary", "&period=24H"), admin_);
  EXPECT_EQ(next_document(*client)["totalEvaluations"], 0);
  record(1);
  EXPECT_EQ(next_document(*client)["totalEvaluations"], 1);

  // More events than the channel holds at once: the stream keeps going and catches up with
  // every record, without an error.
  record(1500);
  std::int64_t seen = 0;
  // How many documents a burst produces is not fixed, as a refresh may cover many events and show
  // a partial total. The loop therefore reads until the full total appears and gives up after 200
  // frames.
  for (int frames = 0; frames < 200 && seen < 1501; ++frames) {
    const json document = next_document(*client);
    // Has to come before the lookup: an error document has no `totalEvaluations` to read.
    ASSERT_FALSE(document.contains("error")) << document.dump();
    seen = document["totalEvaluations"].get<std::int64_t>();
  }
  EXPECT_EQ(seen, 1501);
}

TEST_F(DashboardStreamTest, ApprovalEventsRefreshOnlyApprovalStreams) {
  auto approvals = open(team_query("approvalRequests"), admin_);
  auto activities = open(team_query("recentActivities"), admin_);
  // Both first documents are taken off the sockets, so that a frame read later can only be a
  // refresh.
  next_document(*approvals);
  next_document(*activities);
  logic::ApprovalRequestEvent event;
  event.team_id = team_;
  app_.state().channels.approval_events.send(event);
  EXPECT_EQ(approvals->read().kind, Kind::Text);
  // The activity page waits for its timer (45 s here) and hears no approval event.
  EXPECT_EQ(activities->read(700ms).kind, Kind::Timeout);
}

TEST_F(DashboardStreamTest, ANoticeOfMissedEventsRefreshesTheStreamsThatFollowEvents) {
  auto summary = open(team_query("evaluationSummary", "&period=24H"), admin_);
  auto metrics = open(team_query("systemMetrics"), admin_);
  auto approvals = open(team_query("approvalRequests"), admin_);
  auto activities = open(team_query("recentActivities"), admin_);
  EXPECT_EQ(next_document(*summary)["totalEvaluations"], 0);
  // The summary's baseline was read above; the other three first documents are consumed here so
  // that they are not mistaken for the refresh.
  for (auto* client : {metrics.get(), approvals.get(), activities.get()}) next_document(*client);

  // The streams hear nothing of this record. The total of 1 read below therefore shows that the
  // notice made the summary read the store again.
  record(1, "checkout", /*announced=*/false);
  app_.state().channels.dashboard_refreshes.send(logic::DashboardRefresh{});
  EXPECT_EQ(next_document(*summary)["totalEvaluations"], 1);
  EXPECT_EQ(metrics->read().kind, Kind::Text);
  EXPECT_EQ(approvals->read().kind, Kind::Text);
  // The activity page reads the store on its timer alone: it has missed nothing.
  EXPECT_EQ(activities->read(700ms).kind, Kind::Timeout);
}

TEST_F(QuickStreamTest, TimedKindsRefreshOnTheirTimer) {
  auto metrics = open(team_query("systemMetrics"), admin_);
  auto growth = open(team_query("featureGrowth",
                                "&fromTime=2025-01-01T00:00:00Z&toTime=2025-01-02T00:00:00Z"
                                "&interval=week"),
                     admin_);
  // The summary has no refresh timer but is re-checked every 300 ms like the others, so its
  // silence below also shows that a re-check which finds the login in order sends nothing.
  auto summary = open(team_query("evaluationSummary", "&period=24H"), admin_);
  next_document(*metrics);
  next_document(*growth);
  next_document(*summary);
  // Comes without any event being sent: no test code touches the data or the channels between the
  // first document and this one.
  EXPECT_EQ(metrics->read(3s).kind, Kind::Text);
  EXPECT_EQ(growth->read(3s).kind, Kind::Text);
  // No timer, no event: nothing comes.
  EXPECT_EQ(summary->read(1s).kind, Kind::Timeout);
}

// --- Ended logins ---------------------------------------------------------------------------

TEST_F(DashboardStreamTest, LogoutEndsTheStreamAtOnce) {
  const auto user = app_.create_user("viewer", "viewer-password-1", /*is_admin=*/true);
  const std::string token = app_.token("viewer", "viewer-password-1");
  // A second login of the same user. Logging out the first must not touch it, so the revocation
  // has to be matched to the token and not just to the user.
  const std::string other = app_.token("viewer", "viewer-password-1");
  auto client = open(team_query("evaluationSummary", "&period=24H"), token);
  auto other_device = open(team_query("evaluationSummary", "&period=24H"), other);
  next_document(*client);
  next_document(*other_device);

  // Capturing starts before the logout, or the line about the closing stream could be written
  // before anyone collects it.
  LogCapture logs;
  ASSERT_EQ(app_.request("POST", "/api/v1/auth/logout", token).status, 204u);
  // The re-check runs every 5 s here: only the revocation can have ended it this soon.
  const auto frame = client->read(3s);
  ASSERT_EQ(frame.kind, Kind::Text);
  // Compared as text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(frame.payload,
            R"({"error":"unauthorized","message":"session ended","code":null,"details":null})");
  const auto close = client->read(3s);
  ASSERT_EQ(close.kind, Kind::Close);
  // 1008 is the policy violation code of RFC 6455. The close reason gives clients a fixed word to
  // test for, apart from the message in the error frame.
  EXPECT_EQ(close.close_code, 1008);
  EXPECT_EQ(close.close_reason, "session_ended");
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Closing a live stream of user " +
                                                     user.id.to_string() + ": the session ended"));
  // The same user's other login stays.
  EXPECT_EQ(other_device->read(700ms).kind, Kind::Timeout);
  EXPECT_TRUE(other_device->is_open());
}

TEST_F(QuickStreamTest, TheReCheckFindsARevokedTokenAndChangedRights) {
  app_.create_user("viewer", "viewer-password-1", /*is_admin=*/true);
  const std::string token = app_.token("viewer", "viewer-password-1");
  auto revoked = open(team_query("evaluationSummary", "&period=24H"), token);
  next_document(*revoked);
  // Revoked behind the server's back: no revocation is announced, the re-check finds it.
  app_.execute(
      "UPDATE jwt_tokens SET is_revoked = TRUE WHERE user_id = (SELECT id FROM users "
      "WHERE username = 'viewer')");
  const auto frame = revoked->read(3s);
  ASSERT_EQ(frame.kind, Kind::Text);
  EXPECT_EQ(json::parse(frame.payload)["message"], "session ended");
  EXPECT_EQ(revoked->read(3s).close_code, 1008);

  // An administrator who loses the flag, and is no member, loses the stream at the re-check.
  app_.create_user("former", "former-password-1", /*is_admin=*/true);
  auto former = open(team_query("evaluationSummary", "&period=24H"),
                     app_.token("former", "former-password-1"));
  next_document(*former);
  // The token itself stays valid. What the re-check finds is a change of rights, so the error is
  // `policy_denied` and the close has no code, unlike the revoked token above.
  app_.execute("UPDATE users SET is_admin = FALSE WHERE username = 'former'");
  const auto denied = former->read(3s);
  ASSERT_EQ(denied.kind, Kind::Text);
  EXPECT_EQ(json::parse(denied.payload)["error"], "policy_denied") << denied.payload;
  const auto close = former->read(3s);
  EXPECT_EQ(close.kind, Kind::Close);
  EXPECT_FALSE(close.close_code.has_value());
}

TEST_F(DashboardStreamTest, OnlyRevocationsThatMayConcernTheReaderCheckAtOnce) {
  const auto user = app_.create_user("viewer", "viewer-password-1", /*is_admin=*/true);
  const std::string token = app_.token("viewer", "viewer-password-1");
  auto client = open(team_query("evaluationSummary", "&period=24H"), token);
  next_document(*client);
  // Revoked behind the server's back, with no notice: only a check can find it. Once the guard
  // refuses the token, the sessions' lookups see the revocation too.
  app_.execute(
      fmt::format("UPDATE jwt_tokens SET is_revoked = TRUE WHERE user_id = {}", quoted(user.id)));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Each round is a real request with the revoked token. The request after the loop confirms that
  // it ended on a 401 and not on the deadline.
  while (app_.request("GET", "/api/v1/teams", token).status != 401u &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(app_.request("GET", "/api/v1/teams", token).status, 401u);

  // A notice about someone else is passed over: a check now would end the stream.
  app_.state().channels.session_revocations.send(logic::SessionRevocation::of_user(Uuid::v4()));
  EXPECT_EQ(client->read(700ms).kind, Kind::Timeout);
  EXPECT_TRUE(client->is_open());

  // A notice about every session checks at once, well before the 5 s re-check.
  app_.state().channels.session_revocations.send(logic::SessionRevocation::all_sessions());
  const auto frame = client->read(3s);
  ASSERT_EQ(frame.kind, Kind::Text);
  EXPECT_EQ(json::parse(frame.payload)["message"], "session ended");
  EXPECT_EQ(client->read(3s).close_code, 1008);
}

TEST_F(QuickStreamTest, TheReCheckEndsTheStreamOfADisabledUserOrATemporaryPassword) {
  // Neither statement touches the token, so the re-check must look at the user's account as well
  // as at the login. `{}` is filled with the user name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"disabled", "UPDATE users SET enabled = FALSE WHERE username = '{}'"},
      {"temporary", "UPDATE users SET is_temporary_password = TRUE WHERE username = '{}'"},
  };
  for (const auto& [name, change] : cases) {
    const std::string password = std::string(name) + "-password-1";
    // Every case has a user of its own, so the change made for one cannot end the stream of the
    // other.
    app_.create_user(name, password, /*is_admin=*/true);
    auto client = open(team_query("evaluationSummary", "&period=24H"), app_.token(name, password));
    next_document(*client);
    // `fmt::runtime` is needed because the format string comes from the table, and fmt otherwise
    // checks format strings at compile time.
    app_.execute(fmt::format(fmt::runtime(change), name));
    const auto frame = client->read(3s);
    ASSERT_EQ(frame.kind, Kind::Text) << name;
    EXPECT_EQ(frame.payload,
              R"({"error":"unauthorized","message":"session ended","code":null,"details":null})")
        << name;
    const auto close = client->read(3s);
    EXPECT_EQ(close.kind, Kind::Close) << name;
    EXPECT_EQ(close.close_code, 1008) << name;
  }
}

// --- The end of a stream --------------------------------------------------------------------

TEST_F(DashboardStreamTest, AnEndedStreamLetsGoOfItsChannels) {
  const auto& channels = app_.state().channels;
  // Reads the live counts of all four channels on every call. Compared as one tuple, a receiver
  // left behind on any of them shows up.
  const auto receivers = [&] {
    return std::tuple(channels.evaluation_events.receiver_count(),
                      channels.approval_events.receiver_count(),
                      channels.session_revocations.receiver_count(),
                      channels.dashboard_refreshes.receiver_count());
  };
  // Every way a stream ends must release the session (and with it its receivers): one that
  // kept itself alive would hold them, and its connection, for good.
  using Finish = std::function<void(WebSocketClient&)>;
  // In the first two cases the session ends by itself, so there is nothing left for `finish` to
  // do. In the others the client ends a stream that is running normally.
  const std::tuple<std::string_view, std::string, Finish> cases[] = {
      {"refused", "stream=evaluationSummary&period=24H&teamId=abc", [](WebSocketClient&) {}},
      {"first document failed", team_query("evaluationSummary"), [](WebSocketClient&) {}},
      {"close frame", team_query("evaluationSummary", "&period=24H"),
       [](WebSocketClient& client) { client.send_close(1000, "bye"); }},
      {"dropped", team_query("systemMetrics"), [](WebSocketClient& client) { client.drop(); }},
      {"dropped during a refresh",
       team_query("evaluationDashboard", "&intervalMinutes=5&durationHours=2"),
       [this](WebSocketClient& client) {
         // The records announce events that call for a new document, and the connection goes away
         // right after, so the session may have to end with a refresh under way.
         record(20);
         client.drop();
       }},
  };
  for (const auto& [name, query, finish] : cases) {
    // Taken anew for each case, before the stream opens, so the test needs no fixed number for
    // receivers that belong to the app itself.
    const auto before = receivers();
    auto client = open(query, admin_);
    ASSERT_EQ(client->handshake().status, 101u) << name;
    // Fits every case, since a refusal also arrives as a text frame. Reading it makes sure the
    // session got as far as answering before `finish` runs.
    EXPECT_EQ(client->read().kind, Kind::Text) << name;
    finish(*client);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The server lets go on its own time, so the counts are polled. `client` is still alive during
    // the wait: in the first two cases they must fall back without the client closing anything.
    while (receivers() != before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(receivers(), before) << name;
  }
}

// --- Frames from the dashboard --------------------------------------------------------------

TEST_F(DashboardStreamTest, PingsAreAnsweredAndACloseIsEchoed) {
  auto client = open(team_query("evaluationSummary", "&period=24H"), admin_);
  // Takes the first document out of the way, so the next frame read is the answer to the ping.
  next_document(*client);
  ASSERT_TRUE(client->send_ping("abc"));
  const auto pong = client->read();
  EXPECT_EQ(pong.kind, Kind::Pong);
  // RFC 6455 requires a pong to carry the ping's own payload.
  EXPECT_EQ(pong.payload, "abc");
  ASSERT_TRUE(client->send_text("hello"));  // changes nothing
  EXPECT_EQ(client->read(500ms).kind, Kind::Timeout);
  ASSERT_TRUE(client->send_close(1000, "bye"));
  const auto close = client->read();
  EXPECT_EQ(close.kind, Kind::Close);
  // The server returns the client's code and reason instead of choosing its own, as it does when a
  // login ends.
  EXPECT_EQ(close.close_code, 1000);
  EXPECT_EQ(close.close_reason, "bye");
}

TEST_F(DashboardStreamTest, NoLogLineCarriesTheQueryToken) {
  // Set up before the connection is made, so lines written during the handshake, when the target
  // with the token is handled, are captured too.
  LogCapture logs;
  {
    // The inner block destroys the client before the records are read, so the end of the
    // connection falls within the capture as well.
    WebSocketClient client(
        app_.server().port(),
        "/api/v1/ws?" + team_query("evaluationSummary", "&period=24H") + "&token=" + admin_);
    ASSERT_EQ(client.handshake().status, 101u);
    next_document(client);
  }
  // Looks for the whole token in every captured message, whatever its level or source.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(admin_), std::string::npos) << record.message;
  }
}

}  // namespace
}  // namespace quorvel::testing::dashboard_stream_test
