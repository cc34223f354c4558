// The community's OpenFeature providers, as their users run them, against the server binary:
// @openfeature/server-sdk with @openfeature/ofrep-provider, and @openfeature/web-sdk with
// @openfeature/ofrep-web-provider in Debian's Chromium on a page whose origin a Web client lists
// (and on one it does not). Every OFREP answer they receive is validated against the protocol's
// published description (../shared/ofrep/openapi.yaml beside the repository, or the file named
// by QUORVEL_OFREP_CONTRACT); a checkout without it skips only that validation and says so. The
// requests the server refuses before it evaluates, and its evaluations while the database is
// unreachable, are held to the same description.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "database/pool.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

namespace quorvel::testing::ofrep_e2e_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test gets its own database and server, which the fixture fills with one team, one
// environment and five flags. A test registers an API client, runs a Node script as a child
// process and judges the JSON lines that script prints. The theme flag's id is shared by the
// inserted rows and by the request that switches the flag off, so one run can compare answers
// before and after the change. Order matters in the first test: flag reads, refusals, outage, then
// a stop of the server, after which the usage counts are read from the database.
constexpr auto kTimeout = 90s;

// A path named by the environment variable is used exactly as given. The default climbs four
// directories, so a client directory of /w/repo/tests/e2e/node would give
// /w/shared/ofrep/openapi.yaml. Normalising works on the text alone, so the path is returned
// whether or not a file is there.
std::string contract_path() {
  if (const char* named = std::getenv("QUORVEL_OFREP_CONTRACT")) return named;
  return (std::filesystem::path(QUORVEL_NODE_CLIENT_DIR) / "../../../../shared/ofrep/openapi.yaml")
      .lexically_normal()
      .string();
}

// The lines of output that are JSON objects.
std::vector<json> json_lines(const std::string& output) {
  std::vector<json> lines;
  std::istringstream text(output);
  for (std::string line; std::getline(text, line);) {
    // Parsing without exceptions turns a malformed line into a discarded value, which is still
    // added, so it counts when a caller checks for exactly one line.
    if (line.starts_with("{")) lines.push_back(json::parse(line, nullptr, false));
  }
  return lines;
}

