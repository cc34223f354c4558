// Metric events reported over HTTP: the SDK handler at both of its paths with the second key
// names, the body reader's refusals, environment ids in their four forms, times up to the last
// one a report may carry, events checked before credentials, unknown clients and environments
// of other teams, conversions clamped and kept once, batches stored whole or not at all, and the
// system-client route with its scope and its own team.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/client.hpp"
#include "rest/insight/metric_ingestion.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::metric_ingestion_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

// The first two paths reach the same SDK handling, with the client's id and secret in the body.
// The system path takes a bearer token instead, and the team comes from that token.
constexpr std::string_view kApiPath = "/api/v1/metrics/track";
constexpr std::string_view kRootPath = "/metrics/track";
constexpr std::string_view kSystemPath = "/api/v1/metrics/track/system";

// Sets up two teams that each have a metric and an environment the other must not reach, plus an
// enabled and a disabled client of team_. The tests send a report and then read metric_events to
// see what was kept.
class MetricIngestionTest : public ::testing::Test {
 protected:
  // Both environments are called "production". They differ in id and team, so a test that uses
  // foreign_ is about the team and not about the name.
  MetricIngestionTest()
      : team_(team_member_fixture::add_team(app_, "Payments")),
        other_team_(team_member_fixture::add_team(app_, "Search")),
        admin_(app_.admin_token()),
        production_(add_environment(team_, "production")),
        foreign_(add_environment(other_team_, "production")) {
    // team_ gets a numeric metric "clicks" and a conversion metric "signup"; "views" belongs to
    // the other team. The tests refer to these keys by name, so renaming one here breaks them.
    app_.execute(fmt::format(
        "INSERT INTO metrics (team_id, key, name, metric_type) VALUES ({0}, 'clicks', 'Clicks', "
        "'numeric'), ({0}, 'signup', 'Sign-up', 'conversion'), ({1}, 'views', 'Views', 'numeric')",
        quoted(team_), quoted(other_team_)));
    // add_client() ties the client to production_, which the initializers above have already
    // created.
    client_ = add_client(team_, "web", true);
    disabled_ = add_client(team_, "old", false);
  }

  // The id is made here rather than by the database, so it can be returned without reading the row
  // back. The name goes into the SQL as it is and must not contain a quote.
  Uuid add_environment(const Uuid& team, std::string_view name) {
    const Uuid id = Uuid::v4();
    app_.execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, '{}', TRUE, {})",
        quoted(id), name, quoted(team)));
    return id;
  }

  // The result carries the api_key beside the client record. The tests need that key, since it is
  // what a report sends as its client secret.
  db::CreatedSdkClient add_client(const Uuid& team, std::string name, bool enabled) {
    auto created =
        db::ClientRepository(app_.pool())
            .create_client(team, db::NewSdkClient{.name = std::move(name),
                                                  .description = std::nullopt,
                                                  .web_origins = std::nullopt,
                                                  .environment_id = production_,
                                                  .enabled = enabled,
                                                  .client_type = db::ClientType::Backend});
    // ASSERT cannot be used in a function that returns a value. On failure an empty client is
    // returned and the test goes on, already marked as failed.
    EXPECT_TRUE(created.has_value());
    return created.value_or(db::CreatedSdkClient{});
  }

  // A token of a new system client of `team` with these scopes.
  std::string system_token(const Uuid& team, const std::vector<std::string>& scopes) {
    // One day ahead, so the token cannot expire during a test.
    const auto expires = format_rfc3339(now() + std::chrono::hours(24), Rfc3339Style::Z);
    // Goes through the team's own route as the administrator, so the token is issued the way a
    // real one is.
    auto reply =
        app_.request("POST", "/api/v1/teams/" + team.to_string() + "/system-clients", admin_,
                     json{{"name", "bot-" + std::to_string(++system_clients_)},
                          {"expiresAt", expires},
                          {"scopes", scopes}});
    EXPECT_EQ(reply.status, 201u) << reply.body;
    return reply.json().value("token", "");
  }

  // The smallest event the tests send: no environment, feature, variant or time. The defaults fit
  // the numeric metric "clicks".
  static json event(std::string key = "clicks", double value = 2.5, std::string user = "u1") {
    return json{{"metricKey", std::move(key)}, {"userContext", std::move(user)}, {"value", value}};
  }
  // Overwrites keys that exist and adds the others, on a copy of the event.
  static json with(json body, const json& more) {
    body.update(more);
    return body;
  }

  // Fills in the enabled client's id and key, so a test about events need not deal with
  // credentials.
  json sdk_body(json events, std::optional<std::string> secret = std::nullopt) const {
    return json{{"clientId", client_.client.id.to_string()},
                {"clientSecret", secret.value_or(client_.api_key)},
                {"events", std::move(events)}};
  }

  // No token by default, because the SDK paths read their credentials from the body. The system
  // route's tests pass one.
  HttpReply post(std::string_view path, const json& body,
                 std::optional<std::string> token = std::nullopt) {
    return app_.request("POST", path, token, body);
  }
  // The body text as it is, for bodies that a JSON value cannot hold (a key given twice).
  HttpReply post_text(std::string_view path, std::string_view body,
                      std::string_view type = "application/json") {
    return app_.client().request("POST", path, {{"Content-Type", std::string(type)}}, body);
  }

  // Compares the whole body as text, so no further member may appear. The number counts the events
  // that were stored, which can be lower than the number sent.
  void expect_processed(const HttpReply& reply, int processed) {
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, fmt::format(R"({{"processed":{}}})", processed));
  }

  // Gives the first value of a query as text; "<null>" stands for no value.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }
  std::string events_stored() { return value("SELECT count(*) FROM metric_events"); }

  // Declared first because the members below are created through it.
  TestApp app_;
  Uuid team_;
  Uuid other_team_;
  std::string admin_;
  Uuid production_;
  Uuid foreign_;
  db::CreatedSdkClient client_;
  db::CreatedSdkClient disabled_;
  int system_clients_ = 0;
};

