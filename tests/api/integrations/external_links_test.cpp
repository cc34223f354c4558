// The Jira issue links of a flag over HTTP through the whole chain: what a new link is stored
// as and how the list shows it, the refusals of a create in the order they are checked with
// nothing written, a repeated link, removals that only touch the flag's own links, the activity
// records of both changes, failures that leave nothing behind, and who may read and change the
// links (people, system clients of the flag's team and of another team). The write check's
// answer to system clients that the guard never lets through is tested on the check itself.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/integrations/external_link_tx.hpp"
#include "rest/integrations/external_links.hpp"
#include "rest/own_transaction.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::external_links_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::ordered_keys;
using team_member_fixture::quoted;

// Compared as a whole vector with the members of a create's answer, so a missing, additional or
// moved member fails the test, not just a wrong value.
const std::vector<std::string> kLinkKeys = {"id",  "featureId", "system",   "externalKey",
                                            "url", "createdBy", "createdAt"};
// Compared in full wherever a key breaks the form, be it empty, without a hyphen or with a number
// such as 0 or 012: one message serves each of these faults.
constexpr std::string_view kBadKey = "externalKey must be a Jira issue key such as PROJ-123";
// Some rows of the refusal table append the exact rest, such as the missing field's name; those
// with a value of the wrong type match this start alone.
constexpr std::string_view kBodyRefused =
    "Failed to deserialize the JSON body into the target type: ";
// Expected from two places: over HTTP, where the answer also carries the code
// system_client_scope_violation, and from the write check called directly, whose error has no
// code.
constexpr std::string_view kForeignClient = "System client token is not allowed for this resource";
// The refusal for a client of the flag's own team whose scopes do not cover the request, as
// against kForeignClient, which is about the team.
constexpr std::string_view kScopeRefused =
    "System client token scope does not allow this operation";

// A system client as the tests need it: the token to send, and the id that appears as createdBy
// when the client adds a link.
struct Client {
  std::string token;
  Uuid id;
};

// One application and database serve the whole suite, so rows of earlier tests are still there.
// Each test therefore adds flags of its own under keys no other test uses, and counts rows by
// those flags' ids. A test that changes something shared, such as a trigger, has to undo it before
// it ends.
class ExternalLinksTest : public ::testing::Test {
 protected:
  // The order matters: the teams need the application, the tokens and clients need the teams, and
  // add_client reads app_ itself. Moving a line up would dereference a pointer that is still null.
  static void SetUpTestSuite() {
    app_ = new TestApp();
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Payments"));
    other_team_ = new Uuid(team_member_fixture::add_team(*app_, "Search"));
    // The user names are used again later: user_id looks up "lead" for the expected creator and
    // actor, and the activity records are compared with that name.
    tokens_ = new Tokens{
        .admin = app_->admin_token(),
        .team_admin = team_member_fixture::member_token(*app_, "lead", *team_, true),
        .member = team_member_fixture::member_token(*app_, "dev", *team_, false),
        .outsider = team_member_fixture::member_token(*app_, "stranger", *other_team_, true),
    };
    // The scopes are chosen to separate reading from changing: the writer can change links but not
    // list them, the reader and the evaluator the reverse. The foreign client holds both scopes,
    // so what refuses it is its team.
    clients_ = new Clients{
        .writer = add_client(*team_, "deployer", {"flag:write"}),
        .reader = add_client(*team_, "auditor", {"admin:read"}),
        .evaluator = add_client(*team_, "evaluator", {"evaluate"}),
        .foreign = add_client(*other_team_, "intruder", {"flag:write", "admin:read"}),
    };
  }
  // Deletes in the reverse order of creation, the application last, so that nothing made with its
  // help outlives it.
  static void TearDownTestSuite() {
    delete clients_;
    delete tokens_;
    delete other_team_;
    delete team_;
    delete app_;
  }

  // Creates the client through the API, because the answer is where the token comes from, and then
  // finds the id in the table by name. The name must therefore be unique in the whole database,
  // not just in its team.
  static Client add_client(const Uuid& team, std::string_view name,
                           const std::vector<std::string>& scopes) {
    // A day ahead of the clock, so a token cannot run out while the suite is running.
    const auto expires = format_rfc3339(now() + std::chrono::hours(24), Rfc3339Style::Z);
    auto reply = app_->request(
        "POST", fmt::format("/api/v1/teams/{}/system-clients", team.to_string()),
        app_->admin_token(), json{{"name", name}, {"expiresAt", expires}, {"scopes", scopes}});
    // A check that does not stop the function: after a failed creation the caller can get an empty
    // token or a default id, and the tests using that client fail in turn.
    EXPECT_EQ(reply.status, 201u) << reply.body;
    const auto id =
        app_->scalar(fmt::format("SELECT id::text FROM system_clients WHERE name = '{}'", name));
    // A missing token becomes an empty string, and an id that is absent or does not parse becomes
    // a default Uuid, so that the helper can still return a Client.
    return Client{.token = reply.json().value("token", ""),
                  .id = Uuid::parse(id.value_or("")).value_or(Uuid{})};
  }