// The helpers depend on port_, admin_ and team_, which are filled in SetUp. A fatal failure there
// keeps GoogleTest from running the test body with them half set.
class OfrepProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.wait_for_http(kTimeout)) << server_.output();
    // The port is taken from the server's own output, so this has to follow the wait for HTTP.
    port_ = http_listening_port(server_.output());
    const auto team = set_up_evaluating_team(server_, "Shop");
    ASSERT_TRUE(team) << team.error();
    admin_ = team->admin_token;
    team_ = team->team_id;

    auto pool = db::Pool::connect(database_.url());
    ASSERT_TRUE(pool.has_value()) << pool.error().debug();
    // The statements build on each other: stages select the team's features, and criteria join
    // stages to variants, so bool-on and killed, having no variant, get no criteria. Only theme
    // gets a rule, plan equal to "pro"; limit and config have criteria without rules. The last
    // insert takes every rule group there is, so a second group added above it would receive the
    // plan condition too. Doubled braces in the config value are fmt's escape and reach the
    // database as {"columns": 3}.
    const auto made = (*pool)->exec(fmt::format(
        R"(INSERT INTO environments (id, name, active, team_id) VALUES ('{env}', 'prod', TRUE, '{team}');
           INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) VALUES
             ('{bool}', 'bool-on', 'Simple', '{team}', 'active'),
             ('{theme}', 'theme', 'Contextual', '{team}', 'active'),
             ('{limit}', 'limit', 'Contextual', '{team}', 'active'),
             ('{config}', 'config', 'Contextual', '{team}', 'active'),
             ('{killed}', 'killed', 'Simple', '{team}', 'active');
           UPDATE features SET kill_switch_enabled = FALSE WHERE id = '{killed}';
           INSERT INTO feature_variants (feature_id, control, value, value_type) VALUES
             ('{theme}', 'red', '"red"', 'string'), ('{limit}', 'high', '42', 'number'),
             ('{config}', 'wide', '{{"columns": 3}}', 'json');
           INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index,
             position, status, enabled)
             SELECT gen_random_uuid(), id, '{env}', 0, 'pos-0', 'DEPLOYED', TRUE FROM features
             WHERE team_id = '{team}';
           INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode,
             selected_variant_control)
             SELECT gen_random_uuid(), s.id, 0, 'SPECIFIC_VARIANT', v.control
             FROM features_pipeline_stages s JOIN feature_variants v ON v.feature_id = s.feature_id;
           INSERT INTO rule_groups (id, criteria_id, logic_operator)
             SELECT gen_random_uuid(), c.id, 'AND' FROM feature_stage_criteria c
             JOIN features_pipeline_stages s ON s.id = c.stage_id WHERE s.feature_id = '{theme}';
           INSERT INTO rule_conditions (group_id, context_key, operator, value, order_index)
             SELECT g.id, 'plan', 'EQUALS', '"pro"', 0 FROM rule_groups g;)",
        fmt::arg("env", environment_), fmt::arg("team", team_), fmt::arg("bool", Uuid::v4().to_string()),
        fmt::arg("theme", theme_), fmt::arg("limit", Uuid::v4().to_string()),
        fmt::arg("config", Uuid::v4().to_string()), fmt::arg("killed", Uuid::v4().to_string())));
    ASSERT_TRUE(made.has_value()) << made.error().debug();
    // Kept for the test's own queries, which still work once the server process has ended.
    pool_ = std::move(*pool);
  }

  // A client of the team in the flags' environment; its clear key.
  std::string add_client(std::string_view name, std::string_view type, json origins = nullptr) {
    json body = {{"name", name}, {"environmentId", environment_}, {"clientType", type}};
    // The field is left out altogether for a client without origins, rather than sent as null.
    if (!origins.is_null()) body["webOrigins"] = origins;
    const auto reply = server_.send("POST", "/api/v1/teams/" + team_ + "/clients", body, admin_);
    // GoogleTest's fatal assertions need a function that returns void, so a refusal is recorded
    // here and the test goes on.
    EXPECT_EQ(reply.status, 201u) << reply.body;
    return reply.json().value("apiKey", "");
  }

  // The change both providers must see: the theme flag switched off through the REST API.
  std::string change() const {
    // Nothing is sent here. The request is only described, as JSON text that node() hands to the
    // script as its last argument, so the script decides when the flag goes off.
    return json{{"method", "POST"},
                {"url", fmt::format("http://127.0.0.1:{}/api/v1/features/{}/emergency-disable",
                                    port_, theme_)},
                {"token", admin_},
                {"body", {{"reason", "The new theme breaks the checkout page for every user"}}}}
        .dump();
  }

  // Returns as soon as the process is started, so a caller can either wait for its exit or follow
  // its output while it runs. The script's arguments are positional, hence the "-" that fills the
  // last place when no change is wanted.
  std::unique_ptr<ChildProcess> node(std::string_view mode, std::string key,
                                     bool changes = true) const {
    return std::make_unique<ChildProcess>(ProcessOptions{
        .program = "/usr/bin/env",
        .args = {"node", std::string(QUORVEL_NODE_CLIENT_DIR) + "/ofrep_clients.mjs",
                 std::string(mode), fmt::format("http://127.0.0.1:{}", port_), std::move(key),
                 contract_path(), changes ? change() : "-"},
        .working_dir = QUORVEL_NODE_CLIENT_DIR,
        .env = {}});
  }

  // The one line a node run prints: its answers by name, as {"status", "retryAfter", "body"}.
  static json run_to_end(ChildProcess& client) {
    EXPECT_EQ(client.wait_for_exit(kTimeout), 0) << client.output();
    const auto lines = json_lines(client.output());
    EXPECT_EQ(lines.size(), 1u) << client.output();
    // The size check above does not end the function, so an empty object is returned instead of
    // reading the first element of an empty vector.
    return lines.empty() ? json::object() : lines[0];
  }
  // Turns the list into an object keyed by name, so the order of the answers does not matter. If
  // two answers share a name, the later one replaces the earlier.
  static json by_name(const json& outcome) {
    json answers = json::object();
    for (const auto& answer : outcome.value("answers", json::array())) {
      answers[answer["name"].get<std::string>()] = answer;
    }
    return answers;
  }

  // A false or absent "contract" means the script had no description to check against: the test
  // prints a notice and does not fail. Otherwise the list of invalid answers must be empty, and a
  // failure prints that list.
  static void expect_validated(const json& outcome) {
    if (!outcome.value("contract", false)) {
      std::cout << "[ SKIPPED  ] the OFREP contract " << contract_path()
                << " is not there: answers not validated against it\n";
      return;
    }
    EXPECT_EQ(outcome["invalid"], json::array()) << outcome["invalid"].dump(2);
  }

  // Members are destroyed in reverse order, so the pool is released first, then the server ends,
  // and the database goes last. Declaring the database later would also leave the server without a
  // URL to start with.
  TestDatabase database_;
  ServerProcess server_{QUORVEL_SERVER_BINARY, database_.url()};
  std::shared_ptr<db::Pool> pool_;
  int port_ = 0;
  std::string admin_;
  std::string team_;
  // These two ids are chosen by the test because later requests name them; the other flags' ids
  // are needed only inside the insert.
  std::string environment_ = Uuid::v4().to_string();
  std::string theme_ = Uuid::v4().to_string();
};

