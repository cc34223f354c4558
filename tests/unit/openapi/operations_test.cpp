/*
 * Holds the API description to the code that serves it. The route table and the operation entries
 * are compared as sets, the access class of an entry is checked against what the middleware guards
 * answer for a sample request, and the security rewriting is run on small hand-made operations.
 * The later tests read the finished document: the order of its members, its response bodies and,
 * at the end, its exact bytes against a golden file. The operation count is written down in two
 * tests, so adding an operation means changing both as well as the golden file.
 */
#include "openapi/operation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "middleware/admin_guard.hpp"
#include "middleware/public_paths.hpp"
#include "middleware/sdk_key_guard.hpp"
#include "openapi/document.hpp"
#include "rest/delivery/ofrep.hpp"
#include "rest/routes.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::openapi::operations_test {
namespace {

using Json = nlohmann::ordered_json;

// (method, document path, operation name)
using Entry = std::tuple<std::string, std::string, std::string>;

// Routes the document leaves out on purpose: the document itself, the dashboard stream, and two
// flag operations that are served but not described.
const std::set<std::pair<std::string, std::string>> kUndocumented = {
    {"GET", "/api/v1/openapi.json"},
    {"GET", "/api/v1/ws"},
    {"POST", "/api/v1/teams/{team_id}/features/bulk-actions"},
    {"GET", "/api/v1/features/{id}/dependency-impact"},
};

// "{name:regex}" written as "{name}", as the document names path parameters.
std::string document_path(std::string_view pattern) {
  // The view is eaten from the front, one parameter a turn. For
  // "/api/v1/teams/{team_id:[^/]+}/nowhere" the first turn writes "/api/v1/teams/{team_id}" and
  // leaves "/nowhere", which the second turn copies as it stands.
  std::string out;
  while (!pattern.empty()) {
    const auto open = pattern.find('{');
    // `close` is npos both when no brace opens and when an open one has no end, so a single test
    // below covers the two cases. A parameter ends at the first closing brace, hence its regex
    // must not contain one.
    const auto close = open == std::string_view::npos ? open : pattern.find('}', open);
    if (close == std::string_view::npos) {
      out.append(pattern);
      break;
    }
    auto name = pattern.substr(open + 1, close - open - 1);
    // Without a colon `find` gives npos and `substr` keeps the whole name, so "{id}" comes out
    // unchanged.
    name = name.substr(0, name.find(':'));
    out.append(pattern.substr(0, open)).append("{").append(name).append("}");
    pattern.remove_prefix(close + 1);
  }
  return out;
}

// The two directions of a comparison. Both lists come out sorted by method, path and name, which
// lets a test compare them with a literal list.
struct Disagreement {
  std::vector<Entry> routes_without_entry;
  std::vector<Entry> entries_without_route;
};

// Compares whole triples, not just method and path: a route served under another operation name
// turns up in both lists, once with each name.
Disagreement compare(const std::vector<http::Route>& routes, std::span<const Operation> entries) {
  // `set_difference` needs both inputs sorted by the same order, which the sets provide. They also
  // drop repeated triples, so duplicates among the entries are left to the uniqueness test below.
  std::set<Entry> routed;
  for (const auto& route : routes) {
    const auto path = document_path(route.pattern);
    // The lookup uses the converted path, so `kUndocumented` must spell parameters as "{id}",
    // without a regex. Skipping happens on the route side only: an entry written for one of these
    // routes is reported as having no route.
    if (kUndocumented.contains({route.method, path})) continue;
    routed.emplace(route.method, path, route.operation);
  }
  std::set<Entry> declared;
  for (const auto& entry : entries) {
    declared.emplace(entry.method, entry.path, entry.operation_id);
  }
  Disagreement out;
  std::ranges::set_difference(routed, declared, std::back_inserter(out.routes_without_entry));
  std::ranges::set_difference(declared, routed, std::back_inserter(out.entries_without_route));
  return out;
}

// One line per entry, for the failure messages; an empty list gives an empty string.
std::string listed(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& [method, path, name] : entries) out += method + " " + path + " " + name + "\n";
  return out;
}