  // A flag of the team written straight into the table.
  static Uuid add_flag(std::string_view key, const Uuid& team = *team_) {
    // The default team in the signature is read at each call, not when the class is defined, so it
    // is the team made by SetUpTestSuite even though team_ starts out null.
    const Uuid id = Uuid::v4();
    // The key is put between the quotes as it is, so a key with an apostrophe would break the
    // statement. Writing the row directly also leaves out whatever the API would do around a new
    // flag.
    app_->execute(
        fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                    "VALUES ({}, '{}', 'Simple', {}, 'active')",
                    quoted(id), key, quoted(team)));
    return id;
  }

  static std::string user_id(std::string_view username) {
    return app_->scalar(fmt::format("SELECT id::text FROM users WHERE username = '{}'", username))
        .value_or("<none>");
  }

  // Takes text rather than a Uuid, so that the tests can also put a malformed id such as
  // "not-a-uuid" into the path.
  static std::string links_path(std::string_view feature) {
    return fmt::format("/api/v1/features/{}/external-links", feature);
  }
  HttpReply list(std::string_view feature, const std::string& token) {
    return app_->request("GET", links_path(feature), token);
  }
  HttpReply create(std::string_view feature, const json& body, const std::string& token) {
    return app_->request("POST", links_path(feature), token, body);
  }
  // For the usual case of a flag the test has just added; the overload above stays available for
  // malformed ids.
  HttpReply create(const Uuid& feature, const json& body, const std::string& token) {
    return create(feature.to_string(), body, token);
  }
  // Sends the body byte for byte. A json value can hold neither text that breaks off in the middle
  // nor the same member twice, so these two bodies have to bypass create, and the content type is
  // set by hand.
  HttpReply create_raw(std::string_view feature, std::string_view body, const std::string& token) {
    Headers headers = bearer_header(token);
    headers.emplace_back("Content-Type", "application/json");
    return app_->client().request("POST", links_path(feature), headers, body);
  }
  // Both ids are text, so either can be malformed and the tests can see which of the two is
  // refused first.
  HttpReply remove(std::string_view feature, std::string_view link, const std::string& token) {
    return app_->request("DELETE", fmt::format("{}/{}", links_path(feature), link), token);
  }

  // A link added by the administrator; its answer.
  json add_link(const Uuid& feature, std::string_view key,
                std::optional<std::string_view> url = std::nullopt) {
    // Without a URL the member is left out of the body altogether instead of being sent as null.
    json body{{"system", "jira"}, {"externalKey", key}};
    if (url) body["url"] = *url;
    auto reply = create(feature, body, tokens_->admin);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which googletest allows
    // only in functions returning void.
    EXPECT_EQ(reply.status, 201u) << reply.body;
    return reply.json();
  }

  std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }
  // The links of the flags and the records of their changes: what a refusal must not add to.
  std::string stored_for(const std::vector<Uuid>& flags) {
    // Gives links/records: "1/1" after one link was added, "0/2" once it is removed again, since a
    // removal adds a record of its own. Policy decisions are not counted, as their types do not
    // begin with external_link_. The list of flags must not be empty, because PostgreSQL rejects
    // IN ().
    std::string ids;
    for (const auto& flag : flags) ids += (ids.empty() ? "" : ",") + quoted(flag);
    return value(fmt::format(
        "SELECT (SELECT count(*) FROM feature_external_links WHERE feature_id IN ({0})) || '/' || "
        "(SELECT count(*) FROM activity_log WHERE activity_type LIKE 'external_link_%' AND "
        "entity_id IN ({0}))",
        ids));
  }

  // The order of the members is binding for SetUpTestSuite: designated initialisers have to follow
  // the order of declaration.
  struct Tokens {
    std::string admin, team_admin, member, outsider;
  };
  struct Clients {
    Client writer, reader, evaluator, foreign;
  };
  // Static because googletest builds a new fixture object for each test. Pointers let
  // SetUpTestSuite create the application when the suite starts instead of during static
  // initialisation.
  static TestApp* app_;
  static Uuid* team_;
  static Uuid* other_team_;
  static Tokens* tokens_;
  static Clients* clients_;
};

// Null until SetUpTestSuite has run, so none of these may be used by code that runs before the
// suite starts.
TestApp* ExternalLinksTest::app_ = nullptr;
Uuid* ExternalLinksTest::team_ = nullptr;
Uuid* ExternalLinksTest::other_team_ = nullptr;
ExternalLinksTest::Tokens* ExternalLinksTest::tokens_ = nullptr;
ExternalLinksTest::Clients* ExternalLinksTest::clients_ = nullptr;

// The system and key are normalised, the URL only trimmed; the answer names its creator and the
// database's insert time, and the list shows the very same link.
TEST_F(ExternalLinksTest, CreateStoresTheNormalisedLinkAndTheListShowsIt) {
  // This test reads the list once before the first create, to fix the shape of an empty answer,
  // and once at the end, to compare it with the answers of both creates.
  const Uuid flag = add_flag("checkout-redesign");
  auto reply = list(flag.to_string(), tokens_->member);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // Compares the text, so an empty list has to be an empty array and neither null nor a missing
  // member.
  EXPECT_EQ(reply.body, R"({"items":[]})");

  // The URL is one that a parser would write differently: scheme and host in lower case, the
  // default port 443 dropped and the ".." resolved. Getting it back unchanged shows that the given
  // text is kept and not its parsed form. The member "ignored" shows that unknown members do not
  // refuse a body.
  reply = create(flag,
                 json{{"system", " Jira "},
                      {"externalKey", "  proj-123 "},
                      {"url", "  HTTPS://Jira.Example.COM:443/browse/../PROJ-123?focus=1#c  "},
                      {"ignored", true}},
                 tokens_->team_admin);
  ASSERT_EQ(reply.status, 201u) << reply.body;
  EXPECT_EQ(ordered_keys(reply.body), kLinkKeys);
  const json created = reply.json();
  EXPECT_EQ(created["featureId"], flag.to_string());
  EXPECT_EQ(created["system"], "jira");
  EXPECT_EQ(created["externalKey"], "PROJ-123");
  EXPECT_EQ(created["url"], "HTTPS://Jira.Example.COM:443/browse/../PROJ-123?focus=1#c");
  EXPECT_EQ(created["createdBy"], user_id("lead"));
  const std::string id = created["id"];
  // Reads the row as well, since an answer could show normalised values while the table held the
  // ones sent. The parts are joined so that one comparison covers them.
  EXPECT_EQ(value(fmt::format("SELECT system || '|' || external_key || '|' || created_by::text "
                              "FROM feature_external_links WHERE id = '{}'",
                              id)),
            "jira|PROJ-123|" + user_id("lead"));
  // Parsed before it is compared; the ASSERT stops the test here, because the next steps
  // dereference the result.
  const auto created_at = parse_rfc3339(created["createdAt"].get<std::string>());
  ASSERT_TRUE(created_at) << created["createdAt"];
  EXPECT_TRUE(created["createdAt"].get<std::string>().ends_with("Z"));
  // Both sides become whole microseconds, the resolution of a PostgreSQL timestamp: a time of
  // 12.000345 seconds gives 12000345 in each. An answer cut to milliseconds would give 12000000
  // and fail, and so would a time taken from another clock.
  EXPECT_EQ(std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                               created_at->time_since_epoch())
                               .count()),
            value(fmt::format("SELECT (extract(epoch FROM created_at) * 1000000)::bigint FROM "
                              "feature_external_links WHERE id = '{}'",
                              id)));

  // The body may also be the members in order; a later link comes after the first.
  reply = create(flag, json::array({"jira", "ops-9"}), tokens_->team_admin);
  ASSERT_EQ(reply.status, 201u) << reply.body;
  const json second = reply.json();
  EXPECT_EQ(second["externalKey"], "OPS-9");
  // The array held two elements, so the URL was absent; the answer still names the member, with
  // null as its value.
  EXPECT_EQ(second["url"], nullptr);

  reply = list(flag.to_string(), tokens_->member);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // Compares the complete objects, so the list must show each link with the same members and
  // values as the answer to its create, the older link first.
  EXPECT_EQ(reply.json(), (json{{"items", json::array({created, second})}}));
  EXPECT_EQ(ordered_keys(reply.body, "items").size(), 2u);

  // A link is no part of the flag's configuration: no version is written for it.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM feature_versions WHERE feature_id = {}",
                              quoted(flag))),
            "0");
}