TEST_F(MetricIngestionTest, BothPathsTakeEitherKeyOfAFieldAndStoreTheEventsAsSent) {
  // An event with every optional field set, under the camelCase names. The spaces around the
  // feature key and the user are there on purpose: the stored row shows which of them survive.
  const json camel = sdk_body(json::array({json{{"metricKey", "clicks"},
                                                {"featureKey", "  checkout "},
                                                {"environmentId", production_.to_string()},
                                                {"userContext", " user 1 "},
                                                {"variant", "blue"},
                                                {"value", -3},
                                                {"metadata", {{"page", "/cart"}}},
                                                {"timestampUnixMs", 1'700'000'000'123}}}));
  expect_processed(post(kApiPath, camel), 1);

  // The same fields under their snake_case names, sent to the other path. Variant and metadata are
  // left out, which the last query checks.
  json snake = json{{"client_id", client_.client.id.to_string()},
                    {"client_secret", client_.api_key},
                    {"events", json::array({json{{"metric_key", "clicks"},
                                                 {"feature_key", "checkout"},
                                                 {"environment_id", production_.to_string()},
                                                 {"user_context", "user 2"},
                                                 {"value", 4},
                                                 {"timestamp_unix_ms", 1'700'000'000'000}}})}};
  expect_processed(post(kRootPath, snake), 1);
  // Stores the first event two more times. Three equal rows now exist, as numeric events are not
  // merged, which is why the query below takes LIMIT 1.
  EXPECT_EQ(post(kRootPath, camel).body, post(kApiPath, camel).body);

  // In SQL, || gives NULL if one part is NULL, so this text also proves that all the fields were
  // filled. The feature key was trimmed to "checkout" while the user kept its spaces.
  // 1700000000123 ms became 22:13:20.123, and AT TIME ZONE 'UTC' makes that independent of the
  // session's time zone.
  EXPECT_EQ(value("SELECT feature_key || '|' || user_context || '|' || variant || '|' || value || "
                  "'|' || metadata::text || '|' || "
                  "to_char(occurred_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS') "
                  "FROM metric_events WHERE user_context = ' user 1 ' LIMIT 1"),
            R"(checkout| user 1 |blue|-3|{"page": "/cart"}|2023-11-14 22:13:20.123)");
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM metric_events WHERE environment_id = {} AND "
                              "variant IS NULL AND metadata IS NULL AND user_context = 'user 2'",
                              quoted(production_))),
            "1");
}

