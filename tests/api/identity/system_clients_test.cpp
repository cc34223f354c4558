// System clients over HTTP through the whole chain: creation with the one-time token and the
// shadow user, listing and reading, update, the token endpoints, and what an issued token may
// do once the authentication guard meets it.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "crypto/hash.hpp"
#include "crypto/jwt.hpp"
#include "crypto/password.hpp"
#include "logic/identity/jwt_secret.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::system_clients_test {
namespace {

using nlohmann::json;
using std::chrono::hours;
using std::chrono::seconds;

// Drives the system-client endpoints through an in-process app and checks each outcome three ways:
// the HTTP answer, the rows left in the database, and the activity record. The fixture signs in as
// admin and makes two teams. Tests then create a client, feed its ids or token into the update,
// token and guard requests, and read the stored effect back with SQL. Many counts cover a whole
// table, so they rely on each test starting from a fixture without system clients. The scope list
// below is sorted because answers and token claims are expected to carry scopes in that order.
const std::vector<std::string> kDefaultScopesSorted = {"admin:read", "evaluate", "flag:write",
                                                       "metrics:write"};

// Builds strings of an exact length for the limit checks. The piece may be longer than one byte:
// repeating the two-byte "é" 100 times gives 200 bytes but 100 characters, which is how the tests
// tell a character limit from a byte limit.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Gives a timestamp relative to the moment of the call, as RFC 3339 text with a Z suffix. Coarser
// durations convert by themselves, and a negative offset such as -seconds(1) gives a time already
// past.
std::string at_offset(std::chrono::microseconds offset) {
  return format_rfc3339(now() + offset, Rfc3339Style::Z);
}

// Checks status, error code and message together, since several refusals share 400 and
// "invalid_input" and differ in the message alone. The checks are non-fatal, so a table of rows
// runs to its end.
void expect_error(const HttpReply& reply, unsigned status, std::string_view error,
                  std::string_view message) {
  EXPECT_EQ(reply.status, status) << reply.body;
  // An empty body ends the check at the status, with nothing to parse.
  if (reply.body.empty()) return;
  const auto body = reply.json();
  EXPECT_EQ(body["error"], error) << reply.body;
  EXPECT_EQ(body["message"], message) << reply.body;
}

// Fixture with a running app, an admin token and two teams. The second team exists to show that
// names, listings and permissions stop at the team border. The request helpers act as admin; tests
// that need another caller go through the app directly.
class SystemClientsTest : public ::testing::Test {
 protected:
  SystemClientsTest() : admin_(app_.admin_token()) {
    team_ = add_team("Platform");
    other_team_ = add_team("Payments");
  }

