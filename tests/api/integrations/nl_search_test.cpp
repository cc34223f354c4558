// The natural-language flag search over HTTP: the order of its checks (all before any sign of
// availability, the team's access first), every way it answers that it is not available, the
// filters the answers apply, and the ranking of the found flags.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "config/sections.hpp"
#include "core/uuid.hpp"
#include "logic/judgment/client.hpp"
#include "support/integrations/fake_ai_service.hpp"
#include "support/integrations/scripted_tessaron.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::nl_search_api_test {
namespace {

using logic::judgment::ChoiceAnswer;
using logic::judgment::NoulAnswer;
using nlohmann::json;
using team_member_fixture::ordered_keys;
using team_member_fixture::quoted;

// Compared as the whole body, so an answer that added a reason or any other key beside the flag
// would fail.
constexpr std::string_view kUnavailable = R"({"available":false})";

// The default confidence of 0.9 lies well above 0.6, the lowest confidence at which these tests
// see a choice applied. A case therefore names a confidence only when it tests that boundary, as
// 0.59 and 0.6 do below.
ChoiceAnswer chosen(std::string option, double confidence = 0.9) {
  return ChoiceAnswer{.choice = std::move(option), .probabilities = {}, .confidence = confidence};
}

// The scripted client, whose ranking calls (those that ask about "c0") can be made to fail
// while the first call of a search is answered.
class SearchTessaron : public logic::judgment::TessaronClient {
 public:
  // The scripted client is shared with the fixture, so answers that a test scripts after the app
  // has started still reach the calls made through this wrapper.
  explicit SearchTessaron(std::shared_ptr<ScriptedTessaron> scripted)
      : scripted_(std::move(scripted)) {}
  logic::judgment::TessaronResult call_tessaron(
      logic::judgment::Json state, logic::judgment::Questions questions) const override {
    // Read on each call, so a test can switch the failure on and off while the app keeps the same
    // client. The first call of a search asks about filters and the topic, not about "c0", and so
    // is passed on.
    if (fail_ranking.load() && questions.contains("c0")) {
      // Counted here because a call that ends in this branch does not reach scripted_, whose
      // call_count() therefore leaves it out.
      ++failed_rankings;
      // The kind and the status together are what the failure test expects to find in the log as
      // "http_503".
      return std::unexpected(logic::judgment::TessaronError{
          .kind = logic::judgment::TessaronError::Kind::Http, .text = "down", .status = 503});
    }
    return scripted_->call_tessaron(std::move(state), std::move(questions));
  }
  std::string model() const override { return scripted_->model(); }

  // Atomic so that a test may change it whichever thread the app makes its calls on.
  std::atomic<bool> fail_ranking{false};
  // Mutable because call_tessaron is const in the interface and still has to count.
  mutable std::atomic<int> failed_rankings{0};

 private:
  std::shared_ptr<ScriptedTessaron> scripted_;
};

// Members are initialized in the order of their declaration, and the initializers rely on it: the
// wrapper needs scripted_, the app needs client_, and the team and the member's token need the
// running app. Reordering the declarations would use a member before it exists.
class NlSearchApiTest : public ::testing::Test {
 protected:
  // With `with_client` false the app is given a null client. scripted_ and client_ are still
  // built, so the helpers work unchanged, but the app has no way to reach them.
  explicit NlSearchApiTest(bool with_client = true)
      : scripted_(std::make_shared<ScriptedTessaron>()),
        client_(std::make_shared<SearchTessaron>(scripted_)),
        app_(TestAppOptions{.tessaron = with_client ? client_ : nullptr}),
        team_(team_member_fixture::add_team(app_, "search-team")),
        member_(team_member_fixture::member_token(app_, "searcher", team_, false)) {
    // Each scripted call reports this usage, from which the expected log lines are worked out: one
    // call gives 120 input tokens, two give 240.
    scripted_->usage({.input_tokens = 120, .output_tokens = 7});
  }

  // An upsert, so it works for a team with or without a settings row. switch_on(false) leaves a
  // row that says FALSE, which is a different case from having no row at all.
  void switch_on(bool on = true) {
    app_.execute(fmt::format(
        "INSERT INTO team_ai_settings (team_id, nl_search) VALUES ({}, {}) "
        "ON CONFLICT (team_id) DO UPDATE SET nl_search = EXCLUDED.nl_search",
        quoted(team_), on ? "TRUE" : "FALSE"));
  }