// The provider's run, then the requests the server refuses before it evaluates (which count
// nothing) and the evaluations of an outage, all of them held to the contract, on one server.
TEST_F(OfrepProviders, TheServerProviderReadsEveryKindOfFlagSeesAChangeAndIsRefusedInTheProtocol) {
  const std::string key = add_client("server", "BACKEND");
  auto client = node("server", key);
  ASSERT_EQ(client->wait_for_exit(kTimeout), 0) << client->output();
  const auto lines = json_lines(client->output());
  ASSERT_EQ(lines.size(), 1u) << client->output();
  const json& outcome = lines[0];
  const json& before = outcome["before"];
  // Builds the complete expected answer, so each comparison covers all four fields and an
  // unexpected variant or error code fails as surely as a wrong value.
  const auto details = [](json value, json variant, std::string reason, json error = nullptr) {
    return json{{"value", std::move(value)}, {"variant", std::move(variant)},
                {"reason", std::move(reason)}, {"errorCode", std::move(error)}};
  };
  EXPECT_EQ(before["boolean"], details(true, nullptr, "STATIC"));
  EXPECT_EQ(before["string"], details("red", "red", "TARGETING_MATCH"));
  // The limit flag has criteria but no rules, and is still reported as a targeting match; a flag
  // with neither, such as bool-on, is reported as static.
  EXPECT_EQ(before["number"], details(42, "high", "TARGETING_MATCH"));
  EXPECT_EQ(before["object"], details({{"columns", 3}}, "wide", "TARGETING_MATCH"));
  EXPECT_EQ(before["disabled"], details(false, nullptr, "DISABLED"));
  EXPECT_EQ(before["missing"], details(true, nullptr, "ERROR", "FLAG_NOT_FOUND"));
  EXPECT_EQ(before["noTargetingKey"], details("none", nullptr, "ERROR", "TARGETING_KEY_MISSING"));
  // Switched off: the flag serves none of its variants, and the provider the code's default.
  EXPECT_EQ(outcome["after"]["string"]["value"], "none");
  EXPECT_EQ(outcome["after"]["string"]["variant"], nullptr);
  // The change is confined to the theme flag, so the boolean one must answer exactly as before.
  EXPECT_EQ(outcome["after"]["boolean"], before["boolean"]);
  // An empty list of invalid answers would also result from validating nothing, so at least 14
  // answers must have been checked when the contract was found. Without it the bound is 0 and this
  // passes.
  EXPECT_GE(outcome.value("validated", 0), outcome.value("contract", false) ? 14 : 0);
  expect_validated(outcome);

  // Refused before any evaluation: the frame's statuses, the protocol's bodies.
  auto refusals = node("refusals", key, false);
  const json refused = run_to_end(*refusals);
  expect_validated(refused);
  const json answers = by_name(refused);
  // Each row holds the request's name, its HTTP status and its error code. The null in the last
  // row expects a body with no error code, since that path is not one of the evaluation requests.
  const std::vector<std::tuple<std::string, unsigned, json>> expected = {
      {"single not gzip", 400, "PARSE_ERROR"},       {"bulk not gzip", 400, "PARSE_ERROR"},
      {"single unknown coding", 400, "PARSE_ERROR"}, {"bulk unknown coding", 400, "PARSE_ERROR"},
      {"single too large", 413, "GENERAL"},          {"bulk too large", 413, "GENERAL"},
      {"single bad path", 400, "PARSE_ERROR"},       {"other bad path", 400, nullptr},
  };
  for (const auto& [name, status, code] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(answers[name].value("status", 0u), status) << refused.dump(2);
    EXPECT_EQ(answers[name]["body"].value("errorCode", json()), code);
    // Only answers about a single flag carry its key: "single too large" must have one, while
    // "bulk too large" and "other bad path" must not.
    EXPECT_EQ(answers[name]["body"].contains("key"), name.starts_with("single"));
  }

  // The database unreachable: every evaluation answers 503 with Retry-After, and the provider
  // serves the code's default.
  ASSERT_TRUE(server_.process().wait_for_output("Change listener is listening", kTimeout))
      << server_.output();
  // The listener had to be connected first, or there would be no connection to lose. Its message
  // about the loss then shows that the server has noticed the outage before any evaluation is
  // sent.
  database_.refuse_connections(true);
  ASSERT_TRUE(server_.process().wait_for_output("Change listener lost its connection", kTimeout))
      << server_.output();
  auto outage = node("outage", key, false);
  const json unreachable = run_to_end(*outage);
  // Connections are allowed again before the stop below, because the server writes its counts to
  // this database as it ends.
  database_.refuse_connections(false);
  expect_validated(unreachable);
  const json in_outage = by_name(unreachable);
  for (const std::string name : {"single", "bulk"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(in_outage[name].value("status", 0u), 503u) << unreachable.dump(2);
    // The header is compared as text, so the expected value is the string "5" and not a number.
    EXPECT_EQ(in_outage[name].value("retryAfter", json()), "5");
  }
  EXPECT_EQ(unreachable["provider"].value("value", json()), false) << unreachable.dump(2);
  EXPECT_NE(unreachable["provider"].value("errorCode", json()), nullptr);

  // The evaluations were counted in memory; a graceful stop writes them before the end.
  server_.process().send_signal(SIGTERM);
  ASSERT_EQ(server_.process().wait_for_exit(kTimeout), 0) << server_.output();
  // The left join and COALESCE make a flag without any usage rows read as "0/0" instead of null,
  // which gives a clearer failure.
  const auto usage = pool_->exec(
      "SELECT COALESCE(SUM(d.count), 0)::text || '/' || COALESCE(SUM(d.bulk_count), 0)::text "
      "FROM features f LEFT JOIN feature_evaluation_daily d ON d.feature_id = f.id "
      "WHERE f.key = 'bool-on'");
  ASSERT_TRUE(usage.has_value()) << usage.error().debug();
  // Two single evaluations, matching the boolean read before the change and again after it, and
  // none in bulk.
  EXPECT_EQ((*usage)[0][0].as<std::string>(), "2/0");
  // And the dashboards' evaluation figures hold them.
  const auto figures = db::FeatureEvaluationRepository(pool_).evaluation_stats(
      {.feature_key = "bool-on"}, now() - std::chrono::hours(1), now());
  ASSERT_TRUE(figures.has_value()) << figures.error().debug();
  EXPECT_EQ(figures->total_evaluations, 2);
  EXPECT_EQ(figures->successful_evaluations, 2);
}

TEST_F(OfrepProviders, TheWebProviderLoadsInBulkPollsWith304sAndIsRefusedOnAnUnlistedOrigin) {
  // The page server starts before any client exists, because the client must list an origin that
  // is known only once the pages have their addresses. Hence the "-" in place of a key.
  auto pages = node("page", "-");
  ASSERT_TRUE(pages->wait_for_output("page ", kTimeout)) << pages->output();
  std::string listed;
  std::string unlisted;
  {
    // The line reads "page", then the listed URL, then the unlisted one; the first extraction only
    // consumes the leading word.
    std::istringstream words(pages->output().substr(pages->output().find("page ")));
    std::string word;
    words >> word >> listed >> unlisted;
  }
  const std::string origin = listed.substr(0, listed.size() - 1);  // without the final "/"
  const std::string key = add_client("storefront", "WEB", json::array({origin}));

  const auto browse = [&](const std::string& url, std::string_view label) {
    // A new profile for each visit keeps cached answers and stored data from passing between
    // pages. Declared before the browser, the directory outlives the process that uses it.
    TempDir profile;
    ChildProcess browser(ProcessOptions{
        .program = "/usr/bin/chromium",
        .args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--no-first-run", "--user-data-dir=" + profile.path(),
                 "--virtual-time-budget=60000", "--dump-dom", url + "?key=" + key},
        .working_dir = profile.path(),
        .env = {}});
    EXPECT_EQ(browser.wait_for_exit(kTimeout), 0) << browser.output();
    // Results arrive through the page server's output, not through the dumped DOM, which serves
    // only to explain a failure.
    EXPECT_TRUE(pages->wait_for_output(fmt::format("\"origin\":\"{}\"", label), kTimeout))
        << pages->output() << browser.output();
  };
  browse(listed, "listed");
  browse(unlisted, "unlisted");

  std::map<std::string, json> reports;
  for (const auto& line : json_lines(pages->output())) reports[line.value("origin", "")] = line;

  const json& page = reports["listed"];
  const json& report = page["report"];
  ASSERT_EQ(report.value("failed", json()), nullptr) << page.dump(2);
  EXPECT_EQ(report["loaded"]["boolean"], true);
  EXPECT_EQ(report["loaded"]["string"]["value"], "red");
  EXPECT_EQ(report["loaded"]["string"]["variant"], "red");
  EXPECT_EQ(report["loaded"]["config"], json({{"columns", 3}}));
  // Seen after a poll: the flag switched off serves the page's default.
  EXPECT_EQ(report["changed"]["string"]["value"], "none") << page.dump(2);
  std::vector<int> statuses = page["statuses"].get<std::vector<int>>();
  // Three is the least that can show a load, an unchanged poll and a changed one, as in 200, 304,
  // 200. Stopping here also keeps front() and back() from being called on an empty list.
  ASSERT_GE(statuses.size(), 3u) << page.dump(2);
  EXPECT_EQ(statuses.front(), 200);
  EXPECT_EQ(statuses.back(), 200);
  // Polls before the change found nothing new.
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), 304), statuses.end()) << page.dump(2);
  expect_validated(page);

  const json& refused = reports["unlisted"];
  // Looking up a label that never reported creates a null entry in the map, so this check tells a
  // missing report from a refused one.
  ASSERT_TRUE(refused.is_object()) << pages->output();
  EXPECT_NE(refused["report"].value("failed", json()), nullptr) << refused.dump(2);
  EXPECT_EQ(refused["report"]["flags"]["string"]["value"], "none");
}

}  // namespace
}  // namespace quorvel::testing::ofrep_e2e_test