// Absent, null, empty and blank URLs store none; the longest URL allowed is kept whole.
TEST_F(ExternalLinksTest, BlankUrlsStoreNoneAndTheLongestUrlIsKept) {
  const Uuid flag = add_flag("url-forms");
  const std::string longest = "https://jira.example.com/" + std::string(2048 - 25, 'a');
  // Guards the sum above: if someone changes the host without changing the 25, the test stops here
  // instead of testing another length.
  ASSERT_EQ(longest.size(), 2048u);
  // The optional around the json keeps two inputs apart: no value leaves the member out, while a
  // json null is sent as null.
  struct Case {
    const char* name;
    std::optional<json> url;  // none: the member is left out
    json expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, nullptr},
      {"null", json(nullptr), nullptr},
      {"empty", json(""), nullptr},
      {"blank", json(" \t "), nullptr},
      {"2048 characters", json(longest), json(longest)},
      {"http with blanks around", json(" http://jira.local/browse/A-1 "),
       json("http://jira.local/browse/A-1")},
  };
  // Gives the keys URL-1, URL-2 and so on. The rows share one flag, so a fixed key would be
  // refused as a repeated link from the second row on.
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body{{"system", "jira"}, {"externalKey", fmt::format("URL-{}", ++number)}};
    if (c.url) body["url"] = *c.url;
    const auto reply = create(flag, body, tokens_->admin);
    ASSERT_EQ(reply.status, 201u) << reply.body;
    EXPECT_EQ(reply.json()["url"], c.expected);
    EXPECT_EQ(value(fmt::format("SELECT coalesce(url, '<none>') FROM feature_external_links "
                                "WHERE id = '{}'",
                                reply.json()["id"].get<std::string>())),
              c.expected.is_null() ? "<none>" : c.expected.get<std::string>());
  }
}

