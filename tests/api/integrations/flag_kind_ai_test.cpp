// The flag-kind judgment and the feature suggestions on a server with an AI client, the service
// faked on loopback: what the suggestions ask and answer, how they degrade (switch off, failed
// reads, a failing service) and what they log, and the judgments that flag changes and the
// backfill queue and that give flags their kind.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "logic/judgment/client.hpp"
#include "support/integrations/fake_ai_service.hpp"
#include "support/log_capture.hpp"
#include "support/outbound_allow.hpp"
#include "support/test_app.hpp"
#include "support/eventually.hpp"

namespace quorvel::testing::flag_kind_ai_test {
namespace {

using nlohmann::json;
using team_member_fixture::quoted;

// The degradation test counts only warnings logged under this target, so a warning from any other
// part of the server does not disturb its count of one.
constexpr std::string_view kRestAiTarget = "cindral_backend::rest::ai";

// Builds the real HTTP client but points it at the fake service, so requests go through actual
// loopback traffic, which has to be permitted first. A function that returns a value cannot use
// ASSERT, so a failed build is recorded by EXPECT and a null client is returned. The error text is
// only read when the check fails, because only then does the result hold one.
std::shared_ptr<const logic::judgment::TessaronClient> client_of(const FakeAiService& ai) {
  allow_loopback_outbound();
  config::TessaronConfig config;
  config.base_url = ai.base_url();
  config.model = "judge-test";
  // The waits between attempts are not slept: a failing service answers at once.
  auto made = logic::judgment::make_http_tessaron_client(
      std::string(kFakeAiApiKey), config,
      logic::judgment::TessaronClientParts{.sleep = [](std::chrono::milliseconds) {}});
  EXPECT_TRUE(made) << made.error();
  return made ? *made : nullptr;
}

// Confidence and probabilities are passed separately and nothing ties them together, so a test can
// send a confident choice with an empty probability table.
json choice(std::string picked, double confidence, json probabilities = json::object()) {
  return {{"type", "choice"},
          {"choice", std::move(picked)},
          {"probabilities", std::move(probabilities)},
          {"confidence", confidence}};
}
json noul(double value) { return {{"type", "noul"}, {"noul", value}}; }

// The members depend on declaration order: the fake service must exist before the app whose client
// takes its address, and the app before the team and the tokens made through it. Destruction runs
// the other way round, so the app is gone before the service it calls.
class FlagKindAiTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so the switch can already use the team. Each test
  // therefore starts with the switch on and must turn it off itself.
  FlagKindAiTest() : admin_(app_.admin_token()) { switch_flag_kind(true); }

  // An upsert, because the constructor has already stored a row for the team and tests switch
  // again later.
  void switch_flag_kind(bool on) {
    app_.execute(
        fmt::format("INSERT INTO team_ai_settings (team_id, flag_kind) VALUES ({}, {}) "
                    "ON CONFLICT (team_id) DO UPDATE SET flag_kind = EXCLUDED.flag_kind",
                    quoted(team_), on));
  }

  // Writes the row directly instead of going through the create endpoint. Tags are given as a
  // Postgres array literal, such as {web,beta} or {} for none, and are placed between quotes as
  // they stand, so neither they nor the key may contain a single quote.
  void add_tagged(std::string_view key, std::string_view tags, bool archived = false) {
    app_.execute(
        fmt::format("INSERT INTO features (id, key, feature_type, team_id, tags, archived_at) "
                    "VALUES ({}, '{}', 'Simple', {}, '{}', {})",
                    quoted(Uuid::v4()), key, quoted(team_), tags, archived ? "now()" : "NULL"));
  }

  // An empty token stands for the ordinary team member, so this helper cannot send a request
  // without a token.
  HttpReply suggest(const json& body, const std::string& token = "") {
    return app_.request("POST",
                        fmt::format("/api/v1/teams/{}/ai/feature-suggestions", team_.to_string()),
                        token.empty() ? member_ : token, body);
  }

  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  // The level must be exactly warn: a record logged as an error is not collected, and the test
  // expecting one line would fail.
  std::vector<std::string> warnings_of(const LogCapture& logs, std::string_view target) {
    std::vector<std::string> lines;
    for (const auto& record : logs.records()) {
      if (record.target == target && record.level == spdlog::level::warn) {
        lines.push_back(record.message);
      }
    }
    return lines;
  }