  // A flag of the team, evaluated `evaluations` times in the last 30 days.
  void add_flag(std::string_view key, int evaluations, std::string_view more_columns = "",
                std::string_view more_values = "") {
    // The extra columns and values are raw SQL appended to both lists, so they must match in
    // number and order: "tags, owner" goes with "ARRAY['payments'], 'growth'". The key is placed
    // between single quotes as it is and must not contain one.
    app_.execute(fmt::format(
        "INSERT INTO features (id, key, feature_type, team_id, evaluation_count_30d{}) "
        "VALUES ({}, '{}', 'Simple', {}, {}{})",
        more_columns.empty() ? "" : ", " + std::string(more_columns), quoted(Uuid::v4()), key,
        quoted(team_), evaluations, more_values.empty() ? "" : ", " + std::string(more_values)));
  }

  // Left-out arguments mean the fixture's member and team, so a case states only what it wants to
  // be different. The team is text rather than a Uuid so that a malformed id can be sent.
  HttpReply search(const json& body, std::optional<std::string> token = std::nullopt,
                   std::optional<std::string> team = std::nullopt) {
    return app_.request("POST",
                        fmt::format("/api/v1/teams/{}/features/nl-search",
                                    team.value_or(team_.to_string())),
                        token.value_or(member_), body);
  }

  // The keys of the results in order, each with its relevance ("-" for null).
  static std::vector<std::string> ranked(const HttpReply& reply) {
    std::vector<std::string> out;
    const auto answer = reply.json();
    // An answer without results becomes a single entry holding the body, so a failed comparison
    // prints what came back instead of stopping on an exception.
    if (!answer.contains("results")) return {"<no results: " + reply.body + ">"};
    for (const auto& result : answer.at("results")) {
      // The relevance is written as JSON, so 0.8 for "c-third" becomes "c-third 0.8", and a flag
      // that was not ranked becomes "checkout -".
      out.push_back(result.at("feature").at("key").get<std::string>() + " " +
                    (result.at("relevance").is_null() ? "-" : result.at("relevance").dump()));
    }
    return out;
  }

  static std::string applied(const HttpReply& reply) {
    // The ordered parser keeps the keys as they stand in the body, so comparing the dumped text
    // also checks their order. The plain json type would sort them.
    const auto answer = nlohmann::ordered_json::parse(reply.body);
    if (!answer.contains("filtersApplied")) return "<none: " + reply.body + ">";
    return answer.at("filtersApplied").dump();
  }

  std::shared_ptr<ScriptedTessaron> scripted_;
  std::shared_ptr<SearchTessaron> client_;
  TestApp app_;
  Uuid team_;
  std::string member_;
};

// A check that was moved behind the availability test would show up here as a 200 with the
// unavailable body in place of the expected refusal.
TEST_F(NlSearchApiTest, RefusesABadRequestBeforeItLooksAtAvailabilityAndCallsNothing) {
  // The team's switch is off: each of these is refused all the same.
  app_.create_user("outsider", "outsider-password-1");
  const auto outsider = app_.token("outsider", "outsider-password-1");
  std::string multibyte;
  // The letter takes two bytes in UTF-8, so this is 301 characters in 602 bytes. The limit is on
  // characters: the 600 bytes accepted at the end would fail a limit of 300 bytes.
  for (int i = 0; i < 301; ++i) multibyte += "\u00e9";
  const struct {
    const char* what;
    json body;
    std::optional<std::string> token;
    std::optional<std::string> team;
    unsigned status;
    std::string message;
  } cases[] = {
      {"no query", {{"limit", 5}}, {}, {}, 400,
       "Failed to deserialize the JSON body into the target type: missing field `query`"},
      {"a limit that is no integer", {{"query", "stale flags"}, {"limit", 2.5}}, {}, {}, 400,
       "Failed to deserialize the JSON body into the target type: invalid type: floating point "
       "`2.5`, expected i64"},
      {"a malformed team id", {{"query", "x"}}, {}, "not-a-team", 400, "Invalid team_id"},
      // The team's access is judged before the request's own values.
      {"someone outside the team", {{"query", "x"}, {"limit", 0}}, outsider, {}, 403,
       "team_membership_required"},
      {"two letters once trimmed", {{"query", "  ab \u00a0"}}, {}, {}, 400,
       "query must be 3 to 300 characters"},
      {"301 characters", {{"query", multibyte}}, {}, {}, 400,
       "query must be 3 to 300 characters"},
      {"limit 0", {{"query", "stale flags"}, {"limit", 0}}, {}, {}, 400, "limit must be 1 to 20"},
      {"limit 21", {{"query", "stale flags"}, {"limit", 21}}, {}, {}, 400,
       "limit must be 1 to 20"},
      {"limit -1", {{"query", "stale flags"}, {"limit", -1}}, {}, {}, 400,
       "limit must be 1 to 20"},
  };
  // All cases but the one from outside the team expect 400, so the message is what tells which
  // check answered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = search(c.body, c.token, c.team);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["message"], c.message) << reply.body;
  }
  EXPECT_EQ(scripted_->call_count(), 0u);