TEST(OpenApiOperationsTest, TheRouteTableAndTheEntriesAgreeBothWays) {
  const auto disagreement = compare(rest::documented_routes(), operations());
  EXPECT_TRUE(disagreement.routes_without_entry.empty())
      << "routes without an entry:\n" << listed(disagreement.routes_without_entry);
  EXPECT_TRUE(disagreement.entries_without_route.empty())
      << "entries without a route:\n" << listed(disagreement.entries_without_route);
}

// `api_routes()` alone does not stand for the whole table here: without these, entries under
// /ofrep/v1/ would be reported as having no route and spoil the exact lists expected below.
void append_ofrep(std::vector<http::Route>& routes) {
  for (auto& route : rest::ofrep_routes()) routes.push_back(std::move(route));
}

// Shows that `compare` really reports something, since the test above would also pass if it
// returned empty lists whatever it was given.
TEST(OpenApiOperationsTest, ARouteWithoutItsEntryOrUnderAnotherNameIsReported) {
  auto routes = rest::api_routes();
  // The pattern carries a regex on purpose: the expected entry below has plain "{team_id}", so the
  // conversion is exercised as well.
  routes.push_back(http::Route{.method = "GET", .pattern = "/api/v1/teams/{team_id:[^/]+}/nowhere",
                               .operation = "list_nowhere"});
  // A documented path served under another operation name disagrees both ways.
  for (auto& route : routes) {
    if (route.method == "GET" && route.pattern == "/api/v1/health") route.operation = "ping";
  }
  append_ofrep(routes);
  const auto disagreement = compare(routes, operations());
  // The order follows from the sorted triples: both methods are GET, and "/api/v1/health" sorts
  // before "/api/v1/teams/".
  EXPECT_EQ(disagreement.routes_without_entry,
            (std::vector<Entry>{{"GET", "/api/v1/health", "ping"},
                                {"GET", "/api/v1/teams/{team_id}/nowhere", "list_nowhere"}}));
  // Only the old name of the health route is left over on this side; the invented route never had
  // an entry.
  EXPECT_EQ(disagreement.entries_without_route,
            (std::vector<Entry>{{"GET", "/api/v1/health", "health"}}));
}

TEST(OpenApiOperationsTest, EachEntryIsOneMethodAndPathWithAUniqueName) {
  std::set<std::pair<std::string, std::string>> routes;
  std::set<std::string> names;
  for (const auto& entry : operations()) {
    // `emplace` reports false in `second` when the pair is already there, so a repeated method and
    // path fails on its second appearance.
    EXPECT_TRUE(routes.emplace(entry.method, entry.path).second) << entry.method << " " << entry.path;
    EXPECT_TRUE(names.insert(entry.operation_id).second) << entry.operation_id;
    EXPECT_FALSE(entry.tag.empty()) << entry.operation_id;
    EXPECT_TRUE(entry.path.starts_with("/api/v1/") || entry.path.starts_with("/ofrep/v1/"))
        << entry.path;
  }
  // The served document is held to the same count further down; change both together.
  EXPECT_EQ(operations().size(), 215u);
}

// A request path the router would match for a document path: ids as UUIDs, slugs as slugs.
std::string sample_path(std::string_view path) {
  // For example "/api/v1/auth/sso/{slug}/callback" becomes "/api/v1/auth/sso/acme/callback". The
  // guards are asked about request paths, so a placeholder in braces would not do.
  std::string out;
  while (!path.empty()) {
    const auto open = path.find('{');
    if (open == std::string_view::npos) {
      out.append(path);
      break;
    }
    // Unlike in `document_path`, the end is not tested: the loop relies on each opening brace
    // having its closing one in order to move forward.
    const auto close = path.find('}', open);
    const auto name = path.substr(open + 1, close - open - 1);
    out.append(path.substr(0, open));
    out.append(name == "slug" ? "acme" : "3f2b8c1e-6d4a-4f7b-9a2e-1c5d8e9f0a1b");
    path.remove_prefix(close + 1);
  }
  return out;
}

