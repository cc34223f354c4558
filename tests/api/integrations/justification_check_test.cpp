// POST /api/v1/teams/{team_id}/ai/justification-check over the whole application: the order of
// its refusals (body, team id, the caller's team, the reason's length) before anything is
// asked, the rule's answer, the answers that say the check is not available (no client, the
// team's switch off, settings that cannot be read, a failing service), a verdict of the
// service, and one check that goes over HTTP to a fake AI service.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/team_member_fixture.hpp"
#include "logic/judgment/client.hpp"
#include "support/integrations/fake_ai_service.hpp"
#include "support/integrations/scripted_tessaron.hpp"
#include "support/log_capture.hpp"
#include "support/outbound_allow.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::justification_check_test {
namespace {

using namespace team_member_fixture;
using nlohmann::json;

// Counts pieces, not bytes: repeat("\xC3\xA9", 1000) is 1000 characters in 2000 bytes, which is
// what lets the length tests tell a limit in characters from one in bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string path_of(const Uuid& team) {
  return "/api/v1/teams/" + team.to_string() + "/ai/justification-check";
}

// Runs the application with a scripted client in place of the AI service. The members build on
// each other in declaration order: the client goes into the application, the team is stored
// through the application, and the member's token needs both. Reordering them would use a member
// before it is constructed.
class JustificationCheckTest : public ::testing::Test {
 protected:
  // The default argument keeps this usable as the default constructor TEST_F needs, while a
  // derived fixture can pass false to start the application with a null client.
  explicit JustificationCheckTest(bool with_client = true)
      : app_(TestAppOptions{.tessaron = with_client ? tessaron_ : nullptr}) {}

  // An upsert, so a test can call it again to flip the switch. Until the first call the team has
  // no settings row at all, a state that the unavailable test relies on.
  void switch_on(bool on = true) {
    app_.execute(
        "INSERT INTO team_ai_settings (team_id, justification_check) VALUES (" + quoted(team_) +
        ", " + (on ? "TRUE" : "FALSE") +
        ") ON CONFLICT (team_id) DO UPDATE SET justification_check = " + (on ? "TRUE" : "FALSE"));
  }

  // An empty token stands for the team's member, so this helper cannot send a request without a
  // sign-in; a test of that calls app_.request with std::nullopt itself.
  HttpReply check(const json& body, std::string_view token = {}) {
    return app_.request("POST", path_of(team_), token.empty() ? member_ : token, body);
  }

  // Shared with the application, so a test can script answers and read the recorded calls while
  // the application holds the same object.
  std::shared_ptr<ScriptedTessaron> tessaron_ = std::make_shared<ScriptedTessaron>();
  TestApp app_;
  Uuid team_ = add_team(app_, "payments");
  std::string member_ = member_token(app_, "member", team_, false);
};

// tessaron_ still exists here but is not handed to the application, so its call count says nothing
// in these tests.
class JustificationCheckWithoutClientTest : public JustificationCheckTest {
 protected:
  JustificationCheckWithoutClientTest() : JustificationCheckTest(false) {}
};