// Every refusal of a create, in the order the checks run: the body, the flag id, the system,
// the key, the URL, then access (a flag that does not exist first). None writes a link or a
// record.
TEST_F(ExternalLinksTest, CreateRefusalsComeInOrderAndWriteNothing) {
  // The table below uses three flag ids: this one of the first team, one of the other team, and
  // one that is well formed but belongs to no flag.
  const Uuid flag = add_flag("refused");
  const Uuid foreign = add_flag("foreign", *other_team_);
  const std::string id = flag.to_string();
  const std::string unknown = Uuid::v4().to_string();
  const json good{{"system", "jira"}, {"externalKey", "PROJ-1"}};
  // Copies the valid body and replaces or adds one member, so that a row differs from an accepted
  // request in just that value.
  const auto with = [&](std::string_view key, json value) {
    json body = good;
    body[std::string(key)] = std::move(value);
    return body;
  };
  // A row describes one request and its refusal. Without a code the answer's code is not looked
  // at, so a row that leaves it out says nothing about it.
  struct Case {
    const char* name;
    std::string feature;
    std::optional<json> body;  // none: `raw` is sent
    std::string raw;
    std::string token;
    unsigned status;
    std::string error;
    std::string message;  // the whole message, or its start when `prefix`
    bool prefix = false;
    std::optional<std::string> code = std::nullopt;
  };
  // One character above the limit: 25 for the beginning and 2024 letters make 2049.
  const std::string too_long = "https://jira.example.com/" + std::string(2049 - 25, 'a');
  // A row with one fault shows what is refused; the order shows in rows with two. The member who
  // gets 403 for a good body gets 400 for the system "github", so input comes first. The outsider
  // gets 403 on an existing flag but 404 on an unknown one, so the flag comes before the caller.
  // With a foreign client even the system "github" gives 403, as the guard comes before both.
  const std::vector<Case> cases = {
      {"not JSON", id, std::nullopt, "{\"system\":", tokens_->admin, 400, "invalid_input",
       "Failed to parse the request body as JSON", true},
      {"repeated member", id, std::nullopt,
       R"({"system":"jira","system":"jira","externalKey":"PROJ-1"})", tokens_->admin, 400,
       "invalid_input", "", true},
      {"system missing", id, json{{"externalKey", "PROJ-1"}}, "", tokens_->admin, 400,
       "invalid_input", std::string(kBodyRefused) + "missing field `system`"},
      {"key missing", id, json{{"system", "jira"}}, "", tokens_->admin, 400, "invalid_input",
       std::string(kBodyRefused) + "missing field `externalKey`"},
      {"system not text", id, with("system", 7), "", tokens_->admin, 400, "invalid_input",
       std::string(kBodyRefused), true},
      {"url not text", id, with("url", json::array()), "", tokens_->admin, 400, "invalid_input",
       std::string(kBodyRefused), true},
      {"flag id", "not-a-uuid", good, "", tokens_->admin, 400, "invalid_input",
       "invalid feature id"},
      {"other system", id, with("system", "github"), "", tokens_->admin, 400, "invalid_input",
       "system must be 'jira'"},
      {"empty system", id, with("system", " "), "", tokens_->admin, 400, "invalid_input",
       "system must be 'jira'"},
      {"one letter before the hyphen", id, with("externalKey", "P-1"), "", tokens_->admin, 400,
       "invalid_input", std::string(kBadKey)},
      {"number 0", id, with("externalKey", "PROJ-0"), "", tokens_->admin, 400, "invalid_input",
       std::string(kBadKey)},
      {"leading zero", id, with("externalKey", "PROJ-012"), "", tokens_->admin, 400,
       "invalid_input", std::string(kBadKey)},
      {"no hyphen", id, with("externalKey", "PROJ123"), "", tokens_->admin, 400, "invalid_input",
       std::string(kBadKey)},
      {"begins with a digit", id, with("externalKey", "1PROJ-5"), "", tokens_->admin, 400,
       "invalid_input", std::string(kBadKey)},
      {"empty key", id, with("externalKey", ""), "", tokens_->admin, 400, "invalid_input",
       std::string(kBadKey)},
      {"url of 2049 characters", id, with("url", too_long), "", tokens_->admin, 400,
       "invalid_input", "url must be at most 2048 characters"},
      {"relative url", id, with("url", "jira.example.com/browse/PROJ-1"), "", tokens_->admin, 400,
       "invalid_input", "url must be a valid URL"},
      {"ftp url", id, with("url", "ftp://files.example.com/PROJ-1"), "", tokens_->admin, 400,
       "invalid_input", "url must be an http or https URL"},
      {"mailto url", id, with("url", "mailto:team@example.com"), "", tokens_->admin, 400,
       "invalid_input", "url must be an http or https URL"},
      // Input is judged before access, and a missing flag before the caller.
      {"bad system from a member without the right", id, with("system", "github"), "",
       tokens_->member, 400, "invalid_input", "system must be 'jira'"},
      {"bad key for an unknown flag", unknown, with("externalKey", "nope"), "", tokens_->member,
       400, "invalid_input", std::string(kBadKey)},
      {"bad url from another team", id, with("url", "ftp://x.example.com/"), "", tokens_->outsider,
       400, "invalid_input", "url must be an http or https URL"},
      {"unknown flag, administrator", unknown, good, "", tokens_->admin, 404, "not_found",
       "Feature " + unknown + " not found"},
      {"unknown flag, member", unknown, good, "", tokens_->member, 404, "not_found",
       "Feature " + unknown + " not found"},
      {"unknown flag, other team", unknown, good, "", tokens_->outsider, 404, "not_found",
       "Feature " + unknown + " not found"},
      {"member without Team Admin", id, good, "", tokens_->member, 403, "forbidden",
       "team_admin_role_required", false, "policy_denied"},
      {"Team Admin of another team", id, good, "", tokens_->outsider, 403, "forbidden",
       "team_membership_required", false, "policy_denied"},
      {"Team Admin on another team's flag", foreign.to_string(), good, "", tokens_->team_admin, 403,
       "forbidden", "team_membership_required", false, "policy_denied"},
      // The guard answers system clients before the handler runs.
      {"own client without flag:write", id, good, "", clients_->reader.token, 403, "forbidden",
       std::string(kScopeRefused), false, "system_client_scope_violation"},
      {"another team's client", id, good, "", clients_->foreign.token, 403, "forbidden",
       std::string(kForeignClient), false, "system_client_scope_violation"},
      {"another team's client, bad system", id, with("system", "github"), "",
       clients_->foreign.token, 403, "forbidden", std::string(kForeignClient), false,
       "system_client_scope_violation"},
      {"a client and an unknown flag", unknown, good, "", clients_->writer.token, 403, "forbidden",
       std::string(kForeignClient), false, "system_client_scope_violation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row without a body sends its raw text; in the other rows raw is empty and unused.
    const auto reply =
        c.body ? create(c.feature, *c.body, c.token) : create_raw(c.feature, c.raw, c.token);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    const json body = reply.json();
    // Needed before the lookups below: calling value() on json that is not an object throws, which
    // would end the test without showing the reply.
    ASSERT_TRUE(body.is_object()) << reply.body;
    EXPECT_EQ(body.value("error", ""), c.error) << reply.body;
    const std::string message = body.value("message", "");
    // The row for a repeated member has an empty message here. Each text starts with the empty
    // text, so for that row just the status and the error name are checked.
    if (c.prefix) {
      EXPECT_TRUE(message.starts_with(c.message)) << reply.body;
    } else {
      EXPECT_EQ(message, c.message);
    }
    // The default is a json null, so an answer without a code compares unequal and is reported,
    // and a code that is null does not throw.
    if (c.code) {
      EXPECT_EQ(body.value("code", json()), *c.code) << reply.body;
    }
  }
  // Taken after the whole table, over both flags: no row may have left a link or a link record
  // behind.
  EXPECT_EQ(stored_for({flag, foreign}), "0/0");
  // Counts without naming a flag, so it would also notice a link stored under the unknown id. In
  // return no other test of this suite may store the key PROJ-1; keys such as PROJ-123 do no harm,
  // since the whole key is compared.
  EXPECT_EQ(value("SELECT count(*) FROM feature_external_links WHERE external_key = 'PROJ-1'"),
            "0");
}

// A flag links an issue once, however the key is written; another flag may link it too.
TEST_F(ExternalLinksTest, ARepeatedLinkConflictsAndKeepsTheFirst) {
  const Uuid flag = add_flag("repeated");
  const Uuid other = add_flag("repeated-elsewhere");
  const json first = add_link(flag, "PROJ-7", "https://jira.example.com/browse/PROJ-7");
  // " proj-7 " becomes PROJ-7 before it is compared with the stored link, and the message names
  // that form rather than the text sent.
  expect_error(
      create(flag, json{{"system", "JIRA"}, {"externalKey", " proj-7 "}}, tokens_->team_admin), 409,
      "conflict", "PROJ-7 is already linked to this feature");
  EXPECT_EQ(stored_for({flag}), "1/1");
  auto reply = list(flag.to_string(), tokens_->admin);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // The repeated request carried no URL while the first link has one. Equality with the first
  // answer shows that the conflict did not overwrite it.
  EXPECT_EQ(reply.json()["items"], json::array({first}));

  const json again = add_link(other, "PROJ-7");
  // The second flag gets a link row of its own with its own id; the two flags do not share one.
  EXPECT_NE(again["id"], first["id"]);
  EXPECT_EQ(stored_for({other}), "1/1");
}

// Racing creates of one key on one flag meet in the store's unique constraint, and racing
// removals of one link in its delete: one of each succeeds, the others are told why, and one
// record stands for each change made.
TEST_F(ExternalLinksTest, RacingChangesOfOneLinkSucceedOnce) {
  const Uuid flag = add_flag("racing");
  constexpr int kRacers = 4;
  // Runs the attempt on several threads and returns the statuses sorted. Sorting is needed because
  // which racer wins is open: 409, 201, 409, 409 becomes 201, 409, 409, 409.
  const auto race = [](const std::function<unsigned()>& attempt) {
    std::vector<std::future<unsigned>> racers;
    // The launch policy matters: without it std::async may defer the call until get(), and the
    // attempts could run one after another.
    for (int i = 0; i < kRacers; ++i) racers.push_back(std::async(std::launch::async, attempt));
    std::vector<unsigned> statuses;
    for (auto& racer : racers) statuses.push_back(racer.get());
    std::sort(statuses.begin(), statuses.end());
    return statuses;
  };
  // The expected statuses hold for any timing. A request that arrives after the winner has
  // finished gets the same 409 as one that collides with it, so the test does not depend on a real
  // overlap.
  EXPECT_EQ(race([&] {
              return create(flag, json{{"system", "jira"}, {"externalKey", "RACE-1"}},
                            tokens_->team_admin)
                  .status;
            }),
            (std::vector<unsigned>{201, 409, 409, 409}));
  // One link and one record: the three refused creates left no record of a link they did not add.
  EXPECT_EQ(stored_for({flag}), "1/1");

  // Read while exactly one link exists, so the first item is the one the removals below compete
  // for.
  const std::string link = list(flag.to_string(), tokens_->admin).json()["items"][0]["id"];
  EXPECT_EQ(race([&] { return remove(flag.to_string(), link, tokens_->team_admin).status; }),
            (std::vector<unsigned>{204, 404, 404, 404}));
  // No link is left, and the two records are the one addition and the one removal.
  EXPECT_EQ(stored_for({flag}), "0/2");
}

// A removal names the link under its flag: another flag's link is not found there and stays.
TEST_F(ExternalLinksTest, RemovalTouchesOnlyTheFlagsOwnLink) {
  const Uuid flag = add_flag("removals");
  const Uuid other = add_flag("removals-elsewhere");
  const std::string own = add_link(flag, "REM-1")["id"];
  const std::string theirs = add_link(other, "REM-2")["id"];
  const std::string id = flag.to_string();
  const std::string unknown = Uuid::v4().to_string();

  // The link exists, but under the other flag. The answer is the same not-found as for a link that
  // was already removed, and does not tell that another flag has it.
  expect_error(remove(id, theirs, tokens_->admin), 404, "not_found",
               "External link " + theirs + " not found on this feature");
  expect_error(remove(id, "not-a-uuid", tokens_->admin), 400, "invalid_input", "invalid link id");
  // Both ids are malformed and the flag's is reported, which shows the order of the two checks.
  expect_error(remove("not-a-uuid", "not-a-uuid", tokens_->admin), 400, "invalid_input",
               "invalid feature id");
  // The link id is a real one, so the refusal comes from the flag, which is looked for first.
  expect_error(remove(unknown, own, tokens_->admin), 404, "not_found",
               "Feature " + unknown + " not found");
  expect_error(remove(id, own, tokens_->member), 403, "forbidden", "team_admin_role_required");
  expect_error(remove(id, own, tokens_->outsider), 403, "forbidden", "team_membership_required");
  // Two links with the two records of their creation, as before the refusals.
  EXPECT_EQ(stored_for({flag, other}), "2/2");

  // The same request that the member and the outsider were refused, now from a caller with the
  // right: the 204 shows that the link was still there to be removed.
  const auto reply = remove(id, own, tokens_->team_admin);
  EXPECT_EQ(reply.status, 204u) << reply.body;
  EXPECT_TRUE(reply.body.empty());
  // A second removal is not treated as a success: a client that repeats the request after a lost
  // answer has to expect 404.
  expect_error(remove(id, own, tokens_->team_admin), 404, "not_found",
               "External link " + own + " not found on this feature");
  EXPECT_EQ(list(id, tokens_->admin).body, R"({"items":[]})");
  EXPECT_EQ(list(other.to_string(), tokens_->admin).json()["items"][0]["id"], theirs);
  // Counted over both flags, so neither the refused attempts nor the repeated removal may have
  // added a record.
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type = "
                  "'external_link_removed' AND entity_id IN (" +
                  quoted(flag) + "," + quoted(other) + ")"),
            "1");
}