TEST(OpenApiOperationsTest, EachEntryTakesTheCredentialsTheGuardsAsk) {
  for (const auto& entry : operations()) {
    SCOPED_TRACE(entry.method + " " + entry.path);
    const auto path = sample_path(entry.path);
    // Bearer is the default, so an entry that no branch below claims must ask for an access token.
    // The first match decides: SCIM by its path prefix, then the SDK key paths, and only then the
    // public ones.
    Access expected = Access::kBearer;
    if (entry.path.starts_with("/api/v1/scim/v2/")) {
      expected = Access::kScim;
    } else if (middleware::is_remote_evaluation_path(path)) {
      expected = Access::kSdkKey;
    } else if (middleware::is_public_request(entry.method, path, false) ||
               // The first administrator is created before anyone can hold a token.
               (entry.method == "POST" && entry.path == "/api/v1/admins")) {
      expected = Access::kPublic;
    }
    EXPECT_EQ(entry.access, expected);
  }
}

// The document's list of what passes before the first administrator and the guard's own rule
// name the same operations.
TEST(OpenApiOperationsTest, TheOperationsBeforeTheFirstAdministratorAreTheGuardsBothWays) {
  // Collects by asking the guard about each entry, so an operation that the guard lets through but
  // the document's list omits shows up as a difference too.
  std::set<std::string> passing;
  for (const auto& entry : operations()) {
    if (middleware::is_bootstrap_request(entry.method, sample_path(entry.path), false)) {
      passing.insert(entry.operation_id);
    }
  }
  // Begin and end come from two separate calls, which form one range only while
  // `bootstrap_operations()` returns a reference or a view of the same storage, not a fresh
  // container.
  const std::set<std::string> listed(bootstrap_operations().begin(), bootstrap_operations().end());
  EXPECT_EQ(passing, listed);
}

// Builds the smallest operation that `apply_security` is tried on. Empty parameters leave the
// member out instead of adding an empty array, and a null `security` leaves that out as well.
// `ordered_json` keeps insertion order, so the order of these statements is the order of the
// members.
Json operation_with(std::vector<Json> parameters, Json security = nullptr) {
  Json operation{{"tags", Json::array({"T"})}, {"operationId", "op"}};
  if (!parameters.empty()) operation["parameters"] = parameters;
  operation["responses"] = {{"200", {{"description", "ok"}}}};
  if (!security.is_null()) operation["security"] = security;
  return operation;
}

Json header(std::string name) {
  return {{"name", name}, {"in", "header"}, {"required", true}, {"schema", {{"type", "string"}}}};
}
// Differs from `header` in its place and in being optional, which lets a case show that the name
// Authorization alone does not make a parameter the token header.
Json query(std::string name) {
  return {{"name", name}, {"in", "query"}, {"required", false}, {"schema", {{"type", "string"}}}};
}

// Compared as a whole with what the code adds. Objects in `ordered_json` are equal only when their
// members come in the same order, so the order here matters too.
const Json kAuthorization = {{"name", "Authorization"},
                             {"in", "header"},
                             {"description", "Bearer access token. Format: Bearer <token>"},
                             {"required", true},
                             {"schema", {{"type", "string"}}}};

// `operation` is the input; `security` and `parameters` are what it must hold afterwards.
struct SecurityCase {
  std::string name;
  Access access;
  Json operation;
  Json security;
  std::vector<Json> parameters;  // empty: no "parameters" member
};