  // 300 characters of two bytes each are a query; null is the default limit.
  multibyte.resize(300 * 2);
  const auto accepted = search({{"query", multibyte}, {"limit", nullptr}});
  // A 200 with the unavailable body means that every check on the request was passed and the
  // search went on to the team's switch, which is off.
  EXPECT_EQ(accepted.status, 200u);
  EXPECT_EQ(accepted.body, kUnavailable);
}

TEST_F(NlSearchApiTest, IsNotAvailableWhileTheTeamsSwitchIsOffOrItHasNoSettings) {
  // A flag that fits the query exists, so the lack of flags cannot be the reason for the answers
  // below.
  add_flag("checkout", 1);
  // The team has no settings row yet; the second search finds one that says FALSE. Both must give
  // the same answer.
  EXPECT_EQ(search({{"query", "checkout flags"}}).body, kUnavailable);
  switch_on(false);
  EXPECT_EQ(search({{"query", "checkout flags"}}).body, kUnavailable);
  EXPECT_EQ(scripted_->call_count(), 0u);
}

// TEST_F builds its fixture without arguments, so the variant without a client needs a class of
// its own to pass false.
class NlSearchWithoutClientApiTest : public NlSearchApiTest {
 protected:
  NlSearchWithoutClientApiTest() : NlSearchApiTest(false) {}
};

TEST_F(NlSearchWithoutClientApiTest, IsNotAvailableWithoutReadingTheTeamsSettings) {
  // Switched on so that the missing client is the one reason left for not being available.
  switch_on();
  // Settings that cannot be read would be logged: they are not even read.
  app_.execute("ALTER TABLE team_ai_settings RENAME TO team_ai_settings_gone");
  LogCapture logs;
  const auto reply = search({{"query", "checkout flags"}});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, kUnavailable);
  // spdlog's levels rise with severity, so anything below warn is acceptable. With a client
  // present, the same renamed table does produce a warning, as the last block of the next test
  // shows; its absence here proves that the read was skipped.
  for (const auto& record : logs.records()) {
    EXPECT_LT(record.level, spdlog::level::warn) << record.target << ": " << record.message;
  }
}

// The four failures share one app, so each block puts back what it broke before the next one
// starts. The settings table comes last and is not renamed back, because no search follows it.
TEST_F(NlSearchApiTest, IsNotAvailableWhenAReadOrACallFailsAndLogsWhy) {
  switch_on();
  add_flag("checkout", 5, "tags, owner", "ARRAY['payments'], 'growth'");
  // A clear topic is needed for the second block: without it the search would make no ranking call
  // that could fail.
  scripted_->answer("has_topic", NoulAnswer{.noul = 0.9});
  const json query = {{"query", "checkout flags"}};

  {
    LogCapture logs;
    // Fails the first call of this search only. The count of 1 below shows that the search stops
    // there, with neither a second attempt nor a ranking call.
    scripted_->fail_next({.kind = logic::judgment::TessaronError::Kind::Timeout});
    EXPECT_EQ(search(query).body, kUnavailable);
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Natural-language search failed: timeout"));
    EXPECT_EQ(scripted_->call_count(), 1u);
  }
  {
    // The ranking call fails after flags were found.
    LogCapture logs;
    // The scripted client still answers the first call; the second one, which asks about "c0",
    // gets the 503.
    client_->fail_ranking = true;
    EXPECT_EQ(search(query).body, kUnavailable);
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Natural-language search failed: http_503"));
    // Exactly one failed ranking call, so it was not tried again.
    EXPECT_EQ(client_->failed_rankings.load(), 1);
    client_->fail_ranking = false;
  }
  // Taken after the call failures because the count runs on through the whole test. If it is
  // unchanged at the end, both failing reads came before any call was made.
  const auto calls_before_reads_fail = scripted_->call_count();
  {
    LogCapture logs;
    app_.execute("ALTER TABLE features RENAME COLUMN owner TO owner_gone");
    EXPECT_EQ(search(query).body, kUnavailable);
    EXPECT_TRUE(logs.contains(spdlog::level::warn,
                              "Could not read tag and owner values for team " +
                                  team_.to_string()));
    // Renamed back so that the next block has the settings table as its one cause of failure.
    app_.execute("ALTER TABLE features RENAME COLUMN owner_gone TO owner");
  }
  {
    LogCapture logs;
    app_.execute("ALTER TABLE team_ai_settings RENAME TO team_ai_settings_gone");
    EXPECT_EQ(search(query).body, kUnavailable);
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Could not read AI settings for team " +
                                                       team_.to_string() +
                                                       ": Database error occurred"));
  }
  EXPECT_EQ(scripted_->call_count(), calls_before_reads_fail);
}