// Adding and removing a link each leave one record naming the flag, the caller and the link,
// with the metadata the Jira write-back reads.
TEST_F(ExternalLinksTest, ChangesWriteTheirActivityRecords) {
  // Two links are added, one with a URL and one without, and the first is removed again. That
  // gives three records, which are compared first as lines and then by their metadata.
  const Uuid flag = add_flag("records");
  auto reply = create(flag,
                      json{{"system", "jira"},
                           {"externalKey", "rec-42"},
                           {"url", "https://jira.example.com/browse/REC-42"}},
                      tokens_->team_admin);
  ASSERT_EQ(reply.status, 201u) << reply.body;
  const std::string link = reply.json()["id"];
  reply = create(flag, json{{"system", "jira"}, {"externalKey", "REC-43"}}, tokens_->team_admin);
  ASSERT_EQ(reply.status, 201u) << reply.body;
  const std::string bare = reply.json()["id"];
  ASSERT_EQ(remove(flag.to_string(), link, tokens_->team_admin).status, 204u);

  // Ordered by time; on equal times external_link_added sorts before external_link_removed. The
  // doubled backslash leaves \n for PostgreSQL, whose E'' string turns it into the line break
  // expected below.
  const std::string rows = value(fmt::format(
      "SELECT string_agg(activity_type || '|' || entity_type || '|' || actor_id::text || '|' "
      "|| actor_name || '|' || description, E'\\n' ORDER BY created_at, activity_type) "
      "FROM activity_log WHERE activity_type LIKE 'external_link_%' AND entity_id = '{}'",
      flag.to_string()));
  const std::string lead = user_id("lead");
  EXPECT_EQ(rows, fmt::format("external_link_added|feature|{0}|lead|Linked REC-42 to feature "
                              "'records'\n"
                              "external_link_added|feature|{0}|lead|Linked REC-43 to feature "
                              "'records'\n"
                              "external_link_removed|feature|{0}|lead|Unlinked REC-42 from "
                              "feature 'records'",
                              lead));
  // The same metadata is expected of both records. The removal therefore has to carry the key and
  // the URL of a link whose row is gone by the time the record is read.
  const json expected{{"feature_id", flag.to_string()},
                      {"feature_key", "records"},
                      {"team_id", team_->to_string()},
                      {"link_id", link},
                      {"system", "jira"},
                      {"external_key", "REC-42"},
                      {"url", "https://jira.example.com/browse/REC-42"}};
  for (const char* type : {"external_link_added", "external_link_removed"}) {
    SCOPED_TRACE(type);
    // Parsed before it is compared, because jsonb does not keep the order in which members were
    // written.
    EXPECT_EQ(json::parse(value(fmt::format(
                  "SELECT metadata::text FROM activity_log WHERE activity_type = '{}' AND "
                  "metadata->>'link_id' = '{}'",
                  type, link))),
              expected);
  }
  // Tells a null from a missing member: jsonb_typeof gives "null" for a url stored as JSON null,
  // but SQL NULL when there is no such member, which value() would show as "<null>".
  EXPECT_EQ(value(fmt::format("SELECT jsonb_typeof(metadata->'url') FROM activity_log WHERE "
                              "metadata->>'link_id' = '{}'",
                              bare)),
            "null");
}