TEST_F(JustificationCheckTest, RefusesABadRequestBeforeAskingAnything) {
  // With the switch on and a client present, the zero call count at the end comes from the
  // refusals and not from a check that was unable to run.
  switch_on();
  // Valid in every field, so when it is sent to the bad team path the team id is the one thing
  // left to refuse.
  const json valid{{"reasonKind", "emergency_disable"}, {"reason", "payments are down"}};
  const std::string undecodable = "Failed to deserialize the JSON body into the target type: ";
  const std::string kinds =
      "expected one of `emergency_disable`, `emergency_enable`, `freeze_override`, "
      "`scheduled_change`, `archive_cleanup`, `freeze_window`, `stage_change`";
  const std::string bad_team = "/api/v1/teams/not-a-team/ai/justification-check";
  const struct {
    std::string target;
    // Kept as text because a json object holds one value per key and could not carry the repeated
    // "reason" of one case.
    std::string body;  // sent as it is
    std::string message;
    // Set where the rest of the decoder's wording is not pinned. With an empty expected message,
    // as for the repeated field, the prefix test passes for any text, so that row checks just the
    // status and the error code.
    bool prefix_only = false;
  } cases[] = {
      {path_of(team_), R"({"reason":"x"})", undecodable + "missing field `reasonKind`"},
      {path_of(team_), R"({"reasonKind":"emergency_disable"})",
       undecodable + "missing field `reason`"},
      {path_of(team_), R"({"reasonKind":"rollback","reason":"x"})",
       undecodable + "unknown variant `rollback`, " + kinds},
      {path_of(team_), R"({"reasonKind":"Stage_Change","reason":"x"})",
       undecodable + "unknown variant `Stage_Change`, " + kinds},
      {path_of(team_), R"({"reasonKind":"stage_change","reason":5})", undecodable, true},
      {path_of(team_), R"({"reasonKind":"stage_change","reason":"x","featureKey":5})", undecodable,
       true},
      {path_of(team_), R"({"reasonKind":"stage_change","reason":"x","reason":"y"})", "", true},
      // The body is read before the team id, the team id before the reason.
      {bad_team, R"({"reason":"x"})", undecodable + "missing field `reasonKind`"},
      {bad_team, R"({"reasonKind":"stage_change","reason":"  "})", "Invalid team_id"},
      {bad_team, valid.dump(), "Invalid team_id"},
      {path_of(team_), R"({"reasonKind":"stage_change","reason":" \t\n\u00a0"})",
       "reason must be 1 to 1000 characters"},
      {path_of(team_), R"({"reasonKind":"stage_change","reason":""})",
       "reason must be 1 to 1000 characters"},
      {path_of(team_), json{{"reasonKind", "stage_change"}, {"reason", repeat("a", 1001)}}.dump(),
       "reason must be 1 to 1000 characters"},
      {path_of(team_),
       json{{"reasonKind", "stage_change"}, {"reason", repeat("\xC3\xA9", 1001)}}.dump(),
       "reason must be 1 to 1000 characters"},
  };
  auto client = app_.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto reply = client.request(
        "POST", c.target,
        {{"Authorization", "Bearer " + member_}, {"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(reply.status, 400u) << reply.body;
    const auto body = reply.json();
    EXPECT_EQ(body["error"], "invalid_input");
    const std::string message = body.value("message", "");
    if (c.prefix_only) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  EXPECT_EQ(tessaron_->call_count(), 0u);
}

// The first reason is 1004 characters as sent and 1000 once trimmed; the second is 1000 characters
// in 2000 bytes. Both sit exactly on the limit, so counting before the trim or counting bytes
// would refuse them.
TEST_F(JustificationCheckTest, CountsTheTrimmedReasonInCharacters) {
  switch_on();
  for (const std::string& reason :
       {"  " + repeat("a", 1000) + " \n", repeat("\xC3\xA9", 1000), std::string("x")}) {
    SCOPED_TRACE(reason.size());
    auto reply = check({{"reasonKind", "stage_change"}, {"reason", reason}});
    EXPECT_EQ(reply.status, 200u) << reply.body;
    // No answers are scripted in this test, so it looks at availability and leaves the verdict
    // alone.
    EXPECT_EQ(reply.json()["available"], true);
  }
  ASSERT_EQ(tessaron_->call_count(), 3u);
  // The service gets the trimmed reason.
  EXPECT_EQ(tessaron_->calls()[0].state["reason"], repeat("a", 1000));
}

TEST_F(JustificationCheckTest, ACallerOutsideTheTeamIsRefusedAndNothingIsAsked) {
  switch_on();
  const Uuid other = add_team(app_, "search");
  const std::string outsider = member_token(app_, "outsider", other, true);
  // The first reason cites a reference and would be settled by the rule, the second would go to
  // the service. Refusing both shows that the team is checked ahead of either path.
  for (const std::string reason : {"fixes OPS-12", "payments are down"}) {
    auto reply = check({{"reasonKind", "emergency_disable"}, {"reason", reason}}, outsider);
    EXPECT_EQ(reply.status, 403u) << reply.body;
    EXPECT_EQ(reply.json()["code"], "policy_denied") << reply.body;
  }
  EXPECT_EQ(tessaron_->call_count(), 0u);
  // Without a sign-in the guard answers first.
  EXPECT_EQ(app_.request("POST", path_of(team_), std::nullopt,
                         json{{"reasonKind", "stage_change"}, {"reason", "x"}})
                .status,
            401u);
  // An administrator may ask for any team.
  auto admin =
      check({{"reasonKind", "stage_change"}, {"reason", "fixes OPS-12"}}, app_.admin_token());
  // The cited reference lets the rule answer, so the administrator's access is shown without
  // scripting the service.
  EXPECT_EQ(admin.status, 200u) << admin.body;
  EXPECT_EQ(admin.json()["source"], "rule");
}

TEST_F(JustificationCheckTest, TheRuleAnswersAReasonThatCitesAReference) {
  switch_on();
  for (const std::string reason :
       {"Fixes OPS-1234", "see https://status.example.com", "fixes #42", "INC0012345"}) {
    SCOPED_TRACE(reason);
    auto reply = check({{"reasonKind", "freeze_override"}, {"reason", reason}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    // Compared as text and not as parsed JSON, which also pins the key order and the form 1.0 of
    // the probability.
    EXPECT_EQ(reply.body,
              R"({"available":true,"verdict":"ok","probability":1.0,"hints":[],"source":"rule"})");
  }
  EXPECT_EQ(tessaron_->call_count(), 0u);
}

TEST_F(JustificationCheckTest, TheServiceJudgesAnyOtherReason) {
  switch_on();
  // A high placeholder_text and a low concrete_cause are both unfavourable, so each contributes
  // its own hint below. The expected probability, 0.1, equals the concrete_cause answer, not the
  // 0.8.
  tessaron_->answer("placeholder_text", logic::judgment::NoulAnswer{0.8});
  tessaron_->answer("concrete_cause", logic::judgment::NoulAnswer{0.1});
  auto reply = check(
      {{"reasonKind", "archive_cleanup"}, {"reason", "  cleanup  "}, {"featureKey", "old-flag"}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // Comparing parsed objects ignores key order, so the order is checked on the raw body.
  EXPECT_EQ(ordered_keys(reply.body),
            (std::vector<std::string>{"available", "verdict", "probability", "hints", "source"}));
  EXPECT_EQ(reply.json(), (json{{"available", true},
                                {"verdict", "weak"},
                                {"probability", 0.1},
                                {"hints",
                                 {"This looks like placeholder text.",
                                  "Add the cause: an incident, ticket, bug, or customer impact."}},
                                {"source", "model"}}));
  ASSERT_EQ(tessaron_->call_count(), 1u);
  const auto call = tessaron_->calls()[0];
  // The whole state is compared, so an extra field would fail the test. The reason kind reaches
  // the service as a sentence describing the action, and the reason arrives without its
  // surrounding blanks.
  EXPECT_EQ(
      call.state,
      (json{{"action", "Archive a feature flag that is no longer needed, and describe its cleanup"},
            {"feature_key", "old-flag"},
            {"reason", "cleanup"}}));
  // Both questions travel in the one call counted above.
  EXPECT_EQ(call.questions.size(), 2u);

  // No featureKey (or null) is sent as null; nothing is stored.
  auto plain =
      check({{"reasonKind", "stage_change"}, {"reason", "cleanup"}, {"featureKey", nullptr}});
  EXPECT_EQ(plain.status, 200u) << plain.body;
  EXPECT_TRUE(tessaron_->calls().at(1).state["feature_key"].is_null());
  EXPECT_EQ(app_.scalar("SELECT COUNT(*) FROM ai_judgments"), "0");
}

TEST_F(JustificationCheckTest, AnswersUnavailableWhenTheCheckCannotRun) {
  LogCapture logs;
  // The rule would answer this reason if the check were on, so getting "unavailable" for it proves
  // that the switch and the settings are consulted before the rule. The other reason cites nothing
  // and has to reach the service.
  const json cited{{"reasonKind", "stage_change"}, {"reason", "fixes OPS-12"}};
  const json plain{{"reasonKind", "stage_change"}, {"reason", "payments are down"}};
  // No settings yet, then the switch off: not even the rule answers.
  for (bool stored : {false, true}) {
    if (stored) switch_on(false);
    auto reply = check(cited);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"available":false})");
  }
  // A service that times out.
  switch_on();
  tessaron_->fail_next(
      logic::judgment::TessaronError{.kind = logic::judgment::TessaronError::Kind::Timeout});
  auto failed = check(plain);
  EXPECT_EQ(failed.status, 200u);
  EXPECT_EQ(failed.body, R"({"available":false})");
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "Justification check failed: timeout"));
  // The failed call is counted once, so the timeout is not followed by a second attempt.
  EXPECT_EQ(tessaron_->call_count(), 1u);
  // Settings that cannot be read.
  app_.execute("ALTER TABLE team_ai_settings RENAME TO team_ai_settings_away");
  auto unread = check(cited);
  EXPECT_EQ(unread.status, 200u);
  EXPECT_EQ(unread.body, R"({"available":false})");
  bool logged = false;
  // The message ends in the text of the database error, which is not pinned, so the records are
  // searched by prefix.
  for (const auto& record : logs.records()) {
    logged = logged || (record.level == spdlog::level::warn &&
                        record.message.starts_with("Could not read AI settings for team " +
                                                   team_.to_string() + ": "));
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(tessaron_->call_count(), 1u);
}

// The answer is the same whether the client is missing or the settings are unreadable. The renamed
// table makes a read leave a warning, and the absence of that warning is what tells the two apart.
TEST_F(JustificationCheckWithoutClientTest, AnswersUnavailableWithoutReadingTheSettings) {
  // Settings that could not be read are never looked at.
  app_.execute("ALTER TABLE team_ai_settings RENAME TO team_ai_settings_away");
  LogCapture logs;
  auto reply = check({{"reasonKind", "stage_change"}, {"reason", "fixes OPS-12"}});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"available":false})");
  for (const auto& record : logs.records()) {
    EXPECT_FALSE(record.message.starts_with("Could not read AI settings")) << record.message;
  }
  // The request is still checked first.
  auto refused = check({{"reasonKind", "stage_change"}, {"reason", "   "}});
  EXPECT_EQ(refused.status, 400u);
}

// Uses no fixture, because the application must be given a real client built from configuration.
// The fake service is declared before the client and the application, so it outlives both.
TEST(JustificationCheckOverHttp, TheServiceIsAskedThroughTheClient) {
  // The fake service listens on loopback, an address the outbound policy can refuse, so it has to
  // be allowed before the client connects.
  allow_loopback_outbound();
  FakeAiService ai;
  ai.answer("concrete_cause", {{"type", "noul"}, {"noul", 0.9}});
  ai.answer("placeholder_text", {{"type", "noul"}, {"noul", 0.05}});
  config::TessaronConfig settings;
  settings.base_url = ai.base_url();
  std::shared_ptr<const logic::judgment::TessaronClient> client;
  {
    // The key is put in the environment just around the building of the client; the request
    // further down is made after this scope has ended.
    ScopedEnv key("TESSARON_API_KEY", ai.api_key());
    client = logic::judgment::build_tessaron_client(settings);
  }
  // A null client would not fail by itself: the application would start and answer that the check
  // is unavailable, hiding the real cause.
  ASSERT_TRUE(client);
  TestApp app(TestAppOptions{.tessaron = client});
  const Uuid team = add_team(app, "payments");
  const std::string member = member_token(app, "member", team, false);
  app.execute("INSERT INTO team_ai_settings (team_id, justification_check) VALUES (" +
              quoted(team) + ", TRUE)");

  auto reply = app.request("POST", path_of(team), member,
                           json{{"reasonKind", "emergency_enable"},
                                {"reason", "the payment provider is back since 10:40"}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // The mirror of the scripted case: 0.9 for concrete_cause and 0.05 for placeholder_text give
  // "ok" with no hints. The reason holds a time but no reference, so the source is the model and
  // not the rule.
  EXPECT_EQ(reply.json(), (json{{"available", true},
                                {"verdict", "ok"},
                                {"probability", 0.9},
                                {"hints", json::array()},
                                {"source", "model"}}));
  // Both questions share one HTTP request, and the count is asserted first because the next line
  // indexes into the calls.
  ASSERT_EQ(ai.calls().size(), 1u);
  EXPECT_EQ(ai.calls()[0].question_names(),
            (std::vector<std::string>{"concrete_cause", "placeholder_text"}));
}

}  // namespace
}  // namespace quorvel::testing::justification_check_test