// A failed search for the flags themselves is a 500, unlike the failed reads of settings, tags and
// owners, which are answered as not available.
TEST_F(NlSearchApiTest, AFailedFlagSearchIsAnsweredAsItsError) {
  switch_on();
  add_flag("checkout", 5);
  // Breaks the flag search but not the reads before it. The first call has already been made by
  // then, which is why one call is expected at the end.
  app_.execute("ALTER TABLE feature_dependencies RENAME TO feature_dependencies_gone");
  const auto reply = search({{"query", "checkout flags"}});
  EXPECT_EQ(reply.status, 500u) << reply.body;
  EXPECT_EQ(reply.json()["message"], "Internal server error");
  EXPECT_EQ(scripted_->call_count(), 1u);
}

TEST_F(NlSearchApiTest, AsksWithTheTeamsValuesAndAppliesTheConfidentAnswers) {
  switch_on();
  // This flag has the highest evaluation count, so it would come first if archived flags were not
  // left out of an unfiltered search. Its owner is still offered as an option.
  add_flag("old-checkout", 50, "lifecycle_stage, tags, owner",
           "'archived', ARRAY['payments'], 'Growth Team'");
  // The one flag with a kind, which is why the "unclassified" case below finds the other two live
  // flags.
  add_flag("checkout", 40, "tags, owner, flag_kind", "ARRAY['payments'], 'growth team', 'release'");
  // The owner is stored with spaces around it, yet it must be offered as "Platform", and filtering
  // by "Platform" must find this flag.
  add_flag("search-box", 30, "tags, owner", "ARRAY['search'], '  Platform '");
  // Has neither tags nor owner, so it adds no option, and with one evaluation it comes last among
  // the live flags.
  add_flag("quiet", 1);

  // Nothing confident enough: the team's live flags, the most evaluated first, unranked.
  scripted_->answer("lifecycle_stage", chosen("archived", 0.59));
  // 0.5 is not enough for a topic, so no ranking takes place and the evaluation counts decide: 40,
  // then 30, with "quiet" cut off by the limit of 2.
  scripted_->answer("has_topic", NoulAnswer{.noul = 0.5});
  auto reply = search({{"query", "archived flags"}, {"limit", 2}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(ordered_keys(reply.body),
            (std::vector<std::string>{"available", "filtersApplied", "results"}));
  EXPECT_EQ(applied(reply), "{}");
  EXPECT_EQ(ranked(reply), (std::vector<std::string>{"checkout -", "search-box -"}));

  // What was asked: the query, and the team's tags and owners as options.
  const auto first = scripted_->calls().back();
  EXPECT_EQ(first.state, (logic::judgment::Json{{"query", "archived flags"}}));
  const auto& owners =
      std::get<logic::judgment::ChoiceQuestion>(first.questions.at("owner")).options;
  // The expected options stand in byte order, capitals before small letters. "none" is the option
  // that leaves the owner unfiltered, as the loop below uses it.
  std::vector<std::string> owner_options;
  for (const auto& [name, description] : owners) owner_options.push_back(name);
  // Trimmed, and letter case tells owners apart.
  EXPECT_EQ(owner_options,
            (std::vector<std::string>{"Growth Team", "Platform", "growth team", "none"}));

  // Each case changes the answer to one question and gives the exact filters and the keys in their
  // order. "billing" comes with a confidence of 0.9 and is still dropped because no flag carries
  // that tag, so all three live flags remain.
  const struct {
    const char* what;
    const char* question;
    ChoiceAnswer answer;
    const char* filters;
    std::vector<std::string> keys;
  } cases[] = {
      {"archived at 0.6", "lifecycle_stage", chosen("archived", 0.6),
       R"({"lifecycleStage":"ARCHIVED"})", {"old-checkout -"}},
      {"flags without a kind", "flag_kind", chosen("unclassified"),
       R"({"flagKind":"unclassified"})", {"search-box -", "quiet -"}},
      {"an offered tag", "tag", chosen("payments"), R"({"tag":"payments"})", {"checkout -"}},
      {"a tag that was not offered", "tag", chosen("billing"), "{}",
       {"checkout -", "search-box -", "quiet -"}},
      {"an offered owner", "owner", chosen("Platform"), R"({"owner":"Platform"})",
       {"search-box -"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Scripted answers stay in force from one search to the next, so all four questions are reset
    // before the case sets its own. Otherwise "archived" from the first case would still be
    // filtering in the second.
    scripted_->answer("lifecycle_stage", chosen("unspecified"));
    scripted_->answer("flag_kind", chosen("unspecified"));
    scripted_->answer("tag", chosen("none"));
    scripted_->answer("owner", chosen("none"));
    scripted_->answer(c.question, c.answer);
    reply = search({{"query", "some flags"}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(applied(reply), c.filters);
    EXPECT_EQ(ranked(reply), c.keys);
  }
}

TEST_F(NlSearchApiTest, RanksTheFoundFlagsWhenTheQueryNamesATopic) {
  switch_on();
  // The spaces around the description are there to be trimmed: the candidate sent for ranking must
  // hold "The first flag". The falling evaluation counts fix the numbering, a-first as c0 through
  // d-fourth as c3.
  add_flag("a-first", 40, "description", "'  The first flag  '");
  add_flag("b-second", 30);
  add_flag("c-third", 20);
  add_flag("d-fourth", 10);
  scripted_->answer("has_topic", NoulAnswer{.noul = 0.9});
  // 0.3 is kept and 0.29 is dropped, which pins the lowest relevance shown. The results are sorted
  // by relevance, so c2 with 0.8 comes before c0 although it has fewer evaluations. c3 is asked
  // about but has no scripted answer here, and its flag is not in the results.
  scripted_->answer("c0", NoulAnswer{.noul = 0.3});
  scripted_->answer("c1", NoulAnswer{.noul = 0.29});
  scripted_->answer("c2", NoulAnswer{.noul = 0.8});

  LogCapture logs;
  const auto reply = search({{"query", "  the checkout page  "}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(ranked(reply), (std::vector<std::string>{"c-third 0.8", "a-first 0.3"}));
  EXPECT_EQ(team_member_fixture::ordered_keys_at(reply.body, "/results/0"),
            (std::vector<std::string>{"feature", "relevance"}));
  // Each flag as an item of the flag list, without the parts only a single flag's answer has.
  const auto feature = team_member_fixture::ordered_keys_at(reply.body, "/results/0/feature");
  EXPECT_EQ(feature.front(), "id");
  for (const auto* part : {"relationships", "stages", "variants"}) {
    EXPECT_EQ(std::count(feature.begin(), feature.end(), part), 0) << part;
  }

  // One call for the filters and the topic, one for the ranking. The second is read with back().
  ASSERT_EQ(scripted_->call_count(), 2u);
  const auto ranking = scripted_->calls().back();
  // The query was sent with spaces around it, and the service must see it trimmed.
  EXPECT_EQ(ranking.state.at("query"), "the checkout page");
  EXPECT_EQ(ranking.state.at("candidates").size(), 4u);
  EXPECT_EQ(ranking.state.at("candidates")[0],
            (logic::judgment::Json{{"key", "a-first"},
                                   {"description", "The first flag"},
                                   {"purpose", nullptr},
                                   {"tags", logic::judgment::Json::array()}}));
  // One question for each candidate, so all four flags are judged in a single call.
  EXPECT_EQ(ranking.questions.size(), 4u);
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "Natural-language search used 2 Tessaron call(s) and 240 input tokens"));
}

TEST_F(NlSearchApiTest, MakesNoRankingCallWhenNoFlagMatches) {
  switch_on();
  add_flag("live", 3);
  // The topic alone would ask for a ranking, so the empty result is what prevents the second call.
  scripted_->answer("has_topic", NoulAnswer{.noul = 0.9});
  scripted_->answer("lifecycle_stage", chosen("draft"));
  LogCapture logs;
  const auto reply = search({{"query", "draft checkout flags"}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // The whole body is compared: finding nothing is still an available answer, and the filter that
  // emptied the list is shown.
  EXPECT_EQ(reply.body, R"({"available":true,"filtersApplied":{"lifecycleStage":"DRAFT"},)"
                        R"("results":[]})");
  EXPECT_EQ(scripted_->call_count(), 1u);
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "Natural-language search used 1 Tessaron call(s) and 120 input tokens"));
}

// The whole road through the judgment client and the service's own answer format: what the
// service sends back is outside input, and a choice it was never offered filters nothing.
TEST(NlSearchOverHttpApiTest, RanksThroughTheServiceAndCountsOnlyTheChoicesItWasOffered) {
  // Declared before the client and the app, so it is destroyed after them and the service outlives
  // whatever may still call it.
  FakeAiService ai;
  config::TessaronConfig settings;
  settings.base_url = ai.base_url();
  auto client = logic::judgment::make_http_tessaron_client(std::string(ai.api_key()), settings);
  // Ends the test before the client is dereferenced below if it could not be made.
  ASSERT_TRUE(client) << client.error();
  TestApp app(TestAppOptions{.tessaron = *client});
  const auto team = team_member_fixture::add_team(app, "http-team");
  const auto member = team_member_fixture::member_token(app, "http-searcher", team, false);
  app.execute(fmt::format("INSERT INTO team_ai_settings (team_id, nl_search) VALUES ({}, TRUE)",
                          quoted(team)));
  // The counts decide the candidate numbers: alpha is c0, beta c1 and gamma c2. The one tag in use
  // is "web", so a choice of "mobile" was never offered.
  for (const auto& [key, evaluations] : {std::pair{"alpha", 3}, std::pair{"beta", 2},
                                         std::pair{"gamma", 1}}) {
    app.execute(fmt::format(
        "INSERT INTO features (id, key, feature_type, team_id, evaluation_count_30d, tags) "
        "VALUES ({}, '{}', 'Simple', {}, {}, ARRAY['web'])",
        quoted(Uuid::v4()), key, quoted(team), evaluations));
  }
  // Confident choices of options that were not offered, then the ranking.
  ai.script(FakeAiReply::with_answers(
      {{"lifecycle_stage", {{"type", "choice"}, {"choice", "retired"}, {"confidence", 0.99}}},
       {"tag", {{"type", "choice"}, {"choice", "mobile"}, {"confidence", 0.99}}},
       {"stale", {{"type", "choice"}, {"choice", "not_stale"}, {"confidence", 0.95}}},
       {"has_topic", {{"type", "noul"}, {"noul", 0.8}}}}));
  // With 0.4, 0.1 and 0.9, beta falls below the 0.3 needed, and gamma comes before alpha.
  ai.answer("c0", {{"type", "noul"}, {"noul", 0.4}});
  ai.answer("c1", {{"type", "noul"}, {"noul", 0.1}});
  ai.answer("c2", {{"type", "noul"}, {"noul", 0.9}});

  const auto reply = app.request("POST",
                                 fmt::format("/api/v1/teams/{}/features/nl-search", team.to_string()),
                                 member, json{{"query", "the web flags"}, {"limit", 5}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // Of the three confident choices only the offered one applies (new flags are not stale).
  EXPECT_EQ(nlohmann::ordered_json::parse(reply.body).at("filtersApplied").dump(),
            R"({"stale":false})");
  const auto results = reply.json().at("results");
  ASSERT_EQ(results.size(), 2u) << reply.body;
  EXPECT_EQ(results[0].at("feature").at("key"), "gamma");
  EXPECT_EQ(results[0].at("relevance"), 0.9);
  EXPECT_EQ(results[1].at("feature").at("key"), "alpha");

  const auto calls = ai.calls();
  ASSERT_EQ(calls.size(), 2u);
  // "owner" is missing because no flag of this team has one, while "tag" is asked because of
  // "web". The names are listed in alphabetical order.
  EXPECT_EQ(calls[0].question_names(),
            (std::vector<std::string>{"approval_status", "dependency_status", "expired",
                                      "feature_type", "flag_kind", "has_topic",
                                      "lifecycle_stage", "stale", "tag"}));
  EXPECT_EQ(calls[1].question_names(), (std::vector<std::string>{"c0", "c1", "c2"}));
}

}  // namespace
}  // namespace quorvel::testing::nl_search_api_test