// A change whose record cannot be written, or whose transaction cannot commit, stores nothing
// and answers the generic 500: the database's words stay in the log.
TEST_F(ExternalLinksTest, AFailedRecordOrCommitLeavesNothingAndHidesTheCause) {
  const Uuid flag = add_flag("failing");
  // Added before the trigger exists, since its own record would otherwise be refused. It is the
  // link that both failed removals below have to leave in place.
  const std::string kept = add_link(flag, "KEEP-1")["id"];
  // The triggers raise the text "secret-cause"; finding it in a body would mean that the
  // database's message had reached the caller.
  const auto expect_generic = [](const HttpReply& reply) {
    expect_error(reply, 500, "internal", "Internal server error");
    EXPECT_EQ(reply.body.find("secret-cause"), std::string::npos) << reply.body;
  };

  // Refuses just the records of link changes. Other activity records, such as those of the access
  // decision, still go in, so the request gets as far as the record this test is about.
  app_->execute(
      "CREATE FUNCTION refuse_link_records() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.activity_type LIKE 'external_link_%' THEN RAISE EXCEPTION 'secret-cause'; END IF; "
      "RETURN NEW; END $$");
  app_->execute(
      "CREATE TRIGGER refuse_link_records BEFORE INSERT ON activity_log FOR EACH ROW "
      "EXECUTE FUNCTION refuse_link_records()");
  expect_generic(create(flag, json{{"system", "jira"}, {"externalKey", "FAIL-1"}}, tokens_->admin));
  expect_generic(remove(flag.to_string(), kept, tokens_->admin));
  // The trigger goes first, because PostgreSQL does not drop a function that a trigger still uses.
  // Both must go, as later tests share the database; for that reason no ASSERT, which could leave
  // the test early, stands between creating and dropping them.
  app_->execute("DROP TRIGGER refuse_link_records ON activity_log");
  app_->execute("DROP FUNCTION refuse_link_records()");
  // KEEP-1 and the record of its creation: the failed create took back its link, and the failed
  // removal gave its link back.
  EXPECT_EQ(stored_for({flag}), "1/1");

  app_->execute(
      "CREATE FUNCTION refuse_link_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "RAISE EXCEPTION 'secret-cause'; END $$");
  // A deferred constraint trigger runs at COMMIT and not at the statement. The change and its
  // record both succeed first, and the failure comes at the last step, which is the second case to
  // cover.
  app_->execute(
      "CREATE CONSTRAINT TRIGGER refuse_link_commit AFTER INSERT OR DELETE ON "
      "feature_external_links DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
      "EXECUTE FUNCTION refuse_link_commit()");
  expect_generic(create(flag, json{{"system", "jira"}, {"externalKey", "FAIL-2"}}, tokens_->admin));
  expect_generic(remove(flag.to_string(), kept, tokens_->admin));
  app_->execute("DROP TRIGGER refuse_link_commit ON feature_external_links");
  app_->execute("DROP FUNCTION refuse_link_commit()");
  EXPECT_EQ(stored_for({flag}), "1/1");
  // The same id, not just the same count: the link that survived both failed removals is the
  // original one.
  EXPECT_EQ(list(flag.to_string(), tokens_->admin).json()["items"][0]["id"], kept);
}

// A flag deleted after the access check is caught by the change's own read in its transaction:
// both changes answer the shared not-found with the flag's id, not a failed insert or a missing
// link, and write nothing.
TEST_F(ExternalLinksTest, AChangeOfAFlagGoneSinceTheCheckIsNotFound) {
  const auto& app = app_->state();
  const Uuid flag = add_flag("vanishing");
  // The id has to be taken before the flag is deleted, as the link goes with it; the count at the
  // end of the test finds no link left.
  const Uuid link = Uuid::parse(add_link(flag, "GONE-1")["id"].get<std::string>()).value();
  app_->execute(fmt::format("DELETE FROM features WHERE id = {}", quoted(flag)));
  // Stands for the caller whom the access check has already let through. It names a real user, so
  // the missing flag is the one thing wrong with the two changes.
  const logic::ActingUser actor{.id = Uuid::parse(user_id("lead")).value(), .username = "lead"};
  // The wording differs from the access check's "Feature ... not found", so the message shows
  // which of the two reads noticed the missing flag.
  const auto expect_not_found = [&](const rest::ApiError& error) {
    EXPECT_EQ(error.status_code(), 404u);
    EXPECT_EQ(error.message(), "Record not found for id " + flag.to_string());
  };

  // Calls the change directly, without the request's access check, which would answer first. To
  // the change this looks the same as a flag deleted between the check and the transaction.
  auto created = rest::in_own_transaction(app, [&](db::Tx& tx) {
    return logic::create_external_link_tx(
        tx, *app.activities, flag,
        logic::ExternalLinkInput{.system = "jira", .external_key = "GONE-2", .url = std::nullopt},
        actor);
  });
  ASSERT_FALSE(created.has_value());
  expect_not_found(created.error());
  auto deleted = rest::in_own_transaction(app, [&](db::Tx& tx) {
    return logic::delete_external_link_tx(tx, *app.activities, flag, link, actor);
  });
  // Stops the test if the removal succeeded, since there would then be no error to read below.
  ASSERT_FALSE(deleted.has_value());
  expect_not_found(deleted.error());
  // Only the record of the link added before the flag went.
  EXPECT_EQ(stored_for({flag}), "0/1");
}

// A link change whose transaction cannot begin (the pool has no connection to give) is the
// generic 500: the cause goes to the log, never to the caller.
TEST_F(ExternalLinksTest, AChangeWhoseTransactionCannotBeginHidesTheCause) {
  const Uuid flag = add_flag("starved");
  // A second pool on the same database, with a single connection and a wait of 50 milliseconds, so
  // that the shortage does not touch the application's own pool and the test fails fast.
  auto pool = db::Pool::connect(
      app_->database().url(),
      db::PoolOptions{.max_connections = 1, .acquire_timeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(pool.has_value());
  // Takes the only connection and has to stay alive until the create has returned. If it were
  // released earlier, the transaction would begin and the link would be stored.
  auto held = (*pool)->acquire();
  ASSERT_TRUE(held.has_value());
  // A copy, so that replacing its pool leaves the shared application as it is for the other tests.
  app::AppState starved = app_->state();
  starved.pool = *pool;
  const logic::ActingUser actor{.id = Uuid::parse(user_id("lead")).value(), .username = "lead"};

  // Has to exist before the call, since it is the call that writes the record looked for below.
  LogCapture logs;
  auto created = rest::in_own_transaction(starved, [&](db::Tx& tx) {
    return logic::create_external_link_tx(
        tx, *starved.activities, flag,
        logic::ExternalLinkInput{.system = "jira", .external_key = "STARVE-1", .url = std::nullopt},
        actor);
  });
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().status_code(), 500u);
  EXPECT_EQ(created.error().message(), "Internal server error");
  bool logged = false;
  // Looks through all captured records, as others may stand beside the one expected. The text is
  // matched by its start, because the cause follows it.
  for (const auto& record : logs.records()) {
    logged = logged || record.message.starts_with("Failed to start transaction: ");
  }
  EXPECT_TRUE(logged);
  // Counted through the application's own pool, which still has connections to give.
  EXPECT_EQ(stored_for({flag}), "0/0");
}

// Who reads and changes the links of a flag of the team. Reading is acting in the team; a
// change is judged as a change of the flag (Team Admins of the team and administrators), and a
// system client needs its team and the guard's scopes.
TEST_F(ExternalLinksTest, AccessByCaller) {
  // Three expected statuses for one caller. The creator is left out where the create is refused,
  // as there is no link that could name one.
  struct Case {
    const char* name;
    std::string token;
    unsigned list, create, remove;
    std::optional<std::string> creator;  // the createdBy of an accepted create
  };
  // The rows of the flag's own clients show that scopes do not include one another: with
  // flag:write a client changes links but may not list them, while admin:read and evaluate allow
  // the list and no change.
  const std::vector<Case> cases = {
      {"administrator of no team", tokens_->admin, 200, 201, 204, user_id("admin")},
      {"Team Admin of the team", tokens_->team_admin, 200, 201, 204, user_id("lead")},
      {"member of the team", tokens_->member, 200, 403, 403},
      {"Team Admin of another team", tokens_->outsider, 403, 403, 403},
      {"own client with flag:write", clients_->writer.token, 403, 201, 204,
       clients_->writer.id.to_string()},
      {"own client with admin:read", clients_->reader.token, 200, 403, 403},
      {"own client with evaluate", clients_->evaluator.token, 200, 403, 403},
      {"another team's client", clients_->foreign.token, 403, 403, 403},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A flag for each row, so that callers do not affect one another: on a shared flag the second
    // accepted create of NEW-1 would get 409 instead of 201.
    const Uuid flag = add_flag(fmt::format("access-{}", ++number));
    // Added by the administrator, so that there is a link to remove even for a caller whose own
    // create is refused.
    const std::string existing = add_link(flag, "HAVE-1")["id"];
    auto reply = list(flag.to_string(), c.token);
    EXPECT_EQ(reply.status, c.list) << reply.body;
    reply = create(flag, json{{"system", "jira"}, {"externalKey", "NEW-1"}}, c.token);
    EXPECT_EQ(reply.status, c.create) << reply.body;
    // For a system client the creator is the client's id, the one add_client read from the table,
    // and not the id of a person.
    if (c.creator) {
      EXPECT_EQ(reply.json()["createdBy"], *c.creator);
    }
    reply = remove(flag.to_string(), existing, c.token);
    EXPECT_EQ(reply.status, c.remove) << reply.body;
  }
}

// A person's change is decided, and recorded, by the policy as an update of the flag; a system
// client of the flag's team passes without a decision of its own.
TEST_F(ExternalLinksTest, DecisionsOfTheWriteCheckAreRecordedForPeopleOnly) {
  const Uuid flag = add_flag("decisions");
  ASSERT_EQ(
      create(flag, json{{"system", "jira"}, {"externalKey", "DEC-1"}}, tokens_->team_admin).status,
      201u);
  // A second decision would show as a further entry after a comma, so this also checks that the
  // create was decided once.
  EXPECT_EQ(value(fmt::format("SELECT string_agg(metadata->>'action' || '|' || "
                              "(metadata->>'reason'), ',') FROM activity_log WHERE activity_type "
                              "= 'policy_allow' AND actor_id = '{}' AND entity_id = '{}'",
                              user_id("lead"), flag.to_string())),
            "update_team_resource|team_membership_verified");

  // A flag of its own, since the first one already has the decision about the person's change and
  // the count below is taken by flag.
  const Uuid machine = add_flag("decisions-machine");
  ASSERT_EQ(
      create(machine, json{{"system", "jira"}, {"externalKey", "DEC-2"}}, clients_->writer.token)
          .status,
      201u);
  // The pattern covers allowed and denied decisions alike.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM activity_log WHERE activity_type LIKE "
                              "'policy_%' AND entity_id = '{}'",
                              machine.to_string())),
            "0");
}