  // Returns the new team's id, or an empty string when the answer has none. A failed creation is
  // reported here but does not stop the fixture, so later failures in the same test may follow
  // from it.
  std::string add_team(std::string_view name) {
    auto reply = app_.request("POST", "/api/v1/teams", admin_, json{{"name", name}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json().value("id", "");
  }

  static std::string clients_of(const std::string& team) {
    return "/api/v1/teams/" + team + "/system-clients";
  }

  // Returns the raw reply without judging it, so the same helper serves creations that succeed and
  // those that must be refused.
  HttpReply create(const std::string& team, const json& body) {
    return app_.request("POST", clients_of(team), admin_, body);
  }

  // A client of `team` made through the endpoint; the whole answer.
  json add_client(const std::string& team, std::string_view name, json extra = json::object()) {
    // The default expiry is 30 days ahead. The merge comes after the defaults, so a key in the
    // extra object replaces the default of the same name, and the extra value must be a JSON
    // object.
    json body = {{"name", name}, {"expiresAt", at_offset(hours(24 * 30))}};
    body.update(extra);
    auto reply = create(team, body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json();
  }

  // Expects the whole creation answer, not the client object inside it. A missing id comes back as
  // an empty string.
  static std::string id_of(const json& created) { return created["systemClient"].value("id", ""); }

  HttpReply patch(const std::string& id, const json& body) {
    return app_.request("PATCH", "/api/v1/system-clients/" + id, admin_, body);
  }

  // The default is an empty object, not an absent body, because this endpoint refuses a request
  // without one.
  HttpReply issue(const std::string& id, const json& body = json::object()) {
    return app_.request("POST", "/api/v1/system-clients/" + id + "/tokens", admin_, body);
  }

  // Without a value no body is sent at all, which this endpoint accepts, unlike issuing. The
  // parameter is an optional, so callers wrap their fields in an explicit json value.
  HttpReply regenerate(const std::string& id, std::optional<json> body = std::nullopt) {
    return app_.request("POST", "/api/v1/system-clients/" + id + "/regenerate-token", admin_,
                        std::move(body));
  }

  // Takes the id of a token, found under tokenMeta in an answer, not the id of the client.
  HttpReply revoke(const std::string& token_id) {
    return app_.request("POST", "/api/v1/system-client-tokens/" + token_id + "/revoke", admin_);
  }

  json tokens(const std::string& id) {
    auto reply = app_.request("GET", "/api/v1/system-clients/" + id + "/tokens", admin_);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["items"];
  }

  // Turns an absent result into the text "<null>", so that a comparison fails with a readable
  // value. The text is neither a number nor JSON: a count or a parse fed with it throws, which is
  // why some tests assert that a row exists before parsing its metadata.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }
  std::int64_t count(const std::string& sql) { return std::stoll(value(sql)); }

  // A request that the guard judges with a system-client token: its status.
  unsigned status_with(const std::string& token, std::string_view method,
                       const std::string& target) {
    return app_.request(method, target, token).status;
  }

  // Verifies the token against the secret that is active now, so it fits only tokens signed since
  // the last change of secret. On failure it reports and returns empty claims, and the caller's
  // own comparisons then fail instead of reading a missing value.
  crypto::Claims claims_of(const std::string& token) {
    const auto secret = app_.state().jwt_secrets->get_active_secret();
    EXPECT_TRUE(secret.has_value());
    auto claims = crypto::validate_access_token(token, secret ? secret->value : "");
    EXPECT_TRUE(claims.has_value()) << (claims ? "" : claims.error().message);
    return claims.value_or(crypto::Claims{});
  }

  // Must stay the first member: the constructor's initialiser takes the admin token from the app,
  // and members are built in order of declaration.
  TestApp app_;
  std::string admin_;
  std::string team_;
  std::string other_team_;
};

// --- creation ----------------------------------------------------------------------------------

TEST_F(SystemClientsTest, CreationAnswersTheClientItsTokenMetaAndTheTokenOnce) {
  // The expiry is kept in a variable because it is compared later with the client's stored expiry
  // and with the token's exp claim.
  const std::string expires = at_offset(hours(24 * 30));
  auto reply = create(team_, {{"name", "  ci-bot  "},
                              {"description", " deploys "},
                              {"expiresAt", expires},
                              {"tokenName", " pipeline "}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  const json body = reply.json();

  // The parsed object iterates in key order, not in the order sent, so this list proves which keys
  // exist and nothing about their sequence. Sorted, "token" comes before "tokenMeta", while in the
  // raw text it comes last.
  std::vector<std::string> keys;
  for (const auto& [key, _] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"systemClient", "token", "tokenMeta"}));
  // Key order as sent: the raw text carries it.
  EXPECT_LT(reply.body.find("\"systemClient\""), reply.body.find("\"tokenMeta\""));
  // The closing quote in the search text matters: without it the search would stop at "tokenMeta".
  EXPECT_LT(reply.body.find("\"tokenMeta\""), reply.body.find("\"token\":"));

  const json& client = body["systemClient"];
  const std::string id = client["id"];
  EXPECT_EQ(client["teamId"], team_);
  EXPECT_EQ(client["name"], "ci-bot");
  // The description keeps its surrounding spaces, whereas the client name and the token name are
  // trimmed.
  EXPECT_EQ(client["description"], " deploys ");
  EXPECT_EQ(client["enabled"], true);
  EXPECT_TRUE(client["lastUsedAt"].is_null());
  // Both sides are parsed so that instants are compared; the answer may write the same moment
  // differently.
  EXPECT_EQ(parse_rfc3339(client["expiresAt"].get<std::string>()), parse_rfc3339(expires));

  const json& meta = body["tokenMeta"];
  EXPECT_EQ(meta["systemClientId"], id);
  EXPECT_EQ(meta["name"], "pipeline");
  EXPECT_EQ(meta["scopes"], kDefaultScopesSorted);
  // The request sets no expiry for the token itself, so the token takes over the client's. Both
  // texts come from the same answer and can be compared as they are.
  EXPECT_EQ(meta["expiresAt"], client["expiresAt"]);
  EXPECT_EQ(meta["isRevoked"], false);
  EXPECT_TRUE(meta["revokedAt"].is_null());
  EXPECT_FALSE(meta.contains("token"));
  EXPECT_FALSE(meta.contains("tokenHash"));

  // Only the digest is stored, and the token appears nowhere else.
  const std::string token = body["token"];
  // The stored value must be the SHA-256 hex digest of the token exactly as handed out.
  EXPECT_EQ(
      value("SELECT token_hash FROM system_client_tokens WHERE system_client_id = '" + id + "'"),
      crypto::sha256_hex(token));
  // An underscore in the token acts as a one-character wildcard in LIKE. That can only widen the
  // search, so a count of zero still proves the token is not in the metadata.
  EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE metadata::text LIKE '%" + token + "%'"),
            0);
  for (const auto& item : tokens(id)) EXPECT_FALSE(item.contains("token"));

  // The claims tie the token to the client: the subject is the client id, the username its trimmed
  // name, and the team and scopes are those the guard later judges by.
  const auto claims = claims_of(token);
  EXPECT_EQ(claims.sub, id);
  EXPECT_EQ(claims.username, "ci-bot");
  EXPECT_FALSE(claims.is_admin);
  EXPECT_EQ(claims.roles, (std::vector<std::string>{"Requester", "Approver"}));
  EXPECT_EQ(claims.token_type, "system_client");
  EXPECT_EQ(claims.team_id, team_);
  EXPECT_EQ(claims.scopes, kDefaultScopesSorted);
  // The claim counts whole seconds, so the requested expiry is reduced to Unix seconds before
  // comparing.
  EXPECT_EQ(static_cast<std::int64_t>(claims.exp), to_unix_seconds(*parse_rfc3339(expires)));
  // The issue time may differ from the test's clock by up to 60 seconds either way, which leaves
  // room for a slow run.
  EXPECT_LE(std::llabs(static_cast<std::int64_t>(claims.iat) - to_unix_seconds(now())), 60);
  EXPECT_EQ(claims.iss, "quorvel");
  EXPECT_EQ(claims.aud, "quorvel-api");
}

// Creating a client also writes a user row under the same id, with two roles, and a single
// activity record. The padded scope and name show that trimmed values are what reach the user row
// and the record.
TEST_F(SystemClientsTest, CreationWritesTheShadowUserItsRolesAndOneActivity) {
  const auto created = add_client(team_, "  ci-bot  ", {{"scopes", {" evaluate "}}});
  const std::string id = id_of(created);

  // concat_ws prints booleans as t and f, so "f|t|f" reads as not admin, enabled, no temporary
  // password. It also skips nulls, so a null column would shift the text and fail the comparison.
  // The username uses underscores and the address hyphens; .invalid is a reserved domain that
  // never resolves.
  EXPECT_EQ(
      value("SELECT concat_ws('|', username, first_name, last_name, email, is_admin, enabled, "
            "is_temporary_password, auth_source) FROM users WHERE id = '" +
            id + "'"),
      "system_client_" + id + "|ci-bot|Automation|system-client-" + id +
          "@system-clients.invalid|f|t|f|system");
  // The coalesce keeps a role with a null assigner in the result: joining text with null gives
  // null, and string_agg drops nulls. Ordering by name makes the text independent of the order of
  // insertion.
  EXPECT_EQ(value("SELECT string_agg(r.name || ':' || coalesce(ur.assigned_by::text, 'null') || "
                  "':' || ur.source, ',' ORDER BY r.name) FROM user_roles ur "
                  "JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = '" +
                  id + "'"),
            "Approver:null:manual,Requester:null:manual");

  // Asserted rather than expected, because the next step parses the metadata and needs the row to
  // exist.
  ASSERT_EQ(count("SELECT count(*) FROM activity_log WHERE activity_type = "
                  "'system_client_created'"),
            1);
  const json metadata = json::parse(value(
      "SELECT metadata::text FROM activity_log WHERE activity_type = 'system_client_created'"));
  EXPECT_EQ(metadata["enabled"], true);
  EXPECT_EQ(metadata["token_id"], created["tokenMeta"]["id"]);
  // No token name was sent, so the record carries the fallback name.
  EXPECT_EQ(metadata["token_name"], "default");
  EXPECT_EQ(metadata["scopes"], json::array({"evaluate"}));
  EXPECT_EQ(parse_rfc3339(metadata["expires_at"].get<std::string>()),
            parse_rfc3339(created["systemClient"]["expiresAt"].get<std::string>()));
  EXPECT_EQ(metadata["system_client_id"], id);
  EXPECT_EQ(metadata["system_client_name"], "ci-bot");
  EXPECT_EQ(metadata["team_id"], team_);
  EXPECT_EQ(value("SELECT concat_ws('|', entity_type, entity_id, actor_name, description) "
                  "FROM activity_log WHERE activity_type = 'system_client_created'"),
            "system_client|" + id + "|admin|Created system client 'ci-bot'");
}

// Covers refusals from value checks, body parsing, the path and a missing team, then counts rows
// once at the end. A refusal that left a client, token, shadow user or activity behind would show
// in those totals.
TEST_F(SystemClientsTest, CreationRefusesBadRequestsAndStoresNothing) {
  const std::string later = at_offset(hours(24));
  struct Row {
    std::string name;
    json body;
    unsigned status;
    std::string error;
    std::string message;
  };
  // Each row breaks one rule and is otherwise acceptable, so the message identifies the check that
  // fired. "  ab  " is six characters as sent but two once trimmed. A scope is trimmed before it
  // is looked up, so " x " is reported as x, and a list holding only blanks ends up empty and is
  // refused.
  const std::vector<Row> rows = {
      {"two letters",
       {{"name", "  ab  "}, {"expiresAt", later}},
       400,
       "invalid_input",
       "System client name must be between 3 and 100 characters"},
      {"101 characters",
       {{"name", repeat("\xc3\xa9", 101)}, {"expiresAt", later}},
       400,
       "invalid_input",
       "System client name must be between 3 and 100 characters"},
      {"long description",
       {{"name", "ci-bot"}, {"description", repeat("d", 501)}, {"expiresAt", later}},
       400,
       "invalid_input",
       "System client description must be 500 characters or fewer"},
      {"past expiry",
       {{"name", "ci-bot"}, {"expiresAt", at_offset(-seconds(1))}},
       400,
       "invalid_input",
       "System client expiry must be in the future"},
      {"disabled",
       {{"name", "ci-bot"}, {"enabled", false}, {"expiresAt", later}},
       400,
       "invalid_input",
       "Cannot generate token for disabled system client"},
      {"capitalised scope",
       {{"name", "ci-bot"}, {"expiresAt", later}, {"scopes", {"Evaluate"}}},
       400,
       "invalid_input",
       "Unsupported system client scope: Evaluate"},
      {"unknown scope trimmed",
       {{"name", "ci-bot"}, {"expiresAt", later}, {"scopes", {"evaluate", " x "}}},
       400,
       "invalid_input",
       "Unsupported system client scope: x"},
      {"blank scopes only",
       {{"name", "ci-bot"}, {"expiresAt", later}, {"scopes", {"  "}}},
       400,
       "invalid_input",
       "At least one system client scope is required"},
      {"token name too long",
       {{"name", "ci-bot"}, {"expiresAt", later}, {"tokenName", repeat("t", 101)}},
       400,
       "invalid_input",
       "System client token name must be 100 characters or fewer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The team in the path is valid for every row, which leaves the body as the only cause of
    // refusal.
    expect_error(create(team_, row.body), row.status, row.error, row.message);
  }

  // Refused by the body reader or the path before anything else.
  EXPECT_EQ(create(team_, {{"name", "ci-bot"}}).status, 400);
  EXPECT_EQ(create(team_, {{"name", "ci-bot"}, {"expiresAt", "tomorrow"}}).status, 400);
  expect_error(create("not-a-uuid", {{"name", "ci-bot"}, {"expiresAt", later}}), 400,
               "invalid_input", "invalid team id");
  // A team that does not exist is not a server failure.
  const std::string missing = "9b2f4c1e-0000-4000-8000-000000000001";
  // The body is valid here, so the answer depends on the team alone, and the message must name the
  // id that was asked for.
  expect_error(create(missing, {{"name", "ci-bot"}, {"expiresAt", later}}), 404, "not_found",
               "Record not found for id " + missing);

  EXPECT_EQ(count("SELECT count(*) FROM system_clients"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM system_client_tokens"), 0);
  // The shadow user lives in the users table next to ordinary accounts, so it is counted by its
  // source.
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE auth_source = 'system'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE activity_type LIKE 'system_client%'"),
            0);
}

// The accepted side of the limits and clean-up rules whose refused side is in the previous test.
TEST_F(SystemClientsTest, CreationAcceptsBoundaryValues) {
  // 100 characters of two bytes each are 200 bytes, and the name must come back whole.
  const auto multibyte = add_client(team_, repeat("\xc3\xa9", 100));
  EXPECT_EQ(multibyte["systemClient"]["name"], repeat("\xc3\xa9", 100));

  // Four entries become two: " flag:write " is trimmed, the second "evaluate" is dropped as a
  // duplicate, the empty one is dropped, and the rest is sorted. A token name of three spaces
  // counts as none and becomes "default".
  const auto scoped =
      add_client(team_, "scoped",
                 {{"scopes", {" flag:write ", "evaluate", "evaluate", ""}}, {"tokenName", "   "}});
  EXPECT_EQ(scoped["tokenMeta"]["scopes"], json::array({"evaluate", "flag:write"}));
  EXPECT_EQ(scoped["tokenMeta"]["name"], "default");

  // An empty list and null both mean the default scopes. That differs from a list of blanks, which
  // names something but leaves nothing and is refused.
  const auto empty = add_client(team_, "empty-scopes", {{"scopes", json::array()}});
  EXPECT_EQ(empty["tokenMeta"]["scopes"], kDefaultScopesSorted);
  const auto null_scopes = add_client(team_, "null-scopes", {{"scopes", nullptr}});
  EXPECT_EQ(null_scopes["tokenMeta"]["scopes"], kDefaultScopesSorted);

  // An absent description is stored as null and an empty one as an empty string; the two stay
  // distinct.
  const auto described = add_client(team_, "no-description");
  EXPECT_TRUE(described["systemClient"]["description"].is_null());
  const auto blank = add_client(team_, "blank-description", {{"description", ""}});
  EXPECT_EQ(blank["systemClient"]["description"], "");
}

TEST_F(SystemClientsTest, NamesAreUniqueWithinATeamOnly) {
  add_client(team_, "ci-bot");
  // The name is trimmed before it is compared, so the padded form collides with the stored one.
  expect_error(create(team_, {{"name", " ci-bot "}, {"expiresAt", at_offset(hours(1))}}), 409,
               "conflict", "system client");
  // One shadow user, from the first creation: the refused one must not leave a user behind without
  // its client.
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE auth_source = 'system'"), 1);

  add_client(other_team_, "ci-bot");
  // Uniqueness respects letter case, so this is a third client: two in the first team, one in the
  // other.
  add_client(team_, "CI-BOT");
  EXPECT_EQ(count("SELECT count(*) FROM system_clients"), 3);
}

// A refused request is no server fault: neither the refusal nor the database's reason for it
// is logged at error level (the reason stays at debug, for whoever looks for it).
TEST_F(SystemClientsTest, RefusalsAreNotLoggedAsServerFaults) {
  // Created before the capture starts, so that only the refused requests are judged.
  add_client(team_, "ci-bot");
  const std::string missing = "9b2f4c1e-0000-4000-8000-000000000003";
  LogCapture logs;
  expect_error(create(team_, {{"name", "ci-bot"}, {"expiresAt", at_offset(hours(1))}}), 409,
               "conflict", "system client");
  expect_error(app_.request("GET", "/api/v1/system-clients/" + missing, admin_), 404, "not_found",
               "Record not found for id " + missing);
  EXPECT_EQ(app_.request("GET", "/api/v1/features/" + missing, admin_).status, 404);

  std::size_t database_reasons = 0;
  for (const auto& record : logs.records()) {
    EXPECT_LT(record.level, spdlog::level::warn) << record.target << ": " << record.message;
    if (record.message.starts_with("Database error: ")) {
      EXPECT_EQ(record.level, spdlog::level::debug) << record.message;
      ++database_reasons;
    }
  }
  // Of the three refusals at least two must leave the database's reason at debug level. Without
  // this lower bound the test would also pass if the reason were no longer logged at all.
  EXPECT_GE(database_reasons, 2u);
}

TEST_F(SystemClientsTest, WithoutAnActiveSigningSecretNothingIsIssued) {
  // Created while a secret is still active, since creation itself signs a token. It then serves as
  // the existing client for the issue and regenerate calls.
  const std::string id = id_of(add_client(team_, "ci-bot"));
  // The caller's token stays valid for a while after its secret stops signing.
  app_.execute("UPDATE jwt_secrets SET is_active = FALSE, deactivated_at = now()");

  const json body = {{"name", "second"}, {"expiresAt", at_offset(hours(1))}};
  // The braced list is built first, so all three requests have been sent before the first reply is
  // checked.
  for (const auto& reply : {create(team_, body), issue(id), regenerate(id)}) {
    expect_error(reply, 500, "internal", "Internal server error");
  }
  EXPECT_EQ(count("SELECT count(*) FROM system_clients"), 1);
  // Regeneration revokes as well as issues. The one live token shows that a failure to sign does
  // not revoke the old token and leave the client with none.
  EXPECT_EQ(count("SELECT count(*) FROM system_client_tokens WHERE NOT is_revoked"), 1);
}

// --- listing and reading -----------------------------------------------------------------------

TEST_F(SystemClientsTest, ListingPagesFiltersAndCounts) {
  // The names are chosen for the filter rows: "aXb-runner" would match "a_b" if the underscore
  // were a wildcard, and "alpha-elsewhere" in the other team would match "ALPHA" if the listing
  // were not limited to its team.
  add_client(team_, "alpha-one");
  add_client(team_, "aXb-runner");
  add_client(team_, "a_b-runner");
  const auto disabled = add_client(team_, "sleeper");
  ASSERT_EQ(patch(id_of(disabled), {{"enabled", false}}).status, 200);
  add_client(other_team_, "alpha-elsewhere");
  // Newest first, by creation time.
  app_.execute(
      "UPDATE system_clients SET created_at = now() - (interval '1 minute' * "
      "CASE name WHEN 'alpha-one' THEN 4 WHEN 'aXb-runner' THEN 3 "
      "WHEN 'a_b-runner' THEN 2 ELSE 1 END)");

  // The query is appended as it stands, so the rows must already be percent-encoded.
  const auto list = [&](std::string_view query) {
    return app_.request("GET", clients_of(team_) + std::string(query), admin_);
  };
  const auto names = [](const json& body) {
    std::vector<std::string> out;
    for (const auto& item : body["items"]) out.push_back(item["name"]);
    return out;
  };

  auto all = list("");
  ASSERT_EQ(all.status, 200) << all.body;
  // The rewritten creation times are one minute apart, from "sleeper" one minute ago to
  // "alpha-one" four minutes ago, so the order does not hang on how fast the clients were
  // inserted.
  EXPECT_EQ(names(all.json()),
            (std::vector<std::string>{"sleeper", "a_b-runner", "aXb-runner", "alpha-one"}));
  EXPECT_EQ(all.json()["meta"], (json{{"offset", 0}, {"limit", 50}, {"total", 4}}));
  EXPECT_FALSE(all.json()["items"][0].contains("tokens"));

  struct Row {
    std::string query;
    std::vector<std::string> names;
    json meta;
  };
  // Out-of-range paging is clamped, not refused: a limit of 0 or -5 becomes 1, 1000 becomes 200,
  // and an offset of -3 becomes 0. The total counts every match of the filter, not the page: with
  // enabled=true and limit=1 there is one item but a total of 3. "a%25" decodes to "a%", which as
  // a wildcard would match three names and as plain text matches none.
  const std::vector<Row> rows = {
      {"?limit=0&offset=-3", {"sleeper"}, {{"offset", 0}, {"limit", 1}, {"total", 4}}},
      {"?limit=-5", {"sleeper"}, {{"offset", 0}, {"limit", 1}, {"total", 4}}},
      {"?limit=1000&offset=1",
       {"a_b-runner", "aXb-runner", "alpha-one"},
       {{"offset", 1}, {"limit", 200}, {"total", 4}}},
      {"?offset=10", {}, {{"offset", 10}, {"limit", 50}, {"total", 4}}},
      {"?enabled=false", {"sleeper"}, {{"offset", 0}, {"limit", 50}, {"total", 1}}},
      {"?enabled=true&limit=1", {"a_b-runner"}, {{"offset", 0}, {"limit", 1}, {"total", 3}}},
      {"?name=%20%20",
       {"sleeper", "a_b-runner", "aXb-runner", "alpha-one"},
       {{"offset", 0}, {"limit", 50}, {"total", 4}}},
      {"?name=ALPHA", {"alpha-one"}, {{"offset", 0}, {"limit", 50}, {"total", 1}}},
      // The filter is literal text: "_" and "%" are no wildcards.
      {"?name=a_b", {"a_b-runner"}, {{"offset", 0}, {"limit", 50}, {"total", 1}}},
      {"?name=a%25", {}, {{"offset", 0}, {"limit", 50}, {"total", 0}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    auto reply = list(row.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(names(reply.json()), row.names);
    EXPECT_EQ(reply.json()["meta"], row.meta);
  }

  // Values that cannot be parsed are refused, in contrast to numbers that are merely out of range.
  // The enabled filter takes only lower-case true or false.
  for (const std::string query : {"?enabled=False", "?enabled=1", "?limit=ten"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(list(query).status, 400);
  }
  expect_error(list("?enabled=TRUE"), 400, "invalid_input",
               "Failed to deserialize query string: provided string was not `true` or `false`");

  expect_error(app_.request("GET", clients_of("nope"), admin_), 400, "invalid_input",
               "invalid team id");
  // Listing an unknown team gives an empty page with 200, whereas creating a client in one gives
  // 404.
  auto unknown = app_.request("GET", clients_of("9b2f4c1e-0000-4000-8000-000000000001"), admin_);
  ASSERT_EQ(unknown.status, 200) << unknown.body;
  EXPECT_EQ(unknown.json()["meta"]["total"], 0);
  EXPECT_TRUE(unknown.json()["items"].empty());
}

TEST_F(SystemClientsTest, ReadingAnswersOneClientWithoutTokens) {
  const auto created = add_client(team_, "ci-bot");
  const std::string id = id_of(created);

  auto reply = app_.request("GET", "/api/v1/system-clients/" + id, admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Reading must give the very object that creation answered; the token has not been used in
  // between, so the last use is still null.
  EXPECT_EQ(reply.json(), created["systemClient"]);
  // The ordered variant keeps the keys as sent; the plain json type would sort them and hide a
  // change of order.
  const auto ordered = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (const auto& [key, _] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "teamId", "name", "description", "enabled",
                                            "expiresAt", "createdAt", "updatedAt", "lastUsedAt"}));

  // Upper-case ids name the same client and are answered in lower case.
  std::string upper = id;
  // The cast to unsigned char comes first because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto by_upper = app_.request("GET", "/api/v1/system-clients/" + upper, admin_);
  ASSERT_EQ(by_upper.status, 200) << by_upper.body;
  EXPECT_EQ(by_upper.json()["id"], id);

  const std::string missing = "9b2f4c1e-0000-4000-8000-000000000002";
  expect_error(app_.request("GET", "/api/v1/system-clients/" + missing, admin_), 404, "not_found",
               "Record not found for id " + missing);
  expect_error(app_.request("GET", "/api/v1/system-clients/abc", admin_), 400, "invalid_input",
               "invalid system client id");
}

// --- update ------------------------------------------------------------------------------------

TEST_F(SystemClientsTest, UpdateChangesThePresentFieldsAndRecordsWhatChanged) {
  const std::string id = id_of(add_client(team_, "ci-bot"));
  app_.execute("UPDATE system_clients SET updated_at = now() - interval '1 day' WHERE id = '" + id +
               "'");
  // Reads the newest update record each time it is called, so it must be called after the patch it
  // is meant to describe. The id settles the order of records with equal times.
  const auto last_activity = [&] {
    return json::parse(
        value("SELECT metadata::text FROM activity_log WHERE activity_type = "
              "'system_client_updated' ORDER BY created_at DESC, id LIMIT 1"));
  };

  const std::string expires = at_offset(hours(24 * 90));
  // Changes every updatable field at once and adds an unknown key, which must be ignored rather
  // than refused.
  auto reply = patch(id, {{"name", "  deployer  "},
                          {"description", ""},
                          {"enabled", false},
                          {"expiresAt", expires},
                          {"unknown", 1}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["name"], "deployer");
  EXPECT_EQ(reply.json()["description"], "");
  EXPECT_EQ(reply.json()["enabled"], false);
  EXPECT_EQ(parse_rfc3339(reply.json()["expiresAt"].get<std::string>()), parse_rfc3339(expires));
  auto metadata = last_activity();
  // The record lists its own field names in sorted order, so the request's expiresAt appears as
  // expires_at. The previous name is recorded because the name really changed.
  EXPECT_EQ(metadata["changed_fields"],
            json::array({"description", "enabled", "expires_at", "name"}));
  EXPECT_EQ(metadata["previous_name"], "ci-bot");
  EXPECT_EQ(metadata["enabled"], false);
  EXPECT_EQ(metadata["system_client_name"], "deployer");
  EXPECT_EQ(value("SELECT description FROM activity_log WHERE activity_type = "
                  "'system_client_updated'"),
            "Updated system client 'deployer'");

  // Null and absent leave fields alone; the same name is no change.
  reply = patch(id, {{"name", "deployer"}, {"description", nullptr}, {"expiresAt", nullptr}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["description"], "");
  metadata = last_activity();
  EXPECT_EQ(metadata["changed_fields"], json::array());
  EXPECT_FALSE(metadata.contains("previous_name"));

  const std::string updated_before =
      value("SELECT updated_at::text FROM system_clients WHERE id = '" + id + "'");
  // An empty patch is a valid request: it changes no field, yet it moves updated_at and writes a
  // record.
  reply = patch(id, json::object());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(last_activity()["changed_fields"], json::array());
  EXPECT_EQ(last_activity()["enabled"], false);
  EXPECT_NE(value("SELECT updated_at::text FROM system_clients WHERE id = '" + id + "'"),
            updated_before);
  // Three patches, three records, although two of them list no changed field.
  EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE activity_type = "
                  "'system_client_updated'"),
            3);

  // Names compare with letter case; a 100-character multi-byte name fits.
  EXPECT_EQ(patch(id, {{"name", "DEPLOYER"}}).status, 200);
  EXPECT_EQ(patch(id, {{"name", repeat("\xc3\xa9", 100)}}).status, 200);
  EXPECT_EQ(patch(id, {{"description", repeat("d", 500)}}).status, 200);
}

// Each row names its own client id, because some refusals depend on the id and others must come
// before it is looked up.
TEST_F(SystemClientsTest, UpdateRefusalsChangeNothing) {
  const std::string id = id_of(add_client(team_, "ci-bot"));
  add_client(team_, "taken");
  const std::string missing = "9b2f4c1e-0000-4000-8000-000000000003";
  struct Row {
    std::string name;
    std::string id;
    json body;
    unsigned status;
    std::string error;
    std::string message;
  };
  // Two rows fix the order of checks. With a short name and a past expiry together, the name is
  // reported; with a past expiry on a missing client, the answer is 400 and not 404, so the values
  // are judged before the client is looked up.
  const std::vector<Row> rows = {
      {"short name",
       id,
       {{"name", " ab "}},
       400,
       "invalid_input",
       "System client name must be between 3 and 100 characters"},
      {"long name",
       id,
       {{"name", repeat("n", 101)}},
       400,
       "invalid_input",
       "System client name must be between 3 and 100 characters"},
      {"long description",
       id,
       {{"description", repeat("d", 501)}},
       400,
       "invalid_input",
       "System client description must be 500 characters or fewer"},
      {"name checked before expiry",
       id,
       {{"name", "ab"}, {"expiresAt", at_offset(-seconds(5))}},
       400,
       "invalid_input",
       "System client name must be between 3 and 100 characters"},
      {"past expiry",
       id,
       {{"expiresAt", at_offset(-seconds(1))}},
       400,
       "invalid_input",
       "System client expiry must be in the future"},
      {"past expiry of a missing client",
       missing,
       {{"expiresAt", at_offset(-seconds(1))}},
       400,
       "invalid_input",
       "System client expiry must be in the future"},
      {"missing client",
       missing,
       {{"enabled", false}},
       404,
       "not_found",
       "Record not found for id " + missing},
      {"name taken", id, {{"name", " taken "}}, 409, "conflict", "system client"},
      {"malformed id",
       "abc",
       {{"enabled", false}},
       400,
       "invalid_input",
       "invalid system client id"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expect_error(patch(row.id, row.body), row.status, row.error, row.message);
  }
  EXPECT_EQ(patch(id, {{"enabled", "no"}}).status, 400);
  // Joining with || casts the boolean to "true", unlike concat_ws, which prints "t".
  EXPECT_EQ(value("SELECT name || '|' || enabled FROM system_clients WHERE id = '" + id + "'"),
            "ci-bot|true");
  EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE activity_type = "
                  "'system_client_updated'"),
            0);
}

// --- token endpoints ----------------------------------------------------------------------------

TEST_F(SystemClientsTest, IssuingAddsATokenWithDefaultsOrTheRequestedValues) {
  const auto created = add_client(team_, "ci-bot");
  const std::string id = id_of(created);

  // The empty body leaves everything to defaults: the fallback name, the default scopes and the
  // client's own expiry.
  auto reply = issue(id);
  ASSERT_EQ(reply.status, 201) << reply.body;
  const json plain = reply.json();
  EXPECT_EQ(plain["tokenMeta"]["name"], "default");
  EXPECT_EQ(plain["tokenMeta"]["scopes"], kDefaultScopesSorted);
  EXPECT_EQ(plain["tokenMeta"]["expiresAt"], created["systemClient"]["expiresAt"]);
  EXPECT_EQ(plain["systemClient"]["id"], id);
  EXPECT_NE(plain["token"], created["token"]);

  // A token may outlive its client's expiry.
  const std::string later = at_offset(hours(24 * 365));
  reply = issue(id, {{"name", " ci "}, {"scopes", {"edge:snapshot"}}, {"expiresAt", later}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  const json custom = reply.json();
  EXPECT_EQ(custom["tokenMeta"]["name"], "ci");
  EXPECT_EQ(custom["tokenMeta"]["scopes"], json::array({"edge:snapshot"}));
  EXPECT_EQ(parse_rfc3339(custom["tokenMeta"]["expiresAt"].get<std::string>()),
            parse_rfc3339(later));

  // Selecting by token name singles out the second issue, since the first one is called "default".
  const json metadata =
      json::parse(value("SELECT metadata::text FROM activity_log WHERE activity_type = "
                        "'system_client_token_created' AND metadata ->> 'token_name' = 'ci'"));
  EXPECT_EQ(metadata["token_id"], custom["tokenMeta"]["id"]);
  EXPECT_EQ(metadata["scopes"], json::array({"edge:snapshot"}));
  // Numeric offset in the record.
  EXPECT_TRUE(metadata["expires_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(value("SELECT description FROM activity_log WHERE activity_type = "
                  "'system_client_token_created' AND metadata ->> 'token_name' = 'ci'"),
            "Issued token 'ci' for system client 'ci-bot'");

  // Every token is listed, newest first, without its text.
  const json listed = tokens(id);
  // Three tokens: one from the creation and two issued here. The newest stands first, so the
  // creation's token is at index 2.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], custom["tokenMeta"]["id"]);
  EXPECT_EQ(listed[2]["id"], created["tokenMeta"]["id"]);
  for (const auto& item : listed) {
    EXPECT_FALSE(item.contains("token"));
    EXPECT_FALSE(item.contains("tokenHash"));
  }
}

TEST_F(SystemClientsTest, IssuingRefusals) {
  const std::string id = id_of(add_client(team_, "ci-bot"));
  const std::string missing = "9b2f4c1e-0000-4000-8000-000000000004";

  expect_error(issue(id, {{"expiresAt", at_offset(-seconds(1))}}), 400, "invalid_input",
               "System client expiry must be in the future");
  expect_error(issue(id, {{"scopes", {"root"}}}), 400, "invalid_input",
               "Unsupported system client scope: root");
  expect_error(issue(missing), 404, "not_found", "Record not found for id " + missing);
  expect_error(issue("abc"), 400, "invalid_input", "invalid system client id");
  // The body is required here (an empty object is enough).
  EXPECT_EQ(app_.request("POST", "/api/v1/system-clients/" + id + "/tokens", admin_).status, 400);
  EXPECT_EQ(issue(id, {{"name", 5}}).status, 400);

  // A client whose own expiry has passed gets no token that inherits it; a disabled one none.
  app_.execute("UPDATE system_clients SET expires_at = now() - interval '1 second' WHERE id = '" +
               id + "'");
  // The request names no expiry, so the client's past one would be inherited and is refused.
  expect_error(issue(id), 400, "invalid_input", "System client expiry must be in the future");
  // The same client still gets a token when the request brings its own future expiry: what is
  // judged is the expiry the token would have, not the client's.
  EXPECT_EQ(issue(id, {{"expiresAt", at_offset(hours(1))}}).status, 201);
  app_.execute("UPDATE system_clients SET enabled = FALSE WHERE id = '" + id + "'");
  // The expiry is again in the future, so the disabled flag is the only possible cause of this
  // refusal.
  expect_error(issue(id, {{"expiresAt", at_offset(hours(1))}}), 400, "invalid_input",
               "Cannot generate token for disabled system client");

  // One token from the creation and one from the single accepted issue; the refusals added none.
  EXPECT_EQ(
      count("SELECT count(*) FROM system_client_tokens WHERE system_client_id = '" + id + "'"), 2);
}

TEST_F(SystemClientsTest, ListingTokensOfMissingOrMalformedClients) {
  const std::string missing = "9b2f4c1e-0000-4000-8000-000000000005";
  expect_error(app_.request("GET", "/api/v1/system-clients/" + missing + "/tokens", admin_), 404,
               "not_found", "Record not found for id " + missing);
  expect_error(app_.request("GET", "/api/v1/system-clients/x/tokens", admin_), 400, "invalid_input",
               "invalid system client id");

  // A client without tokens answers an empty list, which must stay distinct from the 404 for a
  // missing client.
  const std::string id = id_of(add_client(team_, "ci-bot"));
  app_.execute("DELETE FROM system_client_tokens WHERE system_client_id = '" + id + "'");
  EXPECT_TRUE(tokens(id).empty());
}

TEST_F(SystemClientsTest, RegenerationRevokesEveryLiveTokenAndIssuesOne) {
  const auto created = add_client(team_, "ci-bot");
  const std::string id = id_of(created);
  ASSERT_EQ(issue(id).status, 201);
  // Sets up four tokens in all: the creation's, one plain, one about to be revoked and one about
  // to expire.
  const std::string revoked_id = issue(id).json()["tokenMeta"]["id"];
  const std::string expired_id = issue(id).json()["tokenMeta"]["id"];
  ASSERT_EQ(revoke(revoked_id).status, 204);
  // Kept so that the later check can show regeneration does not overwrite an earlier revocation
  // time.
  const std::string first_revoked_at =
      value("SELECT revoked_at::text FROM system_client_tokens WHERE id = '" + revoked_id + "'");
  // The expiry is set directly in the database because the endpoint refuses to issue a token that
  // has already expired.
  app_.execute(
      "UPDATE system_client_tokens SET expires_at = now() - interval '1 minute' "
      "WHERE id = '" +
      expired_id + "'");

  auto reply = regenerate(id, json{{"name", "rotated"}, {"scopes", {"evaluate"}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json body = reply.json();
  EXPECT_EQ(body["tokenMeta"]["name"], "rotated");
  EXPECT_EQ(body["tokenMeta"]["scopes"], json::array({"evaluate"}));

  // Joins the ids of all live tokens, so a second survivor would appear after a comma and fail the
  // comparison.
  EXPECT_EQ(value("SELECT string_agg(id::text, ',') FROM system_client_tokens "
                  "WHERE system_client_id = '" +
                  id + "' AND NOT is_revoked"),
            body["tokenMeta"]["id"].get<std::string>());
  EXPECT_EQ(
      value("SELECT revoked_at::text FROM system_client_tokens WHERE id = '" + revoked_id + "'"),
      first_revoked_at);
  const json metadata =
      json::parse(value("SELECT metadata::text FROM activity_log WHERE activity_type = "
                        "'system_client_token_regenerated'"));
  // Three of the four older tokens were not yet revoked: the creation's, the plain one and the
  // expired one. Expiry alone does not count as revoked, and the token revoked earlier is not
  // counted again.
  EXPECT_EQ(metadata["revoked_tokens"], 3);
  EXPECT_EQ(metadata["token_id"], body["tokenMeta"]["id"]);
  EXPECT_EQ(value("SELECT description FROM activity_log WHERE activity_type = "
                  "'system_client_token_regenerated'"),
            "Regenerated the token of system client 'ci-bot'");

  // The old token no longer passes the guard; the new one does.
  const std::string own = "/api/v1/teams/" + team_ + "/environments";
  EXPECT_EQ(status_with(created["token"], "GET", own), 401u);
  // The new token carries only the evaluate scope, so it may still be refused for this path.
  // Anything other than 401 shows that the token itself was accepted.
  EXPECT_NE(status_with(body["token"], "GET", own), 401u);
}

TEST_F(SystemClientsTest, RegenerationTakesAnUnreadableBodyAsNone) {
  const std::string id = id_of(add_client(team_, "ci-bot"));
  // Goes through the plain client to send a content type and text that are not JSON. The endpoint
  // treats this like no body and uses the defaults, whereas issuing answers 400 for a body it
  // cannot read.
  auto reply = app_.client().request(
      "POST", "/api/v1/system-clients/" + id + "/regenerate-token",
      {{"Authorization", "Bearer " + admin_}, {"Content-Type", "text/plain"}}, "not json");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["tokenMeta"]["name"], "default");
  EXPECT_EQ(reply.json()["tokenMeta"]["scopes"], kDefaultScopesSorted);

  reply = regenerate(id);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["tokenMeta"]["name"], "default");
  EXPECT_EQ(reply.json()["tokenMeta"]["expiresAt"], reply.json()["systemClient"]["expiresAt"]);
}

// Regeneration must check everything before it revokes anything; otherwise a refused request would
// cut off every user of the old tokens.
TEST_F(SystemClientsTest, RefusedRegenerationLeavesEveryTokenLive) {
  const std::string id = id_of(add_client(team_, "ci-bot"));
  ASSERT_EQ(issue(id).status, 201);

  expect_error(regenerate(id, json{{"scopes", {"nope"}}}), 400, "invalid_input",
               "Unsupported system client scope: nope");
  ASSERT_EQ(patch(id, {{"enabled", false}}).status, 200);
  expect_error(regenerate(id), 400, "invalid_input",
               "Cannot generate token for disabled system client");
  const std::string missing = "9b2f4c1e-0000-4000-8000-000000000006";
  expect_error(regenerate(missing), 404, "not_found", "Record not found for id " + missing);

  // The creation's token and the issued one. The count covers both refusals on the existing
  // client, a bad scope and a disabled client.
  EXPECT_EQ(count("SELECT count(*) FROM system_client_tokens WHERE NOT is_revoked"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE activity_type = "
                  "'system_client_token_regenerated'"),
            0);
}

// Revoking is repeatable: the second call succeeds but changes neither the time nor the activity
// log. A missing token and a malformed id are told apart by 404 and 400.
TEST_F(SystemClientsTest, RevocationIsFinalAndAnUnknownTokenIsNotFound) {
  const auto created = add_client(team_, "ci-bot");
  const std::string token_id = created["tokenMeta"]["id"];

  auto reply = revoke(token_id);
  EXPECT_EQ(reply.status, 204) << reply.body;
  EXPECT_TRUE(reply.body.empty());
  const std::string revoked_at =
      value("SELECT revoked_at::text FROM system_client_tokens WHERE id = '" + token_id + "'");
  // Guards the later comparison of times, which would also hold if both reads found no value.
  EXPECT_NE(revoked_at, "<null>");

  // Once more: nothing left to do, still 204, and no second record.
  EXPECT_EQ(revoke(token_id).status, 204);
  EXPECT_EQ(
      value("SELECT revoked_at::text FROM system_client_tokens WHERE id = '" + token_id + "'"),
      revoked_at);
  EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE activity_type = "
                  "'system_client_token_revoked'"),
            1);
  EXPECT_EQ(value("SELECT description FROM activity_log WHERE activity_type = "
                  "'system_client_token_revoked'"),
            "Revoked token 'default' of system client 'ci-bot'");

  // A revoked token stays in the listing, marked as revoked with its time, rather than
  // disappearing.
  const json listed = tokens(id_of(created));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["isRevoked"], true);
  EXPECT_FALSE(listed[0]["revokedAt"].is_null());

  const std::string missing = "9b2f4c1e-0000-4000-8000-000000000007";
  expect_error(revoke(missing), 404, "not_found", "Record not found for id " + missing);
  expect_error(revoke("abc"), 400, "invalid_input", "invalid system client token id");
  EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE activity_type = "
                  "'system_client_token_revoked'"),
            1);

  EXPECT_EQ(status_with(created["token"], "GET", "/api/v1/teams/" + team_ + "/environments"), 401u);
}

// --- what an issued token may do -----------------------------------------------------------------

TEST_F(SystemClientsTest, IssuedTokensPassTheGuardWithExactlyTheirScopesAndTeam) {
  // Two tokens of the same team with one scope each, so every refusal below can be traced to
  // either the scope or the team.
  const std::string reader = add_client(team_, "reader", {{"scopes", {"admin:read"}}})["token"];
  const std::string evaluator = add_client(team_, "evaluator", {{"scopes", {"evaluate"}}})["token"];
  const std::string in_team = "/api/v1/teams/" + team_ + "/environments";
  const std::string other = "/api/v1/teams/" + other_team_ + "/environments";
  // Sends the request again to read the refusal's message, because the status helper keeps only
  // the number.
  const auto guard_body = [&](const std::string& token, std::string_view method,
                              const std::string& target) {
    return app_.request(method, target, token).json();
  };

  // Past the guard: whatever the router then answers, it is neither 401 nor 403.
  const unsigned allowed = status_with(reader, "GET", in_team);
  EXPECT_NE(allowed, 401u);
  EXPECT_NE(allowed, 403u);
  EXPECT_NE(status_with(evaluator, "POST", "/api/v1/evaluate"), 403u);

  // Outside the scopes.
  EXPECT_EQ(status_with(evaluator, "GET", "/api/v1/teams/" + team_), 403u);
  EXPECT_EQ(guard_body(evaluator, "GET", "/api/v1/teams/" + team_)["message"],
            "System client token scope does not allow this operation");
  EXPECT_EQ(status_with(reader, "POST", "/api/v1/evaluate"), 403u);
  // Reading does not include writing: the path belongs to the token's own team, so the method is
  // what exceeds the scope.
  EXPECT_EQ(status_with(reader, "POST", "/api/v1/teams/" + team_ + "/features"), 403u);

  // Another team's resources.
  EXPECT_EQ(status_with(reader, "GET", other), 403u);
  EXPECT_EQ(guard_body(reader, "GET", other)["message"],
            "System client token is not allowed for this resource");

  // No managing of system clients with a system-client token, not even of its own team.
  EXPECT_EQ(status_with(reader, "GET", clients_of(team_)), 403u);
  // The body would be valid for an admin, so the 403 comes from the kind of token and not from a
  // value check.
  EXPECT_EQ(app_.request("POST", clients_of(team_), reader,
                         json{{"name", "sneaky"}, {"expiresAt", at_offset(hours(1))}})
                .status,
            403u);

  // The guard noted the uses.
  EXPECT_EQ(value("SELECT (last_used_at IS NOT NULL)::text FROM system_clients WHERE name = "
                  "'reader'"),
            "true");
}

TEST_F(SystemClientsTest, DisablingRefusesTheTokensUntilEnabledAgain) {
  const auto created = add_client(team_, "ci-bot", {{"scopes", {"admin:read"}}});
  const std::string id = id_of(created);
  const std::string token = created["token"];
  const std::string in_team = "/api/v1/teams/" + team_ + "/environments";

  ASSERT_EQ(patch(id, {{"enabled", false}}).status, 200);
  // Disabling leaves the tokens unrevoked; the 401 that follows comes from the state of the
  // client. That is why enabling it again brings the same token back without a new issue.
  EXPECT_EQ(count("SELECT count(*) FROM system_client_tokens WHERE is_revoked"), 0);
  EXPECT_EQ(status_with(token, "GET", in_team), 401u);

  ASSERT_EQ(patch(id, {{"enabled", true}}).status, 200);
  EXPECT_NE(status_with(token, "GET", in_team), 401u);
}

TEST_F(SystemClientsTest, TeamAdminsManageTheirOwnTeamOnly) {
  // A new user gets the role and the team membership by direct inserts. The role is addressed by a
  // fixed id and must already exist in the database.
  const auto person = app_.create_user("lead", "lead-password-1");
  app_.execute("INSERT INTO user_roles (user_id, role_id) VALUES ('" + person.id.to_string() +
               "', '00000000-0000-0000-0000-000000000003')");
  app_.execute("INSERT INTO user_teams (user_id, team_id) VALUES ('" + person.id.to_string() +
               "', '" + team_ + "')");
  // Signing in comes after both inserts, so that the role and membership are in place when the
  // token is made.
  const std::string lead = app_.token("lead", "lead-password-1");
  const json body = {{"name", "lead-bot"}, {"expiresAt", at_offset(hours(1))}};

  auto own = app_.request("POST", clients_of(team_), lead, body);
  ASSERT_EQ(own.status, 201) << own.body;
  // The record names the person who made the request, not the fixture's admin.
  EXPECT_EQ(value("SELECT actor_name FROM activity_log WHERE activity_type = "
                  "'system_client_created'"),
            "lead");
  // The body is the one just accepted, and names are unique per team only, so nothing but the team
  // can cause this refusal.
  EXPECT_EQ(app_.request("POST", clients_of(other_team_), lead, body).status, 403u);

  app_.create_user("plain", "plain-password-1");
  const std::string plain = app_.token("plain", "plain-password-1");
  // A signed-in user with neither role nor membership may not even list the clients.
  EXPECT_EQ(app_.request("GET", clients_of(team_), plain).status, 403u);
}

// --- the shadow user -----------------------------------------------------------------------------

TEST_F(SystemClientsTest, TheShadowUserCannotSignInWithAPassword) {
  // The shadow user's row is enabled and its username can be derived from the client id, so
  // neither of these keeps a password login out.
  const std::string id = id_of(add_client(team_, "ci-bot"));
  const std::string username = "system_client_" + id;

  auto reply = app_.login_reply(username, "MGMDSS_TNMVJM_CW_DRZCY");
  EXPECT_EQ(reply.status, 401u) << reply.body;

  // Not even when somebody has given the row a real password hash.
  const auto hash = crypto::hash_password("known-password-1");
  // Asserted because the hash is dereferenced in the next statement.
  ASSERT_TRUE(hash.has_value());
  app_.execute("UPDATE users SET password_hash = '" + *hash + "' WHERE id = '" + id + "'");
  reply = app_.login_reply(username, "known-password-1");
  EXPECT_EQ(reply.status, 401u) << reply.body;
  // The right password and a wrong one must give the same message, so the answer does not reveal
  // that the password matched.
  EXPECT_EQ(reply.json()["message"], app_.login_reply(username, "wrong").json()["message"]);
}

}  // namespace
}  // namespace quorvel::testing::system_clients_test