TEST_F(MetricIngestionTest, TheBodyReaderRefusesWhatIsNotAReportAndIgnoresUnknownKeys) {
  const std::string id = client_.client.id.to_string();
  const std::string ok_event = R"({"metricKey":"clicks","userContext":"u","value":1})";
  // Builds the text by hand, since several cases need a key given twice. head lands right after
  // the opening brace, so it has to end with a comma; events lands between the brackets.
  const auto body = [&](std::string_view events, std::string_view head = "") {
    return fmt::format(R"({{{}"clientId":"{}","clientSecret":"{}","events":[{}]}})", head, id,
                       client_.api_key, events);
  };
  const struct {
    const char* name;
    // Each text has one fault, and the rest of it is a good report with real credentials where the
    // case needs them. The 400 can thus be put down to the fault named.
    std::string text;
  } refused[] = {
      {"an event with both key names",
       body(R"({"metricKey":"clicks","metric_key":"clicks","userContext":"u","value":1})")},
      {"both client id names", body(ok_event, R"("client_id":"x",)")},
      {"a key twice", body(R"({"value":1,"metricKey":"clicks","userContext":"u","value":2})")},
      {"no value", body(R"({"metricKey":"clicks","userContext":"u"})")},
      {"a value as text", body(R"({"metricKey":"clicks","userContext":"u","value":"1"})")},
      {"a null user", body(R"({"metricKey":"clicks","userContext":null,"value":1})")},
      {"a fraction of a millisecond",
       body(R"({"metricKey":"clicks","userContext":"u","value":1,"timestampUnixMs":1.5})")},
      {"an event that is no object", body("[1]")},
      {"no events", fmt::format(R"({{"clientId":"{}","clientSecret":"s"}})", id)},
      {"no secret", fmt::format(R"({{"clientId":"{}","events":[]}})", id)},
      {"not JSON", "{"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    // Both paths must refuse alike.
    for (auto path : {kApiPath, kRootPath}) {
      auto reply = post_text(path, r.text);
      // Only the status is compared, not the wording of the refusal.
      EXPECT_EQ(reply.status, 400u) << reply.body;
    }
  }
  // This body is good, so the content type alone is what gets it refused.
  EXPECT_EQ(post_text(kApiPath, body(ok_event), "text/plain").status, 400u);
  EXPECT_EQ(events_stored(), "0");

  // The counterpart to the refusals: unknown keys pass both at the top level and inside an event,
  // and null counts as absent for the feature key, variant and time. A null user was refused
  // above.
  expect_processed(
      post_text(kApiPath,
                body(R"({"metricKey":"clicks","userContext":"u","value":1,"colour":"red",)"
                     R"("featureKey":null,"variant":null,"timestampUnixMs":null})",
                     R"("extra":{"a":1},)")),
      1);
}

TEST_F(MetricIngestionTest, EnvironmentIdsAreReadInTheirFourFormsAndBadOnesStopTheBatch) {
  std::string simple;
  // Dropping the hyphens leaves the 32 hexadecimal digits of the id.
  for (char c : production_.to_string()) {
    if (c != '-') simple += c;
  }
  std::string upper = production_.to_string();
  // The lambda takes unsigned char because std::toupper is undefined for negative char values.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Plain digits, upper case, in braces, and with the urn:uuid: prefix. The hyphenated lower-case
  // form is used by the other tests.
  const std::string forms[] = {simple, upper, "{" + production_.to_string() + "}",
                               "urn:uuid:" + production_.to_string()};
  for (const auto& form : forms) {
    expect_processed(
        post(kApiPath, sdk_body(json::array({with(event(), {{"environmentId", form}})}))), 1);
  }
  // An empty text is not a bad id: the event is stored without an environment.
  expect_processed(post(kApiPath, sdk_body(json::array({with(event(), {{"environmentId", ""}})}))),
                   1);
  // The four spellings ended up as one and the same environment id.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM metric_events WHERE environment_id = {}",
                              quoted(production_))),
            "4");
  EXPECT_EQ(value("SELECT count(*) FROM metric_events WHERE environment_id IS NULL"), "1");

  // Close misses: a word, a leading space (the id is not trimmed), 33 digits, and parentheses in
  // place of braces.
  for (const std::string& bad : {std::string("abc"), " " + production_.to_string(), simple + "0",
                                 "(" + production_.to_string() + ")"}) {
    SCOPED_TRACE(bad);
    // The bad event comes last, after two good ones, so a reader that stored events as it went
    // would leave rows behind.
    const json events = json::array({event(), event(), with(event(), {{"environmentId", bad}})});
    expect_error(post(kApiPath, sdk_body(events)), 400, "invalid_input", "invalid environment_id");
  }
  // Still the four spellings and the empty one; the refused batches added nothing.
  EXPECT_EQ(events_stored(), "5");
}