  FakeAiService ai_;
  TestApp app_{TestAppOptions{.tessaron = client_of(ai_)}};
  std::string admin_;
  Uuid team_ = team_member_fixture::add_team(app_, "payments");
  std::string member_ = team_member_fixture::member_token(app_, "member", team_, false);
};

TEST_F(FlagKindAiTest, SuggestionsAskTheKindAndTheTeamsTagsAndAnswerTheConfidentOnes) {
  add_tagged("a", "{web,payments}");
  add_tagged("b", "{web,beta}");
  add_tagged("c", "{Beta}");
  add_tagged("d", "{mobile}", /*archived=*/true);
  // A kind at confidence 0.5 is still returned. The entry "odd" is not a kind the server knows, so
  // it is missing from the probabilities in the reply while the other two are passed on unchanged.
  ai_.answer("kind", choice("config", 0.5, {{"config", 0.5}, {"unknown", 0.3}, {"odd", 0.2}}));
  // The two values lie on either side of the bar for tags: 0.59 drops "web" from the reply, 0.9
  // keeps "Beta".
  ai_.answer("t0", noul(0.59));
  ai_.answer("t1", noul(0.9));

  // The input exercises the clean-up: key and description lose their outer spaces, " BETA " and
  // "beta" collapse into one "beta", and the empty tag disappears, which leaves beta and payments.
  const auto reply = suggest({{"key", "  new-checkout "},
                              {"description", "  Tunes the checkout  "},
                              {"tags", {" BETA ", "payments", "beta", ""}}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // Compared as text, so the order of the fields and the stored spelling "Beta" are checked as
  // well.
  EXPECT_EQ(reply.body,
            R"({"available":true,"kind":{"value":"config","probabilities":{"config":0.5,)"
            R"("unknown":0.3},"confidence":0.5},"tags":[{"tag":"Beta","probability":0.9}]})");

  ASSERT_EQ(ai_.calls().size(), 1u);
  const auto call = ai_.calls()[0];
  // The request's own tags, normalised, are no candidates; a stored tag differing in letter
  // case still is. Archived flags lend no tags.
  EXPECT_EQ(call.question_names(), (std::vector<std::string>{"kind", "t0", "t1"}));
  EXPECT_EQ(call.body["questions"]["t0"]["instructions"]["candidate_tag"], "web");
  EXPECT_EQ(call.body["questions"]["t1"]["instructions"]["candidate_tag"], "Beta");
  // Compared as parsed JSON, so key order does not matter here. The purpose was not sent and still
  // appears, as null.
  EXPECT_EQ(call.body["state"], json::parse(R"({"feature":{"description":"Tunes the checkout",)"
                                            R"("key":"new-checkout","purpose":null,)"
                                            R"("tags":["beta","payments"]}})"));
  // Suggestions are answered on the spot and leave no judgment row behind.
  EXPECT_EQ(value("SELECT count(*) FROM ai_judgments"), "0");
}

TEST_F(FlagKindAiTest, SuggestionsWithoutAConfidentKindOrWithoutCandidatesStillAnswer) {
  // "unknown" gives a null kind however confident it is; here even 0.95 does not help.
  ai_.answer("kind", choice("unknown", 0.95, {{"unknown", 0.95}}));
  const auto reply = suggest({{"key", "x"}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.body, R"({"available":true,"kind":null,"tags":[]})");
  EXPECT_EQ(ai_.calls().at(0).question_names(), std::vector<std::string>{"kind"});

  // Answers the service sends on its own count for nothing.
  ai_.script(FakeAiReply::with_answers(
      {{"kind", choice("banana", 0.99)}, {"t0", noul(1)}, {"extra", noul(1)}}));
  // "banana" is rejected although its confidence is 0.99, since it is no known kind. The team has
  // no tags, so t0 was not asked and its value of 1 has no tag to belong to.
  EXPECT_EQ(suggest({{"key", "x"}}).body, R"({"available":true,"kind":null,"tags":[]})");
}

TEST_F(FlagKindAiTest, SuggestionsAreUnavailableWhileTheSwitchIsOffAndAskNothing) {
  switch_flag_kind(false);
  EXPECT_EQ(suggest({{"key", "x"}}).body, R"({"available":false})");
  // A team without a settings row is treated as switched off, just like one whose row says false.
  app_.execute("DELETE FROM team_ai_settings");
  EXPECT_EQ(suggest({{"key", "x"}}).body, R"({"available":false})");
  // Nor does anyone outside the team get an answer or a call made for them.
  switch_flag_kind(true);
  // The switch is on again at this point, so the 403 comes from the missing membership and not
  // from the setting.
  const auto outsider = team_member_fixture::member_token(
      app_, "outsider", team_member_fixture::add_team(app_, "search"), false);
  EXPECT_EQ(suggest({{"key", "x"}}, outsider).status, 403u);
  EXPECT_TRUE(ai_.calls().empty());
}

// The causes are not undone between rounds, so they build up and their order in the table matters.
// It goes from the last step back to the first: when the tags cannot be read the service is still
// unreachable, yet only the tag warning appears, and a failing settings read in turn hides both.
// Listed the other way round, the first cause would mask those after it.
TEST_F(FlagKindAiTest, SuggestionsDegradeWithAWarningWhenAStepFails) {
  // Each step's failure, in the order the steps run: the answer is "not available" and the one
  // warning of that step (a prefix: the error's text follows) is logged.
  struct Failure {
    const char* name;
    std::function<void()> cause;
    std::string warning;
  };
  const auto team = team_.to_string();
  const Failure failures[] = {
      {"the service refuses the call", [&] { ai_.script(FakeAiReply::error(400, "bad request")); },
       "Feature suggestions failed: http_400"},
      {"the service cannot be reached", [&] { ai_.refuse_connections(); },
       "Feature suggestions failed: transport"},
      {"the tags cannot be read",
       [&] { app_.execute("ALTER TABLE features RENAME COLUMN tags TO tags_moved"); },
       fmt::format("Could not read tag candidates for team {}: ", team)},
      {"the settings cannot be read",
       [&] {
         app_.execute("ALTER TABLE team_ai_settings RENAME COLUMN flag_kind TO flag_kind_moved");
       },
       fmt::format("Could not read AI settings for team {}: ", team)},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    failure.cause();
    // Started after the cause is in place and anew in each round, so warnings from earlier rounds
    // are not counted.
    LogCapture logs;
    const auto calls = ai_.calls().size();
    EXPECT_EQ(suggest({{"key", "x"}}).body, R"({"available":false})");
    const auto lines = warnings_of(logs, kRestAiTarget);
    // This has to be an ASSERT, since the next check reads the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(failure.warning)) << lines[0];
    // A failed read stops before the service is asked.
    if (failure.warning.starts_with("Could not")) {
      EXPECT_EQ(ai_.calls().size(), calls);
    }
  }
}

// A flag as the create endpoint takes it, with one stage.
class FlagKindJudgmentAiTest : public FlagKindAiTest {
 protected:
  json flag_body(std::string key, std::string description) {
    // The empty lists are spelled json::array() because bare empty braces would not produce an
    // array.
    return {{"key", std::move(key)},
            {"description", std::move(description)},
            {"featureType", "SIMPLE"},
            {"tags", {"maintenance"}},
            {"dependencies", json::array()},
            {"relationships", json::array()},
            {"stages", json::array({{{"environmentId", environment_.to_string()},
                                     {"orderIndex", 0},
                                     {"position", "rollout"}}})}};
  }

  // Sent with the admin token. A reply without an id gives an empty string, so the polling that
  // follows finds no flag and fails.
  std::string create(const json& body) {
    const auto reply = app_.request(
        "POST", fmt::format("/api/v1/teams/{}/features", team_.to_string()), admin_, body);
    EXPECT_EQ(reply.status, 201u) << reply.body;
    return reply.json().value("id", std::string());
  }

  // The stored kind as "kind/source/confidence".
  std::string kind_of(const std::string& id) {
    // Without coalesce a single NULL would turn the whole concatenation into NULL. An unjudged
    // flag reads "-/-/-" instead.
    return value(
        "SELECT coalesce(flag_kind, '-') || '/' || coalesce(flag_kind_source, '-') || '/' || "
        "coalesce(flag_kind_confidence::text, '-') FROM features WHERE id = '" +
        id + "'");
  }
  // The column is spliced in as a piece of SQL, so callers can also pass a JSON path or count(*).
  std::string judgment_of(const std::string& id, std::string_view column) {
    return value(fmt::format("SELECT {} FROM ai_judgments WHERE subject_id = '{}'", column, id));
  }

  Uuid environment_ = team_member_fixture::add_environment(app_, team_, "Production");
};

TEST_F(FlagKindJudgmentAiTest, CreatingAndChangingAFlagJudgesItsKind) {
  ai_.answer("kind", choice("ops", 0.8, {{"ops", 0.8}, {"release", 0.2}}));
  const auto id = create(flag_body("maintenance-mode", "Puts the shop into maintenance"));
  // The judgment is made in the background after the create call has answered, so the stored kind
  // has to be polled for.
  ASSERT_TRUE(eventually([&] { return kind_of(id) == "ops/ai/0.8"; })) << kind_of(id);
  EXPECT_EQ(judgment_of(id, "status"), "done");
  ASSERT_EQ(ai_.calls().size(), 1u);
  EXPECT_EQ(ai_.calls()[0].body["state"]["feature"]["key"], "maintenance-mode");
  EXPECT_EQ(ai_.calls()[0].body["state"]["feature"]["feature_type"], "simple");

  // The same content again is not judged again; new content is, and its verdict replaces the
  // AI's earlier one.
  const auto update = [&](const json& body) {
    const auto reply = app_.request("PATCH", "/api/v1/features/" + id, admin_, body);
    EXPECT_EQ(reply.status, 200u) << reply.body;
  };
  json same = flag_body("maintenance-mode", "Puts the shop into maintenance");
  // The type is not part of what counts as content, so changing it alone must not queue a
  // judgment. It serves as a marker that would show up in the stored input if one were queued.
  same["featureType"] = "CONTEXTUAL";
  update(same);
  // Queued again, the stored input would name the new type.
  EXPECT_EQ(judgment_of(id, "input->'feature'->>'feature_type'"), "simple");
  EXPECT_EQ(judgment_of(id, "status"), "done");
  // The new answer is set before the update, because the judgment may run as soon as the update
  // has queued it.
  ai_.answer("kind", choice("permission", 0.7, {{"permission", 0.7}}));
  update(flag_body("maintenance-mode", "Only for the beta customers"));
  ASSERT_TRUE(eventually([&] { return kind_of(id) == "permission/ai/0.7"; })) << kind_of(id);
  // One call for the creation and one for the new description; the update that changed only the
  // type added none.
  EXPECT_EQ(ai_.calls().size(), 2u);

  // A kind a person sets is final: nothing more is queued (the queueing happens before the
  // update answers), so the stored judgment still holds the content judged last.
  const auto judged = judgment_of(id, "input->>'content_hash'");
  // The description changes along with the kind, so this is new content and only the choice by
  // hand keeps it from being judged.
  json chosen = flag_body("maintenance-mode", "Chosen by hand now");
  chosen["flagKind"] = "release";
  update(chosen);
  // "release/user/" is 13 characters long; the cut leaves the confidence out of the comparison.
  EXPECT_EQ(kind_of(id).substr(0, 13), "release/user/");
  // This body carries no flagKind, so it also shows that leaving the field out does not clear the
  // kind set by hand.
  update(flag_body("maintenance-mode", "Edited again after the choice"));
  EXPECT_EQ(judgment_of(id, "input->>'content_hash'"), judged);
  EXPECT_EQ(judgment_of(id, "status"), "done");
  EXPECT_EQ(ai_.calls().size(), 2u);
  EXPECT_EQ(kind_of(id).substr(0, 13), "release/user/");
}

// The switch is checked on both ways into the queue: creating a flag still succeeds but stores no
// judgment, and the backfill answers with a count of zero.
TEST_F(FlagKindJudgmentAiTest, NoJudgmentIsQueuedWhileTheSwitchIsOff) {
  switch_flag_kind(false);
  const auto id = create(flag_body("quiet-flag", "Nobody asks about it"));
  EXPECT_EQ(judgment_of(id, "count(*)"), "0");
  const auto reply = app_.request(
      "POST", fmt::format("/api/v1/teams/{}/ai/flag-kind/backfill", team_.to_string()), admin_);
  EXPECT_EQ(reply.body, R"({"queued":0})");
  EXPECT_EQ(value("SELECT count(*) FROM ai_judgments"), "0");
  EXPECT_TRUE(ai_.calls().empty());
}

TEST_F(FlagKindJudgmentAiTest, BackfillQueuesTheUnclassifiedFlagsAndTheyGetTheirKinds) {
  ai_.answer("kind", choice("experiment", 0.9, {{"experiment", 0.9}}));
  add_tagged("first", "{ab}");
  add_tagged("second", "{}");
  add_tagged("archived", "{}", /*archived=*/true);
  // A flag classified by a person, which the backfill must skip. With the archived flag also left
  // out, only "first" and "second" remain, hence the count of 2.
  app_.execute(fmt::format(
      "INSERT INTO features (id, key, feature_type, team_id, flag_kind, flag_kind_source) "
      "VALUES ({}, 'by-hand', 'Simple', {}, 'ops', 'user')",
      quoted(Uuid::v4()), quoted(team_)));
  const auto path = fmt::format("/api/v1/teams/{}/ai/flag-kind/backfill", team_.to_string());
  const auto reply = app_.request("POST", path, admin_);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.body, R"({"queued":2})");
  // Waits until both flags carry the verdict, since the backfill reply only reports what was
  // queued. The second backfill below relies on this wait to find nothing left.
  ASSERT_TRUE(eventually([&] {
    return value(
               "SELECT count(*) FROM features WHERE flag_kind = 'experiment' AND "
               "flag_kind_source = 'ai'") == "2";
  }));
  EXPECT_EQ(value("SELECT flag_kind FROM features WHERE key = 'by-hand'"), "ops");
  // Classified flags are no longer candidates.
  EXPECT_EQ(app_.request("POST", path, admin_).body, R"({"queued":0})");
}

}  // namespace
}  // namespace quorvel::testing::flag_kind_ai_test