TEST(OpenApiSecurityTest, EachClassSetsItsRequirementAndTheAuthorizationHeader) {
  // A requirement is an array of alternatives, any one of which is enough: a single scheme here,
  // two for the SDK key, and an empty array for an operation that needs no credentials.
  const Json bearer = Json::array({Json{{"bearer_auth", Json::array()}}});
  const Json scim_token = Json::array({Json{{"scim_token", Json::array()}}});
  const SecurityCase cases[] = {
      {"bearer without parameters gets the header as its only one", Access::kBearer,
       operation_with({}), bearer, {kAuthorization}},
      {"bearer appends the header after its own", Access::kBearer,
       operation_with({query("name")}), bearer, {query("name"), kAuthorization}},
      {"a header named authorization in lower case counts", Access::kBearer,
       operation_with({header("authorization")}), bearer, {header("authorization")}},
      {"so does AUTHORIZATION", Access::kBearer, operation_with({header("AUTHORIZATION")}),
       bearer, {header("AUTHORIZATION")}},
      {"a query parameter named Authorization does not", Access::kBearer,
       operation_with({query("Authorization")}), bearer, {query("Authorization"), kAuthorization}},
      {"another requirement is replaced", Access::kBearer,
       operation_with({}, Json::array({Json{{"scim_token", Json::array()}}})), bearer,
       {kAuthorization}},
      {"public loses the header and, with nothing left, its parameters", Access::kPublic,
       operation_with({header("Authorization")}), Json::array(), {}},
      {"public keeps its other parameters in order", Access::kPublic,
       operation_with({query("code"), header("authorization"), header("X-Hub-Signature")}),
       Json::array(), {query("code"), header("X-Hub-Signature")}},
      {"public without parameters", Access::kPublic, operation_with({}, bearer), Json::array(),
       {}},
      {"scim keeps what it documents and gains nothing", Access::kScim,
       operation_with({header("Authorization"), query("filter")}), scim_token,
       {header("Authorization"), query("filter")}},
      {"scim without parameters stays without", Access::kScim, operation_with({}), scim_token,
       {}},
      // An SDK key in either of its two places; no token header is added.
      {"an SDK key takes either requirement", Access::kSdkKey,
       operation_with({header("If-None-Match")}),
       Json::array({Json{{"sdk_api_key", Json::array()}}, Json{{"sdk_bearer", Json::array()}}}),
       {header("If-None-Match")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `apply_security` changes its argument in place, so it gets a copy of the const case.
    auto operation = c.operation;
    apply_security(operation, c.access);
    EXPECT_EQ(operation["security"], c.security);
    // An empty list must take the whole member away; an empty `parameters` array would fail here.
    if (c.parameters.empty()) {
      EXPECT_FALSE(operation.contains("parameters"));
    } else {
      EXPECT_EQ(operation["parameters"], Json(c.parameters));
    }
    // The members keep the document's order, security last.
    std::vector<std::string> keys;
    for (auto it = operation.begin(); it != operation.end(); ++it) keys.push_back(it.key());
    // For a bearer operation that came without parameters, the new member has to land between
    // `operationId` and `responses`. Simply assigning it would append it after `responses` and
    // fail this check.
    std::vector<std::string> expected = {"tags", "operationId"};
    if (!c.parameters.empty()) expected.push_back("parameters");
    expected.insert(expected.end(), {"responses", "security"});
    EXPECT_EQ(keys, expected);
  }
}

// The served document's operations, keyed by "METHOD path".
std::map<std::string, Json> served_operations(const Json& document) {
  std::map<std::string, Json> out;
  for (const auto& [path, item] : document["paths"].items()) {
    for (const auto& [method, operation] : item.items()) {
      // Path items name their methods in lower case, while the keys used by the tests have them in
      // upper case, as in "GET /api/v1/health".
      std::string upper = method;
      std::ranges::transform(upper, upper.begin(), ::toupper);
      // Stores a copy, so the result stays valid after the document passed in is gone; one caller
      // below hands over a temporary.
      out[upper + " " + path] = operation;
    }
  }
  return out;
}

TEST(OpenApiSecurityTest, TheServedDocumentMarksEveryOperation) {
  const auto document = openapi_document();
  const auto served = served_operations(document);
  // Each member of a path item counts as one operation here, so anything else placed beside the
  // methods would also break this number.
  ASSERT_EQ(served.size(), 215u);
  for (const auto& [key, operation] : served) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(operation.contains("security"));
    std::vector<std::string> keys;
    for (auto it = operation.begin(); it != operation.end(); ++it) keys.push_back(it.key());
    // `back()` is fine on this list because the ASSERT above has already found a member.
    EXPECT_EQ(keys.back(), "security");
  }
  // The ten sign-in and bootstrap pairs, and the six calls that hold no access token either.
  for (const auto* key :
       {"GET /api/v1/health", "POST /api/v1/admins", "GET /api/v1/auth/status",
        "POST /api/v1/auth/login", "POST /api/v1/auth/refresh", "POST /api/v1/metrics/track",
        "POST /api/v1/auth/sso/exchange", "GET /api/v1/auth/sso/providers",
        "GET /api/v1/auth/sso/{slug}/authorize", "GET /api/v1/auth/sso/{slug}/callback",
        "POST /api/v1/auth/device/authorize", "POST /api/v1/auth/device/token",
        "POST /api/v1/auth/sso/{slug}/saml/acs", "GET /api/v1/auth/sso/{slug}/saml/metadata",
        "GET /api/v1/auth/sso/{slug}/saml/continue",
        "POST /api/v1/integrations/jira/{integration_id}/events"}) {
    SCOPED_TRACE(key);
    // `at` throws for a key that is not in the document, so a renamed path fails the test instead
    // of being passed over.
    const auto& operation = served.at(key);
    // The empty array has to be written out: without a `security` member the operation would
    // inherit the document-wide requirement, which is the bearer token.
    EXPECT_EQ(operation["security"], Json::array());
    // Several of these operations may have no parameters, and `value` then yields an empty array
    // to loop over.
    for (const auto& parameter : operation.value("parameters", Json::array())) {
      EXPECT_NE(parameter["name"], "Authorization");
    }
  }
  EXPECT_FALSE(served.at("GET /api/v1/health").contains("parameters"));
  // The Jira event keeps its own two headers.
  const auto& jira = served.at("POST /api/v1/integrations/jira/{integration_id}/events");
  // The count is an ASSERT because the lines below index into the array.
  ASSERT_EQ(jira["parameters"].size(), 3u);
  EXPECT_EQ(jira["parameters"][1]["name"], "X-Quorvel-Jira-Secret");
  EXPECT_EQ(jira["parameters"][2]["name"], "X-Hub-Signature");

  const auto& environments = served.at("GET /api/v1/teams/{team_id}/environments");
  EXPECT_EQ(environments["security"], Json::array({Json{{"bearer_auth", Json::array()}}}));
  // An added token header goes after the operation's own parameters, so it is looked for at the
  // end.
  EXPECT_EQ(environments["parameters"].back(), kAuthorization);

  const auto& scim_users = served.at("GET /api/v1/scim/v2/Users");
  EXPECT_EQ(scim_users["security"], Json::array({Json{{"scim_token", Json::array()}}}));
  // The description is the SCIM operation's own, not the text of `kAuthorization`, and the count
  // below shows that no second header was added beside it.
  EXPECT_EQ(scim_users["parameters"][0]["description"], "`Bearer <SCIM token>`");
  EXPECT_EQ(std::ranges::count_if(scim_users["parameters"],
                                  [](const Json& p) { return p["name"] == "Authorization"; }),
            1);
}

TEST(OpenApiDocumentShapeTest, TopLevelInfoPathsTagsAndSchemes) {
  const auto document = openapi_document();
  std::vector<std::string> keys;
  for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
  // The comparison covers order as well as names, since `ordered_json` iterates in insertion
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"openapi", "info", "paths", "components", "security",
                                            "tags"}));
  EXPECT_EQ(document["openapi"], "3.1.0");
  EXPECT_EQ(document["info"].dump(),
            R"({"title":"cindral-backend","description":"","version":"2.0.1"})");
  // This is the default that applies to an operation without a requirement of its own.
  EXPECT_EQ(document["security"].dump(), R"([{"bearer_auth":[]}])");

  const auto& paths = document["paths"];
  // There are fewer paths than operations, 155 against 215, because several methods can share one
  // path item.
  EXPECT_EQ(paths.size(), 155u);
  EXPECT_EQ(paths.begin().key(), "/api/v1/activity/recent");
  std::vector<std::string> path_keys;
  for (auto it = paths.begin(); it != paths.end(); ++it) path_keys.push_back(it.key());
  EXPECT_TRUE(std::ranges::is_sorted(path_keys));
  std::vector<std::string> slots;
  for (auto it = paths["/api/v1/environments/{id}"].begin();
       it != paths["/api/v1/environments/{id}"].end(); ++it) {
    slots.push_back(it.key());
  }
  // Methods keep a fixed order within a path that is not alphabetical, as "get" stands before
  // "delete"; the paths themselves are sorted.
  EXPECT_EQ(slots, (std::vector<std::string>{"get", "delete", "patch"}));

  const auto& components = document["components"];
  EXPECT_EQ(components.size(), 2u);
  // The raw strings use the delimiter x because the SCIM text contains a closing parenthesis
  // followed by a quote, which would end a plain raw literal. Adjacent literals join into one
  // string.
  EXPECT_EQ(components["securitySchemes"].dump(),
            R"x({"bearer_auth":{"type":"http","scheme":"bearer","bearerFormat":"JWT"},)x"
            R"x("sdk_api_key":{"type":"apiKey","in":"header","name":"X-API-Key",)x"
            R"x("description":"API key of an SDK client"},)x"
            R"x("sdk_bearer":{"type":"http","scheme":"bearer","bearerFormat":"SDK client API key",)x"
            R"x("description":"API key of an SDK client, sent as a bearer token"},)x"
            R"x("scim_token":{"type":"http","scheme":"bearer","bearerFormat":"SCIM token (qvscim_...)",)x"
            R"x("description":"SCIM token of an SSO provider, created by a system admin"}})x");

  const auto& tags = document["tags"];
  // An ASSERT, since `front` and `back` below need a filled array.
  ASSERT_EQ(tags.size(), 28u);
  EXPECT_EQ(tags.front().dump(), R"({"name":"System","description":"System health and metadata"})");
  EXPECT_EQ(tags.back()["name"], "Jira");
  std::set<std::string> tag_names;
  for (const auto& tag : tags) tag_names.insert(tag["name"].get<std::string>());
  for (const auto& [key, operation] : served_operations(document)) {
    // An operation has exactly one tag, and it must be in the document's list, so a new tag has to
    // be declared there too.
    ASSERT_EQ(operation["tags"].size(), 1u) << key;
    EXPECT_TRUE(tag_names.contains(operation["tags"][0].get<std::string>())) << key;
  }
}