// The list names an unknown flag only to those the read check lets through (administrators).
TEST_F(ExternalLinksTest, ListRefusals) {
  const std::string unknown = Uuid::v4().to_string();
  expect_error(list("not-a-uuid", tokens_->admin), 400, "invalid_input", "invalid feature id");
  expect_error(list(unknown, tokens_->admin), 404, "not_found",
               "Feature " + unknown + " not found");
  // Reading decides access first: a flag that does not exist has no team to be a member of.
  expect_error(list(unknown, tokens_->member), 403, "forbidden", "team_scope_not_resolved");
  // Beside the case above: for an existing flag the team is known and the member is found to be
  // outside it, so the reason is another one although the status is the same.
  expect_error(list(add_flag("listed-elsewhere", *other_team_).to_string(), tokens_->member), 403,
               "forbidden", "team_membership_required");
}

// The check itself, for callers the guard stops before a handler: a system client acts only
// on its own team's flags, whatever its record claims, and a refusal leaves a deny record.
TEST_F(ExternalLinksTest, WriteCheckHoldsSystemClientsToTheirTeam) {
  const auto& app = app_->state();
  // Builds the caller by hand, because the team and the admin flag have to take values that a real
  // token would not bring to the check. The username is the same for each caller; the tests
  // compare the id.
  const auto client_record = [](const Client& client, std::optional<Uuid> team, bool admin) {
    return logic::AuthenticatedUser{.user_id = client.id,
                                    .username = "intruder",
                                    .is_admin = admin,
                                    .system_client_team_id = team};
  };
  // Expects the refusal and its record. The record is looked up by flag, so each call needs a new
  // one; with a second deny record the query would no longer have a single answer.
  const auto expect_refused = [&](const logic::AuthenticatedUser& caller, const Uuid& flag) {
    const auto allowed = rest::authorize_external_link_write(app, caller, flag);
    // Leaves just the lambda when it fails; the blocks after it still run.
    ASSERT_FALSE(allowed);
    EXPECT_EQ(allowed.error().status_code(), 403u);
    EXPECT_EQ(allowed.error().message(), kForeignClient);
    EXPECT_EQ(allowed.error().code(), std::nullopt);
    // The team in the record is the team of the flag, not that of the client: team_ is expected
    // even where the caller belongs to the other team.
    EXPECT_EQ(value(fmt::format(
                  "SELECT metadata->>'action' || '|' || (metadata->>'reason') || '|' || "
                  "(metadata->>'resource') || '|' || entity_id || '|' || (metadata->>'team_id') "
                  "|| '|' || actor_id::text FROM activity_log WHERE activity_type = "
                  "'policy_deny' AND entity_id = '{}'",
                  flag.to_string())),
              fmt::format("write_external_link|system_client_team_mismatch|external_link|{}|{}|{}",
                          flag.to_string(), team_->to_string(), caller.user_id.to_string()));
  };

  {
    SCOPED_TRACE("a client of another team");
    expect_refused(client_record(clients_->foreign, *other_team_, false), add_flag("held-1"));
  }
  {
    SCOPED_TRACE("a client whose record names no team and claims the admin flag");
    // Neither the missing team nor the admin flag helps: the refusal and its record are the same
    // as for a client that names the other team.
    expect_refused(client_record(clients_->foreign, std::nullopt, true), add_flag("held-2"));
  }
  {
    SCOPED_TRACE("a client of the flag's team");
    const Uuid flag = add_flag("held-3");
    EXPECT_TRUE(rest::authorize_external_link_write(
        app, client_record(clients_->writer, *team_, false), flag));
    // Counts records of any type. The flag was written by SQL and has none of its own, so zero
    // means that the allowed check recorded nothing.
    EXPECT_EQ(value(fmt::format("SELECT count(*) FROM activity_log WHERE entity_id = '{}'",
                                flag.to_string())),
              "0");
  }
  {
    SCOPED_TRACE("an unknown flag, before the caller is looked at");
    const Uuid unknown = Uuid::v4();
    // The caller is one who would be refused on an existing flag, so the 404 shows that the flag
    // is looked up first. Over HTTP a client asking for an unknown flag gets 403 instead, because
    // the guard answers before this check.
    const auto allowed = rest::authorize_external_link_write(
        app, client_record(clients_->foreign, *other_team_, false), unknown);
    ASSERT_FALSE(allowed);
    EXPECT_EQ(allowed.error().status_code(), 404u);
    EXPECT_EQ(allowed.error().message(), "Feature " + unknown.to_string() + " not found");
  }
}

}  // namespace
}  // namespace quorvel::testing::external_links_test