TEST_F(MetricIngestionTest, TimesRunToTheLastMillisecondOfTheYear262142) {
  // The bound is taken from the code under test, and the table below pins down which moment it
  // means.
  const std::int64_t last = rest::kLatestMetricEventMillis;
  const struct {
    const char* name;
    json timestamp;
    std::string stored;  // occurred_at as text, or "now"
  } accepted[] = {
      {"zero", 0, "now"},
      {"negative", -5, "now"},
      {"a millisecond", 1'700'000'000'001, "2023-11-14 22:13:20.001+00"},
      {"the last one", last, "262142-12-31 23:59:59.999+00"},
  };
  for (const auto& a : accepted) {
    SCOPED_TRACE(a.name);
    // Leaves one row per case, so the queries below need no filter.
    app_.execute("DELETE FROM metric_events");
    expect_processed(
        post(kApiPath, sdk_body(json::array({with(event(), {{"timestampUnixMs", a.timestamp}})}))),
        1);
    // Zero and negative times are read as no time given, and the event gets the current one. Taken
    // literally, -5 would land in 1969; the one-minute window tells the two apart without needing
    // an exact clock.
    if (a.stored == "now") {
      EXPECT_EQ(value("SELECT count(*) FROM metric_events "
                      "WHERE occurred_at > now() - interval '1 minute'"),
                "1");
    } else {
      // The expected texts end in +00, so this comparison relies on the database session running
      // in UTC.
      EXPECT_EQ(value("SELECT occurred_at::text FROM metric_events"), a.stored);
    }
  }
  app_.execute("DELETE FROM metric_events");
  // One millisecond past the bound would be the first moment of the year 262143, and it is refused
  // rather than cut back to the bound.
  expect_error(
      post(kApiPath, sdk_body(json::array({with(event(), {{"timestampUnixMs", last + 1}})}))), 400,
      "invalid_input", "invalid timestamp_unix_ms");
  // The environment is looked at first.
  expect_error(post(kApiPath, sdk_body(json::array({with(event(), {{"timestampUnixMs", last + 1},
                                                                   {"environmentId", "x"}})}))),
               400, "invalid_input", "invalid environment_id");
  // The table was emptied before the two refusals, so zero means that neither stored anything.
  EXPECT_EQ(events_stored(), "0");
}