TEST(OpenApiDocumentShapeTest, ResponsesInCodeOrderWithErrorBodiesAndNoHeaders) {
  const auto served = served_operations(openapi_document());
  const Json error_body = {{"application/json", {{"schema", {{"$ref", "#/components/schemas/ErrorResponse"}}}}}};
  // A 401 can carry either of two bodies, the redirect answer of a guard or the ordinary error,
  // hence `anyOf`.
  const Json guard_body = {
      {"application/json",
       {{"schema",
         {{"anyOf",
           Json::array({{{"$ref", "#/components/schemas/GuardRedirectResponse"}},
                        {{"$ref", "#/components/schemas/ErrorResponse"}}})}}}}}};
  for (const auto& [key, operation] : served) {
    SCOPED_TRACE(key);
    // The keys read "METHOD path", so the leading space ties the match to the start of the path.
    const bool scim = key.find(" /api/v1/scim/v2/") != std::string::npos;
    // The remote-evaluation protocol answers its failures in its own shapes.
    const bool ofrep = key.find(" /ofrep/") != std::string::npos;
    std::vector<std::string> codes;
    for (auto it = operation["responses"].begin(); it != operation["responses"].end(); ++it) {
      codes.push_back(it.key());
      const auto& response = it.value();
      EXPECT_TRUE(response.contains("description"));
      EXPECT_FALSE(response.contains("headers"));
      // The response keys must be numeric: `stoi` throws on a key such as "default".
      const int status = std::stoi(it.key());
      // A 401 may come from a guard, in its own body (beside SCIM's own); the remote-evaluation
      // protocol answers every failure in its own shapes.
      if (ofrep) {
      } else if (status == 401 &&
                 !answers_before_first_admin(operation["operationId"].get<std::string>())) {
        // Only the JSON media type is compared, because a SCIM 401 has its own media type beside
        // it. Operations that answer before the first administrator skip this branch, and their
        // 401 falls under the plain error body below.
        EXPECT_EQ(response["content"]["application/json"], guard_body["application/json"]);
      } else if (status >= 400 && response.contains("content") && !scim) {
        EXPECT_EQ(response["content"], error_body);
      }
      if (scim && response.contains("content")) {
        EXPECT_EQ(response["content"]["application/scim+json"].dump(), R"({"schema":{"type":"object"}})");
        // A SCIM 401 holds two bodies, the protocol's own and the one from the guard; other SCIM
        // answers with content hold just the first.
        EXPECT_EQ(response["content"].size(), status == 401 ? 2u : 1u);
      }
    }
    // The codes are compared as text, which for three-digit codes is the same as numeric order.
    EXPECT_TRUE(std::ranges::is_sorted(codes));
    EXPECT_FALSE(operation.contains("description"));
  }
  // Two media types of one answer keep the order they were given in.
  const auto& export_ok = served.at("GET /api/v1/audit/export")["responses"]["200"]["content"];
  // In alphabetical order a type starting with "application/" would come before "text/csv", so the
  // given order must survive until the document is built.
  EXPECT_EQ(export_ok.begin().key(), "text/csv");
  EXPECT_EQ(served.at("GET /api/v1/audit/export")["tags"], Json::array({"Audit"}));
  // A body with no required flag has none at all.
  EXPECT_FALSE(served.at("POST /api/v1/system-clients/{id}/regenerate-token")["requestBody"]
                   .contains("required"));
  EXPECT_EQ(served.at("POST /api/v1/system-clients/{id}/tokens")["requestBody"]["required"], true);
}