// The cases walk down the order of checks: events, client id given, secret given, id readable,
// client found, secret right, client enabled. Several requests have two faults, and the answer
// shows which one is looked at first.
TEST_F(MetricIngestionTest, EventsAreCheckedBeforeTheClientAndAnUnknownClientIsMissing) {
  const Uuid nobody = Uuid::v4();
  const json good = json::array({event()});
  // The environment id "x" is refused without a lookup, so this event is bad whoever sends it.
  const json bad = json::array({with(event(), {{"environmentId", "x"}})});
  const auto as_client = [](const std::string& id, const std::string& secret, json events) {
    return json{{"clientId", id}, {"clientSecret", secret}, {"events", std::move(events)}};
  };
  const std::string id = client_.client.id.to_string();
  const struct {
    const char* name;
    // Note the pair at the end: a disabled client with a wrong secret gets 401, with the right one
    // 403. The state of a client is told only to a caller who knows its secret.
    json body;
    unsigned status;
    std::string error;
    std::string message;
  } refused[] = {
      {"bad event, wrong secret", as_client(id, "wrong", bad), 400, "invalid_input",
       "invalid environment_id"},
      {"no client id", as_client("", "s", good), 400, "invalid_input", "client_id is required"},
      {"no secret", as_client(id, "", good), 400, "invalid_input", "client_secret is required"},
      {"client id not a UUID", as_client("web", "s", good), 400, "invalid_input",
       "invalid client_id"},
      {"no such client", as_client(nobody.to_string(), "s", good), 404, "not_found",
       "Record not found for id " + nobody.to_string()},
      {"wrong secret", as_client(id, "wrong", good), 401, "unauthorized", "client_secret mismatch"},
      {"disabled, wrong secret", as_client(disabled_.client.id.to_string(), "wrong", good), 401,
       "unauthorized", "client_secret mismatch"},
      {"disabled", as_client(disabled_.client.id.to_string(), disabled_.api_key, good), 403,
       "forbidden", "client is disabled"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    expect_error(post(kRootPath, r.body), r.status, r.error, r.message);
  }
  // Some of these carried a good event, and it was not stored either.
  EXPECT_EQ(events_stored(), "0");

  // Without events nothing is looked up: any client text passes once both are given.
  expect_processed(post(kApiPath, as_client(nobody.to_string(), "s", json::array())), 0);
  // With events this id would be refused as "invalid client_id"; with an empty list its form is
  // not looked at.
  expect_processed(post(kApiPath, as_client("not-a-uuid", "s", json::array())), 0);
  // An empty list does not excuse a missing id: presence is still checked.
  expect_error(post(kApiPath, as_client("", "s", json::array())), 400, "invalid_input",
               "client_id is required");
}

TEST_F(MetricIngestionTest, AnEnvironmentOfAnotherTeamOrOfNoneRefusesTheWholeBatch) {
  const Uuid nowhere = Uuid::v4();
  // A foreign environment and one that does not exist get the same answer, so a caller cannot
  // learn from it which ids another team uses.
  for (const Uuid& environment : {foreign_, nowhere}) {
    SCOPED_TRACE(environment.to_string());
    // The first event is good, so the zero count at the end shows that it was given up along with
    // the second.
    const json events = json::array({with(event(), {{"environmentId", production_.to_string()}}),
                                     with(event(), {{"environmentId", environment.to_string()}})});
    expect_error(post(kApiPath, sdk_body(events)), 404, "not_found",
                 "Record not found for id " + environment.to_string());
  }
  EXPECT_EQ(events_stored(), "0");
}

TEST_F(MetricIngestionTest, ConversionsAreClampedKeptOnceAndBatchesStoredWhole) {
  // The value 7 is there to be clamped: the row is expected to hold 1.
  const json signup = with(event("signup", 7), {{"featureKey", "checkout"}, {"variant", "b"}});
  // The same conversion twice in one batch counts once; exposures (0) are all kept.
  const json first =
      json::array({signup, signup, event("signup", 0, "u2"), event("signup", 0, "u2")});
  // Four events sent, three counted: the repeated conversion once and both exposures. Had the
  // exposures been merged too, the answer would be 2.
  expect_processed(post(kApiPath, sdk_body(first)), 3);
  // The same conversion in a later request is found as well. It is no error: the answer is 200
  // with nothing processed.
  expect_processed(post(kApiPath, sdk_body(json::array({signup}))), 0);
  // Value and flag are read together: the 7 became 1 and the event is marked as a conversion.
  EXPECT_EQ(value("SELECT value || ' ' || is_conversion FROM metric_events "
                  "WHERE user_context = 'u1'"),
            "1 true");
  EXPECT_EQ(value("SELECT count(*) FROM metric_events WHERE user_context = 'u2' "
                  "AND NOT is_conversion"),
            "2");

  const struct {
    const char* name;
    // Each of these is refused for its own reason, and every one is sent behind two good events.
    // The user of 256 characters is one past the limit of 255.
    json bad;
    unsigned status;
    std::string error;
    std::string message;
  } refused[] = {
      {"negative conversion", event("signup", -0.5), 400, "invalid_input",
       "conversion metric value cannot be negative"},
      {"another team's metric", event("views"), 404, "not_found", "metric views not found"},
      {"blank metric key", event(" "), 400, "invalid_input", "metric_key cannot be empty"},
      {"blank user", event("clicks", 1, "\t"), 400, "invalid_input", "user_context is required"},
      {"user too long", event("clicks", 1, std::string(256, 'u')), 400, "invalid_input",
       "user_context must be 255 characters or fewer"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    // The good events in front use the numeric metric, which would store them again and again if a
    // batch were kept in part.
    expect_error(post(kApiPath, sdk_body(json::array({event("clicks", 1, "w1"), event(), r.bad}))),
                 r.status, r.error, r.message);
  }
  // The three rows of the first batch, after five refused batches.
  EXPECT_EQ(events_stored(), "3");
}

TEST_F(MetricIngestionTest, AFailingStoreIsTheGenericServerError) {
  // With the table under another name the store's SQL fails for a report that is otherwise good.
  // No row count follows, because events_stored() reads the table by its usual name.
  app_.execute("ALTER TABLE metric_events RENAME TO metric_events_gone");
  // The caller gets the generic text and learns nothing of the missing table.
  expect_error(post(kApiPath, sdk_body(json::array({event()}))), 500, "internal",
               "Internal server error");
}

TEST_F(MetricIngestionTest, TheSystemRouteStoresForTheTokensTeamWithTheScopeOnly) {
  // The scope metrics:write is what the route asks for; a token with another scope is tried in the
  // table below.
  const std::string writer = system_token(team_, {"metrics:write"});
  // Whatever the body names, the events are the token's team's.
  const json body =
      json{{"clientId", Uuid::v4().to_string()},
           {"teamId", other_team_.to_string()},
           {"events", json::array({with(event(), {{"environmentId", production_.to_string()}}),
                                   event("clicks", 1, "u2")})}};
  // Accepted although the body has an unknown client id, no secret and the other team's id: on
  // this route these keys do not decide anything.
  expect_processed(post(kSystemPath, body, writer), 2);
  // An event reaches its team through its metric, hence the join. Both rows belong to the token's
  // team and not to the one the body named.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM metric_events e JOIN metrics m ON m.id = "
                              "e.metric_id WHERE m.team_id = {}",
                              quoted(team_))),
            "2");
  // An empty list is fine, while a body without "events" is refused in the table below.
  expect_processed(post(kSystemPath, json{{"events", json::array()}}, writer), 0);

  // The first three cases are about the caller and send the good body; the others have a valid
  // token and a faulty body. The token for "evaluate" is created while the table is being filled.
  const struct {
    const char* name;
    std::optional<std::string> token;
    json body;
    unsigned status;
    std::string error;
    std::string message;
  } refused[] = {
      {"no token", std::nullopt, body, 401, "", ""},
      {"a user's token", admin_, body, 403, "forbidden", "system client team scope is required"},
      {"no metrics:write", system_token(team_, {"evaluate"}), body, 403, "forbidden",
       "System client token scope does not allow this operation"},
      {"another team's metric", writer, json{{"events", json::array({event("views")})}}, 404,
       "not_found", "metric views not found"},
      {"another team's environment", writer,
       json{{"events", json::array({with(event(), {{"environmentId", foreign_.to_string()}})})}},
       404, "not_found", "Record not found for id " + foreign_.to_string()},
      {"a bad event", writer,
       json{{"events", json::array({with(
                           event(), {{"timestampUnixMs", rest::kLatestMetricEventMillis + 1}})})}},
       400, "invalid_input", "invalid timestamp_unix_ms"},
      {"no events", writer, json{{"clientId", "x"}}, 400, "invalid_input", ""},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto reply = post(kSystemPath, r.body, r.token);
    // An empty message means that the case fixes the status alone.
    if (r.message.empty()) {
      EXPECT_EQ(reply.status, r.status) << reply.body;
    } else {
      expect_error(reply, r.status, r.error, r.message);
    }
  }
  // The two events of the accepted report; no refusal added to them.
  EXPECT_EQ(events_stored(), "2");
}

}  // namespace
}  // namespace quorvel::testing::metric_ingestion_test