// Reads in binary so that line endings are not translated before the bytes are compared. A file
// that cannot be opened gives an empty string, which the caller tests for.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(OpenApiGoldenTest, TheServedBytesAreTheGoldenFileCompacted) {
  const std::string golden_path = QUORVEL_OPENAPI_GOLDEN;
  const auto document = openapi_document();
  // The golden file is the indented form with a line feed at the end, so that a change shows as a
  // diff of single lines.
  const auto indented = document.dump(2) + "\n";
  // Being set is enough, whatever the value. The file is then rewritten before it is read, so the
  // comparison below checks what was just written. The unnamed stream closes at the end of its
  // statement, and the read that follows sees the complete file.
  if (std::getenv("QUORVEL_UPDATE_OPENAPI_GOLDEN") != nullptr) {
    std::ofstream(golden_path, std::ios::binary) << indented;
  }
  const auto golden = read_file(golden_path);
  ASSERT_FALSE(golden.empty()) << golden_path << " is missing: run scripts/update-openapi-golden";
  EXPECT_EQ(golden, indented) << "the document changed: run scripts/update-openapi-golden and "
                                 "review its diff";
  // With the last argument false, broken JSON gives a discarded value instead of an exception,
  // which the ASSERT below turns into a failure.
  const auto parsed = Json::parse(golden, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  // Parsing into `ordered_json` keeps the order of the members, so dumping without indentation
  // must give exactly the text of `openapi_document_json()`. This ties the compact text to the
  // file, not only to the object compared above.
  EXPECT_EQ(parsed.dump(), openapi_document_json());
}

}  // namespace
}  // namespace quorvel::openapi::operations_test
